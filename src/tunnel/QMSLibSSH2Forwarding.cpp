// The forwarding engine's endpoint, loop, wait and accepts. Everything runs on the transport's
// worker queue in one loop: the session and every socket are non-blocking, one poll waits for
// activity, and each service pass (QMSLibSSH2ChannelService.cpp) advances every stream a little.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <new>
#include <vector>

#include "model/QMSLog.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Value.h"
#include "tunnel/QMSConnectionProcess.h"
#include "tunnel/QMSLibSSH2Sockets.h"
#include "tunnel/QMSLibSSH2Transport.h"
#include "tunnel/QMSSessionActivity.h"
#include "tunnel/QMSSOCKS5Protocol.h"

namespace Key = ConnectionConfigKey;
using foundation::Expected;

namespace {

// Caps the accepts of one call so that a burst of clients cannot hold up the streams already
// running; poll reports the listener again while clients are still waiting.
constexpr int kAcceptsPerCall = 8;
constexpr int kPausedRemoteChannelsPerCall = 8;
// Connections libssh2 may hold for this listener before acceptPendingRemoteChannels takes them.
constexpr int kRemoteListenerQueue = 32;
constexpr double kKeepaliveInterval = 1.0;
constexpr double kSummaryInterval = 30.0;

// Acknowledges what fd received at once instead of after the delayed-acknowledgement timer.
// Without it a short stream stalls about 40 ms at its end: the server sends the channel's last
// data and its close in two packets, and holds the second (Nagle) until the first is
// acknowledged.
void acknowledgeAtOnce(int fd) { QMSLibSSH2SocketOperations::acknowledgeAtOnce(fd); }

}  // namespace

// The process is held weakly: once it is gone, or if it is not a QMSConnectionProcess, traffic
// counts as not paused.
bool QMSLibSSH2Transport::forwardingTrafficPaused() const {
    auto runner = std::dynamic_pointer_cast<QMSConnectionProcess>(connectionProcess_.lock());
    return runner && runner->isForwardingTrafficPaused();
}

// Walks channels_, so it may run only on the worker queue; other threads go through
// forwardBufferedByteCount.
std::uint64_t QMSLibSSH2Transport::liveBufferedByteCount() const {
    std::uint64_t total = 0;
    for (const auto &record : channels_) {
        const std::uint64_t n = record->bufferedByteCount();
        // Tested before adding because an unsigned sum would wrap to a small number and pass the
        // session limit; the total sticks at the maximum instead.
        if (total > std::numeric_limits<std::uint64_t>::max() - n) return std::numeric_limits<std::uint64_t>::max();
        total += n;
    }
    return total;
}

void QMSLibSSH2Transport::publishBufferedByteCount() { publishedBufferedBytes_.store(liveBufferedByteCount()); }

// On the worker queue the count is exact; elsewhere it is the last published one, which can be a
// pass old, because channels_ must not be read while the loop changes it.
std::uint64_t QMSLibSSH2Transport::forwardBufferedByteCount() const {
    if (workerQueue_.isCurrent()) return liveBufferedByteCount();
    return publishedBufferedBytes_.load();
}

// ---- Endpoint -------------------------------------------------------------------------------------

