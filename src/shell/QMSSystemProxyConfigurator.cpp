#include "shell/QMSSystemProxyConfigurator.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "model/QMSLog.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/FileWriting.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/ProcessParent.h"
#include "platform/foundation/PropertyList.h"
#include "platform/system/DesktopProxySettings.h"

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;
using Instance = QMSSystemProxyConfigurator::Instance;

namespace {

std::mutex gInstanceMutex;
std::optional<Instance> gInstanceForTesting;

// Every change of the desktop's settings and of the state file, in the order they were asked.
const foundation::DispatchQueue &workQueue() {
    static const foundation::DispatchQueue queue = foundation::DispatchQueue::serial("app.tallowgate.system-proxy");
    return queue;
}

// The saved state: {"saved": snapshot of the user's settings, "active": [{"uuid", "host", "port",
// "pid", "started"}] in the order the connections connected}. Absent while nothing is changed.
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

void removeState() {
    const std::string path = QMSSystemProxyConfigurator::stateFilePath();
    if (foundation::readFile(path).ok()) std::remove(path.c_str());
}

// The connections in state; an entry that is not a dictionary names none and is dropped.
Array activeOf(const Dictionary &state) {
    Array entries;
    if (const Array *active = state.array("active"))
        for (const Value &entry : *active)
            if (entry.isDictionary()) entries.push_back(entry);
    return entries;
}

Instance ownerOf(const Value &entry) {
    const Dictionary *d = entry.asDictionary();
    if (!d) return {};
    return {static_cast<pid_t>(d->integer("pid")), static_cast<std::uint64_t>(d->integer("started"))};
}

// Whether the instance that set entry still runs (an entry of an earlier version names none).
bool ownerRuns(const Value &entry) {
    const Instance owner = ownerOf(entry);
    if (owner.pid <= 0) return false;
    const auto started = foundation::processStartTime(owner.pid);
    return started && *started == owner.started;
}

bool isEntry(const Value &entry, const std::string &uuid, const Instance &owner) {
    return entry.asDictionary()->string("uuid") == uuid && ownerOf(entry) == owner;
}

void setDesktopProxy(const std::string &host, int port) {
    if (sys::DesktopProxySettings::setSOCKSProxy(host, port))
        QMS_LOG_INFO("System proxy event=set socks=%@:%ld", host, static_cast<long>(port));
    else
        QMS_LOG_WARN("System proxy event=set_failed socks=%@:%ld", host, static_cast<long>(port));
}

void setDesktopProxyTo(const Value &entry) {
    const Dictionary &latest = *entry.asDictionary();
    setDesktopProxy(latest.string("host"), static_cast<int>(latest.integer("port")));
}

// Puts the saved settings back; the file goes only when they really came back, else it stays
// (without connections) for the next attempt.
bool restoreSaved(Dictionary state) {
    const Value *saved = state.find("saved");
    if (saved && saved->isDictionary()) {
        if (!sys::DesktopProxySettings::restore(*saved->asDictionary())) {
            QMS_LOG_WARN("System proxy event=restore_failed reason=\"the desktop's proxy settings cannot be written; they "
                         "are kept to be put back later\"");
            state.set("active", Value(Array{}));
            storeState(state);
            return false;
        }
        QMS_LOG_INFO("System proxy event=restored");
    }
    removeState();
    return true;
}

// The connections left in state are kept: the latest one's proxy is set, or, with none left, the
// user's settings come back.
bool continueWith(Dictionary state, Array kept) {
    if (kept.empty()) return restoreSaved(std::move(state));
    const Value latest = kept.back();
    state.set("active", Value(std::move(kept)));
    storeState(state);
    setDesktopProxyTo(latest);
    return true;
}

void connectNow(const std::string &uuid, const std::string &host, int port, const std::string &context, const Instance &me) {
    if (!sys::DesktopProxySettings::isAvailable()) {
        QMS_LOG_WARN("%@ System proxy event=unavailable reason=\"no desktop proxy settings\"", context);
        return;
    }
    Dictionary state = loadState();
    if (!state.find("saved")) {
        // The user's own settings, saved before the first change (and kept on disk, so that a
        // program that ends without restoring them puts them back at its next launch).
        state.set("saved", Value(sys::DesktopProxySettings::snapshot()));
    }
    Array active;
    for (const Value &entry : activeOf(state))
        if (!isEntry(entry, uuid, me)) active.push_back(entry);
    active.emplace_back(Dictionary{{"uuid", Value(uuid)},
                                   {"host", Value(host)},
                                   {"port", Value(std::int64_t(port))},
                                   {"pid", Value(std::int64_t(me.pid))},
                                   {"started", Value(std::int64_t(me.started))}});
    state.set("active", Value(std::move(active)));
    if (!storeState(state)) {
        QMS_LOG_ERROR("%@ System proxy event=not_set reason=\"the previous settings cannot be saved\"", context);
        return;
    }
    setDesktopProxy(host, port);
}

void disconnectNow(const std::string &uuid, const Instance &me) {
    Dictionary state = loadState();
    if (state.empty()) return;
    Array kept;
    bool wasActive = false;
    for (const Value &entry : activeOf(state)) {
        if (isEntry(entry, uuid, me)) wasActive = true;
        else kept.push_back(entry);
    }
    if (wasActive) continueWith(std::move(state), std::move(kept));
}

// Keeps the connections of instances that still run (this one's only when keepOwn); the user's
// settings come back when none is left.
bool settleNow(const Instance &me, bool keepOwn) {
    Dictionary state = loadState();
    if (state.empty()) {
        removeState();  // an unreadable file holds nothing to put back
        return true;
    }
    const Array active = activeOf(state);
    Array kept;
    for (const Value &entry : active)
        if (ownerRuns(entry) && (keepOwn || ownerOf(entry) != me)) kept.push_back(entry);
    if (kept.empty()) return restoreSaved(std::move(state));
    if (kept.size() == active.size()) return true;  // another instance's proxy, as it set it
    const bool latestKept = active.back() == kept.back();
    state.set("active", Value(kept));
    storeState(state);
    if (!latestKept) setDesktopProxyTo(kept.back());
    return true;
}

}  // namespace

