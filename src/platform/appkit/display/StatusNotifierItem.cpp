#include "platform/appkit/display/StatusNotifierItem.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gio/gio.h>

#include "platform/appkit/Application.h"
#include "platform/appkit/CairoGraphicsContext.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/Menu.h"
#include "platform/foundation/Dispatch.h"

namespace appkit::display {

namespace {

// How long making the item waits for the bus to take the connection, authenticate and answer
// its Hello: a bus that takes connections and never answers must not hold the caller (the main
// thread, at launch) for good.
constexpr guint kConnectMilliseconds = 3000;

// A connection to the message bus at address, or nullptr (error set) when it cannot be made
// within kConnectMilliseconds. The connect runs on GIO's worker; this thread waits on a context
// of its own, so nothing else of its is run meanwhile.
GDBusConnection *connectWithinBound(const std::string &address, GError **error) {
    struct Outcome {
        bool done = false;
        GDBusConnection *connection = nullptr;
        GError *error = nullptr;
    } outcome;
    GMainContext *context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GCancellable *cancellable = g_cancellable_new();
    g_dbus_connection_new_for_address(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable,
        [](GObject *, GAsyncResult *result, gpointer data) {
            auto *out = static_cast<Outcome *>(data);
            out->connection = g_dbus_connection_new_for_address_finish(result, &out->error);
            out->done = true;
        },
        &outcome);
    GSource *bound = g_timeout_source_new(kConnectMilliseconds);
    g_source_set_callback(bound, [](gpointer data) {
        g_cancellable_cancel(static_cast<GCancellable *>(data));
        return G_SOURCE_REMOVE;
    }, cancellable, nullptr);
    g_source_attach(bound, context);
    while (!outcome.done) g_main_context_iteration(context, TRUE);
    g_source_destroy(bound);
    g_source_unref(bound);
    g_object_unref(cancellable);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (!outcome.connection) *error = outcome.error;
    return outcome.connection;
}

constexpr const char *kInterface = "org.kde.StatusNotifierItem";
constexpr const char *kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

}  // namespace

struct StatusNotifierItem::Impl {
    std::weak_ptr<StatusItem> item;
    GMainContext *context = nullptr;
    GMainLoop *loop = nullptr;
    std::thread thread;
    GDBusConnection *connection = nullptr;
    GDBusNodeInfo *node = nullptr;
    guint registration = 0;
    std::string uniqueName, serviceName;
    std::shared_ptr<std::function<void(int, int)>> menuPosition;  // under lock
    std::shared_ptr<std::function<void(bool)>> hostChange;       // under lock
    bool registered = false;                                     // main thread

    // The registration, on the bus thread only.
    GCancellable *cancellable = nullptr;
    guint watcherWatch = 0;
    bool nameOwned = false;
    std::string watcherOwner;  // unique name of the watcher, empty while there is none

    std::mutex lock;  // guards what the bus thread reads
    std::string title, toolTip;
    std::vector<Pixmap> pixmaps;
    bool itemIsMenu = false;

    // Ends the registration and the bus thread; nothing of the item runs there afterwards.
    void stop() {
        if (!loop || !thread.joinable()) return;
        // Quit from inside the loop: a quit before the thread entered it would be lost. The
        // watch ends there too, on the thread its callbacks come on.
        GSource *idle = g_idle_source_new();
        g_source_set_callback(idle, [](gpointer data) {
            auto *self = static_cast<Impl *>(data);
            if (self->cancellable) g_cancellable_cancel(self->cancellable);
            if (self->watcherWatch) g_bus_unwatch_name(self->watcherWatch);
            self->watcherWatch = 0;
            g_main_loop_quit(self->loop);
            return G_SOURCE_REMOVE;
        }, this, nullptr);
        g_source_attach(idle, context);
        g_source_unref(idle);
        thread.join();
    }