Expected<void> QMSLibSSH2Transport::openForwardingEndpoint() {
    // A secondary SOCKS worker keeps the duplicate of the primary's listener it was given.
    if (secondaryWorker_ && listenerSocket() >= 0) return {};
    auto connection = this->connection();
    if (!connection) return QMSLibSSH2LocalizedError(LibSSH2ErrorListener, QMSListenerAddressInvalidText);
    const foundation::Dictionary config = connection->connectionConfig();
    // The target is copied once here, and the accept functions use the copy for every stream. A
    // local forward's target lies on the server's side, a remote forward's on ours. SOCKS mode
    // sets none, since each client names its own destination.
    if (mode_ == TransportModeLocalForward) {
        forwardTargetHost_ = config.string(Key::remoteHost);
        forwardTargetPort_ = config[Key::remotePort].integerValue();
        forwardTargetIsUnix_ = config.string(Key::remoteTargetEndpointType) == "unix";
        forwardTargetSocketPath_ = config.string(Key::remoteTargetSocketPath);
    } else if (mode_ == TransportModeRemoteForward) {
        forwardTargetHost_ = config.string(Key::localHost);
        forwardTargetPort_ = config[Key::localHostPort].integerValue();
        forwardTargetIsUnix_ = config.string(Key::localTargetEndpointType) == "unix";
        forwardTargetSocketPath_ = config.string(Key::localTargetSocketPath);
    }

    if (mode_ == TransportModeRemoteForward) {
        std::string address = config.string(Key::remoteBindAddress);
        // The asterisk is the configuration's wildcard, not an address the SSH forwarding request
        // defines, so the IPv4 wildcard is sent in its place.
        if (address == "*") address = "0.0.0.0";
        int bound = 0;
        remoteListener_ = libssh2_channel_forward_listen_ex(session_, address.c_str(),
                                                            int(config[Key::remoteBindPort].integerValue()), &bound,
                                                            kRemoteListenerQueue);
        if (!remoteListener_) return sessionErrorForSession(session_, LibSSH2ErrorListener, QMSRemoteListenerFailedText);
        QMS_LOG_INFO("%@ event=forwarding_endpoint_ready", diagnosticContext());
        return {};
    }
    // Local and SOCKS forwards both listen on this machine; a failure keeps the error the socket
    // helper made.
    Expected<int> listener = QMSLibSSH2SocketOperations::listeningSocketAtAddress(
        config.string(Key::localBindAddress), long(config[Key::localBindPort].integerValue()));
    if (!listener) return listener.error();
    setListenerSocket(*listener);
    QMS_LOG_INFO("%@ event=forwarding_endpoint_ready", diagnosticContext());
    return {};
}

// ---- The loop -------------------------------------------------------------------------------------

void QMSLibSSH2Transport::runForwardingLoop() {
    // Cleared so that a result or hang-up left by an earlier run cannot end this one on its first
    // pass.
    forwardingSessionLostResult_ = 0;
    sshSocketHungUp_ = false;
    lastForwardingSummaryAt_ = QMSLibSSH2ReferenceNow();
    // Zero lies far behind the reference time, so the first pass to get that far sends a
    // keep-alive at once.
    double lastKeepaliveAt = 0;
    while (true) {
        // Looked at once per pass: a request raised during the wait is seen here after poll
        // returns, and its longest timeout is one second.
        if (stopRequested_.load() || forwardingRestartNeeded_.load()) break;
        serviceRemoteScript();
        serviceUDPCapabilityProbe();
        if (secondarySOCKSSessionsStarted_) startSecondarySOCKSSessions();
        bool listenerReady = false;
        if (!waitForForwardingActivity(&listenerReady)) break;
        // The server's new channels arrive inside the SSH connection and have no descriptor of
        // their own, so remote mode tries to accept on every pass, while the other modes wait for
        // the listener to be readable.
        if (mode_ == TransportModeRemoteForward) {
            if (!acceptPendingRemoteChannels()) break;
        } else if (listenerReady && !acceptPendingLocalClients()) {
            break;
        }
        if (sshSocketHungUp_) {
            // The last pass over what the server sent before its end; the next wait ends the loop.
            tunnel::ScopedEndAsWouldBlock lastPackets;
            serviceChannels();
        } else if (!channels_.empty()) {
            serviceChannels();
        }
        if (sshSocketWasReadable_) acknowledgeAtOnce(sshSocket());
        // Tested after the channels were serviced and before the keep-alive, so nothing more is
        // sent on a session found dead in this pass.
        if (forwardingSessionLostResult_ != 0) {
            // The server's end of the connection is gone (often without a hang-up poll can see);
            // every channel of the session is dead with it. After our own stop that is expected.
            if (!stopRequested_.load())
                QMS_LOG_WARN("%@ event=ssh_session_lost result=%d", diagnosticContext(), forwardingSessionLostResult_);
            break;
        }
        serviceRemoteScript();
        serviceUDPCapabilityProbe();
        publishBufferedByteCount();

        const double now = QMSLibSSH2ReferenceNow();
        if (now - lastKeepaliveAt >= kKeepaliveInterval) {
            int next = 0;
            const int rc = tunnel::sendKeepAlive(session_, &next);
            // LIBSSH2_ERROR_EAGAIN only means that the socket could not take the message now. It
            // does not end the loop, and lastKeepaliveAt still moves on, so the next attempt comes
            // an interval later.
            if (rc != 0 && rc != LIBSSH2_ERROR_EAGAIN) {
                if (!stopRequested_.load()) QMS_LOG_WARN("%@ event=keepalive_failed result=%d", diagnosticContext(), rc);
                break;
            }
            lastKeepaliveAt = now;
        }
        // Silence is measured on the system uptime, not on now, which is reference time; the two
        // clocks must not be mixed.
        if (tunnel::isServerSilent(session_, sshSocket(), double(serverAliveInterval_), serverAliveCountMax_,
                                   foundation::uptime())) {
            // Keep-alives asked for replies and none came: the server is gone although TCP is not.
            QMS_LOG_WARN("%@ event=ssh_server_silent interval=%ld count_max=%ld", diagnosticContext(),
                         serverAliveInterval_, serverAliveCountMax_);
            QMS_LOG_WARN("%@ event=ssh_session_lost result=%d", diagnosticContext(), int(LIBSSH2_ERROR_TIMEOUT));
            break;
        }
        if (now - lastForwardingSummaryAt_ >= kSummaryInterval) {
            logForwardingSummary();
            lastForwardingSummaryAt_ = now;
        }
    }
    // Needed as well as the call in the loop, because several breaks leave before reaching that
    // one and other threads would keep reading an old count.
    publishBufferedByteCount();
}

