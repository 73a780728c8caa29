/*
 * Plays a desktop's notification service on a private bus, so that code which shows notifications
 * can be tested without a desktop. Calls reach answer() through FakeBusService: GetCapabilities is
 * answered from the list given at construction, and a Notify is stored under the mutex and given
 * an id. The test reads the stored calls back with shown() and sends signals of the same interface
 * to the client with emit().
 */
#pragma once
// A desktop notification server on a private bus: what it exports, and a fake of it that
// records what Notify shows.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/FakeBusService.h"

namespace testsupport::notifications {

inline constexpr const char *kIntrospection = R"xml(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
  </interface>
</node>)xml";
inline constexpr const char *kBusName = "org.freedesktop.Notifications";
inline constexpr const char *kPath = "/org/freedesktop/Notifications";
inline constexpr const char *kInterface = "org.freedesktop.Notifications";

}  // namespace testsupport::notifications

namespace testsupport {

// org.freedesktop.Notifications with the given capabilities; records what Notify shows.
class FakeNotificationServer {
public:
    struct Shown {
        std::string appName;
        guint32 replaces;
        std::string title, body;
        gint32 expire;
    };

    FakeNotificationServer(const std::string &address, std::vector<std::string> capabilities)
        : capabilities_(std::move(capabilities)),
          service_(address, notifications::kIntrospection, notifications::kPath,
                   [this](const std::string &m, GVariant *p, GDBusMethodInvocation *i) { answer(m, p, i); }) {
        // A name that can't be owned fails the test, but the object is still built and the test
        // goes on.
        EXPECT_TRUE(service_.own(notifications::kBusName));
    }
    // Returns a copy made under the lock, so a caller can walk through it while further Notify
    // calls are stored.
    std::vector<Shown> shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    void emit(const char *member, GVariant *parameters) {
        service_.emit(notifications::kPath, notifications::kInterface, member, parameters);
    }

private:
    void answer(const std::string &method, GVariant *parameters, GDBusMethodInvocation *invocation) {
        if (method == "GetCapabilities") {
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
            for (const auto &c : capabilities_) g_variant_builder_add(&b, "s", c.c_str());
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &b));
            return;
        }
        // Whatever isn't GetCapabilities is unpacked as a Notify; a method added to kIntrospection
        // needs its own branch before this point.
        const gchar *app = nullptr, *icon = nullptr, *title = nullptr, *body = nullptr;
        guint32 replaces = 0;
        gint32 expire = 0;
        // The & formats borrow the strings from parameters, so nothing is freed here, and
        // push_back copies them into the Shown. The two nullptr arguments skip the actions and the
        // hints.
        g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &title, &body, nullptr, nullptr,
                      &expire);
        guint32 id;
        {
            std::lock_guard lock(mutex_);
            shown_.push_back({app, replaces, title, body, expire});
            // The first Notify gets 41, the second 42. One that replaces an earlier notification
            // also gets a new entry and a new id.
            id = guint32(shown_.size()) + 40;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    }

    std::vector<std::string> capabilities_;
    std::mutex mutex_;
    std::vector<Shown> shown_;
    // Declared last, so it is built after the members its handler uses and destroyed before them.
    FakeBusService service_;
};

}  // namespace testsupport
