// The remote script's run on the transport: non-blocking steps of the forwarding loop that open a
// session channel, start the shell, send the script to its standard input, log its output
// through one QMSScriptOutputLogger per stream and log its exit status. The script runs beside
// the forward: its success or failure changes neither the connection's status nor the traffic.

#include <memory>

#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "model/QMSScriptOutputLogger.h"
#include "tunnel/QMSLibSSH2Transport.h"

namespace Key = ConnectionConfigKey;

namespace {

// Upper limit on phase steps in one serviceRemoteScript() call, so a long script that keeps being
// accepted by the channel gives the forwarding loop its turn back after at most 16 writes.
constexpr int kStepsPerCall = 16;
// Upper limit on reads from each stream in one step, so a stream that produces output without
// pause cannot keep the other one from being read.
constexpr int kReadsPerStream = 8;

}  // namespace

// Arms the run without touching the network: it checks the settings, composes the text and sets
// the phase that serviceRemoteScript() starts from. On each early return the phase stays as it
// was, so a disabled or rejected script simply never starts.
void QMSLibSSH2Transport::prepareRemoteScript() {
    if (mode_ != TransportModeRemoteForward) return;
    auto connection = this->connection();
    if (!connection) return;
    const foundation::Dictionary config = connection->connectionConfig();
    if (!config[Key::remoteScriptEnabled].boolValue()) return;
    // A reconnect runs the script again only if its own setting allows it; the first connection
    // needs just the enabled setting.
    if (connection->isReconnecting() && !config[Key::remoteScriptOnReconnect].boolValue()) return;
    const foundation::Value &text = config[Key::remoteScriptText];
    const QMSRemoteScriptShell shell = QMSRemoteScriptShellForSetting(config.string(Key::remoteScriptShell));
    // find() tells an absent setting from a false one: with no entry stored, stop-on-error counts
    // as on.
    const foundation::Value *stopOnError = config.find(Key::remoteScriptStopOnError);
    std::optional<std::string> composed;
    if (text.isString())
        composed = QMSRemoteScriptComposedText(*text.asString(), shell, !stopOnError || stopOnError->boolValue());
    // No value means the text is not a string or could not be composed. That is logged, and the
    // forward goes on without a script.
    if (!composed) {
        QMS_LOG_ERROR("%@ %@", connection->logContext(), QMSLocalizedString(QMSRemoteScriptInvalidText));
        return;
    }
    remoteScriptData_ = std::move(composed);
    remoteScriptOffset_ = 0;
    remoteScriptShell_ = shell;
    remoteScriptPhase_ = RemoteScriptPhaseOpenChannel;
    const std::string context = connection->logContext();
    const std::string name = QMSLocalizedString(QMSRemoteScriptName);
    remoteScriptStdoutLogger_ = std::make_unique<QMSScriptOutputLogger>(context, name, "stdout", false);
    remoteScriptStderrLogger_ = std::make_unique<QMSScriptOutputLogger>(context, name, "stderr", true);
}