// The groups overlap. With one CONNECT still without a channel, one relaying stream and one UDP
// association that both have channels, the line shows 3 active, 2 SSH channels, 1 pending connect
// and 1 UDP association.
void QMSLibSSH2Transport::logForwardingSummary() {
    unsigned long withChannel = 0, pendingConnects = 0, udp = 0;
    for (const auto &record : channels_) {
        if (record->channel) ++withChannel;
        if (record->socksState == ForwardChannelStateConnecting && !record->channel) ++pendingConnects;
        if (record->socksState == ForwardChannelStateUDPSetup || record->socksState == ForwardChannelStateUDPRelaying)
            ++udp;
    }
    // The arguments are matched to the placeholders by position, so a new counter must be added at
    // the same place in both.
    QMS_LOG_INFO("%@ event=forwarding_summary active_channels=%lu ssh_channels=%lu pending_socks_connects=%lu "
                 "buffered_bytes=%lu udp_associations=%lu local_clients=%llu remote_channels=%llu socks_connects=%llu "
                 "socks_clients_rejected=%llu socks_queued_connect_timeouts=%llu socks_channel_open_timeouts=%llu "
                 "socks_ipv4=%llu socks_ipv6=%llu socks_domain=%llu direct_tcpip_channels_opened=%llu "
                 "local_targets_connected=%llu channels_closed=%llu bytes_to_ssh=%llu bytes_from_ssh=%llu",
                 diagnosticContext(), std::uint64_t(channels_.size()), std::uint64_t(withChannel),
                 std::uint64_t(pendingConnects), liveBufferedByteCount(), std::uint64_t(udp),
                 acceptedLocalClients_.load(), acceptedRemoteChannels_.load(), socksConnectRequests_.load(),
                 rejectedSOCKSClients_.load(), queuedSOCKSConnectTimeouts_.load(), socksChannelOpenTimeouts_.load(),
                 socksIPv4Requests_.load(), socksIPv6Requests_.load(), socksDomainRequests_.load(),
                 openedSSHChannels_.load(), connectedLocalTargets_.load(), closedChannels_.load(),
                 sentPayloadBytes_.load(), receivedPayloadBytes_.load());
}

// ---- Waiting --------------------------------------------------------------------------------------

