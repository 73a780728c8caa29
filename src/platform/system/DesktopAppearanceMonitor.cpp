#include "platform/system/DesktopAppearanceMonitor.h"

#include <gio/gio.h>

#include <mutex>
#include <optional>

#include "platform/foundation/Dispatch.h"
#include "platform/system/DBusThread.h"
#include "platform/system/DesktopSettingsBackend.h"
#include "platform/system/PortalRequest.h"

namespace sys {

namespace {

constexpr const char *kPortalName = PortalRequest::kBusName;
constexpr const char *kPortalPath = PortalRequest::kObjectPath;
constexpr const char *kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char *kAppearanceNamespace = "org.freedesktop.appearance";
constexpr const char *kInterfaceSchema = "org.gnome.desktop.interface";
// How long the first reading waits for the bus and the portal before GSettings decides, and how
// long a portal may take to answer at all (a later answer is then told as a change).
constexpr guint kFirstReadingMilliseconds = 1500;
constexpr int kPortalReadMilliseconds = 25000;

// The innermost value of a portal reply: Read wraps it in one more variant than ReadOne.
GVariant *unwrap(GVariant *value) {
    GVariant *v = g_variant_ref(value);
    while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
        GVariant *inner = g_variant_get_variant(v);
        g_variant_unref(v);
        v = inner;
    }
    return v;
}

}  // namespace

struct DesktopAppearanceMonitor::Impl : std::enable_shared_from_this<Impl> {
    Handler handler;

    // Bus thread only.
    GDBusConnection *connection = nullptr;
    guint subscription = 0;
    GSettings *interface = nullptr;
    gulong changedHandler = 0;
    std::optional<std::uint32_t> portalScheme;
    std::optional<bool> portalAnimations;

    mutable std::mutex mutex;
    DesktopAppearance appearance;
    std::string source = "none";
    bool told = false;  // the first reading went to the handler
    bool stopped = false;

    // The first reading (bus thread): the bus and the portal's answers are awaited,
    // kFirstReadingMilliseconds at most, before GSettings decides alone; an answer after that is
    // told as a change.
    int pendingReads = 0;
    bool firstReadingDone = false;
    GSource *firstReadingTimer = nullptr;

    struct Read {
        std::shared_ptr<Impl> impl;
        std::string nameSpace, key, method;
    };

    // Asks the portal for a setting without blocking the bus thread (ReadOne, else Read).
    void readPortal(const std::string &nameSpace, const std::string &key, const std::string &method) {
        auto *read = new Read{shared_from_this(), nameSpace, key, method};
        g_dbus_connection_call(connection, kPortalName, kPortalPath, kSettingsInterface, method.c_str(),
                               g_variant_new("(ss)", nameSpace.c_str(), key.c_str()), G_VARIANT_TYPE("(v)"),
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, kPortalReadMilliseconds, nullptr, &Impl::portalAnswered, read);
    }

