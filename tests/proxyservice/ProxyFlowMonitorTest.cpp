// The connection monitor rows: events and active flows into rows, ageing, order, bounds, names,
// and ending one flow through the extension.

#include "LiveServiceFixture.h"

#include <atomic>

#include "proxyservice/QMSProxyFlowImport.h"

using foundation::Array;
using foundation::Data;
using foundation::Dictionary;
using foundation::Error;
using foundation::Value;
using netext::VPNStatus;
using namespace proxytest;
namespace pm = providermessage;

namespace {

// The tick's own pull stays out of the way: these tests feed the monitor themselves.
class MonitorService : public LiveService {
public:
    void importFlowEvents() override {}
    using QMSProxyService::monitorRowsByID_;
};

// Runs the monitor without an extension. A test builds the service with monitor(), feeds it with
// update() and reads the published rows through row() or find(). Reading monitorRowsByID_ shows
// the stored rows, which can be more numerous than the published ones and lack fields added on
// publishing.
class ProxyFlowMonitorTest : public LiveServiceTest {
protected:
    std::shared_ptr<MonitorService> monitor() {
        auto service = std::make_shared<MonitorService>();
        service_ = service;
        service->init();
        drain();
        // The observer is added after init() and drain(), so notifications_ starts at 0 and counts
        // the updates a test makes, not the start of the service. Delivery is on the main queue,
        // hence the drain in update().
        token_ = foundation::NotificationCenter::defaultCenter().addObserver(
            QMSProxyFlowMonitorDidChangeNotification, nullptr, foundation::DispatchQueue::main(),
            [this](const foundation::Notification &) { ++notifications_; });
        return service;
    }
    // Event times are in milliseconds while wallTime() counts seconds: 1700000000.123 becomes
    // 1700000000123.
    double nowMs() const { return foundation::wallTime() * 1000.0; }
    // One call stands for one reply of the extension: its events, the flows active at that moment,
    // and a map of names for addresses.
    void update(const std::shared_ptr<MonitorService> &s, Array events, Array active = {}, Dictionary names = {}) {
        s->updateFlowMonitorWithEvents(events, active, names);
        drain();  // delivers the notification
    }
    // The published row of flowID; nullptr (and a failure when wanted) when there is none.
    static const Dictionary *find(const std::shared_ptr<MonitorService> &s, const std::string &flowID) {
        // The result points to a row and is not a copy, so read it before the next update()
        // changes the list.
        for (const Value &v : s->monitoredFlows())
            if (v.asDictionary()->string("flowID") == flowID) return v.asDictionary();
        return nullptr;
    }
    // A missing row is recorded as a failure, and an empty dictionary is returned in its place.
    // Chained reads such as row(s, "F")->string("status") then give empty values instead of
    // dereferencing null.
    static const Dictionary *row(const std::shared_ptr<MonitorService> &s, const std::string &flowID) {
        static const Dictionary none;
        const Dictionary *r = find(s, flowID);
        EXPECT_TRUE(r) << "no row " << flowID << " in " << Value(s->monitoredFlows()).description();
        return r ? r : &none;
    }
    // The defaults describe a flow that earns a row: action PROXY and a port other than 53. Values
    // in extra replace them, which is how the tests make a DIRECT or port 53 flow or shift the
    // start time.
    Dictionary decision(const std::string &flow, const std::string &host, Dictionary extra = {}) const {
        Dictionary d{{"type", "decision"}, {"flowID", flow},      {"action", "PROXY"},       {"host", host},
                     {"port", 443},        {"proxy", "Office"},   {"proxyID", "p1"},         {"application", "com.x"},
                     {"timeMillis", nowMs()}};
        d.merge(extra);
        return d;
    }
    // Carries just the type and the id unless extra adds more, so the tests also show what a row
    // keeps when an event lacks a field.
    static Dictionary event(const std::string &type, const std::string &flow, Dictionary extra = {}) {
        Dictionary d{{"type", type}, {"flowID", flow}};
        d.merge(extra);
        return d;
    }
    // The application is the same com.x that decision() uses, so answer and flow belong together.
    // The resolved text puts the record type before the address, as in A:10.0.0.9.
    Dictionary dnsAnswer(const std::string &domain, const std::string &resolved, double time) const {
        return Dictionary{{"type", "dns"},        {"result", "NOERROR"},      {"application", "com.x"},
                          {"domain", domain},     {"resolved", resolved},     {"timeMillis", time}};
    }

