#include "platform/system/PortalRequest.h"

#include <gio/gio.h>

#include <atomic>
#include <cmath>
#include <memory>

#include "platform/system/DBusThread.h"

namespace sys {

namespace {

constexpr const char *kRequestInterface = "org.freedesktop.portal.Request";

struct Call {
    GDBusConnection *connection = nullptr;
    unsigned subscription = 0;
    std::string portal;  // the portal's unique name
    std::string path;    // the request object the answer must come from
    const char *interface = nullptr;
    const char *method = nullptr;
    PortalRequest::Parameters parameters;
    PortalRequest::Answered answered;
    PortalRequest::Unavailable unavailable;
    int timeout = -1;  // milliseconds the portal has to take a call
    bool ownsConnection = true;  // false: the caller's, only referenced while the call runs
    bool finished = false;
};
using CallPtr = std::shared_ptr<Call>;

std::atomic<int> pendingCalls{0};

// Bus thread: ends the call once; its own connection is closed before a handler runs, a
// caller's is let go of.
void end(const CallPtr &call) {
    if (!call->finished) --pendingCalls;
    call->finished = true;
    if (call->ownsConnection) return DBusThread::shared().closeConnection(call->connection, call->subscription);
    if (call->subscription) g_dbus_connection_signal_unsubscribe(call->connection, call->subscription);
    call->subscription = 0;
    if (call->connection) g_object_unref(call->connection);
    call->connection = nullptr;
}

void unavailable(const CallPtr &call, const std::string &reason) {
    if (call->finished) return;
    end(call);
    auto handler = std::move(call->unavailable);
    call->answered = nullptr;
    if (handler) handler(reason);
}

std::string requestPath(GDBusConnection *connection, const std::string &token) {
    const gchar *unique = g_dbus_connection_get_unique_name(connection);
    std::string sender = unique ? unique : "";
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    for (char &c : sender)
        if (c == '.') c = '_';
    return std::string("/org/freedesktop/portal/desktop/request/") + sender + "/" + token;
}

void onResponse(GDBusConnection *, const gchar *sender, const gchar *path, const gchar *, const gchar *, GVariant *parameters,
                gpointer data) {
    CallPtr call = *static_cast<CallPtr *>(data);
    // Only the portal's own connection, on the request path of this call, may answer it.
    if (call->finished || !sender || call->portal != sender || call->path != path) return;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
    guint32 response = 2;
    GVariant *results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &response, &results);
    end(call);
    auto handler = std::move(call->answered);
    call->unavailable = nullptr;
    if (handler) handler(response, results);
    g_variant_unref(results);
}

void subscribe(const CallPtr &call) {
    if (call->subscription) g_dbus_connection_signal_unsubscribe(call->connection, call->subscription);
    call->subscription = g_dbus_connection_signal_subscribe(
        call->connection, call->portal.c_str(), kRequestInterface, "Response", call->path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, onResponse, new CallPtr(call), [](gpointer p) { delete static_cast<CallPtr *>(p); });
}

std::atomic<unsigned> tokens{0};

// The reply of a call made with a CallPtr as its data (taken over into call); nullptr, the call
// then ended as unavailable with failure and the bus's reason, when there is none.
GVariant *finishCall(GObject *source, GAsyncResult *res, gpointer data, const char *failure, CallPtr &call) {
    std::unique_ptr<CallPtr> holder(static_cast<CallPtr *>(data));
    call = *holder;
    GError *e = nullptr;
    GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &e);
    if (!reply) {
        std::string why = std::string(failure) + (e ? e->message : "");
        if (e) g_error_free(e);
        unavailable(call, why);
    }
    return reply;
}

void callPortal(const CallPtr &call) {
    std::string token = "tallowgate" + std::to_string(++tokens);
    call->path = requestPath(call->connection, token);
    subscribe(call);
    g_dbus_connection_call(
        call->connection, call->portal.c_str(), PortalRequest::kObjectPath, call->interface, call->method,
        call->parameters(token), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, call->timeout, nullptr,
        [](GObject *source, GAsyncResult *res, gpointer data) {
            CallPtr call;
            GVariant *reply = finishCall(source, res, data, "the desktop portal did not take the request: ", call);
            if (!reply) return;
            const gchar *handle = nullptr;
            g_variant_get(reply, "(&o)", &handle);
            // Older portals answer on a path of their own choosing.
            if (!call->finished && handle && call->path != handle) {
                call->path = handle;
                subscribe(call);
            }
            g_variant_unref(reply);
        },
        new CallPtr(call));
}

