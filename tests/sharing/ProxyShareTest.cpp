// Proxy bundles: their validity, the field codes and the packed form.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "sharing/QMSProxyShare.h"
#include "sharing/QMSSharePayload.h"

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

Dictionary shareProxy(const std::string &id, const std::string &type = "SOCKS5") {
    return Dictionary{{"id", Value(id)},     {"name", Value(id + " server")}, {"type", Value(type)},
                      {"host", Value(id + ".example")}, {"port", Value(1080)}};
}

// A valid snapshot holding the six entries that the validity test removes or replaces one by one.
// It has to stay valid as built, or the cases expecting a refusal would pass for the wrong reason.
Dictionary snapshot() {
    return Dictionary{{"sshServer", Value("jump.example")}, {"sshPort", Value(22)}, {"sshUsername", Value("bob")},
                      {"compressData", Value(false)},       {"localBindAddress", Value("127.0.0.1")},
                      {"localBindPort", Value(1081)}};
}

Dictionary shareRule(const std::string &id, const std::string &proxyID, Array fallbacks = {}) {
    Dictionary r{{"id", Value(id)},
                 {"name", Value(id)},
                 {"enabled", Value(true)},
                 {"action", Value("PROXY")},
                 {"proxyID", Value(proxyID)},
                 {"applications", Value(Array{Value("*")})},
                 {"targetHosts", Value(Array{Value("*.corp.example")})},
                 {"targetPorts", Value(Array{Value("443")})}};
    // Without fallbacks the key is left out rather than set to an empty list, so rules built with
    // two arguments cover the case of a missing entry.
    if (!fallbacks.empty()) r.set("fallbackProxyIDs", Value(std::move(fallbacks)));
    return r;
}

// Nothing is checked here: proxyID may name no listed proxy and either list may be empty, which is
// how the tests build bundles that must be refused.
Dictionary bundle(const std::string &proxyID, Array proxies, Array rules) {
    return Dictionary{{"version", Value(1)},
                      {"proxyID", Value(proxyID)},
                      {"proxies", Value(std::move(proxies))},
                      {"rules", Value(std::move(rules))}};
}

Dictionary simpleBundle() { return bundle("p1", {Value(shareProxy("p1"))}, {Value(shareRule("r1", "p1"))}); }

// p1 is shared; a rule through p0 falls back to p1 and another rule goes through p1 with p2
// (an SSH SOCKS proxy with its snapshot) as fallback.
Dictionary fallbackBundle() {
    Dictionary p2 = shareProxy("p2");
    // p2 can carry a snapshot because shareProxy makes it SOCKS5 by default; the validity table
    // refuses the same snapshot on p0, which is HTTPS.
    p2.set("sshConfig", Value(snapshot()));
    // The order matters to the tests that follow: p0, p1 and p2 get the position codes 000, 001
    // and 002, so the shared proxy is not the first and a packer that wrote 000 for it would be
    // caught.
    return bundle("p1", {Value(shareProxy("p0", "HTTPS")), Value(shareProxy("p1")), Value(p2)},
                  {Value(shareRule("r-a", "p0", {Value("p1")})), Value(shareRule("r-b", "p1", {Value("p2")}))});
}

// Returns a reference into d, so a set on the result edits the nested entry in place. The key must
// already hold a list with a dictionary at index, because both pointers are dereferenced directly,
// and the reference is good only while that list stays unchanged in size.
Dictionary &at(Dictionary &d, const std::string &key, size_t index) {
    return *(*d[key].asArray())[index].asDictionary();
}

// Ids run from p0 upwards, so a list of two or more contains the p1 that the size cases name as
// the shared proxy.
Array manyProxies(size_t count) {
    Array proxies;
    for (size_t i = 0; i < count; ++i) proxies.emplace_back(shareProxy("p" + std::to_string(i)));
    return proxies;
}

}  // namespace

