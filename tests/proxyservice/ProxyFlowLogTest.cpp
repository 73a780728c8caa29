// Flow log lines and failure messages: one table of events in, line and level out.

#include <gtest/gtest.h>

#include "model/QMSLocalization.h"
#include "platform/foundation/Bundle.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyservice/QMSProxyFlowLog.h"

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

// Expected references come from the configuration class instead of being spelled out. The table
// therefore checks where a reference appears and for which id, and leaves its form open.
std::string ref(const char *id) { return QMSProxyConfiguration::logReferenceForProxyID(Value(id)); }

// One row of the table: name labels a failure, event goes in, and level and message must come out
// exactly. A new kind of event needs a row here, not a new test.
struct LineCase {
    const char *name;
    Dictionary event;
    std::string level;
    std::string message;
};

}  // namespace

// Messages are compared whole, so field order, single blanks, quoting and the fields written as
// empty are all part of the contract. Renaming or moving one field in the formatter breaks each
// row that contains it.
TEST(ProxyFlowLogTest, EventsBecomeTheirLines) {
    // Two different ids are needed for the failover row: its reference is built from nextProxyID
    // p2, so a line that used the reference of another proxy would not match.
    const std::string p1 = ref("p1"), p2 = ref("p2");
    // Several rows pin the defaults. A missing protocol reads TCP in flow lines, but stays empty
    // when the type is unknown. A missing time is left empty, while missing counts and ports
    // become 0. A proxyID of 7 is a number, not a string, and gives an empty proxy_ref. For dns,
    // an empty rule is written Default and puts Global in the prefix, while an absent rule key is
    // written unknown. NXDOMAIN stays at INFO, but SERVFAIL and NO_RESPONSE raise the level to
    // WARN. A carriage return followed by a newline turns into two blanks, not one.
    const std::vector<LineCase> cases = {
        {"decision",
         {{"type", "decision"}, {"flowID", "F1"}, {"timeMillis", 1700000000123LL}, {"protocol", "TCP"},
          {"application", "com.example.curl"}, {"applicationDisplay", "curl"}, {"host", "example.org"},
          {"port", 443}, {"rule", ""}, {"action", "PROXY"}, {"proxy", "Office"}, {"proxyID", "p1"}},
         "INFO",
         "Transparent Proxy flow flow=F1 protocol=TCP event=\"rule decision\" app=curl target_endpoint=example.org:443 "
         "rule=Default action=PROXY proxy=Office proxy_ref=" + p1 +
             " occurred_ms=1700000000123 app_id=com.example.curl target_host=example.org target_port=443"},
        {"decision without application, numbers or id type",
         {{"type", "decision"}, {"flowID", "F2"}, {"rule", "Work"}, {"action", "DIRECT"}, {"proxyID", 7}},
         "INFO",
         "Transparent Proxy flow flow=F2 protocol=TCP event=\"rule decision\" app=\"Unknown application\" "
         "target_endpoint=:0 rule=Work action=DIRECT proxy= proxy_ref= occurred_ms= app_id= target_host= "
         "target_port=0"},
        {"connected",
         {{"type", "connected"}, {"flowID", "F1"}, {"protocol", "UDP"}, {"proxy", "Office"}, {"proxyID", "p1"},
          {"timeMillis", 5}},
         "INFO", "Transparent Proxy flow flow=F1 protocol=UDP event=\"Proxy connected\" proxy=Office proxy_ref=" + p1 +
                     " occurred_ms=5"},
        {"failover",
         {{"type", "failover"}, {"flowID", "F1"}, {"proxy", "A"}, {"nextProxy", "B"}, {"nextProxyID", "p2"},
          {"reason", "socks_target_rejected"}, {"socksReplyCode", 5}, {"timeMillis", 6}},
         "WARN",
         "Transparent Proxy flow flow=F1 protocol=TCP event=\"Automatic Failover\" proxy=A next_proxy=B next_proxy_ref=" +
             p2 + " reason=\"SOCKS5 server rejected the target connection.\" socks_reply_code=5 occurred_ms=6"},
        {"closed",
         {{"type", "closed"}, {"flowID", "F1"}, {"proxyID", "p1"}, {"errorDomain", "NSPOSIXErrorDomain"},
          {"errorCode", 54}, {"bytesUp", 100}, {"bytesDown", 2000}, {"durationMs", 1500}, {"timeMillis", 7}},
         "INFO",
         "Transparent Proxy flow flow=F1 protocol=TCP event=closed proxy_ref=" + p1 +
             " error_domain=NSPOSIXErrorDomain error_code=54 bytes_to_proxy=100 bytes_from_proxy=2000 "
             "duration_ms=1500 occurred_ms=7"},
        {"closed with nothing",
         {{"type", "closed"}},
         "INFO",
         "Transparent Proxy flow flow= protocol=TCP event=closed proxy_ref= error_domain= error_code=0 "
         "bytes_to_proxy=0 bytes_from_proxy=0 duration_ms=0 occurred_ms="},
        {"failed with a known reason",
         {{"type", "failed"}, {"flowID", "F3"}, {"proxy", "Office"}, {"proxyID", "p1"}, {"reason", "socks_auth_failed"},
          {"durationMs", 12}, {"timeMillis", 8}},
         "WARN",
         "Transparent Proxy flow flow=F3 protocol=TCP event=failed proxy=Office proxy_ref=" + p1 +
             " reason=\"SOCKS5 username/password authentication failed.\" failure_stage=socks_auth_failed error_domain= "
             "error_code=0 socks_reply_code=0 bytes_to_proxy=0 bytes_from_proxy=0 duration_ms=12 occurred_ms=8"},
        {"failed with a timeout code, kept raw",
         {{"type", "failed"}, {"flowID", "F4"}, {"reason", "proxy_connect_timeout"}},
         "WARN",
         "Transparent Proxy flow flow=F4 protocol=TCP event=failed proxy= proxy_ref= reason=proxy_connect_timeout "
         "failure_stage=proxy_connect_timeout error_domain= error_code=0 socks_reply_code=0 bytes_to_proxy=0 "
         "bytes_from_proxy=0 duration_ms=0 occurred_ms="},
        {"unknown type keeps the protocol as sent",
         {{"type", "mystery"}, {"flowID", "F5"}, {"timeMillis", 9}},
         "WARN", "type=mystery flow=F5 protocol= occurred_ms=9"},
        {"missing type",
         {{"flowID", "F6"}, {"protocol", "UDP"}},
         "WARN", "type= flow=F6 protocol=UDP occurred_ms="},
        {"line breaks become blanks",
         {{"type", "connected"}, {"flowID", "a\r\nb"}, {"proxy", "x\ny"}},
         "INFO", "Transparent Proxy flow flow=\"a  b\" protocol=TCP event=\"Proxy connected\" proxy=\"x y\" proxy_ref= occurred_ms="},
        {"format directives in event text stay text",
         {{"type", "connected"}, {"flowID", "%@%n%s"}, {"proxy", "%d"}},
         "INFO", "Transparent Proxy flow flow=%@%n%s protocol=TCP event=\"Proxy connected\" proxy=%d proxy_ref= occurred_ms="},
        {"dns, empty rule, through a proxy, cache hit",
         {{"type", "dns"}, {"domain", "example.org"}, {"recordType", "A"}, {"application", "com.x"}, {"rule", ""},
          {"route", "PROXY"}, {"proxy", "Office"}, {"proxyID", "p1"}, {"proxyAlive", "true"}, {"cache", "hit"},
          {"result", "NOERROR"}, {"resolved", "A:1.2.3.4"}, {"answerCount", 1}, {"timeMillis", 10}},
         "INFO",
         "DNS query: Global Office domain=example.org record=A app=com.x rule=Default route=PROXY proxy=Office "
         "proxy_ref=" + p1 +
             " proxy_alive=true cache=hit upstream= tried= attempts=0 result=\"NOERROR (Cache hit)\" resolved=A:1.2.3.4 "
             "failure_stage= answers=1 duration_ms=0 occurred_ms=10"},
        {"dns without a rule key",
         {{"type", "dns"}, {"domain", "a.b"}, {"route", "PROXY"}, {"proxy", "Office"}, {"result", "SERVFAIL"},
          {"failureStage", "upstream"}, {"attempts", 2}, {"triedUpstreams", "1.1.1.1,8.8.8.8"}},
         "WARN",
         "DNS query: Office domain=a.b record= app=\"Unknown application\" rule=unknown route=PROXY proxy=Office "
         "proxy_ref= proxy_alive=unknown cache=bypass upstream= tried=1.1.1.1,8.8.8.8 attempts=2 result=SERVFAIL "
         "resolved=- failure_stage=upstream answers=0 duration_ms=0 occurred_ms="},
        {"dns direct under a named rule",
         {{"type", "dns"}, {"domain", "a.b"}, {"rule", "Work"}, {"route", "DIRECT"}, {"result", "NO_RESPONSE"}},
         "WARN",
         "DNS query domain=a.b record= app=\"Unknown application\" rule=Work route=DIRECT proxy= proxy_ref= "
         "proxy_alive=unknown cache=bypass upstream= tried= attempts=0 result=NO_RESPONSE resolved=- "
         "failure_stage= answers=0 duration_ms=0 occurred_ms="},
        {"dns with the rule key but no proxy",
         {{"type", "dns"}, {"rule", ""}, {"route", "DIRECT"}, {"result", "NXDOMAIN"}},
         "INFO",
         "DNS query: Global domain= record= app=\"Unknown application\" rule=Default route=DIRECT proxy= proxy_ref= "
         "proxy_alive=unknown cache=bypass upstream= tried= attempts=0 result=NXDOMAIN resolved=- failure_stage= "
         "answers=0 duration_ms=0 occurred_ms="},
    };
    // The rows share no state, so their order is free. Each call gets its own event and gives back
    // one line.
    for (const auto &c : cases) {
        // The trace adds the row's name to each failure in this pass, which matters because many
        // expected messages begin alike.
        SCOPED_TRACE(c.name);
        auto line = QMSProxyFlowLogLineForEvent(c.event);
        // The result is an optional and is dereferenced below, so an empty one has to stop the
        // test here. That also skips the remaining rows, whereas a wrong level or message lets
        // them run.
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(line->level, c.level);
        EXPECT_EQ(line->message, c.message);
    }
}

