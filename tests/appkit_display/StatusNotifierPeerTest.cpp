// The status item as a StatusNotifierItem on a private session bus, registered with a tiny
// StatusNotifierWatcher of the test's own.

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/display/DisplayBackend.h"
#include "platform/appkit/display/StatusNotifierItem.h"
#include "platform/foundation/RunLoop.h"
#include "support/AppKitDriver.h"
#include "support/PeerProcess.h"
#include "support/SecretServiceFixture.h"
#include "support/UnansweringSocket.h"
#include "support/XvfbDisplay.h"

using namespace appkit;
using appkit::display::StatusNotifierItem;

namespace {

// GDBus checks incoming calls against this description before they reach FakeWatcher::call, so a
// call with another method name or signature is refused by GLib. That is why call() can read its
// one string argument without looking at the method name.
constexpr const char *kWatcherXML = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  </interface>
</node>)xml";

// Owns org.kde.StatusNotifierWatcher and records the items that register.
class FakeWatcher {
public:
    // holdReplies: registrations are recorded but not answered until releaseReplies().
    explicit FakeWatcher(const std::string &address, bool holdReplies = false) : holding_(holdReplies) {
        GError *e = nullptr;
        // A connection of this watcher's own rather than GLib's shared one, so the destructor can
        // close it without touching other users of the bus. The MESSAGE_BUS_CONNECTION flag makes
        // GDBus say hello to the bus and get a unique name, which RequestName below depends on.
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &e);
        // On failure the remaining pointers stay null and no thread is started; the destructor
        // checks for that, and the test carries the recorded failure.
        if (!connection_) {
            ADD_FAILURE() << e->message;
            g_error_free(e);
            return;
        }
        node_ = g_dbus_node_info_new_for_xml(kWatcherXML, nullptr);
        // The watcher answers from its own context and thread, because the test thread is often
        // blocked in a synchronous call or busy with the main run loop.
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        static const GDBusInterfaceVTable vtable = {&FakeWatcher::call, &FakeWatcher::property, nullptr, {}};
        // GDBus delivers an object's calls to the context that is thread-default at the moment of
        // registration. Without this push they would go to the default context and not to thread_.
        g_main_context_push_thread_default(context_);
        g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node_->interfaces[0], &vtable, this, nullptr, nullptr);
        g_main_context_pop_thread_default(context_);
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
        // The name is requested last, when the object is registered and its thread started, so an
        // item that reacts to the name's appearance finds something to answer it.
        GVariant *r = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        EXPECT_NE(r, nullptr);
        if (r) g_variant_unref(r);
    }
    ~FakeWatcher() {
        // Held calls are answered first, while the connection is still open to carry the replies.
        releaseReplies();
        if (loop_) {
            // Quit from inside the loop: a quit before the thread entered it would be lost.
            GSource *stop = g_idle_source_new();
            g_source_set_callback(stop, [](gpointer l) { g_main_loop_quit(static_cast<GMainLoop *>(l)); return G_SOURCE_REMOVE; }, loop_, nullptr);
            g_source_attach(stop, context_);
            g_source_unref(stop);
            // Joining before anything is freed guarantees that no callback is still using this
            // object or its loop.
            thread_.join();
            g_main_loop_unref(loop_);
        }
        if (connection_) {
            // Closing the connection makes the bus give up the watcher's name. Tests that end a
            // watcher's scope rely on this to show the item that its host has left.
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        if (node_) g_dbus_node_info_unref(node_);
        if (context_) g_main_context_unref(context_);
    }
    std::vector<std::string> registered() {
        // Returns a copy made under the lock, since the watcher's thread may append while the test
        // compares.
        std::lock_guard<std::mutex> guard(lock_);
        return registered_;
    }
    GDBusConnection *connection() const { return connection_; }
    void releaseReplies() {
        std::vector<GDBusMethodInvocation *> held;
        {
            // Clearing the flag and emptying the list in one locked step leaves no gap: a
            // registration arriving later sees holding_ false and is answered directly by call().
            // A second release finds an empty list and does nothing.
            std::lock_guard<std::mutex> guard(lock_);
            holding_ = false;
            held.swap(held_);
        }
        // Returning a value consumes the invocation, so each one may be answered only once; the
        // swap above took them out of held_ for that reason.
        for (auto *invocation : held) g_dbus_method_invocation_return_value(invocation, nullptr);
    }

private:
    // Runs on thread_. The name is recorded before the reply goes out, so once an item has its
    // answer, registered() already contains it.
    static void call(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *, GVariant *parameters,
                     GDBusMethodInvocation *invocation, gpointer data) {
        auto *self = static_cast<FakeWatcher *>(data);
        const gchar *service = nullptr;
        // The & in the format borrows the string from parameters instead of copying it; push_back
        // makes the copy that outlives the call.
        g_variant_get(parameters, "(&s)", &service);
        {
            std::lock_guard<std::mutex> guard(self->lock_);
            self->registered_.push_back(service);
            if (self->holding_) {
                self->held_.push_back(invocation);
                return;
            }
        }
        // A null value stands for an empty reply, which fits a method declared without output
        // arguments.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    // Only one property is declared in the XML, so the name needs no check: a host is reported as
    // present.
    static GVariant *property(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *, GError **, gpointer) {
        return g_variant_new_boolean(TRUE);
    }

    GDBusConnection *connection_ = nullptr;
    GDBusNodeInfo *node_ = nullptr;
    GMainContext *context_ = nullptr;
    GMainLoop *loop_ = nullptr;
    std::thread thread_;
    // Guards registered_, holding_ and held_, which both the test thread and the watcher's thread
    // touch.
    std::mutex lock_;
    std::vector<std::string> registered_;
    bool holding_ = false;
    // Invocations still owed an answer; releaseReplies() or the destructor settles them.
    std::vector<GDBusMethodInvocation *> held_;
};

bool waitForRegistration(const StatusNotifierItem &sni) {
    // The main run loop is turned while waiting, and the result is false if the limit passes
    // first, so callers assert on it.
    return foundation::RunLoop::main().runUntil([&] { return sni.isRegistered(); }, 10);
}

class StatusNotifierPeerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(bus.start([] { return true; })); }
    // Runs after the test body's locals are gone, so items and watchers close their connections
    // while the bus is still up.
    void TearDown() override { bus.stop(); }

    // Calls method on the item from the watcher's connection; returns the D-Bus error, "" on success.
    std::string callItem(FakeWatcher &watcher, const StatusNotifierItem &sni, const char *interface, const char *method,
                         GVariant *parameters, GVariant **reply = nullptr) {
        GError *e = nullptr;
        // This blocks the test thread for up to 3000 ms, so the item has to reply without the main
        // run loop being turned. What the call sets off there is awaited afterwards with runUntil.
        // The floating parameters are consumed by the call.
        GVariant *r = g_dbus_connection_call_sync(watcher.connection(), sni.serviceName().c_str(), StatusNotifierItem::kObjectPath,
                                                  interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &e);
        if (!r) {
            std::string message = e->message;
            g_error_free(e);
            // An empty message is replaced so that "" can mean nothing but success.
            return message.empty() ? "error" : message;
        }
        // With a reply pointer the caller owns the variant and must unref it; on failure the
        // pointer is left untouched.
        if (reply)
            *reply = r;
        else
            g_variant_unref(r);
        return "";
    }

    testsupport::SecretServiceFixture bus;
    appkit_test::AppKitScope scope;
};

}  // namespace

