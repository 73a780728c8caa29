/*
 * Turns a connection or a proxy server of the proxy configuration into the dictionary that is
 * shared, and replaces the share code on request. A share item goes to one of two builders, and
 * both use the same bundle step, which gathers a proxy's rules, the proxies these name and
 * snapshots of the SSH connections behind them. Each step returns nullopt when it can't give a
 * valid result, and its caller then gives up the whole payload. Where an SSH source can't be
 * shared, a localized reason is also left in shareGenerationProblem_, which the next payload
 * request clears.
 */
#include "sharing/QMSShareActions.h"

#include <algorithm>
#include <set>
#include <variant>

#include "model/QMSLocalization.h"
#include "platform/appkit/Application.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "sharing/QMSProxyShare.h"
#include "sharing/QMSSharePayload.h"

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;
namespace ConfigKey = ConnectionConfigKey;

namespace {

// The config keys whose value a linked host preset supplies.
bool isPresetSuppliedKey(std::string_view key) {
    return key == ConfigKey::sshServer || key == ConfigKey::sshPort || key == ConfigKey::sshUsername || key == ConfigKey::compressData;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The rule a document whose default action routes through the shared proxy contributes.
Dictionary sharedDefaultRule(const std::string &proxyID) {
    return Dictionary{{"id", Value("shared-default")},
                      {"name", Value("Default")},
                      {"enabled", Value(true)},
                      {"applications", Value(Array{Value("*")})},
                      {"targetHosts", Value(Array{Value("*")})},
                      {"targetPorts", Value(Array{})},
                      {"action", Value(kProxyActionProxy)},
                      {"proxyID", Value(proxyID)},
                      {"dnsRoute", Value(kDNSRouteRuleProxy)},
                      {"dnsCacheEnabled", Value(true)}};
}

// A listening address that other programs on this machine reach: the wildcard binds become the
// loopback address of their family.
Value shareableBindAddress(const Value *address) {
    const std::string *text = address ? address->asString() : nullptr;
    if (!address || (text && (text->empty() || *text == "0.0.0.0" || *text == "*"))) return Value("127.0.0.1");
    if (text && *text == "::") return Value("::1");
    return *address;
}

// The result refers into the dictionary or to the shared empty array, so the dictionary must
// outlive it: don't pass a temporary.
const Array &arrayOrEmpty(const Dictionary &dictionary, std::string_view key) {
    static const Array empty;
    const Array *list = dictionary.array(key);
    return list ? *list : empty;
}

}  // namespace

bool QMSSharePaneAccess::isFolderColor(const Value &value) const { return QMSShareIsColorString(value); }

QMSShareActions::QMSShareActions(std::shared_ptr<QMSSharePaneAccess> pane) : pane_(std::move(pane)) {}

QMSShareActions::~QMSShareActions() = default;

std::optional<Dictionary> QMSShareActions::sharePayloadForConnection(const ShareItem &item) {
    // Cleared first, so that a problem from an earlier item is not taken for this one's.
    shareGenerationProblem_.clear();
    if (const auto *connection = std::get_if<QMSConnection::Pointer>(&item))
        return *connection ? payloadForConnection(*connection) : std::nullopt;
    return payloadForProxyID(std::get<std::string>(item));
}

std::optional<Dictionary> QMSShareActions::payloadForConnection(const QMSConnection::Pointer &connection) {
    const ConnectionType type = connection->type();
    // A proxy server is shared by its proxy ID, through payloadForProxyID, and not as a
    // connection.
    if (type == ShareTypeProxyServer) return std::nullopt;
    const std::vector<std::string> *keys = QMSShareKeysForType(type);
    if (!keys) return std::nullopt;
    const Dictionary own = connection->connectionConfig();

    Dictionary config;
    for (const std::string &key : *keys) {
        // Keys that a linked preset can supply are read as effective values, since the
        // connection's own dictionary may not hold what is really used. The other keys come from
        // that dictionary.
        Value value = isPresetSuppliedKey(key) ? connection->effectiveSSHConfigForKey(key) : own[key];
        if (value.isString() || value.isNumber()) config.set(key, std::move(value));
    }
    Dictionary payload{{SharePayloadKey::type, Value(type)},
                       {SharePayloadKey::name, Value(connection->name())},
                       {SharePayloadKey::config, Value(std::move(config))}};

    // Settings: the HTTP proxy and Bonjour details only while they are in use, and no
    // post-connect settings for a custom URL or a VNC viewer (their details stay behind).
    Dictionary settings;
    const bool usesHTTPProxy = own[ConfigKey::useHTTPProxy].boolValue();
    const bool usesBonjour = own[ConfigKey::useBonjour].boolValue();
    const std::string *postConnectURL = own[ConfigKey::postConnectURL].asString();
    const bool skipPostConnect =
        (postConnectURL && !postConnectURL->empty()) || own[ConfigKey::postConnectAction].integerValue() == 2;
    // The list is dereferenced unchecked: a type that has share keys must have a list of setting
    // keys too.
    for (const std::string &key : *QMSShareSettingKeysForType(type)) {
        if (startsWith(key, "httpProxy") && !usesHTTPProxy) continue;
        if (key == ConfigKey::bonjourServiceName && !usesBonjour) continue;
        if (startsWith(key, "postConnect") && skipPostConnect) continue;
        Value value = own[key];
        if (key == ConfigKey::tags && value.isArray()) {
            Array tags;
            for (std::string &tag : QMSConnection::normalizedTagsFromValue(value)) tags.emplace_back(std::move(tag));
            value = Value(std::move(tags));
        }
        // An empty string is left out like an unset value. An empty tag list is not: it passes the
        // test below as an array.
        if (const std::string *s = value.asString(); s && s->empty()) continue;
        if (value.isString() || value.isNumber() || value.isArray()) settings.set(key, std::move(value));
    }
    if (!settings.empty()) payload.set(SharePayloadKey::settings, Value(std::move(settings)));

    // A SOCKS proxy connection brings the rules of the proxy server it provides.
    if (type == ShareTypeSOCKSProxy) {
        // Without a UUID the document stays empty and the loop doesn't run, so *uuid is read only
        // when there is one.
        const std::string *uuid = own[ConfigKey::UUID].asString();
        const Dictionary document =
            uuid && !uuid->empty() ? QMSProxyConfiguration::load().value_or(Dictionary{}) : Dictionary{};
        for (const Value &proxy : arrayOrEmpty(document, proxykeys::kProxies)) {
            const Dictionary *record = proxy.asDictionary();
            if (!record || QMSString(*record, proxykeys::kSourceUUID) != *uuid) continue;
            // The connection's own UUID is excluded: its configuration is already in this payload,
            // so its proxy needs no snapshot. If the bundle fails, the whole share fails rather
            // than going out without its rules.
            auto bundle = shareProxyBundleForID(QMSString(*record, proxykeys::kID), *uuid);
            if (!bundle) return std::nullopt;
            // With no rules for the proxy the bundle is dropped and the connection is shared
            // without one.
            if (!arrayOrEmpty(*bundle, ShareBundleKey::rules).empty())
                payload.set(SharePayloadKey::proxyRules, Value(std::move(*bundle)));
            break;
        }
    }

    if (auto category = categoryForConnection(connection)) payload.set(SharePayloadKey::category, Value(*category));
    // The last check sees the finished payload, with rules and category. It works on a copy, so
    // the payload can still be returned.
    if (!QMSShareValidPayload(Value(payload))) return std::nullopt;
    return payload;
}

std::optional<Dictionary> QMSShareActions::categoryForConnection(const QMSConnection::Pointer &connection) const {
    // The parent is the one the pane displays. A connection outside a user folder has no category,
    // which doesn't stop the share.
    QMSConnection::Pointer folder = pane_->displayParentForListItem(connection);
    if (!folder || !pane_->isUserFolder(folder)) return std::nullopt;
    Dictionary category{{SharePayloadKey::name, Value(folder->name())}};
    Value color = folder->storedConfigForKey(SharePayloadKey::color);
    // A colour the pane doesn't recognize is left out, and the category then carries the name
    // alone.
    if (pane_->isFolderColor(color)) category.set(SharePayloadKey::color, std::move(color));
    return category;
}

std::optional<Dictionary> QMSShareActions::payloadForProxyID(const std::string &proxyID) {
    // Nothing is excluded here: there is no connection payload that would already carry an SSH
    // source's settings.
    auto bundle = shareProxyBundleForID(proxyID, std::nullopt);
    if (!bundle) return std::nullopt;
    const Array &proxies = arrayOrEmpty(*bundle, ShareBundleKey::proxies);
    auto shared = std::find_if(proxies.begin(), proxies.end(), [&](const Value &proxy) {
        return QMSString(*proxy.asDictionary(), proxykeys::kID) == proxyID;
    });
    if (shared == proxies.end()) return std::nullopt;
    // A proxy server without a name travels as "Proxy": a share always has a name.
    std::string name = QMSString(*shared->asDictionary(), proxykeys::kName);
    if (name.empty()) name = "Proxy";
    // The name was copied out above because shared points into the bundle, which is moved away
    // here.
    Dictionary payload{{SharePayloadKey::type, Value(ShareTypeProxyServer)},
                       {SharePayloadKey::name, Value(std::move(name))},
                       {SharePayloadKey::config, Value(Dictionary{{SharePayloadKey::bundle, Value(std::move(*bundle))}})}};
    if (!QMSShareValidPayload(Value(payload))) return std::nullopt;
    return payload;
}

std::optional<Dictionary> QMSShareActions::shareProxyBundleForID(const std::string &proxyID,
                                                                const std::optional<std::string> &excludingSSHSource) {
    const Dictionary document = QMSProxyConfiguration::load().value_or(Dictionary{});

    Array rules;
    // Starts with the shared proxy and grows with the IDs its rules name. Sharing A with a rule
    // that has proxy B and fallbacks A and C gives A, B and C. A rule that names B but not A is
    // still not taken.
    std::set<std::string, std::less<>> needed = {proxyID};
    for (const Value &entry : arrayOrEmpty(document, proxykeys::kRules)) {
        const Dictionary *rule = entry.asDictionary();
        if (!rule) continue;
        const Value *fallbacks = rule->find(proxykeys::kFallbackProxyIDs);
        const Array *fallbackList = fallbacks ? fallbacks->asArray() : nullptr;
        // A rule counts whether the proxy is its main one or just a fallback.
        const bool usesProxy =
            QMSString(*rule, proxykeys::kProxyID) == proxyID ||
            (fallbackList && std::find(fallbackList->begin(), fallbackList->end(), Value(proxyID)) != fallbackList->end());
        if (!usesProxy) continue;
        rules.emplace_back(QMSProxySharePick(*rule, QMSProxyShareRuleKeys()));
        if (const std::string &ruleProxy = QMSString(*rule, proxykeys::kProxyID); !ruleProxy.empty())
            needed.insert(ruleProxy);
        if (fallbackList)
            for (const Value &fallback : *fallbackList)
                if (const std::string *id = fallback.asString()) needed.insert(*id);
    }
    // The document's default action is not a rule, so a default that routes through this proxy is
    // written as one, after the picked rules.
    if (QMSString(document, proxykeys::kDefaultAction) == kProxyActionProxy &&
        QMSString(document, proxykeys::kDefaultProxyID) == proxyID)
        rules.emplace_back(sharedDefaultRule(proxyID));

    Array proxies;
    for (const Value &entry : arrayOrEmpty(document, proxykeys::kProxies)) {
        const Dictionary *proxy = entry.asDictionary();
        const std::string *id = proxy ? (*proxy)[proxykeys::kID].asString() : nullptr;
        if (id && needed.count(*id)) proxies.emplace_back(QMSProxySharePick(*proxy, QMSProxyShareProxyKeys()));
    }

    // The proxies are copied, not moved: the loop below still adds snapshots to the local array,
    // which then replaces this one.
    Dictionary bundle{{ShareBundleKey::version, Value(1)},
                      {ShareBundleKey::proxyID, Value(proxyID)},
                      {ShareBundleKey::proxies, Value(proxies)},
                      {ShareBundleKey::rules, Value(std::move(rules))}};
    // Checked before the snapshots, so that an invalid bundle ends here without looking up
    // connections or recording a problem.
    if (!QMSProxyShareValid(Value(bundle))) return std::nullopt;

    // Proxies that another SSH SOCKS connection provides travel with a snapshot of it.
    for (Value &entry : proxies) {
        Dictionary &proxy = *entry.asDictionary();
        const std::string &id = QMSString(proxy, proxykeys::kID);
        const Array &documentProxies = arrayOrEmpty(document, proxykeys::kProxies);
        // The source UUID is looked up in the document's own record, as the picked copy is limited
        // to the keys in QMSProxyShareProxyKeys.
        auto source = std::find_if(documentProxies.begin(), documentProxies.end(), [&](const Value &candidate) {
            const Dictionary *record = candidate.asDictionary();
            return record && QMSString(*record, proxykeys::kID) == id;
        });
        if (source == documentProxies.end()) continue;
        const std::string &sourceUUID = QMSString(*source->asDictionary(), proxykeys::kSourceUUID);
        if (sourceUUID.empty() || (excludingSSHSource && sourceUUID == *excludingSSHSource)) continue;
        auto snapshot = sshSnapshotForSource(sourceUUID);
        // One proxy without its snapshot fails the whole bundle.
        if (!snapshot) return std::nullopt;
        proxy.set(ShareBundleKey::sshConfig, Value(std::move(*snapshot)));
    }
    bundle.set(ShareBundleKey::proxies, Value(std::move(proxies)));
    // Checked again because the proxies now carry SSH configurations.
    if (!QMSProxyShareValid(Value(bundle))) return std::nullopt;
    return bundle;
}

std::optional<Dictionary> QMSShareActions::sshSnapshotForSource(const std::string &sourceUUID) {
    QMSConnection::Pointer root = pane_->rootContents();
    QMSConnection::Pointer connection = root ? root->findConnectionWithUUID(sourceUUID) : nullptr;
    // A missing root counts as a connection not found. A source with jump hosts is refused, since
    // the snapshot has no entry for them. Unlike a failed check at the end, this leaves a reason
    // in shareGenerationProblem_.
    if (!connection || connection->jumpHostsEnabled()) {
        shareGenerationProblem_ = QMSLocalizedString(QMSShareUnavailableSSHSourceProblem);
        return std::nullopt;
    }
    Dictionary snapshot;
    for (const char *key : {ConfigKey::sshServer, ConfigKey::sshPort, ConfigKey::sshUsername, ConfigKey::compressData}) {
        Value value = connection->effectiveSSHConfigForKey(key);
        if (!value.isNull()) snapshot.set(key, std::move(value));
    }
    Value localBindAddress = connection->storedConfigForKey(ConfigKey::localBindAddress);
    // Written again as an integer, whatever type the loop copied, and set even if the loop found
    // no port.
    snapshot.set(ConfigKey::sshPort, Value(snapshot[ConfigKey::sshPort].integerValue()));
    snapshot.set(ConfigKey::localBindPort, Value(connection->storedConfigForKey(ConfigKey::localBindPort).integerValue()));
    snapshot.set(ConfigKey::localBindAddress,
                 shareableBindAddress(localBindAddress.isNull() ? nullptr : &localBindAddress));
    if (!QMSProxyShareValidSSHConfig(Value(snapshot))) return std::nullopt;
    return snapshot;
}

void QMSShareActions::randomizeShareCode(appkit::Object *sender) {
    // Until the share is acknowledged the request does nothing, not even beep.
    if (!shareAcknowledged_) return;
    std::optional<std::string> previous;
    if (!shareCode_.empty()) previous = shareCode_;
    auto code = QMSShareRandomCode(previous, randomSource_);
    // The current code, if there is one, is passed as the previous code. On failure it stays in
    // place and the share is not regenerated.
    if (!code) {
        appkit::Application::shared().beep();
        return;
    }
    // Stored before regenerateShare is called, so that the new code is in place when it runs.
    shareCode_ = std::move(*code);
    regenerateShare(sender);
}