// An empty optional means that the event is deliberately not logged. This differs from an unknown
// or missing type, which still gives a WARN line in the table above, so these two types have to be
// recognised by name.
TEST(ProxyFlowLogTest, CacheAndHostnameEventsWriteNoLine) {
    EXPECT_FALSE(QMSProxyFlowLogLineForEvent(Dictionary{{"type", "dnsCacheEntry"}, {"entry", Dictionary{}}}));
    EXPECT_FALSE(QMSProxyFlowLogLineForEvent(Dictionary{{"type", "hostname"}, {"domain", "a.b"}}));
}

// These helpers are tested directly because their edge cases would be hard to place in a whole
// line: which values count as text, which application name wins and when quotes are added.
TEST(ProxyFlowLogTest, FieldsAndApplication) {
    EXPECT_EQ(QMSProxyLogField(Value("a\rb\nc")), "a b c");
    // Anything but a string gives empty text: a number, an array or a null value. The 12 is not
    // converted to "12", so numeric fields such as ports and byte counts cannot be written by
    // passing the number through this helper.
    EXPECT_EQ(QMSProxyLogField(Value(12)), "");
    EXPECT_EQ(QMSProxyLogField(Value(Array{Value("x")})), "");
    EXPECT_EQ(QMSProxyLogField(Value()), "");
    // The display name wins over the identifier. An empty display name falls through to the
    // identifier, and a display name of the wrong type with no identifier ends at the fixed text.
    EXPECT_EQ(QMSProxyLogApplication(Dictionary{{"applicationDisplay", "Safari"}, {"application", "com.apple"}}),
              "Safari");
    EXPECT_EQ(QMSProxyLogApplication(Dictionary{{"applicationDisplay", ""}, {"application", "com.apple"}}),
              "com.apple");
    EXPECT_EQ(QMSProxyLogApplication(Dictionary{{"applicationDisplay", 3}}), "Unknown application");

    // Quotes are added for a blank, a tab, a double quote or a non-ASCII letter, while dots,
    // colons and the empty string stay bare. Double quotes inside become single ones, so the
    // closing quote stays unambiguous: x"y has no blank, yet is written "x'y". The tab itself is
    // kept inside the quotes.
    const std::pair<const char *, const char *> quoting[] = {
        {"Office", "Office"},       {"", ""},
        {"a b", "\"a b\""},         {"tab\there", "\"tab\there\""},
        {"say \"hi\"", "\"say 'hi'\""}, {"x\"y", "\"x'y\""},
        {"Büro", "\"Büro\""},       {"10.0.0.1:443", "10.0.0.1:443"},
    };
    // The input is printed on failure because the pairs have no names of their own.
    for (const auto &[value, written] : quoting) EXPECT_EQ(QMSProxyLogQuoted(value), written) << value;
}