TEST_F(StatusNotifierPeerTest, TheItemRegistersAndActivateRunsItsAction) {
    // The watcher exists before the item, so this covers registration with a host that is already
    // there.
    FakeWatcher watcher(bus.address());
    auto item = StatusBar::system().statusItemWithLength(StatusItemLength::Square);
    int activated = 0;
    item->button()->setAction(Action("toggle:", [&](Object *) { ++activated; }));
    item->button()->setToolTip("Tallowgate");
    item->button()->setImage(appkit_test::dotTemplateImage());

    std::string error;
    auto sni = StatusNotifierItem::create(item, bus.address(), &error);
    ASSERT_NE(sni, nullptr) << error;
    ASSERT_TRUE(waitForRegistration(*sni));
    EXPECT_EQ(watcher.registered(), std::vector<std::string>{sni->serviceName()});

    EXPECT_EQ(callItem(watcher, *sni, "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 10, 10)), "");
    EXPECT_TRUE(foundation::RunLoop::main().runUntil([&] { return activated == 1; }));

    // The icon: the template image drawn dark on the light appearance, at 22 and 44 pixels.
    GVariant *reply = nullptr;
    ASSERT_EQ(callItem(watcher, *sni, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconPixmap"), &reply), "");
    GVariant *value = nullptr;
    // Properties.Get wraps its result in a variant; "v" unwraps it and hands over a new reference.
    // Inside is an array with one entry per icon size.
    g_variant_get(reply, "(v)", &value);
    ASSERT_EQ(g_variant_n_children(value), 2u);
    gint32 w = 0, h = 0;
    GVariant *bytes = nullptr;
    // The @ay takes the pixel bytes as a variant with its own reference, released below along with
    // value and reply.
    g_variant_get_child(value, 0, "(ii@ay)", &w, &h, &bytes);
    EXPECT_EQ(w, 22);
    EXPECT_EQ(h, 22);
    gsize n = 0;
    // The pointer reaches into bytes and is valid only as long as that variant is, so the unrefs
    // come after the last pixel check.
    auto *argb = static_cast<const std::uint8_t *>(g_variant_get_fixed_array(bytes, &n, 1));
    ASSERT_EQ(n, 22u * 22u * 4u);
    // Four bytes per pixel, row by row: row 11, column 11 is pixel 11 * 22 + 11 = 253, at byte
    // 1012. Its first byte is the alpha, the next three the colour.
    const std::uint8_t *centre = argb + (11 * 22 + 11) * 4;
    EXPECT_EQ(centre[0], 255) << "opaque in the middle of the circle";
    EXPECT_LT(centre[1] + centre[2] + centre[3], 60) << "template drawn dark";
    EXPECT_EQ(argb[3], 0) << "transparent corner (alpha first)";
    g_variant_unref(bytes);
    g_variant_unref(value);
    g_variant_unref(reply);
    StatusBar::system().removeStatusItem(item);
}

TEST_F(StatusNotifierPeerTest, ContextMenuOpensTheItemsMenuAndBadCallsAreRefused) {
    FakeWatcher watcher(bus.address());
    auto item = StatusBar::system().statusItemWithLength(StatusItemLength::Square);
    int quit = 0;
    auto menu = Menu::make("Status");
    menu->addItemWithTitle("Quit", Action("quit:", [&](Object *) { ++quit; }));
    item->setMenu(menu);
    std::string error;
    auto sni = StatusNotifierItem::create(item, bus.address(), &error);
    ASSERT_NE(sni, nullptr) << error;
    ASSERT_TRUE(waitForRegistration(*sni));
    std::vector<std::pair<int, int>> positions;
    // Records where the menu is asked to open, so the coordinates sent over the bus can be
    // compared with those that arrive.
    sni->onMenuPosition = [&](int x, int y) { positions.push_back({x, y}); };

    // Wrong signatures and unknown methods: refused, nothing runs.
    EXPECT_NE(callItem(watcher, *sni, "org.kde.StatusNotifierItem", "ContextMenu", g_variant_new("(s)", "x")), "");
    EXPECT_NE(callItem(watcher, *sni, "org.kde.StatusNotifierItem", "Explode", g_variant_new("(ii)", 1, 2)), "");
    // The predicate never holds, so the loop simply runs out its limit, giving a wrongly accepted
    // call the chance to open a menu before the check.
    foundation::RunLoop::main().runUntil([] { return false; }, 0.2);
    EXPECT_TRUE(scope.responder->menusSeen().empty());

    // The choice is set up before the call because the menu opens, and is answered, while runUntil
    // turns the loop below.
    scope.responder->chooseMenuItems({"Quit"});
    EXPECT_EQ(callItem(watcher, *sni, "org.kde.StatusNotifierItem", "ContextMenu", g_variant_new("(ii)", 700, 5)), "");
    EXPECT_TRUE(foundation::RunLoop::main().runUntil([&] { return quit == 1; }));
    EXPECT_EQ(scope.responder->menusSeen(), std::vector<std::string>{"Status"});
    EXPECT_EQ(positions, (std::vector<std::pair<int, int>>{{700, 5}}));
    StatusBar::system().removeStatusItem(item);
}

// Without a watcher the item says so; a watcher that comes later (a panel started or restarted)
// gets the item without anything asked of it.
TEST_F(StatusNotifierPeerTest, WithoutAWatcherTheItemWaitsAndRegistersWithEveryWatcherThatComes) {
    auto item = StatusBar::system().statusItemWithLength(StatusItemLength::Square);
    std::string error;
    auto sni = StatusNotifierItem::create(item, bus.address(), &error);
    ASSERT_NE(sni, nullptr) << error;
    std::vector<bool> answers;
    // Setting the handler after create() still catches the first answer, which is awaited by
    // running the main loop below.
    sni->onHostChange = [&](bool registered) { answers.push_back(registered); };
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return !answers.empty(); }, 10));
    EXPECT_EQ(answers, std::vector<bool>{false});
    EXPECT_FALSE(sni->isRegistered());

    // The second round shows that losing a watcher does not end the waiting: each round's watcher
    // starts with an empty list and must receive exactly one registration under the same service
    // name.
    for (int panel = 1; panel <= 2; ++panel) {
        SCOPED_TRACE(panel);
        {
            FakeWatcher watcher(bus.address());
            ASSERT_TRUE(waitForRegistration(*sni));
            EXPECT_EQ(watcher.registered(), std::vector<std::string>{sni->serviceName()});
        }
        // The panel went away with its watcher.
        ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return !sni->isRegistered(); }, 10));
    }
    StatusBar::system().removeStatusItem(item);
}

