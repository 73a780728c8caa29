// KDE's proxy settings and the signal that makes running KDE programs read them again, on a private
// session bus of the test's own, and on a session bus that takes the connection and never answers.

#include "platform/system/DesktopProxySettings.h"

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/FileWriting.h"
#include "platform/system/DBusThread.h"
#include "support/FakeBusService.h"
#include "support/PrivateBusFixture.h"
#include "support/TempHome.h"
#include "support/UnansweringSocket.h"
#include "support/WaitFor.h"

namespace {

class DesktopProxySettingsPeerTest : public testsupport::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
        ::setenv("GSETTINGS_BACKEND", "keyfile", 1);  // the test home's, never the user's dconf
    }
    void TearDown() override {
        ::unsetenv("XDG_CURRENT_DESKTOP");
        ::unsetenv("GSETTINGS_BACKEND");
        TempHomeTest::TearDown();
    }
    std::string kioslaverc() { return *foundation::readFile(sys::DesktopProxySettings::kioslavercPath()); }
};

TEST_F(DesktopProxySettingsPeerTest, RunningKDEProgramsAreToldToReadTheSettingsAgain) {
    testsupport::PrivateBusFixture bus;
    ASSERT_TRUE(bus.start());
    testsupport::FakeBusService listener(bus.address());
    std::mutex mutex;
    std::vector<std::string> told;
    guint subscription = 0;
    sys::DBusThread::shared().run([&] {
        subscription = g_dbus_connection_signal_subscribe(
            listener.connection(), nullptr, "org.kde.KIO.Scheduler", "reparseSlaveConfiguration", "/KIO/Scheduler",
            nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *member, GVariant *, gpointer data) {
                auto *seen = static_cast<std::pair<std::mutex *, std::vector<std::string> *> *>(data);
                std::lock_guard lock(*seen->first);
                seen->second->push_back(member);
            },
            new std::pair<std::mutex *, std::vector<std::string> *>(&mutex, &told),
            [](gpointer data) { delete static_cast<std::pair<std::mutex *, std::vector<std::string> *> *>(data); });
    });

    ASSERT_TRUE(sys::DesktopProxySettings::setSOCKSProxy("127.0.0.1", 1080));
    EXPECT_NE(kioslaverc().find("socksProxy=socks://127.0.0.1 1080"), std::string::npos);
    EXPECT_TRUE(testsupport::waitFor([&] {
        std::lock_guard lock(mutex);
        return told.size() == 1;
    }));
    sys::DBusThread::shared().run([&] { g_dbus_connection_signal_unsubscribe(listener.connection(), subscription); });
}

// GLib's default backend (dconf) writes through the session bus: on one that takes the connection
// and never answers, the GSettings write waits (callers keep it off the main thread), but KDE's
// file is written before it, and the signal to KDE's programs goes out from the bus thread.
TEST_F(DesktopProxySettingsPeerTest, ASessionBusThatDoesNotAnswerHoldsUpOnlyTheGSettingsWrite) {
    ::unsetenv("GSETTINGS_BACKEND");
    testsupport::UnansweringSocket hung(tempHome().root() + "/bus", 30);
    ASSERT_TRUE(hung.isListening());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", hung.address().c_str(), 1);
    ASSERT_TRUE(sys::DesktopProxySettings::hasGSettings()) << "install gsettings-desktop-schemas";
    auto writing = std::async(std::launch::async, [] { return sys::DesktopProxySettings::setSOCKSProxy("127.0.0.1", 1081); });
    EXPECT_TRUE(testsupport::waitFor([&] {
        auto text = foundation::readFile(sys::DesktopProxySettings::kioslavercPath());
        return text && text->find("socksProxy=socks://127.0.0.1 1081") != std::string::npos;
    })) << "KDE's file waited for the bus";
    EXPECT_TRUE(testsupport::waitFor([&] { return hung.hasWaitingConnection(); }));
    EXPECT_EQ(writing.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout) << "the GSettings write did not wait";
    hung.release();  // which fails the connections being made, and ends the write
    EXPECT_EQ(writing.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(writing.get()) << "KDE's proxy was set";
    EXPECT_FALSE(hung.releasedByDeadline());
}

}  // namespace