// The same code can need a different text for TCP and UDP, so the lookup takes both. This table
// pins the specific texts, the fallbacks and the codes that pass through unchanged.
TEST(ProxyFlowLogTest, FailureReasonsByProtocol) {
    struct Case {
        // code and protocol are the two arguments, and message is the expected result.
        const char *code, *protocol, *message;
    };
    // Under UDP, a code starting with udp_ that has no text of its own gets the general UDP text,
    // as udp_anything_new shows. Under TCP, udp_associate_failed comes back as it is. Other codes
    // without a text, including the two timeouts, also come back unchanged, so a new code from the
    // extension still shows up in the log. An empty protocol is worded as TCP, and an empty code
    // stays empty.
    const Case cases[] = {
        {"udp_associate_failed", "UDP", "UDP proxy failed."},
        {"udp_anything_new", "UDP", "UDP proxy failed."},
        {"udp_relay_unavailable", "UDP", "SOCKS5 UDP relay is unavailable."},
        {"udp_rule_changed", "UDP", "UDP destination no longer matches the proxy rule."},
        {"unsupported_destination", "UDP", "Unsupported UDP destination."},
        {"unsupported_destination", "TCP", "Unsupported TCP destination."},
        {"invalid_destination", "", "Invalid TCP destination."},
        {"proxy_connect_failed", "UDP", "Could not connect to SOCKS5 server."},
        {"https_udp_unsupported", "UDP", "HTTPS proxy does not support UDP relay."},
        {"udp_associate_failed", "TCP", "udp_associate_failed"},
        {"proxy_stopped", "TCP", "Transparent Proxy stopped."},
        {"linked_proxy_start_timeout", "TCP", "linked_proxy_start_timeout"},
        {"proxy_connect_timeout", "UDP", "proxy_connect_timeout"},
        {"never_heard_of", "TCP", "never_heard_of"},
        {"", "UDP", ""},
        {"", "TCP", ""},
    };
    for (const auto &c : cases) {
        // Both parts are in the trace because some codes appear once per protocol, and the code
        // alone would not tell which row failed.
        SCOPED_TRACE(std::string(c.code) + "/" + c.protocol);
        EXPECT_EQ(QMSProxyFailureReason(c.code, c.protocol), c.message);
    }
}

