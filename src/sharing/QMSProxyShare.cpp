/*
 * Checks proxy share bundles and converts them between a readable form (version 1, named keys) and
 * a packed form (version 3, three-character codes for keys and ids). Packing validates first, then
 * replaces ids and codes the keys from the innermost dictionaries outwards. Unpacking decodes from
 * the outside in and validates last, so both directions rely on the same check. A key's position
 * in one fixed list is its code, which makes that list part of the format. A failed conversion
 * gives an empty optional, never a partial result.
 */
#include "sharing/QMSProxyShare.h"

#include <algorithm>
#include <map>

#include "model/QMSConnection.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "sharing/QMSSharePayload.h"
#include "sharing/QMSShareValueChecks.h"

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;
namespace ConfigKey = ConnectionConfigKey;

namespace {

constexpr const char *kCodeDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
// Marks the packed form, while kBundleVersion marks the readable one. QMSProxyShareValid accepts
// only the latter, so unpacking has to swap the number before it validates.
constexpr std::int64_t kPackedVersion = 3;
constexpr std::int64_t kBundleVersion = 1;

bool listContains(const std::vector<std::string> &list, std::string_view key) {
    return std::find(list.begin(), list.end(), key) != list.end();
}

// A number equal to n, as the platform compares numbers (a boolean YES equals 1).
bool numberEquals(const Value &value, std::int64_t n) {
    return value.isNumber() && value.doubleValue() == static_cast<double>(n);
}

bool isHostString(const Value &value) {
    const std::string *s = value.asString();
    return s && QMSConnection::isValidHost(*s);
}

// A number whose value is whole and within 1..65535.
bool isPortNumber(const Value *value) {
    if (!value || !value->isNumber()) return false;
    double d = value->doubleValue();
    return d == static_cast<double>(static_cast<std::int64_t>(d)) && d >= 1 && d <= 65535;
}

// Unknown keys are refused, but absent fields pass here. The types of port and authEnabled are not
// looked at either; QMSProxyShareValid hands the whole proxy to QMSProxyConfiguration::validate
// afterwards.
bool validSharedProxy(const Value &value) {
    const Dictionary *proxy = value.asDictionary();
    if (!proxy) return false;
    const auto &allowed = QMSProxyShareProxyKeys();
    for (const auto &[key, entry] : *proxy) {
        if (!listContains(allowed, key)) return false;
    }
    for (const char *key : {"id", "name", "type", "host", "username", "notes"}) {
        const Value *entry = proxy->find(key);
        if (!entry) continue;
        const std::string *s = entry->asString();
        // The byte count is compared first, so a hugely long string is refused without measuring
        // it; QMSShareLength then applies the real limit.
        if (!s || s->size() > 4 * kProxyShareMaximumProxyStringLength ||
            QMSShareLength(*s) > kProxyShareMaximumProxyStringLength)
            return false;
    }
    // An SSH snapshot is accepted only on a proxy whose type is SOCKS5; a proxy with a snapshot
    // and no type is refused.
    if (const Value *snapshot = proxy->find(ShareBundleKey::sshConfig)) {
        const std::string *type = (*proxy)["type"].asString();
        if (!type || *type != kProxyTypeSOCKS5 || !QMSProxyShareValidSSHConfig(*snapshot)) return false;
    }
    return true;
}

// A rule belongs in the bundle only if it uses the shared proxy, as its main proxy or as a
// fallback. For the shared id "a", a rule with proxyID "b" and fallbacks "c" and "a" passes, while
// one with only "c" as fallback fails.
bool validSharedRule(const Value &value, const std::string &proxyID) {
    const Dictionary *rule = value.asDictionary();
    if (!rule) return false;
    const auto &allowed = QMSProxyShareRuleKeys();
    for (const auto &[key, entry] : *rule) {
        if (!listContains(allowed, key)) return false;
    }
    const Array *fallbacks = nullptr;
    if (const Value *list = rule->find(proxykeys::kFallbackProxyIDs)) {
        fallbacks = list->asArray();
        // Refused even when the main proxy matches, because QMSProxySharePack later reads this
        // entry as an array without testing it.
        if (!fallbacks) return false;
    }
    const std::string *ruleProxy = (*rule)[proxykeys::kProxyID].asString();
    if (ruleProxy && *ruleProxy == proxyID) return true;
    return fallbacks && std::find(fallbacks->begin(), fallbacks->end(), Value(proxyID)) != fallbacks->end();
}

// The coded form of each dictionary in list, or nothing when one fails.
std::optional<Array> mapEach(const Array &list, QMSProxyShareDirection direction, bool withSnapshot) {
    Array out;
    out.reserve(list.size());
    for (const Value &item : list) {
        auto mapped = QMSProxyShareMapFields(item, direction);
        if (!mapped) return std::nullopt;
        if (withSnapshot) {
            const char *snapshotKey = ShareBundleKey::sshConfig;
            // Looks for the snapshot under its readable name in the mapped dictionary, so this
            // step works only when unpacking. When packing, the key would already be a code and
            // the snapshot would keep its plain keys.
            if (Value *snapshot = mapped->find(snapshotKey)) {
                auto coded = QMSProxyShareMapFields(*snapshot, direction);
                if (!coded) return std::nullopt;
                *snapshot = Value(std::move(*coded));
            }
        }
        out.emplace_back(std::move(*mapped));
    }
    return out;
}

}  // namespace

