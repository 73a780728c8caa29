// The payload validators over tables of values, and over hostile shapes that a decoded share
// may hold: every answer is YES or NO, never an exception.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "sharing/QMSSharePayload.h"

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units

// Ports appear both as numbers and as text because the validators accept either. The two unix
// target keys are absent, so this is the plain host and port form that the tests start from.
Dictionary localForwardConfig() {
    return Dictionary{{"sshServer", Value("ssh.example.com")}, {"sshPort", Value(22)},
                      {"sshUsername", Value("alice")},         {"compressData", Value(true)},
                      {"localBindAddress", Value("127.0.0.1")}, {"localBindPort", Value("8080")},
                      {"remoteHost", Value("intranet")},        {"remotePort", Value(80)}};
}

Dictionary payload(int type, Dictionary config, const std::string &name = "Web") {
    return Dictionary{{"type", Value(type)}, {"name", Value(name)}, {"config", Value(std::move(config))}};
}

// The dictionary comes in by value, so the caller's base stays as it was and can serve for the
// next row of a table.
Dictionary with(Dictionary d, const std::string &key, Value value) {
    d.set(key, std::move(value));
    return d;
}

Dictionary without(Dictionary d, const std::string &key) {
    d.erase(key);
    return d;
}

// The tags differ from each other, so a refusal of thirteen is due to their count and not to the
// rule against duplicates.
Array tagList(int count) {
    Array tags;
    for (int i = 0; i < count; ++i) tags.emplace_back("tag" + std::to_string(i));
    return tags;
}

struct Case {
    std::string label;
    Value value;
    bool valid;
};

// The label and the printed value go into the failure message, as the rows of a table share this
// one line.
void expectCases(const std::vector<Case> &cases, const std::function<bool(const Value &)> &validator) {
    for (const Case &c : cases) EXPECT_EQ(validator(c.value), c.valid) << c.label << ": " << c.value.description();
}

}  // namespace

TEST(SharePayloadValidationTest, KeyListsFollowTheTypes) {
    ASSERT_NE(QMSShareKeysForType(1), nullptr);
    // The comparison covers the order as well as the names. ShareJSON stores config values by
    // position, so moving a key would change the meaning of values in shares that already exist.
    EXPECT_EQ(*QMSShareKeysForType(1),
              (std::vector<std::string>{"sshServer", "sshPort", "sshUsername", "compressData", "localBindAddress",
                                        "localBindPort", "remoteHost", "remotePort", "remoteTargetEndpointType",
                                        "remoteTargetSocketPath"}));
    // Index 4 is the first place after the four keys common to the SSH types, where the lists
    // begin to differ.
    EXPECT_EQ(QMSShareKeysForType(2)->at(4), "remoteBindAddress");
    EXPECT_EQ(QMSShareKeysForType(3)->size(), 6u);
    EXPECT_EQ(QMSShareKeysForType(10)->size(), 4u);
    EXPECT_EQ(*QMSShareKeysForType(1001), std::vector<std::string>{"bundle"});
    // A type that cannot be shared gives a null pointer, not an empty list, so callers have to
    // test the result before they use it.
    for (int type : {0, 4, 5, 6, 7, 8, 9, 100}) EXPECT_EQ(QMSShareKeysForType(type), nullptr) << type;

    EXPECT_EQ(QMSShareSettingKeysForType(10)->size(), 7u);
    EXPECT_EQ(QMSShareSettingKeysForType(2)->size(), 11u);
    EXPECT_EQ(QMSShareSettingKeysForType(3)->size(), 15u);
    EXPECT_EQ(QMSShareSettingKeysForType(1)->size(), 17u);
    // A fixed index in the middle of the list catches a key inserted or moved before it, which the
    // count alone would miss when another one is dropped.
    EXPECT_EQ(QMSShareSettingKeysForType(1)->at(12), "bonjourServiceName");
    EXPECT_EQ(QMSShareSettingKeysForType(1001), nullptr);
    EXPECT_EQ(QMSShareSettingKeysForType(4), nullptr);
}

