/*
 * Runs one detached thread with a private GLib main loop and funnels D-Bus work onto it. Work
 * enters through post(), which attaches a one-shot source to that loop; run() builds on post() and
 * blocks the caller until the work has finished. The blocking open and close calls go through
 * run(), while the "Later" variants chain GIO's asynchronous calls, whose callbacks arrive on the
 * thread-default context they were started from. The address helpers look at the environment and
 * the file system without contacting a bus.
 */
#include "platform/system/DBusThread.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>
#include <unistd.h>

#include <gio/gio.h>

namespace sys {

struct DBusThread::Impl {
    GMainContext *context = nullptr;
    GMainLoop *loop = nullptr;
    std::thread thread;
    // Kept apart from the thread object, whose own id becomes empty once it is detached. It is
    // written before the constructor returns, so isCurrent() reads it without a lock.
    std::thread::id threadId;
};

DBusThread &DBusThread::shared() {
    // Never deleted: the detached thread goes on using the loop and context while static objects
    // are destroyed at exit.
    static DBusThread *thread = new DBusThread();
    return *thread;
}

DBusThread::DBusThread() : impl_(std::make_unique<Impl>()) {
    impl_->context = g_main_context_new();
    impl_->loop = g_main_loop_new(impl_->context, FALSE);
    std::mutex m;
    std::condition_variable started;
    bool ready = false;
    impl_->thread = std::thread([this, &m, &started, &ready] {
        // GIO delivers asynchronous results and signals to the thread-default context, so this
        // must be in place before the loop runs its first work.
        g_main_context_push_thread_default(impl_->context);
        {
            std::lock_guard lock(m);
            impl_->threadId = std::this_thread::get_id();
            ready = true;
        }
        started.notify_all();
        g_main_loop_run(impl_->loop);
        g_main_context_pop_thread_default(impl_->context);
    });
    std::unique_lock lock(m);
    started.wait(lock, [&] { return ready; });
    // The process's thread: it runs until the process ends.
    impl_->thread.detach();
}

void DBusThread::post(std::function<void()> work) {
    // The source owns this heap copy and deletes it through the destroy notification after the
    // single run.
    auto *heap = new std::function<void()>(std::move(work));
    GSource *source = g_idle_source_new();
    // Idle sources start at a lower priority; the default one keeps posted work from waiting
    // behind ordinary bus events.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) {
            (*static_cast<std::function<void()> *>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()> *>(data); });
    g_source_attach(source, impl_->context);
    // The context holds its own reference from the attach on, so the local one can go.
    g_source_unref(source);
}

void DBusThread::run(const std::function<void()> &work) {
    // Waiting here on the bus thread would deadlock, since the loop that must run the work would
    // be the one blocked.
    if (isCurrent()) {
        work();
        return;
    }
    std::mutex m;
    std::condition_variable done;
    bool finished = false;
    // Capturing the locals by reference is sound because this frame stays until finished is set.
    post([&] {
        work();
        std::lock_guard lock(m);
        finished = true;
        // Notified with the mutex held, so the waiter cannot return and destroy the condition
        // variable during the call.
        done.notify_all();
    });
    std::unique_lock lock(m);
    done.wait(lock, [&] { return finished; });
}

bool DBusThread::isCurrent() const { return std::this_thread::get_id() == impl_->threadId; }

namespace {

constexpr GDBusConnectionFlags kConnectionFlags =
    GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);

}  // namespace

void DBusThread::openConnectionLater(const std::string &address, Opened opened) {
    if (address.empty()) {
        // Even this failure goes through post(), so opened is not called from inside
        // openConnectionLater().
        post([opened = std::move(opened)] { opened(nullptr, "no bus address"); });
        return;
    }
    post([address, opened = std::move(opened)]() mutable {
        // Started on the bus thread, so the answer comes there.
        g_dbus_connection_new_for_address(
            address.c_str(), kConnectionFlags, nullptr, nullptr,
            [](GObject *, GAsyncResult *result, gpointer data) {
                // Takes back the heap copy handed over as user data, so it is freed once opened
                // returns.
                std::unique_ptr<Opened> opened(static_cast<Opened *>(data));
                GError *e = nullptr;
                GDBusConnection *connection = g_dbus_connection_new_for_address_finish(result, &e);
                std::string why;
                if (connection) {
                    // With this flag on, GIO would end the process when the bus drops the
                    // connection.
                    g_dbus_connection_set_exit_on_close(connection, FALSE);
                } else {
                    why = e ? e->message : "the bus cannot be reached";
                }
                if (e) g_error_free(e);
                (*opened)(connection, why);
            },
            new Opened(std::move(opened)));
    });
}