std::string QMSSystemProxyConfigurator::stateFilePath() {
    return foundation::paths::join(foundation::paths::applicationSupport(), "SystemProxySettings.plist");
}

Instance QMSSystemProxyConfigurator::currentInstance() {
    {
        std::lock_guard lock(gInstanceMutex);
        if (gInstanceForTesting) return *gInstanceForTesting;
    }
    const pid_t pid = ::getpid();
    return {pid, foundation::processStartTime(pid).value_or(0)};
}

void QMSSystemProxyConfigurator::setCurrentInstanceForTesting(std::optional<Instance> instance) {
    std::lock_guard lock(gInstanceMutex);
    gInstanceForTesting = instance;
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
    const std::string uuid = connection.storedConfigForKey(ConnectionConfigKey::UUID).stringValue();
    const auto [host, port] = proxyEndpoint(connection);
    workQueue().async([uuid, host = host, port = port, context = connection.logContext(), me = currentInstance()] {
        connectNow(uuid, host, port, context, me);
    });
}

void QMSSystemProxyConfigurator::connectionDidDisconnect(const QMSConnection &connection) {
    const std::string uuid = connection.storedConfigForKey(ConnectionConfigKey::UUID).stringValue();
    workQueue().async([uuid, me = currentInstance()] { disconnectNow(uuid, me); });
}

void QMSSystemProxyConfigurator::restoreAfterEndedInstances() {
    workQueue().async([me = currentInstance()] { settleNow(me, true); });
}

bool QMSSystemProxyConfigurator::restoreUserSettings(double waitSeconds) {
    auto restored = std::make_shared<std::atomic<bool>>(false);
    foundation::DispatchSemaphore done;
    workQueue().async([me = currentInstance(), restored, done] {
        restored->store(settleNow(me, false));
        done.signal();
    });
    if (!done.wait(waitSeconds)) {
        QMS_LOG_WARN("System proxy event=restore_pending reason=\"the desktop's proxy settings did not answer within %ld s; "
                     "they are put back at the next launch\"",
                     static_cast<long>(waitSeconds));
        return false;
    }
    return restored->load();
}

bool QMSSystemProxyConfigurator::waitUntilIdle(double waitSeconds) {
    foundation::DispatchSemaphore done;
    workQueue().async([done] { done.signal(); });
    return done.wait(waitSeconds);
}
