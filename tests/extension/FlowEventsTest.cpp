// Flow events, the monitored-flow table and its snapshot, the failure cooldown.

#include <gtest/gtest.h>

#include <algorithm>

#include "extension/QMSFlowEventQueue.h"
#include "proxyconfig/QMSFlowFailureReason.h"
#include "extension/QMSProxyFailureCooldown.h"
#include "platform/foundation/Clock.h"

using foundation::Dictionary;
using namespace flowevent;

namespace {

// The keys a flow's events have in common. Tests vary the ID, and the port or protocol where that
// decides the outcome.
Dictionary info(const std::string &flowID, int port = 443, const std::string &protocol = "TCP") {
    return Dictionary{{kFlowID, flowID},         {kApplication, "com.example.app"}, {kApplicationDisplay, "com.example.app"},
                      {kApplicationName, "Example"}, {kPID, 321},                    {kHost, "example.org"},
                      {kPort, port},             {kProtocol, protocol}};
}

// The extra fields of a decision event, published on top of info(). The defaults describe a flow
// sent through proxy p1 that needs no on-demand start.
Dictionary proxyDecision(const std::string &proxyID = "p1", int onDemand = 0, const std::string &action = "PROXY") {
    return Dictionary{{kRule, "Rule A"}, {kAction, action}, {kProxy, "Proxy One"}, {kProxyID, proxyID}, {kOnDemand, onDemand}};
}

// The queue, drop count, auto-connect IDs, flow table and cooldowns are reached through free
// functions and outlive a test, so the fixture empties them before and after each one. Time comes
// from a manual clock that tests move with advance() instead of sleeping.
class FlowEventsTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        QMSTakePendingFlowEvents(SIZE_MAX);
        // Taking the count also resets it to zero.
        QMSTakeDroppedFlowEventCount();
        QMSTakePendingAutoConnectProxyIDs();
        QMSRemoveAllMonitoredFlows();
        QMSRemoveAllProxyFailureCooldowns();
    }
    foundation::ManualClockScope clock_;
};

}  // namespace

// An event is built from info, then the type and time, then the fields. kHost is given in both
// dictionaries here to show which one wins.
TEST_F(FlowEventsTest, EventIsInfoPlusTypeTimeAndFields) {
    QMSPublishFlowEvent(info("F1"), kFailed, {{kReason, "proxy_connect_failed"}, {kHost, "override.example"}});
    auto events = QMSTakePendingFlowEvents(100);
    ASSERT_EQ(events.size(), 1u);
    const Dictionary &e = *events[0].asDictionary();
    EXPECT_EQ(e.string(kType), "failed");
    // The clock counts seconds and the event whole milliseconds, so the fraction is cut off in the
    // same way here.
    EXPECT_EQ(e.integer(kTimeMillis), std::int64_t(clock_->wallTime() * 1000));
    EXPECT_TRUE(e[kTimeMillis].isInteger());
    EXPECT_EQ(e.string(kReason), "proxy_connect_failed");
    EXPECT_EQ(e.string(kHost), "override.example") << "a field replaces the info key";
    EXPECT_EQ(e.string(kApplication), "com.example.app");
    EXPECT_EQ(QMSPendingFlowEventCount(), 0u);
}

