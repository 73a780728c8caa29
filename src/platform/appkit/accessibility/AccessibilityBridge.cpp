/*
 * Serves the application's view tree to assistive technologies over the AT-SPI accessibility bus.
 * Bridge's static functions own one Impl, which runs a bus thread that connects, registers the
 * application and receives calls. Questions hop to the main queue, where answer() turns an object
 * path back into a node and picks the interface's handler. In the other direction, property
 * changes collect in pending_, and flush() sends them as events. The snapshots of children, text,
 * names and selections link both directions: answers record what a reader was told, and events
 * report differences from that.
 */
#include "platform/appkit/accessibility/AccessibilityBridge.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/appkit/Application.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/Object.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/TextView.h"
#include "platform/appkit/View.h"
#include "platform/appkit/Window.h"
#include "platform/appkit/accessibility/AccessibleTree.h"
#include "platform/appkit/accessibility/AtSpiIntrospection.h"
#include "platform/appkit/accessibility/AtSpiText.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Text.h"

namespace appkit::accessibility {

namespace {

// Accessible number 17 lies at this path plus "/17". The root's path has the same prefix, so the
// one subtree registered in connect() serves the root as well.
constexpr const char *kAccessiblePrefix = "/org/a11y/atspi/accessible";
constexpr const char *kRootPath = "/org/a11y/atspi/accessible/root";
// Together with an empty bus name this is the reference that stands for "no accessible".
constexpr const char *kNullPath = "/org/a11y/atspi/null";
constexpr const char *kRegistryName = "org.a11y.atspi.Registry";
constexpr const char *kRegistryPath = "/org/a11y/atspi/registry";
constexpr const char *kAtspi = "org.a11y.atspi.";

// The locale of messages, as the bus reports it.
const char *messagesLocale() {
    // A null second argument asks for the locale without changing it. The string belongs to the C
    // library and a later setlocale() may overwrite it, so callers copy it into a variant at once.
    const char *locale = std::setlocale(LC_MESSAGES, nullptr);
    return locale ? locale : "C";
}

// A reference to an accessible on the bus.
struct Ref {
    // The bus name is part of the identity: the root of an embedded plug lives on another
    // connection and may have the same path as one of ours.
    std::string bus, path;
    bool operator==(const Ref &) const = default;
};

// The result is a floating reference, which the container or call it is handed to takes over. The
// "o" in the format needs path to be a valid D-Bus object path, so "nothing" is written as
// kNullPath and not as an empty string.
GVariant *refVariant(const Ref &ref) { return g_variant_new("(so)", ref.bus.c_str(), ref.path.c_str()); }

// An interface's name without the "org.a11y.atspi." prefix ("Text"); other names as they are.
std::string shortInterfaceName(const std::string &iface) {
    // "org.a11y.atspi.Text" gives "Text", while "org.freedesktop.DBus.Properties" comes back
    // whole.
    const std::string_view prefix = kAtspi;
    return iface.rfind(prefix, 0) == 0 ? iface.substr(prefix.size()) : iface;
}

// Empty parts are kept: "focus:" gives "focus" and "", and an empty string gives one empty part.
// wanted() relies on this, since an empty part in a listener's event means "whatever follows".
std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return parts;
}

// An event's name in parts ("object", "statechanged", "focused"): listeners write them as the
// bus spells its signals ("Object:StateChanged:Focused") or in the hyphenated lower case of
// pyatspi ("object:state-changed:focused").
std::vector<std::string> eventParts(const std::string &event) {
    // Dropping hyphens and underscores and lowering the case makes both spellings equal:
    // "Object:StateChanged:Focused" and "object:state-changed:focused" both become "object",
    // "statechanged", "focused".
    std::string e;
    for (char c : event)
        if (c != '-' && c != '_') e += char(std::tolower(static_cast<unsigned char>(c)));
    return split(e, ':');
}

// The session bus's address, without starting one (no autolaunch): the environment's, else
// the per-user bus of the runtime folder.
std::string sessionBusAddress() {
    // A variable that is set but empty counts as missing, so the search goes on to the runtime
    // folder.
    if (const char *a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return a;
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        std::string path = std::string(runtime) + "/bus";
        // The path is offered when a socket really lies there. With XDG_RUNTIME_DIR at
        // /run/user/1000 the result is "unix:path=/run/user/1000/bus"; without the socket it is
        // empty, and the caller gives up without trying to connect.
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + path;
    }
    return {};
}

// The accessibility bus's address: AT_SPI_BUS_ADDRESS, else what org.a11y.Bus says when the
// session bus has it (never started for us).
std::string findAccessibilityBus(GCancellable *cancellable, int timeoutMs) {
    // An address in the environment is taken as it is, without asking the session bus. An empty
    // result means that no accessibility bus was found; no error is passed on.
    if (const char *a = std::getenv("AT_SPI_BUS_ADDRESS"); a && *a) return a;
    std::string session = sessionBusAddress();
    if (session.empty()) return {};
    GError *error = nullptr;
    // A private connection rather than the process's shared one, so that it can be closed below
    // without taking the session bus from other code. This call blocks, which is why connect()
    // runs it on the bus thread; cancelling cancellable ends the wait early.
    GDBusConnection *bus = g_dbus_connection_new_for_address_sync(
        session.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable, &error);
    if (!bus) {
        g_clear_error(&error);
        return {};
    }
    std::string address;
    // NO_AUTO_START keeps the question from launching the accessibility service: if nobody owns
    // org.a11y.Bus, the call fails and the address stays empty.
    GVariant *reply = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs,
                                                  cancellable, &error);
    if (reply) {
        // The "&s" format lends a pointer into reply, so the text has to be copied into address
        // before reply is released.
        const char *a = nullptr;
        g_variant_get(reply, "(&s)", &a);
        address = a ? a : "";
        g_variant_unref(reply);
    }
    // Does nothing when the call succeeded and error is still null.
    g_clear_error(&error);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return address;
}

class Impl;
// Set between Bridge::start() and Bridge::stop(). Tasks that come late to the main queue compare
// themselves with it to learn whether their Impl is still the current one.
std::shared_ptr<Impl> gImpl;                 // main thread
// Kept apart from gImpl, so a handler set before start() or kept across a stop() and start() still
// hears about the next connection.
std::function<void()> gStateHandler;         // main thread

// One connection to the bus, from launch() to shutdown(). Two threads share it: the bus thread
// runs the GLib loop and receives calls, and the main thread owns the views and all the
// bookkeeping about them. Tasks queued from one to the other hold a weak pointer, so a task that
// arrives after the end finds nothing and does no harm to freed memory.
class Impl : public ChangeObserver, public std::enable_shared_from_this<Impl> {
public:
    Impl() : cancellable_(g_cancellable_new()) {}
    ~Impl() override { g_object_unref(cancellable_); }

    // Cannot be part of the constructor: shared_from_this() works once a shared_ptr owns the
    // object. The thread holds its own reference, so the Impl outlives run().
    void launch() {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        thread_ = std::thread([self = shared_from_this()] { self->run(); });
    }

    // Main thread: ends the thread and leaves the bus.
    void shutdown() {
        // Taken off the observer list first, so no change is queued while the connection is being
        // taken down.
        if (observing_) removeChangeObserver(this);
        observing_ = false;
        // Ends a blocking connect() early and makes the calls still waiting for the registry
        // finish as cancelled. Without it, join() below could wait for their timeouts.
        g_cancellable_cancel(cancellable_);
        // The quit travels as a source of the loop's own context instead of a direct
        // g_main_loop_quit(). If the thread is still inside connect(), a direct quit would come
        // before g_main_loop_run() and be lost; the source waits in the context and fires as soon
        // as the loop runs.
        GSource *quit = g_idle_source_new();
        g_source_set_callback(quit, +[](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop *>(loop));
            return G_SOURCE_REMOVE;
        }, loop_, nullptr);
        g_source_attach(quit, context_);
        g_source_unref(quit);
        // The loop and context may be released after this point, since run() uses both until its
        // last line.
        if (thread_.joinable()) thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    // --- Main-thread state read by Bridge
    bool registered = false, noBus = false;
    // Filled by a task that connect() queues once the connection stands; empty before that.
    // uniqueName is the bus half of the references to our own accessibles.
    std::string address, uniqueName;

    void objectDidChange(Object &object, std::string_view property) override;

    void embedPlug(const View &view, const std::string &plugId);

    // Whether an assistive technology has asked the registry for event (any thread).
    bool wanted(const std::string &event);

private:
    // ---- Bus thread
    void run();
    // Returns true once the tree is served and the registry has been asked. The registry's verdict
    // comes later, through postState().
    bool connect();
    // Asks the registry again for the whole list of events somebody listens to, and replaces the
    // old list when the answer arrives.
    void fetchListeners();
    static void onMethodCall(GDBusConnection *, const gchar *sender, const gchar *path, const gchar *iface,
                             const gchar *method, GVariant *params, GDBusMethodInvocation *invocation, gpointer user);
    // Tells the main thread whether the registry took the application (and its desktop).
    void postState(bool registeredNow, Ref desktop = {});

    // ---- Main thread
    void answer(const std::string &path, const std::string &iface, const std::string &method, GVariant *params,
                GDBusMethodInvocation *invocation);
    // Returns a floating value, or nullptr for a property that node does not have. Reading a name,
    // a text or a count of children also records it in the matching snapshot, the base for later
    // change events.
    GVariant *property(const Node &node, bool isRoot, const std::string &iface, const std::string &name);
    // The call functions share one contract: the result is the whole reply tuple, floating, and
    // nullptr makes answer() report that the method is not supported.
    GVariant *callAccessible(const Node &node, bool isRoot, const std::string &method, GVariant *params);
    GVariant *callApplication(const std::string &method, GVariant *params);
    GVariant *callComponent(const Node &node, bool isRoot, const std::string &method, GVariant *params);
    GVariant *callAction(const Node &node, const std::string &method, GVariant *params);
    GVariant *callText(const Node &node, const std::string &method, GVariant *params);
    GVariant *callSelection(const Node &node, const std::string &method, GVariant *params);
    GVariant *callEditableText(const Node &node, const std::string &method, GVariant *params);
    GVariant *callTable(const Node &node, const std::string &method, GVariant *params);
    // Whether the last list of children handed out (or reported by events) still holds path.
    bool isListed(const std::string &path) const;
    // The answer of an accessible that has gone while its parent still lists it: defunct, with
    // no name, children or interfaces besides Accessible; nullptr for other questions.
    GVariant *defunctAnswer(const std::string &iface, const std::string &method, GVariant *params);

    // Gives node its number on first use, so calling this also makes the node known: from then on
    // its changes are reported. A null node is the application's root.
    std::string pathFor(const Node &node);
    // An empty optional becomes the null reference, while an optional that holds a null Node
    // becomes the root. Callers that got a null Node meaning "not found" have to turn it into an
    // empty optional first.
    Ref refFor(const std::optional<Node> &node);
    // Lists the children and stores the list as the snapshot that diffChildren() compares with.
    // Apart from the root, node must already have a number.
    std::vector<Ref> childRefs(const Node &node, bool isRoot);
    // Looks a number up without giving one out, unlike pathFor(). Event code uses it to pass over
    // objects that no reader can have heard of.
    std::optional<std::uint64_t> knownId(const Object *object) const;
    // coordType follows AT-SPI: 0 counts from the screen, 1 from the window and 2 from the parent.
    Rect extents(const Node &node, std::uint32_t coordType);