    size_t notifications_ = 0;
    foundation::ObserverToken token_;
};

}  // namespace

TEST_F(ProxyFlowMonitorTest, EventsMakeAndChangeRows) {
    auto s = monitor();
    // Four of these five entries must leave no row: a DIRECT flow, a flow to port 53, a connected
    // event for a flow without a decision, and a value that is no dictionary.
    update(s, {Value(decision("D", "a.test", {{"action", "DIRECT"}})), Value(decision("F", "a.test")),
               Value(decision("P53", "a.test", {{"port", 53}})), Value(event("connected", "unknown")), Value(3)});
    ASSERT_EQ(s->monitoredFlows().size(), 1u);
    EXPECT_EQ(row(s, "F")->string("status"), "connecting");
    EXPECT_EQ(row(s, "F")->string("protocol"), "TCP");
    // Five entries came in but there is one notification: it is sent per update, not per event.
    EXPECT_EQ(notifications_, 1u);

    // A failover does not end the flow. The row takes over the next proxy's name and id and goes
    // on connecting.
    update(s, {Value(event("failover", "F", {{"nextProxy", "Backup"}, {"nextProxyID", "p2"}}))});
    EXPECT_EQ(row(s, "F")->string("status"), "connecting");
    EXPECT_EQ(row(s, "F")->string("proxy"), "Backup");
    EXPECT_EQ(row(s, "F")->string("proxyID"), "p2");

    // A connected flow is listed among the active flows of the same reply.
    update(s, {Value(event("connected", "F"))}, {Value(Dictionary{{"flowID", "F"}})});
    EXPECT_EQ(row(s, "F")->string("status"), "connected");
    // The connected event names no proxy, so the one set by the failover has to survive.
    EXPECT_EQ(row(s, "F")->string("proxy"), "Backup");

    // The row stores the readable text for the reason, not the code. As neither event gave a
    // protocol, the TCP wording applies.
    update(s, {Value(event("failed", "F", {{"reason", "socks_auth_failed"}, {"bytesUp", 5}}))});
    EXPECT_EQ(row(s, "F")->string("status"), "failed");
    EXPECT_EQ(row(s, "F")->string("failureReason"), "SOCKS5 username/password authentication failed.");
    EXPECT_EQ((*row(s, "F"))["bytesUp"].integerValue(), 5);
    EXPECT_EQ(notifications_, 4u);

    // Seen active again: reopened with the active flow's values.
    update(s, {}, {Value(Dictionary{{"flowID", "F"}, {"status", "connected"}, {"bytesDown", 70}})});
    // Reopening must also remove the end time, or the row would age out as an ended one while its
    // flow is still active.
    EXPECT_FALSE(row(s, "F")->contains("endedAtMs"));
    EXPECT_EQ(row(s, "F")->string("status"), "connected");
    EXPECT_EQ((*row(s, "F"))["bytesDown"].integerValue(), 70);
}

TEST_F(ProxyFlowMonitorTest, RowsAgeOut) {
    auto s = monitor();
    // Both rows start at the same moment, but E is closed at once while Q stays open, so each
    // meets a different age limit.
    update(s, {Value(decision("E", "a.test")), Value(decision("Q", "b.test")), Value(event("closed", "E"))});
    clock_->advance(15.0);
    // Rows are aged as part of an update, so an empty one is enough to trigger it. At exactly 15 s
    // after its end, E is still listed.
    update(s, {});
    EXPECT_TRUE(find(s, "E"));
    // One millisecond past the limit removes E. Q has the same age but has not ended, so it stays.
    clock_->advance(0.001);
    update(s, {});
    EXPECT_FALSE(find(s, "E"));
    EXPECT_TRUE(find(s, "Q"));
    // Never active: gone 120 s after its start.
    clock_->advance(105.0);
    // The clock has now moved 15 + 0.001 + 105 = 120.001 s since Q started.
    update(s, {});
    EXPECT_FALSE(find(s, "Q"));
}