    ~Impl() {
        if (connection && registration) g_dbus_connection_unregister_object(connection, registration);
        if (loop) {
            stop();
            g_main_loop_unref(loop);
        }
        if (cancellable) g_object_unref(cancellable);
        if (connection) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        if (node) g_dbus_node_info_unref(node);
        if (context) g_main_context_unref(context);
    }

    GVariant *pixmapsVariant() {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
        for (auto &p : pixmaps) {
            GVariant *bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1);
            g_variant_builder_add(&builder, "(ii@ay)", p.width, p.height, bytes);
        }
        return g_variant_builder_end(&builder);
    }

    GVariant *property(const char *name) {
        std::lock_guard<std::mutex> guard(lock);
        std::string n = name;
        if (n == "Category") return g_variant_new_string("ApplicationStatus");
        if (n == "Id") return g_variant_new_string("tallowgate");
        if (n == "Title") return g_variant_new_string(title.c_str());
        if (n == "Status") return g_variant_new_string("Active");
        if (n == "WindowId") return g_variant_new_int32(0);
        if (n == "IconName") return g_variant_new_string("");
        if (n == "IconPixmap") return pixmapsVariant();
        if (n == "ItemIsMenu") return g_variant_new_boolean(itemIsMenu);
        if (n == "ToolTip") {
            GVariant *none = g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
            return g_variant_new("(s@a(iiay)ss)", "", none, toolTip.c_str(), "");
        }
        return nullptr;
    }

    // On the bus thread: hands the call to the main queue and answers at once.
    void call(const std::string &method, int x, int y) {
        std::weak_ptr<StatusItem> weak = item;
        std::weak_ptr<std::function<void(int, int)>> position;
        {
            std::lock_guard<std::mutex> guard(lock);
            position = menuPosition;
        }
        foundation::DispatchQueue::main().async([weak, method, x, y, position] {
            auto item = weak.lock();
            if (!item) return;
            if (method == "ContextMenu" || (method == "Activate" && item->menu())) {
                if (auto p = position.lock(); p && *p) (*p)(x, y);
                if (item->menu()) item->click();
                return;
            }
            if (method == "Activate" || method == "SecondaryActivate") item->click();
        });
    }

    static void methodCall(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *method,
                           GVariant *parameters, GDBusMethodInvocation *invocation, gpointer data) {
        auto *self = static_cast<Impl *>(data);
        std::string m = method;
        if (m == "Activate" || m == "SecondaryActivate" || m == "ContextMenu") {
            gint32 x = 0, y = 0;
            g_variant_get(parameters, "(ii)", &x, &y);
            self->call(m, x, y);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant *getProperty(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *name,
                                 GError **error, gpointer data) {
        GVariant *value = static_cast<Impl *>(data)->property(name);
        if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return value;
    }

    // Tells the main thread whether the item is registered.
    void report(bool ok) {
        std::weak_ptr<std::function<void(bool)>> weak;
        {
            std::lock_guard<std::mutex> guard(lock);
            weak = hostChange;
        }
        foundation::DispatchQueue::main().async([weak, ok] {
            if (auto change = weak.lock(); change && *change) (*change)(ok);
        });
    }

    // Bus thread, from here on: registers once the item's name is owned and a watcher is there.
    void start() {
        cancellable = g_cancellable_new();
        g_dbus_connection_call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "RequestName", g_variant_new("(su)", serviceName.c_str(), 4u /* do not queue */),
                               G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, cancellable, &Impl::nameRequested, this);
        watcherWatch = g_bus_watch_name_on_connection(connection, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                      &Impl::watcherAppeared, &Impl::watcherVanished, this, nullptr);
    }

    // The callbacks of calls and of the watch run on the bus thread while it runs, and stop()
    // ends it before the item goes: data is always the live item there.
    // Finishes one of the item's calls: true when it was answered; a failure other than the
    // item's own cancel is reported as not visible.
    static bool callAnswered(GObject *source, GAsyncResult *result, gpointer data) {
        GError *e = nullptr;
        GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e);
        if (!reply) {
            bool cancelled = g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            g_error_free(e);
            if (!cancelled) static_cast<Impl *>(data)->report(false);
            return false;
        }
        g_variant_unref(reply);
        return true;
    }

