/*
 * Defines which config and settings keys each share type may carry, and checks that a payload
 * holds nothing else. QMSShareValidPayload checks the common fields first, then category, rules
 * and settings, and last the config of the type. The key lists serve two ends: they are the
 * allowlist here, and through the payload hooks their order gives each value its position in
 * ShareJSON. Reordering a list or inserting into it therefore changes how existing shares read.
 */
#include "sharing/QMSSharePayload.h"

#include <algorithm>

#include "model/QMSConnection.h"
#include "platform/foundation/Text.h"
#include "sharing/QMSProxyShare.h"
#include "sharing/QMSShareValueChecks.h"

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;
namespace ConfigKey = ConnectionConfigKey;

namespace {

std::vector<std::string> joined(std::initializer_list<const std::vector<std::string> *> groups) {
    std::vector<std::string> keys;
    for (const auto *group : groups) keys.insert(keys.end(), group->begin(), group->end());
    return keys;
}

// These four lead the list of each SSH share type, so sshServer is at position 0 and the first key
// of a type's own group at 4.
const std::vector<std::string> kHostKeys = {ConfigKey::sshServer, ConfigKey::sshPort, ConfigKey::sshUsername, ConfigKey::compressData};
const std::vector<std::string> kLocalForwardExtra = {ConfigKey::localBindAddress, ConfigKey::localBindPort,
                                                     ConfigKey::remoteHost, ConfigKey::remotePort,
                                                     ConfigKey::remoteTargetEndpointType, ConfigKey::remoteTargetSocketPath};
const std::vector<std::string> kRemoteForwardExtra = {ConfigKey::remoteBindAddress, ConfigKey::remoteBindPort,
                                                      ConfigKey::localHost, ConfigKey::localHostPort,
                                                      ConfigKey::localTargetEndpointType, ConfigKey::localTargetSocketPath};
const std::vector<std::string> kSOCKSExtra = {ConfigKey::localBindAddress, ConfigKey::localBindPort};
const std::vector<std::string> kProxyServerKeys = {SharePayloadKey::bundle};

// The seven common settings fill positions 0 to 6, so useHTTPProxy is at 7 where a type has it.
// The post-connect keys start at 11 for a SOCKS proxy but at 13 for a local forward, after the two
// Bonjour keys.
const std::vector<std::string> kCommonSettings = {ConfigKey::includeInMenu,          ConfigKey::startOnLaunch,
                                                  ConfigKey::autoReconnect,          ConfigKey::reconnectInterval,
                                                  ConfigKey::sshServerAliveInterval, ConfigKey::sshServerAliveCountMax,
                                                  ConfigKey::tags};
const std::vector<std::string> kHTTPProxySettings = {ConfigKey::useHTTPProxy, ConfigKey::httpProxyHost, ConfigKey::httpProxyPort,
                                                     ConfigKey::httpProxyNeedsPassword};
const std::vector<std::string> kBonjourSettings = {ConfigKey::useBonjour, ConfigKey::bonjourServiceName};
const std::vector<std::string> kPostConnectSettings = {ConfigKey::postConnectAction, ConfigKey::postConnectOpenOnReconnect,
                                                       ConfigKey::postConnectScheme, ConfigKey::postConnectBrowserBundleID};

bool contains(const std::vector<std::string> &list, std::string_view key) {
    return std::find(list.begin(), list.end(), key) != list.end();
}

bool isValidHostString(const Value &value) {
    const std::string *s = value.asString();
    return s && QMSConnection::isValidHost(*s);
}

// Anything but the exact string "unix" makes QMSShareValidPayload ask for a host and port target.
bool isUnixTarget(const Dictionary &config, std::string_view key) {
    const std::string *kind = config[key].asString();
    return kind && *kind == "unix";
}

// Takes 1 to 63 ASCII letters, digits or hyphens; a space, a dot or a byte of a non-ASCII
// character is refused.
bool validBonjourName(const Value &value) {
    const std::string *s = value.asString();
    if (!s || s->empty() || s->size() > 63) return false;
    return std::all_of(s->begin(), s->end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// Tags must already be in normal form. The list is normalized and compared entry by entry, so a
// tag that normalizing would drop or change refuses the payload and is not quietly corrected.
bool validTags(const Value &value) {
    const Array *list = value.asArray();
    if (!list || list->size() > 12) return false;
    std::vector<std::string> normalized = QMSConnection::normalizedTagsFromValue(value);
    // Equal counts also keep the index into the original list in bounds below.
    if (normalized.size() != list->size()) return false;
    for (size_t i = 0; i < normalized.size(); ++i) {
        const std::string *s = (*list)[i].asString();
        if (!s || *s != normalized[i]) return false;
    }
    return true;
}

bool isBooleanSetting(std::string_view key) {
    for (const char *k : {ConfigKey::includeInMenu, ConfigKey::startOnLaunch, ConfigKey::autoReconnect, ConfigKey::useHTTPProxy,
                          ConfigKey::httpProxyNeedsPassword, ConfigKey::useBonjour, ConfigKey::postConnectOpenOnReconnect})
        if (key == k) return true;
    return false;
}

// Checks the value of one setting. A key without a branch here is refused, so a key added to the
// settings lists needs its own branch, or payloads that carry it become invalid.
bool validSettingEntry(std::string_view key, const Value &value, std::int64_t type) {
    if (key == ConfigKey::tags) return validTags(value);
    if (key == ConfigKey::httpProxyHost) return isValidHostString(value);
    if (key == ConfigKey::httpProxyPort) return QMSShareValidPort(value);
    if (key == ConfigKey::bonjourServiceName) return validBonjourName(value);
    if (key == ConfigKey::postConnectScheme) {
        const std::string *s = value.asString();
        return s && (*s == "http" || *s == "https");
    }
    if (key == ConfigKey::postConnectBrowserBundleID) return QMSShareIsPlainString(value, 255);
    if (key == ConfigKey::postConnectAction) {
        // Passing this test proves the text exists and is all digits, so it can be dereferenced
        // and parsed below without a throw.
        if (!QMSShareValidUnsigned(value, 0, 3)) return false;
        std::int64_t action = std::stoll(*QMSShareTextOfValue(value));
        // 2 opens a VNC viewer, whose settings never travel; 3 exists only for SOCKS proxies.
        return action != 2 && (action != 3 || type == ShareTypeSOCKSProxy);
    }
    if (key == ConfigKey::reconnectInterval || key == ConfigKey::sshServerAliveInterval || key == ConfigKey::sshServerAliveCountMax)
        return QMSShareValidUnsigned(value, 0, 86400);
    // A flag must be stored as a number; the text "1" is refused before the range is looked at.
    if (isBooleanSetting(key)) return value.isNumber() && QMSShareValidUnsigned(value, 0, 1);
    return false;
}

// A proxy server share consists of its bundle alone. A category or settings refuse it, even when
// valid in themselves, and so does a second config key.
bool validProxyServerPayload(const Dictionary &payload, const Dictionary &config) {
    if (payload.contains(SharePayloadKey::settings) || payload.contains(SharePayloadKey::category)) return false;
    if (config.size() != 1) return false;
    const Value *bundle = config.find(SharePayloadKey::bundle);
    return bundle && QMSProxyShareValid(*bundle);
}

bool validPort(const Dictionary &config, std::string_view key) {
    const Value *v = config.find(key);
    return v && QMSShareValidPort(*v);
}

}  // namespace

const std::vector<std::string> *QMSShareKeysForType(std::int64_t type) {
    // The joined lists are built once, on first use, which C++ makes thread-safe for local
    // statics. They live until the program ends, so callers may keep the returned pointer but must
    // test it for null, the answer for an unknown type.
    static const std::vector<std::string> host = kHostKeys;
    static const std::vector<std::string> local = joined({&kHostKeys, &kLocalForwardExtra});
    static const std::vector<std::string> remote = joined({&kHostKeys, &kRemoteForwardExtra});
    static const std::vector<std::string> socks = joined({&kHostKeys, &kSOCKSExtra});
    switch (type) {
    case ShareTypeHost: return &host;
    case ShareTypeLocalForward: return &local;
    case ShareTypeRemoteForward: return &remote;
    case ShareTypeSOCKSProxy: return &socks;
    case ShareTypeProxyServer: return &kProxyServerKeys;
    default: return nullptr;
    }
}

const std::vector<std::string> *QMSShareSettingKeysForType(std::int64_t type) {
    static const std::vector<std::string> host = kCommonSettings;
    static const std::vector<std::string> remote = joined({&kCommonSettings, &kHTTPProxySettings});
    static const std::vector<std::string> socks =
        joined({&kCommonSettings, &kHTTPProxySettings, &kPostConnectSettings});
    static const std::vector<std::string> local =
        joined({&kCommonSettings, &kHTTPProxySettings, &kBonjourSettings, &kPostConnectSettings});
    switch (type) {
    case ShareTypeHost: return &host;
    case ShareTypeRemoteForward: return &remote;
    case ShareTypeSOCKSProxy: return &socks;
    case ShareTypeLocalForward: return &local;
    // A proxy server share also ends up here, having no settings list.
    default: return nullptr;
    }
}

// At most five digits are parsed, so stoi can't overflow: "65535" passes, while "65536", "0" and
// "-1" fail.
bool QMSShareValidPort(const Value &value) {
    auto text = QMSShareTextOfValue(value);
    if (!text || text->empty() || text->size() > 5) return false;
    if (!std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    int port = std::stoi(*text);
    return port >= 1 && port <= 65535;
}

// A minus sign fails the digit test, so a negative minimum has no effect. Six digits cap the
// number at 999999, and a maximum above that could not be reached.
bool QMSShareValidUnsigned(const Value &value, std::int64_t minimum, std::int64_t maximum) {
    auto text = QMSShareTextOfValue(value);
    if (!text || text->empty() || text->size() > 6) return false;
    if (!std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    std::int64_t number = std::stoll(*text);
    return number >= minimum && number <= maximum;
}

// Takes "#" and six hex digits in either case, such as "#1a2B3c"; the short form "#abc" is
// refused.
bool QMSShareIsColorString(const Value &value) {
    const std::string *s = value.asString();
    if (!s || s->size() != 7 || (*s)[0] != '#') return false;
    return std::all_of(s->begin() + 1, s->end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

bool QMSShareValidCategory(const Value &value) {
    const Dictionary *category = value.asDictionary();
    if (!category) return false;
    const Value *name = category->find(SharePayloadKey::name);
    if (!name || !QMSShareIsPlainString(*name, kShareMaximumNameLength)) return false;
    const std::string &text = *name->asString();
    // The name must already be trimmed; one with blanks at its ends is refused, not shortened.
    if (text.empty() || foundation::text::trim(text, true) != text) return false;
    const Value *color = category->find(SharePayloadKey::color);
    // Refuses unknown keys by counting: name and color are already found, so a third entry, or a
    // second one without a color, must be something else.
    if (category->size() > (color ? 2u : 1u)) return false;
    return !color || QMSShareIsColorString(*color);
}

// Each entry must be on the type's list and hold a valid value; an empty dictionary passes. A type
// without a settings list is refused, whatever the dictionary holds.
bool QMSShareValidSettings(const Value &value, std::int64_t type) {
    const Dictionary *settings = value.asDictionary();
    const std::vector<std::string> *keys = QMSShareSettingKeysForType(type);
    if (!settings || !keys || settings->size() > keys->size()) return false;
    for (const auto &[key, entry] : *settings) {
        if (!contains(*keys, key) || !validSettingEntry(key, entry, type)) return false;
    }
    // Presence is enough here, because the loop has already checked the values of host and port.
    // With the proxy off or unset, neither is needed.
    if (settings->boolean(ConfigKey::useHTTPProxy))
        return settings->contains(ConfigKey::httpProxyHost) && settings->contains(ConfigKey::httpProxyPort);
    return true;
}

bool QMSShareValidPayload(const Value &value) {
    const Dictionary *payload = value.asDictionary();
    if (!payload) return false;
    auto type = QMSShareIntegerOfNumber((*payload)[SharePayloadKey::type]);
    const Value *name = payload->find(SharePayloadKey::name);
    const Dictionary *config = payload->dictionary(SharePayloadKey::config);
    if (!type || !name || !config) return false;
    // The order matters: the string is dereferenced only after QMSShareIsPlainString has accepted
    // the value.
    if (!QMSShareIsPlainString(*name, kShareMaximumNameLength) || name->asString()->empty()) return false;

    if (const Value *category = payload->find(SharePayloadKey::category))
        if (!QMSShareValidCategory(*category)) return false;
    // Rules belong to SOCKS shares alone. A proxy server share with rules fails in this branch, so
    // the next one only sees those without.
    if (const Value *rules = payload->find(SharePayloadKey::proxyRules)) {
        if (*type != ShareTypeSOCKSProxy || !QMSProxyShareValid(*rules)) return false;
    } else if (*type == ShareTypeProxyServer) {
        // Returns at once, as the checks below ask for an SSH server and port, which a bundle-only
        // config lacks.
        return validProxyServerPayload(*payload, *config);
    }
    if (const Value *settings = payload->find(SharePayloadKey::settings))
        if (!QMSShareValidSettings(*settings, *type)) return false;

    const std::vector<std::string> *keys = QMSShareKeysForType(*type);
    // An unknown type has no list and stops here, so the code below deals only with host, local
    // forward, remote forward and SOCKS shares.
    if (!keys || config->size() > keys->size()) return false;
    if (!isValidHostString((*config)[ConfigKey::sshServer]) || !validPort(*config, ConfigKey::sshPort)) return false;
    // Only listed keys with a string or number pass; a null, an array or a dictionary refuses the
    // payload. The ports, hosts and user name get stricter checks around this loop.
    for (const auto &[key, entry] : *config) {
        if (!contains(*keys, key)) return false;
        if (entry.isString()) {
            if (!QMSShareIsPlainString(entry, kShareMaximumConfigStringLength)) return false;
        } else if (!entry.isNumber()) {
            return false;
        }
    }
    // The user name may be missing, but if present it must be a string without white space.
    if (const Value *user = config->find(ConfigKey::sshUsername))
        if (!user->isString() || QMSShareHasWhitespace(*user->asString())) return false;

    switch (*type) {
    case ShareTypeLocalForward:
        if (!validPort(*config, ConfigKey::localBindPort)) return false;
        // A target of "unix" needs no remote host or port; its socket path gets no check of its
        // own here beyond the plain string test and is covered by the call at the end.
        if (!isUnixTarget(*config, ConfigKey::remoteTargetEndpointType)) {
            if (!validPort(*config, ConfigKey::remotePort) || !isValidHostString((*config)[ConfigKey::remoteHost])) return false;
        }
        break;
    case ShareTypeRemoteForward:
        if (!validPort(*config, ConfigKey::remoteBindPort)) return false;
        // The mirror of the local forward: here the target lies on the local side, so localHost
        // and localHostPort are asked for unless it is a Unix socket.
        if (!isUnixTarget(*config, ConfigKey::localTargetEndpointType)) {
            if (!validPort(*config, ConfigKey::localHostPort) || !isValidHostString((*config)[ConfigKey::localHost])) return false;
        }
        break;
    case ShareTypeSOCKSProxy:
        if (!validPort(*config, ConfigKey::localBindPort)) return false;
        break;
    default: break;
    }
    // The model has the last word on socket settings: an error it reports makes the payload
    // invalid. The cast relies on the four types that get this far having the same numbers in
    // ConnectionType.
    return !QMSConnection::forwardSocketConfigurationErrorForType(static_cast<ConnectionType>(*type), *config);
}