TEST(ProxyFlowLogTest, FailureAndEndFlowTextsAreKeysOfTheShippedEnglishTables) {
    // The texts come out of lookup tables: the key sweep must still have put each into en.json,
    // or no translation can ever be found for it.
    foundation::Bundle::setMainPrefix("");
    // The reset comes before the load and is repeated at the end, so that this test neither
    // depends on localization state set earlier nor hands its own to the next test.
    QMSResetLocalizationForTesting();
    auto english = QMSLoadLanguageTables("en");
    // The order matters: the optional is checked before it is dereferenced, and the table's
    // presence before at(), which throws for a missing key.
    ASSERT_TRUE(english && english->count("Localizable"));
    const QMSLocalizationTable &table = english->at("Localizable");
    // Codes listed here must have a text. One without a text would come back as itself and then be
    // looked up as a key, which is why proxy_connect_timeout does not belong in this list.
    const char *general[] = {"unsupported_destination", "invalid_destination", "invalid_configuration", "missing_proxy",
                             "proxy_connect_failed", "proxy_recent_failure", "proxy_traffic_paused",
                             "proxy_bootstrap_missing", "https_tls_failed", "https_connect_failed",
                             "https_credentials_missing", "https_auth_failed", "https_target_rejected",
                             "https_udp_unsupported", "linked_proxy_unavailable", "socks_connect_failed",
                             "socks_credentials_missing", "socks_greeting_failed", "socks_method_rejected",
                             "socks_auth_failed", "socks_connect_request_failed", "socks_connect_reply_failed",
                             "socks_target_rejected", "flow_error", "proxy_stopped"};
    // The first two codes are also in the general list because their text names the protocol, so
    // the TCP and UDP wordings are separate keys. udp_associate_failed gets its text under UDP and
    // would come back raw under TCP.
    const char *udp[] = {"unsupported_destination", "invalid_destination", "udp_rule_changed", "udp_relay_unavailable",
                         "udp_associate_failed"};
    std::vector<std::string> texts;
    for (const char *code : general) texts.push_back(QMSProxyFailureReason(code, "TCP"));
    for (const char *code : udp) texts.push_back(QMSProxyFailureReason(code, "UDP"));
    // These two are not failure reasons. They are the error descriptions that
    // endMonitoredFlowWithID gives with codes 2 and 3, so they are added by hand and must be kept
    // equal to the texts there.
    texts.push_back("The connection is no longer active.");
    texts.push_back("Could not end the connection.");
    // An expectation instead of an assertion, so one run reports all the missing keys.
    for (const std::string &text : texts) EXPECT_TRUE(table.count(text)) << text;
    QMSResetLocalizationForTesting();
}
