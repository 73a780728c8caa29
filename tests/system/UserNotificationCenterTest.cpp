// The backend of hosts without a notification service answers on its own queue: denied, and
// nothing is delivered.

#include "platform/system/UserNotificationCenter.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Polls up to 400 times with 5 ms between, about two seconds in all. The last load counts a flag
// set during the final sleep.
bool waitFor(const std::atomic<bool> &flag) {
    for (int i = 0; i < 400 && !flag.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return flag.load();
}

TEST(UserNotificationCenterTest, WithoutAServiceEverythingIsDeniedOffTheCallersThread) {
    sys::UserNotificationCenter::setCurrent(nullptr);
    auto centre = sys::UserNotificationCenter::current();
    // Pins down the concrete type, so the answers checked below are known to come from the backend
    // without a service.
    ASSERT_NE(dynamic_cast<sys::NoServiceUserNotificationCenter *>(centre.get()), nullptr);
    const auto caller = std::this_thread::get_id();

    std::atomic<bool> answered{false}, otherThread{false};
    sys::NotificationAuthorizationStatus status = sys::NotificationAuthorizationStatus::Authorized;
    centre->getNotificationSettings([&](sys::NotificationAuthorizationStatus s) {
        status = s;
        // Both results are stored before answered, which the test thread waits for; setting the
        // flag first would let it read them too early.
        otherThread = std::this_thread::get_id() != caller;
        answered = true;
    });
    ASSERT_TRUE(waitFor(answered));
    EXPECT_EQ(status, sys::NotificationAuthorizationStatus::Denied);
    EXPECT_TRUE(otherThread.load());

    std::atomic<bool> granted{true}, authorized{false};
    centre->requestAuthorization(true, true, [&](bool g, std::optional<foundation::Error>) {
        granted = g;
        authorized = true;
    });
    ASSERT_TRUE(waitFor(authorized));
    EXPECT_FALSE(granted.load());

    // Set only when the answer carries an error, so one wait checks both that the callback ran and
    // that it failed; a successful delivery would time out here.
    std::atomic<bool> failed{false};
    centre->addNotificationRequest({"tallowgate-1", "T", "B"}, [&](std::optional<foundation::Error> error) {
        failed = error.has_value();
    });
    ASSERT_TRUE(waitFor(failed));
}

TEST(UserNotificationCenterTest, AnInstalledCentreIsTheProcesssCentreUntilRemoved) {
    auto recorder = std::make_shared<sys::RecordingUserNotificationCenter>();
    sys::UserNotificationCenter::setCurrent(recorder);
    EXPECT_EQ(sys::UserNotificationCenter::current(), recorder);
    sys::UserNotificationCenter::setCurrent(nullptr);
    // Only asks that the recorder is gone, not which centre takes its place.
    EXPECT_NE(sys::UserNotificationCenter::current(), recorder);
}

}  // namespace