TEST(ProxyShareTest, FieldCodesAreBase36PositionsOfTheKeyList) {
    // With 67 keys the positions run from 0 to 66. The last is 1 * 36 + 30, and digit 30 is U, so
    // sshConfig gets 01U and 01V below is the first code without a key. Adding a key changes this
    // count and that boundary.
    EXPECT_EQ(QMSShareFieldCodeKeys().size(), 67u);
    EXPECT_EQ(QMSShareFieldCode(0), "000");
    EXPECT_EQ(QMSShareFieldCode(10), "00A");
    // The first carry: 36 is 0 * 1296 + 1 * 36 + 0, hence 010.
    EXPECT_EQ(QMSShareFieldCode(36), "010");
    EXPECT_EQ(QMSShareFieldCode(46655), "ZZZ");
    // Three base 36 digits end at 36 * 36 * 36 - 1 = 46655; a larger position yields an empty
    // string instead of a longer code.
    EXPECT_EQ(QMSShareFieldCode(46656), "");
    // Fixed pairs pin the order of the key list. Inserting or moving a key would shift the codes
    // after it, and shares packed earlier would then be read under the wrong keys.
    const std::vector<std::pair<std::string, std::string>> known = {
        {"version", "000"}, {"proxyID", "001"}, {"id", "004"},          {"authEnabled", "00A"},
        {"targetPorts", "00M"}, {"transportProtocol", "00N"}, {"color", "00V"}, {"localBindAddress", "010"},
        {"localHostPort", "019"}, {"localTargetEndpointType", "01A"}, {"hours", "01T"}, {"sshConfig", "01U"}};
    for (const auto &[key, code] : known) {
        EXPECT_EQ(QMSShareFieldCodeForKey(key), code) << key;
        EXPECT_EQ(QMSShareKeyForFieldCode(code), key) << code;
    }
    EXPECT_FALSE(QMSShareFieldCodeForKey("password"));
    EXPECT_FALSE(QMSShareKeyForFieldCode("01V"));
    // Codes are matched exactly: lower case digits and a fourth character are refused, even though
    // 00A is a known code.
    EXPECT_FALSE(QMSShareKeyForFieldCode("00a"));
    EXPECT_FALSE(QMSShareKeyForFieldCode("0001"));
}

TEST(ProxyShareTest, MapFieldsCodesTopLevelKeysOnly) {
    auto coded = QMSProxyShareMapFields(Value(Dictionary{{"host", Value("h")}, {"sshConfig", Value(snapshot())}}),
                                        QMSProxyShareDirection::Pack);
    ASSERT_TRUE(coded);
    EXPECT_EQ((*coded)["007"], Value("h"));
    EXPECT_EQ((*coded)["01U"], Value(snapshot())) << "nested dictionaries keep their keys";
    EXPECT_EQ(QMSProxyShareMapFields(Value(*coded), QMSProxyShareDirection::Unpack),
              (Dictionary{{"host", Value("h")}, {"sshConfig", Value(snapshot())}}));
    // An empty dictionary maps to an empty dictionary, which is a result; a value that is no
    // dictionary gives none.
    EXPECT_EQ(QMSProxyShareMapFields(Value(Dictionary{}), QMSProxyShareDirection::Pack), Dictionary{});
    EXPECT_FALSE(QMSProxyShareMapFields(Value(Array{}), QMSProxyShareDirection::Pack));
    EXPECT_FALSE(QMSProxyShareMapFields(Value(Dictionary{{"host", Value("h")}, {"password", Value("x")}}),
                                        QMSProxyShareDirection::Pack));
    // One uncoded key refuses the whole dictionary, although 007 beside it is a known code.
    EXPECT_FALSE(QMSProxyShareMapFields(Value(Dictionary{{"007", Value("h")}, {"host", Value("x")}}),
                                        QMSProxyShareDirection::Unpack));

    Dictionary picked = QMSProxySharePick(Dictionary{{"id", Value("a")}, {"sourceUUID", Value("u")}, {"ready", Value(true)}},
                                          QMSProxyShareProxyKeys());
    // Picking drops the keys outside the list and keeps the rest, where mapping refuses the
    // dictionary because of them.
    EXPECT_EQ(picked, (Dictionary{{"id", Value("a")}}));
}

