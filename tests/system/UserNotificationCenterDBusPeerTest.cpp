// The desktop-notification backend against a notification server of the test's own on a private
// session bus.

#include "support/WaitFor.h"
#include "platform/system/UserNotificationCenterDBus.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/FakeBusService.h"
#include "support/FakeNotificationServer.h"
#include "platform/system/DBusThread.h"
#include "support/PrivateBusFixture.h"
#include "support/TempHome.h"
#include "support/UnansweringSocket.h"

using testsupport::FakeBusService;

namespace {

using testsupport::notifications::kInterface;
using testsupport::notifications::kPath;

using testsupport::FakeNotificationServer;

using testsupport::waitFor;

// gtest builds a new fixture object for each test, so every test has a bus and a home of its own
// and cannot see the servers or centres of another. The home is declared first: it is made before
// the bus and outlives it.
class UserNotificationCenterDBusPeerTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps gtest from running the test body, so no test asks for the
    // address of a bus that did not start.
    void SetUp() override { ASSERT_TRUE(bus.start()); }

    // Delivers one request and waits for its answer; the error, if any.
    std::optional<foundation::Error> deliver(sys::UserNotificationCenter &centre, const std::string &title,
                                             const std::string &body, const std::string &identifier = "tallowgate-1") {
        // result is a plain object while the callback runs on another thread. It is written before
        // answered is set, so a wait that has seen true reads the finished value.
        std::atomic<bool> answered{false};
        std::optional<foundation::Error> result;
        centre.addNotificationRequest({identifier, title, body}, [&](std::optional<foundation::Error> error) {
            result = error;
            answered = true;
        });
        EXPECT_TRUE(waitFor([&] { return answered.load(); }));
        return result;
    }

    testsupport::TempHome home;
    testsupport::PrivateBusFixture bus;
};

// The bus works but nobody on it offers notifications, so the centre is made as usual and the lack
// shows only in its answers.
TEST_F(UserNotificationCenterDBusPeerTest, WithoutAServerTheCentreIsDeniedAndDeliversNothing) {
    auto centre = sys::DBusUserNotificationCenter::create(bus.address());
    ASSERT_NE(centre, nullptr);
    const auto caller = std::this_thread::get_id();

    std::atomic<bool> answered{false}, offCaller{false};
    // Starts as the opposite of what is expected, so that Denied can only have come from the
    // callback. granted below starts as true for the same reason.
    auto status = sys::NotificationAuthorizationStatus::Authorized;
    centre->getNotificationSettings([&](sys::NotificationAuthorizationStatus s) {
        status = s;
        // Needs both halves: a callback on the bus thread would also differ from the caller and
        // pass the first comparison alone.
        offCaller = std::this_thread::get_id() != caller && !sys::DBusThread::shared().isCurrent();
        answered = true;
    });
    ASSERT_TRUE(waitFor([&] { return answered.load(); }));
    EXPECT_EQ(status, sys::NotificationAuthorizationStatus::Denied);
    EXPECT_TRUE(offCaller.load()) << "answers come on the centre's queue, neither the caller's nor the bus thread";

    std::atomic<bool> granted{true};
    // Must be cleared before the next request; still true from the first answer, it would end the
    // second wait at once.
    answered = false;
    centre->requestAuthorization(true, true, [&](bool g, std::optional<foundation::Error>) {
        granted = g;
        answered = true;
    });
    ASSERT_TRUE(waitFor([&] { return answered.load(); }));
    EXPECT_FALSE(granted.load());

    EXPECT_TRUE(deliver(*centre, "Title", "Body").has_value());
}

TEST_F(UserNotificationCenterDBusPeerTest, ShowsAsTallowgateForeverAndEscapesOnlyForMarkupServers) {
    // The same text is sent in both cases and only the capabilities differ. With "body-markup", &
    // becomes &amp;, < becomes &lt; and > becomes &gt;, while the quotes stay; without it the body
    // arrives exactly as given.
    struct Case {
        std::vector<std::string> capabilities;
        std::string expectedBody;
    } cases[] = {
        {{"body", "body-markup", "actions"}, "The proxy connection \"R&amp;D &lt;b&gt;\" connected."},
        {{"body"}, "The proxy connection \"R&D <b>\" connected."},
    };
    for (const auto &c : cases) {
        // The number of capabilities tells the cases apart in a failure message: 3 is the markup
        // server, 1 the plain one.
        SCOPED_TRACE(c.capabilities.size());
        // The server is on the bus before the centre is made. Both end with the iteration, the
        // centre first, so the next case begins with a new pair.
        FakeNotificationServer server(bus.address(), c.capabilities);
        auto centre = sys::DBusUserNotificationCenter::create(bus.address());
        ASSERT_NE(centre, nullptr);

        std::atomic<bool> answered{false};
        auto status = sys::NotificationAuthorizationStatus::Denied;
        centre->getNotificationSettings([&](sys::NotificationAuthorizationStatus s) {
            status = s;
            answered = true;
        });
        ASSERT_TRUE(waitFor([&] { return answered.load(); }));
        EXPECT_EQ(status, sys::NotificationAuthorizationStatus::Authorized);

        // This one goes out under deliver's default identifier "tallowgate-1" and the next as
        // "tallowgate-2": equal texts, different identifiers.
        EXPECT_FALSE(deliver(*centre, "Secure Connection Successful", "The proxy connection \"R&D <b>\" connected.")
                         .has_value());
        EXPECT_FALSE(deliver(*centre, "Secure Connection Successful", "The proxy connection \"R&D <b>\" connected.",
                             "tallowgate-2")
                         .has_value());
        auto shown = server.shown();
        ASSERT_EQ(shown.size(), 2u) << "two notifications with the same texts are both shown";
        for (const auto &s : shown) {
            EXPECT_EQ(s.appName, "Tallowgate");
            // Zero asks the server for a new notification. The ID of an earlier one would make the
            // second take its place instead of standing beside it.
            EXPECT_EQ(s.replaces, 0u);
            // In the notification protocol -1 leaves the display time to the server's own
            // settings.
            EXPECT_EQ(s.expire, -1);
            EXPECT_EQ(s.title, "Secure Connection Successful") << "the title is plain text";
            EXPECT_EQ(s.body, c.expectedBody);
        }
    }
}

