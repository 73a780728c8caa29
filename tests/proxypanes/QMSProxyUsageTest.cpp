// Usage states from the flow monitor's rows (at a manual wall clock), their texts, finding a
// proxy by id, and rows and proxies of any shape.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "model/QMSLocalization.h"
#include "platform/foundation/Clock.h"
#include "proxypanes/QMSProxyStatusImages.h"
#include "proxypanes/QMSProxyUsage.h"

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

// The clock counts seconds and the rows count milliseconds, hence the factor 1000 below. The
// product is a whole number that a double holds exactly, so ages of 5000 and 5001 ms fall cleanly
// on either side of a limit.
constexpr double kNowSeconds = 1.7e9;
constexpr double kUsageNowMs = kNowSeconds * 1000.0;

// A monitor row of proxyID: open and seen seenAgo ms before now, or ended endedAgo ms before now.
Value openRow(const std::string &proxyID, const std::string &status, double seenAgo) {
    // The row has no endedAtMs key at all, and that absence is what makes the flow open.
    return Dictionary{{"proxyID", proxyID}, {"status", status}, {"seenAtMs", kUsageNowMs - seenAgo}};
}
Value endedRow(const std::string &proxyID, const std::string &status, double endedAgo) {
    // The flow was last seen at the moment it ended, so one age describes both times.
    return Dictionary{{"proxyID", proxyID}, {"status", status}, {"seenAtMs", kUsageNowMs - endedAgo}, {"endedAtMs", kUsageNowMs - endedAgo}};
}

// Puts a manual clock in place of the wall clock for each test, so that the age of a row depends
// only on the constants above and on setWallTime.
class ProxyUsageTest : public ::testing::Test {
protected:
    void SetUp() override { foundation::Clock::install(clock_); }
    // The clock is installed through a static call, so it has to be withdrawn here or it would
    // reach tests outside this fixture.
    void TearDown() override { foundation::Clock::install(nullptr); }
    // The second argument is the wall time and must stay equal to kNowSeconds, from which the row
    // helpers count back.
    std::shared_ptr<foundation::ManualClock> clock_ = std::make_shared<foundation::ManualClock>(1000.0, kNowSeconds);
};