CallPtr makeCall(const char *interface, const char *method, PortalRequest::Parameters parameters, double callTimeout,
                 PortalRequest::Answered answered, PortalRequest::Unavailable unavailableHandler) {
    ++pendingCalls;
    auto call = std::make_shared<Call>();
    call->interface = interface;
    call->method = method;
    call->parameters = std::move(parameters);
    call->answered = std::move(answered);
    call->unavailable = std::move(unavailableHandler);
    call->timeout = int(std::lround(callTimeout * 1000));
    return call;
}

// Bus thread, with call->connection set: the portal's unique name first, as its answer must come
// from that connection, then the call.
void askPortal(const CallPtr &call) {
    g_dbus_connection_call(
        call->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
        g_variant_new("(s)", PortalRequest::kBusName), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, call->timeout,
        nullptr,
        [](GObject *source, GAsyncResult *res, gpointer data) {
            CallPtr call;
            GVariant *reply = finishCall(source, res, data, "no desktop portal on the session bus: ", call);
            if (!reply) return;
            const gchar *owner = nullptr;
            g_variant_get(reply, "(&s)", &owner);
            call->portal = owner;
            g_variant_unref(reply);
            if (!call->finished) callPortal(call);  // not when cancelled meanwhile
        },
        new CallPtr(call));
}

// The caller's way to end call: on the bus thread, where the call lives.
PortalRequest::Cancel cancellerOf(const CallPtr &call) {
    std::weak_ptr<Call> weak = call;
    return [weak] {
        DBusThread::shared().post([weak] {
            CallPtr call = weak.lock();
            if (!call || call->finished) return;
            call->answered = nullptr;
            call->unavailable = nullptr;
            // The portal closes a request it was asked for (and its dialog); a call it has not
            // taken yet is not waited for.
            if (call->connection && !call->portal.empty() && !call->path.empty() && !g_dbus_connection_is_closed(call->connection))
                g_dbus_connection_call(call->connection, call->portal.c_str(), call->path.c_str(), kRequestInterface, "Close",
                                       nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, call->timeout, nullptr, nullptr, nullptr);
            end(call);
        });
    };
}

}  // namespace

int PortalRequest::pendingForTesting() { return pendingCalls.load(); }

PortalRequest::Cancel PortalRequest::start(const std::string &address, const char *interface, const char *method, Parameters parameters,
                          double callTimeout, Answered answered, Unavailable unavailableHandler) {
    CallPtr call = makeCall(interface, method, std::move(parameters), callTimeout, std::move(answered),
                            std::move(unavailableHandler));
    std::string bus = address.empty() ? DBusThread::sessionBusAddress() : address;
    if (bus.empty()) {
        DBusThread::shared().post([call] { unavailable(call, "no session bus"); });
        return cancellerOf(call);
    }
    // Opened without holding up the bus thread, which every other bus user shares.
    DBusThread::shared().openConnectionLater(bus, [call](GDBusConnection *connection, const std::string &error) {
        call->connection = connection;
        if (call->finished) {
            // Cancelled while the connection was being made.
            if (connection) DBusThread::shared().closeConnection(connection);
            call->connection = nullptr;
            return;
        }
        if (!call->connection) return unavailable(call, "the session bus cannot be reached: " + error);
        askPortal(call);
    });
    return cancellerOf(call);
}

PortalRequest::Cancel PortalRequest::start(GDBusConnection *connection, const char *interface, const char *method, Parameters parameters,
                          double callTimeout, Answered answered, Unavailable unavailableHandler) {
    CallPtr call = makeCall(interface, method, std::move(parameters), callTimeout, std::move(answered),
                            std::move(unavailableHandler));
    call->ownsConnection = false;
    call->connection = connection ? G_DBUS_CONNECTION(g_object_ref(connection)) : nullptr;
    DBusThread::shared().post([call] {
        if (call->finished) return;
        if (!call->connection) return unavailable(call, "no session bus");
        if (g_dbus_connection_is_closed(call->connection)) return unavailable(call, "the session bus connection was closed");
        askPortal(call);
    });
    return cancellerOf(call);
}

}  // namespace sys