TEST(ProxyShareTest, BundleValidity) {
    struct Case {
        std::string label;
        Value value;
        bool valid;
    };
    // Each case changes its own fresh fallbackBundle. Its proxies are p0, the shared p1 and p2 at
    // 0, 1 and 2; rule 0 reaches p1 as a fallback and rule 1 goes through p1 directly.
    auto changed = [](const std::function<void(Dictionary &)> &change) {
        Dictionary b = fallbackBundle();
        change(b);
        return Value(b);
    };
    // The table fixes both sides of the limits: 128 proxies and notes of 2048 characters pass, one
    // more does not. A rule has to reach the shared proxy directly or as a fallback, and each
    // fallback must name a listed proxy, even in a rule that already goes through the shared one.
    // Version 3 is refused because it marks the packed form.
    const std::vector<Case> cases = {
        {"simple", Value(simpleBundle()), true},
        {"fallbacks and snapshot", Value(fallbackBundle()), true},
        {"no rules", Value(bundle("p1", {Value(shareProxy("p1"))}, {})), true},
        {"128 proxies", Value(bundle("p1", manyProxies(128), {})), true},
        {"129 proxies", Value(bundle("p1", manyProxies(129), {})), false},
        {"1024 rules", changed([](Dictionary &b) { b.set("rules", Value(Array(1024, Value(shareRule("r", "p1"))))); }), false},
        {"no proxies", Value(bundle("p1", {}, {})), false},
        {"version 3", changed([](Dictionary &b) { b.set("version", Value(3)); }), false},
        {"version text", changed([](Dictionary &b) { b.set("version", Value("1")); }), false},
        {"fifth entry", changed([](Dictionary &b) { b.set("hours", Value(1)); }), false},
        {"empty proxy id", Value(bundle("", {Value(shareProxy(""))}, {})), false},
        {"shared proxy missing", Value(bundle("p9", {Value(shareProxy("p1"))}, {})), false},
        {"rule through another proxy only", Value(bundle("p1", {Value(shareProxy("p1")), Value(shareProxy("p2"))},
                                                         {Value(shareRule("r", "p2"))})),
         false},
        {"fallbacks not a list", changed([](Dictionary &b) { at(b, "rules", 0).set("fallbackProxyIDs", Value("p1")); }),
         false},
        {"fallback naming no proxy",
         changed([](Dictionary &b) { at(b, "rules", 1).set("fallbackProxyIDs", Value(Array{Value("p2"), Value("gone")})); }),
         false},
        {"proxy password", changed([](Dictionary &b) { at(b, "proxies", 1).set("password", Value("x")); }), false},
        {"proxy source", changed([](Dictionary &b) { at(b, "proxies", 1).set("sourceUUID", Value("U")); }), false},
        {"proxy state", changed([](Dictionary &b) { at(b, "proxies", 1).set("ready", Value(true)); }), false},
        {"rule unknown key", changed([](Dictionary &b) { at(b, "rules", 0).set("owner", Value("x")); }), false},
        {"notes of 2048", changed([](Dictionary &b) { at(b, "proxies", 1).set("notes", Value(std::string(2048, 'n'))); }),
         true},
        {"notes of 2049", changed([](Dictionary &b) { at(b, "proxies", 1).set("notes", Value(std::string(2049, 'n'))); }),
         false},
        {"host as number", changed([](Dictionary &b) { at(b, "proxies", 1).set("host", Value(7)); }), false},
        {"port 0 (document rule)", changed([](Dictionary &b) { at(b, "proxies", 1).set("port", Value(0)); }), false},
        {"snapshot on HTTPS", changed([](Dictionary &b) { at(b, "proxies", 0).set("sshConfig", Value(snapshot())); }),
         false},
        {"proxy not a dictionary", Value(bundle("p1", {Value(shareProxy("p1")), Value("p2")}, {})), false},
    };
    for (const Case &c : cases) EXPECT_EQ(QMSProxyShareValid(c.value), c.valid) << c.label;
}

