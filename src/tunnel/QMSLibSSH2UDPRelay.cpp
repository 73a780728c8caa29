// The UDP relay of a SOCKS connection on the forwarding engine: the probe for a usable Python 3 on
// the server, and the UDP associations whose datagrams travel as frames through a relay helper
// started over an exec channel. Every step is non-blocking and runs inside the forwarding loop.
//
// The probe and every helper channel are "session" channels and go through the engine's rule of
// one channel open in flight per session: a would-block open is named by pendingSOCKSOpenChannel_
// (helpers) or by the probe's own pending state, and nothing else opens meanwhile.

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Value.h"
#include "tunnel/QMSLibSSH2Transport.h"
#include "tunnel/QMSSOCKS5Log.h"
#include "tunnel/QMSUDPRelaySocket.h"

namespace {

// Each pass reads at most one buffer of this size from each stream, so 2500 bytes of probe output
// need at least three passes.
constexpr std::size_t kProbeReadSize = 1024;
// Compared with ">", and the record that wants to open is not itself counted: with 129 channels in
// use one more helper may open, with 130 it waits.
constexpr std::size_t kMaximumChannelsForHelperOpen = 129;

// A null result covers both a would-block open and a real failure. Callers must read the session's
// last error straight away, before another libssh2 call replaces it, and repeat the call on a
// later pass if it was would-block.
LIBSSH2_CHANNEL *openSessionChannel(LIBSSH2_SESSION *session) {
    return libssh2_channel_open_ex(session, "session", 7, kSessionChannelWindow, kSessionChannelPacket, nullptr, 0);
}

// Returns libssh2's own code: 0 once the request is accepted, LIBSSH2_ERROR_EAGAIN when the same
// call must be repeated on a later pass. The command goes with its explicit length.
int startExec(LIBSSH2_CHANNEL *channel, const std::string &command) {
    return libssh2_channel_process_startup(channel, "exec", 4, command.data(), unsigned(command.size()));
}

const char *boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

// ---- Capability -----------------------------------------------------------------------------------

std::int64_t QMSLibSSH2Transport::udpPython3Capability() const {
    // The lock is needed because another transport can write this value: the one that ran the
    // probe copies its verdict into its workers.
    std::lock_guard lock(stateMutex_);
    return udpPython3Capability_;
}

// True from the moment a probe is wanted until its channel exists, which includes an open that
// would block. It turns true again between two attempts, once the old channel is freed.
bool QMSLibSSH2Transport::udpProbeChannelPending() const {
    return udpCapabilityProbePending_.load() && udpCapabilityChannel_ == nullptr;
}

// Publishes the verdict here and to the secondary transports. Both mutexes are held during the
// copy, this transport's first and then the worker's, so code that needs both must take them in
// that order. An empty executable or host type leaves the earlier value standing, while the
// capability is overwritten even with Unknown.
void QMSLibSSH2Transport::givePythonCapabilityToWorkers() {
    std::lock_guard lock(stateMutex_);
    udpPython3Capability_ = std::int64_t(pythonProbe_.capability());
    if (!pythonProbe_.executable().empty()) remotePythonExecutable_ = pythonProbe_.executable();
    if (!pythonProbe_.hostType().empty()) remoteHostType_ = pythonProbe_.hostType();
    for (const auto &worker : secondaryTransports_) {
        std::lock_guard workerLock(worker->stateMutex_);
        worker->udpPython3Capability_ = udpPython3Capability_;
        worker->remotePythonExecutable_ = remotePythonExecutable_;
        worker->remoteHostType_ = remoteHostType_;
    }
}

// ---- Probe ----------------------------------------------------------------------------------------

void QMSLibSSH2Transport::serviceUDPCapabilityProbe() {
    // One pass of a state machine kept in member fields: open a channel, start the command, read
    // until EOF, judge the output, close. An early return leaves the fields as they are, and the
    // next pass resumes at the same step.
    if (!udpCapabilityProbePending_.load()) return;
    const std::string context = diagnosticContext();
    auto connection = this->connection();
    if (!connection || !connection->socksUDPRelayEnabled()) {
        // The consent was withdrawn: the probe ends without a verdict.
        pythonVersionTryNext_ = false;
        udpCapabilityClosing_ = true;
        startSecondarySOCKSSessions();
    }
    // A helper's unfinished open holds the session's single slot, so the probe makes no libssh2
    // call until it is settled. The reference is weak, so a record that is destroyed gives up the
    // slot by itself.
    if (!pendingSOCKSOpenChannel_.expired()) return;
    if (udpCapabilityClosing_) {
        if (udpCapabilityChannel_) {
            // On would-block the pointer is kept, because the free has to be called again with the
            // same channel on the next pass.
            if (libssh2_channel_free(udpCapabilityChannel_) == LIBSSH2_ERROR_EAGAIN) return;
            udpCapabilityChannel_ = nullptr;
        }
        const bool tryNext = pythonVersionTryNext_;
        pythonProbe_.advance(tryNext);
        // Without another candidate the probe ends here. Otherwise it stays pending, and clearing
        // the flags below makes the next pass start over with a fresh channel.
        if (!tryNext) {
            udpCapabilityProbePending_.store(false);
            return;
        }
        pythonVersionTryNext_ = false;
        udpCapabilityClosing_ = false;
        udpCapabilityCommandStarted_ = false;
        return;
    }
    const double now = QMSLibSSH2ReferenceNow();
    // Runs on every pass that gets this far, not just the first of an attempt. It must therefore
    // leave a running attempt's start time alone, or the timeout below would never be reached.
    pythonProbe_.beginAttempt(now);
    if (pythonProbe_.attemptTimedOut(now)) {
        QMS_LOG_WARN("%@ event=socks5_udp_capability_unknown reason=probe_timeout", context);
        // A session that cannot even open a channel is of no use to any client: recycle it.
        if (!udpCapabilityChannel_) forwardingRestartNeeded_.store(true);
        finishPythonVersionAttempt("probe_timeout");
        return;
    }
    if (!udpCapabilityChannel_) {
        udpCapabilityChannel_ = openSessionChannel(session_);
        if (!udpCapabilityChannel_) {
            const int error = libssh2_session_last_errno(session_);
            // The channel stays null, so udpProbeChannelPending() keeps reporting the open and the
            // next pass continues it.
            if (error == LIBSSH2_ERROR_EAGAIN) return;
            QMS_LOG_WARN("%@ event=socks5_udp_capability_unknown reason=probe_channel_failed", context);
            finishPythonVersionAttempt("ssh_channel_failed");
            return;
        }
        openedSSHChannels_.fetch_add(1);
    }
    if (!udpCapabilityCommandStarted_) {
        // A retry after would-block must present the same command. The probe moves on only in the
        // closing branch, after this channel has been freed.
        const int rc = startExec(udpCapabilityChannel_, pythonProbe_.currentCommand());
        if (rc == LIBSSH2_ERROR_EAGAIN) return;
        if (rc != 0) {
            QMS_LOG_WARN("%@ event=socks5_udp_capability_unknown reason=probe_exec_failed result=%d", context, rc);
            finishPythonVersionAttempt("ssh_exec_failed");
            return;
        }
        udpCapabilityCommandStarted_ = true;
        pythonProbe_.commandStarted();
    }
    char buffer[kProbeReadSize];
    // Stream 0 is stdout and 1 is stderr; both feed the same output. Both must be drained, because
    // libssh2 does not report EOF while unread data is queued on the channel. Would-block and 0
    // simply mean nothing to read at the moment.
    for (int stream : {0, 1}) {
        const ssize_t n = libssh2_channel_read_ex(udpCapabilityChannel_, stream, buffer, sizeof buffer);
        if (n > 0) {
            pythonProbe_.appendOutput({reinterpret_cast<const std::uint8_t *>(buffer), std::size_t(n)});
        } else if (n < 0 && n != LIBSSH2_ERROR_EAGAIN) {
            finishPythonVersionAttempt("ssh_read_failed");
            return;
        }
    }
    // The output is judged only once it is complete, so a version line split over two reads is
    // never evaluated in halves.
    if (!libssh2_channel_eof(udpCapabilityChannel_)) return;
    std::vector<QMSSOCKS5LogLine> logs;
    // A returned reason means the attempt failed; no value means the interpreter was accepted.
    const std::optional<std::string> reason = pythonProbe_.evaluateOutput(logs);
    for (const auto &line : logs) QMSSOCKS5Log(context, line);
    if (reason) {
        finishPythonVersionAttempt(*reason);
        return;
    }
    // The verdict is published before the closing flag is set, since that flag releases
    // associations waiting in serviceUDPStepForChannel. They need not wait for the channel to be
    // freed.
    givePythonCapabilityToWorkers();
    udpCapabilityClosing_ = true;
    startSecondarySOCKSSessions();
}

// Common end of a failed attempt. It only decides whether another candidate follows and requests
// closing; the channel is freed by the closing branch of serviceUDPCapabilityProbe on a later
// pass. The verdict goes to the workers only when no try is left.
void QMSLibSSH2Transport::finishPythonVersionAttempt(const std::string &reason) {
    std::vector<QMSSOCKS5LogLine> logs;
    pythonVersionTryNext_ = pythonProbe_.finishAttempt(reason, forwardingRestartNeeded_.load(), logs);
    const std::string context = diagnosticContext();
    for (const auto &line : logs) QMSSOCKS5Log(context, line);
    if (!pythonVersionTryNext_) givePythonCapabilityToWorkers();
    udpCapabilityClosing_ = true;
    startSecondarySOCKSSessions();
}

// Ends the probe in a single call, whatever step it had reached, and leaves the flags as a new
// probe expects them: not closing, no command started, no further try.
void QMSLibSSH2Transport::releaseUDPCapabilityProbe() {
    if (udpCapabilityChannel_) {
        libssh2_channel_free(udpCapabilityChannel_);
        udpCapabilityChannel_ = nullptr;
    }
    udpCapabilityProbePending_.store(false);
    udpCapabilityClosing_ = false;
    udpCapabilityCommandStarted_ = false;
    pythonVersionTryNext_ = false;
}

// ---- The UDP step of the service pass ---------------------------------------------------------------

void QMSLibSSH2Transport::serviceUDPStepForChannel(QMSLibSSH2ForwardChannel &record, bool &openInFlight, char *buffer,
                                                   std::size_t length) {
    if (record.socksState == ForwardChannelStateUDPSetup && record.localSocket >= 0) {
        char byte;
        // The peek detects a closed client without taking a byte off the socket. A result of 0 is
        // an orderly close; would-block and an interrupted call mean the client is still there.
        const ssize_t n = ::recv(record.localSocket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            // Nobody is left to read a failure reply.
            record.localEOF = true;
            record.markClosing("client_closed_before_udp_associate");
            return;
        }
    }
    // Once the probe is closing the wait is off, so a final verdict of Unknown cannot hold an
    // association back. The return comes before the timeout check, and a record that has waited
    // from the start has no clock running yet.
    if (record.socksState == ForwardChannelStateUDPSetup && udpCapabilityProbePending_.load() &&
        udpPython3Capability() == std::int64_t(PythonCapability::Unknown) && !udpCapabilityClosing_)
        return;  // the probe's answer decides which interpreter runs the helper
    if (record.socksState == ForwardChannelStateUDPSetup) {
        // Two start times are passed, one for the channel open and one for the helper. Each is set
        // in serviceUDPAssociationForChannel when its stage begins.
        const QMSUDPRelaySetupTimeout timeout = QMSUDPRelayCheckSetupTimeout(
            record.channel != nullptr, record.udpChannelOpenStartedAt, record.udpHelperStartedAt, foundation::uptime());
        if (timeout.expired) {
            std::string hostType;
            {
                std::lock_guard lock(stateMutex_);
                hostType = remoteHostType_;
            }
            record.markClosing("udp_remote_helper_timeout");
            QMS_LOG_WARN("%@ event=udp_remote_helper_timeout host_type=%@ channel_open=%@ exec_started=%@ "
                         "failure_stage=%@ duration_ms=%lld",
                         diagnosticContext(), hostType.empty() ? std::string("unknown") : hostType,
                         std::string(boolText(record.channel != nullptr)), std::string(boolText(record.udpExecStarted)),
                         timeout.stage, static_cast<long long>(timeout.durationMillis));
            return;
        }
    }
    const bool hadChannel = record.channel != nullptr;
    if (!hadChannel) {
        auto pending = pendingSOCKSOpenChannel_.lock();
        // If an open is pending, only the record that began it may continue, because libssh2 keeps
        // the half-done open in the session. With none pending, a record may start one unless
        // another did so earlier in this pass.
        const bool mayOpen = pending ? pending.get() == &record : !openInFlight;
        std::size_t withChannel = 0;
        for (const auto &r : channels_)
            if (r->channel) ++withChannel;
        if (!mayOpen || withChannel > kMaximumChannelsForHelperOpen) return;
    }
    serviceUDPAssociationForChannel(record, buffer, length);
    // No channel before, none after and not closing can only mean that the open would block. A
    // failed open has marked the record closing and leaves the slot free.
    if (!hadChannel && !record.channel && !record.closing) openInFlight = true;
}

// Drives one association from channel open to relaying, resuming from the record's fields. It
// returns true on every path, so the outcome has to be read from the record. When setup completes,
// relaying begins in the same pass.
bool QMSLibSSH2Transport::serviceUDPAssociationForChannel(QMSLibSSH2ForwardChannel &record, char *buffer,
                                                          std::size_t length) {
    auto connection = this->connection();
    // Checked on every pass, so withdrawing consent also ends associations that are already
    // relaying.
    if (!connection || !connection->socksUDPRelayEnabled()) {
        record.markClosing("udp_remote_script_not_authorized");
        return true;
    }
    const std::string context = diagnosticContext();
    auto hostTypeText = [&] {
        std::lock_guard lock(stateMutex_);
        return remoteHostType_.empty() ? std::string("unknown") : remoteHostType_;
    };
    // Guards the resets below, so that a record clears the pending open only when it is its own.
    auto namesRecord = [&] {
        auto pending = pendingSOCKSOpenChannel_.lock();
        return pending && pending.get() == &record;
    };

    if (record.socksState == ForwardChannelStateUDPSetup) {
        if (!record.channel) {
            // Set once and not renewed by retries, so the measured time spans the whole open.
            if (record.udpChannelOpenStartedAt == 0) record.udpChannelOpenStartedAt = foundation::uptime();
            record.channel = openSessionChannel(session_);
            if (!record.channel) {
                const int error = libssh2_session_last_errno(session_);
                if (error == LIBSSH2_ERROR_EAGAIN) {
                    // The weak reference must come from the owning pointer in channels_, so the
                    // record is looked up there by address.
                    for (const auto &r : channels_)
                        if (r.get() == &record) pendingSOCKSOpenChannel_ = r;
                    pendingSOCKSOpenUsesSession_ = true;
                    return true;
                }
                // Releasing the slot on failure matters: the probe and other helpers would
                // otherwise stay blocked for as long as this record exists.
                if (namesRecord()) pendingSOCKSOpenChannel_.reset();
                record.markClosing("udp_ssh_channel_failed");
                return true;
            }
            if (namesRecord()) pendingSOCKSOpenChannel_.reset();
            record.udpHelperStartedAt = foundation::uptime();
            openedSSHChannels_.fetch_add(1);
        }
        if (!record.udpExecStarted) {
            const std::optional<std::string> source = QMSUDPRelayHelperSource();
            std::string interpreter;
            {
                std::lock_guard lock(stateMutex_);
                interpreter = remotePythonExecutable_;
            }
            // A helper source that cannot be obtained is turned into an error code, so it takes
            // the same failure branch as a refused exec.
            const int rc = source ? startExec(record.channel, QMSUDPRelayHelperCommand(interpreter, *source))
                                  : LIBSSH2_ERROR_FILE;
            if (rc == LIBSSH2_ERROR_EAGAIN) return true;
            if (rc != 0) {
                record.markClosing("udp_remote_helper_failed");
                QMS_LOG_WARN("%@ event=udp_remote_helper_failed result=%d", context, rc);
                return true;
            }
            record.udpExecStarted = true;
        }
        const ssize_t n = libssh2_channel_read_ex(record.channel, 0, buffer, length);
        if (n > 0) record.udpInput.append(buffer, std::size_t(n));
        // Would-block, or 0 without EOF, just means the banner has not arrived. Any other error,
        // or 0 with EOF, means the helper ended before it was ready.
        if (n <= 0 && n != LIBSSH2_ERROR_EAGAIN && (n < 0 || libssh2_channel_eof(record.channel))) {
            record.markClosing("udp_remote_helper_unavailable");
            QMS_LOG_WARN("%@ event=udp_remote_helper_unavailable host_type=%@ exit_status=%d", context,
                         hostTypeText(), libssh2_channel_get_exit_status(record.channel));
            return true;
        }
        switch (QMSUDPRelayCheckBanner(record.udpInput.bytes())) {
        case QMSUDPRelayBannerStatus::Wait: return true;
        case QMSUDPRelayBannerStatus::Invalid:
            record.markClosing("udp_remote_helper_invalid");
            QMS_LOG_WARN("%@ event=udp_remote_helper_invalid", context);
            return true;
        case QMSUDPRelayBannerStatus::Ready: break;
        }
        // Only the four banner bytes are removed. If the first read brought 10 bytes, the other 6
        // already belong to frames and stay for the relay loop below.
        record.udpInput.consume(4);
        record.socksState = ForwardChannelStateUDPRelaying;
        // The client gets its reply only after the helper has announced itself, so it does not
        // send datagrams towards a helper that never started.
        appendSOCKSUDPReplyToChannel(record);
        QMS_LOG_INFO("%@ event=socks5_udp_associate_ready host_type=%@", context, hostTypeText());
    }

    // Relay.
    flushPendingLocalDataForChannel(record);
    // The flush can itself close the record, in which case its sockets must not be used further.
    if (record.closing) return true;
    char control;
    // The TCP connection carries no data in this phase; its end is what ends the association, as
    // SOCKS5 requires. A stray byte is read and dropped, one per pass.
    const ssize_t controlRead = ::recv(record.localSocket, &control, 1, MSG_DONTWAIT);
    if (controlRead == 0 || (controlRead < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        record.localEOF = true;
        record.markClosing("udp_control_closed");
        return true;
    }
    int readError = 0;
    // New frames are appended behind bytes still unsent, which keeps the frame stream in order.
    // The current backlog size is passed in along with the sockets.
    const QMSUDPRelayReadStatus status = QMSUDPRelayReadClientDatagrams(
        record.udpSocket, record.udpPeer, record.pendingToSSH.size(),
        [&](std::span<const std::uint8_t> frame) { record.pendingToSSH.append(frame.data(), frame.size()); },
        record.bytesToSSH, &readError);
    if (status == QMSUDPRelayReadStatus::Failed) {
        record.markClosing("udp_local_read_failed");
        return true;
    }
    if (!record.pendingToSSH.empty()) {
        const ssize_t rc =
            libssh2_channel_write_ex(record.channel, 0, record.pendingToSSH.data(), record.pendingToSSH.size());
        // A write may take only part: with 1500 bytes pending and 1000 accepted, 500 stay at the
        // front for the next pass, even if that splits a frame. A result of 0 ends the association
        // just as an error does.
        if (rc > 0) {
            record.pendingToSSH.consume(std::size_t(rc));
            sentPayloadBytes_.fetch_add(std::uint64_t(rc));
        } else if (rc != LIBSSH2_ERROR_EAGAIN) {
            record.markClosing("udp_ssh_write_failed");
            return true;
        }
    }
    // The limit is tested before each read, so the buffer can pass it by just under one read
    // length. What is not read stays in the channel for a later pass.
    while (record.udpInput.size() < QMSUDPRelayBufferLimit) {
        const ssize_t rc = libssh2_channel_read_ex(record.channel, 0, buffer, length);
        if (rc > 0) {
            record.udpInput.append(buffer, std::size_t(rc));
            receivedPayloadBytes_.fetch_add(std::uint64_t(rc));
            continue;
        }
        if (rc == 0 || rc == LIBSSH2_ERROR_EAGAIN) break;
        record.markClosing("udp_ssh_read_failed");
        return true;
    }
    // Delivers every complete frame and leaves a partial one in the buffer until more bytes
    // arrive.
    while (true) {
        const QMSUDPRelayFrame frame = QMSUDPRelayNextFrame(record.udpInput.bytes());
        if (frame.status == QMSUDPRelayFrameStatus::NeedMore) break;
        if (frame.status == QMSUDPRelayFrameStatus::Invalid) {
            record.markClosing("udp_remote_frame_invalid");
            return true;
        }
        if (QMSUDPRelaySendToClient(record.udpSocket, record.udpPeer, frame.datagram))
            record.bytesFromSSH += frame.datagram.size();
        // Consumed even when the send to the client failed, since UDP allows loss; the same frame
        // would otherwise be parsed again without end. Only delivered datagrams are counted.
        record.udpInput.consume(frame.frameSize);
    }
    // Tested after the frame loop, so datagrams the helper sent before it exited still reach the
    // client. Data left unread because of the buffer limit keeps EOF false until a later pass has
    // read it.
    if (libssh2_channel_eof(record.channel)) {
        record.markClosing("udp_remote_helper_closed");
        QMS_LOG_WARN("%@ event=udp_remote_helper_closed", context);
    }
    return true;
}