// The watcher may be slow to answer: making the item does not wait for it.
TEST_F(StatusNotifierPeerTest, CreatingTheItemDoesNotWaitForTheWatcher) {
    FakeWatcher watcher(bus.address(), true);
    auto item = StatusBar::system().statusItemWithLength(StatusItemLength::Square);
    std::string error;
    auto sni = StatusNotifierItem::create(item, bus.address(), &error);
    ASSERT_NE(sni, nullptr) << error;
    // The watcher records a call before withholding its reply, so a non-empty list proves the
    // request arrived while the item is still without an answer.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return !watcher.registered().empty(); }, 10));
    EXPECT_FALSE(sni->isRegistered()) << "asked but not answered yet";
    watcher.releaseReplies();
    EXPECT_TRUE(waitForRegistration(*sni));
    StatusBar::system().removeStatusItem(item);
}

// A session bus that takes the connection and never answers (a socket in the test's folder that
// nobody serves): making the item gives up within its bound and says why, so the launch that
// makes it goes on without a status item instead of waiting for good.
TEST_F(StatusNotifierPeerTest, ABusThatNeverAnswersCostsABoundedWait) {
    testsupport::TempFolder folder("tallowgate-hung-bus");
    testsupport::UnansweringSocket hung(folder.file("bus"), 20);
    ASSERT_TRUE(hung.isListening());
    auto item = StatusBar::system().statusItemWithLength(StatusItemLength::Square);
    std::string error;
    EXPECT_EQ(StatusNotifierItem::create(item, hung.address(), &error), nullptr);
    // Released only after create() has returned, so releasedByDeadline() tells which came first:
    // create() giving up or the socket's own limit.
    hung.release();
    EXPECT_FALSE(hung.releasedByDeadline()) << "making the item waited on the bus until the socket gave up";
    EXPECT_NE(error.find("the session bus cannot be reached"), std::string::npos) << error;
    StatusBar::system().removeStatusItem(item);
}