const std::vector<std::string> &QMSShareFieldCodeKeys() {
    // Add new keys only at the end. The code is the index in base 36, so inserting, removing or
    // moving a key shifts the codes after it, and data already packed would decode to other keys.
    static const std::vector<std::string> keys = {
        // 000 to 00M: bundle, proxy and rule keys
        "version", "proxyID", "proxies", "rules", "id", "name", "type", "host", "port", "username", "authEnabled",
        "notes", "enabled", "action", "fallbackProxyIDs", "failoverEnabled", "failoverTimeoutSeconds", "dnsRoute",
        "dnsCacheEnabled", "applications", "excludedApplications", "targetHosts", "targetPorts",
        // 00N to 019
        "transportProtocol", "kind", "pattern", "config", "category", "settings", "proxyRules", "bundle", "color",
        "sshServer", "sshPort", "sshUsername", "compressData", "localBindAddress", "localBindPort", "remoteHost",
        "remotePort", "remoteTargetEndpointType", "remoteTargetSocketPath", "remoteBindAddress", "remoteBindPort",
        "localHost", "localHostPort",
        // 01A to 01U
        "localTargetEndpointType", "localTargetSocketPath", "includeInMenu", "startOnLaunch", "autoReconnect",
        "reconnectInterval", "sshServerAliveInterval", "sshServerAliveCountMax", "tags", "useHTTPProxy",
        "httpProxyHost", "httpProxyPort", "httpProxyNeedsPassword", "useBonjour", "bonjourServiceName",
        "postConnectAction", "postConnectOpenOnReconnect", "postConnectScheme", "postConnectBrowserBundleID", "hours",
        "sshConfig"};
    return keys;
}

// Writes the index as three base-36 digits, filled in from the right. Index 36 gives 0 with 1
// carried, then 1, then 0: "010". The highest index that fits is 46655, "ZZZ"; anything above
// gives an empty string. The same codes number the keys, the proxies and the rules.
std::string QMSShareFieldCode(std::size_t index) {
    if (index >= 36 * 36 * 36) return {};
    std::string code(3, '0');
    for (int position = 2; position >= 0; --position) {
        code[position] = kCodeDigits[index % 36];
        index /= 36;
    }
    return code;
}

std::optional<std::string> QMSShareFieldCodeForKey(std::string_view key) {
    const auto &keys = QMSShareFieldCodeKeys();
    auto it = std::find(keys.begin(), keys.end(), key);
    if (it == keys.end()) return std::nullopt;
    return QMSShareFieldCode(static_cast<std::size_t>(it - keys.begin()));
}