TEST_F(UserNotificationCenterDBusPeerTest, ActionsAndClosesOfTheServerReachTheCentreQueueOnly) {
    FakeNotificationServer server(bus.address(), {"body", "actions"});
    auto centre = sys::DBusUserNotificationCenter::create(bus.address());
    ASSERT_NE(centre, nullptr);
    std::mutex mutex;
    std::vector<std::string> actions;
    // Starts true and is only ever cleared, so a single call on the bus thread is remembered to
    // the end of the test.
    std::atomic<bool> offBusThread{true};
    centre->setActionHandler([&](const std::string &identifier, const std::string &key) {
        if (sys::DBusThread::shared().isCurrent()) offBusThread = false;
        // The handler fills the list on the centre's queue while the test thread polls it, so both
        // sides take the mutex.
        std::lock_guard lock(mutex);
        actions.push_back(identifier + " " + key);
    });
    // The signals below name notifications by the server's numbers, and the centre has to turn
    // these back into identifiers: 41 into tallowgate-A, 42 into tallowgate-B.
    ASSERT_FALSE(deliver(*centre, "T", "B", "tallowgate-A").has_value());  // server id 41
    ASSERT_FALSE(deliver(*centre, "T", "B", "tallowgate-B").has_value());  // server id 42
    EXPECT_EQ(centre->shownIdentifiers().size(), 2u);

    // A bystander's look-alike signal is not the server's.
    FakeBusService bystander(bus.address());
    // Path, interface, signal name and ID 41 are all valid; only the sender is wrong. Had it been
    // accepted, "tallowgate-A forged" would be in the list compared at the end.
    bystander.emit(kPath, kInterface, "ActionInvoked", g_variant_new("(us)", 41u, "forged"));
    server.emit("ActionInvoked", g_variant_new("(us)", 42u, "default"));
    server.emit("ActionInvoked", g_variant_new("(us)", 99u, "default"));  // not one of ours
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return !actions.empty();
    }));
    // Sent after the action with ID 99 by the same server, and the bus keeps one sender's order.
    // Closing 41 must remove tallowgate-A alone.
    server.emit("NotificationClosed", g_variant_new("(uu)", 41u, 2u));
    ASSERT_TRUE(waitFor([&] { return centre->shownIdentifiers().size() == 1; }));
    EXPECT_EQ(centre->shownIdentifiers(), std::vector<std::string>{"tallowgate-B"});
    // Held until the test ends, since the handler is still installed while the list is compared.
    std::lock_guard lock(mutex);
    EXPECT_EQ(actions, std::vector<std::string>{"tallowgate-B default"});
    EXPECT_TRUE(offBusThread.load());
}

// A session bus that takes the connection and never answers holds up neither the centre's making
// (at launch) nor the bus thread, which every other bus user shares; what was asked meanwhile is
// answered once the bus fails.
TEST(UserNotificationCenterDBusTest, ASessionBusThatDoesNotAnswerHoldsUpNeitherTheLaunchNorTheBusThread) {
    testsupport::TempHome home;
    testsupport::UnansweringSocket hung(home.root() + "/hung-bus");
    ASSERT_TRUE(hung.isListening());
    auto centre = sys::DBusUserNotificationCenter::create(hung.address());
    ASSERT_NE(centre, nullptr);
    // Makes sure the centre's connection is really pending, so the checks that follow run during
    // the hang and not before it.
    ASSERT_TRUE(waitFor([&] { return hung.hasWaitingConnection(); }));
    // An empty job for the bus thread while the connection hangs. Had it been held up until the
    // socket let go by itself, releasedByDeadline() below would tell.
    sys::DBusThread::shared().run([] {});
    std::atomic<bool> answered{false};
    std::atomic<sys::NotificationAuthorizationStatus> status{sys::NotificationAuthorizationStatus::Authorized};
    centre->getNotificationSettings([&](sys::NotificationAuthorizationStatus s) {
        status = s;
        answered = true;
    });
    EXPECT_FALSE(hung.releasedByDeadline()) << "the centre or the bus thread waited for the bus";
    // Checked before release(): the request is still open while the bus is silent, neither refused
    // early nor lost.
    EXPECT_FALSE(answered.load());
    hung.release();
    ASSERT_TRUE(waitFor([&] { return answered.load(); }));
    EXPECT_EQ(status.load(), sys::NotificationAuthorizationStatus::Denied);
}

TEST(UserNotificationCenterDBusTest, NoSessionBusGivesNoCentre) {
    testsupport::TempHome home;  // no DBUS_SESSION_BUS_ADDRESS, an empty runtime folder
    std::string error;
    EXPECT_EQ(sys::DBusUserNotificationCenter::create({}, &error), nullptr);
    EXPECT_FALSE(error.empty());
    // Nothing listens at this path, so connecting fails at once and create() gives null, unlike
    // the hung socket above, where the connection is taken and a centre is returned.
    EXPECT_EQ(sys::DBusUserNotificationCenter::create("unix:path=" + home.root() + "/absent", &error), nullptr);
}

}  // namespace