bool QMSLibSSH2Transport::waitForForwardingActivity(bool *listenerReady) {
    // Cleared first so that every early return leaves the caller with no listener to accept from.
    if (listenerReady) *listenerReady = false;
    const std::size_t n = channels_.size();
    std::vector<pollfd> fds;
    try {
        // Slot 0 is the listener, slot 1 the SSH socket, then n local sockets and n UDP sockets.
        // With 3 streams there are 8 slots: local sockets in 2 to 4, UDP sockets in 5 to 7.
        // Entries left at -1 are ignored by poll.
        fds.assign(2 * n + 2, pollfd{-1, 0, 0});
    } catch (const std::bad_alloc &) {
        return false;
    }
    const bool socks = mode_ == TransportModeSOCKSProxy;
    const std::uint64_t buffered = liveBufferedByteCount();
    // The limit of 67108864 bytes equals 256 full stream buffers of 262144. Once it is reached,
    // SOCKS streams and UDP sockets are not watched for input until the total falls.
    const bool underSessionLimit = buffered < QMSForwardSessionBufferLimit;

    // While admission is closed the listener is hidden from poll. Clients then wait in the
    // kernel's backlog, and a listener that stays readable does not make the loop spin.
    fds[0].fd = socks && !canAcceptSOCKSClient() ? -1 : listenerSocket();
    fds[0].events = POLLIN;
    // The UDP probe's channel lives on the SSH socket too.
    const bool probing = udpCapabilityProbePending_.load();
    // The SSH socket is always watched for the server's end (a peer that closed its side never
    // speaks SSH again); its incoming bytes only while someone reads them, or an idle session
    // would wake the loop for every keep-alive reply.
    fds[1].fd = sshSocket();
    fds[1].events = POLLRDHUP;
    if (n != 0 || mode_ == TransportModeRemoteForward || probing) {
        fds[1].events |= POLLIN;
        // Writability is asked for only while libssh2 has output it could not send; an ordinary
        // socket is nearly always writable and would make each wait return at once.
        if (libssh2_session_block_directions(session_) & LIBSSH2_SESSION_BLOCK_OUTBOUND) fds[1].events |= POLLOUT;
    }
    bool connectWaiting = false;
    for (std::size_t i = 0; i < n; ++i) {
        const QMSLibSSH2ForwardChannel &record = *channels_[i];
        pollfd &local = fds[2 + i];
        local.fd = record.localSocket;
        // A non-blocking connect reports its end, good or bad, as writability, so nothing else is
        // watched until then.
        if (record.localConnecting) {
            local.events = POLLOUT;
        } else {
            // A stream whose bytes SSH has not yet taken is no longer read at 262144 bytes, so the
            // kernel's flow control slows the sender instead of memory growing.
            if (!record.closing && !record.localEOF && record.pendingToSSH.size() < QMSForwardBufferLimit) {
                const bool handshake = socks && (record.socksState == ForwardChannelStateGreeting ||
                                                 record.socksState == ForwardChannelStateRequest);
                // A relayed stream's input is only read once its channel can take it: watched
                // earlier, a client that has sent its request makes poll return at once for as
                // long as the channel takes to open.
                const bool relaying = record.socksState == ForwardChannelStateRelaying && record.channel != nullptr;
                // Handshakes are read even above the session limit, and that limit does not hold
                // back local or remote forwards here; those are bound by their own buffer's limit
                // alone.
                if (handshake || (relaying && (!socks || underSessionLimit))) local.events |= POLLIN;
            }
            // Watched only while bytes wait, for the same reason as the SSH socket's output: an
            // idle writable socket would wake the loop constantly.
            if (!record.closing && !record.pendingToLocal.empty()) local.events |= POLLOUT;
        }
        pollfd &udp = fds[2 + n + i];
        // In other states the slot keeps -1. With events at 0 the socket is not read, though poll
        // still reports its errors.
        if (record.socksState == ForwardChannelStateUDPRelaying) {
            udp.fd = record.udpSocket;
            udp.events = underSessionLimit && record.pendingToSSH.size() < QMSForwardBufferLimit ? POLLIN : 0;
        }
        if (record.socksState == ForwardChannelStateConnecting && !record.channel && !record.closing)
            connectWaiting = true;
    }
    // In milliseconds, first match wins: 0 when a service pass asked to run again, 1000 with no
    // streams and no probe, 20 while a SOCKS CONNECT has no channel yet, otherwise 100. The idle
    // value matches the keep-alive interval, so keep-alives still go out about every second.
    int timeout = 100;
    if (forwardingNeedsImmediateService_) timeout = 0;
    else if (n == 0 && !probing) timeout = 1000;
    else if (socks && connectWaiting) timeout = 20;
    // The request holds for one wait only; left set, it would turn the loop into a busy one.
    forwardingNeedsImmediateService_ = false;

    const int rc = ::poll(fds.data(), nfds_t(fds.size()), timeout);
    if (rc < 0) {
        // An interrupted wait counts as one without a ready listener, and the loop carries on with
        // its pass.
        if (errno == EINTR) return true;
        if (!stopRequested_.load()) QMS_LOG_WARN("%@ event=poll_failed errno=%d", diagnosticContext(), errno);
        return false;
    }
    if (listenerReady) *listenerReady = fds[0].fd >= 0 && (fds[0].revents & POLLIN);
    sshSocketWasReadable_ = fds[1].fd >= 0 && (fds[1].revents & POLLIN);
    const short failed = fds[1].revents & (POLLERR | POLLHUP | POLLNVAL | POLLRDHUP);
    // Taken at most once per run: sshSocketHungUp_ is then set, so the next wait sees the hang-up
    // again, skips this branch and returns false below. With no streams, after a stop or with an
    // invalid descriptor there is nothing to deliver, and the loop ends straight away.
    if (fds[1].fd >= 0 && failed && !sshSocketHungUp_ && n != 0 && !stopRequested_.load() &&
        !(fds[1].revents & POLLNVAL)) {
        // The server's last packets (a stream's last bytes, its end) arrive with its end of the
        // connection: the channels read them once more, and the streams get them, before the
        // loop ends.
        sshSocketHungUp_ = true;
        sshSocketWasReadable_ = true;
        forwardingNeedsImmediateService_ = true;
        return true;
    }
    if (fds[1].fd >= 0 && failed) {
        // A stop shuts the socket down itself (the user disconnecting): no fault to warn of.
        if (!stopRequested_.load()) {
            QMS_LOG_WARN("%@ event=ssh_socket_closed poll_events=0x%02x", diagnosticContext(), int(failed));
            QMS_LOG_WARN("%@ event=ssh_session_lost result=%d", diagnosticContext(), int(LIBSSH2_ERROR_SOCKET_DISCONNECT));
        }
        return false;
    }
    return true;
}

