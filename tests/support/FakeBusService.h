#pragma once
// A bus service of the test's own: one object exported on its own connection to a private bus,
// its method calls answered by a handler on the bus thread, signals sent on demand.

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/system/DBusThread.h"

namespace testsupport {

class FakeBusService {
public:
    using MethodHandler = std::function<void(const std::string &method, GVariant *parameters,
                                             GDBusMethodInvocation *invocation)>;

    // Connects to address and exports the first interface of introspection at path.
    FakeBusService(const std::string &address, const char *introspection, const char *path, MethodHandler handler)
        : handler_(std::move(handler)) {
        auto &bus = sys::DBusThread::shared();
        std::string error;
        connection_ = bus.openConnection(address, &error);
        if (!connection_) {
            ADD_FAILURE() << "cannot reach the private bus: " << error;
            return;
        }
        node_ = g_dbus_node_info_new_for_xml(introspection, nullptr);
        bus.run([&] {
            static const GDBusInterfaceVTable vtable = {&FakeBusService::call, nullptr, nullptr, {}};
            registration_ = g_dbus_connection_register_object(connection_, path, node_->interfaces[0], &vtable, this,
                                                              nullptr, nullptr);
        });
        EXPECT_NE(registration_, 0u);
    }
    // A connection that exports nothing (a bystander that sends signals).
    explicit FakeBusService(const std::string &address) {
        connection_ = sys::DBusThread::shared().openConnection(address);
        EXPECT_NE(connection_, nullptr);
    }
    ~FakeBusService() {
        auto &bus = sys::DBusThread::shared();
        if (connection_ && registration_)
            bus.run([&] { g_dbus_connection_unregister_object(connection_, registration_); });
        bus.closeConnection(connection_);
        if (node_) g_dbus_node_info_unref(node_);
    }
    FakeBusService(const FakeBusService &) = delete;
    FakeBusService &operator=(const FakeBusService &) = delete;

    // Takes name on the bus; true when this connection is its owner now.
    bool own(const char *name) {
        if (!connection_) return false;
        GVariant *r = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", name, 4u /* do not queue */),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!r) return false;
        guint32 answer = 0;
        g_variant_get(r, "(u)", &answer);
        g_variant_unref(r);
        return answer == 1;  // primary owner
    }
    // Broadcasts a signal (parameters is consumed when floating).
    void emit(const char *path, const char *interface, const char *member, GVariant *parameters) {
        g_dbus_connection_emit_signal(connection_, nullptr, path, interface, member, parameters, nullptr);
        g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    }
    GDBusConnection *connection() const { return connection_; }

    // A desktop portal of the test's own: introspection's first interface at the portal's object,
    // under the portal's name (the test fails when the name cannot be had).
    static std::unique_ptr<FakeBusService> portal(const std::string &address, const char *introspection, MethodHandler handler) {
        auto service = std::make_unique<FakeBusService>(address, introspection, "/org/freedesktop/portal/desktop", std::move(handler));
        EXPECT_TRUE(service->own("org.freedesktop.portal.Desktop"));
        return service;
    }
    // The request object a portal answers a call on: the caller's unique name without its ':'
    // and with '_' for '.', then the call's handle token.
    static std::string portalRequestPath(GDBusMethodInvocation *invocation, const char *token) {
        std::string sender = g_dbus_method_invocation_get_sender(invocation) + 1;
        for (char &c : sender)
            if (c == '.') c = '_';
        return "/org/freedesktop/portal/desktop/request/" + sender + "/" + (token ? token : "");
    }

private:
    static void call(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *method,
                     GVariant *parameters, GDBusMethodInvocation *invocation, gpointer data) {
        static_cast<FakeBusService *>(data)->handler_(method, parameters, invocation);
    }

    MethodHandler handler_;
    GDBusConnection *connection_ = nullptr;
    GDBusNodeInfo *node_ = nullptr;
    guint registration_ = 0;
};

}  // namespace testsupport