TEST(SharePayloadValidationTest, PortsAndUnsignedNumbersReadTheirText) {
    // Text may carry leading zeros but no more than five digits, so 0022 is port 22 and 123456
    // fails. A boolean reads as its number: true is port 1, and false is 0, which is no port. A
    // real counts when it is whole.
    expectCases({{"leading zeros", Value("0022"), true},
                 {"number", Value(22), true},
                 {"highest", Value("65535"), true},
                 {"whole real", Value(443.0), true},
                 {"YES is port 1", Value(true), true},
                 {"NO is port 0", Value(false), false},
                 {"zero", Value("0"), false},
                 {"too high", Value("65536"), false},
                 {"six digits", Value("123456"), false},
                 {"empty", Value(""), false},
                 {"blank", Value(" 22"), false},
                 {"letters", Value("22a"), false},
                 {"negative", Value(-22), false},
                 {"fraction", Value(22.5), false},
                 {"array", Value(Array{Value(22)}), false},
                 {"null", Value(), false}},
                QMSShareValidPort);
    // Both bounds belong to the range. The digit limit applies to the text itself, which is why
    // seven digits are refused even though they spell the value 1.
    auto interval = [](const Value &v) { return QMSShareValidUnsigned(v, 0, 86400); };
    expectCases({{"number", Value(86400), true},
                 {"text", Value("86400"), true},
                 {"zero", Value(0), true},
                 {"above", Value(86401), false},
                 {"seven digits", Value("0000001"), false},
                 {"negative text", Value("-1"), false},
                 {"dictionary", Value(Dictionary{}), false}},
                interval);
}

TEST(SharePayloadValidationTest, SettingsFollowTheirRules) {
    // Pairs the settings with their type, since the same entry can be right for one type and wrong
    // for another: a Bonjour name passes for type 1 and fails for type 2.
    auto settings = [](int type, Dictionary entries) { return std::make_pair(type, Value(std::move(entries))); };
    const std::string bonjour63(63, 'a');
    struct SettingsCase {
        std::string label;
        std::pair<int, Value> input;
        bool valid;
    };
    // Some rules join several entries: with useHTTPProxy on, host and port are both required,
    // while with it off the port may be missing. Action 3 is open to type 3 but not to type 1.
    // Tags count as duplicates regardless of case, and twelve is the most allowed. An entry
    // outside the type's key list refuses the whole dictionary.
    const std::vector<SettingsCase> cases = {
        {"boolean autoReconnect", settings(1, {{"autoReconnect", Value(true)}}), true},
        {"number autoReconnect", settings(1, {{"autoReconnect", Value(1)}}), true},
        {"text autoReconnect", settings(1, {{"autoReconnect", Value("1")}}), false},
        {"autoReconnect 2", settings(1, {{"autoReconnect", Value(2)}}), false},
        {"interval number", settings(10, {{"reconnectInterval", Value(86400)}}), true},
        {"interval text", settings(10, {{"sshServerAliveInterval", Value("86400")}}), true},
        {"interval above", settings(10, {{"sshServerAliveCountMax", Value(86401)}}), false},
        {"bonjour name", settings(1, {{"useBonjour", Value(true)}, {"bonjourServiceName", Value("my-web-1")}}), true},
        {"bonjour 63", settings(1, {{"bonjourServiceName", Value(bonjour63)}}), true},
        {"bonjour 64", settings(1, {{"bonjourServiceName", Value(bonjour63 + "a")}}), false},
        {"bonjour underscore", settings(1, {{"bonjourServiceName", Value("my_web")}}), false},
        {"bonjour on remote forward", settings(2, {{"bonjourServiceName", Value("web")}}), false},
        {"post-connect 0", settings(1, {{"postConnectAction", Value(0)}}), true},
        {"post-connect 2 never", settings(3, {{"postConnectAction", Value(2)}}), false},
        {"post-connect 3 for SOCKS", settings(3, {{"postConnectAction", Value("3")}}), true},
        {"post-connect 3 for local", settings(1, {{"postConnectAction", Value(3)}}), false},
        {"post-connect 4", settings(3, {{"postConnectAction", Value(4)}}), false},
        {"scheme https", settings(1, {{"postConnectScheme", Value("https")}}), true},
        {"scheme ftp", settings(1, {{"postConnectScheme", Value("ftp")}}), false},
        {"browser id", settings(3, {{"postConnectBrowserBundleID", Value("org.mozilla.firefox")}}), true},
        {"browser id 256", settings(3, {{"postConnectBrowserBundleID", Value(std::string(256, 'b'))}}), false},
        {"browser id control", settings(3, {{"postConnectBrowserBundleID", Value("org.\nx")}}), false},
        {"HTTP proxy complete",
         settings(2, {{"useHTTPProxy", Value(true)}, {"httpProxyHost", Value("proxy.lan")}, {"httpProxyPort", Value(3128)}}),
         true},
        {"HTTP proxy without port", settings(2, {{"useHTTPProxy", Value(true)}, {"httpProxyHost", Value("proxy.lan")}}),
         false},
        {"HTTP proxy off without port", settings(2, {{"useHTTPProxy", Value(false)}, {"httpProxyHost", Value("proxy.lan")}}),
         true},
        {"HTTP proxy bad host",
         settings(2, {{"useHTTPProxy", Value(true)}, {"httpProxyHost", Value("proxy lan")}, {"httpProxyPort", Value(1)}}),
         false},
        {"HTTP proxy on a host", settings(10, {{"useHTTPProxy", Value(false)}}), false},
        {"tags", settings(10, {{"tags", Value(Array{Value("prod"), Value("eu")})}}), true},
        {"twelve tags", settings(10, {{"tags", Value(tagList(12))}}), true},
        {"thirteen tags", settings(10, {{"tags", Value(tagList(13))}}), false},
        {"untrimmed tag", settings(10, {{"tags", Value(Array{Value(" prod")})}}), false},
        {"duplicate tag", settings(10, {{"tags", Value(Array{Value("Prod"), Value("prod")})}}), false},
        {"number tag", settings(10, {{"tags", Value(Array{Value(1)})}}), false},
        {"password key", settings(10, {{"sshPassword", Value("secret")}}), false},
        {"proxy server type", settings(1001, {}), false},
        {"not a dictionary", std::make_pair(1, Value(Array{})), false},
    };
    for (const SettingsCase &c : cases)
        EXPECT_EQ(QMSShareValidSettings(c.input.second, c.input.first), c.valid) << c.label;
}

