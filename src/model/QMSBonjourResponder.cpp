/*
 * Connects the application's Bonjour publishing to avahi-daemon by creating a client backend and
 * installing it as the process-wide NetServiceBackend. The callback given to the backend does
 * nothing but log its state changes. Uninstalling replaces the backend with none.
 */
#include "model/QMSBonjourResponder.h"

#include "model/QMSLog.h"
#include "platform/system/AvahiNetService.h"
#include "platform/system/ComputerName.h"

bool QMSBonjourResponder::install() {
    using State = sys::AvahiNetServiceBackend::State;
    std::string error;
    auto backend = sys::AvahiNetServiceBackend::create(
        [](State state, const std::string &detail) {
            switch (state) {
            case State::WaitingForDaemon:
                QMS_LOG_INFO("Bonjour event=responder_unavailable reason=\"%@; local services are announced once "
                             "it runs\"",
                             detail);
                break;
            case State::Running:
                QMS_LOG_INFO("Bonjour event=responder_running host=%@", sys::ComputerName::localHostName());
                break;
            case State::Failed: QMS_LOG_WARN("Bonjour event=responder_failed reason=\"%@\"", detail); break;
            }
        },
        &error);
    // A client that could not be created leaves the previously installed backend, if there is one,
    // in place.
    if (!backend) {
        QMS_LOG_WARN("Bonjour event=responder_failed reason=\"%@\"", error);
        return false;
    }
    sys::NetServiceBackend::install(std::move(backend));
    return true;
}

void QMSBonjourResponder::uninstall() { sys::NetServiceBackend::install(nullptr); }
