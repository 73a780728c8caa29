// The desktop's style and reduced motion from a Settings portal of the test's own on a private
// session bus, and from GSettings on a keyfile backend in the test's home (changed by the
// gsettings tool, as the desktop's settings panel would).

#include "platform/system/DesktopAppearanceMonitor.h"

#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/Process.h"
#include "platform/foundation/RunLoop.h"
#include "support/FakeSettingsPortal.h"
#include "support/PrivateBusFixture.h"
#include "support/TempHome.h"
#include "support/UnansweringSocket.h"

using sys::DesktopAppearance;
using sys::DesktopAppearanceMonitor;
using testsupport::FakeSettingsPortal;

namespace {

class DesktopAppearanceMonitorPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
        ASSERT_TRUE(bus.start());
        gsettingsTool = testsupport::requireProgram("gsettings", "libglib2.0-bin");
    }
    void TearDown() override {
        monitor.reset();
        ::unsetenv("GSETTINGS_BACKEND");
    }

    void start() {
        monitor = DesktopAppearanceMonitor::start([this](const DesktopAppearance &a) { told.push_back(a); }, bus.address());
    }
    bool waitForTold(size_t count) {
        return foundation::RunLoop::main().runUntil([&] { return told.size() >= count; }, 10);
    }
    void gsettings(const char *key, const char *value) {
        auto r = foundation::runProcess(gsettingsTool, {"set", "org.gnome.desktop.interface", key, value}, std::nullopt, 10);
        ASSERT_TRUE(r && r->exitStatus == 0) << (r ? r->standardError : "gsettings did not run");
    }

    testsupport::TempHome home;
    testsupport::PrivateBusFixture bus;
    std::string gsettingsTool;
    std::unique_ptr<DesktopAppearanceMonitor> monitor;
    std::vector<DesktopAppearance> told;
};