// On the display: the watcher's answer comes later; without a tray the one line about the
// invisible item waits for it, and a watcher that comes afterwards shows the item.
TEST_F(StatusNotifierPeerTest, OnTheDisplayTheItemGoesToTheWatcherWhenItComes) {
    testsupport::XvfbDisplay xvfb;
    ASSERT_TRUE(xvfb.start());
    std::vector<std::string> logged;
    // The handler refers to the local vector, so it has to be taken off again before the test
    // returns.
    setLogHandler([&](const std::string &line) { logged.push_back(line); });
    const char *saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // A copy, because setenv may invalidate the string getenv returned; afterwards saved serves
    // only to tell whether the variable was set at all.
    const std::string keep = saved ? saved : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    auto item = StatusBar::system().statusItemWithLength(StatusItemLength::Square);
    auto backend = appkit::display::connectDisplay(xvfb.name());
    ASSERT_NE(backend, nullptr);
    auto invisibleLines = [&] {
        return std::count_if(logged.begin(), logged.end(),
                             [](const std::string &l) { return l.find("status item is not visible") != std::string::npos; });
    };
    // No watcher owns the name yet, so the line has to appear on its own, and exactly once.
    EXPECT_TRUE(foundation::RunLoop::main().runUntil([&] { return invisibleLines() == 1; }, 10));
    EXPECT_EQ(backend->statusItemHost(), "");
    {
        FakeWatcher watcher(bus.address());
        EXPECT_TRUE(foundation::RunLoop::main().runUntil([&] { return backend->statusItemHost() == "StatusNotifierItem"; }, 10));
        EXPECT_EQ(watcher.registered().size(), 1u);
    }
    // Still one: the watcher's arrival did not log the line a second time.
    EXPECT_EQ(invisibleLines(), 1);
    StatusBar::system().removeStatusItem(item);
    // The backend goes before the log handler and the bus address are put back, so its shutdown
    // still runs under the test's settings.
    backend->disconnect();
    backend.reset();
    setLogHandler(nullptr);
    if (saved) ::setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}