// ---- Admission and accepts ------------------------------------------------------------------------

bool QMSLibSSH2Transport::canAcceptSOCKSClient() const {
    // Collects the state and leaves the decision to QMSSOCKS5CanAcceptClient. It is asked before
    // polling the listener and again before each accept, because each new record changes the load.
    QMSSOCKS5AdmissionFlags flags;
    flags.stopOrRestartRequested = stopRequested_.load() || forwardingRestartNeeded_.load();
    // The reference is weak, so an open whose record has been destroyed no longer counts as in
    // flight.
    flags.channelOpenInFlight = !pendingSOCKSOpenChannel_.expired();
    flags.udpProbeChannelPending = udpProbeChannelPending();
    QMSSOCKS5SessionLoad load;
    // The cast carries the bare number across, so the values of ForwardChannelState and
    // QMSSOCKS5State must stay equal.
    for (const auto &record : channels_) load.add(QMSSOCKS5State(record->socksState), record->channel != nullptr);
    return QMSSOCKS5CanAcceptClient(flags, load);
}

// Returns false only when accept itself fails, which ends the loop; a stop, closed admission or an
// empty backlog returns true.
bool QMSLibSSH2Transport::acceptPendingLocalClients() {
    if (stopRequested_.load()) return true;
    const int listener = listenerSocket();
    const bool socks = mode_ == TransportModeSOCKSProxy;
    for (int i = 0; i < kAcceptsPerCall; ++i) {
        if (socks && !canAcceptSOCKSClient()) return true;
        // Both flags are set as the descriptor is made, so a program started meanwhile on another
        // thread cannot inherit it, and no later read or write can block the single loop.
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) {
            // The client may have left between poll and accept, so finding none is normal.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
            QMS_LOG_WARN("%@ event=local_client_accept_failed errno=%d", diagnosticContext(), errno);
            return false;
        }
        // A paused forward takes the client and closes it rather than leaving it waiting in the
        // backlog. It gets no record and is not counted, but uses up one of the call's accepts.
        if (forwardingTrafficPaused()) {
            ::close(client);
            continue;
        }
        if (socks && QMSSOCKS5RecordTableFull(channels_.size())) {
            rejectedSOCKSClients_.fetch_add(1);
            ::close(client);
            continue;
        }
        // Linux has no SO_NOSIGPIPE: every write to a local socket passes MSG_NOSIGNAL instead.
        auto record = std::make_shared<QMSLibSSH2ForwardChannel>();
        // The record now holds the descriptor, but as a plain integer: destroying the record does
        // not close it.
        record->localSocket = client;
        record->localReady = true;
        record->startedAt = QMSLibSSH2ReferenceNow();
        // A SOCKS client must first send its greeting and request, while a local forward already
        // knows its target. It starts as relaying with no channel, and waitForForwardingActivity
        // leaves its input unread until the channel exists.
        if (socks) {
            record->socksState = ForwardChannelStateGreeting;
        } else {
            record->socksState = ForwardChannelStateRelaying;
            record->targetHost = forwardTargetHost_;
            record->targetPort = forwardTargetPort_;
        }
        channels_.push_back(std::move(record));
        // Set from the table's size instead of being incremented, so it cannot drift from the real
        // number of records.
        if (socks) activeSOCKSClients_.store(channels_.size());
        acceptedLocalClients_.fetch_add(1);
        if (stopRequested_.load()) return true;
    }
    return true;
}

