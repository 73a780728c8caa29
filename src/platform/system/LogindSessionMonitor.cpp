#include "platform/system/LogindSessionMonitor.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <unistd.h>

#include <gio/gio.h>

#include "platform/foundation/Dispatch.h"
#include "platform/system/DBusThread.h"

namespace sys {

namespace session_watch {

constexpr const char *kLogindName = "org.freedesktop.login1";
constexpr const char *kManagerPath = "/org/freedesktop/login1";
constexpr const char *kManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char *kSessionInterface = "org.freedesktop.login1.Session";
constexpr const char *kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr int kCallTimeoutMs = 5000;

}  // namespace session_watch

struct LogindSessionMonitor::State {
    mutable std::mutex mutex;
    bool stopped = false;
    bool watching = false;
    std::string path;
    GDBusConnection *connection = nullptr;  // bus thread only, once kept
    unsigned subscription = 0;              // bus thread only
    std::optional<bool> lastActive;         // bus thread only: the value told last
    Changed changed;
    Outcome outcome;

    bool isStopped() const {
        std::lock_guard lock(mutex);
        return stopped;
    }
};

namespace session_watch {

using State = LogindSessionMonitor::State;
using StatePtr = std::shared_ptr<State>;

// A reference for a GLib callback's user data; the callback takes it back with take().
gpointer hold(const StatePtr &state) { return new StatePtr(state); }
StatePtr take(gpointer data) {
    std::unique_ptr<StatePtr> held(static_cast<StatePtr *>(data));
    return *held;
}

std::string messageOf(GError *e, const char *fallback) {
    std::string text = e ? e->message : fallback;
    if (e) g_error_free(e);
    return text;
}

// Bus thread: the start failed; the connection (if any) goes and the outcome is told.
void fail(const StatePtr &state, const std::string &reason) {
    DBusThread::shared().closeConnection(state->connection, state->subscription);
    {
        std::lock_guard lock(state->mutex);
        if (state->stopped) return;
        state->watching = false;
    }
    std::weak_ptr<State> weak = state;
    foundation::DispatchQueue::main().async([weak, reason] {
        auto s = weak.lock();
        if (!s || s->isStopped() || !s->outcome) return;
        s->outcome(false, reason);
    });
}

// Bus thread: one Active value read or announced; told on the main queue when it changed.
void report(const StatePtr &state, bool active) {
    bool first = false;
    {
        std::lock_guard lock(state->mutex);
        if (state->stopped) return;
        if (state->lastActive == active) return;
        first = !state->lastActive.has_value();
        state->lastActive = active;
        state->watching = true;
    }
    std::weak_ptr<State> weak = state;
    foundation::DispatchQueue::main().async([weak, active, first] {
        auto s = weak.lock();
        if (!s || s->isStopped()) return;
        if (first && s->outcome) s->outcome(true, {});
        if (s->changed) s->changed(active);
    });
}

// Bus thread: reads the session's Active property.
void readActive(const StatePtr &state) {
    if (!state->connection) return;
    g_dbus_connection_call(
        state->connection, kLogindName, state->path.c_str(), kPropertiesInterface, "Get",
        g_variant_new("(ss)", kSessionInterface, "Active"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
        nullptr,
        [](GObject *source, GAsyncResult *result, gpointer data) {
            StatePtr state = take(data);
            GError *e = nullptr;
            GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e);
            if (!reply) {
                const std::string reason = messageOf(e, "logind does not answer");
                bool known;
                {
                    std::lock_guard lock(state->mutex);
                    known = state->lastActive.has_value();
                }
                // A later read failing leaves the value known so far.
                if (!known) fail(state, "the session's Active property cannot be read: " + reason);
                return;
            }
            GVariant *value = nullptr;
            g_variant_get(reply, "(v)", &value);
            const bool ok = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN);
            const bool active = ok && g_variant_get_boolean(value);
            if (value) g_variant_unref(value);
            g_variant_unref(reply);
            if (!ok) {
                bool known;
                {
                    std::lock_guard lock(state->mutex);
                    known = state->lastActive.has_value();
                }
                if (!known) fail(state, "the session's Active property is not a boolean");
                return;
            }
            report(state, active);
        },
        hold(state));
}

// Bus thread: PropertiesChanged of the session, from logind.
void onPropertiesChanged(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *, GVariant *parameters,
                         gpointer data) {
    const StatePtr &state = *static_cast<StatePtr *>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
    const gchar *interface = nullptr;
    GVariant *changed = nullptr;
    const gchar **invalidated = nullptr;
    g_variant_get(parameters, "(&s@a{sv}^a&s)", &interface, &changed, &invalidated);
    if (g_strcmp0(interface, kSessionInterface) == 0) {
        gboolean active = FALSE;
        if (g_variant_lookup(changed, "Active", "b", &active)) {
            report(state, active != FALSE);
        } else {
            for (const gchar **name = invalidated; name && *name; ++name)
                if (g_strcmp0(*name, "Active") == 0) {
                    readActive(state);  // announced without its value: asked for it
                    break;
                }
        }
    }
    g_variant_unref(changed);
    g_free(invalidated);
}

// Bus thread: the session's object path is known; follows its changes, then reads it.
void watchSession(const StatePtr &state, const std::string &path) {
    {
        std::lock_guard lock(state->mutex);
        if (state->stopped) return;
        state->path = path;
    }
    // The sender filter is the name: GDBus follows its owner, so nobody else's signal counts.
    state->subscription = g_dbus_connection_signal_subscribe(
        state->connection, kLogindName, kPropertiesInterface, "PropertiesChanged", path.c_str(), kSessionInterface,
        G_DBUS_SIGNAL_FLAGS_NONE, &onPropertiesChanged, hold(state), [](gpointer data) { delete static_cast<StatePtr *>(data); });
    // Read after subscribing: the bus handles a connection's messages in order, so no change
    // after this read can slip by.
    readActive(state);
}

// Bus thread: asks logind for this process's session (by pid, else by $XDG_SESSION_ID).
void findSession(const StatePtr &state, bool byId) {
    const char *sessionId = std::getenv("XDG_SESSION_ID");
    GVariant *parameters = byId ? g_variant_new("(s)", sessionId) : g_variant_new("(u)", guint32(::getpid()));
    struct Ask {
        StatePtr state;
        bool byId;
    };
    g_dbus_connection_call(
        state->connection, kLogindName, kManagerPath, kManagerInterface, byId ? "GetSession" : "GetSessionByPID", parameters,
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer data) {
            std::unique_ptr<Ask> ask(static_cast<Ask *>(data));
            if (ask->state->isStopped()) return;
            GError *e = nullptr;
            GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e);
            if (!reply) {
                const std::string reason = messageOf(e, "logind does not answer");
                const char *id = std::getenv("XDG_SESSION_ID");
                if (!ask->byId && id && *id) return findSession(ask->state, true);
                return fail(ask->state, "no login session found: " + reason);
            }
            const gchar *path = nullptr;
            g_variant_get(reply, "(&o)", &path);
            const std::string found = path ? path : "";
            g_variant_unref(reply);
            watchSession(ask->state, found);
        },
        new Ask{state, byId});
}

}  // namespace session_watch