    static void nameRequested(GObject *source, GAsyncResult *result, gpointer data) {
        if (!callAnswered(source, result, data)) return;
        auto *self = static_cast<Impl *>(data);
        self->nameOwned = true;
        self->registerWithWatcher();
    }

    static void watcherAppeared(GDBusConnection *, const gchar *, const gchar *owner, gpointer data) {
        auto *self = static_cast<Impl *>(data);
        self->watcherOwner = owner ? owner : "";
        self->registerWithWatcher();
    }

    static void watcherVanished(GDBusConnection *, const gchar *, gpointer data) {
        auto *self = static_cast<Impl *>(data);
        self->watcherOwner.clear();
        self->report(false);
    }

    void registerWithWatcher() {
        if (!nameOwned || watcherOwner.empty()) return;
        // Sent to the owner that appeared, so a reply is that watcher's answer.
        g_dbus_connection_call(connection, watcherOwner.c_str(), "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                               "RegisterStatusNotifierItem", g_variant_new("(s)", serviceName.c_str()), nullptr,
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, cancellable, &Impl::registeredWithWatcher, this);
    }

    static void registeredWithWatcher(GObject *source, GAsyncResult *result, gpointer data) {
        if (callAnswered(source, result, data)) static_cast<Impl *>(data)->report(true);
    }

    void emit(const char *signal) {
        if (connection)
            g_dbus_connection_emit_signal(connection, nullptr, kObjectPath, kInterface, signal, nullptr, nullptr);
    }
};

StatusNotifierItem::StatusNotifierItem() : impl_(std::make_shared<Impl>()) {}
StatusNotifierItem::~StatusNotifierItem() {
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        impl_->menuPosition.reset();
        impl_->hostChange.reset();
    }
    impl_->stop();
}

bool StatusNotifierItem::isRegistered() const { return impl_->registered; }

const std::string &StatusNotifierItem::uniqueName() const { return impl_->uniqueName; }
const std::string &StatusNotifierItem::serviceName() const { return impl_->serviceName; }

StatusNotifierItem::Pixmap StatusNotifierItem::iconPixmap(const StatusItem &item, int size) {
    Pixmap p;
    p.width = p.height = size;
    p.argb.resize(size_t(size) * size * 4);
    auto image = item.button()->image();
    if (!image) return p;
    CairoGraphicsContext ctx(size, size);
    const Rect whole{0, 0, double(size), double(size)};
    if (image->isTemplate()) {
        // The panel follows the desktop's style, not the application's own appearance: light
        // marks on a dark style, dark ones on a light style, each with a thin halo of the other
        // colour, so the icon stays visible on a panel that keeps its own colour (GNOME's top
        // bar is dark in both styles).
        const bool dark = Application::shared().systemAppearance().isDark();
        const Color mark = dark ? Color::whiteColor() : Color::black();
        const Color halo = dark ? Color::white(0, 0.45) : Color::white(1, 0.6);
        const double d = std::max(1.0, size / 22.0);
        for (auto [dx, dy] : {std::pair{-d, 0.0}, {d, 0.0}, {0.0, -d}, {0.0, d}})
            ctx.drawImage(*image, {dx, dy, whole.size.width, whole.size.height}, halo);
        ctx.drawImage(*image, whole, mark);
    } else {
        ctx.drawImage(*image, whole);
    }
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            std::uint32_t v = ctx.pixel(x, y);
            std::uint8_t *out = &p.argb[(size_t(y) * size + x) * 4];
            out[0] = std::uint8_t(v >> 24);
            out[1] = std::uint8_t(v >> 16);
            out[2] = std::uint8_t(v >> 8);
            out[3] = std::uint8_t(v);
        }
    return p;
}