TEST(ProxyShareTest, SnapshotValidity) {
    struct Case {
        std::string label;
        std::string key;
        Value value;  // null removes the key
        bool valid;
    };
    // The user and the bind address may be missing, while the server and the bind port may not.
    // Ports must be whole numbers but need not be stored as integers: 1080.0 passes and 1080.5
    // does not. A password or an identity file refuses the snapshot even when the rest is valid.
    const std::vector<Case> cases = {
        {"as built", "", Value(), true},
        {"no user", "sshUsername", Value(), true},
        {"no address", "localBindAddress", Value(), true},
        {"loopback name", "localBindAddress", Value("localhost"), true},
        {"IPv6 loopback", "localBindAddress", Value("::1"), false},
        {"no server", "sshServer", Value(), false},
        {"IPv6 server", "sshServer", Value("fe80::1"), false},
        {"port as text", "sshPort", Value("22"), false},
        {"port 0", "sshPort", Value(0), false},
        {"port fraction", "localBindPort", Value(1080.5), false},
        {"whole real port", "localBindPort", Value(1080.0), true},
        {"no bind port", "localBindPort", Value(), false},
        {"user with a tab", "sshUsername", Value("b\tob"), false},
        {"compression as text", "compressData", Value("yes"), false},
        {"password", "sshPassword", Value("x"), false},
        {"identity", "sshIdentityFile", Value("/id"), false},
        {"array value", "sshUsername", Value(Array{}), false},
    };
    for (const Case &c : cases) {
        Dictionary s = snapshot();
        // An empty key leaves the snapshot as built, which is the check that the starting point is
        // valid.
        if (!c.key.empty()) {
            if (c.value.isNull())
                s.erase(c.key);
            else
                s.set(c.key, c.value);
        }
        EXPECT_EQ(QMSProxyShareValidSSHConfig(Value(s)), c.valid) << c.label;
    }
    EXPECT_FALSE(QMSProxyShareValidSSHConfig(Value("jump.example")));
}

TEST(ProxyShareTest, PackedFormOfOneProxyAndOneRule) {
    auto packed = QMSProxySharePack(Value(simpleBundle()));
    ASSERT_TRUE(packed);
    EXPECT_EQ(packed->size(), 4u);
    EXPECT_EQ((*packed)["000"], Value(3));
    // The id p1 is gone: the shared proxy is named by its position in the packed list, 0, hence
    // 000.
    EXPECT_EQ((*packed)["001"], Value("000"));
    const Dictionary &p = *(*(*packed)["002"].asArray())[0].asDictionary();
    EXPECT_EQ(p["004"], Value("000"));
    EXPECT_EQ(p["007"], Value("p1.example"));
    EXPECT_EQ(p["008"], Value(1080));
    const Dictionary &r = *(*(*packed)["003"].asArray())[0].asDictionary();
    EXPECT_EQ(r["004"], Value("000"));
    // The same key code 001 serves the bundle and the rule, and in both its value is a position in
    // the proxy list, not in the rule list.
    EXPECT_EQ(r["001"], Value("000"));
    EXPECT_EQ(r["00L"], Value(Array{Value("*.corp.example")})) << "list values stay uncoded";
}