LogindSessionMonitor::LogindSessionMonitor(std::shared_ptr<State> state) : state_(std::move(state)) {}

LogindSessionMonitor::~LogindSessionMonitor() { stop(); }

std::shared_ptr<LogindSessionMonitor> LogindSessionMonitor::start(const std::string &address, Changed changed, Outcome outcome) {
    auto state = std::make_shared<State>();
    state->changed = std::move(changed);
    state->outcome = std::move(outcome);
    std::shared_ptr<LogindSessionMonitor> monitor(new LogindSessionMonitor(state));
    const std::string busAddress = address.empty() ? DBusThread::systemBusAddress() : address;
    if (busAddress.empty()) {
        std::weak_ptr<State> weak = state;
        foundation::DispatchQueue::main().async([weak] {
            auto s = weak.lock();
            if (s && !s->isStopped() && s->outcome) s->outcome(false, "no system bus");
        });
        return monitor;
    }
    // Opened without waiting: a bus that does not answer holds up neither the caller nor the bus
    // thread, which every other bus user shares.
    DBusThread::shared().openConnectionLater(busAddress, [state](GDBusConnection *connection, const std::string &error) {
        if (!connection) return session_watch::fail(state, error.empty() ? "the system bus cannot be reached" : error);
        if (state->isStopped()) {
            DBusThread::shared().closeConnection(connection);
            return;
        }
        state->connection = connection;
        session_watch::findSession(state, false);
    });
    return monitor;
}

void LogindSessionMonitor::stop() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopped) return;
        state_->stopped = true;
        state_->watching = false;
    }
    // Ended on the bus thread, where the connection lives; a start still on its way sees stopped.
    auto state = state_;
    DBusThread::shared().run([state] { DBusThread::shared().closeConnection(state->connection, state->subscription); });
}

bool LogindSessionMonitor::isWatching() const {
    std::lock_guard lock(state_->mutex);
    return state_->watching;
}

std::string LogindSessionMonitor::sessionPath() const {
    std::lock_guard lock(state_->mutex);
    return state_->path;
}

}  // namespace sys