    // Sends one signal if a listener wants event, the lower-case name used for matching. Takes
    // over data when it is floating, whether or not anything is sent; a null data is sent as the
    // integer 0.
    void emit(const Node &node, const char *iface, const char *member, const std::string &event, const std::string &detail,
              int d1, int d2, GVariant *data);
    void emitState(const Node &node, const char *state, bool on);
    // "object:property-change:<property>" with the property's new value.
    void emitPropertyChange(const Node &node, const char *property, GVariant *value);
    // Turns the changes collected since the last run into events. The values are read now and not
    // when the change was noted, so several changes of one property give one event with the final
    // value.
    void flush();
    // Compares the key window and the focus with those last seen, and reports the differences.
    void checkFocus();
    // Takes the current key window and focus as known, without events.
    void noteFocus();
    // Reports children added to and removed from a list that was handed out before; a node whose
    // children nobody asked for is passed over.
    void diffChildren(const Node &node, bool isRoot);
    void diffText(const Node &node);
    // Announces the notifications among nodes that have not been announced yet, as GTK does:
    // "object:state-changed:showing" and "object:announcement" with the notification's text.
    void announceNotifications(const std::vector<Node> &nodes);
    // "object:property-change:accessible-name" when node's name differs from the one last sent.
    void emitNameChange(const Node &node);

    // Shared by the blocking and the asynchronous calls that shutdown() has to end. It stays
    // cancelled for good, so an Impl is not launched a second time; Bridge::start() makes a new
    // one.
    GCancellable *cancellable_;
    GMainContext *context_ = nullptr;
    GMainLoop *loop_ = nullptr;
    std::thread thread_;
    // Made and released on the bus thread. Null when the connection failed, which is why its users
    // check it first.
    GDBusConnection *bus_ = nullptr;
    GDBusNodeInfo *introspection_ = nullptr;
    // Registration numbers from GDBus, where 0 means not registered; run() undoes the ones that
    // are set.
    guint subtree_ = 0, registrySignals_ = 0, cache_ = 0;
    // The registry's answer to Embed, given out as the Parent of our root.
    Ref desktop_;  // main thread

    std::mutex listenersMutex_;
    // One entry for each registered event, split by eventParts(). Written on the bus thread and
    // read by wanted() on others, hence the mutex.
    std::vector<std::vector<std::string>> listeners_;
    // Lets the code that sees every property change leave at once, without the mutex, when no
    // event has a listener.
    std::atomic<bool> anyListener_{false};

    // Main thread.
    bool observing_ = false;
    // Set from outside through the root's "Id" property and handed back unchanged when asked.
    int applicationId_ = 0;
    // The table's key is a bare address, which a new object may get after the old one was freed.
    // The weak pointer tells the two apart.
    struct Entry {
        std::weak_ptr<Object> object;
        std::uint64_t id;
    };
    // From object to number. The reverse way, needed for incoming paths, is objects_; both are
    // filled together in pathFor().
    std::unordered_map<const Object *, Entry> ids_;
    std::unordered_map<std::uint64_t, std::weak_ptr<Object>> objects_;
    // Starts at 1 because 0 is the application's key in childSnapshots_ and also what an
    // unreadable path gives in answer(). Numbers are not used again, so an old path cannot come to
    // mean a new object.
    std::uint64_t nextId_ = 1;
    // The size of ids_ at which pathFor() next clears out dead entries.
    size_t pruneAt_ = 1024;
    // The children last reported for each accessible. Apart from serving diffChildren(), it
    // decides in isListed() whether a vanished accessible still answers as defunct.
    std::map<std::uint64_t, std::vector<Ref>> childSnapshots_;  // 0: the application
    // The text as a reader last read it or was told of it through an event, so diffText() can send
    // the difference alone.
    std::map<std::uint64_t, std::string> textSnapshots_;
    std::map<std::uint64_t, std::set<int>> selectionSnapshots_;
    std::map<std::uint64_t, std::string> nameSnapshots_;
    // Notifications already spoken. Weak pointers, so that the list does not keep them alive.
    std::vector<std::weak_ptr<Object>> announced_;
    // The accessible tree of another process shown inside one of our views: root is where it hangs
    // on the bus, and view tells whether the place it hangs from still exists.
    struct Plug {
        std::weak_ptr<Object> view;
        Ref root;
    };
    std::map<const Object *, Plug> plugs_;
    // Weak, so remembering the focus does not keep a closed control alive. Once that control is
    // gone it compares as no focus, and no "focused" off event is sent for it.
    std::weak_ptr<Object> lastFocus_;
    std::weak_ptr<Window> lastKey_;
    // Changes not yet sent, in the order they happened, each with its property's name. Duplicates
    // are dropped in flush().
    std::vector<std::pair<std::weak_ptr<Object>, std::string>> pending_;
    // Tables whose selection changed while they had the focus (since the last flush): the focus
    // may have moved on by the time the change is sent.
    std::vector<std::weak_ptr<Object>> focusedSelections_;
    bool flushScheduled_ = false;
};

// ---- Bus thread

void Impl::run() {
    // GDBus delivers its callbacks to the context that was the thread's default when the call or
    // registration was made. Pushing ours before connect() brings them to this thread's loop.
    g_main_context_push_thread_default(context_);
    bool ok = connect();
    if (!ok) postState(false);
    if (ok) g_main_loop_run(loop_);
    // Also reached when connect() failed half way, so each registration is undone only if it was
    // made.
    if (bus_) {
        if (subtree_) g_dbus_connection_unregister_subtree(bus_, subtree_);
        if (cache_) g_dbus_connection_unregister_object(bus_, cache_);
        if (registrySignals_) g_dbus_connection_signal_unsubscribe(bus_, registrySignals_);
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        // Closing leaves callbacks of cancelled calls waiting in the context. They are run here,
        // without blocking, while the Impl they were given as a bare pointer still exists.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_object_unref(bus_);
        bus_ = nullptr;
    }
    // Released after the subtree is unregistered, since the subtree's introspection callback reads
    // it.
    if (introspection_) g_dbus_node_info_unref(introspection_);
    g_main_context_pop_thread_default(context_);
}

bool Impl::connect() {
    // The 2000 milliseconds limit the question for the address; connecting is ended by
    // cancellable_ instead.
    std::string found = findAccessibilityBus(cancellable_, 2000);
    if (found.empty()) return false;
    GError *error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        found.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable_, &error);
    if (!bus_) {
        // Logged as information and not as an error: the application works without the bus.
        log(LogLevel::Info, std::string("accessibility: the bus did not answer: ") + (error ? error->message : ""));
        g_clear_error(&error);
        return false;
    }
    // Losing this bus must not end the application.
    g_dbus_connection_set_exit_on_close(bus_, FALSE);
    // A copy, because the string belongs to the connection while the tasks below carry it to the
    // main thread.
    std::string name = g_dbus_connection_get_unique_name(bus_);
    introspection_ = g_dbus_node_info_new_for_xml(atSpiIntrospection(), &error);
    if (!introspection_) {
        log(std::string("accessibility: ") + (error ? error->message : "bad introspection data"));
        g_clear_error(&error);
        return false;
    }
    // With no functions for getting and setting properties, GDBus passes those calls to
    // onMethodCall() as calls of org.freedesktop.DBus.Properties. Properties can then be answered
    // later from the main thread, like methods.
    static const GDBusInterfaceVTable vtable = {&Impl::onMethodCall, nullptr, nullptr, {}};
    static const GDBusSubtreeVTable subtree = {
        // Nodes are not listed (there are many and they come and go); every node answers.
        +[](GDBusConnection *, const gchar *, const gchar *, gpointer) -> gchar ** { return g_new0(gchar *, 1); },
        +[](GDBusConnection *, const gchar *, const gchar *, const gchar *, gpointer user) -> GDBusInterfaceInfo ** {
            auto *self = static_cast<Impl *>(user);
            // Offers the same interfaces at each path below the prefix; which of them a node
            // really supports is told by GetInterfaces. The cache is left out because it is served
            // at a path of its own.
            GDBusInterfaceInfo **infos = self->introspection_->interfaces;
            guint n = 0;
            while (infos[n]) ++n;
            // Zeroed and one longer than the number of interfaces, so the list ends in a null even
            // though the cache leaves one place unused. GDBus takes over the array and the
            // references in it.
            auto **out = g_new0(GDBusInterfaceInfo *, n + 1);
            for (guint i = 0, k = 0; i < n; ++i)
                if (std::string(infos[i]->name) != "org.a11y.atspi.Cache") out[k++] = g_dbus_interface_info_ref(infos[i]);
            return out;
        },
        +[](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *, gpointer *outData,
            gpointer user) -> const GDBusInterfaceVTable * {
            *outData = user;
            return &vtable;
        },
        {}};
    // The flag goes with the empty list of nodes above: without it GDBus would refuse calls to
    // paths that were not listed. A bare this is enough as user data, because run() unregisters
    // the subtree before it ends.
    subtree_ = g_dbus_connection_register_subtree(bus_, kAccessiblePrefix, &subtree, G_DBUS_SUBTREE_FLAGS_DISPATCH_TO_UNENUMERATED_NODES,
                                                  this, nullptr, &error);
    if (!subtree_) {
        log(std::string("accessibility: ") + (error ? error->message : "cannot serve the tree"));
        g_clear_error(&error);
        return false;
    }
    // The cache of the tree that clients may ask for at once: kept empty, so they ask for each
    // accessible as they need it (the tree is large and changes all the time).
    static const GDBusInterfaceVTable cacheVTable = {
        +[](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *method, GVariant *,
            GDBusMethodInvocation *invocation, gpointer) {
            if (std::string(method) == "GetItems")
                g_dbus_method_invocation_return_value(invocation, g_variant_new_parsed("(@a((so)(so)(so)iiassusau) [],)"));
            else
                g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
        },
        nullptr, nullptr, {}};
    // The cache is optional. When its interface is missing or cannot be registered, cache_ stays 0
    // and the tree is served all the same.
    if (GDBusInterfaceInfo *cache = g_dbus_node_info_lookup_interface(introspection_, "org.a11y.atspi.Cache"))
        cache_ = g_dbus_connection_register_object(bus_, "/org/a11y/atspi/cache", cache, &cacheVTable, nullptr, nullptr, nullptr);
    // No signal name is given, so each signal of the registry's interface at this path leads to a
    // fresh list, whether a listener came or went.
    registrySignals_ = g_dbus_connection_signal_subscribe(
        bus_, kRegistryName, "org.a11y.atspi.Registry", nullptr, kRegistryPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *, GVariant *, gpointer user) {
            static_cast<Impl *>(user)->fetchListeners();
        },
        this, nullptr);
    // Asked after subscribing: a listener that registers in between causes a signal, while in the
    // other order it could be missed.
    fetchListeners();
    {
        // Queued before the registry is asked to embed us, so uniqueName is on its way to the main
        // thread before the registry learns of our root.
        std::weak_ptr<Impl> weak = weak_from_this();
        foundation::DispatchQueue::main().async([weak, found, name] {
            if (auto self = weak.lock()) {
                self->address = found;
                self->uniqueName = name;
            }
        });
    }
    // Registers the application: the registry embeds our root and answers with the desktop.
    g_dbus_connection_call(bus_, kRegistryName, kRootPath, "org.a11y.atspi.Socket", "Embed",
                           g_variant_new("((so))", name.c_str(), kRootPath), G_VARIANT_TYPE("((so))"), G_DBUS_CALL_FLAGS_NONE,
                           5000, cancellable_,
                           +[](GObject *source, GAsyncResult *result, gpointer user) {
                               GError *error = nullptr;
                               GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                               // Cancelled means that shutdown() is under way. The function leaves
                               // before it touches user or reports a state that nobody waits for.
                               if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                                   g_error_free(error);
                                   return;
                               }
                               auto *self = static_cast<Impl *>(user);
                               // A refusal or a timeout leaves the connection and the served tree
                               // in place, but the main thread is told that the application is not
                               // registered.
                               if (!reply) {
                                   log(LogLevel::Info, std::string("accessibility: the registry did not take the application: ") +
                                                           (error ? error->message : ""));
                                   g_clear_error(&error);
                                   self->postState(false);
                                   return;
                               }
                               const char *bus = nullptr, *path = nullptr;
                               // The borrowed strings are copied into desktop before reply, which
                               // owns them, is released.
                               g_variant_get(reply, "((&s&o))", &bus, &path);
                               Ref desktop{bus, path};
                               g_variant_unref(reply);
                               self->postState(true, desktop);
                           },
                           this);
    return true;
}