// Must start on the bus thread, because the callbacks go to the caller's thread-default context.
// The caller's reference is consumed: it keeps the connection alive through both steps and is
// dropped in the last callback.
void DBusThread::flushAndCloseLater(GDBusConnection *connection) {
    if (!connection) return;
    g_dbus_connection_flush(
        connection, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer) {
            auto *connection = G_DBUS_CONNECTION(source);
            // The outcome of the flush is ignored, so the close follows a failed flush too.
            g_dbus_connection_flush_finish(connection, result, nullptr);
            g_dbus_connection_close(
                connection, nullptr,
                [](GObject *source, GAsyncResult *result, gpointer) {
                    g_dbus_connection_close_finish(G_DBUS_CONNECTION(source), result, nullptr);
                    g_object_unref(source);
                },
                nullptr);
        },
        nullptr);
}

// The bus thread is occupied until the connection is made or refused, so its other work waits
// meanwhile. *error is written only on failure.
GDBusConnection *DBusThread::openConnection(const std::string &address, std::string *error) {
    if (address.empty()) {
        if (error) *error = "no bus address";
        return nullptr;
    }
    GDBusConnection *connection = nullptr;
    std::string why;
    run([&] {
        GError *e = nullptr;
        connection = g_dbus_connection_new_for_address_sync(address.c_str(), kConnectionFlags, nullptr, nullptr, &e);
        if (!connection) {
            why = e ? e->message : "the bus cannot be reached";
            if (e) g_error_free(e);
            return;
        }
        g_dbus_connection_set_exit_on_close(connection, FALSE);
    });
    if (!connection && error) *error = why;
    return connection;
}

void DBusThread::closeConnection(GDBusConnection *connection) {
    if (!connection) return;
    run([connection] {
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    });
}

// The caller's two variables are read and cleared in one step on the bus thread, so callbacks
// there do not see one cleared without the other. The close is a second step, and does nothing
// when the connection was already null.
void DBusThread::closeConnection(GDBusConnection *&connection, unsigned &subscription) {
    GDBusConnection *closing = nullptr;
    run([&] {
        if (subscription) g_dbus_connection_signal_unsubscribe(connection, subscription);
        subscription = 0;
        closing = connection;
        connection = nullptr;
    });
    closeConnection(closing);
}

namespace {

std::string environmentValue(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

std::string DBusThread::sessionBusAddress() {
    std::string named = environmentValue("DBUS_SESSION_BUS_ADDRESS");
    if (!named.empty()) return named;
    std::string runtime = environmentValue("XDG_RUNTIME_DIR");
    // With XDG_RUNTIME_DIR=/run/user/1000 this gives unix:path=/run/user/1000/bus, provided that
    // file exists. An address named in the environment is returned without such a check.
    if (!runtime.empty() && ::access((runtime + "/bus").c_str(), F_OK) == 0) return "unix:path=" + runtime + "/bus";
    return "";
}

bool DBusThread::socketMayExist(const std::string &address) {
    constexpr std::string_view kPath = "unix:path=";
    // Other kinds of address cannot be checked by a file lookup, so they count as possible.
    if (address.compare(0, kPath.size(), kPath) != 0) return true;
    std::string path = address.substr(kPath.size());
    // Drops further address options: unix:path=/run/x,guid=ab is checked as /run/x. Without a
    // comma the whole rest is the path.
    path = path.substr(0, path.find(','));
    return ::access(path.c_str(), F_OK) == 0;
}

std::string DBusThread::systemBusAddress() {
    std::string named = environmentValue("DBUS_SYSTEM_BUS_ADDRESS");
    if (!named.empty()) return named;
    for (const char *path : {"/run/dbus/system_bus_socket", "/var/run/dbus/system_bus_socket"})
        if (::access(path, F_OK) == 0) return std::string("unix:path=") + path;
    return "";
}

}  // namespace sys