bool QMSLibSSH2Transport::acceptPendingRemoteChannels() {
    if (stopRequested_.load()) return true;
    int pausedChannels = 0;
    while (true) {
        // Null stands both for an empty queue and for a failure; the session's last error tells
        // them apart after the loop.
        LIBSSH2_CHANNEL *channel = libssh2_channel_forward_accept(remoteListener_);
        if (!channel) break;
        auto record = std::make_shared<QMSLibSSH2ForwardChannel>();
        record->channel = channel;
        record->startedAt = QMSLibSSH2ReferenceNow();
        // Unlike a paused local client, the channel is not dropped here: it goes into the table
        // marked closing, so that servicing the channels can end it. After 8 of these the call
        // returns to let that happen.
        if (forwardingTrafficPaused()) {
            record->markClosing("forwarding_traffic_paused");
            channels_.push_back(std::move(record));
            if (++pausedChannels >= kPausedRemoteChannelsPerCall) return true;
            continue;
        }
        record->socksState = ForwardChannelStateRelaying;
        record->targetHost = forwardTargetHost_;
        record->targetPort = forwardTargetPort_;
        bool connecting = false;
        // Three outcomes follow: a negative fd is a failure, a connect in progress waits for
        // writability, and a connect finished at once makes the stream ready and is counted here.
        const int fd = forwardTargetIsUnix_
                           ? QMSLibSSH2SocketOperations::nonblockingUnixSocketAtPath(forwardTargetSocketPath_, connecting)
                           : QMSLibSSH2SocketOperations::nonblockingSocketToHost(forwardTargetHost_,
                                                                                  long(forwardTargetPort_), connecting);
        record->localSocket = fd;
        record->localConnecting = fd >= 0 && connecting;
        record->localReady = fd >= 0 && !connecting;
        // The failed record still joins the table below, because it holds the server's channel,
        // which has to be closed.
        if (fd < 0) {
            record->markClosing("local_target_connect_failed");
            QMS_LOG_WARN("%@ event=local_target_connect_failed", diagnosticContext());
        } else if (!connecting) {
            connectedLocalTargets_.fetch_add(1);
        }
        channels_.push_back(std::move(record));
        acceptedRemoteChannels_.fetch_add(1);
        if (stopRequested_.load()) return true;
    }
    // Must be read before another libssh2 call on this session can replace it.
    // LIBSSH2_ERROR_EAGAIN means no further channel is waiting; other values end the loop.
    const int error = libssh2_session_last_errno(session_);
    if (error == LIBSSH2_ERROR_EAGAIN) return true;
    if (!stopRequested_.load()) QMS_LOG_WARN("%@ event=remote_channel_accept_failed result=%d", diagnosticContext(), error);
    return false;
}