TEST(ProxyShareTest, PackAndUnpackRoundTripWithPositionalIds) {
    const Dictionary original = fallbackBundle();
    auto packed = QMSProxySharePack(Value(original));
    ASSERT_TRUE(packed);
    EXPECT_EQ((*packed)["001"], Value("001")) << "the shared proxy is the second";
    const Dictionary &packedP2 = *(*(*packed)["002"].asArray())[2].asDictionary();
    ASSERT_NE(packedP2.dictionary("01U"), nullptr);
    // Mapping fields leaves nested dictionaries alone, so this holds only if packing maps the
    // snapshot in a step of its own.
    EXPECT_EQ((*packedP2.dictionary("01U"))["00W"], Value("jump.example")) << "the snapshot is coded too";

    auto unpacked = QMSProxyShareUnpack(Value(*packed));
    ASSERT_TRUE(unpacked);
    EXPECT_EQ((*unpacked)["version"], Value(1));
    EXPECT_EQ((*unpacked)["proxyID"], Value("001"));
    // The same bundle with ids replaced by the codes of their positions.
    Dictionary expected = original;
    expected.set("proxyID", Value("001"));
    for (size_t i = 0; i < 3; ++i) at(expected, "proxies", i).set("id", Value(QMSShareFieldCode(i)));
    // Rules are numbered apart from proxies, so the first rule and the first proxy both have the
    // id 000.
    at(expected, "rules", 0).set("id", Value("000"));
    at(expected, "rules", 0).set("proxyID", Value("000"));
    // Rule r-a went through p0 with p1 as fallback; these are positions 0 and 1, so its references
    // become 000 and 001.
    at(expected, "rules", 0).set("fallbackProxyIDs", Value(Array{Value("001")}));
    at(expected, "rules", 1).set("id", Value("001"));
    at(expected, "rules", 1).set("proxyID", Value("001"));
    at(expected, "rules", 1).set("fallbackProxyIDs", Value(Array{Value("002")}));
    EXPECT_EQ(*unpacked, expected);
    // A second packing replaces each id by its position again, and the id already is that code, so
    // nothing changes.
    EXPECT_EQ(QMSProxySharePack(Value(*unpacked)), packed) << "packing is stable once ids are codes";
}

TEST(ProxyShareTest, PackDropsAProxyIdThatNamesNoProxyButRefusesSuchAFallback) {
    // A direct rule that keeps a stale proxy id and reaches the shared proxy as its fallback.
    Dictionary b = simpleBundle();
    Dictionary direct = shareRule("r2", "elsewhere", {Value("p1")});
    direct.set("action", Value("DIRECT"));
    b["rules"].asArray()->emplace_back(direct);
    // The bundle is valid although no proxy is called elsewhere, since the rule reaches p1 through
    // its fallbacks.
    ASSERT_TRUE(QMSProxyShareValid(Value(b)));
    auto packed = QMSProxySharePack(Value(b));
    ASSERT_TRUE(packed);
    const Dictionary &r = *(*(*packed)["003"].asArray())[1].asDictionary();
    // The stale id has no position to be coded as, so the entry is left out and the rule itself is
    // kept.
    EXPECT_FALSE(r.contains("001"));
    EXPECT_EQ(r["00E"], Value(Array{Value("000")}));

    Dictionary bad = simpleBundle();
    // The rule still goes through p1, so the unknown fallback alone makes packing fail.
    at(bad, "rules", 0).set("fallbackProxyIDs", Value(Array{Value("nowhere")}));
    EXPECT_FALSE(QMSProxySharePack(Value(bad)));
    EXPECT_FALSE(QMSProxySharePack(Value(Array{})));
}