    static void portalAnswered(GObject *source, GAsyncResult *result, gpointer data) {
        std::unique_ptr<Read> read(static_cast<Read *>(data));
        Impl &impl = *read->impl;
        GError *error = nullptr;
        GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) {
            GVariant *boxed = g_variant_get_child_value(reply, 0);
            GVariant *value = unwrap(boxed);
            impl.takePortalValue(read->nameSpace, read->key, value);
            g_variant_unref(value);
            g_variant_unref(boxed);
            g_variant_unref(reply);
        } else {
            // Older portals have only Read; any other failure leaves the setting to GSettings.
            const bool retry = read->method == "ReadOne" && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
            g_error_free(error);
            if (retry && impl.connection) {
                impl.readPortal(read->nameSpace, read->key, "Read");
                return;
            }
        }
        if (--impl.pendingReads > 0 && !impl.firstReadingDone) return;
        impl.finishFirstReading();
        impl.evaluate();
    }

    // The first reading is complete, or is not waited for any more (bus thread).
    void finishFirstReading() {
        firstReadingDone = true;
        if (firstReadingTimer) {
            g_source_destroy(firstReadingTimer);
            g_source_unref(firstReadingTimer);
            firstReadingTimer = nullptr;
        }
    }

    static gboolean firstReadingTimedOut(gpointer data) {
        auto &impl = *static_cast<Impl *>(data);
        g_source_unref(impl.firstReadingTimer);
        impl.firstReadingTimer = nullptr;
        if (!impl.firstReadingDone) {
            impl.finishFirstReading();
            impl.evaluate();
        }
        return G_SOURCE_REMOVE;
    }

    void takePortalValue(const std::string &nameSpace, const std::string &key, GVariant *value) {
        if (nameSpace == kAppearanceNamespace && key == "color-scheme" && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32))
            portalScheme = g_variant_get_uint32(value);
        else if (nameSpace == kInterfaceSchema && key == "enable-animations" &&
                 g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
            portalAnimations = g_variant_get_boolean(value);
    }

    // Works out the appearance from what is known (bus thread) and tells the handler of the first
    // reading and of every change.
    void evaluate() {
        DesktopAppearance next;
        std::string from = "none";
        if (portalScheme && *portalScheme != 0) {
            next.dark = *portalScheme == 1;
            from = "portal";
        } else if (interface) {
            gchar *scheme = g_settings_get_string(interface, "color-scheme");
            gchar *theme = g_settings_get_string(interface, "gtk-theme");
            const std::string s = scheme ? scheme : "", t = theme ? theme : "";
            g_free(scheme);
            g_free(theme);
            if (s == "prefer-dark") next.dark = true;
            else if (s == "prefer-light") next.dark = false;
            else next.dark = t.ends_with("-dark") || t.ends_with("-Dark") || t.ends_with(":dark");
            from = "gsettings";
        } else if (portalScheme) {
            from = "portal";
        }
        if (portalAnimations)
            next.reduceMotion = !*portalAnimations;
        else if (interface)
            next.reduceMotion = !g_settings_get_boolean(interface, "enable-animations");
        bool tell;
        {
            std::lock_guard lock(mutex);
            tell = !told || !(next == appearance);
            told = true;
            appearance = next;
            source = from;
        }
        if (!tell) return;
        std::weak_ptr<Impl> weak = weak_from_this();
        foundation::DispatchQueue::main().async([weak, next] {
            auto self = weak.lock();
            if (!self) return;
            Handler handler;
            {
                std::lock_guard lock(self->mutex);
                if (self->stopped) return;
                handler = self->handler;
            }
            if (handler) handler(next);
        });
    }

    static void settingChanged(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                               GVariant *parameters, gpointer data) {
        auto *impl = static_cast<Impl *>(data);
        const gchar *nameSpace = nullptr, *key = nullptr;
        GVariant *boxed = nullptr;
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
        g_variant_get(parameters, "(&s&sv)", &nameSpace, &key, &boxed);
        GVariant *value = unwrap(boxed);
        impl->takePortalValue(nameSpace, key, value);
        g_variant_unref(value);
        g_variant_unref(boxed);
        // Before the first reading is complete, the change is part of it.
        if (impl->firstReadingDone) impl->evaluate();
    }

    static void gsettingsChanged(GSettings *, const gchar *, gpointer data) {
        auto *impl = static_cast<Impl *>(data);
        if (impl->firstReadingDone) impl->evaluate();
    }

    // Bus thread.
    void begin(const std::string &address) {
        {
            std::lock_guard lock(mutex);
            if (stopped) return;
        }
        // Made on the bus thread, so its change signals arrive there.
        GSettingsBackend *backend = newDesktopSettingsBackend();
        interface = newDesktopSettings(kInterfaceSchema, backend);
        if (backend) g_object_unref(backend);
        if (interface) {
            changedHandler = g_signal_connect(interface, "changed", G_CALLBACK(&Impl::gsettingsChanged), this);
            // Change signals come only for keys that were read once.
            g_variant_unref(g_settings_get_value(interface, "color-scheme"));
            g_variant_unref(g_settings_get_value(interface, "gtk-theme"));
            g_variant_unref(g_settings_get_value(interface, "enable-animations"));
        }
        if (address.empty()) {
            finishFirstReading();
            evaluate();
            return;
        }
        // The first reading waits for the bus and the portal together, neither for long.
        firstReadingTimer = g_timeout_source_new(kFirstReadingMilliseconds);
        g_source_set_callback(firstReadingTimer, &Impl::firstReadingTimedOut, this, nullptr);
        g_source_attach(firstReadingTimer, g_main_context_get_thread_default());
        // Opened without holding up the bus thread, which every other bus user shares.
        DBusThread::shared().openConnectionLater(address, [self = shared_from_this()](GDBusConnection *c, const std::string &) {
            self->connected(c);
        });
    }

    // Bus thread: the session bus answered (c), or cannot be reached (nullptr).
    void connected(GDBusConnection *c) {
        bool ended;
        {
            std::lock_guard lock(mutex);
            ended = stopped;
        }
        if (ended) return DBusThread::shared().closeConnection(c);
        if (!c) {
            if (firstReadingDone) return;
            finishFirstReading();
            return evaluate();
        }
        connection = c;
        subscription = g_dbus_connection_signal_subscribe(connection, kPortalName, kSettingsInterface, "SettingChanged",
                                                          kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                          &Impl::settingChanged, this, nullptr);
        pendingReads = 2;
        readPortal(kAppearanceNamespace, "color-scheme", "ReadOne");
        readPortal(kInterfaceSchema, "enable-animations", "ReadOne");
        // The answers make the first reading.
    }

    // Bus thread.
    void end() {
        finishFirstReading();
        if (interface) {
            if (changedHandler) g_signal_handler_disconnect(interface, changedHandler);
            g_object_unref(interface);
            interface = nullptr;
        }
    }
};

DesktopAppearanceMonitor::DesktopAppearanceMonitor() : impl_(std::make_shared<Impl>()) {}

std::unique_ptr<DesktopAppearanceMonitor> DesktopAppearanceMonitor::start(Handler handler,
                                                                          const std::string &sessionBusAddress) {
    std::unique_ptr<DesktopAppearanceMonitor> monitor(new DesktopAppearanceMonitor());
    monitor->impl_->handler = std::move(handler);
    const std::string address = sessionBusAddress.empty() ? DBusThread::sessionBusAddress() : sessionBusAddress;
    auto impl = monitor->impl_;
    // The bus is reached and the portal asked on the bus thread: a portal or a bus that does not
    // answer is not waited for here.
    DBusThread::shared().post([impl, address] { impl->begin(address); });
    return monitor;
}

DesktopAppearanceMonitor::~DesktopAppearanceMonitor() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopped = true;
    }
    auto impl = impl_;
    DBusThread::shared().run([impl] { impl->end(); });
    DBusThread::shared().closeConnection(impl->connection, impl->subscription);
}

DesktopAppearance DesktopAppearanceMonitor::current() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->appearance;
}

std::string DesktopAppearanceMonitor::source() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->source;
}

}  // namespace sys