void Impl::postState(bool registeredNow, Ref desktop) {
    std::weak_ptr<Impl> weak = weak_from_this();
    foundation::DispatchQueue::main().async([weak, registeredNow, desktop] {
        auto self = weak.lock();
        // After Bridge::stop() gImpl is empty, and after a new start() it is another Impl. In both
        // cases this late news must not change the state or call the handler.
        if (!self || gImpl != self) return;
        self->registered = registeredNow;
        self->desktop_ = desktop;
        // Also true when a bus was found but the registry refused, since the two failures come
        // through the same call.
        self->noBus = !registeredNow;
        // Changes are observed once the registry has taken us, and the observer is added a single
        // time. The current key window is noted as known, so the next focus check does not report
        // it as newly activated.
        if (registeredNow && !self->observing_) {
            addChangeObserver(self.get());
            self->observing_ = true;
            self->lastKey_ = Application::shared().keyWindow();
        }
        if (gStateHandler) gStateHandler();
    });
}

void Impl::fetchListeners() {
    g_dbus_connection_call(
        bus_, kRegistryName, kRegistryPath, "org.a11y.atspi.Registry", "GetRegisteredEvents", nullptr,
        G_VARIANT_TYPE("(a(ss))"), G_DBUS_CALL_FLAGS_NONE, 5000, cancellable_,
        +[](GObject *source, GAsyncResult *result, gpointer user) {
            GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            // A failed or cancelled question keeps the list from before, and user is not touched.
            if (!reply) return;
            auto *self = static_cast<Impl *>(user);
            std::vector<std::vector<std::string>> listeners;
            GVariantIter *iter = nullptr;
            g_variant_get(reply, "(a(ss))", &iter);
            const char *bus = nullptr, *event = nullptr;
            while (g_variant_iter_loop(iter, "(&s&s)", &bus, &event)) listeners.push_back(eventParts(event));
            g_variant_iter_free(iter);
            g_variant_unref(reply);
            const bool any = !listeners.empty();
            {
                // The parsing is done before the lock is taken, so wanted() on another thread
                // waits for a move at most.
                std::lock_guard lock(self->listenersMutex_);
                self->listeners_ = std::move(listeners);
            }
            // exchange() tells whether this is the change from no listeners to some. If the last
            // listener leaves and another comes later, the flag has gone back to false and the
            // focus is noted afresh.
            if (any && !self->anyListener_.exchange(true)) {
                // The first listener: events start from where the focus is now.
                foundation::DispatchQueue::main().async([weak = self->weak_from_this()] {
                    if (auto impl = weak.lock()) impl->noteFocus();
                });
            }
            self->anyListener_ = any;
        },
        this);
}

void Impl::onMethodCall(GDBusConnection *, const gchar *, const gchar *path, const gchar *iface, const gchar *method,
                        GVariant *params, GDBusMethodInvocation *invocation, gpointer user) {
    // Runs on the bus thread, where views must not be touched. It therefore copies the strings,
    // which are borrowed for the length of this call, and leaves the work to the main queue.
    auto *self = static_cast<Impl *>(user);
    std::weak_ptr<Impl> weak = self->weak_from_this();
    // Answering uses up the invocation, which holds the other reference to params. Our own keeps
    // the strings borrowed from params valid until the task is done.
    g_variant_ref(params);
    foundation::DispatchQueue::main().async([weak, p = std::string(path), i = std::string(iface), m = std::string(method), params, invocation] {
        // Each path has to answer the invocation: it is released by answering, and the caller
        // would otherwise wait until its timeout.
        if (auto impl = weak.lock())
            impl->answer(p, i, m, params, invocation);
        else
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "the application left the bus");
        g_variant_unref(params);
    });
}

// ---- Main thread: identities

std::optional<std::uint64_t> Impl::knownId(const Object *object) const {
    auto it = ids_.find(object);
    // An expired entry belongs to an object that is gone, even if a new one now has its address.
    if (it == ids_.end() || it->second.object.expired()) return std::nullopt;
    return it->second.id;
}

std::string Impl::pathFor(const Node &node) {
    if (!node) return kRootPath;
    auto it = ids_.find(node.get());
    // A new number is given to an object not seen before, and also when the entry at this address
    // belongs to a freed object. Without the second test the new object would inherit the old
    // one's path.
    if (it == ids_.end() || it->second.object.lock() != node) {
        // Clearing on reaching a limit, and not on each call, keeps the cost low. Dead objects
        // take their snapshots with them.
        if (ids_.size() >= pruneAt_) {
            for (auto i = ids_.begin(); i != ids_.end();) {
                if (i->second.object.expired()) {
                    objects_.erase(i->second.id);
                    childSnapshots_.erase(i->second.id);
                    textSnapshots_.erase(i->second.id);
                    selectionSnapshots_.erase(i->second.id);
                    nameSnapshots_.erase(i->second.id);
                    i = ids_.erase(i);
                } else {
                    ++i;
                }
            }
            // The limit follows the number of entries left: 900 living ones put it at 1800, while
            // 300 would give 600 and so leave it at 1024. The next pass then comes after many new
            // objects and not at the very next one.
            pruneAt_ = std::max<size_t>(1024, ids_.size() * 2);
        }
        std::uint64_t id = nextId_++;
        ids_[node.get()] = {node, id};
        objects_[id] = node;
        // Looked up again because the clearing above may have erased the entry that it pointed to,
        // and the insertion may have moved the table.
        it = ids_.find(node.get());
    }
    return std::string(kAccessiblePrefix) + "/" + std::to_string(it->second.id);
}

Ref Impl::refFor(const std::optional<Node> &node) {
    // No node at all, as opposed to a null Node, which pathFor() below turns into the root.
    if (!node) return {"", kNullPath};
    return {uniqueName, pathFor(*node)};
}

std::vector<Ref> Impl::childRefs(const Node &node, bool isRoot) {
    std::vector<Ref> refs;
    // Each child gets a number here, so after its parent was listed the child counts as known and
    // its own changes are reported.
    for (auto &child : childrenOf(isRoot ? nullptr : node)) refs.push_back(refFor(child));
    if (!isRoot)
        if (auto it = plugs_.find(node.get()); it != plugs_.end() && !it->second.view.expired()) refs.push_back(it->second.root);
    // node must have come through pathFor() before. This holds for nodes found by answer() through
    // their number and for those diffChildren() has checked with knownId().
    std::uint64_t key = isRoot ? 0 : ids_[node.get()].id;
    childSnapshots_[key] = refs;
    return refs;
}

Rect Impl::extents(const Node &node, std::uint32_t coordType) {
    Rect r = screenExtentsOf(node);
    if (coordType == 1) {  // window
        // A control at x 340 on the screen in a window at x 300 is at 40. Without a window the
        // screen position stays as it is.
        if (auto w = windowOf(node)) {
            Rect wr = screenExtentsOf(w);
            r.origin.x -= wr.origin.x;
            r.origin.y -= wr.origin.y;
        }
    } else if (coordType == 2) {  // parent
        // parentOf() can answer with nothing or with a null Node for the application. Neither has
        // an origin to subtract, so the screen position stays.
        if (auto p = parentOf(node); p && *p) {
            Rect pr = screenExtentsOf(*p);
            r.origin.x -= pr.origin.x;
            r.origin.y -= pr.origin.y;
        }
    }
    return r;
}

// ---- Main thread: answers