TEST(ProxyShareTest, UnpackRefusesWhatIsNotAPackedBundle) {
    Dictionary packed = *QMSProxySharePack(Value(simpleBundle()));
    // Works on a copy, so that each refusal below comes from its one change to a form that
    // unpacks.
    auto changed = [&](const std::function<void(Dictionary &)> &change) {
        Dictionary p = packed;
        change(p);
        return Value(p);
    };
    EXPECT_TRUE(QMSProxyShareUnpack(Value(packed)));
    EXPECT_FALSE(QMSProxyShareUnpack(changed([](Dictionary &p) { p.set("000", Value(1)); }))) << "version 1";
    EXPECT_FALSE(QMSProxyShareUnpack(changed([](Dictionary &p) { p.set("ZZZ", Value(1)); }))) << "unknown code";
    // Unlike ZZZ, 01T is a known code, the one for hours; it is refused because a bundle has no
    // such entry.
    EXPECT_FALSE(QMSProxyShareUnpack(changed([](Dictionary &p) { p.set("01T", Value(1)); }))) << "fifth entry";
    // A missing list is not the same as an empty one: a bundle with an empty rule list is valid.
    EXPECT_FALSE(QMSProxyShareUnpack(changed([](Dictionary &p) { p.erase("003"); }))) << "no rules";
    EXPECT_FALSE(QMSProxyShareUnpack(changed([](Dictionary &p) {
        (*(*p["002"].asArray())[0].asDictionary()).set("host", Value("uncoded"));
    }))) << "a proxy with an uncoded key";
    EXPECT_FALSE(QMSProxyShareUnpack(changed([](Dictionary &p) {
        (*(*p["002"].asArray())[0].asDictionary()).set("01U", Value("not a snapshot"));
    })));
    EXPECT_FALSE(QMSProxyShareUnpack(changed([](Dictionary &p) { p.set("003", Value(Array{Value(1)})); })));
    // The copies are made from the first proxy before set replaces the list it is read from.
    EXPECT_FALSE(QMSProxyShareUnpack(changed([](Dictionary &p) { p.set("002", Value(Array(129, (*p["002"].asArray())[0]))); })))
        << "129 proxies";
    EXPECT_FALSE(QMSProxyShareUnpack(changed([](Dictionary &p) { p.set("003", Value(Array(1025, (*p["003"].asArray())[0]))); })))
        << "1025 rules";
    EXPECT_FALSE(QMSProxyShareUnpack(Value(simpleBundle()))) << "an unpacked bundle";
    EXPECT_FALSE(QMSProxyShareUnpack(Value("000")));
}

TEST(ProxyShareTest, PayloadsThatCarryBundles) {
    // A share of type 1001 carries its bundle inside config, whereas the SOCKS share below carries
    // one beside its config, under proxyRules.
    auto proxyServer = [](Dictionary config) {
        return Dictionary{{"type", Value(1001)}, {"name", Value("Proxy")}, {"config", Value(std::move(config))}};
    };
    const Dictionary server = proxyServer({{"bundle", Value(fallbackBundle())}});
    Dictionary socks{{"type", Value(3)},
                     {"name", Value("Office SOCKS")},
                     {"config", Value(Dictionary{{"sshServer", Value("gw.example")}, {"sshPort", Value(22)},
                                                 {"localBindPort", Value(1080)}})},
                     {"proxyRules", Value(simpleBundle())}};
    // Takes the dictionary by value, so server and socks stay unchanged from one check to the
    // next.
    auto with = [](Dictionary d, const std::string &key, Value value) {
        d.set(key, std::move(value));
        return Value(d);
    };
    EXPECT_TRUE(QMSShareValidPayload(Value(server)));
    EXPECT_FALSE(QMSShareValidPayload(with(server, "settings", Value(Dictionary{}))));
    EXPECT_FALSE(QMSShareValidPayload(with(server, "category", Value(Dictionary{{"name", Value("Work")}}))));
    EXPECT_FALSE(QMSShareValidPayload(
        Value(proxyServer({{"bundle", Value(fallbackBundle())}, {"sshServer", Value("gw.example")}}))));
    // The bundle's own rules apply inside a payload too: without proxies the shared p1 is not
    // listed.
    EXPECT_FALSE(QMSShareValidPayload(Value(proxyServer({{"bundle", Value(bundle("p1", {}, {}))}}))));
    EXPECT_FALSE(QMSShareValidPayload(Value(proxyServer({{"bundle", *QMSProxySharePack(Value(simpleBundle()))}}))))
        << "payloads hold unpacked bundles";

    EXPECT_TRUE(QMSShareValidPayload(Value(socks)));
    EXPECT_FALSE(QMSShareValidPayload(with(socks, "type", Value(10))));
    EXPECT_FALSE(QMSShareValidPayload(with(socks, "proxyRules", Value(bundle("p1", {Value(shareProxy("p1"))}, {
                                                                        Value(shareRule("r", "p2"))})))));
    EXPECT_FALSE(QMSShareValidPayload(with(socks, "type", Value(1001)))) << "proxy rules belong to SOCKS connections";
}