TEST_F(ProxyUsageTest, StatesFromRows) {
    struct Case {
        const char *what;
        Array rows;
        QMSProxyUsageStates expected;
    };
    // These rows each bend one field of a valid connected row: a zero or NaN end, a NaN or textual
    // seen time, or an id that is a number, empty or missing.
    Value atZero = Dictionary{{"proxyID", "p"}, {"status", "connected"}, {"seenAtMs", kUsageNowMs}, {"endedAtMs", 0}};
    Value numberID = Dictionary{{"proxyID", 7}, {"status", "connected"}, {"seenAtMs", kUsageNowMs}};
    Value emptyID = Dictionary{{"proxyID", ""}, {"status", "connected"}, {"seenAtMs", kUsageNowMs}};
    Value noID = Dictionary{{"status", "connected"}, {"seenAtMs", kUsageNowMs}};
    Value nanSeen = Dictionary{{"proxyID", "p"}, {"status", "connected"}, {"seenAtMs", std::nan("")}};
    Value nanEnded = Dictionary{{"proxyID", "p"}, {"status", "connected"}, {"seenAtMs", kUsageNowMs}, {"endedAtMs", std::nan("")}};
    Value stringSeen = Dictionary{{"proxyID", "p"}, {"status", "connected"}, {"seenAtMs", std::to_string(kUsageNowMs)}};
    // An open row counts up to and including 5000 ms, a failure up to and including 10000 ms.
    // Connected beats connecting in either order, and a known open state beats a failure. Among
    // ended rows the latest end decides, so failed 3 s ago and closed 2 s ago leaves no entry;
    // with equal ends the earlier row in the array wins.
    const std::vector<Case> cases = {
        {"no rows", {}, {}},
        {"connected seen 5000 ms ago", {openRow("p", "connected", 5000)}, {{"p", 2}}},
        {"connected seen 5001 ms ago", {openRow("p", "connected", 5001)}, {}},
        {"failed 10000 ms ago", {endedRow("p", "failed", 10000)}, {{"p", 3}}},
        {"failed 10001 ms ago", {endedRow("p", "failed", 10001)}, {}},
        {"connecting plus connected", {openRow("p", "connecting", 10), openRow("p", "connected", 20)}, {{"p", 2}}},
        {"connected plus connecting", {openRow("p", "connected", 10), openRow("p", "connecting", 20)}, {{"p", 2}}},
        {"an open flow wins over a failure", {endedRow("p", "failed", 1000), openRow("p", "connecting", 100)}, {{"p", 1}}},
        {"failed 3 s, closed 2 s ago", {endedRow("p", "failed", 3000), endedRow("p", "closed", 2000)}, {}},
        {"closed 3 s, failed 2 s ago", {endedRow("p", "closed", 3000), endedRow("p", "failed", 2000)}, {{"p", 3}}},
        {"equal end times: the earlier row (failed)", {endedRow("p", "failed", 2000), endedRow("p", "closed", 2000)}, {{"p", 3}}},
        {"equal end times: the earlier row (closed)", {endedRow("p", "closed", 2000), endedRow("p", "failed", 2000)}, {}},
        {"an unknown open status makes no entry", {openRow("p", "handshaking", 10)}, {}},
        {"an unknown open status leaves a failure", {openRow("p", "handshaking", 10), endedRow("p", "failed", 500)}, {{"p", 3}}},
        {"proxyID missing, empty or a number", {noID, emptyID, numberID}, {}},
        {"endedAtMs 0 counts as open", {atZero}, {{"p", 2}}},
        {"NaN seen time: not recent", {nanSeen}, {}},
        {"NaN end time: open", {nanEnded}, {{"p", 2}}},
        {"a seen time as a string: absent", {stringSeen}, {}},
        {"proxies apart", {openRow("a", "connected", 0), endedRow("b", "failed", 0), openRow("c", "connecting", 0)},
         {{"a", 2}, {"b", 3}, {"c", 1}}},
        {"rows that are not dictionaries", {Value(3), Value("p"), Value(Array{openRow("p", "connected", 0)})}, {}},
    };
    for (const Case &c : cases) EXPECT_EQ(QMSProxyUsageStatesFromFlows(c.rows), c.expected) << c.what;
}

TEST_F(ProxyUsageTest, TheWallClockDecides) {
    Array rows{openRow("p", "connected", 0)};
    EXPECT_EQ(QMSProxyUsageStatesFromFlows(rows), (QMSProxyUsageStates{{"p", 2}}));
    // The rows stay as they are and only the wall clock moves, by 5001 ms, one past the limit for
    // an open row.
    clock_->setWallTime(kNowSeconds + 5.001);
    // An unused proxy has no entry at all, rather than an entry with state 0.
    EXPECT_EQ(QMSProxyUsageStatesFromFlows(rows), QMSProxyUsageStates{});
}

TEST(ProxyUsageTextTest, EachStateHasItsText) {
    EXPECT_EQ(QMSProxyUsageStateText(0), "Not in use");
    EXPECT_EQ(QMSProxyUsageStateText(1), "Connecting...");
    EXPECT_EQ(QMSProxyUsageStateText(2), "In use");
    EXPECT_EQ(QMSProxyUsageStateText(3), "Failed");
    // Numbers outside 0 to 3 fall back to the text of state 0, on both sides of the range.
    EXPECT_EQ(QMSProxyUsageStateText(7), "Not in use");
    EXPECT_EQ(QMSProxyUsageStateText(-1), "Not in use");
}