TEST_F(ProxyFlowMonitorTest, BoundsAndOrder) {
    auto s = monitor();
    Array events;
    // Start times rise with the number, one millisecond apart: F0 starts 1200 ms before now and
    // F1199 1 ms before now. A higher number therefore means a newer flow.
    for (int i = 0; i < 1200; ++i)
        events.push_back(Value(decision("F" + std::to_string(i), "h.test", {{"timeMillis", nowMs() - 1200 + i}})));
    events.push_back(Value(event("closed", "F1199")));
    update(s, events);
    // There are two limits: 1000 rows are stored, and the first 500 of them are published.
    EXPECT_EQ(s->monitorRowsByID_.size(), 1000u);
    ASSERT_EQ(s->monitoredFlows().size(), 500u);
    // Open rows first, newest start first; the ended one sorts last and falls off with the oldest.
    EXPECT_EQ(s->monitoredFlows()[0].asDictionary()->string("flowID"), "F1198");
    // F1198 is at index 0, so index 499 holds F(1198 - 499) = F699.
    EXPECT_EQ(s->monitoredFlows()[499].asDictionary()->string("flowID"), "F699");
    // F1199 is the newest flow, yet it is dropped because ended rows sort behind open ones. The
    // 1000 places go to F1198 down to F199, so F198 is the first open row to be cut.
    EXPECT_FALSE(s->monitorRowsByID_.contains("F1199"));
    EXPECT_TRUE(s->monitorRowsByID_.contains("F199"));
    EXPECT_FALSE(s->monitorRowsByID_.contains("F198"));

    // Recent traffic goes first.
    update(s, {}, {Value(Dictionary{{"flowID", "F300"}, {"lastTrafficAtMs", nowMs()}})});
    // F300 was stored but lay below the published part, which ended at F699. Traffic lifts it to
    // the top, so sorting must cover all stored rows before the list is cut to 500.
    EXPECT_EQ(s->monitoredFlows()[0].asDictionary()->string("flowID"), "F300");
}

TEST_F(ProxyFlowMonitorTest, NamesForRows) {
    auto s = monitor();
    const double start = nowMs();
    // The answers stand before the decisions because a flow is matched against answers already
    // seen. An answer 5001 ms after the start is too late, while one 120000 ms before it still
    // counts. Keys of the map join the proxy id and the address with a bar.
    update(s, {Value(dnsAnswer("late.test", "A:10.0.0.9", start + 5001)),
               Value(dnsAnswer("early.test", "A:10.0.0.8", start - 120000)),
               Value(decision("NAMED", "host.test", {{"timeMillis", start}})),
               Value(decision("TLS", "10.0.0.1", {{"timeMillis", start}})),
               Value(event("hostname", "TLS", {{"domain", "tls.test"}})),
               Value(decision("LATE", "10.0.0.9", {{"timeMillis", start}})),
               Value(decision("EARLY", "10.0.0.8", {{"timeMillis", start}})),
               Value(decision("MAP", "10.0.0.7", {{"timeMillis", start}}))},
           {}, Dictionary{{"p1|10.0.0.7", "map.test"}, {"p1|10.0.0.9", "map9.test"}});
    // A host that is already a name serves as the name itself, without an answer or a map entry.
    EXPECT_EQ(row(s, "NAMED")->string("dnsName"), "host.test");
    EXPECT_EQ(row(s, "TLS")->string("dnsName"), "tls.test");
    EXPECT_EQ(row(s, "LATE")->string("dnsName"), "map9.test");  // the late answer is not used
    EXPECT_EQ(row(s, "EARLY")->string("dnsName"), "early.test");
    EXPECT_EQ(row(s, "MAP")->string("dnsName"), "map.test");
    // A name from the map is put on the published row and not on the stored one, which keeps it
    // apart from names learned through events.
    EXPECT_FALSE(s->monitorRowsByID_.dictionary("MAP")->contains("dnsName"));
}