void Impl::answer(const std::string &path, const std::string &iface, const std::string &method, GVariant *params,
                  GDBusMethodInvocation *invocation) {
    // For the root node stays null, and isRoot is handed on so that the handlers can tell it from
    // a missing node.
    const bool isRoot = path == kRootPath;
    Node node;
    if (!isRoot) {
        std::uint64_t id = 0;
        const std::string prefix = std::string(kAccessiblePrefix) + "/";
        // ".../accessible/17" gives 17. A tail that is no number gives 0, which is not given out,
        // so such a path ends up with the vanished ones below.
        if (path.rfind(prefix, 0) == 0) id = std::strtoull(path.c_str() + prefix.size(), nullptr, 10);
        auto it = objects_.find(id);
        // The number may outlive its object, so the lock decides. The shared pointer then keeps
        // the node alive while the question is answered.
        if (it != objects_.end()) node = it->second.lock();
        if (!node) {
            // An accessible that its parent's list still holds answers (as defunct) until the
            // list changes and the removal has been reported: a reader that walks the list it
            // was given meets no path that has stopped answering.
            if (isListed(path))
                if (GVariant *reply = defunctAnswer(iface, method, params)) {
                    g_dbus_method_invocation_return_value(invocation, reply);
                    return;
                }
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownObject",
                                                       "the accessible is gone");
            return;
        }
    }
    GVariant *reply = nullptr;
    if (iface == "org.freedesktop.DBus.Properties") {
        const char *ifaceName = nullptr, *name = nullptr;
        bool refused = false;  // a control that would not take the value set
        if (method == "Get") {
            g_variant_get(params, "(&s&s)", &ifaceName, &name);
            // The value is floating until the tuple takes it over, and the tuple until the reply
            // does, so nothing has to be released here.
            if (GVariant *value = property(node, isRoot, ifaceName, name)) reply = g_variant_new("(v)", value);
        } else if (method == "GetAll") {
            g_variant_get(params, "(&s)", &ifaceName);
            GVariantBuilder all;
            g_variant_builder_init(&all, G_VARIANT_TYPE("a{sv}"));
            // The properties each interface has, as its introspection data lists them.
            if (std::string(ifaceName).rfind(kAtspi, 0) == 0)
                if (GDBusInterfaceInfo *info = g_dbus_node_info_lookup_interface(introspection_, ifaceName); info && info->properties)
                    for (GDBusPropertyInfo **p = info->properties; *p; ++p)
                        if (GVariant *value = property(node, isRoot, ifaceName, (*p)->name))
                            g_variant_builder_add(&all, "{sv}", (*p)->name, value);
            // An interface we do not know gives an empty dictionary and not an error.
            reply = g_variant_new("(a{sv})", &all);
        } else if (method == "Set") {
            GVariant *value = nullptr;
            g_variant_get(params, "(&s&sv)", &ifaceName, &name, &value);
            // Two properties can be set: the root's "Id" and a control's "CurrentValue". A
            // different name, or a value of the wrong type, leaves reply null and is answered as
            // an unknown property.
            std::string n = name;
            if (isRoot && n == "Id" && g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) {
                applicationId_ = g_variant_get_int32(value);
                reply = g_variant_new("()");
            } else if (n == "CurrentValue" && g_variant_is_of_type(value, G_VARIANT_TYPE_DOUBLE)) {
                // The control has the last word. Its refusal becomes an error of its own, so the
                // caller can tell "cannot be set to this" from "no such property".
                refused = !setValue(node, g_variant_get_double(value));
                if (!refused) reply = g_variant_new("()");
            }
            // Unlike the borrowed strings, "v" hands out a reference of our own that has to be
            // given back.
            g_variant_unref(value);
        }
        if (refused) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "the value cannot be set");
            return;
        }
        if (!reply) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownProperty",
                                                       "no such property");
            return;
        }
        g_dbus_method_invocation_return_value(invocation, reply);
        return;
    }
    // The root takes part in Accessible, Application and Component. Other interfaces fall through
    // to the NotSupported answer for it, so their handlers can rely on a node that is not null.
    const std::string which = shortInterfaceName(iface);
    if (which == "Accessible")
        reply = callAccessible(node, isRoot, method, params);
    else if (which == "Application" && isRoot)
        reply = callApplication(method, params);
    else if (which == "Component")
        reply = callComponent(node, isRoot, method, params);
    else if (!isRoot && which == "Action")
        reply = callAction(node, method, params);
    else if (!isRoot && which == "Text")
        reply = callText(node, method, params);
    else if (!isRoot && which == "EditableText")
        reply = callEditableText(node, method, params);
    else if (!isRoot && which == "Selection")
        reply = callSelection(node, method, params);
    else if (!isRoot && which == "Table")
        reply = callTable(node, method, params);
    // Reached for an unknown interface as well as for a handler that returned nullptr, so the
    // caller gets an answer in both cases.
    if (!reply) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                                   (which + "." + method + " is not supported here").c_str());
        return;
    }
    g_dbus_method_invocation_return_value(invocation, reply);
}

bool Impl::isListed(const std::string &path) const {
    // Compared by path and bus, because the root of an embedded plug may carry a path that looks
    // like ours. This goes through the stored lists, but it is asked just for accessibles that
    // have gone.
    for (auto &[key, refs] : childSnapshots_)
        for (auto &ref : refs)
            if (ref.path == path && ref.bus == uniqueName) return true;
    return false;
}

GVariant *Impl::defunctAnswer(const std::string &iface, const std::string &method, GVariant *params) {
    // The same set of properties is used for Get and GetAll. nullptr means that a defunct
    // accessible has no such property, and answer() then reports the path as gone.
    auto accessibleProperty = [&](const std::string &name) -> GVariant * {
        if (name == "Name" || name == "Description" || name == "HelpText" || name == "AccessibleId") return g_variant_new_string("");
        if (name == "Parent") return refVariant({"", kNullPath});
        if (name == "ChildCount") return g_variant_new_int32(0);
        if (name == "Locale") return g_variant_new_string(messagesLocale());
        return nullptr;
    };
    if (iface == "org.freedesktop.DBus.Properties") {
        const char *ifaceName = nullptr, *name = nullptr;
        // The type is checked before reading, since g_variant_get() needs a format that fits the
        // value.
        if (method == "Get" && g_variant_is_of_type(params, G_VARIANT_TYPE("(ss)"))) {
            g_variant_get(params, "(&s&s)", &ifaceName, &name);
            if (shortInterfaceName(ifaceName) != "Accessible") return nullptr;
            GVariant *value = accessibleProperty(name);
            return value ? g_variant_new("(v)", value) : nullptr;
        }
        if (method == "GetAll" && g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) {
            g_variant_get(params, "(&s)", &ifaceName);
            GVariantBuilder all;
            g_variant_builder_init(&all, G_VARIANT_TYPE("a{sv}"));
            // For other interfaces GetAll gives an empty dictionary: the accessible no longer has
            // them.
            if (shortInterfaceName(ifaceName) == "Accessible")
                for (const char *n : {"Name", "Description", "HelpText", "AccessibleId", "Parent", "ChildCount", "Locale"})
                    g_variant_builder_add(&all, "{sv}", n, accessibleProperty(n));
            return g_variant_new("(a{sv})", &all);
        }
        return nullptr;
    }
    if (shortInterfaceName(iface) != "Accessible") return nullptr;
    if (method == "GetChildren") return g_variant_new_parsed("(@a(so) [],)");
    if (method == "GetChildAtIndex") return g_variant_new("(@(so))", refVariant({"", kNullPath}));
    if (method == "GetIndexInParent") return g_variant_new("(i)", -1);
    if (method == "GetRelationSet") return g_variant_new_parsed("(@a(ua(so)) [],)");
    if (method == "GetRole") return g_variant_new("(u)", Role::Invalid);
    if (method == "GetRoleName" || method == "GetLocalizedRoleName") return g_variant_new("(s)", roleName(Role::Invalid).c_str());
    // The states are 64 bits sent as two 32-bit words, the lower one first; the defunct bit lies
    // in the lower word.
    if (method == "GetState") return g_variant_new_parsed("([%u, %u],)", guint32(1u << State::Defunct), guint32(0));
    if (method == "GetAttributes") return g_variant_new_parsed("(@a{ss} {},)");
    if (method == "GetApplication") return g_variant_new("(@(so))", refVariant({uniqueName, kRootPath}));
    if (method == "GetInterfaces") return g_variant_new_parsed("(['org.a11y.atspi.Accessible'],)");
    return nullptr;
}

GVariant *Impl::property(const Node &node, bool isRoot, const std::string &iface, const std::string &name) {
    const std::string which = shortInterfaceName(iface);
    if (which == "Accessible") {
        if (name == "Name") {
            std::string text = nameOf(node);
            // The name just read becomes the base for emitNameChange(), so setting the same name
            // again later sends nothing.
            if (!isRoot) nameSnapshots_[ids_[node.get()].id] = text;  // what the reader knows
            return g_variant_new_string(text.c_str());
        }
        if (name == "Description") return g_variant_new_string(isRoot ? "" : descriptionOf(node).c_str());
        if (name == "HelpText") return g_variant_new_string("");
        if (name == "Parent") {
            // The root's parent is the desktop that the registry gave us, and the null reference
            // until that answer is in.
            if (isRoot) return refVariant(desktop_.bus.empty() ? Ref{"", kNullPath} : desktop_);
            return refVariant(refFor(parentOf(node)));
        }
        // Counting goes through childRefs(), so a reader that asks just for the number also gets
        // later additions and removals reported.
        if (name == "ChildCount") return g_variant_new_int32(gint32(childRefs(node, isRoot).size()));
        if (name == "Locale") return g_variant_new_string(messagesLocale());
        if (name == "AccessibleId") {
            // The identifier set for accessibility comes first, then the view's own. Nodes that
            // are not views, such as menu items, have an empty one.
            auto view = std::dynamic_pointer_cast<View>(node);
            return g_variant_new_string(
                view ? foundation::text::repairUTF8(view->accessibilityIdentifier().empty() ? view->identifier() : view->accessibilityIdentifier()).c_str()
                     : "");
        }
        return nullptr;
    }
    if (which == "Application" && isRoot) {
        if (name == "ToolkitName") return g_variant_new_string("appkit");
        if (name == "Version") return g_variant_new_string("1.0");
        if (name == "AtspiVersion") return g_variant_new_string("2.1");
        if (name == "Id") return g_variant_new_int32(applicationId_);
        return nullptr;
    }
    if (isRoot) return nullptr;
    if (which == "Action" && name == "NActions") return g_variant_new_int32(gint32(actionsOf(node).size()));
    if (which == "Text") {
        auto text = textOf(node);
        if (!text) return nullptr;
        // Reading the length or the caret counts as knowing the text: later events describe the
        // difference from this state.
        textSnapshots_[ids_[node.get()].id] = text->text;
        if (name == "CharacterCount") return g_variant_new_int32(characterCount(text->text));
        // A negative caret, for a text without one, is reported as 0.
        if (name == "CaretOffset") return g_variant_new_int32(std::max(0, text->caret));
        return nullptr;
    }
    if (which == "Value") {
        auto value = valueOf(node);
        if (!value) return nullptr;
        if (name == "MinimumValue") return g_variant_new_double(value->minimum);
        if (name == "MaximumValue") return g_variant_new_double(value->maximum);
        if (name == "MinimumIncrement") return g_variant_new_double(value->increment);
        if (name == "CurrentValue") return g_variant_new_double(value->current);
        if (name == "Text") return g_variant_new_string(value->text.c_str());
        return nullptr;
    }
    if (which == "Selection" && name == "NSelectedChildren") {
        int n = 0;
        // Rows without an accessible of their own are left out, as in the list callSelection()
        // builds, so the count fits the indexes that GetSelectedChild takes.
        for (int row : selectedTableRows(node)) n += tableRowNode(node, row) != nullptr;
        return g_variant_new_int32(n);
    }
    if (which == "Table") {
        auto shape = tableShapeOf(node);
        if (!shape) return nullptr;
        if (name == "NRows") return g_variant_new_int32(shape->rows);
        if (name == "NColumns") return g_variant_new_int32(shape->columns);
        if (name == "Caption" || name == "Summary") return refVariant({"", kNullPath});
        // Counts all the selected rows, including those without a node; NSelectedChildren above
        // leaves these out.
        if (name == "NSelectedRows") return g_variant_new_int32(gint32(selectedTableRows(node).size()));
        if (name == "NSelectedColumns") return g_variant_new_int32(0);
    }
    return nullptr;
}