TEST(ProxyForIDTest, FindsTheFirstExactMatch) {
    // Entries that must be passed over come first: a value that is no dictionary, an empty id and
    // a numeric id. Abc appears twice, and abc differs only in case, so order and exact spelling
    // both show in the result.
    Array proxies{Value("not a proxy"), Dictionary{{"id", ""}, {"name", "blank"}}, Dictionary{{"id", 5}},
                  Dictionary{{"id", "Abc"}, {"name", "first"}}, Dictionary{{"id", "abc"}, {"name", "lower"}},
                  Dictionary{{"id", "Abc"}, {"name", "second"}}};
    const Dictionary *found = QMSProxyForID(proxies, "Abc");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->find("name")->stringValue(), "first");
    EXPECT_EQ(QMSProxyForID(proxies, "abc")->find("name")->stringValue(), "lower");
    EXPECT_EQ(QMSProxyForID(proxies, ""), nullptr) << "even with a proxy whose id is empty";
    // The number 5 is not converted to text for the comparison.
    EXPECT_EQ(QMSProxyForID(proxies, "5"), nullptr);
    EXPECT_EQ(QMSProxyForID(proxies, "missing"), nullptr);
}

// Rows and proxies of random shape: every function answers, none crashes.
TEST_F(ProxyUsageTest, RandomShapesNeverCrash) {
    // The fixed seed yields the same sequence on each run, so a failing shape can be reproduced.
    std::mt19937 random(6301);
    auto pick = [&](int n) { return int(random() % unsigned(n)); };
    // The lambda calls itself, so it needs the named std::function type; auto could not be used
    // inside its own initializer.
    std::function<Value(int)> anyValue = [&](int depth) -> Value {
        // From depth 2 on only cases 0 to 7 can be drawn, which hold no nested values. This is
        // what ends the recursion.
        switch (pick(depth > 1 ? 8 : 10)) {
        case 0: return Value();
        case 1: return Value(pick(2) == 0);
        // The generator gives 0 to 2^32 - 1, so subtracting 2^31 in 64 bits spreads the values
        // evenly over negative and positive.
        case 2: return Value(std::int64_t(random()) - std::int64_t(1u << 31));
        case 3: return Value(std::vector<double>{kUsageNowMs, 0, -1, std::nan(""), std::numeric_limits<double>::infinity(), 1e300}[size_t(pick(6))]);
        case 4: return Value(std::vector<std::string>{"p", "q", "", "connected", "connecting", "failed", "closed", "HTTPS"}[size_t(pick(8))]);
        case 5: return Value(foundation::Data{1, 2, 3});
        case 6: return Value(foundation::Date{kNowSeconds});
        case 7: return Value(Dictionary{});
        case 8: {
            Array a;
            for (int i = pick(3); i > 0; --i) a.push_back(anyValue(depth + 1));
            return a;
        }
        default: {
            Dictionary d;
            for (const char *key : {"proxyID", "status", "seenAtMs", "endedAtMs", "id", "type", "trafficPaused", "sourceUUID"})
                if (pick(3)) d.set(key, anyValue(depth + 1));
            return d;
        }
        }
    };
    for (int round = 0; round < 300; ++round) {
        Array rows, proxies;
        for (int i = pick(12); i > 0; --i) rows.push_back(anyValue(0));
        for (int i = pick(6); i > 0; --i) proxies.push_back(anyValue(0));
        QMSProxyUsageStates states = QMSProxyUsageStatesFromFlows(rows);
        // States 1 to 3 are the only ones that may be stored, whatever the rows hold.
        for (const auto &[id, state] : states) EXPECT_TRUE(state >= 1 && state <= 3) << id;
        for (const Value &p : proxies) {
            if (const Dictionary *proxy = p.asDictionary()) {
                // About half the calls pass no states, since the image must exist without usage
                // data too.
                auto image = QMSProxyStatusImage(proxy, pick(2) ? &states : nullptr);
                (void)QMSLinkedProxyStatusImage(*proxy);
                EXPECT_TRUE(image);
                // The proxy itself is in the array, so a search for its non-empty text id must
                // find it or an earlier one with the same id.
                if (const Value *id = proxy->find("id"); id && id->isString() && !id->asString()->empty()) {
                    EXPECT_TRUE(QMSProxyForID(proxies, *id->asString()));
                }
            }
        }
    }
}

}  // namespace
