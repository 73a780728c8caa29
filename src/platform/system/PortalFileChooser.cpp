#include "platform/system/PortalFileChooser.h"

#include <gio/gio.h>

#include <atomic>
#include <cmath>

#include "platform/foundation/Dispatch.h"
#include "platform/system/DBusThread.h"

namespace sys {

namespace {

constexpr const char *kRequestInterface = "org.freedesktop.portal.Request";

struct Call {
    GDBusConnection *connection = nullptr;
    unsigned subscription = 0;
    std::string portal;  // the portal's unique name
    std::string path;    // the request object the answer must come from
    std::function<void(PortalFileChooser::Result)> done;
    int timeout = -1;  // milliseconds the portal has to take a call
    bool finished = false;
};
using CallPtr = std::shared_ptr<Call>;

// Runs on the bus thread: ends the call once and hands the result to the main queue.
void finish(const CallPtr &call, PortalFileChooser::Result result) {
    if (call->finished) return;
    call->finished = true;
    DBusThread::shared().closeConnection(call->connection, call->subscription);
    foundation::DispatchQueue::main().async([done = std::move(call->done), result = std::move(result)] { done(result); });
}

void unavailable(const CallPtr &call, const std::string &reason) {
    PortalFileChooser::Result r;
    r.outcome = PortalFileChooser::Result::Outcome::Unavailable;
    r.reason = reason;
    finish(call, std::move(r));
}

std::string requestPath(GDBusConnection *connection, const std::string &token) {
    std::string sender = g_dbus_connection_get_unique_name(connection) ? g_dbus_connection_get_unique_name(connection) : "";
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
    PortalFileChooser::Result r;
    r.outcome = PortalFileChooser::Result::Outcome::Cancelled;
    if (response == 0) {
        std::vector<std::string> uris;
        if (GVariant *list = g_variant_lookup_value(results, "uris", G_VARIANT_TYPE("as"))) {
            gsize n = 0;
            const gchar **items = g_variant_get_strv(list, &n);
            for (gsize i = 0; i < n; ++i) uris.push_back(items[i]);
            g_free(items);
            g_variant_unref(list);
        }
        if (PortalFileChooser::pathsFromURIs(uris, &r.paths) && !r.paths.empty())
            r.outcome = PortalFileChooser::Result::Outcome::Chosen;
        else
            r.reason = "the portal answered with a location that is not a local file";
    } else if (response != 1) {
        r.reason = "the portal ended the request (" + std::to_string(response) + ")";
    }
    if (results) g_variant_unref(results);
    finish(call, std::move(r));
}

void subscribe(const CallPtr &call) {
    if (call->subscription) g_dbus_connection_signal_unsubscribe(call->connection, call->subscription);
    call->subscription = g_dbus_connection_signal_subscribe(
        call->connection, call->portal.c_str(), kRequestInterface, "Response", call->path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        onResponse, new CallPtr(call), [](gpointer p) { delete static_cast<CallPtr *>(p); });
}

GVariant *filterVariant(const PortalFileChooser::Filter &f) {
    GVariantBuilder patterns;
    g_variant_builder_init(&patterns, G_VARIANT_TYPE("a(us)"));
    for (auto &p : f.patterns) g_variant_builder_add(&patterns, "(us)", 0u, p.c_str());
    return g_variant_new("(sa(us))", f.name.c_str(), &patterns);
}

GVariant *options(const PortalFileChooser::Request &r, const std::string &token) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&b, "{sv}", "modal", g_variant_new_boolean(TRUE));
    if (!r.acceptLabel.empty()) g_variant_builder_add(&b, "{sv}", "accept_label", g_variant_new_string(r.acceptLabel.c_str()));
    if (!r.save) {
        g_variant_builder_add(&b, "{sv}", "multiple", g_variant_new_boolean(r.multiple));
        g_variant_builder_add(&b, "{sv}", "directory", g_variant_new_boolean(r.directories));
    }
    if (!r.filters.empty()) {
        GVariantBuilder filters;
        g_variant_builder_init(&filters, G_VARIANT_TYPE("a(sa(us))"));
        for (auto &f : r.filters) g_variant_builder_add_value(&filters, filterVariant(f));
        g_variant_builder_add(&b, "{sv}", "filters", g_variant_builder_end(&filters));
        g_variant_builder_add(&b, "{sv}", "current_filter", filterVariant(r.filters.front()));
    }
    if (r.save && !r.currentName.empty()) g_variant_builder_add(&b, "{sv}", "current_name", g_variant_new_string(r.currentName.c_str()));
    if (!r.currentFolder.empty()) g_variant_builder_add(&b, "{sv}", "current_folder", g_variant_new_bytestring(r.currentFolder.c_str()));
    return g_variant_builder_end(&b);
}

