#include "shell/QMSSystemProxyConfigurator.h"

#include <cstdio>

#include "model/QMSLog.h"
#include "platform/foundation/FileWriting.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/PropertyList.h"
#include "platform/system/DesktopProxySettings.h"

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;


namespace {

// The saved state: {"saved": snapshot of the user's settings, "active": [{"uuid", "host", "port"}]
// in the order the connections connected}. Absent while nothing is changed.
Dictionary loadState() {
    auto value = foundation::readPropertyListFile(QMSSystemProxyConfigurator::stateFilePath());
    if (!value || !value->isDictionary()) return {};
    return *value->asDictionary();
}

bool storeState(const Dictionary &state) {
    const std::string path = QMSSystemProxyConfigurator::stateFilePath();
    if (!foundation::paths::createDirectories(foundation::paths::applicationSupport())) return false;
    return foundation::writePropertyListFile(path, Value(state)).ok();
}

Array activeOf(const Dictionary &state) {
    const Value *active = state.find("active");
    return active && active->isArray() ? *active->asArray() : Array{};
}

void setDesktopProxy(const std::string &host, int port) {
    if (sys::DesktopProxySettings::setSOCKSProxy(host, port))
        QMS_LOG_INFO("System proxy event=set socks=%@:%ld", host, static_cast<long>(port));
    else
        QMS_LOG_WARN("System proxy event=set_failed socks=%@:%ld", host, static_cast<long>(port));
}

}  // namespace

std::string QMSSystemProxyConfigurator::stateFilePath() {
    return foundation::paths::join(foundation::paths::applicationSupport(), "SystemProxySettings.plist");
}

bool QMSSystemProxyConfigurator::appliesTo(const QMSConnection &connection) {
    const ConnectionType type = connection.type();
    return (type == ConnectionTypeSOCKSProxy || type == ConnectionTypeManagedSOCKSProxy) &&
           connection.storedConfigForKey(ConnectionConfigKey::autoConfigProxy).boolValue();
}

std::pair<std::string, int> QMSSystemProxyConfigurator::proxyEndpoint(const QMSConnection &connection) {
    std::string host = connection.storedConfigForKey(ConnectionConfigKey::localBindAddress).stringValue();
    if (host.empty() || host == "*" || host == "0.0.0.0") host = "127.0.0.1";
    if (host == "::") host = "::1";
    return {host, static_cast<int>(connection.storedConfigForKey(ConnectionConfigKey::localBindPort).integerValue())};
}

void QMSSystemProxyConfigurator::connectionDidConnect(const QMSConnection &connection) {
    if (!appliesTo(connection)) return;
    if (!sys::DesktopProxySettings::isAvailable()) {
        QMS_LOG_WARN("%@ System proxy event=unavailable reason=\"no desktop proxy settings\"", connection.logContext());
        return;
    }
    Dictionary state = loadState();
    if (!state.find("saved")) {
        // The user's own settings, saved before the first change (and kept on disk, so that a
        // program that ends without restoring them puts them back at its next launch).
        state.set("saved", Value(sys::DesktopProxySettings::snapshot()));
    }
    const std::string uuid = connection.storedConfigForKey(ConnectionConfigKey::UUID).stringValue();
    const auto [host, port] = proxyEndpoint(connection);
    Array active;
    for (const Value &entry : activeOf(state))
        if (!entry.isDictionary() || entry.asDictionary()->string("uuid") != uuid) active.push_back(entry);
    active.emplace_back(Dictionary{{"uuid", Value(uuid)}, {"host", Value(host)}, {"port", Value(std::int64_t(port))}});
    state.set("active", Value(std::move(active)));
    if (!storeState(state)) {
        QMS_LOG_ERROR("%@ System proxy event=not_set reason=\"the previous settings cannot be saved\"",
                      connection.logContext());
        return;
    }
    setDesktopProxy(host, port);
}

void QMSSystemProxyConfigurator::connectionDidDisconnect(const QMSConnection &connection) {
    Dictionary state = loadState();
    if (state.empty()) return;
    const std::string uuid = connection.storedConfigForKey(ConnectionConfigKey::UUID).stringValue();
    Array active, kept;
    active = activeOf(state);
    bool wasActive = false;
    for (const Value &entry : active) {
        if (entry.isDictionary() && entry.asDictionary()->string("uuid") == uuid)
            wasActive = true;
        else
            kept.push_back(entry);
    }
    if (!wasActive) return;
    if (kept.empty()) {
        restoreUserSettings();
        return;
    }
    state.set("active", Value(kept));
    storeState(state);
    const Dictionary &latest = *kept.back().asDictionary();
    setDesktopProxy(latest.string("host"), static_cast<int>(latest.integer("port")));
}

void QMSSystemProxyConfigurator::restoreUserSettings() {
    Dictionary state = loadState();
    const Value *saved = state.find("saved");
    if (saved && saved->isDictionary()) {
        if (sys::DesktopProxySettings::restore(*saved->asDictionary()))
            QMS_LOG_INFO("System proxy event=restored");
        else
            QMS_LOG_WARN("System proxy event=restore_failed");
    }
    if (!state.empty() || foundation::readFile(stateFilePath()).ok()) std::remove(stateFilePath().c_str());
}