GVariant *Impl::callAccessible(const Node &node, bool isRoot, const std::string &method, GVariant *params) {
    if (method == "GetChildren") {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a(so)"));
        for (auto &ref : childRefs(node, isRoot)) g_variant_builder_add_value(&b, refVariant(ref));
        return g_variant_new("(a(so))", &b);
    }
    if (method == "GetChildAtIndex") {
        gint32 index = 0;
        g_variant_get(params, "(i)", &index);
        // A table's child is found without listing its rows (a reader walks them one by one).
        if (!isRoot && tableShapeOf(node)) {
            // This way gives a number to the one child asked for and leaves the children's
            // snapshot as it was, since the whole list was not handed out.
            Node child = childAtIndex(node, index);
            return g_variant_new("(@(so))", refVariant(child ? refFor(child) : Ref{"", kNullPath}));
        }
        auto refs = childRefs(node, isRoot);
        // An index below zero or past the end gives the null reference and not an error.
        Ref ref = index >= 0 && size_t(index) < refs.size() ? refs[size_t(index)] : Ref{"", kNullPath};
        return g_variant_new("(@(so))", refVariant(ref));
    }
    if (method == "GetIndexInParent") return g_variant_new("(i)", isRoot ? -1 : gint32(indexInParent(node)));
    if (method == "GetRelationSet") return g_variant_new_parsed("(@a(ua(so)) [],)");
    if (method == "GetRole") return g_variant_new("(u)", roleOf(node));
    if (method == "GetRoleName" || method == "GetLocalizedRoleName") return g_variant_new("(s)", roleName(roleOf(node)).c_str());
    if (method == "GetState") {
        StateSet s = statesOf(isRoot ? nullptr : node);
        // Bits 0 to 31 go into the first word and bits 32 to 63 into the second, so state 33 is
        // bit 1 of the second word.
        return g_variant_new_parsed("([%u, %u],)", guint32(s & 0xffffffffu), guint32(s >> 32));
    }
    if (method == "GetAttributes") {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&b, "{ss}", "toolkit", "appkit");
        // For the root node is null, the cast gives null, and the entry is left out.
        if (auto view = std::dynamic_pointer_cast<View>(node); view && !view->identifier().empty())
            g_variant_builder_add(&b, "{ss}", "id", foundation::text::repairUTF8(view->identifier()).c_str());
        if (std::string hint = placeholderOf(node); !hint.empty()) g_variant_builder_add(&b, "{ss}", "placeholder-text", hint.c_str());
        return g_variant_new("(a{ss})", &b);
    }
    if (method == "GetApplication") return g_variant_new("(@(so))", refVariant({uniqueName, kRootPath}));
    if (method == "GetInterfaces") {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&b, "s", "org.a11y.atspi.Accessible");
        if (isRoot) {
            g_variant_builder_add(&b, "s", "org.a11y.atspi.Application");
        } else {
            g_variant_builder_add(&b, "s", "org.a11y.atspi.Component");
            // The list depends on what the node can do now, while introspection shows all the
            // interfaces at each path. A reader therefore has to go by this answer.
            auto i = interfacesOf(node);
            if (i.action) g_variant_builder_add(&b, "s", "org.a11y.atspi.Action");
            if (i.text) g_variant_builder_add(&b, "s", "org.a11y.atspi.Text");
            if (i.editableText) g_variant_builder_add(&b, "s", "org.a11y.atspi.EditableText");
            if (i.value) g_variant_builder_add(&b, "s", "org.a11y.atspi.Value");
            if (i.selection) g_variant_builder_add(&b, "s", "org.a11y.atspi.Selection");
            if (i.table) g_variant_builder_add(&b, "s", "org.a11y.atspi.Table");
        }
        return g_variant_new("(as)", &b);
    }
    return nullptr;
}

GVariant *Impl::callApplication(const std::string &method, GVariant *) {
    if (method == "GetLocale") return g_variant_new("(s)", messagesLocale());
    if (method == "GetApplicationBusAddress") return g_variant_new("(s)", "");
    return nullptr;
}

GVariant *Impl::callComponent(const Node &node, bool isRoot, const std::string &method, GVariant *params) {
    // The root is no single area of the screen: it answers GetExtents with an empty rectangle and
    // refuses the other questions, so node is not null below.
    if (isRoot && method != "GetExtents") return nullptr;
    if (method == "GetExtents") {
        guint32 coordType = 0;
        g_variant_get(params, "(u)", &coordType);
        Rect r = isRoot ? Rect{} : extents(node, coordType);
        return g_variant_new("((iiii))", gint32(r.origin.x), gint32(r.origin.y), gint32(r.size.width), gint32(r.size.height));
    }
    if (method == "GetPosition") {
        guint32 coordType = 0;
        g_variant_get(params, "(u)", &coordType);
        Rect r = extents(node, coordType);
        return g_variant_new("(ii)", gint32(r.origin.x), gint32(r.origin.y));
    }
    if (method == "GetSize") {
        Rect r = extents(node, 0);
        return g_variant_new("(ii)", gint32(r.size.width), gint32(r.size.height));
    }
    if (method == "Contains" || method == "GetAccessibleAtPoint") {
        gint32 x = 0, y = 0;
        guint32 coordType = 0;
        g_variant_get(params, "(iiu)", &x, &y, &coordType);
        auto inside = [&](const Node &n) {
            // The right and bottom edges do not belong to the rectangle: one at x 10 with width
            // 100 holds 10 to 109 but not 110. Neighbours that touch therefore do not both claim a
            // point.
            Rect r = extents(n, coordType);
            return x >= r.minX() && x < r.maxX() && y >= r.minY() && y < r.maxY();
        };
        if (method == "Contains") return g_variant_new("(b)", inside(node));
        std::optional<Node> hit;
        // Goes down one level at a time and remembers the deepest hit. A point that lies in node
        // but in none of its children gives the null reference, not node itself.
        for (Node at = node; at;) {
            Node deeper;
            auto children = childrenOf(at);
            // From the last child to the first, because later ones lie on top of earlier ones.
            // Children that are not showing are passed over even when the point is within their
            // rectangle.
            for (auto it = children.rbegin(); it != children.rend(); ++it)
                if (has(statesOf(*it), State::Showing) && inside(*it)) {
                    deeper = *it;
                    break;
                }
            if (!deeper) break;
            hit = deeper;
            at = deeper;
        }
        return g_variant_new("(@(so))", refVariant(refFor(hit)));
    }
    if (method == "GetLayer") {
        std::uint32_t role = roleOf(node);
        // AT-SPI's numbers for layers: 5 is the popup layer, 7 the window layer and 3 the one for
        // ordinary widgets.
        return g_variant_new("(u)", role == Role::PopupMenu || role == Role::Menu ? 5u : std::dynamic_pointer_cast<Window>(node) ? 7u : 3u);
    }
    if (method == "GetMDIZOrder") return g_variant_new("(n)", gint16(0));
    if (method == "GrabFocus") return g_variant_new("(b)", grabFocus(node));
    if (method == "GetAlpha") return g_variant_new("(d)", 1.0);
    if (method == "ScrollTo") {
        auto view = std::dynamic_pointer_cast<View>(node);
        // Asks for the view's whole area; the kind of alignment the caller wished for is not read.
        // Nodes that are not views answer false.
        if (view) view->scrollRectToVisible(view->bounds());
        return g_variant_new("(b)", view != nullptr);
    }
    if (method == "SetExtents" || method == "SetPosition" || method == "SetSize" || method == "ScrollToPoint")
        return g_variant_new("(b)", FALSE);
    return nullptr;
}

GVariant *Impl::callAction(const Node &node, const std::string &method, GVariant *params) {
    auto actions = actionsOf(node);
    // A menu item's accelerator as the menu shows it ("Ctrl+N").
    auto item = std::dynamic_pointer_cast<MenuItem>(node);
    // Empty for nodes that are not menu items and for items without a key, and then reported as no
    // binding.
    const std::string keys = item && !item->keyEquivalent().empty() ? item->keyEquivalentText() : std::string();
    // Has to come before the index is read: GetActions has no argument, and reading "(i)" from its
    // empty tuple would fail.
    if (method == "GetActions") {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a(sss)"));
        for (auto &a : actions) g_variant_builder_add(&b, "(sss)", a.c_str(), "", keys.c_str());
        return g_variant_new("(a(sss))", &b);
    }
    gint32 index = -1;
    g_variant_get(params, "(i)", &index);
    // An index outside the list gives empty strings below, and DoAction answers false.
    const bool valid = index >= 0 && size_t(index) < actions.size();
    if (method == "GetName" || method == "GetLocalizedName") return g_variant_new("(s)", valid ? actions[size_t(index)].c_str() : "");
    if (method == "GetKeyBinding") return g_variant_new("(s)", valid ? keys.c_str() : "");
    if (method == "GetDescription") return g_variant_new("(s)", "");
    if (method == "DoAction") {
        // True means that the action was accepted, not that it is finished. The state is looked at
        // now, so a disabled control refuses at once.
        const bool ok = valid && has(statesOf(node), State::Enabled);
        // Performed after the answer went out: a press that opens a menu or a modal run does
        // not return until that ends, and the caller waits for the answer meanwhile.
        if (ok)
            foundation::DispatchQueue::main().async([weak = std::weak_ptr<Object>(node), index] {
                if (auto n = weak.lock()) performAction(n, index);
            });
        return g_variant_new("(b)", ok);
    }
    return nullptr;
}