TEST(SharePayloadValidationTest, CategoryIsANameAndAnOptionalColour) {
    const std::string name120(120, 'n');
    // Names are measured in UTF-16 units, not characters: 119 letters and an emoji make 121 and
    // fail. A colour is # and six hex digits in either case. Any entry besides name and color is
    // refused, even when both of those are valid.
    expectCases({{"name", Value(Dictionary{{"name", Value("Work")}}), true},
                 {"with colour", Value(Dictionary{{"name", Value("Work")}, {"color", Value("#A1b2C3")}}), true},
                 {"120 units", Value(Dictionary{{"name", Value(name120)}}), true},
                 {"121 units", Value(Dictionary{{"name", Value(name120 + "n")}}), false},
                 {"119 and an emoji", Value(Dictionary{{"name", Value(name120.substr(1) + kEmoji)}}), false},
                 {"leading blank", Value(Dictionary{{"name", Value(" Work")}}), false},
                 {"trailing line break", Value(Dictionary{{"name", Value("Work\n")}}), false},
                 {"empty name", Value(Dictionary{{"name", Value("")}}), false},
                 {"control character", Value(Dictionary{{"name", Value("Wo\x01rk")}}), false},
                 {"colour word", Value(Dictionary{{"name", Value("Work")}, {"color", Value("red")}}), false},
                 {"short colour", Value(Dictionary{{"name", Value("Work")}, {"color", Value("#12345")}}), false},
                 {"other entry", Value(Dictionary{{"name", Value("Work")}, {"icon", Value("x")}}), false},
                 {"three entries",
                  Value(Dictionary{{"name", Value("Work")}, {"color", Value("#000000")}, {"icon", Value("x")}}), false},
                 {"no name", Value(Dictionary{{"color", Value("#000000")}}), false},
                 {"array", Value(Array{Value("Work")}), false}},
                QMSShareValidCategory);
}