TEST_F(ProxyFlowMonitorTest, TwoNamesForOneAddressStayAmbiguous) {
    auto s = monitor();
    const double start = nowMs();
    // The two answers differ in case alone and count as one name, shown in the spelling that came
    // last.
    update(s, {Value(dnsAnswer("one.test", "A:10.0.0.5", start)), Value(dnsAnswer("One.TEST", "A:10.0.0.5", start)),
               Value(decision("R", "10.0.0.5", {{"timeMillis", start}}))});
    EXPECT_EQ(row(s, "R")->string("dnsName"), "One.TEST");
    // A different name for the same address arrives after the row already had one. The earlier
    // name has to be withdrawn, and the map entry must not fill the gap.
    update(s, {Value(dnsAnswer("two.test", "A:10.0.0.5", start))}, {},
           Dictionary{{"p1|10.0.0.5", "map.test"}});
    EXPECT_FALSE(row(s, "R")->contains("dnsName"));
    EXPECT_TRUE(s->monitorRowsByID_.dictionary("R")->boolean("dnsNameAmbiguous"));
    // Later updates keep it nameless, whatever the map says; a TLS name still shows.
    update(s, {}, {}, Dictionary{{"p1|10.0.0.5", "map.test"}});
    EXPECT_FALSE(row(s, "R")->contains("dnsName"));
    EXPECT_TRUE(row(s, "R")->boolean("dnsNameAmbiguous"));
    // The hostname event belongs to this very flow, so it settles what an address shared by two
    // names could not.
    update(s, {Value(event("hostname", "R", {{"domain", "tls.test"}}))});
    EXPECT_EQ(row(s, "R")->string("dnsName"), "tls.test");
}

// Decides whether a host still needs a name. The three-part 10.0.0 must be refused, although
// inet_aton would accept it as an address.
TEST_F(ProxyFlowMonitorTest, IPAddressTest) {
    EXPECT_TRUE(QMSMonitorIsIPAddress("10.0.0.1"));
    EXPECT_TRUE(QMSMonitorIsIPAddress("fe80::1"));
    EXPECT_FALSE(QMSMonitorIsIPAddress("10.0.0"));
    EXPECT_FALSE(QMSMonitorIsIPAddress("host.test"));
    EXPECT_FALSE(QMSMonitorIsIPAddress(""));
}

namespace {

// Here the extension is played by a message responder. connected() gives a service with a running
// proxy session, and service() one with whatever manager the test has added before.
class ProxyEndFlowTest : public LiveServiceTest {
protected:
    std::shared_ptr<MonitorService> connected() {
        // The manager has to exist before service() runs init(), so that the service finds it
        // while starting.
        managerID_ = system_->addTransparentProxyManager(ownedProtocol(), true, VPNStatus::Connected);
        system_->setMessageResponder([this](const Data &data) -> std::optional<Data> {
            auto message = decode(data);
            // Other commands get no reply and are not counted, so sent_ and lastFlow_ describe
            // end-flow requests alone.
            if (!message || message->string(pm::kCommand) != pm::kEndFlow) return std::nullopt;
            ++sent_;
            lastFlow_ = message->string(pm::kFlowID);
            return reply_;
        });
        return service();
    }
    std::shared_ptr<MonitorService> service() {
        auto s = std::make_shared<MonitorService>();
        service_ = s;
        s->init();
        drain();
        // Set after init() has been drained, so that work queued by the start cannot overwrite it.
        s->extensionState_ = QMSProxyExtensionStateEnabled;
        return s;
    }
    std::string managerID_;
    std::atomic<int> sent_{0};
    std::string lastFlow_;
    // Read when a message arrives, so a test sets it before the call. While it is empty, the
    // responder gives no reply.
    std::optional<Data> reply_;
};

}  // namespace