std::optional<std::string> QMSShareKeyForFieldCode(std::string_view code) {
    // The reverse table is built once, on first use, from the same list, so the two directions
    // cannot drift apart. Codes match exactly: "00A" is known, "00a" is not.
    static const std::map<std::string, std::string, std::less<>> byCode = [] {
        std::map<std::string, std::string, std::less<>> map;
        const auto &keys = QMSShareFieldCodeKeys();
        for (std::size_t i = 0; i < keys.size(); ++i) map.emplace(QMSShareFieldCode(i), keys[i]);
        return map;
    }();
    auto it = byCode.find(code);
    if (it == byCode.end()) return std::nullopt;
    return it->second;
}

// The fields a shared proxy may carry; validSharedProxy refuses any other. authEnabled can travel,
// but there is no key for a password. A key added here or to the rule keys must also be in
// QMSShareFieldCodeKeys, or packing a bundle that uses it fails.
const std::vector<std::string> &QMSProxyShareProxyKeys() {
    static const std::vector<std::string> keys = {"id",       "name",        "type",  "host",     "port",
                                                  "username", "authEnabled", "notes", "sshConfig"};
    return keys;
}

const std::vector<std::string> &QMSProxyShareRuleKeys() {
    static const std::vector<std::string> keys = {
        "id",           "name",         "enabled",          "action",     "proxyID",
        "fallbackProxyIDs", "failoverEnabled", "failoverTimeoutSeconds", "dnsRoute", "dnsCacheEnabled",
        "applications", "excludedApplications", "targetHosts", "targetPorts", "transportProtocol",
        "notes",        "kind",         "pattern",          "port"};
    return keys;
}

const std::vector<std::string> &QMSProxyShareSSHConfigKeys() {
    static const std::vector<std::string> keys = {ConfigKey::sshServer,    ConfigKey::sshPort,          ConfigKey::sshUsername,
                                                  ConfigKey::compressData, ConfigKey::localBindAddress, ConfigKey::localBindPort};
    return keys;
}

// The server, its port and the local bind port are required; the user name, bind address and
// compression are optional. The loop first limits every entry to a known key holding a plain
// string or a number, and the checks after it settle each field's own type and range.
bool QMSProxyShareValidSSHConfig(const Value &value) {
    const Dictionary *snapshot = value.asDictionary();
    if (!snapshot) return false;
    const auto &allowed = QMSProxyShareSSHConfigKeys();
    for (const auto &[key, entry] : *snapshot) {
        if (!listContains(allowed, key)) return false;
        if (entry.isString()) {
            if (!QMSShareIsPlainString(entry, kShareMaximumConfigStringLength)) return false;
        } else if (!entry.isNumber()) {
            return false;
        }
    }
    if (!isHostString((*snapshot)[ConfigKey::sshServer])) return false;
    if (!isPortNumber(snapshot->find(ConfigKey::sshPort)) || !isPortNumber(snapshot->find(ConfigKey::localBindPort))) return false;
    if (const Value *user = snapshot->find(ConfigKey::sshUsername))
        if (!user->isString() || QMSShareHasWhitespace(*user->asString())) return false;
    // Host names and dotted IPv4 addresses only: "::1" is refused like every IPv6 literal, so
    // every reader of the share format accepts what is written.
    if (const Value *address = snapshot->find(ConfigKey::localBindAddress))
        if (!isHostString(*address)) return false;
    // The loop above would also let a string through here. A boolean passes, since it counts as a
    // number.
    if (const Value *compress = snapshot->find(ConfigKey::compressData))
        if (!compress->isNumber()) return false;
    return true;
}