TEST(SharePayloadValidationTest, PayloadTable) {
    const std::string name120(120, 'n');
    const Dictionary base = payload(1, localForwardConfig());
    // The host and port are removed first, which shows that a unix target needs neither. The path
    // is the one thing that varies between the rows.
    auto unixForward = [](Value path) {
        Dictionary config = without(without(localForwardConfig(), "remoteHost"), "remotePort");
        config.set("remoteTargetEndpointType", Value("unix"));
        config.set("remoteTargetSocketPath", std::move(path));
        return Value(payload(1, std::move(config)));
    };
    // User name, compression and remote bind address are left out on purpose: a remote forward has
    // to be valid without them.
    Dictionary remote{{"sshServer", Value("10.0.0.1")},  {"sshPort", Value(22)},
                      {"remoteBindPort", Value(9000)},   {"localHost", Value("localhost")},
                      {"localHostPort", Value("3000")}};
    // Most rows change one thing in a valid payload, so each refusal has a single cause. A name of
    // 118 letters and an emoji is exactly 120 units and passes. Type 1 may come as the boolean
    // true but not as text. The config may hold just the keys of its own type, so a password, an
    // identity file or a bind port on a host all refuse it.
    expectCases(
        {{"local forward", Value(base), true},
         {"name of 120", Value(with(base, "name", Value(name120))), true},
         {"name of 121", Value(with(base, "name", Value(name120 + "n"))), false},
         {"name of 118 and an emoji", Value(with(base, "name", Value(name120.substr(2) + kEmoji))), true},
         {"name of 119 and an emoji", Value(with(base, "name", Value(name120.substr(1) + kEmoji))), false},
         {"empty name", Value(with(base, "name", Value(""))), false},
         {"name with a bell", Value(with(base, "name", Value("We\x07"))), false},
         {"name with a zero-width space", Value(with(base, "name", Value("We\xE2\x80\x8B"))), false},
         {"type as text", Value(with(base, "type", Value("1"))), false},
         {"type YES reads as 1", Value(with(base, "type", Value(true))), true},
         {"config as array", Value(with(base, "config", Value(Array{}))), false},
         {"no config", Value(without(base, "config")), false},
         {"category", Value(with(base, "category", Value(Dictionary{{"name", Value("Work")}}))), true},
         {"bad category", Value(with(base, "category", Value(Dictionary{{"name", Value("")}}))), false},
         {"settings", Value(with(base, "settings", Value(Dictionary{{"startOnLaunch", Value(false)}}))), true},
         {"bad settings", Value(with(base, "settings", Value(Dictionary{{"startOnLaunch", Value("no")}}))), false},
         {"proxy rules on a local forward", Value(with(base, "proxyRules", Value(Dictionary{}))), false},
         {"IPv6 server", Value(payload(1, with(localForwardConfig(), "sshServer", Value("::1")))), false},
         {"no server", Value(payload(1, without(localForwardConfig(), "sshServer"))), false},
         {"port 0", Value(payload(1, with(localForwardConfig(), "sshPort", Value("0")))), false},
         {"password in config", Value(payload(1, with(localForwardConfig(), "sshPassword", Value("x")))), false},
         {"identity in config", Value(payload(1, with(localForwardConfig(), "sshIdentityFile", Value("/k")))), false},
         {"array value", Value(payload(1, with(localForwardConfig(), "remoteHost", Value(Array{})))), false},
         {"256 characters", Value(payload(1, with(localForwardConfig(), "localBindAddress", Value(std::string(256, 'a'))))),
          false},
         {"user with a blank", Value(payload(1, with(localForwardConfig(), "sshUsername", Value("al ice")))), false},
         {"user as number", Value(payload(1, with(localForwardConfig(), "sshUsername", Value(7)))), false},
         {"no bind port", Value(payload(1, without(localForwardConfig(), "localBindPort"))), false},
         {"no remote port", Value(payload(1, without(localForwardConfig(), "remotePort"))), false},
         {"bad remote host", Value(payload(1, with(localForwardConfig(), "remoteHost", Value("a_b")))), false},
         {"unix target without port and host", unixForward(Value("/var/run/docker.sock")), true},
         {"unix target with a relative path", unixForward(Value("run/docker.sock")), false},
         {"unix target with a blank", unixForward(Value("/tmp/my socket")), false},
         {"unix target of 101 bytes", unixForward(Value("/" + std::string(100, 's'))), false},
         {"remote forward", Value(payload(2, remote)), true},
         {"remote forward without local port", Value(payload(2, without(remote, "localHostPort"))), false},
         {"SOCKS", Value(payload(3, {{"sshServer", Value("h")}, {"sshPort", Value(22)}, {"localBindPort", Value(1080)}})),
          true},
         {"SOCKS without bind port", Value(payload(3, {{"sshServer", Value("h")}, {"sshPort", Value(22)}})), false},
         {"host", Value(payload(10, {{"sshServer", Value("h")}, {"sshPort", Value(22)}})), true},
         {"host with a forward key", Value(payload(10, {{"sshServer", Value("h")}, {"sshPort", Value(22)},
                                                         {"localBindPort", Value(1)}})),
          false},
         {"SSH type", Value(payload(4, {{"sshServer", Value("h")}, {"sshPort", Value(22)}})), false},
         {"proxy server without bundle", Value(payload(1001, {})), false}},
        QMSShareValidPayload);
}

