// The service pass: the pump of the forwarding engine. Once per loop iteration it visits every
// forwarded stream of the session and, without blocking, opens its SSH channel, moves bytes
// between the local socket and the channel within the buffer limits, passes end of stream on in
// both directions, and closes and removes finished streams.
//
// libssh2 keeps the state of a non-blocking channel open in the session: an open that returned
// would-block must be repeated with the same arguments until it completes, and no other open may
// start meanwhile. SOCKS and UDP opens therefore go one at a time (pendingSOCKSOpenChannel_);
// local-forward records all name the same target, so any of them may complete the open in flight.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "model/QMSLog.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Value.h"
#include "tunnel/QMSLibSSH2Transport.h"
#include "tunnel/QMSSOCKS5Protocol.h"

using foundation::QMSFormat;

namespace {

constexpr std::size_t kReadBudget = 65536;
constexpr std::size_t kReadBudgetWhileConnectWaits = 32768;
constexpr double kCancelledOpenStallLimit = 5.0;
constexpr double kLoggedChannelLifetime = 30.0;
constexpr const char *kOriginatorHost = "127.0.0.1";
constexpr const char *kDirectStreamLocalType = "direct-streamlocal@openssh.com";

// The times the SOCKS time-outs read; all on the clock of QMSLibSSH2ReferenceNow.
QMSSOCKS5RecordTimes socksTimes(const QMSLibSSH2ForwardChannel &record) {
    return {record.startedAt, record.socksRequestStartedAt, record.socksChannelOpenStartedAt};
}

void appendUInt32(std::string &out, std::uint32_t value) {
    const char bytes[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    out.append(bytes, 4);
}

// The type-specific part of a "direct-streamlocal@openssh.com" channel open: the socket path, a
// reserved empty string and a reserved 0 (OpenSSH's protocol notes).
std::string directStreamLocalPayload(const std::string &path) {
    std::string payload;
    appendUInt32(payload, std::uint32_t(path.size()));
    payload += path;
    appendUInt32(payload, 0);
    appendUInt32(payload, 0);
    return payload;
}

LIBSSH2_CHANNEL *openDirectStreamLocal(LIBSSH2_SESSION *session, const std::string &path) {
    const std::string payload = directStreamLocalPayload(path);
    return libssh2_channel_open_ex(session, kDirectStreamLocalType, unsigned(std::char_traits<char>::length(kDirectStreamLocalType)),
                                   LIBSSH2_CHANNEL_WINDOW_DEFAULT, LIBSSH2_CHANNEL_PACKET_DEFAULT, payload.data(),
                                   unsigned(payload.size()));
}

// Results that mean the session's connection itself is gone, not just one channel. After a stop the
// user asked for (which shuts the socket down) they are expected, and no fault to warn of.
bool isSessionLost(long rc) {
    return rc == LIBSSH2_ERROR_SOCKET_DISCONNECT || rc == LIBSSH2_ERROR_SOCKET_RECV ||
           rc == LIBSSH2_ERROR_SOCKET_SEND || rc == LIBSSH2_ERROR_SOCKET_TIMEOUT;
}

bool isUDPState(ForwardChannelState state) {
    return state == ForwardChannelStateUDPSetup || state == ForwardChannelStateUDPRelaying;
}

}  // namespace

// ---- The pass -------------------------------------------------------------------------------------

void QMSLibSSH2Transport::serviceChannels() {
    std::size_t buffered = std::size_t(std::min<std::uint64_t>(liveBufferedByteCount(), SIZE_MAX));
    bool openInFlight = udpProbeChannelPending();
    const bool socks = mode_ == TransportModeSOCKSProxy;

    // Visiting order: in SOCKS mode the record whose open is in flight, then the other CONNECTs in
    // arrival order, then everything else; otherwise list order. A copy, so records closed during
    // the pass can be removed afterwards.
    std::vector<std::shared_ptr<QMSLibSSH2ForwardChannel>> order;
    order.reserve(channels_.size());
    bool connectWaits = false;
    if (socks) {
        auto pending = pendingSOCKSOpenChannel_.lock();
        if (pending && std::find(channels_.begin(), channels_.end(), pending) != channels_.end())
            order.push_back(pending);
        for (const auto &record : channels_)
            if (record != pending && record->socksState == ForwardChannelStateConnecting) order.push_back(record);
        for (const auto &record : channels_)
            if (record != pending && record->socksState != ForwardChannelStateConnecting) order.push_back(record);
        for (const auto &record : channels_)
            if (record->socksState == ForwardChannelStateConnecting && !record->closing) connectWaits = true;
    } else {
        order = channels_;
    }
    const std::size_t readBudget = socks && connectWaits ? kReadBudgetWhileConnectWaits : kReadBudget;
    const bool paused = forwardingTrafficPaused();
    char buffer[QMSForwardReadSize];

    std::vector<std::shared_ptr<QMSLibSSH2ForwardChannel>> closed;
    for (const auto &record : order) {
        if (paused) record->markClosing("forwarding_traffic_paused");
        if (visitForwardChannel(*record, buffered, openInFlight, readBudget, buffer)) closed.push_back(record);
    }
    // Calls for one channel read and buffer the packets of every other channel: data or an end of
    // stream that arrived that way is in libssh2's queue, where poll cannot see it.
    for (const auto &record : channels_) {
        if (forwardingNeedsImmediateService_) break;
        if (!record->channel || record->closing || record->socksState != ForwardChannelStateRelaying ||
            !record->localReady || record->localWriteShutdown || record->pendingToLocal.size() >= QMSForwardBufferLimit)
            continue;
        unsigned long available = 0;
        libssh2_channel_window_read_ex(record->channel, &available, nullptr);
        if (available > 0 || libssh2_channel_eof(record->channel)) forwardingNeedsImmediateService_ = true;
    }
    for (const auto &record : closed) {
        logChannelEnd(*record, "channel_closed");
        channels_.erase(std::remove(channels_.begin(), channels_.end(), record), channels_.end());
    }
    if (socks) activeSOCKSClients_.store(channels_.size());
}

bool QMSLibSSH2Transport::visitForwardChannel(QMSLibSSH2ForwardChannel &record, std::size_t &buffered,
                                              bool &openInFlight, std::size_t readBudget, char *buffer) {
    const bool socks = mode_ == TransportModeSOCKSProxy;
    auto close = [&] { return closeForwardChannel(record); };

    if (record.closing) return close();
    if (record.localConnecting) {
        updatePendingLocalConnection(record);
        if (record.localConnecting) return false;
        if (record.localReady) connectedLocalTargets_.fetch_add(1);
        else record.markClosing("local_target_connect_failed");
    }
    if (record.closing) return close();

    const ForwardChannelState state = record.socksState;
    if (state == ForwardChannelStateGreeting || state == ForwardChannelStateRequest) {
        if (QMSSOCKS5Timeout timeout = QMSSOCKS5CheckTimeout(QMSSOCKS5State(state), socksTimes(record), QMSLibSSH2ReferenceNow());
            timeout.expired()) {
            record.markClosing(timeout.closeReason);
            return close();
        }
        if (buffered < QMSForwardSessionBufferLimit) {
            const std::size_t before = record.socksInput.size();
            readSOCKSHandshakeForChannel(record, buffer, QMSForwardReadSize);
            if (record.socksInput.size() > before) buffered += record.socksInput.size() - before;
        }
        processSOCKSHandshakeForChannel(record);
        // Replies written and handshake failures closed in the same visit.
        flushPendingLocalDataForChannel(record);
        if (record.closeAfterLocalWrite && record.pendingToLocal.empty()) record.closing = true;
        if (record.closing) return close();
        if (record.socksState != ForwardChannelStateConnecting) return false;
    }

    auto finishWithReply = [&](std::uint8_t code, const std::string &reason) {
        record.closeReason = reason;
        appendSOCKSReply(code, record);
        record.socksState = ForwardChannelStateNone;
        record.closeAfterLocalWrite = true;
    };

    if (isUDPState(record.socksState)) {
        serviceUDPStepForChannel(record, openInFlight, buffer, QMSForwardReadSize);
        if (record.closing && record.socksState == ForwardChannelStateUDPSetup && !record.localEOF) {
            record.closing = false;
            finishWithReply(1, record.closeReason);
        }
        if (record.closeAfterLocalWrite) {
            flushPendingLocalDataForChannel(record);
            if (record.pendingToLocal.empty()) record.closing = true;
        }
        return record.closing && close();
    }

    if (record.socksState == ForwardChannelStateConnecting) {
        const QMSSOCKS5Timeout timeout =
            QMSSOCKS5CheckTimeout(QMSSOCKS5State::Connecting, socksTimes(record), QMSLibSSH2ReferenceNow());
        if (timeout.kind == QMSSOCKS5TimeoutKind::ChannelOpen) socksChannelOpenTimeouts_.fetch_add(1);
        if (timeout.kind == QMSSOCKS5TimeoutKind::Queue) queuedSOCKSConnectTimeouts_.fetch_add(1);
        if (timeout.expired()) finishWithReply(1, timeout.closeReason);
    }
    if (record.socksState == ForwardChannelStateConnecting && !record.closing && record.localSocket >= 0) {
        char byte;
        const ssize_t n = ::recv(record.localSocket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            record.markClosing("client_closed_before_socks_connect");
            return close();
        }
    }

    const bool unixTarget = mode_ == TransportModeLocalForward && forwardTargetIsUnix_;
    if (!record.channel) {
        bool open = false;
        const bool hasTarget = !record.targetHost.empty() || unixTarget;
        const bool openableState = record.socksState == ForwardChannelStateConnecting ||
                                   record.socksState == ForwardChannelStateRelaying;
        if (hasTarget && openableState) {
            if (!socks) {
                open = true;
            } else {
                auto pending = pendingSOCKSOpenChannel_.lock();
                const bool mayOpen = pending ? pending.get() == &record : !openInFlight;
                std::size_t withChannel = 0, relays = 0;
                for (const auto &r : channels_) {
                    if (!r->channel) continue;
                    ++withChannel;
                    if (!isUDPState(r->socksState)) ++relays;
                }
                open = mayOpen && QMSSOCKS5MayOpenChannel(relays, withChannel);
            }
        }
        if (open) {
            if (socks && record.socksState == ForwardChannelStateConnecting && record.socksChannelOpenStartedAt == 0)
                record.socksChannelOpenStartedAt = QMSLibSSH2ReferenceNow();
            LIBSSH2_CHANNEL *channel =
                unixTarget ? openDirectStreamLocal(session_, forwardTargetSocketPath_)
                           : libssh2_channel_direct_tcpip_ex(session_, record.targetHost.c_str(), int(record.targetPort),
                                                             kOriginatorHost, 0);
            std::shared_ptr<QMSLibSSH2ForwardChannel> self;
            auto namesRecord = [&] {
                auto pending = pendingSOCKSOpenChannel_.lock();
                return pending && pending.get() == &record;
            };
            if (!channel) {
                const int error = libssh2_session_last_errno(session_);
                if (error == LIBSSH2_ERROR_EAGAIN) {
                    if (socks) {
                        for (const auto &r : channels_)
                            if (r.get() == &record) pendingSOCKSOpenChannel_ = r;
                        pendingSOCKSOpenUsesSession_ = false;
                    }
                    openInFlight = true;
                } else {
                    if (namesRecord()) pendingSOCKSOpenChannel_.reset();
                    // A socket error is the session's, not the channel's: every later open would
                    // fail the same way.
                    if (isSessionLost(error)) forwardingSessionLostResult_ = error;
                    QMS_LOG_WARN("%@ event=ssh_channel_open_failed result=%d", diagnosticContext(), error);
                    if (record.socksState == ForwardChannelStateConnecting) finishWithReply(5, "remote_connect_failed");
                    else record.markClosing("ssh_channel_open_failed");
                }
                if (record.closeAfterLocalWrite) {
                    flushPendingLocalDataForChannel(record);
                    if (record.pendingToLocal.empty()) record.closing = true;
                }
                return record.closing && close();
            }
            if (namesRecord()) pendingSOCKSOpenChannel_.reset();
            record.channel = channel;
            openedSSHChannels_.fetch_add(1);
            if (record.socksState == ForwardChannelStateConnecting) {
                appendSOCKSReply(0, record);
                record.socksState = ForwardChannelStateRelaying;
                if (!record.socksInput.empty()) {
                    record.pendingToSSH.append(record.socksInput.view());
                    record.socksInput.clear();
                }
            }
        }
    }

    const std::size_t beforeFlush = record.pendingToLocal.size();
    flushPendingLocalDataForChannel(record);
    buffered -= std::min(buffered, beforeFlush - record.pendingToLocal.size());
    if (record.closeAfterLocalWrite && record.pendingToLocal.empty()) record.closing = true;
    if (record.closing) return close();

    if (record.socksState != ForwardChannelStateRelaying || !record.channel || !record.localReady) return false;
    if (!relayForwardChannel(record, buffered, readBudget, buffer)) return false;
    return record.closing && close();
}

// Moves bytes both ways for a relaying record; false when the record is left for the next pass.
bool QMSLibSSH2Transport::relayForwardChannel(QMSLibSSH2ForwardChannel &record, std::size_t &buffered,
                                              std::size_t readBudget, char *buffer) {
    // Local to SSH.
    if (!record.localEOF && record.pendingToSSH.size() < QMSForwardBufferLimit &&
        buffered < QMSForwardSessionBufferLimit) {
        const std::size_t wanted = std::min(QMSForwardSessionBufferLimit - buffered, QMSForwardReadSize);
        const ssize_t n = ::recv(record.localSocket, buffer, wanted, 0);
        if (n > 0) {
            record.pendingToSSH.append(buffer, std::size_t(n));
            buffered += std::size_t(n);
        } else if (n == 0) {
            record.localEOF = true;
            if (record.closeReason.empty()) record.closeReason = "local_eof";
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            const int error = errno;
            record.localEOF = true;
            record.closeReason = QMSFormat("local_read_error_%d", error);
            QMS_LOG_WARN("%@ event=local_socket_read_failed errno=%d", diagnosticContext(), error);
        }
    }
    // SSH write: libssh2 sends at most one packet per call, so keep writing while the channel
    // takes bytes; the buffer bounds the work.
    while (!record.pendingToSSH.empty()) {
        const ssize_t rc = libssh2_channel_write_ex(record.channel, 0, record.pendingToSSH.data(),
                                                    record.pendingToSSH.size());
        if (rc > 0) {
            record.pendingToSSH.consume(std::size_t(rc));
            buffered -= std::min(buffered, std::size_t(rc));
            sentPayloadBytes_.fetch_add(std::uint64_t(rc));
            record.bytesToSSH += std::uint64_t(rc);
            continue;
        }
        if (rc == LIBSSH2_ERROR_EAGAIN) break;
        if (record.localWriteShutdown) {
            // The server closed a stream whose end it had already sent: nothing more can go there.
            record.markClosing("ssh_eof");
            return false;
        }
        if (isSessionLost(rc)) forwardingSessionLostResult_ = int(rc);
        record.markClosing(QMSFormat("ssh_write_failed_%ld", long(rc)));
        if (!(stopRequested_.load() && isSessionLost(rc))) QMS_LOG_WARN("%@ event=ssh_channel_write_failed result=%ld", diagnosticContext(), long(rc));
        return false;
    }
    // End of stream to SSH once everything the local side sent is through.
    if (record.localEOF && record.pendingToSSH.empty() && !record.sentEOF) {
        const int rc = libssh2_channel_send_eof(record.channel);
        if (rc == 0) {
            record.sentEOF = true;
        } else if (rc != LIBSSH2_ERROR_EAGAIN && record.localWriteShutdown) {
            record.markClosing("ssh_eof");
            return false;
        } else if (rc != LIBSSH2_ERROR_EAGAIN) {
            record.markClosing(QMSFormat("ssh_eof_failed_%d", rc));
            if (!(stopRequested_.load() && isSessionLost(rc))) QMS_LOG_WARN("%@ event=ssh_channel_eof_failed result=%d", diagnosticContext(), rc);
            return false;
        }
    }
    // SSH to local.
    std::size_t readNow = 0;
    while (record.pendingToLocal.size() < QMSForwardBufferLimit && buffered < QMSForwardSessionBufferLimit &&
           readNow < readBudget) {
        const std::size_t wanted = std::min(readBudget - readNow, QMSForwardReadSize);
        const ssize_t rc = libssh2_channel_read_ex(record.channel, 0, buffer, wanted);
        if (rc > 0) {
            std::size_t kept = std::size_t(rc);
            const char *rest = buffer;
            if (record.pendingToLocal.empty() && !record.closing) {
                // Nothing queued: hand the bytes to the local socket at once, saving a copy.
                const ssize_t sent = ::send(record.localSocket, buffer, kept, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (sent > 0) {
                    rest += sent;
                    kept -= std::size_t(sent);
                }
            }
            record.pendingToLocal.append(rest, kept);
            buffered += kept;
            readNow += std::size_t(rc);
            receivedPayloadBytes_.fetch_add(std::uint64_t(rc));
            record.bytesFromSSH += std::uint64_t(rc);
            continue;
        }
        if (rc != 0 && rc != LIBSSH2_ERROR_EAGAIN) {
            if (isSessionLost(rc)) forwardingSessionLostResult_ = int(rc);
            record.markClosing(QMSFormat("ssh_read_failed_%ld", long(rc)));
            if (!(stopRequested_.load() && isSessionLost(rc))) QMS_LOG_WARN("%@ event=ssh_channel_read_failed result=%ld", diagnosticContext(), long(rc));
        }
        break;
    }
    // libssh2 may hold more data than poll can see.
    if (readNow == readBudget) forwardingNeedsImmediateService_ = true;

    const std::size_t beforeFlush = record.pendingToLocal.size();
    flushPendingLocalDataForChannel(record);
    buffered -= std::min(buffered, beforeFlush - record.pendingToLocal.size());

    // The SSH side ended: once everything it sent is written, the local peer gets the end of
    // stream too, but its own direction stays open until it ends as well, so a half-closed
    // exchange (a client that ends its request before reading the answer) loses nothing.
    if (!record.closing && record.pendingToLocal.empty() && libssh2_channel_eof(record.channel)) {
        if (!record.localWriteShutdown) {
            ::shutdown(record.localSocket, SHUT_WR);
            record.localWriteShutdown = true;
        }
        if (record.localEOF && record.sentEOF) {
            record.closing = true;
            if (record.closeReason.empty()) record.closeReason = "ssh_eof";
        }
    }
    return true;
}

// ---- Local side -----------------------------------------------------------------------------------

void QMSLibSSH2Transport::flushPendingLocalDataForChannel(QMSLibSSH2ForwardChannel &record) {
    if (record.closing || !record.localReady || record.pendingToLocal.empty() || record.localSocket < 0) return;
    const ssize_t n = ::send(record.localSocket, record.pendingToLocal.data(), record.pendingToLocal.size(),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
        record.pendingToLocal.consume(std::size_t(n));
        return;
    }
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    const int error = errno;
    if (error == EPIPE || error == ECONNRESET) {
        record.markClosing("local_client_closed");
        QMS_LOG_DEBUG("%@ event=local_client_closed errno=%d", diagnosticContext(), error);
    } else {
        record.markClosing(QMSFormat("local_write_failed_%d", error));
        QMS_LOG_WARN("%@ event=local_socket_write_failed errno=%d", diagnosticContext(), error);
    }
}

void QMSLibSSH2Transport::updatePendingLocalConnection(QMSLibSSH2ForwardChannel &record) {
    pollfd p{record.localSocket, POLLOUT, 0};
    if (::poll(&p, 1, 0) <= 0) return;
    int socketError = 0;
    socklen_t length = sizeof socketError;
    if (::getsockopt(record.localSocket, SOL_SOCKET, SO_ERROR, &socketError, &length) != 0) socketError = errno;
    record.localConnecting = false;
    if (!(p.revents & (POLLERR | POLLHUP | POLLNVAL)) && socketError == 0) {
        record.localReady = true;
        return;
    }
    record.localReady = false;
    QMS_LOG_WARN("%@ event=local_target_connect_failed socket_error=%d", diagnosticContext(), socketError);
}

// ---- Closing --------------------------------------------------------------------------------------

bool QMSLibSSH2Transport::closeForwardChannel(QMSLibSSH2ForwardChannel &record) {
    // The local peer sees the end at once, even when the channel is released later.
    if (record.udpSocket >= 0) {
        ::close(record.udpSocket);
        record.udpSocket = -1;
    }
    if (record.localSocket >= 0) {
        ::close(record.localSocket);
        record.localSocket = -1;
    }
    auto pending = pendingSOCKSOpenChannel_.lock();
    if (pending && pending.get() == &record && !record.channel && !stopRequested_.load() &&
        !forwardingRestartNeeded_.load()) {
        // The open in flight must finish before the session can open anything else.
        if (pendingSOCKSCancelStartedAt_ == 0) pendingSOCKSCancelStartedAt_ = foundation::uptime();
        record.channel = pendingSOCKSOpenUsesSession_
                             ? libssh2_channel_open_ex(session_, "session", 7, kSessionChannelWindow,
                                                       kSessionChannelPacket, nullptr, 0)
                             : libssh2_channel_direct_tcpip_ex(session_, record.targetHost.c_str(),
                                                               int(record.targetPort), kOriginatorHost, 0);
        if (!record.channel && libssh2_session_last_errno(session_) == LIBSSH2_ERROR_EAGAIN) {
            if (foundation::uptime() - pendingSOCKSCancelStartedAt_ >= kCancelledOpenStallLimit) {
                forwardingRestartNeeded_.store(true);
                QMS_LOG_WARN("%@ event=ssh_session_recycle reason=cancelled_channel_open_stalled", diagnosticContext());
            }
            return false;
        }
        pendingSOCKSOpenChannel_.reset();
        pendingSOCKSCancelStartedAt_ = 0;
    }
    if (record.channel) {
        if (libssh2_channel_free(record.channel) == LIBSSH2_ERROR_EAGAIN) return false;
        record.channel = nullptr;
    }
    return true;
}

void QMSLibSSH2Transport::logChannelEnd(const QMSLibSSH2ForwardChannel &record, const std::string &event) {
    closedChannels_.fetch_add(1);
    double duration = 0;
    if (record.startedAt != 0) duration = std::max(0.0, QMSLibSSH2ReferenceNow() - record.startedAt);
    if (duration < kLoggedChannelLifetime) return;
    QMS_LOG_INFO("%@ event=%@ reason=%@ bytes_to_ssh=%llu bytes_from_ssh=%llu duration_seconds=%.1f",
                 diagnosticContext(), event, record.closeReason.empty() ? std::string("closed") : record.closeReason,
                 record.bytesToSSH, record.bytesFromSSH, duration);
}

void QMSLibSSH2Transport::closeRemainingForwardChannels() {
    const auto remaining = channels_;
    for (const auto &record : remaining) {
        if (record->closeReason.empty()) record->closeReason = "transport_cleanup";
        closeForwardChannel(*record);
        logChannelEnd(*record, "channel_cancelled");
        // The session is blocking with a time-out here; a channel that still could not be freed
        // goes with the session.
        record->channel = nullptr;
    }
    channels_.clear();
    pendingSOCKSOpenChannel_.reset();
    pendingSOCKSCancelStartedAt_ = 0;
    activeSOCKSClients_.store(0);
    publishedBufferedBytes_.store(0);
}

// ---- SOCKS hooks ----------------------------------------------------------------------------------

void QMSLibSSH2Transport::appendSOCKSReply(std::uint8_t code, QMSLibSSH2ForwardChannel &record) {
    const char reply[10] = {5, char(code), 0, 1, 0, 0, 0, 0, 0, 0};
    record.pendingToLocal.append(reply, sizeof reply);
}

void QMSLibSSH2Transport::readSOCKSHandshakeForChannel(QMSLibSSH2ForwardChannel &record, char *buffer,
                                                       std::size_t length) {
    if (record.localEOF || record.socksInput.size() >= QMSForwardBufferLimit) return;
    const ssize_t n = ::recv(record.localSocket, buffer, length, MSG_DONTWAIT);
    if (n > 0) {
        record.socksInput.append(buffer, std::size_t(n));
    } else if (n == 0) {
        record.localEOF = true;
        record.markClosing("client_closed_during_socks_handshake");
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        const int error = errno;
        record.localEOF = true;
        record.markClosing(QMSFormat("socks_handshake_read_failed_%d", error));
        QMS_LOG_WARN("%@ event=socks5_handshake_read_failed errno=%d", diagnosticContext(), error);
    }
}