std::atomic<unsigned> tokens{0};

}  // namespace

PortalFileChooser::PortalFileChooser(std::string address, double callTimeout)
    : address_(std::move(address)), callTimeout_(callTimeout) {}

bool PortalFileChooser::pathsFromURIs(const std::vector<std::string> &uris, std::vector<std::string> *paths) {
    std::vector<std::string> out;
    for (auto &uri : uris) {
        if (uri.rfind("file://", 0) != 0) return false;
        gchar *host = nullptr;
        GError *error = nullptr;
        gchar *path = g_filename_from_uri(uri.c_str(), &host, &error);
        bool local = path && (!host || std::string(host) == "localhost");
        std::string p = path ? path : "";
        g_free(path);
        g_free(host);
        if (error) g_error_free(error);
        if (!local || p.empty() || p[0] != '/') return false;
        out.push_back(std::move(p));
    }
    *paths = std::move(out);
    return true;
}

void PortalFileChooser::choose(const Request &request, std::function<void(Result)> done) {
    auto call = std::make_shared<Call>();
    call->done = std::move(done);
    call->timeout = int(std::lround(callTimeout_ * 1000));
    std::string address = address_.empty() ? DBusThread::sessionBusAddress() : address_;
    DBusThread::shared().post([call, address, request] {
        if (address.empty()) return unavailable(call, "no session bus");
        std::string error;
        call->connection = DBusThread::shared().openConnection(address, &error);
        if (!call->connection) return unavailable(call, "the session bus cannot be reached: " + error);
        // The portal's unique name first: its answer must come from that connection.
        g_dbus_connection_call(
            call->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
            g_variant_new("(s)", kBusName), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, call->timeout, nullptr,
            [](GObject *source, GAsyncResult *res, gpointer data) {
                std::unique_ptr<std::pair<CallPtr, Request>> ctx(static_cast<std::pair<CallPtr, Request> *>(data));
                CallPtr call = ctx->first;
                GError *e = nullptr;
                GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &e);
                if (!reply) {
                    std::string why = std::string("no desktop portal on the session bus: ") + (e ? e->message : "");
                    if (e) g_error_free(e);
                    return unavailable(call, why);
                }
                const gchar *owner = nullptr;
                g_variant_get(reply, "(&s)", &owner);
                call->portal = owner;
                g_variant_unref(reply);
                std::string token = "tallowgate" + std::to_string(++tokens);
                call->path = requestPath(call->connection, token);
                // Subscribed before the call, so an answer cannot slip past.
                subscribe(call);
                const Request &r = ctx->second;
                auto *keep = new CallPtr(call);
                g_dbus_connection_call(
                    call->connection, call->portal.c_str(), kObjectPath, kInterface, r.save ? "SaveFile" : "OpenFile",
                    g_variant_new("(ss@a{sv})", "", r.title.c_str(), options(r, token)), G_VARIANT_TYPE("(o)"),
                    G_DBUS_CALL_FLAGS_NONE, call->timeout, nullptr,
                    [](GObject *source, GAsyncResult *res, gpointer data) {
                        std::unique_ptr<CallPtr> holder(static_cast<CallPtr *>(data));
                        CallPtr call = *holder;
                        GError *e = nullptr;
                        GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &e);
                        if (!reply) {
                            std::string why = std::string("the desktop portal did not take the request: ") + (e ? e->message : "");
                            if (e) g_error_free(e);
                            return unavailable(call, why);
                        }
                        const gchar *handle = nullptr;
                        g_variant_get(reply, "(&o)", &handle);
                        // Older portals answer on a path of their own choosing.
                        if (!call->finished && handle && call->path != handle) {
                            call->path = handle;
                            subscribe(call);
                        }
                        g_variant_unref(reply);
                    },
                    keep);
            },
            new std::pair<CallPtr, Request>(call, request));
    });
}

}  // namespace sys
