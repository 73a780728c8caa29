#include "platform/system/LogindSleepMonitor.h"

#include <memory>
#include <mutex>
#include <unistd.h>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include "platform/foundation/Dispatch.h"
#include "platform/system/DBusThread.h"
#include "platform/system/Workspace.h"

namespace sys {

namespace {

constexpr const char *kLogindName = "org.freedesktop.login1";
constexpr const char *kManagerPath = "/org/freedesktop/login1";
constexpr const char *kManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char *kInhibitWhy = "Stops connections before sleep and restores them after wake";

struct Monitor {
    std::mutex mutex;
    GDBusConnection *connection = nullptr;  // bus thread only
    guint subscription = 0;                 // bus thread only
    std::uint64_t session = 0;              // grows with every start and stop; stale replies see it
    bool watching = false;
    bool wanted = false;
    bool asleep = false;
    bool pending = false;
    int inhibitor = -1;
};

Monitor &monitor() {
    static Monitor *m = new Monitor();
    return *m;
}

// Under the lock: closes the held inhibitor.
void releaseLocked(Monitor &m) {
    if (m.inhibitor >= 0) ::close(m.inhibitor);
    m.inhibitor = -1;
}

// Under the lock: whether an inhibitor should be asked for now.
bool shouldTakeLocked(const Monitor &m) {
    return m.watching && m.wanted && !m.asleep && !m.pending && m.inhibitor < 0;
}

// On the bus thread: asks logind for a delay inhibitor.
void inhibitOnBusThread(std::uint64_t session) {
    auto &m = monitor();
    if (!m.connection) {
        std::lock_guard lock(m.mutex);
        m.pending = false;
        return;
    }
    g_dbus_connection_call_with_unix_fd_list(
        m.connection, kLogindName, kManagerPath, kManagerInterface, "Inhibit",
        g_variant_new("(ssss)", "sleep", "Tallowgate", kInhibitWhy, "delay"), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer data) {
            const auto session = std::uint64_t(reinterpret_cast<std::uintptr_t>(data));
            GUnixFDList *fds = nullptr;
            GError *e = nullptr;
            GVariant *reply =
                g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &fds, result, &e);
            int fd = -1;
            if (reply && fds) {
                gint32 index = -1;
                g_variant_get(reply, "(h)", &index);
                fd = g_unix_fd_list_get(fds, index, nullptr);  // our own duplicate
            }
            if (reply) g_variant_unref(reply);
            if (fds) g_object_unref(fds);
            if (e) g_error_free(e);
            auto &m = monitor();
            std::lock_guard lock(m.mutex);
            const bool current = session == m.session;
            if (current) m.pending = false;
            if (fd < 0) return;
            // Kept only when it is still wanted now, in the same session.
            if (current && shouldTakeLocked(m)) m.inhibitor = fd;
            else ::close(fd);
        },
        reinterpret_cast<gpointer>(std::uintptr_t(session)));
}

void takeInhibitor() {
    auto &m = monitor();
    std::uint64_t session;
    {
        std::lock_guard lock(m.mutex);
        if (!shouldTakeLocked(m)) return;
        m.pending = true;
        session = m.session;
    }
    DBusThread::shared().post([session] { inhibitOnBusThread(session); });
}

// On the main thread: one PrepareForSleep.
void prepareForSleep(bool sleeping, std::uint64_t session) {
    auto &m = monitor();
    {
        std::lock_guard lock(m.mutex);
        if (session != m.session || !m.watching) return;
        m.asleep = sleeping;
    }
    auto &centre = Workspace::notificationCenter();
    if (sleeping) {
        // The observers stop what they stop without waiting; then the machine may sleep.
        centre.post(kWorkspaceWillSleepNotification);
        std::lock_guard lock(m.mutex);
        releaseLocked(m);
    } else {
        centre.post(kWorkspaceDidWakeNotification);
        takeInhibitor();
    }
}

void onSignal(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *, GVariant *parameters,
              gpointer data) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean sleeping = FALSE;
    g_variant_get(parameters, "(b)", &sleeping);
    const auto session = std::uint64_t(reinterpret_cast<std::uintptr_t>(data));
    foundation::DispatchQueue::main().async([sleeping, session] { prepareForSleep(sleeping != FALSE, session); });
}

// One start on its way (bus thread): the connection and its subscription until logind answered.
struct Starting {
    std::uint64_t session = 0;
    GDBusConnection *connection = nullptr;
    guint subscription = 0;
    LogindSleepMonitor::Outcome outcome;