GVariant *Impl::callText(const Node &node, const std::string &method, GVariant *params) {
    auto content = textOf(node);
    if (!content) return nullptr;
    // Each question about the text brings the snapshot up to date. A change the reader has already
    // seen this way is then found equal in diffText() and not sent again.
    textSnapshots_[ids_[node.get()].id] = content->text;
    const std::string &text = content->text;
    // Offsets on the bus count characters and not bytes of UTF-8, so the length comes from
    // characterCount() and not from size().
    const int count = characterCount(text);
    if (method == "GetText") {
        gint32 start = 0, end = 0;
        g_variant_get(params, "(ii)", &start, &end);
        // A negative end means up to the end of the text: (0, -1) gives all of it.
        return g_variant_new("(s)", textRange(text, start, end < 0 ? count : end).c_str());
    }
    if (method == "GetStringAtOffset" || method == "GetTextAtOffset" || method == "GetTextBeforeOffset" ||
        method == "GetTextAfterOffset") {
        gint32 offset = 0;
        guint32 kind = 0;
        g_variant_get(params, "(iu)", &offset, &kind);
        // The two families number their units differently: GetStringAtOffset names a granularity,
        // the older methods a boundary type. Both are mapped to one Granularity before the search.
        Granularity g = method == "GetStringAtOffset" ? granularityOf(kind) : granularityOfBoundary(kind);
        // Which segment is meant, seen from the one that holds the offset: -1 the one before, 0
        // that one, 1 the one after.
        int where = method == "GetTextBeforeOffset" ? -1 : method == "GetTextAfterOffset" ? 1 : 0;
        auto [start, end] = segmentAt(text, offset, g, where);
        return g_variant_new("(sii)", textRange(text, start, end).c_str(), start, end);
    }
    if (method == "GetCharacterAtOffset") {
        gint32 offset = 0;
        g_variant_get(params, "(i)", &offset);
        return g_variant_new("(i)", gint32(codePointAt(text, offset)));
    }
    if (method == "SetCaretOffset") {
        gint32 offset = 0;
        g_variant_get(params, "(i)", &offset);
        // A caret is a selection with both ends at one place.
        return g_variant_new("(b)", setTextSelection(node, offset, offset));
    }
    if (method == "GetAttributeValue") return g_variant_new("(s)", "");
    // No attributes are told apart, so one run with an empty set covers the text from 0 to count,
    // and a reader that goes from run to run ends after the first.
    if (method == "GetAttributes" || method == "GetAttributeRun")
        return g_variant_new_parsed("(@a{ss} {}, %i, %i)", 0, count);
    if (method == "GetDefaultAttributes" || method == "GetDefaultAttributeSet") return g_variant_new_parsed("(@a{ss} {},)");
    if (method == "GetCharacterExtents" || method == "GetRangeExtents") {
        guint32 coordType = 0;
        if (method == "GetCharacterExtents") {
            gint32 offset = 0;
            g_variant_get(params, "(iu)", &offset, &coordType);
        } else {
            gint32 s = 0, e = 0;
            g_variant_get(params, "(iiu)", &s, &e, &coordType);
        }
        // Both questions are answered with the rectangle of the whole element, whichever
        // characters they ask about; the offsets are read to get at the coordinate type behind
        // them.
        Rect r = extents(node, coordType);
        return g_variant_new("(iiii)", gint32(r.origin.x), gint32(r.origin.y), gint32(r.size.width), gint32(r.size.height));
    }
    if (method == "GetOffsetAtPoint") return g_variant_new("(i)", -1);
    // There is one selection or none, and an empty one counts as none. GetSelection then answers
    // (0, 0).
    const bool selected = content->selectionStart != content->selectionEnd;
    if (method == "GetNSelections") return g_variant_new("(i)", selected ? 1 : 0);
    if (method == "GetSelection") return g_variant_new("(ii)", selected ? content->selectionStart : 0, selected ? content->selectionEnd : 0);
    if (method == "AddSelection") {
        gint32 s = 0, e = 0;
        g_variant_get(params, "(ii)", &s, &e);
        // With a single selection there is nothing to add to, so the new range takes the place of
        // the old one.
        return g_variant_new("(b)", setTextSelection(node, s, e));
    }
    if (method == "SetSelection") {
        gint32 i = 0, s = 0, e = 0;
        g_variant_get(params, "(iii)", &i, &s, &e);
        // 0 is the one index a selection can have; the short circuit leaves the text alone for
        // others.
        return g_variant_new("(b)", i == 0 && setTextSelection(node, s, e));
    }
    if (method == "RemoveSelection") {
        // Removing the selection puts both ends at the caret, or at the start when there is none.
        int caret = std::max(0, content->caret);
        return g_variant_new("(b)", setTextSelection(node, caret, caret));
    }
    if (method == "GetBoundedRanges") return g_variant_new_parsed("(@a(iisv) [],)");
    if (method == "ScrollSubstringTo" || method == "ScrollSubstringToPoint") return g_variant_new("(b)", FALSE);
    return nullptr;
}

GVariant *Impl::callEditableText(const Node &node, const std::string &method, GVariant *params) {
    if (!isTextEditable(node)) return nullptr;
    gint32 a = 0, b = 0;
    const char *text = nullptr;
    if (method == "SetTextContents") {
        g_variant_get(params, "(&s)", &text);
        // The range from 0 to -1 stands for the whole text, as the end does in GetText.
        return g_variant_new("(b)", replaceText(node, 0, -1, text));
    }
    if (method == "InsertText") {
        g_variant_get(params, "(i&si)", &a, &text, &b);
        // length counts bytes of text here as in GTK's implementation; a negative one is all of it.
        std::string inserted = text;
        // The cut counts bytes and may fall inside a character, hence the repair. In "né" a length
        // of 2 takes the "n" and the first of the two bytes of "é".
        if (b >= 0 && size_t(b) < inserted.size()) inserted = foundation::text::repairUTF8(inserted.substr(0, size_t(b)));
        // An insertion is the replacement of the empty range at a.
        return g_variant_new("(b)", replaceText(node, a, a, inserted));
    }
    if (method == "DeleteText" || method == "CutText" || method == "CopyText") {
        g_variant_get(params, "(ii)", &a, &b);
        if (method == "DeleteText") return g_variant_new("(b)", replaceText(node, a, b, ""));
        if (method == "CutText") return g_variant_new("(b)", cutText(node, a, b));
        // CopyText has no result in its reply, unlike its neighbours, so the empty tuple says that
        // it was done.
        copyText(node, a, b);
        return g_variant_new("()");
    }
    if (method == "PasteText") {
        g_variant_get(params, "(i)", &a);
        return g_variant_new("(b)", pasteText(node, a));
    }
    return nullptr;
}

GVariant *Impl::callSelection(const Node &node, const std::string &method, GVariant *params) {
    if (!tableShapeOf(node)) return nullptr;
    // Only a table's rows are selected; each question reads the child it asks about.
    std::vector<Node> selected;
    // The selected rows that have a node, in the order of selectedTableRows(). The index of
    // GetSelectedChild and DeselectSelectedChild counts in this list, not among all children.
    for (int row : selectedTableRows(node))
        if (Node child = tableRowNode(node, row)) selected.push_back(child);
    gint32 index = -1;
    // SelectAll and ClearSelection have no argument; index then stays -1 and is not used.
    if (g_variant_is_of_type(params, G_VARIANT_TYPE("(i)"))) g_variant_get(params, "(i)", &index);
    // A child's index is not a row's number, since a table may have children that are not rows.
    // Such a child, or none at all, gives -1.
    auto childRow = [&](int i) {
        Node child = childAtIndex(node, i);
        return child ? tableRowOf(node, child) : -1;
    };
    if (method == "GetSelectedChild")
        return g_variant_new("(@(so))", refVariant(refFor(index >= 0 && size_t(index) < selected.size() ? std::optional<Node>(selected[size_t(index)]) : std::nullopt)));
    if (method == "SelectChild") return g_variant_new("(b)", selectTableRow(node, childRow(index), true));
    if (method == "DeselectChild") return g_variant_new("(b)", selectTableRow(node, childRow(index), false));
    // The index counts among the selected: with rows 2, 5 and 9 selected, index 1 takes row 5 out
    // of the selection.
    if (method == "DeselectSelectedChild")
        return g_variant_new("(b)", index >= 0 && size_t(index) < selected.size() &&
                                        selectTableRow(node, tableRowOf(node, selected[size_t(index)]), false));
    if (method == "IsChildSelected") {
        Node child = childAtIndex(node, index);
        return g_variant_new("(b)", child && has(statesOf(child), State::Selected));
    }
    if (method == "SelectAll") {
        auto table = std::dynamic_pointer_cast<TableView>(node);
        if (table && table->allowsMultipleSelection()) table->selectAll();
        // Tells whether the table allows it: a table for single selection is left as it is and
        // answers false.
        return g_variant_new("(b)", table && table->allowsMultipleSelection());
    }
    if (method == "ClearSelection") {
        if (auto table = std::dynamic_pointer_cast<TableView>(node)) table->deselectAll();
        return g_variant_new("(b)", TRUE);
    }
    return nullptr;
}

GVariant *Impl::callTable(const Node &node, const std::string &method, GVariant *params) {
    auto shape = tableShapeOf(node);
    if (!shape) return nullptr;
    auto rows = selectedTableRows(node);
    gint32 a = -1, b = -1;
    // The methods take two numbers, one or none. Testing the type once here fills a and b for all
    // of them; what was not given stays -1.
    if (g_variant_is_of_type(params, G_VARIANT_TYPE("(ii)")))
        g_variant_get(params, "(ii)", &a, &b);
    else if (g_variant_is_of_type(params, G_VARIANT_TYPE("(i)")))
        g_variant_get(params, "(i)", &a);
    auto isSelected = [&](int row) { return std::find(rows.begin(), rows.end(), row) != rows.end(); };
    // From the index of a child to the number of its row, as callSelection() does it; -1 when the
    // child is not a row.
    auto rowAtIndex = [&](int index) {
        Node child = childAtIndex(node, index);
        return child ? tableRowOf(node, child) : -1;
    };
    if (method == "GetAccessibleAt") {
        Node cell = tableCellAt(node, a, b);
        // A null cell is turned into an empty optional, because refFor() would take a null Node
        // for the application's root.
        return g_variant_new("(@(so))", refVariant(refFor(cell ? std::optional<Node>(cell) : std::nullopt)));
    }
    if (method == "GetIndexAt") {
        Node row = tableRowNode(node, a);
        // The children of a table are rows and not cells, so the cells of one row share the row's
        // index and the column plays no part. This is also why GetColumnAtIndex answers 0 for each
        // child that exists.
        return g_variant_new("(i)", row ? gint32(indexInParent(row)) : -1);
    }
    if (method == "GetRowAtIndex") return g_variant_new("(i)", rowAtIndex(a));
    if (method == "GetColumnAtIndex") return g_variant_new("(i)", childAtIndex(node, a) ? 0 : -1);
    if (method == "GetRowDescription") return g_variant_new("(s)", "");
    if (method == "GetColumnDescription") return g_variant_new("(s)", tableColumnTitle(node, a).c_str());
    if (method == "GetRowExtentAt" || method == "GetColumnExtentAt") return g_variant_new("(i)", 1);
    if (method == "GetColumnHeader") {
        Node header = tableColumnHeader(node, a);
        return g_variant_new("(@(so))", refVariant(refFor(header ? std::optional<Node>(header) : std::nullopt)));
    }
    if (method == "GetRowHeader") return g_variant_new("(@(so))", refVariant({"", kNullPath}));
    if (method == "GetSelectedRows") {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("ai"));
        for (int r : rows) g_variant_builder_add(&builder, "i", r);
        return g_variant_new("(ai)", &builder);
    }
    if (method == "GetSelectedColumns") return g_variant_new_parsed("(@ai [],)");
    // Selection goes by whole rows: for a single cell the row decides, and its column is not
    // looked at.
    if (method == "IsRowSelected" || method == "IsSelected") return g_variant_new("(b)", isSelected(a));
    if (method == "IsColumnSelected") return g_variant_new("(b)", FALSE);
    if (method == "AddRowSelection") return g_variant_new("(b)", selectTableRow(node, a, true));
    if (method == "RemoveRowSelection") return g_variant_new("(b)", selectTableRow(node, a, false));
    if (method == "AddColumnSelection" || method == "RemoveColumnSelection") return g_variant_new("(b)", FALSE);
    if (method == "GetRowColumnExtentsAtIndex") {
        int row = rowAtIndex(a);
        // In order: whether the index is a row, the row, column 0, one row high, one column wide,
        // and whether it is selected. For a child that is no row, the first is false and the row
        // is -1.
        return g_variant_new("(biiiib)", row >= 0, row, 0, 1, 1, row >= 0 && isSelected(row));
    }
    return nullptr;
}