TEST_F(DesktopAppearanceMonitorPeerTest, ThePortalsColorSchemeAndAnimationsAreFollowed) {
    for (bool readOne : {true, false}) {
        SCOPED_TRACE(readOne ? "ReadOne" : "Read only");
        told.clear();
        FakeSettingsPortal portal(bus.address(), readOne);
        portal.set("org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(1));
        start();
        ASSERT_TRUE(waitForTold(1)) << "the first reading is told";
        EXPECT_EQ(told.back(), (DesktopAppearance{true, false}));
        EXPECT_EQ(monitor->source(), "portal");
        EXPECT_EQ(monitor->current(), (DesktopAppearance{true, false}));

        portal.change("org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(2));
        ASSERT_TRUE(waitForTold(2));
        EXPECT_EQ(told.back(), (DesktopAppearance{false, false}));
        portal.change("org.gnome.desktop.interface", "enable-animations", g_variant_new_boolean(FALSE));
        ASSERT_TRUE(waitForTold(3));
        EXPECT_EQ(told.back(), (DesktopAppearance{false, true}));
        portal.change("org.freedesktop.appearance", "accent-color", g_variant_new_string("blue"));  // nothing to tell
        foundation::RunLoop::main().runUntil([] { return false; }, 0.2);
        EXPECT_EQ(told.size(), 3u);
        monitor.reset();
    }
}

TEST_F(DesktopAppearanceMonitorPeerTest, WithoutAPortalGSettingsDecides) {
    gsettings("color-scheme", "'prefer-dark'");
    start();
    ASSERT_TRUE(waitForTold(1));
    EXPECT_EQ(monitor->source(), "gsettings");
    EXPECT_EQ(monitor->current(), (DesktopAppearance{true, false}));

    // "default" leaves it to the theme's name.
    gsettings("gtk-theme", "'Adwaita-dark'");
    gsettings("color-scheme", "'default'");
    foundation::RunLoop::main().runUntil([] { return false; }, 0.5);
    EXPECT_TRUE(monitor->current().dark);
    gsettings("gtk-theme", "'Adwaita'");
    ASSERT_TRUE(waitForTold(2));
    EXPECT_EQ(told.back(), (DesktopAppearance{false, false}));

    gsettings("enable-animations", "false");
    ASSERT_TRUE(waitForTold(3));
    EXPECT_EQ(told.back(), (DesktopAppearance{false, true}));
}

TEST_F(DesktopAppearanceMonitorPeerTest, APortalWithoutAPreferenceLeavesItToGSettings) {
    gsettings("color-scheme", "'prefer-dark'");
    FakeSettingsPortal portal(bus.address());
    portal.set("org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(0));
    start();
    ASSERT_TRUE(waitForTold(1));
    EXPECT_EQ(monitor->source(), "gsettings");
    EXPECT_TRUE(monitor->current().dark);
}

// A portal that does not answer holds up neither the start nor the first reading (GSettings
// decides), and its answer, when it comes at last, is a change told on the main queue.
TEST_F(DesktopAppearanceMonitorPeerTest, APortalThatDoesNotAnswerHoldsNothingUpAndItsLateAnswerIsTold) {
    gsettings("color-scheme", "'prefer-dark'");
    FakeSettingsPortal portal(bus.address());
    portal.set("org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(2));
    portal.holdAnswers();
    start();
    EXPECT_EQ(monitor->source(), "none") << "start returned before anything was read";
    EXPECT_EQ(monitor->current(), DesktopAppearance{});

    ASSERT_TRUE(waitForTold(1));
    EXPECT_EQ(told.back(), (DesktopAppearance{true, false})) << "GSettings decides while the portal is silent";
    EXPECT_EQ(monitor->source(), "gsettings");
    EXPECT_EQ(portal.heldCalls(), 2u);

    EXPECT_EQ(portal.answerHeldCalls(), 2u);
    ASSERT_TRUE(waitForTold(2));
    EXPECT_EQ(told.back(), (DesktopAppearance{false, false}));
    EXPECT_EQ(monitor->source(), "portal");
}

// A session bus that takes the connection and never answers holds up neither the start, nor the
// first reading (GSettings decides), nor the monitor's end.
TEST_F(DesktopAppearanceMonitorPeerTest, ASessionBusThatDoesNotAnswerHoldsNothingUp) {
    gsettings("color-scheme", "'prefer-dark'");
    testsupport::UnansweringSocket hung(home.root() + "/hung-bus");
    ASSERT_TRUE(hung.isListening());
    monitor = DesktopAppearanceMonitor::start([this](const DesktopAppearance &a) { told.push_back(a); }, hung.address());
    ASSERT_TRUE(waitForTold(1));
    EXPECT_EQ(told.back(), (DesktopAppearance{true, false}));
    EXPECT_EQ(monitor->source(), "gsettings");
    EXPECT_TRUE(hung.hasWaitingConnection());
    monitor.reset();
    EXPECT_FALSE(hung.releasedByDeadline()) << "the monitor waited for the bus";
}

// A portal that answers while the first reading waits makes that reading: told once, with its
// value, and never GSettings' before it.
TEST_F(DesktopAppearanceMonitorPeerTest, APortalThatAnswersLateStillMakesTheFirstReading) {
    gsettings("color-scheme", "'prefer-dark'");
    FakeSettingsPortal portal(bus.address());
    portal.set("org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(2));
    portal.holdAnswers();
    start();
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return portal.heldCalls() == 2; }, 10));
    EXPECT_TRUE(told.empty());
    portal.answerHeldCalls();
    ASSERT_TRUE(waitForTold(1));
    EXPECT_EQ(told.back(), (DesktopAppearance{false, false}));
    EXPECT_EQ(monitor->source(), "portal");
    foundation::RunLoop::main().runUntil([] { return false; }, 2);
    EXPECT_EQ(told.size(), 1u) << "nothing more to tell once the portal answered";
}

}  // namespace