// Resumes at the stored phase. A phase that finishes breaks out of the switch, so the next one can
// follow in the same call; a phase that would block returns with the phase unchanged, and the same
// libssh2 call is repeated on the next pass.
void QMSLibSSH2Transport::serviceRemoteScript() {
    if (remoteScriptPhase_ == RemoteScriptPhaseIdle || stopRequested_.load()) return;
    auto connection = this->connection();
    const std::string context = connection ? connection->logContext() : std::string();
    for (int step = 0; step < kStepsPerCall && !stopRequested_.load(); ++step) {
        switch (remoteScriptPhase_) {
        case RemoteScriptPhaseIdle: return;
        case RemoteScriptPhaseOpenChannel: {
            remoteScriptChannel_ = libssh2_channel_open_ex(session_, "session", 7, QMSRemoteScriptWindowSize,
                                                           QMSRemoteScriptPacketSize, nullptr, 0);
            if (remoteScriptChannel_) {
                remoteScriptPhase_ = RemoteScriptPhaseStartShell;
                break;
            }
            // A null channel stands for both "would block" and a real failure, so the session's
            // last error has to decide which it was.
            const int error = libssh2_session_last_errno(session_);
            if (error == LIBSSH2_ERROR_EAGAIN) return;
            return failRemoteScriptWithCode(error);
        }
        case RemoteScriptPhaseStartShell: {
            const std::string_view command = QMSRemoteScriptShellCommand(remoteScriptShell_);
            // The shell is started as an "exec" request and reads the script from its standard
            // input. The command depends only on remoteScriptShell_, so a repeat after EAGAIN
            // passes the same arguments.
            const int rc = libssh2_channel_process_startup(remoteScriptChannel_, "exec", 4, command.data(),
                                                           unsigned(command.size()));
            if (rc == LIBSSH2_ERROR_EAGAIN) return;
            if (rc != 0) return failRemoteScriptWithCode(rc);
            QMS_LOG_INFO("%@ %@ shell=%@", context, QMSLocalizedString(QMSRemoteScriptStartedText),
                         std::string(QMSRemoteScriptShellName(remoteScriptShell_)));
            remoteScriptPhase_ = RemoteScriptPhaseSendScript;
            break;
        }
        case RemoteScriptPhaseSendScript: {
            const std::string &data = remoteScriptData_ ? *remoteScriptData_ : std::string();
            // An empty script passes here at once and goes straight to the end-of-file step.
            if (remoteScriptOffset_ >= data.size()) {
                remoteScriptPhase_ = RemoteScriptPhaseSendEnd;
                break;
            }
            const ssize_t rc = libssh2_channel_write_ex(remoteScriptChannel_, 0, data.data() + remoteScriptOffset_,
                                                        data.size() - remoteScriptOffset_);
            if (rc > 0) {
                // A write may take only part of the data. With 10000 bytes and 4096 accepted, the
                // offset becomes 4096 and the next step offers the remaining 5904.
                remoteScriptOffset_ += std::uint64_t(rc);
                break;
            }
            if (rc == 0 || rc == LIBSSH2_ERROR_EAGAIN) return;
            return failRemoteScriptWithCode(int(rc));
        }
        case RemoteScriptPhaseSendEnd: {
            // Without the end-of-file the shell would go on waiting for more input after the last
            // line of the script.
            const int rc = libssh2_channel_send_eof(remoteScriptChannel_);
            if (rc == LIBSSH2_ERROR_EAGAIN) return;
            if (rc != 0) return failRemoteScriptWithCode(rc);
            remoteScriptPhase_ = RemoteScriptPhaseReadOutput;
            break;
        }
        case RemoteScriptPhaseReadOutput: {
            char buffer[QMSRemoteScriptReadSize];
            // Stream 0 is standard output and 1 is standard error. Both share the channel's
            // receive window, so leaving one unread could stall the other.
            for (int stream = 0; stream < 2; ++stream) {
                QMSScriptOutputLogger *logger =
                    stream == 0 ? remoteScriptStdoutLogger_.get() : remoteScriptStderrLogger_.get();
                for (int read = 0; read < kReadsPerStream; ++read) {
                    const ssize_t rc = libssh2_channel_read_ex(remoteScriptChannel_, stream, buffer, sizeof buffer);
                    // Leaves only this stream's loop: standard error still gets its turn when
                    // standard output has nothing to read.
                    if (rc == 0 || rc == LIBSSH2_ERROR_EAGAIN) break;
                    if (rc < 0) return failRemoteScriptWithCode(int(rc));
                    if (logger) logger->appendData(std::string_view(buffer, std::size_t(rc)));
                }
            }
            // libssh2 reports end-of-file only once no received data is left unread, so output
            // beyond the read limit above is picked up on later passes and not lost.
            if (!libssh2_channel_eof(remoteScriptChannel_)) return;
            remoteScriptPhase_ = RemoteScriptPhaseWaitExit;
            break;
        }
        case RemoteScriptPhaseWaitExit: {
            // This call requires that the remote end-of-file has been seen, hence the phase order.
            // The exit status is read after it, because the server sends that before it closes the
            // channel.
            const int rc = libssh2_channel_wait_closed(remoteScriptChannel_);
            if (rc == LIBSSH2_ERROR_EAGAIN) return;
            if (rc != 0) return failRemoteScriptWithCode(rc);
            const int status = libssh2_channel_get_exit_status(remoteScriptChannel_);
            logRemoteScriptOutput();
            if (status != 0)
                QMS_LOG_ERROR("%@ %@ (exit_status=%d)", context, QMSLocalizedString(QMSRemoteScriptFailedText), status);
            else
                QMS_LOG_INFO("%@ %@", context, QMSLocalizedString(QMSRemoteScriptCompletedText));
            remoteScriptPhase_ = RemoteScriptPhaseRelease;
            break;
        }
        case RemoteScriptPhaseRelease: {
            // Freeing can block too. Pointer and phase are kept until it gets through; any other
            // result counts as released.
            if (libssh2_channel_free(remoteScriptChannel_) == LIBSSH2_ERROR_EAGAIN) return;
            remoteScriptChannel_ = nullptr;
            remoteScriptData_.reset();
            remoteScriptPhase_ = RemoteScriptPhaseIdle;
            return;
        }
        }
    }
}

// Ends the run after an error. An open channel still has to be freed, which the release phase does
// on a later pass; if opening failed there is nothing to free and the run goes idle at once.
void QMSLibSSH2Transport::failRemoteScriptWithCode(int code) {
    logRemoteScriptOutput();
    auto connection = this->connection();
    QMS_LOG_ERROR("%@ %@ (ssh_error=%d)", connection ? connection->logContext() : std::string(),
                  QMSLocalizedString(QMSRemoteScriptFailedText), code);
    if (remoteScriptChannel_) {
        remoteScriptPhase_ = RemoteScriptPhaseRelease;
    } else {
        remoteScriptPhase_ = RemoteScriptPhaseIdle;
        remoteScriptData_.reset();
    }
}

// Finishes and drops both loggers. Since they are reset here, a second call, such as from
// releaseRemoteScript() after a failure, does nothing.
void QMSLibSSH2Transport::logRemoteScriptOutput() {
    if (remoteScriptStdoutLogger_) remoteScriptStdoutLogger_->finish();
    if (remoteScriptStderrLogger_) remoteScriptStderrLogger_->finish();
    remoteScriptStdoutLogger_.reset();
    remoteScriptStderrLogger_.reset();
}

// Drops the run in whatever phase it is, with a single attempt to free the channel and no repeat
// on EAGAIN. It must be called before session_ is freed, because the channel belongs to that
// session.
void QMSLibSSH2Transport::releaseRemoteScript() {
    if (remoteScriptChannel_) {
        libssh2_channel_free(remoteScriptChannel_);
        remoteScriptChannel_ = nullptr;
    }
    remoteScriptData_.reset();
    remoteScriptPhase_ = RemoteScriptPhaseIdle;
    logRemoteScriptOutput();
}