// ---- Main thread: events

bool Impl::wanted(const std::string &event) {
    // A cheap first test without the lock. A change of the flag seen a moment late costs one event
    // at most, so relaxed order is enough.
    if (!anyListener_.load(std::memory_order_relaxed)) return false;
    auto parts = eventParts(event);
    std::lock_guard lock(listenersMutex_);
    for (auto &listener : listeners_) {
        bool match = true;
        // The listener's parts have to be the beginning of the event's. "object:state-changed"
        // takes in "object:state-changed:focused", while a listener with more parts than the event
        // does not match.
        for (size_t k = 0; k < listener.size() && match; ++k) {
            // An empty part ends the comparison with a match: "window:" wants all events of
            // windows, and an empty name wants everything.
            if (listener[k].empty()) break;
            match = k < parts.size() && listener[k] == parts[k];
        }
        if (match) return true;
    }
    return false;
}

void Impl::emit(const Node &node, const char *iface, const char *member, const std::string &event, const std::string &detail,
                int d1, int d2, GVariant *data) {
    if (!data) data = g_variant_new_int32(0);
    // Makes the floating value ours, so the release at the end frees it even when the event has no
    // listener and nothing is sent.
    g_variant_ref_sink(data);
    if (bus_ && wanted(event)) {
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        // May give node its first number. A null node is the root, which is how changes of the
        // application's own list are sent.
        std::string path = pathFor(node);
        g_dbus_connection_emit_signal(bus_, nullptr, path.c_str(), iface, member,
                                      g_variant_new("(siiva{sv})", detail.c_str(), d1, d2, data, &properties), nullptr);
    }
    g_variant_unref(data);
}

void Impl::emitState(const Node &node, const char *state, bool on) {
    // state is written twice: at the end of the event's name for matching listeners, and as the
    // signal's detail for the reader. The first number says on or off.
    emit(node, "org.a11y.atspi.Event.Object", "StateChanged", std::string("object:state-changed:") + state, state, on ? 1 : 0, 0, nullptr);
}

void Impl::emitPropertyChange(const Node &node, const char *property, GVariant *value) {
    emit(node, "org.a11y.atspi.Event.Object", "PropertyChange", std::string("object:property-change:") + property, property, 0, 0,
         value);
}

void Impl::objectDidChange(Object &object, std::string_view property) {
    // Called for property changes all over the application, so with no listener it returns at
    // once. Nothing is collected meanwhile; noteFocus() sets the starting point when the first
    // listener comes.
    if (!anyListener_.load(std::memory_order_relaxed)) return;
    // Properties that can lead to an event in flush(); others are dropped here. A name handled
    // there but missing here would not get that far. std::less<> allows the lookup by string_view
    // without making a string.
    static const std::set<std::string, std::less<>> interesting = {
        "firstResponder", "keyWindow", "mainWindow", "visible", "attachedSheet", "title", "subviews", "hidden",
        "contentView", "documentView", "enabled", "state", "accessibilityLabel", "accessibilityHelp", "toolTip",
        "label", "stringValue", "string", "attributedStringValue", "selectedRange", "selectedRowIndexes", "doubleValue",
        "tracking", "highlightedItem", "selectedTabViewItem", "items", "rows", "tabViewItems", "miniaturized",
        "accessibilityExpanded"};
    if (!interesting.count(property)) return;
    // Expired while the object is still being built or already being destroyed. There is nothing
    // to report then, and no shared pointer can be had.
    auto shared = object.weak_from_this();
    if (shared.expired()) return;
    pending_.emplace_back(shared, std::string(property));
    if (property == "selectedRowIndexes")
        if (auto exposed = exposedNodeFor(shared.lock()); exposed && has(statesOf(exposed), State::Focused))
            focusedSelections_.push_back(exposed);
    // One flush serves all the changes of a round: the first queues it, and the following ones
    // join pending_. Waiting also lets the code that makes the changes finish before the tree is
    // read.
    if (flushScheduled_) return;
    flushScheduled_ = true;
    foundation::DispatchQueue::main().async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->flush();
    });
}

void Impl::flush() {
    // Reset before the work starts, and the lists are moved out, so a change caused while flushing
    // goes into a fresh list and queues a flush of its own.
    flushScheduled_ = false;
    auto pending = std::move(pending_);
    pending_.clear();
    auto focusedSelections = std::move(focusedSelections_);
    focusedSelections_.clear();
    if (!bus_) return;
    std::set<std::pair<const Object *, std::string>> seen;
    std::vector<Node> dirtyChildren;
    bool rootDirty = false, focus = false;
    for (auto &[weak, property] : pending) {
        auto object = weak.lock();
        // Passes over objects that have died since, and repeats: a title set three times is
        // handled once, with the value it has now.
        if (!object || !seen.insert({object.get(), property}).second) continue;
        auto exposed = exposedNodeFor(object);
        // Changes in state, name or text are sent just for nodes that have a number. A reader
        // cannot hold a reference to the others.
        const bool known = exposed && knownId(exposed.get());
        if (auto window = std::dynamic_pointer_cast<Window>(object)) {
            // Whatever changed in a window may have moved the focus. checkFocus() compares before
            // it sends, so asking too often costs no events.
            focus = true;
            if (property == "visible" || property == "attachedSheet" || property == "miniaturized") {
                // A sheet is listed under its parent window and other windows under the
                // application, so that is the list to compare.
                if (auto parent = window->sheetParent()) dirtyChildren.push_back(parent);
                else rootDirty = true;
                if (property == "attachedSheet") dirtyChildren.push_back(window);
                if (property == "visible" && known) emitState(window, "showing", window->isVisible());
            }
            if (property == "title" && known)
                emitPropertyChange(window, "accessible-name", g_variant_new_string(nameOf(window).c_str()));
            continue;
        }
        if (auto menu = std::dynamic_pointer_cast<Menu>(object)) {
            if (property == "tracking") {
                // A menu that opens or closes may change the application's list and that of the
                // menu above it; it also takes or gives back the focus.
                rootDirty = true;
                focus = true;
                if (auto super = menu->supermenu()) dirtyChildren.push_back(super);
            } else if (property == "highlightedItem" || property == "items") {
                focus = true;
                if (property == "items" && knownId(menu.get())) dirtyChildren.push_back(menu);
            }
            continue;
        }
        if (property == "subviews" || property == "contentView" || property == "documentView" || property == "rows" ||
            property == "tabViewItems" || property == "selectedTabViewItem") {
            // Just noted here and compared after the loop. A node noted twice does no harm: the
            // first comparison stores the new list and the second finds no difference.
            if (exposed) dirtyChildren.push_back(exposed);
            if (exposed && property == "subviews") announceNotifications(childrenOf(exposed));
            if (property == "selectedTabViewItem") focus = true;
            continue;
        }
        if (property == "hidden") {
            auto view = std::dynamic_pointer_cast<View>(object);
            // Hiding changes the list of the nearest exposed ancestor, since the superview itself
            // may not be part of the tree.
            if (auto parent = view ? exposedNodeFor(view->superview()) : nullptr) dirtyChildren.push_back(parent);
            if (view && knownId(view.get())) emitState(view, "showing", !view->isHiddenOrHasHiddenAncestor());
            // A notification that existed while hidden has not been announced yet, so this is its
            // moment. The null that an unexposed view gives is passed over there.
            if (view && !view->isHiddenOrHasHiddenAncestor()) announceNotifications({exposedNodeFor(view)});
            focus = true;
            continue;
        }
        if (property == "firstResponder") {
            focus = true;
            continue;
        }
        // The cases above also matter for objects without a number; from here on the events are
        // about exposed itself.
        if (!known) continue;
        const StateSet states = statesOf(exposed);
        if (property == "enabled") {
            emitState(exposed, "enabled", has(states, State::Enabled));
            emitState(exposed, "sensitive", has(states, State::Sensitive));
        } else if (property == "state") {
            emitState(exposed, "checked", has(states, State::Checked));
        } else if (property == "accessibilityExpanded") {
            emitState(exposed, "expandable", has(states, State::Expandable));
            emitState(exposed, "expanded", has(states, State::Expanded));
            emitState(exposed, "collapsed", has(states, State::Collapsed));
        } else if (property == "accessibilityLabel" || property == "title" || property == "label") {
            emitNameChange(exposed);
        } else if (property == "accessibilityHelp" || property == "toolTip") {
            emitPropertyChange(exposed, "accessible-description", g_variant_new_string(descriptionOf(exposed).c_str()));
        } else if (property == "stringValue" || property == "string" || property == "attributedStringValue") {
            diffText(exposed);
            // The name of a label is the text it shows, so a new text is a new name as well.
            if (roleOf(exposed) == Role::Label) emitNameChange(exposed);
        } else if (property == "selectedRange") {
            // The text goes first: typing changes text and selection together, and the caret's new
            // offset makes sense to a reader once it has the new text.
            diffText(exposed);
            if (auto text = textOf(exposed); text && text->caret >= 0) {
                emit(exposed, "org.a11y.atspi.Event.Object", "TextCaretMoved", "object:text-caret-moved", "", text->caret, 0, nullptr);
                if (text->selectionStart != text->selectionEnd)
                    emit(exposed, "org.a11y.atspi.Event.Object", "TextSelectionChanged", "object:text-selection-changed", "", 0, 0, nullptr);
            }
        } else if (property == "selectedRowIndexes") {
            auto table = std::dynamic_pointer_cast<TableView>(object);
            if (!table) continue;
            std::set<int> now(table->selectedRowIndexes().begin(), table->selectedRowIndexes().end());
            // Empty for a table not seen before. The reference stays valid although refFor() below
            // may clear out dead entries, because a std::map leaves its other elements in place.
            auto &before = selectionSnapshots_[*knownId(exposed.get())];
            // A table that sets the selection it already has has nothing to report; one without
            // the focus (a log that follows its newest line) reports nothing either: a reader
            // reads its selection when it gets there.
            if (now == before) continue;
            const bool wasFocused = std::any_of(focusedSelections.begin(), focusedSelections.end(),
                                                [&](const std::weak_ptr<Object> &w) { return w.lock() == exposed; });
            if (!wasFocused && !has(states, State::Focused)) {
                // Stored without a word, so the difference reported once the table has the focus
                // is counted from the current selection and not from an old one.
                before = now;
                continue;
            }
            emit(exposed, "org.a11y.atspi.Event.Object", "SelectionChanged", "object:selection-changed", "", 0, 0, nullptr);
            // With row 2 selected before and row 5 now, row 2 is reported as off and then row 5 as
            // on. Rows without a view are passed over.
            for (int row = 0; row < table->numberOfRows(); ++row) {
                if (bool on = now.count(row) > 0; on != (before.count(row) > 0))
                    if (auto rowView = table->rowViewAtRow(row, false)) {
                        emitState(rowView, "selected", on);
                        // The active row is announced just while the table has the focus now; if
                        // the focus has moved on, this would draw the reader back.
                        if (on && has(states, State::Focused))
                            emit(exposed, "org.a11y.atspi.Event.Object", "ActiveDescendantChanged",
                                 "object:active-descendant-changed", "", 0, 0, refVariant(refFor(Node(rowView))));
                    }
            }
            before = now;
        } else if (property == "doubleValue") {
            if (auto value = valueOf(exposed))
                emitPropertyChange(exposed, "accessible-value", g_variant_new_double(value->current));
        }
    }
    // Lists come before the focus: a window or control that has just appeared is reported as added
    // before it is named as the focus.
    if (rootDirty) diffChildren(nullptr, true);
    for (auto &n : dirtyChildren) diffChildren(n, false);
    if (focus) checkFocus();
}