// Accepts the readable form only, with exactly four entries. There must be at least one proxy,
// while the rule list may be empty. The cheap shape and count checks run before the entries are
// walked.
bool QMSProxyShareValid(const Value &value) {
    const Dictionary *bundle = value.asDictionary();
    if (!bundle || bundle->size() != 4) return false;
    const std::string *proxyID = (*bundle)[ShareBundleKey::proxyID].asString();
    const Array *proxies = bundle->array(ShareBundleKey::proxies);
    const Array *rules = bundle->array(ShareBundleKey::rules);
    if (!numberEquals((*bundle)[ShareBundleKey::version], kBundleVersion) || !proxyID || proxyID->empty() ||
        !proxies || !rules)
        return false;
    if (proxies->empty() || proxies->size() > kProxyShareMaximumProxies || rules->size() > kProxyShareMaximumRules)
        return false;
    for (const Value &proxy : *proxies)
        if (!validSharedProxy(proxy)) return false;
    for (const Value &rule : *rules)
        if (!validSharedRule(rule, *proxyID)) return false;
    // The shared id must belong to one of the proxies. QMSProxySharePack depends on this when it
    // looks up the code of that id at the end.
    bool named = std::any_of(proxies->begin(), proxies->end(), [&](const Value &proxy) {
        const std::string *id = (*proxy.asDictionary())["id"].asString();
        return id && *id == *proxyID;
    });
    if (!named) return false;
    // The proxies and rules are put into an otherwise empty configuration, so a bundle must also
    // satisfy the rules that hold for a whole configuration. validate returns something only when
    // it objects, hence the negation.
    Dictionary document = QMSProxyConfiguration::emptyConfiguration();
    document.set(proxykeys::kProxies, Value(*proxies));
    document.set(proxykeys::kRules, Value(*rules));
    return !QMSProxyConfiguration::validate(Value(std::move(document)));
}

// Silently drops keys that are not listed, whereas the checks and QMSProxyShareMapFields reject
// the whole dictionary over a single unknown key.
Dictionary QMSProxySharePick(const Dictionary &dictionary, const std::vector<std::string> &keys) {
    Dictionary picked;
    for (const auto &[key, entry] : dictionary)
        if (listContains(keys, key)) picked.set(key, entry);
    return picked;
}

// Renames the keys of one level only and copies the values as they are, so nested dictionaries
// need calls of their own. An unknown key or code fails the whole mapping instead of losing a
// field unnoticed.
std::optional<Dictionary> QMSProxyShareMapFields(const Value &value, QMSProxyShareDirection direction) {
    const Dictionary *dictionary = value.asDictionary();
    if (!dictionary) return std::nullopt;
    Dictionary mapped;
    for (const auto &[key, entry] : *dictionary) {
        auto newKey = direction == QMSProxyShareDirection::Pack ? QMSShareFieldCodeForKey(key)
                                                                : QMSShareKeyForFieldCode(key);
        if (!newKey) return std::nullopt;
        mapped.set(*newKey, entry);
    }
    return mapped;
}

