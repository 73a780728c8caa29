// The status-menu controller's post-connect script: eligibility, one run per connection, and
// the log lines of its end.
#include <cctype>

#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "shell/QMSController.h"
#include "shell/QMSPostConnectScriptRun.h"

namespace {

// Starts a connection's local script and follows it to its end. postConnectScriptRuns_ holds the
// current run under the connection's UUID; starting, cancelling and finishing all meet there. A
// run's completion counts only while its own entry is still in the map, so a replaced or cancelled
// run ends without touching its successor or writing a closing log line.
constexpr size_t kMaximumScriptBytes = 4096;

bool isBlank(const std::string &text) {
    // The unsigned type matters: isspace is undefined for negative values, which bytes of UTF-8
    // text can be as plain char. Empty text counts as blank.
    for (unsigned char ch : text)
        if (!std::isspace(ch)) return false;
    return true;
}

}  // namespace

void QMSController::runPostConnectScriptForConnection(const QMSConnection::Pointer &connection, bool reconnecting) {
    if (!connection) return;
    if (!connection->configForKey(ConnectionConfigKey::localCommandEnabled).boolValue()) return;
    // A reconnect needs its own setting in addition to the general one.
    if (reconnecting && !connection->configForKey(ConnectionConfigKey::localCommandOnReconnect).boolValue()) return;
    const std::string context = connection->logContext();
    const std::string script = connection->configForKey(ConnectionConfigKey::localCommandScript).stringValue();
    // The limit applies to the script as configured: 4096 bytes pass and 4097 are refused. The
    // seven bytes of "set -e\n" added below are not counted, so up to 4103 may be run.
    if (isBlank(script) || script.size() > kMaximumScriptBytes) {
        QMS_LOG_ERROR("%@ %@", context, QMSLocalizedString("Local script is empty or exceeds 4096 bytes."));
        return;
    }
    const std::string uuid = connection->configForKey(ConnectionConfigKey::UUID).stringValue();
    if (uuid.empty()) return;
    // This must come before the new run is stored, since it cancels whatever the map holds under
    // this UUID.
    cancelPostConnectScriptForConnection(connection);
    auto run = QMSPostConnectScriptRun::make();
    // The entry is made before the start because the completion handler looks for it there.
    postConnectScriptRuns_[uuid] = run;
    const bool stopOnError = connection->configForKey(ConnectionConfigKey::localCommandStopOnError).boolValue(true);
    // "set -e" makes the shell stop at the first failing command; this applies unless the setting
    // is explicitly false.
    const std::string text = stopOnError ? "set -e\n" + script : script;
    QMS_LOG_INFO("%@ %@", context, QMSLocalizedString("Local script started"));
    std::weak_ptr<QMSController> weak = weakSelf();
    // Held weakly, so the run is not kept alive by its own completion handler.
    std::weak_ptr<QMSPostConnectScriptRun> weakRun = run;
    run->startScript(text, context, [weak, weakRun, uuid, context](long exitStatus,
                                                                   const std::optional<foundation::Error> &launchError,
                                                                   bool cancelled) {
        auto self = weak.lock();
        if (!self) return;
        auto it = self->postConnectScriptRuns_.find(uuid);
        // If run B has replaced run A under the same UUID, A's late completion finds B here and
        // leaves it in place.
        if (it == self->postConnectScriptRuns_.end() || it->second != weakRun.lock()) return;
        self->postConnectScriptRuns_.erase(it);
        if (cancelled) return;
        // The launch error is checked first, as an exit status means nothing for a script that
        // never started.
        if (launchError) {
            QMS_LOG_ERROR("%@ %@ (error=%ld)", context, QMSLocalizedString("Local script failed to start"), launchError->code);
        } else if (exitStatus != 0) {
            QMS_LOG_ERROR("%@ %@ (exit_status=%ld)", context, QMSLocalizedString("Local script failed"), exitStatus);
        } else {
            QMS_LOG_INFO("%@ %@", context, QMSLocalizedString("Local script completed"));
        }
    });
}

void QMSController::cancelPostConnectScriptForConnection(const QMSConnection::Pointer &connection) {
    if (!connection) return;
    const std::string uuid = connection->configForKey(ConnectionConfigKey::UUID).stringValue();
    if (uuid.empty()) return;
    auto it = postConnectScriptRuns_.find(uuid);
    if (it == postConnectScriptRuns_.end()) return;
    it->second->cancel();
    // With the entry gone, the run's later completion finds no match and returns early.
    postConnectScriptRuns_.erase(it);
}

void QMSController::cancelAllPostConnectScripts() {
    for (auto &[uuid, run] : postConnectScriptRuns_) run->cancel();
    postConnectScriptRuns_.clear();
}