// Follows one table entry from decision to close. Each event changes only part of the entry, so
// the checks after each step also show what earlier events left in it.
TEST_F(FlowEventsTest, MonitoredFlowLifecycle) {
    QMSPublishFlowEvent(info("F1"), kDecision, proxyDecision());
    auto flow = QMSMonitoredFlowForID("F1");
    ASSERT_TRUE(flow);
    EXPECT_EQ(flow->string(kStatus), "connecting");
    EXPECT_EQ(flow->string(kApplication), "com.example.app");
    // info() sets no kApplicationID, yet the entry has one, equal to the application identifier.
    EXPECT_EQ(flow->string(kApplicationID), "com.example.app");
    EXPECT_EQ(flow->string(kApplicationName), "Example");
    EXPECT_EQ(flow->integer(kPID), 321);
    EXPECT_EQ(flow->string(kHost), "example.org");
    EXPECT_EQ(flow->integer(kPort), 443);
    EXPECT_EQ(flow->string(kRule), "Rule A");
    EXPECT_EQ(flow->string(kProxyID), "p1");
    EXPECT_EQ(flow->integer(kStartedAtMs), std::int64_t(clock_->wallTime() * 1000));

    // This event carries nothing but the flow ID and the name. The name arrives as kDomain and is
    // kept in the entry as kTLSName, apart from kHost.
    QMSPublishFlowEvent({{kFlowID, "F1"}}, kHostname, {{kDomain, "tls.example.org"}});
    // A failover names both the proxy given up and the next one; the entry must take over the next
    // one's name and ID.
    QMSPublishFlowEvent(info("F1"), kFailover, {{kProxy, "Proxy One"}, {kNextProxy, "Proxy Two"}, {kNextProxyID, "p2"}});
    flow = QMSMonitoredFlowForID("F1");
    EXPECT_EQ(flow->string(kTLSName), "tls.example.org");
    EXPECT_EQ(flow->string(kProxy), "Proxy Two");
    EXPECT_EQ(flow->string(kProxyID), "p2");

    // The proxy ID is left out on purpose: the entry must not keep the p2 set by the failover.
    QMSPublishFlowEvent(info("F1"), kConnected, {{kProxy, "Proxy Two"}});
    flow = QMSMonitoredFlowForID("F1");
    EXPECT_EQ(flow->string(kStatus), "connected");
    EXPECT_EQ(flow->string(kProxyID), "") << "missing proxyID reads as empty";

    QMSPublishFlowEvent(info("F1"), kClosed, {{kBytesUp, 1}, {kBytesDown, 2}});
    EXPECT_FALSE(QMSMonitoredFlowForID("F1"));
    // Decision, hostname, failover, connected and closed make five. Closing removes the table
    // entry but leaves the queued events alone.
    EXPECT_EQ(QMSPendingFlowEventCount(), 5u);
}

// Four reasons for no entry: port 53, a DIRECT action, an empty flow ID, and a connected event
// without an earlier decision. The first flow is TCP like the others, so the port alone decides
// it.
TEST_F(FlowEventsTest, DecisionsThatCreateNoMonitoredFlow) {
    QMSPublishFlowEvent(info("DNS", 53), kDecision, proxyDecision());
    QMSPublishFlowEvent(info("DIR"), kDecision, proxyDecision("p1", 0, "DIRECT"));
    QMSPublishFlowEvent(Dictionary{{kFlowID, ""}, {kPort, 80}}, kDecision, proxyDecision());
    QMSPublishFlowEvent(info("GONE"), kConnected, {{kProxy, "x"}, {kProxyID, "p1"}});
    EXPECT_FALSE(QMSMonitoredFlowForID("DNS"));
    EXPECT_FALSE(QMSMonitoredFlowForID("DIR"));
    EXPECT_FALSE(QMSMonitoredFlowForID("GONE"));
    EXPECT_TRUE(QMSMonitoredFlowSnapshot({}).empty());
    EXPECT_EQ(QMSPendingFlowEventCount(), 4u) << "every event is queued";
}

// Only A and B qualify, and their shared proxy ID is queued once. C goes direct, D is not on
// demand and E has an empty proxy ID.
TEST_F(FlowEventsTest, OnDemandProxyDecisionsQueueAutoConnectIDs) {
    QMSPublishFlowEvent(info("A"), kDecision, proxyDecision("linked", 1));
    QMSPublishFlowEvent(info("B"), kDecision, proxyDecision("linked", 1));
    QMSPublishFlowEvent(info("C"), kDecision, proxyDecision("direct-only", 1, "DIRECT"));
    QMSPublishFlowEvent(info("D"), kDecision, proxyDecision("plain", 0));
    QMSPublishFlowEvent(info("E"), kDecision, proxyDecision("", 1));
    EXPECT_EQ(QMSTakePendingAutoConnectProxyIDs(), std::vector<std::string>{"linked"});
    // Taking the IDs empties the list, so a second call returns nothing.
    EXPECT_TRUE(QMSTakePendingAutoConnectProxyIDs().empty());
}

// Publishes F0 to F2000, one more than the queue holds, so F0 alone is lost.
TEST_F(FlowEventsTest, QueueKeepsTheNewest2000AndCountsWhatItDrops) {
    EXPECT_EQ(QMSTakeDroppedFlowEventCount(), 0u);
    for (int i = 0; i < 2001; ++i) QMSPublishFlowEvent(info("F" + std::to_string(i)), kFailed, {{kReason, "x"}});
    EXPECT_EQ(QMSPendingFlowEventCount(), kQMSPendingFlowEventLimit);
    // The count goes with the next reply, once.
    EXPECT_EQ(QMSTakeDroppedFlowEventCount(), 1u);
    EXPECT_EQ(QMSTakeDroppedFlowEventCount(), 0u);
    // Events leave from the oldest end: this takes F1 to F100, and 2000 - 100 = 1900 stay for the
    // next call.
    auto first = QMSTakePendingFlowEvents(100);
    ASSERT_EQ(first.size(), 100u);
    EXPECT_EQ(first.front().asDictionary()->string(kFlowID), "F1") << "the oldest was dropped";
    EXPECT_EQ(first.back().asDictionary()->string(kFlowID), "F100");
    EXPECT_EQ(QMSPendingFlowEventCount(), 1900u);
    auto rest = QMSTakePendingFlowEvents(SIZE_MAX);
    EXPECT_EQ(rest.back().asDictionary()->string(kFlowID), "F2000");
    EXPECT_TRUE(QMSTakePendingFlowEvents(100).empty());
}