void StatusNotifierItem::refresh() {
    auto item = impl_->item.lock();
    if (!item) return;
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        impl_->title = item->button()->title();
        impl_->toolTip = item->button()->toolTip();
        impl_->itemIsMenu = item->menu() != nullptr;
        impl_->pixmaps = {iconPixmap(*item, 22), iconPixmap(*item, 44)};
    }
    impl_->emit("NewIcon");
    impl_->emit("NewTitle");
    impl_->emit("NewToolTip");
}

std::unique_ptr<StatusNotifierItem> StatusNotifierItem::create(const std::shared_ptr<StatusItem> &item,
                                                               const std::string &busAddress, std::string *error) {
    auto fail = [&](const std::string &why, GError *e) -> std::unique_ptr<StatusNotifierItem> {
        if (error) *error = why + (e ? std::string(": ") + e->message : std::string());
        if (e) g_error_free(e);
        return nullptr;
    };
    if (!item) return fail("no status item", nullptr);
    std::unique_ptr<StatusNotifierItem> sni(new StatusNotifierItem());
    Impl &impl = *sni->impl_;
    impl.item = item;
    impl.menuPosition = std::make_shared<std::function<void(int, int)>>([raw = sni.get()](int x, int y) {
        if (raw->onMenuPosition) raw->onMenuPosition(x, y);
    });
    impl.hostChange = std::make_shared<std::function<void(bool)>>([raw = sni.get()](bool registered) {
        raw->impl_->registered = registered;
        if (raw->onHostChange) raw->onHostChange(registered);
    });

    GError *e = nullptr;
    std::string address = busAddress;
    if (address.empty()) {
        // No session bus named and none at the usual place: do not let GIO start one.
        const char *named = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        const char *runtime = std::getenv("XDG_RUNTIME_DIR");
        if ((!named || !*named) && (!runtime || ::access((std::string(runtime) + "/bus").c_str(), F_OK) != 0))
            return fail("no session bus", nullptr);
        gchar *a = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
        if (!a) return fail("no session bus", e);
        address = a;
        g_free(a);
    }
    impl.connection = connectWithinBound(address, &e);
    if (!impl.connection) return fail("the session bus cannot be reached", e);
    g_dbus_connection_set_exit_on_close(impl.connection, FALSE);
    impl.uniqueName = g_dbus_connection_get_unique_name(impl.connection);

    impl.node = g_dbus_node_info_new_for_xml(kIntrospection, &e);
    if (!impl.node) return fail("bad interface description", e);
    sni->refresh();

    // Calls are served on the item's own thread (its main context is the thread default there).
    impl.context = g_main_context_new();
    impl.loop = g_main_loop_new(impl.context, FALSE);
    static const GDBusInterfaceVTable vtable = {&Impl::methodCall, &Impl::getProperty, nullptr, {}};
    g_main_context_push_thread_default(impl.context);
    impl.registration = g_dbus_connection_register_object(impl.connection, kObjectPath, impl.node->interfaces[0],
                                                          &vtable, &impl, nullptr, &e);
    g_main_context_pop_thread_default(impl.context);
    if (!impl.registration) return fail("the item cannot be exported", e);
    static std::atomic<int> counter{0};
    impl.serviceName = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    // The name and the registration are asked for on the bus thread, without waiting here.
    GSource *begin = g_idle_source_new();
    g_source_set_callback(begin, [](gpointer data) {
        static_cast<Impl *>(data)->start();
        return G_SOURCE_REMOVE;
    }, &impl, nullptr);
    g_source_attach(begin, impl.context);
    g_source_unref(begin);
    impl.thread = std::thread([context = impl.context, loop = impl.loop] {
        g_main_context_push_thread_default(context);
        g_main_loop_run(loop);
        g_main_context_pop_thread_default(context);
    });
    return sni;
}

}  // namespace appkit::display
