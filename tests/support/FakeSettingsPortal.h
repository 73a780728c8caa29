#pragma once
// The desktop portal's Settings interface of the test's own on a private session bus: it answers
// ReadOne (or, as older portals do, only Read) from a table the test fills, and sends
// SettingChanged when the test changes a value. It can hold its answers back (a portal that hangs)
// until the test lets them go.

#include <gio/gio.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/FakeBusService.h"

namespace testsupport {

class FakeSettingsPortal {
public:
    static constexpr const char *kName = "org.freedesktop.portal.Desktop";
    static constexpr const char *kPath = "/org/freedesktop/portal/desktop";
    static constexpr const char *kInterface = "org.freedesktop.portal.Settings";

    // readOne: false makes it an older portal that has only Read.
    explicit FakeSettingsPortal(const std::string &address, bool readOne = true) : readOne_(readOne) {
        service_ = std::make_unique<FakeBusService>(
            address, kIntrospection, kPath,
            [this](const std::string &method, GVariant *parameters, GDBusMethodInvocation *invocation) {
                {
                    std::lock_guard lock(mutex_);
                    if (holding_) {
                        held_.push_back({method, g_variant_ref(parameters), invocation});
                        return;
                    }
                }
                answer(method, parameters, invocation);
            });
        EXPECT_TRUE(service_->own(kName));
    }

    // Sets a value (consumed when floating) without telling anyone: what the portal reads.
    void set(const std::string &nameSpace, const std::string &key, GVariant *value) {
        std::lock_guard lock(mutex_);
        GVariant *&slot = values_[{nameSpace, key}];
        if (slot) g_variant_unref(slot);
        slot = g_variant_ref_sink(value);
    }
    // Sets a value and sends SettingChanged.
    void change(const std::string &nameSpace, const std::string &key, GVariant *value) {
        set(nameSpace, key, value);
        GVariant *stored;
        {
            std::lock_guard lock(mutex_);
            stored = g_variant_ref(values_[{nameSpace, key}]);
        }
        service_->emit(kPath, kInterface, "SettingChanged",
                       g_variant_new("(ssv)", nameSpace.c_str(), key.c_str(), stored));
        g_variant_unref(stored);
    }
    // From now on, calls wait unanswered until answerHeldCalls().
    void holdAnswers() {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    // Answers the calls held so far (from the table as it is now) and every later call at once;
    // answers how many were held.
    size_t answerHeldCalls() {
        return releaseHeld([this](Held &h) { answer(h.method, h.parameters, h.invocation); });
    }
    // How many calls wait unanswered.
    size_t heldCalls() {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    ~FakeSettingsPortal() {
        // A call never answered fails for its caller as the portal goes.
        releaseHeld([](Held &h) {
            g_dbus_method_invocation_return_dbus_error(h.invocation, "org.freedesktop.DBus.Error.NoReply", "ended");
        });
        for (auto &[key, value] : values_) g_variant_unref(value);
    }
    FakeSettingsPortal(const FakeSettingsPortal &) = delete;
    FakeSettingsPortal &operator=(const FakeSettingsPortal &) = delete;

private:
    static constexpr const char *kIntrospection = R"(<node><interface name="org.freedesktop.portal.Settings">
  <method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
  <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
  <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
</interface></node>)";

    void answer(const std::string &method, GVariant *parameters, GDBusMethodInvocation *invocation) {
        const gchar *nameSpace = nullptr, *key = nullptr;
        g_variant_get(parameters, "(&s&s)", &nameSpace, &key);
        if (method == "ReadOne" && !readOne_) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no ReadOne");
            return;
        }
        GVariant *value = nullptr;
        {
            std::lock_guard lock(mutex_);
            auto it = values_.find({nameSpace, key});
            if (it != values_.end()) value = g_variant_ref(it->second);
        }
        if (!value) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound", "not found");
            return;
        }
        // Read answers the value wrapped once more.
        GVariant *reply = method == "Read" ? g_variant_new("(v)", g_variant_new_variant(value)) : g_variant_new("(v)", value);
        g_variant_unref(value);
        g_dbus_method_invocation_return_value(invocation, reply);
    }

    struct Held {
        std::string method;
        GVariant *parameters;
        GDBusMethodInvocation *invocation;
    };

    // Stops holding calls and ends each held one with finish on the bus thread; how many there were.
    size_t releaseHeld(const std::function<void(Held &)> &finish) {
        std::vector<Held> held;
        {
            std::lock_guard lock(mutex_);
            holding_ = false;
            held.swap(held_);
        }
        sys::DBusThread::shared().run([&] {
            for (Held &h : held) {
                finish(h);
                g_variant_unref(h.parameters);
            }
        });
        return held.size();
    }

    bool readOne_;
    bool holding_ = false;
    std::vector<Held> held_;  // bus thread and the test, under mutex_
    std::unique_ptr<FakeBusService> service_;
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, GVariant *> values_;
};

}  // namespace testsupport