void Impl::diffChildren(const Node &node, bool isRoot) {
    std::uint64_t key = 0;
    if (!isRoot) {
        auto id = knownId(node.get());
        // Without a number there is no stored list to compare with.
        if (!id) return;
        key = *id;
    }
    auto it = childSnapshots_.find(key);
    // Nobody has asked for the children, so there is no one to correct; the reader gets the
    // current list when it asks.
    if (it == childSnapshots_.end()) return;
    // A copy, because childRefs() on the next line puts the new list in its place. From then on a
    // removed child no longer answers as defunct.
    auto before = it->second;
    auto now = childRefs(node, isRoot);
    Node target = isRoot ? nullptr : node;
    // Compared through sets of paths: a table's list holds every row.
    std::unordered_set<std::string> beforePaths, nowPaths;
    for (auto &ref : before) beforePaths.insert(ref.bus + ref.path);
    for (auto &ref : now) nowPaths.insert(ref.bus + ref.path);
    // From the back, so that an index sent is still right for a reader that removes them one by
    // one. From A, B, C to A, D the events are: C removed at 2, B removed at 1, then D added at 1.
    // A mere change of order sends nothing.
    for (size_t i = before.size(); i-- > 0;)
        if (!nowPaths.count(before[i].bus + before[i].path))
            emit(target, "org.a11y.atspi.Event.Object", "ChildrenChanged", "object:children-changed:remove", "remove", int(i), 0,
                 refVariant(before[i]));
    for (size_t i = 0; i < now.size(); ++i)
        if (!beforePaths.count(now[i].bus + now[i].path))
            emit(target, "org.a11y.atspi.Event.Object", "ChildrenChanged", "object:children-changed:add", "add", int(i), 0,
                 refVariant(now[i]));
}

void Impl::announceNotifications(const std::vector<Node> &nodes) {
    for (auto &node : nodes) {
        if (!node || roleOf(node) != Role::Notification) continue;
        auto view = std::dynamic_pointer_cast<View>(node);
        // Left out of announced_ on purpose, so that it is announced when it is shown later.
        if (view && view->isHiddenOrHasHiddenAncestor()) continue;
        // Clears out notifications that are gone, which keeps the list short.
        std::erase_if(announced_, [](const std::weak_ptr<Object> &w) { return w.expired(); });
        if (std::any_of(announced_.begin(), announced_.end(), [&](const std::weak_ptr<Object> &w) { return w.lock() == node; }))
            continue;
        // Noted before sending. One notification is announced once, even when it is hidden and
        // shown again.
        announced_.push_back(node);
        const std::string text = nameOf(node);
        emitState(node, "showing", true);
        // detail1: how urgently to speak (1 polite: after what is being read).
        emit(node, "org.a11y.atspi.Event.Object", "Announcement", "object:announcement", "", 1, 0, g_variant_new_string(text.c_str()));
    }
}

void Impl::emitNameChange(const Node &node) {
    auto id = knownId(node.get());
    if (!id) return;
    std::string name = nameOf(node);
    // If no name was stored, nobody has read it or been told of it; the entry is made and the
    // event sent. Otherwise the stored name decides.
    auto [it, added] = nameSnapshots_.try_emplace(*id, name);
    if (!added && it->second == name) return;  // set again unchanged (a clock that re-sets its label)
    it->second = name;
    emitPropertyChange(node, "accessible-name", g_variant_new_string(name.c_str()));
}

void Impl::diffText(const Node &node) {
    auto id = knownId(node.get());
    auto text = textOf(node);
    if (!id || !text) return;
    auto it = textSnapshots_.find(*id);
    // With nothing stored the old text counts as empty, and the whole text is reported as
    // inserted.
    std::string before = it == textSnapshots_.end() ? std::string() : it->second;
    if (before == text->text) return;
    auto change = textChange(before, text->text);
    // The removal goes before the insertion, and both name the same start: a reader that applies
    // them in this order to its copy ends up with the new text.
    if (change.removedLength > 0)
        emit(node, "org.a11y.atspi.Event.Object", "TextChanged", "object:text-changed:delete", "delete", change.start,
             change.removedLength, g_variant_new_string(change.removed.c_str()));
    if (change.insertedLength > 0)
        emit(node, "org.a11y.atspi.Event.Object", "TextChanged", "object:text-changed:insert", "insert", change.start,
             change.insertedLength, g_variant_new_string(change.inserted.c_str()));
    // Stored even when no listener wanted the events, so the next difference is counted from here.
    textSnapshots_[*id] = text->text;
}

void Impl::checkFocus() {
    auto key = Application::shared().keyWindow();
    auto previousKey = lastKey_.lock();
    if (key != previousKey) {
        // The old window is left before the new one is entered. It is named just if a reader can
        // know it; one that has been closed and freed locks to null and is passed over.
        if (previousKey && knownId(previousKey.get())) {
            emit(previousKey, "org.a11y.atspi.Event.Window", "Deactivate", "window:deactivate", "", 0, 0,
                 g_variant_new_string(nameOf(previousKey).c_str()));
            emitState(previousKey, "active", false);
        }
        if (key) {
            emit(key, "org.a11y.atspi.Event.Window", "Activate", "window:activate", "", 0, 0, g_variant_new_string(nameOf(key).c_str()));
            emitState(key, "active", true);
        }
        lastKey_ = key;
    }
    Node focused;
    // An open menu takes the keys, so it goes before the key window: first its highlighted item,
    // then the menu itself. Otherwise it is the focused control, then the window, and nothing when
    // there is no key window.
    if (auto menu = Menu::trackingMenu()) {
        focused = menu->highlightedItem();
        if (!focused) focused = menu;
    } else if (key) {
        focused = focusedNodeOf(key);
        if (!focused) focused = key;
    }
    auto previous = lastFocus_.lock();
    // Asked after many kinds of change; most often the focus has stayed, and nothing is sent.
    if (focused == previous) return;
    if (previous && knownId(previous.get())) emitState(previous, "focused", false);
    lastFocus_ = focused;
    if (!focused) return;
    pathFor(focused);  // the focus is known from now on: its later changes are reported
    // Taken on arrival, so the first key typed into a filled field is reported as that change and
    // not as the insertion of the whole text.
    if (auto text = textOf(focused)) textSnapshots_[ids_[focused.get()].id] = text->text;
    emitState(focused, "focused", true);
    // The separate "focus:" event, sent as well for those who listen to it instead of the state
    // change.
    emit(focused, "org.a11y.atspi.Event.Focus", "Focus", "focus:", "", 0, 0, nullptr);
}

void Impl::noteFocus() {
    auto key = Application::shared().keyWindow();
    // Noted as already known, so a reader that starts in the middle of a session gets no late
    // activation of a window that has been in front all along.
    lastKey_ = key;
    Node focused = key ? focusedNodeOf(key) : nullptr;
    if (!focused) focused = key;
    lastFocus_ = focused;
    // Gives the focused node its number, so its changes are reported although the reader has not
    // asked for it yet.
    if (focused) pathFor(focused);
}

void Impl::embedPlug(const View &view, const std::string &plugId) {
    // plugs_ keeps a weak pointer to the view, so a view that no shared_ptr owns cannot hold a
    // plug.
    auto shared = const_cast<View &>(view).sharedAs<Object>();
    if (!shared) return;
    // An empty id takes the plug away; the comparison at the end then reports its root as removed.
    if (plugId.empty()) {
        plugs_.erase(&view);
    } else {
        // The id is a bus name, a colon and a path. The search is for ":/" because a unique name
        // starts with a colon itself: ":1.42:/a/root" splits at 5 into ":1.42" and "/a/root". An
        // id without this mark changes nothing.
        size_t at = plugId.find(":/");
        if (at == std::string::npos) return;
        Ref root{plugId.substr(0, at), plugId.substr(at + 1)};
        plugs_[&view] = {shared, root};
        // The plug's root learns its parent: the view that shows it.
        if (bus_)
            g_dbus_connection_call(bus_, root.bus.c_str(), root.path.c_str(), "org.a11y.atspi.Socket", "Embedded",
                                   g_variant_new("(s)", pathFor(shared).c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000,
                                   nullptr, nullptr, nullptr);
    }
    // Uses the list stored before, so a reader that has listed this view hears of the change.
    // Without a stored list nothing is sent.
    if (anyListener_) diffChildren(shared, false);
}

}  // namespace

void Bridge::start() {
    // A second start() keeps the running connection.
    if (gImpl) return;
    // The variable switches the bridge off when it is exactly "1". No Impl exists then, and the
    // questions below answer false or empty.
    if (const char *off = std::getenv("NO_AT_BRIDGE"); off && std::string(off) == "1") return;
    gImpl = std::make_shared<Impl>();
    // Returns at once: finding the bus and registering happen on the thread, and the handler is
    // told of the result.
    gImpl->launch();
}

void Bridge::stop() {
    // gImpl is emptied before shutdown(), so a state still on its way is recognised as out of
    // date. The local pointer keeps the Impl alive until its thread has been joined, for which
    // this call waits.
    auto impl = std::move(gImpl);
    gImpl.reset();
    if (impl) impl->shutdown();
}

// False here and in foundNoBus() means that the outcome is still open, or that the bridge is not
// running.
bool Bridge::isRegistered() { return gImpl && gImpl->registered; }
bool Bridge::foundNoBus() { return gImpl && gImpl->noBus; }
bool Bridge::isListenedTo(const std::string &event) { return gImpl && gImpl->wanted(event); }
std::string Bridge::busAddress() { return gImpl ? gImpl->address : std::string(); }
std::string Bridge::busName() { return gImpl ? gImpl->uniqueName : std::string(); }

void Bridge::embedPlug(const View &view, const std::string &plugId) {
    if (gImpl) gImpl->embedPlug(view, plugId);
}

// Replaces the handler set before; an empty function takes it away. It is called when the next
// result arrives and not for a state already reached, so a caller that comes late has to ask
// isRegistered() as well.
void Bridge::setStateHandler(std::function<void()> handler) { gStateHandler = std::move(handler); }

bool sessionHasAccessibilityBus() {
    // Works without a running bridge and blocks the caller, with one second as the limit for the
    // question about the address. It tells whether an address is to be had and does not connect to
    // it.
    GCancellable *cancellable = g_cancellable_new();
    bool found = !findAccessibilityBus(cancellable, 1000).empty();
    g_object_unref(cancellable);
    return found;
}

}  // namespace appkit::accessibility