TEST_F(ProxyEndFlowTest, RepliesBecomeOneCompletion) {
    auto s = connected();
    // Outcome has two layers: the outer optional tells whether the completion ran, the inner one
    // holds the error and is empty on success.
    Outcome outcome;
    s->endMonitoredFlowWithID("", record(outcome));
    ASSERT_TRUE(outcome.has_value());  // at once
    ASSERT_TRUE(outcome->has_value());
    EXPECT_EQ((*outcome)->code, 1);
    EXPECT_EQ(sent_, 0);

    struct Case {
        std::optional<Dictionary> reply;
        long code;  // 0: success
        const char *logText;
    };
    // Just the reason not_found maps to code 2. Other reasons give 3, and so does a reply without
    // the ok key, which is logged as invalid_response.
    const Case cases[] = {
        {Dictionary{{pm::kOK, true}}, 0, "flow=F event=user_closed"},
        {Dictionary{{pm::kOK, false}, {pm::kReason, "not_found"}}, 2, "user_close_failed reason=not_found"},
        {Dictionary{{pm::kOK, false}, {pm::kReason, "busy"}}, 3, "user_close_failed reason=busy"},
        {Dictionary{}, 3, "user_close_failed reason=invalid_response"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.logText);
        reply_ = c.reply ? std::optional<Data>(encode(*c.reply)) : std::nullopt;
        Outcome result;
        // The log keeps growing across the cases, so the count before the call is needed to show
        // that this case added exactly one line.
        size_t before = logged(c.logText);
        s->endMonitoredFlowWithID("F", record(result));
        // The reply comes back asynchronously, unlike the refusal of an empty id above, which
        // completes before the call returns.
        ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
        EXPECT_EQ(lastFlow_, "F");
        if (c.code == 0) {
            EXPECT_FALSE(result->has_value());
        } else {
            ASSERT_TRUE(result->has_value());
            EXPECT_EQ((*result)->code, c.code);
            EXPECT_EQ((*result)->localizedDescription(),
                      c.code == 2 ? "The connection is no longer active." : "Could not end the connection.");
        }
        EXPECT_EQ(logged(c.logText), before + 1);
    }
    // No completion at all is fine.
    reply_ = encode(Dictionary{{pm::kOK, true}});
    s->endMonitoredFlowWithID("G", nullptr);
    // Without a completion, the log line is the one sign that the request was finished.
    ASSERT_TRUE(pumpUntil([&] { return logged("flow=G event=user_closed") == 1; }));
}

TEST_F(ProxyEndFlowTest, NotConnectedGivesErrorOneAndNoMessage) {
    // service() still marks the extension as enabled, so the refusal comes from the disconnected
    // session and not from the extension state.
    managerID_ = system_->addTransparentProxyManager(ownedProtocol(), true, VPNStatus::Disconnected);
    auto s = service();
    Outcome outcome;
    s->endMonitoredFlowWithID("F", record(outcome));
    ASSERT_TRUE(outcome.has_value() && outcome->has_value());
    EXPECT_EQ((*outcome)->code, 1);
}

// A request the session refuses to send ends at once with error 3, and only once.
TEST_F(ProxyEndFlowTest, ARequestThatCouldNotBeSentCompletesOnceAtOnce) {
    auto s = connected();
    const Error refused = netext::vpnError(netext::kVPNErrorConnectionFailed, "not connected");
    system_->failNext("message", refused);
    // Calls are counted because an Outcome would not reveal a second completion.
    int calls = 0;
    std::optional<Error> error;
    s->endMonitoredFlowWithID("F", [&](std::optional<Error> e) {
        ++calls;
        error = e;
    });
    ASSERT_EQ(calls, 1);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 3);
    EXPECT_EQ(error->localizedDescription(), "Could not end the connection.");
    // The log keeps the domain and code of the underlying error, while the caller gets the general
    // code 3.
    EXPECT_EQ(logged("Transparent Proxy flow=F event=user_close_failed domain=" + refused.domain +
                     " code=" + std::to_string(refused.code)),
              1u);
    // Goes past the 5 s reply timeout, to show that the timer of a request that already failed
    // does not complete it again.
    advance(6.0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(sent_, 0);
}

TEST_F(ProxyEndFlowTest, AReplyAfterTheTimeoutIsIgnored) {
    auto s = connected();
    reply_ = encode(Dictionary{{pm::kOK, true}});
    // Holds the message back, so the timeout runs out before any reply can arrive.
    system_->hold("message");
    int calls = 0;
    std::optional<Error> error;
    s->endMonitoredFlowWithID("SLOW", [&](std::optional<Error> e) {
        ++calls;
        error = e;
    });
    advance(4.9);
    EXPECT_EQ(calls, 0);
    // The clock is now at 5.1 s, so the limit lies between 4.9 and 5.1 s.
    advance(0.2);
    ASSERT_EQ(calls, 1);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 4);
    EXPECT_EQ(logged("flow=SLOW event=user_close_failed reason=timeout"), 1u);
    // The held request now gets its successful reply. It must neither call the completion again
    // nor log a close that the user was told had failed.
    system_->releaseHeld("message");
    drain();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(logged("flow=SLOW event=user_closed"), 0u);
}