// Both flows start at the same moment and only their status differs, so age alone cannot explain
// why one goes and the other stays.
TEST_F(FlowEventsTest, SnapshotDropsStaleConnectingFlowsOnly) {
    QMSPublishFlowEvent(info("CONNECTING"), kDecision, proxyDecision());
    QMSPublishFlowEvent(info("CONNECTED"), kDecision, proxyDecision());
    QMSPublishFlowEvent(info("CONNECTED"), kConnected, {{kProxy, "Proxy One"}, {kProxyID, "p1"}});
    clock_->advance(90);
    EXPECT_EQ(QMSMonitoredFlowSnapshot({}).size(), 2u) << "exactly 90 s is still kept";
    // At 91 s the connecting flow is past the limit. Taking the snapshot is what removes it;
    // nothing runs on a timer here.
    clock_->advance(1);
    auto snapshot = QMSMonitoredFlowSnapshot({});
    ASSERT_EQ(snapshot.size(), 1u);
    EXPECT_EQ(snapshot[0].asDictionary()->string(kFlowID), "CONNECTED");
    EXPECT_FALSE(QMSMonitoredFlowForID("CONNECTING")) << "removed from the table too";
    // A further day does not remove a connected flow.
    clock_->advance(86400);
    EXPECT_EQ(QMSMonitoredFlowSnapshot({}).size(), 1u);
}

// Flows start at 0, 5 and 10 s and the snapshot is taken at 40 s. OLD_BUSY had traffic at 38 s,
// which counts as recent and puts it first. NEW_IDLE had traffic at 20 s, which no longer counts,
// so it and NEWEST_NO_TRAFFIC are ordered by start time, latest first. Sorting by last traffic
// alone would put NEW_IDLE second.
TEST_F(FlowEventsTest, SnapshotOrderAndTraffic) {
    // OLD_BUSY started first but had traffic 2 s ago; NEW_IDLE started later with traffic 20 s ago.
    QMSPublishFlowEvent(info("OLD_BUSY"), kDecision, proxyDecision());
    clock_->advance(5);
    QMSPublishFlowEvent(info("NEW_IDLE"), kDecision, proxyDecision());
    clock_->advance(5);
    QMSPublishFlowEvent(info("NEWEST_NO_TRAFFIC"), kDecision, proxyDecision());
    clock_->advance(30);
    // Read after the last advance, so that the traffic ages below are measured from the time of
    // the snapshot.
    double nowMs = double(QMSNowMillis());
    std::unordered_map<std::string, QMSFlowTraffic> traffic = {
        {"OLD_BUSY", {100, 200, nowMs - 2000}},
        {"NEW_IDLE", {1, 2, nowMs - 20000}},
    };
    auto snapshot = QMSMonitoredFlowSnapshot(traffic);
    ASSERT_EQ(snapshot.size(), 3u);
    std::vector<std::string> order;
    for (const auto &v : snapshot) order.push_back(v.asDictionary()->string(kFlowID));
    EXPECT_EQ(order, (std::vector<std::string>{"OLD_BUSY", "NEWEST_NO_TRAFFIC", "NEW_IDLE"}));
    const Dictionary &busy = *snapshot[0].asDictionary();
    EXPECT_EQ(busy.integer(kBytesUp), 100);
    EXPECT_EQ(busy.integer(kBytesDown), 200);
    EXPECT_DOUBLE_EQ(busy.real(kLastTrafficAtMs), nowMs - 2000);
    // This flow has no record in the traffic map, and its counters read as zero.
    const Dictionary &none = *snapshot[1].asDictionary();
    EXPECT_EQ(none.integer(kBytesUp), 0);
    EXPECT_DOUBLE_EQ(none.real(kLastTrafficAtMs), 0);
    EXPECT_FALSE(QMSMonitoredFlowForID("OLD_BUSY")->contains(kBytesUp)) << "counters live in snapshots only";
}

