#pragma once
// The thread that talks D-Bus (GIO's GDBus): one thread runs its own GLib main context, so the
// replies and signals of every connection opened here arrive on it and nowhere else. Callers
// hand their results on to their own queues (the main queue, a centre's queue).

#include <functional>
#include <memory>
#include <string>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;

namespace sys {

class DBusThread {
public:
    // The process's bus thread, started at the first call; it lives as long as the process.
    static DBusThread &shared();

    // Runs work on the bus thread (its context is the thread default there); returns at once.
    void post(std::function<void()> work);
    // Runs work on the bus thread and waits for it; runs it at once when called on that thread.
    void run(const std::function<void()> &work);
    // True on the bus thread.
    bool isCurrent() const;

    // Opens a message-bus connection to address on the bus thread and waits for it;
    // nullptr, with the reason in *error, when it cannot be reached. The caller owns the reference
    // and closes it with closeConnection().
    GDBusConnection *openConnection(const std::string &address, std::string *error = nullptr);
    // Opens a message-bus connection to address without waiting for it: opened is called on the
    // bus thread with the connection (the caller owns the reference), or with nullptr and the
    // reason. A bus that never answers never calls it.
    using Opened = std::function<void(GDBusConnection *connection, const std::string &error)>;
    void openConnectionLater(const std::string &address, Opened opened);
    // Sends signals already queued on connection (bus thread), then closes and releases it, without
    // waiting for either.
    static void flushAndCloseLater(GDBusConnection *connection);
    // Closes and releases a connection opened here (nullptr: nothing), waiting on the bus thread.
    void closeConnection(GDBusConnection *connection);
    // The same for a connection kept with a signal subscription (0: none): both are ended on the
    // bus thread, and both are cleared.
    void closeConnection(GDBusConnection *&connection, unsigned &subscription);

    // The session bus's address from the environment (DBUS_SESSION_BUS_ADDRESS, else the
    // socket "bus" in the runtime folder when it exists); empty when there is none. Never
    // starts a bus.
    static std::string sessionBusAddress();
    // False only for a "unix:path=" address whose socket file does not exist (nothing can be
    // reached there); looks at the file system, never at the bus.
    static bool socketMayExist(const std::string &address);
    // The system bus's address (DBUS_SYSTEM_BUS_ADDRESS, else the standard socket when it
    // exists); empty when there is none.
    static std::string systemBusAddress();

    DBusThread(const DBusThread &) = delete;
    DBusThread &operator=(const DBusThread &) = delete;

private:
    DBusThread();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sys
