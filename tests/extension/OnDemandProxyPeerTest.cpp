// The on-demand wait for a linked proxy, with microsocks standing in for an SSH connection's
// SOCKS forward that comes up late.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <set>
#include <thread>

#include "extension/QMSFlowEventQueue.h"
#include "extension/QMSOnDemandProxy.h"
#include "extension/QMSProxySockets.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/UserDefaults.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "support/SOCKSServerFixture.h"
#include "support/TempHome.h"

namespace {

using Clock = std::chrono::steady_clock;

// Swaps the process-wide host resolver for one that notes each lookup of "linked.test" and the
// thread that made it. The waits run on threads of their own, so the tests read these notes
// through probes() and probeThreadCount(), which take the same mutex.
class OnDemandProxyPeerTest : public testsupport::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        foundation::UserDefaults::resetForTesting();
        // Discards ids queued before this test; the first test compares the taken list with
        // exactly one id.
        QMSTakePendingAutoConnectProxyIDs();
        // "linked.test" is the forward's host; every probe resolves it, so the resolver sees
        // which threads probe and how often.
        QMSSetHostResolver([this](const std::string &host, const std::string &port) {
            {
                // The lock is released before the real lookup below, so a slow lookup holds up
                // neither the other threads nor a test reading the counts.
                std::lock_guard lock(mutex_);
                if (host == "linked.test") {
                    probeThreads_.insert(std::this_thread::get_id());
                    ++probes_;
                }
            }
            return QMSSystemResolveHost(host == "linked.test" ? "127.0.0.1" : host, port);
        });
    }
    void TearDown() override {
        // The resolver's lambda captures this fixture, so it has to be gone before the fixture is.
        QMSSetHostResolver(nullptr);
        QMSTakePendingAutoConnectProxyIDs();
        TempHomeTest::TearDown();
    }
    size_t probeThreadCount() {
        std::lock_guard lock(mutex_);
        return probeThreads_.size();
    }
    int probes() {
        std::lock_guard lock(mutex_);
        return probes_;
    }

    std::mutex mutex_;
    std::set<std::thread::id> probeThreads_;
    int probes_ = 0;
};

}  // namespace

TEST_F(OnDemandProxyPeerTest, TwoWaitersShareOneProbeLoopUntilTheForwardListens) {
    std::uint16_t port = testsupport::freeTCPPort();
    double before = foundation::wallTime();
    auto wait = [port] {
        return QMSWaitForOnDemandProxy("ssh-socks:ABC", "linked.test", port, [] { return false; },
                                       foundation::uptime() + 20);
    };
    // Forcing a thread matters: a deferred wait would not start until get(), and the loop below
    // would never see it.
    auto first = std::async(std::launch::async, wait);
    // The second flow arrives once the first one is probing.
    auto started = Clock::now();
    while (!QMSOnDemandStartInProgress("ssh-socks:ABC") && Clock::now() - started < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // If this fails, the future's destructor still blocks until the wait returns, which the 20 s
    // deadline bounds.
    ASSERT_TRUE(QMSOnDemandStartInProgress("ssh-socks:ABC"));
    auto second = std::async(std::launch::async, wait);

    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    // 1.2 s at one probe per 0.25 s allows about five, so three leaves room for a slow machine.
    EXPECT_GE(probes(), 3) << "probes every 0.25 s while the forward is down";
    testsupport::MicrosocksFixture socks;
    socks.usePort(port);
    ASSERT_TRUE(socks.start());

    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    // Has to be read before the last wait of this test, which probes from the test's own thread
    // and would add a second id.
    EXPECT_EQ(probeThreadCount(), 1u) << "only the first flow probes";
    EXPECT_FALSE(QMSOnDemandStartInProgress("ssh-socks:ABC"));
    // Two flows waited, yet the id is queued once.
    EXPECT_EQ(QMSTakePendingAutoConnectProxyIDs(), std::vector<std::string>{"ssh-socks:ABC"});
    // Rounding down lets a time kept in whole seconds pass: with before at 100.7, a stored 100
    // still satisfies 100 >= 100.
    EXPECT_GE(QMSProxyConfiguration::autoConnectRequestTimeForProxyID("ssh-socks:ABC"), std::floor(before));

    // With the forward up a new wait probes once and succeeds at once.
    EXPECT_TRUE(QMSWaitForOnDemandProxy("ssh-socks:ABC", "linked.test", port, {}, foundation::uptime() + 5));
}

TEST_F(OnDemandProxyPeerTest, CancelEndsBothTheProberAndAWaiterPromptly) {
    std::uint16_t port = testsupport::freeTCPPort();  // nothing will listen here
    std::atomic<bool> cancel{false};
    auto wait = [&] {
        bool result = QMSWaitForOnDemandProxy("ssh-socks:DEF", "linked.test", port, [&] { return cancel.load(); },
                                              foundation::uptime() + 30);
        // The end time is taken on the waiting thread, so time the test spends blocked in
        // prober.get() is not charged to the waiter.
        return std::make_pair(result, Clock::now());
    };
    auto prober = std::async(std::launch::async, wait);
    auto started = Clock::now();
    while (!QMSOnDemandStartInProgress("ssh-socks:DEF") && Clock::now() - started < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto waiter = std::async(std::launch::async, wait);
    // Gives the second flow time to settle into its wait, so that the cancel reaches both of them
    // midway.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    auto cancelledAt = Clock::now();
    cancel = true;
    auto [proberResult, proberEnd] = prober.get();
    auto [waiterResult, waiterEnd] = waiter.get();
    EXPECT_FALSE(proberResult);
    EXPECT_FALSE(waiterResult);
    // The contract is 0.25 s; the margin absorbs a loaded machine.
    EXPECT_LT(proberEnd - cancelledAt, std::chrono::milliseconds(750));
    EXPECT_LT(waiterEnd - cancelledAt, std::chrono::milliseconds(750));
    EXPECT_FALSE(QMSOnDemandStartInProgress("ssh-socks:DEF"));
}

TEST_F(OnDemandProxyPeerTest, NothingToWaitFor) {
    // An empty id or a deadline already past answers false before any lookup and queues no
    // auto-connect request, as the two checks after these calls show.
    EXPECT_FALSE(QMSWaitForOnDemandProxy("", "linked.test", 1, {}, foundation::uptime() + 5));
    EXPECT_FALSE(QMSWaitForOnDemandProxy("ssh-socks:X", "linked.test", 1, {}, foundation::uptime() - 1));
    EXPECT_EQ(probes(), 0);
    EXPECT_TRUE(QMSTakePendingAutoConnectProxyIDs().empty());
    // The deadline ends a wait for a forward that never comes.
    auto start = Clock::now();
    EXPECT_FALSE(QMSWaitForOnDemandProxy("ssh-socks:Y", "linked.test", testsupport::freeTCPPort(), {},
                                         foundation::uptime() + 1));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}