TEST(SharePayloadValidationTest, HostileShapesGiveNoQuickly) {
    const std::string huge(100000, 'a');
    // The five characters are repeated 20000 times and one more is added, giving 100001. Each
    // label is well formed by itself, so it takes the total length to refuse the name, and a
    // pattern that backtracks would show up in the time.
    const std::string hugeHost = [] {
        std::string s;
        while (s.size() < 100000) s += "a1-b.";
        return s + "x";
    }();
    Value deep = Value("leaf");
    // Each pass adds an array and a dictionary, so the value ends up 400 levels deep. A validator
    // that followed the nesting without need would use stack for all of them.
    for (int i = 0; i < 200; ++i) deep = Value(Array{Value(Dictionary{{"config", deep}, {"type", Value(1)}})});
    // The shapes aim at different costs: long texts, deep nesting, and 100000 equal tags, where
    // comparing all pairs would take about five billion steps unless the count is checked first.
    // The type 1e300 does not fit any integer, so it has to be range-checked before a conversion,
    // which would be undefined in C++.
    std::vector<Value> shapes = {
        Value(),
        Value(huge),
        Value(Array{Value(payload(1, localForwardConfig())), Value(1)}),
        deep,
        Value(payload(1, with(localForwardConfig(), "sshServer", Value(hugeHost)))),
        Value(payload(1, with(localForwardConfig(), "remoteHost", Value(huge)))),
        Value(with(payload(1, localForwardConfig()), "name", Value(huge))),
        Value(with(payload(1, localForwardConfig()), "category", Value(Dictionary{{"name", Value(huge)}}))),
        Value(with(payload(2, localForwardConfig()), "settings",
                   Value(Dictionary{{"useHTTPProxy", Value(true)}, {"httpProxyHost", Value(hugeHost)},
                                    {"httpProxyPort", Value(1)}}))),
        Value(with(payload(1, localForwardConfig()), "settings", Value(Dictionary{{"tags", Value(Array(100000, Value("t")))}}))),
        Value(with(payload(1, localForwardConfig()), "settings", Value(Dictionary{{"tags", Value(Array{Value(huge)})}}))),
        Value(with(payload(1, localForwardConfig()), "config", deep)),
        Value(with(payload(3, localForwardConfig()), "proxyRules", deep)),
        Value(payload(1001, {{"bundle", deep}})),
        Value(Dictionary{{"type", Value(1e300)}, {"name", Value("x")}, {"config", Value(Dictionary{})}}),
        Value(Dictionary{{"type", Value(-1)}, {"name", Value("x")}, {"config", Value(Dictionary{})}}),
    };
    // The clock starts after the shapes are built, so their construction does not count, and a
    // steady clock is not affected by changes to the system time.
    auto started = std::chrono::steady_clock::now();
    // Each shape goes to all four validators, not just the one it was built for, so each of them
    // also meets values of an entirely wrong kind, null included.
    for (const Value &shape : shapes) {
        EXPECT_FALSE(QMSShareValidPayload(shape));
        EXPECT_FALSE(QMSShareValidSettings(shape, 1));
        EXPECT_FALSE(QMSShareValidCategory(shape));
        EXPECT_FALSE(QMSShareValidPort(shape));
    }
    // The limit is generous for slow machines; it is there to catch work that grows much faster
    // than the input, not to measure speed.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}