// Ids become codes by position, so the first proxy is "000" and the second "001". The proxies must
// come before the rules, because they fill codeOfProxy, which the rules need to translate their
// references.
std::optional<Dictionary> QMSProxySharePack(const Value &value) {
    if (!QMSProxyShareValid(value)) return std::nullopt;
    const Dictionary &bundle = *value.asDictionary();
    std::map<std::string, std::string, std::less<>> codeOfProxy;

    Array proxies;
    const Array &sourceProxies = *bundle.array(ShareBundleKey::proxies);
    for (std::size_t i = 0; i < sourceProxies.size(); ++i) {
        Dictionary proxy = *sourceProxies[i].asDictionary();
        std::string code = QMSShareFieldCode(i);
        if (const std::string *id = proxy["id"].asString()) codeOfProxy.insert_or_assign(*id, code);
        proxy.set("id", Value(code));
        // Has to happen before the proxy's own keys are coded below, since the snapshot is found
        // by its readable name.
        if (Value *snapshot = proxy.find(ShareBundleKey::sshConfig)) {
            auto coded = QMSProxyShareMapFields(*snapshot, QMSProxyShareDirection::Pack);
            if (!coded) return std::nullopt;
            *snapshot = Value(std::move(*coded));
        }
        auto coded = QMSProxyShareMapFields(Value(std::move(proxy)), QMSProxyShareDirection::Pack);
        if (!coded) return std::nullopt;
        proxies.emplace_back(std::move(*coded));
    }

    Array rules;
    const Array &sourceRules = *bundle.array(ShareBundleKey::rules);
    for (std::size_t j = 0; j < sourceRules.size(); ++j) {
        Dictionary rule = *sourceRules[j].asDictionary();
        rule.set("id", Value(QMSShareFieldCode(j)));
        // A main proxy that is not in the bundle is dropped and the rule kept; validSharedRule
        // lets such a rule through only for its fallbacks. With "a" as first proxy, proxyID "x"
        // and fallback "a" become no proxyID and fallback "000".
        if (const Value *proxyID = rule.find(proxykeys::kProxyID)) {
            const std::string *id = proxyID->asString();
            auto it = id ? codeOfProxy.find(*id) : codeOfProxy.end();
            if (it == codeOfProxy.end()) {
                rule.erase(proxykeys::kProxyID);
            } else {
                rule.set(proxykeys::kProxyID, Value(it->second));
            }
        }
        if (Value *fallbacks = rule.find(proxykeys::kFallbackProxyIDs)) {
            Array codes;
            for (const Value &fallback : *fallbacks->asArray()) {
                const std::string *id = fallback.asString();
                auto it = id ? codeOfProxy.find(*id) : codeOfProxy.end();
                // Stricter than for the main proxy: one fallback outside the bundle makes the
                // whole packing fail.
                if (it == codeOfProxy.end()) return std::nullopt;
                codes.emplace_back(it->second);
            }
            *fallbacks = Value(std::move(codes));
        }
        auto coded = QMSProxyShareMapFields(Value(std::move(rule)), QMSProxyShareDirection::Pack);
        if (!coded) return std::nullopt;
        rules.emplace_back(std::move(*coded));
    }

    // The proxies and rules are already coded inside, so the last mapping touches only the four
    // outer keys. The proxyID lookup finds an entry because validation made sure that one of the
    // proxies has this id.
    Dictionary packed{{ShareBundleKey::version, Value(kPackedVersion)},
                      {ShareBundleKey::proxyID, Value(codeOfProxy[*bundle[ShareBundleKey::proxyID].asString()])},
                      {ShareBundleKey::proxies, Value(std::move(proxies))},
                      {ShareBundleKey::rules, Value(std::move(rules))}};
    return QMSProxyShareMapFields(Value(std::move(packed)), QMSProxyShareDirection::Pack);
}

// Ids are not translated back: the result keeps codes such as "000" as its proxy and rule ids, and
// they agree with each other only within this bundle.
std::optional<Dictionary> QMSProxyShareUnpack(const Value &packed) {
    auto bundle = QMSProxyShareMapFields(packed, QMSProxyShareDirection::Unpack);
    if (!bundle || bundle->size() != 4) return std::nullopt;
    if (!numberEquals((*bundle)[ShareBundleKey::version], kPackedVersion)) return std::nullopt;
    const Array *proxies = bundle->array(ShareBundleKey::proxies);
    const Array *rules = bundle->array(ShareBundleKey::rules);
    // The counts are tested before decoding, so an oversized list is refused without the work of
    // mapping it.
    if (!proxies || !rules || proxies->size() > kProxyShareMaximumProxies || rules->size() > kProxyShareMaximumRules)
        return std::nullopt;
    // Both lists are decoded before either is stored, because proxies and rules point into bundle,
    // which the set calls below change.
    auto decodedProxies = mapEach(*proxies, QMSProxyShareDirection::Unpack, true);
    auto decodedRules = mapEach(*rules, QMSProxyShareDirection::Unpack, false);
    if (!decodedProxies || !decodedRules) return std::nullopt;
    bundle->set(ShareBundleKey::proxies, Value(std::move(*decodedProxies)));
    bundle->set(ShareBundleKey::rules, Value(std::move(*decodedRules)));
    bundle->set(ShareBundleKey::version, Value(kBundleVersion));
    // Runs on the fully decoded bundle, since the packed data has so far been checked only for its
    // outer shape, version, counts and known codes.
    if (!QMSProxyShareValid(Value(*bundle))) return std::nullopt;
    return bundle;
}
