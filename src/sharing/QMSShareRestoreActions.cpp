/*
 * Turns pasted or scanned share text into stored connections and proxy rules. The paste dialog and
 * the QR scan both end in restoreShareText, which has the text read by QMSShareReadText and
 * branches on the type in the payload. A proxy server share goes straight to restoreProxyBundle; a
 * connection share is first saved as a connection, put in its folder if it names one, and then has
 * its rules merged with that connection as their primary proxy. Nothing is stored before the user
 * confirms, and a step that fails after something was stored removes it again. The connection tree
 * reached through pane_ and the saved proxy configuration are the shared state.
 */
#include "sharing/QMSShareRestoreActions.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "model/QMSLocalization.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/Font.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextView.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Identifiers.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "shell/QMSToast.h"
#include "sharing/QMSProxyShare.h"
#include "sharing/QMSQRCodeScannerWindow.h"
#include "sharing/QMSShareCodeFormatter.h"
#include "sharing/QMSSharePayload.h"
#include "sharing/QMSShareText.h"

using foundation::Array;
using foundation::Dictionary;
using foundation::QMSFormat;
using foundation::Value;
using namespace appkit;

namespace {

// The placeholders are filled in order, first the name and then the rule count as a long. The
// English text is also what QMSLocalizedString is given, so a change of wording here changes the
// lookup too.
constexpr const char *kRulesInformation =
    "Add “%@” and %ld associated rules? Passwords are excluded. Imported rules remain disabled until you review and "
    "enable them. Existing settings are preserved.";
constexpr const char *kSSHConnectionsLine =
    "This also adds %ld SSH SOCKS connections. Configure their credentials before enabling the imported rules.";

// Falls back to one static empty array, so callers can loop without a null test. Otherwise the
// reference points into the dictionary and is valid only as long as that is neither changed nor
// destroyed.
const Array &arrayOf(const Dictionary &dictionary, const char *key) {
    static const Array empty;
    const Array *array = dictionary.array(key);
    return array ? *array : empty;
}

// A free TCP port on 127.0.0.1 as the system assigns it; nothing when no socket can be made at
// all (socketFailed set) or this attempt was refused.
std::optional<long> probeLoopbackPort(bool &socketFailed) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // No socket at all is reported apart from a refused bind, because the caller gives up at once
    // on the first and tries again after the second.
    if (fd < 0) {
        socketFailed = true;
        return std::nullopt;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose. getsockname then writes the chosen number back into address
    // in network byte order, hence the ntohs.
    address.sin_port = 0;
    std::optional<long> port;
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// The host of the ProxyServer entry of a restored SOCKS connection.
std::string socksHostForBindAddress(const std::string &bind) {
    if (bind.empty() || bind == "0.0.0.0" || bind == "*") return "127.0.0.1";
    if (bind == "::") return "::1";
    return bind;
}

// Supplies the SSH figure for the confirmation text. With skipShared the entry whose id equals the
// bundle's proxyID is left out, since in a connection share that proxy is the connection being
// restored. Three SSH entries including the shared one count as 3 for a server share and 2 for a
// connection share.
long countSSHProxies(const Dictionary &bundle, bool skipShared) {
    const std::string shared = bundle.string(ShareBundleKey::proxyID);
    long count = 0;
    for (const Value &proxy : arrayOf(bundle, ShareBundleKey::proxies)) {
        const Dictionary *entry = proxy.asDictionary();
        if (!entry || !entry->contains(ShareBundleKey::sshConfig)) continue;
        if (skipShared && entry->string("id") == shared) continue;
        ++count;
    }
    return count;
}

}  // namespace

// Returns the name unchanged when it is free for this type, else the first free copy name. If
// "Office" and "Office Copy" are taken, the loop starts at 2 and returns "Office Copy 2" (in
// English).
std::string QMSRestoredConnectionName(const QMSConnections &root, const std::string &name, ConnectionType type) {
    if (!root.checkDuplicateName(name, type)) return name;
    std::string candidate = QMSFormat(QMSLocalizedString("%@ Copy"), name);
    for (int n = 2; root.checkDuplicateName(candidate, type); ++n)
        candidate = QMSFormat(QMSLocalizedString("%@ Copy %d"), name, n);
    return candidate;
}

// The name and count must already be final, as this only formats. The SSH sentence follows on its
// own line, and only when at least one such connection will be added.
std::string QMSRestoreRulesInformation(const std::string &name, long rules, long sshProxies) {
    std::string text = QMSFormat(QMSLocalizedString(kRulesInformation), name, rules);
    if (sshProxies > 0) text += "\n" + QMSFormat(QMSLocalizedString(kSSHConnectionsLine), sshProxies);
    return text;
}

// A clock set from outside takes precedence. Otherwise the seconds are scaled to milliseconds and
// cut, not rounded: 12.3456 s becomes 12345.
std::int64_t QMSShareRestoreActions::nowMs() const {
    if (clock_) return clock_();
    return static_cast<std::int64_t>(std::trunc(foundation::Clock::current().wallTime() * 1000.0));
}

// Both strings are translated here, so callers pass plain English keys. This differs from confirm,
// which takes its second text ready translated.
void QMSShareRestoreActions::showFailure(const std::string &message, const std::string &information) const {
    auto alert = Alert::make();
    alert->setMessageText(QMSLocalizedString(message));
    alert->setInformativeText(QMSLocalizedString(information));
    alert->runModal();
}

// The information is shown as given because it already has names and counts formatted into it;
// translating it again would look up a text that is no key. Restore has to stay the first button
// added, since the first button's response is what counts as consent.
bool QMSShareRestoreActions::confirm(const std::string &message, const std::string &information) const {
    auto alert = Alert::make();
    alert->setMessageText(QMSLocalizedString(message));
    alert->setInformativeText(information);
    alert->addButtonWithTitle(QMSLocalizedString("Restore"));
    alert->addButtonWithTitle(QMSLocalizedString("Cancel"));
    return alert->runModal() == Response::AlertFirstButton;
}

// A missing or empty text falls back to the general failure title, so the toast is not blank.
void QMSShareRestoreActions::toastFailure(const std::optional<std::string> &text) const {
    QMSToastShow(pane_->paneWindow(), QMSToastKindError,
                 text && !text->empty() ? *text : QMSLocalizedString(kQMSRestoreFailedTitle));
}

// The time is taken once and handed to the reader, which judges expiry against it. An expired
// share gets its own message because the remedy is a new share; a wrong password, damaged text and
// a type mismatch share one message. True means the whole restore succeeded, not just the reading.
bool QMSShareRestoreActions::restoreShareText(const std::string &text, const std::string &password,
                                              std::int64_t expectedType) {
    const std::int64_t now = nowMs();
    QMSShareReadResult result = QMSShareReadText(text, password, expectedType, now, derive_ ? derive_ : QMSShareKey);
    if (result.status == QMSShareReadStatus::Expired) {
        showFailure("Share expired", "This share has expired. Ask the sender to create a new one.");
        return false;
    }
    if (result.status != QMSShareReadStatus::Valid) {
        showFailure(kQMSRestoreFailedTitle,
                    "The share text or share password is invalid, or the connection type does not match.");
        return false;
    }
    if (result.payload.integer(SharePayloadKey::type) == ShareTypeProxyServer) return restoreProxyServer(result.payload);
    return restoreConnection(result.payload);
}

// The bundle of a server share sits inside config, while a connection share carries its bundle
// under proxyRules.
bool QMSShareRestoreActions::restoreProxyServer(const Dictionary &payload) {
    const Dictionary *config = payload.dictionary(SharePayloadKey::config);
    const Dictionary *bundle = config ? config->dictionary(SharePayloadKey::bundle) : nullptr;
    if (!bundle) return false;
    const std::string name = payload.string(SharePayloadKey::name);
    const long rules = static_cast<long>(arrayOf(*bundle, ShareBundleKey::rules).size());
    if (!confirm("Restore Proxy Server?", QMSRestoreRulesInformation(name, rules, countSSHProxies(*bundle, false))))
        return false;
    Dictionary configuration = QMSProxyConfiguration::load().value_or(QMSProxyConfiguration::emptyConfiguration());
    std::string primaryID;
    // With no existing primary, the shared proxy itself becomes a new entry under a new id.
    // primaryID is written only on success, and the pane then selects that entry.
    if (!restoreProxyBundle(*bundle, configuration, std::nullopt, &primaryID)) return false;
    pane_->selectManualProxy(primaryID);
    return true;
}

// The order is confirm, save the connection, place it in a folder, merge the rules. The result
// depends on the save and the merge, not on the folder step.
bool QMSShareRestoreActions::restoreConnection(const Dictionary &payload) {
    auto root = pane_->rootContents();
    if (!root) return false;
    const auto type = static_cast<ConnectionType>(payload.integer(SharePayloadKey::type));
    // Settled before the dialog, so the name the user confirms is the one that gets stored.
    const std::string name = QMSRestoredConnectionName(*root, payload.string(SharePayloadKey::name), type);
    const Dictionary *rules = payload.dictionary(SharePayloadKey::proxyRules);
    std::string information = QMSFormat(
        QMSLocalizedString("Add “%@” as a new connection? Review its settings and credentials before connecting."), name);
    if (rules)
        information = QMSRestoreRulesInformation(name, static_cast<long>(arrayOf(*rules, ShareBundleKey::rules).size()),
                                                 countSSHProxies(*rules, true));
    if (!confirm("Restore Connection?", information)) return false;

    // Later writes win: type defaults, then the shared config, then the shared settings, then the
    // fixed values below. The fixed values must stay after both merges, or a share could switch
    // off strict host key checking or switch on automatic proxy configuration.
    Dictionary config = QMSConnection::defaultConfigForType(type);
    if (const Dictionary *values = payload.dictionary(SharePayloadKey::config)) config.merge(*values);
    const Dictionary *settings = payload.dictionary(SharePayloadKey::settings);
    if (settings) config.merge(*settings);
    config.set("name", name);
    config.set("strictHostKeys", true);
    config.set("useCustomIdentity", false);
    // Shares carry no passwords, so an HTTP proxy that needs one is left switched off until the
    // user has entered it.
    if (settings && settings->boolean("httpProxyNeedsPassword")) config.set("useHTTPProxy", false);
    config.set("autoConfigProxy", false);
    // The connection must not take over an identity from the merged values; the UUID used for the
    // rules is read back from the saved connection further down.
    config.erase("UUID");

    QMSConnection::Pointer connection = pane_->finishAddEditConnection(1, type, "", config);
    // Three signs must agree: the connection can be found under its new name, the last write
    // succeeded, and a pointer came back.
    if (!root->getConnectionByName(name, type) || !pane_->lastConnectionWriteSucceeded() || !connection) {
        showFailure(kQMSRestoreFailedTitle, "The connection could not be saved.");
        return false;
    }
    // A folder problem only shows a toast; the connection stays and the rules are still merged.
    if (const Dictionary *category = payload.dictionary(SharePayloadKey::category))
        placeRestoredConnection(connection, *category);
    if (!rules) return true;

    Dictionary configuration = QMSProxyConfiguration::load().value_or(QMSProxyConfiguration::emptyConfiguration());
    const std::string uuid = connection->configForKey("UUID").stringValue();
    // Looks for a proxy entry already tied to this connection by sourceUUID, so the merge reuses
    // it instead of adding a second one.
    std::optional<std::string> existing;
    Array proxies = arrayOf(configuration, "proxies");
    for (const Value &proxy : proxies) {
        const Dictionary *entry = proxy.asDictionary();
        if (entry && !uuid.empty() && entry->string("sourceUUID") == uuid) {
            existing = entry->string("id");
            break;
        }
    }
    bool merged = false;
    // Without a UUID no proxy entry can be linked to the connection, so merged stays false and the
    // connection is taken out again below.
    if (!uuid.empty()) {
        if (!existing) {
            const Value port = connection->configForKey("localBindPort");
            // The id is derived from the UUID, for example "ssh-socks:A1" for "A1". The entry is
            // added only to the local copy of the configuration and reaches storage when
            // restoreProxyBundle saves the merged document.
            proxies.push_back(Dictionary{{"id", "ssh-socks:" + uuid},
                                         {"sourceUUID", uuid},
                                         {"name", connection->name()},
                                         {"type", "SOCKS5"},
                                         {"host", socksHostForBindAddress(connection->configForKey("localBindAddress").stringValue())},
                                         {"port", port.integerValue()},
                                         {"authEnabled", false},
                                         {"autoConnect", true},
                                         {"ready", false}});
            configuration.set("proxies", proxies);
            existing = "ssh-socks:" + uuid;
        }
        merged = restoreProxyBundle(*rules, configuration, existing, nullptr);
    }
    if (merged) return true;
    // The connection was saved before the merge, so removing it needs a save of its own. This
    // keeps a failed restore from leaving a connection without the rules that came with it.
    root->removeConnection(connection);
    root->saveConnections();
    pane_->reloadConnectionListPreservingSelection();
    return false;
}

// Moves the connection from the top level of its section into the user folder with the category's
// name, creating the folder if there is none. The reference must not point to an element of the
// section's own list, because that list is rearranged while the connection is still needed.
void QMSShareRestoreActions::placeRestoredConnection(const QMSConnection::Pointer &connection, const Dictionary &category) {
    const long type = connection ? connection->type() : 0;
    QMSConnection::Pointer section = connection ? pane_->listSectionForType(type) : nullptr;
    std::vector<QMSConnection::Pointer> *items = section ? pane_->listChildrenForType(type) : nullptr;
    // Only a connection found at the top level of its section can be moved. Otherwise the user
    // gets a toast and the list is not touched.
    if (!items || std::find(items->begin(), items->end(), connection) == items->end()) {
        QMSToastShow(pane_->paneWindow(), QMSToastKindError, QMSLocalizedString("Could not save settings."));
        return;
    }
    // The stored layout is taken before the lists change, as saveFolderLayoutForSection is given
    // the earlier value. It stays empty when no layout was stored.
    std::optional<Value> previous;
    if (Value layout = section->storedConfigForKey("folderLayoutV1"); !layout.isNull()) previous = std::move(layout);
    const std::string name = category.string(SharePayloadKey::name);
    QMSConnection::Pointer folder;
    for (const auto &item : *items)
        if (pane_->isUserFolder(item) && item->name() == name) {
            folder = item;
            break;
        }
    // The shared color applies only to a folder made here; an existing folder of that name keeps
    // its own.
    if (!folder) {
        const std::string folderID = foundation::makeUUID();
        Dictionary config{{"folderID", folderID}, {"folderConnectionType", type}};
        if (const Value *color = category.find(SharePayloadKey::color)) config.set("color", *color);
        folder = QMSConnection::initWithName(name, ConnectionTypeContainer, config);
        folder->setParent(section);
        folder->setChildren({});
        pane_->registerListFolder(folderID, folder);
        items->push_back(folder);
    }
    // Taken off the top level before it joins the folder, so the connection is listed once.
    items->erase(std::remove(items->begin(), items->end(), connection), items->end());
    auto members = folder->children();
    members.push_back(connection);
    folder->setChildren(std::move(members));
    if (pane_->saveFolderLayoutForSection(section, previous)) {
        pane_->reloadConnectionListPreservingSelection();
        pane_->revealFolder(type, folder);
    }
}

// Works in two passes: first it makes a local SOCKS connection for each SSH proxy that needs one,
// then it copies proxies and rules into a new document with fresh ids. The configuration passed in
// is not changed. existingPrimaryID names the entry that stands for the shared proxy; without it
// that proxy is added like the others.
bool QMSShareRestoreActions::restoreProxyBundle(const Dictionary &bundle, const Dictionary &configuration,
                                                const std::optional<std::string> &existingPrimaryID,
                                                std::string *primaryID) {
    auto root = pane_->rootContents();
    if (!root) return false;
    std::vector<QMSConnection::Pointer> created;
    Dictionary endpoints;
    // Configured ports count as taken even when their connection is not running, which a probe of
    // the system cannot notice. Ports given out during this restore are added as well.
    std::set<long> usedPorts;
    for (const auto &top : root->children())
        for (const auto &child : top->children()) {
            const Value port = child->configForKey("localBindPort");
            if (!port.isNull()) usedPorts.insert(static_cast<long>(port.integerValue()));
        }
    const std::string sharedID = bundle.string(ShareBundleKey::proxyID);
    std::optional<std::string> saveError;

    // A lambda, so that each early return of false arrives at the single cleanup below instead of
    // undoing things on its own.
    auto merge = [&]() -> bool {
        for (const Value &proxyValue : arrayOf(bundle, ShareBundleKey::proxies)) {
            const Dictionary *proxy = proxyValue.asDictionary();
            const Dictionary *ssh = proxy ? proxy->dictionary(ShareBundleKey::sshConfig) : nullptr;
            // Plain proxies need no connection, and the shared one already has its connection when
            // an existing primary is given.
            if (!ssh || (existingPrimaryID && proxy->string("id") == sharedID)) continue;
            std::string base = proxy->string("name");
            if (base.empty()) base = "SOCKS";
            // Numbering here starts directly at 2: if "SOCKS" is taken, the next candidate is
            // "SOCKS Copy 2".
            std::string name = base;
            for (int n = 2; root->checkDuplicateName(name, ConnectionTypeSOCKSProxy); ++n)
                name = QMSFormat(QMSLocalizedString("%@ Copy %d"), base, n);
            std::optional<long> port;
            // A port that is free now but belongs to a stored connection is dropped and another is
            // asked for. After 32 tries without a usable port the restore fails.
            for (int attempt = 0; attempt < 32 && !port; ++attempt) {
                bool socketFailed = false;
                port = probeLoopbackPort(socketFailed);
                if (socketFailed) return false;
                if (port && usedPorts.count(*port)) port.reset();
            }
            if (!port) return false;
            usedPorts.insert(*port);
            Dictionary config = QMSConnection::defaultConfigForType(ConnectionTypeSOCKSProxy);
            config.merge(QMSProxySharePick(*ssh, QMSProxyShareSSHConfigKeys()));
            // Set after the merge so that they override the share: the new SOCKS port listens on
            // loopback only, checks host keys strictly and does not start at launch.
            config.set("name", name);
            config.set("localBindAddress", "127.0.0.1");
            config.set("localBindPort", *port);
            config.set("strictHostKeys", true);
            config.set("useCustomIdentity", false);
            config.set("autoConfigProxy", false);
            config.set("startOnLaunch", false);
            auto connection = QMSConnection::initWithName(name, ConnectionTypeSOCKSProxy, config);
            // The section for SOCKS connections has to exist before a connection can be placed in
            // it.
            if (!root->indexForConnectionTypeContainer(ConnectionTypeSOCKSProxy))
                root->addContainerForConnectionType(ConnectionTypeSOCKSProxy);
            root->addRootConnection(connection);
            // This list is what the cleanup works from, so a connection added to root must be
            // recorded here.
            created.push_back(connection);
            // Keyed by the id used in the bundle, so the second pass can find the local address
            // and UUID for each SSH proxy.
            endpoints.set(proxy->string("id"), Dictionary{{"sourceUUID", connection->configForKey("UUID")},
                                                          {"host", "127.0.0.1"},
                                                          {"port", *port}});
        }
        // The loops below dereference asDictionary() without a test, so this check has to stay
        // ahead of them.
        if (!QMSProxyShareValid(Value(bundle))) return false;
        Dictionary document = configuration;
        Array proxies = arrayOf(configuration, "proxies"), rules = arrayOf(configuration, "rules");
        // The primary must be present in the configuration, or the mapped rules would point to a
        // proxy that does not exist.
        if (existingPrimaryID &&
            std::none_of(proxies.begin(), proxies.end(), [&](const Value &p) {
                return p.asDictionary() && p.asDictionary()->string("id") == *existingPrimaryID;
            }))
            return false;
        // Translates bundle ids into local ones. If "p1" is the shared proxy and "p2" another,
        // "p1" maps to the existing primary when there is one, and "p2" to a new UUID. The proxies
        // must all be mapped before the rules are read.
        Dictionary idMap;
        for (const Value &proxyValue : arrayOf(bundle, ShareBundleKey::proxies)) {
            Dictionary proxy = *proxyValue.asDictionary();
            const std::string bundleID = proxy.string("id");
            if (existingPrimaryID && bundleID == sharedID) {
                idMap.set(bundleID, *existingPrimaryID);
                continue;
            }
            const std::string newID = foundation::makeUUID();
            idMap.set(bundleID, newID);
            proxy.set("id", newID);
            // An SSH proxy is stored as a pointer to its local connection: the SSH settings are
            // replaced by the sourceUUID, host and port recorded in the first pass.
            if (proxy.contains(ShareBundleKey::sshConfig)) {
                const Dictionary *endpoint = endpoints.dictionary(bundleID);
                if (!endpoint || endpoint->string("sourceUUID").empty() || !(*endpoint)["host"].isString() ||
                    !(*endpoint)["port"].isNumber())
                    return false;
                proxy.erase(ShareBundleKey::sshConfig);
                proxy.merge(*endpoint);
                proxy.set("autoConnect", true);
                proxy.set("ready", false);
            }
            proxies.push_back(proxy);
        }
        // Rules are appended after the existing ones, with new ids so they cannot clash, and
        // disabled until the user enables them.
        for (const Value &ruleValue : arrayOf(bundle, ShareBundleKey::rules)) {
            Dictionary rule = *ruleValue.asDictionary();
            rule.set("id", foundation::makeUUID());
            rule.set("enabled", false);
            // A proxy id that is not in the bundle means nothing on this computer, so the
            // reference is removed rather than kept.
            if (rule.contains("proxyID")) {
                if (const Value *mapped = idMap.find(rule.string("proxyID")))
                    rule.set("proxyID", *mapped);
                else
                    rule.erase("proxyID");
            }
            // Fallbacks keep their order and lose unknown ids: with "x" not in the bundle, "p2",
            // "x", "p1" becomes the local ids of "p2" and "p1".
            if (const Array *fallbacks = rule.array("fallbackProxyIDs")) {
                Array mapped;
                for (const Value &id : *fallbacks)
                    if (const Value *to = idMap.find(id.stringValue())) mapped.push_back(*to);
                rule.set("fallbackProxyIDs", mapped);
            }
            rules.push_back(rule);
        }
        document.set("proxies", proxies);
        document.set("rules", rules);
        // A result that tests true reports a problem, so the document is refused before anything
        // is written.
        if (QMSProxyConfiguration::validate(Value(document))) return false;
        const std::string primary = idMap.string(sharedID);
        // Connections are saved before the document that refers to them by sourceUUID. If saving
        // the document then fails, the cleanup removes them and saves once more.
        if (!created.empty() && !root->saveConnections()) return false;
        auto saved = QMSProxyConfiguration::save(document);
        // This is the one failure with a text of its own; the others leave saveError empty and
        // show the general title.
        if (!saved) {
            saveError = saved.error().localizedDescription();
            return false;
        }
        if (primaryID) *primaryID = primary;
        return true;
    };

    const bool ok = merge();
    // With no connections created there is nothing to undo, and the connection store is not
    // written.
    if (!ok) {
        for (const auto &connection : created) root->removeConnection(connection);
        if (!created.empty()) root->saveConnections();
        toastFailure(saveError);
    }
    // Needed after success and failure alike, since both have changed the tree by now.
    if (!created.empty()) pane_->reloadConnectionListPreservingSelection();
    return ok;
}

// Builds the alert but does not run it. The password field and text view are returned along with
// it, because the caller reads them after the alert closes.
QMSShareRestoreActions::PasteDialog QMSShareRestoreActions::makePasteDialog() const {
    PasteDialog dialog;
    dialog.alert = Alert::make();
    dialog.alert->setMessageText(QMSLocalizedString(kQMSRestoreShareTitle));
    dialog.alert->setInformativeText(QMSLocalizedString(
        "Paste the share text and enter its six-digit share password. Credentials and trusted host keys must be set "
        "up on this computer."));
    auto accessory = View::make({0, 0, 540, 151});
    auto label = TextField::labelWithString(QMSLocalizedString("Share password"));
    label->setFrame({0, 120, 176, 24});
    accessory->addSubview(label);
    dialog.passwordField = SecureTextField::make({181, 118, 90, 26});
    dialog.passwordField->setPlaceholderString("000000");
    dialog.passwordField->setAlignment(TextAlignment::Center);
    dialog.passwordField->setFont(Font::monospacedDigitSystemFont(15, FontWeight::Regular));
    auto formatter = std::make_shared<QMSShareCodeFormatter>();
    formatter->setAllowsLegacyCodes(true);
    dialog.passwordField->setFormatter(formatter);
    accessory->addSubview(dialog.passwordField);
    auto scroll = ScrollView::make({0, 0, 540, 110});
    scroll->setHasVerticalScroller(true);
    scroll->setBorderType(BorderType::BezelBorder);
    dialog.textView = TextView::make({0, 0, scroll->contentSize().width, scroll->contentSize().height});
    dialog.textView->setFont(Font::monospacedSystemFont(12, FontWeight::Regular));
    dialog.textView->setRichText(false);
    scroll->setDocumentView(dialog.textView);
    accessory->addSubview(scroll);
    dialog.alert->setAccessoryView(accessory);
    dialog.alert->addButtonWithTitle(QMSLocalizedString("Continue"));
    dialog.alert->addButtonWithTitle(QMSLocalizedString("Cancel"));

    // Prefills the text view only when the clipboard looks like a share, so unrelated copied text
    // does not land there. The test is deliberately loose, as a single leading digit is enough;
    // QMSShareReadText decides what the text really is.
    const std::string clip = Pasteboard::general()->stringForType().value_or("");
    const bool shareLike = clip.starts_with('3') || clip.starts_with('4') || clip.starts_with("TG-SHARE-2") ||
                           clip.starts_with(kQMSShareLegacyCodePrefix) || clip.find(kQMSShareBase64Marker) != std::string::npos ||
                           clip.find(kQMSShareDecimalMarker) != std::string::npos ||
                           clip.find(kQMSShareMiddleMarker) != std::string::npos;
    if (shareLike) dialog.textView->setString(clip);
    // The password is typed first: the field has the keyboard when the alert shows.
    dialog.alert->layout();
    dialog.alert->window()->setInitialFirstResponder(dialog.passwordField);
    dialog.alert->window()->makeFirstResponder(dialog.passwordField);
    return dialog;
}

// The sender's tag is the expected share type, from a menu item or a view. A different sender
// leaves it at 0, which accepts all types.
void QMSShareRestoreActions::contextRestoreShare(Object *sender) {
    std::int64_t expected = 0;
    if (auto *item = dynamic_cast<MenuItem *>(sender)) expected = item->tag();
    else if (auto *view = dynamic_cast<View *>(sender)) expected = view->tag();
    // A tag without share keys is not a type that can be shared, so no dialog opens for it.
    if (expected != 0 && !QMSShareKeysForType(expected)) return;
    PasteDialog dialog = makePasteDialog();
    if (dialog.alert->runModal() != Response::AlertFirstButton) return;
    restoreShareText(dialog.textView->string(), dialog.passwordField->stringValue(), expected);
}

// Asks only for the password, as the text comes from the scan. Empty text and Cancel return false,
// which also becomes the scan handler's answer. A scan says nothing of the type the user expects,
// hence the 0.
bool QMSShareRestoreActions::restoreScannedText(const std::string &text) {
    if (text.empty()) return false;
    auto alert = Alert::make();
    alert->setMessageText(QMSLocalizedString(kQMSRestoreShareTitle));
    alert->setInformativeText(QMSLocalizedString(
        "The six-digit share password is required to restore this share. Anyone who receives both the QR code and "
        "password can use it. Credentials, private keys, scripts, and trusted host keys are excluded."));
    auto field = SecureTextField::make({0, 0, 180, 26});
    field->setPlaceholderString(QMSLocalizedString("Share password"));
    auto formatter = std::make_shared<QMSShareCodeFormatter>();
    formatter->setAllowsLegacyCodes(true);
    field->setFormatter(formatter);
    alert->setAccessoryView(field);
    alert->addButtonWithTitle(QMSLocalizedString("Continue"));
    alert->addButtonWithTitle(QMSLocalizedString("Cancel"));
    alert->layout();
    alert->window()->setInitialFirstResponder(field);
    alert->window()->makeFirstResponder(field);
    if (alert->runModal() != Response::AlertFirstButton) return false;
    return restoreShareText(text, field->stringValue(), 0);
}

void QMSShareRestoreActions::scanQRCode(Object *) {
    // The handler holds a weak pointer, so a scan that ends after this object is gone answers
    // false instead of using freed memory.
    std::weak_ptr<QMSShareRestoreActions> weakSelf = weak_from_this();
    auto handler = [weakSelf](const std::string &text) -> bool {
        auto self = weakSelf.lock();
        return self && self->restoreScannedText(text);
    };
    // A starter set from outside takes the place of the scanner window and receives the same
    // handler.
    if (scanStarter_)
        scanStarter_(handler);
    else
        QMSQRCodeScannerController::scanShareWithHandler(handler);
}

void QMSShareRestoreActions::registerActions(Responder &responder) {
    // The object must be owned by a shared_ptr when this runs; otherwise the weak pointer is empty
    // and both actions do nothing. Weak capture also keeps the responder from prolonging this
    // object's life.
    std::weak_ptr<QMSShareRestoreActions> weakSelf = weak_from_this();
    responder.registerAction("contextRestoreShare:", [weakSelf](Object *sender) {
        if (auto self = weakSelf.lock()) self->contextRestoreShare(sender);
    });
    responder.registerAction("scanQRCode:", [weakSelf](Object *sender) {
        if (auto self = weakSelf.lock()) self->scanQRCode(sender);
    });
}