// 600 starts 10 ms apart span 6 s, well inside the 90 s limit, so only the size limit can remove
// flows. The steps also give each flow its own start time, which makes the order definite.
TEST_F(FlowEventsTest, SnapshotHoldsAtMost500Flows) {
    for (int i = 0; i < 600; ++i) {
        QMSPublishFlowEvent(info("F" + std::to_string(i)), kDecision, proxyDecision());
        clock_->advance(0.01);
    }
    auto snapshot = QMSMonitoredFlowSnapshot({});
    ASSERT_EQ(snapshot.size(), kQMSMonitoredFlowSnapshotLimit);
    EXPECT_EQ(snapshot.front().asDictionary()->string(kFlowID), "F599") << "latest start first";
}

// ---- Failure cooldown ----

TEST_F(FlowEventsTest, CooldownWindowFollowsTheReason) {
    struct Case {
        const char *reason;
        bool cools;
    };
    // Failures to reach the proxy or to complete its handshake start a cooldown. A rejected target
    // and failed authentication do not, and neither does the recent-failure reason itself.
    const std::vector<Case> cases = {
        {flowreason::kProxyConnectTimeout, true},     {flowreason::kLinkedProxyUnavailable, true},
        {flowreason::kProxyConnectFailed, true},      {flowreason::kLinkedProxyStartTimeout, true},
        {flowreason::kSOCKSGreetingFailed, true},     {flowreason::kSOCKSConnectReplyFailed, true},
        {flowreason::kSOCKSConnectRequestFailed, true}, {flowreason::kHTTPSTLSFailed, true},
        {flowreason::kHTTPSConnectFailed, true},      {flowreason::kSOCKSTargetRejected, false},
        {flowreason::kSOCKSAuthFailed, false},        {flowreason::kHTTPSAuthFailed, false},
        {flowreason::kProxyRecentFailure, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        QMSRecordProxyAttempt("p", c.reason);
        EXPECT_EQ(QMSProxyInFailureCooldown("p"), c.cools);
        // An empty reason records a success. It also clears the ID for the next case, since all
        // cases share "p".
        QMSRecordProxyAttempt("p", "");
        EXPECT_FALSE(QMSProxyInFailureCooldown("p")) << "success clears it";
    }
}

// The window runs from the failure at 0 s up to, but not including, 20 s: still cooling at 19.9 s,
// over at 20.0 s.
TEST_F(FlowEventsTest, CooldownExpiresAfter20Seconds) {
    QMSRecordProxyAttempt("p", flowreason::kProxyConnectTimeout);
    clock_->advance(19.9);
    EXPECT_TRUE(QMSProxyInFailureCooldown("p"));
    // A non-connection failure in between leaves the window as it is.
    QMSRecordProxyAttempt("p", flowreason::kSOCKSTargetRejected);
    // Had the rejection at 19.9 s started a new window, the proxy would still be cooling here.
    clock_->advance(0.1);
    EXPECT_FALSE(QMSProxyInFailureCooldown("p")) << "the end of the window is not in it";
    // A new failure opens a fresh window, so that the check after the removal has something to
    // disprove.
    QMSRecordProxyAttempt("p", flowreason::kProxyConnectFailed);
    QMSRemoveProxyFailureCooldown("p");
    EXPECT_FALSE(QMSProxyInFailureCooldown("p"));
    // An empty proxy ID never counts as cooling, even straight after a failure recorded for it.
    QMSRecordProxyAttempt("", flowreason::kProxyConnectFailed);
    EXPECT_FALSE(QMSProxyInFailureCooldown(""));
}

// The ID "a" appears twice with opposite values, so a true result shows that the first record
// decides. Record "b" lacks the key and reads as not paused.
TEST_F(FlowEventsTest, TrafficPausedReadsTheFirstRecordWithTheID) {
    Dictionary settings{{"proxies", foundation::Array{Dictionary{{"id", "a"}, {"trafficPaused", 1}},
                                                      Dictionary{{"id", "b"}},
                                                      Dictionary{{"id", "a"}, {"trafficPaused", 0}},
                                                      Dictionary{{"id", "c"}, {"trafficPaused", "yes"}}}}};
    EXPECT_TRUE(QMSProxyTrafficPaused("a", settings));
    EXPECT_FALSE(QMSProxyTrafficPaused("b", settings));
    EXPECT_FALSE(QMSProxyTrafficPaused("c", settings)) << "a string is not a boolean";
    EXPECT_FALSE(QMSProxyTrafficPaused("missing", settings));
    // A proxies value that is not an array gives false, just like an unknown ID.
    EXPECT_FALSE(QMSProxyTrafficPaused("a", Dictionary{{"proxies", "nope"}}));
}