    void tell(bool watching, const std::string &reason) const {
        if (!outcome) return;
        foundation::DispatchQueue::main().async([outcome = outcome, watching, reason] { outcome(watching, reason); });
    }
    // Lets go of the connection (bus thread).
    void drop() {
        if (subscription) g_dbus_connection_signal_unsubscribe(connection, subscription);
        subscription = 0;
        DBusThread::shared().closeConnection(connection);
        connection = nullptr;
    }
};

bool isCurrent(std::uint64_t session) {
    auto &m = monitor();
    std::lock_guard lock(m.mutex);
    return session == m.session;
}

// Bus thread: whether logind owns its name, answered; watching begins when it does.
void logindAnswered(GObject *source, GAsyncResult *result, gpointer data) {
    std::unique_ptr<Starting> start(static_cast<Starting *>(data));
    GError *e = nullptr;
    GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e);
    gboolean owned = FALSE;
    std::string reason;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        if (!owned) reason = "logind is not on the system bus";
    } else {
        reason = e ? e->message : "the bus does not answer";
    }
    if (e) g_error_free(e);
    auto &m = monitor();
    {
        std::lock_guard lock(m.mutex);
        if (start->session == m.session && owned) {
            m.connection = start->connection;
            m.subscription = start->subscription;
            m.watching = true;
            m.asleep = false;
            start->connection = nullptr;
        }
    }
    if (start->connection) {  // not taken: stopped or started again meanwhile, or no logind
        const bool current = isCurrent(start->session);
        start->drop();
        if (current) start->tell(false, reason);
        return;
    }
    const std::uint64_t session = start->session;
    foundation::DispatchQueue::main().async([session] {
        if (!isCurrent(session)) return;
        Workspace::setWakeDetectorEnabled(false);
        takeInhibitor();
    });
    start->tell(true, {});
}

// Bus thread: the system bus answered (connection) or cannot be reached.
void busOpened(std::unique_ptr<Starting> start, GDBusConnection *connection, const std::string &error) {
    start->connection = connection;
    if (!connection || !isCurrent(start->session)) {
        const bool current = connection == nullptr && isCurrent(start->session);
        start->drop();
        if (current) start->tell(false, error);
        return;
    }
    // The sender filter is the name: GDBus follows its owner, so nobody else's signal counts.
    start->subscription = g_dbus_connection_signal_subscribe(
        connection, kLogindName, kManagerInterface, "PrepareForSleep", kManagerPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &onSignal, reinterpret_cast<gpointer>(std::uintptr_t(start->session)), nullptr);
    // Asked after subscribing: the bus handles a connection's messages in order, so once this
    // answers, the match rule is in place and no signal can slip by.
    g_dbus_connection_call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", g_variant_new("(s)", kLogindName), G_VARIANT_TYPE("(b)"),
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &logindAnswered, start.release());
}

}  // namespace

void LogindSleepMonitor::start(const std::string &address, Outcome outcome) {
    stop();
    auto start = std::make_unique<Starting>();
    start->outcome = std::move(outcome);
    {
        auto &m = monitor();
        std::lock_guard lock(m.mutex);
        start->session = m.session;
    }
    const std::string busAddress = address.empty() ? DBusThread::systemBusAddress() : address;
    if (busAddress.empty()) {
        start->tell(false, "no system bus");
        return;
    }
    // Opened without waiting: a bus that does not answer holds up neither the caller nor the bus
    // thread, which every other bus user shares.
    DBusThread::shared().openConnectionLater(busAddress, [kept = std::shared_ptr<Starting>(std::move(start))](
                                                             GDBusConnection *connection, const std::string &error) {
        busOpened(std::make_unique<Starting>(std::move(*kept)), connection, error);
    });
}

void LogindSleepMonitor::stop() {
    auto &m = monitor();
    {
        std::lock_guard lock(m.mutex);
        ++m.session;  // a start on its way is dropped when it arrives
        if (!m.watching) return;
        m.watching = false;
        m.asleep = false;
        m.pending = false;
        releaseLocked(m);
    }
    DBusThread::shared().closeConnection(m.connection, m.subscription);
    Workspace::setWakeDetectorEnabled(true);
}

bool LogindSleepMonitor::isWatching() {
    auto &m = monitor();
    std::lock_guard lock(m.mutex);
    return m.watching;
}

void LogindSleepMonitor::setInhibitorWanted(bool wanted) {
    auto &m = monitor();
    {
        std::lock_guard lock(m.mutex);
        m.wanted = wanted;
        if (!wanted) releaseLocked(m);
    }
    if (wanted) takeInhibitor();
}

int LogindSleepMonitor::inhibitorDescriptor() {
    auto &m = monitor();
    std::lock_guard lock(m.mutex);
    return m.inhibitor;
}

bool LogindSleepMonitor::isInhibitPending() {
    auto &m = monitor();
    std::lock_guard lock(m.mutex);
    return m.pending;
}

}  // namespace sys
