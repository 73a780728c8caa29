// Tags of forwards and SOCKS proxies as the pane sees them: which connections carry tags, the
// tag groups in list order, the status text of a group row, and connecting or disconnecting a
// group's members one after the other.

#include <cstdio>
#include <map>
#include <set>

#include "connections/QMSConnectionViewController.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/Menu.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Text.h"

using namespace appkit;

namespace {

// A strict ordering that ignores case: two spellings differing only in case compare as equal, so
// the stable sorts below leave them in their incoming order.
bool textOrder(const std::string &a, const std::string &b) { return foundation::text::localizedCaseInsensitiveCompare(a, b) < 0; }

// Strips the flag bits so that the result can be compared with == against a single state. A null
// connection gives 0.
ConnectionStatus stateOf(const QMSConnection::Pointer &connection) {
    return connection ? connection->status() & ConnectionStatusStateMask : 0;
}

}  // namespace

// Null is accepted and gives false, which lets callers pass list items unchecked.
bool QMSConnectionViewController::supportsUserTags(const QMSConnection::Pointer &item) const {
    if (!item) return false;
    ConnectionType type = item->type();
    return type == ConnectionTypeLocalForward || type == ConnectionTypeRemoteForward || type == ConnectionTypeSOCKSProxy;
}

// Walks the tree depth first and appends to the caller's vector, so the result follows list order.
// Containers are descended into but not added themselves, and their children come from
// visibleListChildrenForItem, so whatever that leaves out is missing from the tag lists and groups
// too.
void QMSConnectionViewController::appendTaggableNavigationItems(const std::vector<QMSConnection::Pointer> &items,
                                                                std::vector<QMSConnection::Pointer> &connections) const {
    for (auto &item : items) {
        if (supportsUserTags(item))
            connections.push_back(item);
        else if (item && item->type() == ConnectionTypeContainer)
            appendTaggableNavigationItems(visibleListChildrenForItem(item), connections);
    }
}

std::vector<QMSConnection::Pointer> QMSConnectionViewController::taggableConnections() const {
    std::vector<QMSConnection::Pointer> connections;
    if (rootContents_) appendTaggableNavigationItems(rootContents_->children(), connections);
    return connections;
}

std::vector<std::string> QMSConnectionViewController::allConnectionTags() const {
    // Keyed by the lowercased tag. emplace leaves an existing entry alone, so the first spelling
    // in list order wins: "Web" followed by "web" yields the single tag "Web".
    std::map<std::string, std::string> spellings;
    for (auto &connection : taggableConnections())
        for (auto &tag : connection->normalizedTags()) spellings.emplace(foundation::text::lowercase(tag), tag);
    std::vector<std::string> tags;
    for (auto &[key, spelling] : spellings) tags.push_back(spelling);
    // The map is ordered by the raw lowercased key, which need not match the localized order shown
    // to the user, hence the second sort.
    std::stable_sort(tags.begin(), tags.end(), textOrder);
    return tags;
}

// A connection joins one group per tag, so one with two tags is a member of two groups. Members
// keep the order of taggableConnections, and tags differing only in case share a group.
std::vector<QMSConnectionViewController::TagGroup> QMSConnectionViewController::connectionTagGroups() const {
    std::map<std::string, TagGroup> byKey;
    std::vector<QMSConnection::Pointer> untagged;
    for (auto &connection : taggableConnections()) {
        auto tags = connection->normalizedTags();
        if (tags.empty()) untagged.push_back(connection);
        for (auto &tag : tags) {
            auto &group = byKey[foundation::text::lowercase(tag)];
            // operator[] has just created the group if the key is new; an empty name marks that
            // case, and the first spelling met becomes the title.
            if (group.name.empty()) group.name = tag;
            group.members.push_back(connection);
        }
    }
    std::vector<TagGroup> groups;
    for (auto &[key, group] : byKey) groups.push_back(group);
    std::stable_sort(groups.begin(), groups.end(), [](const TagGroup &a, const TagGroup &b) { return textOrder(a.name, b.name); });
    // Added after the sort so that it stays last whatever its localized name, and left out when
    // every connection has a tag.
    if (!untagged.empty()) groups.push_back({QMSLocalizedString("Untagged"), untagged, true});
    return groups;
}

// A pending retry changes the wording only for the idle and error states; while connecting or
// connected, the state itself is shown.
std::string QMSConnectionViewController::groupStatusTitleForConnection(const QMSConnection::Pointer &connection) const {
    const bool reconnecting = connection && connection->isReconnecting();
    switch (stateOf(connection)) {
    case ConnectionStatusIdle: return QMSLocalizedString(reconnecting ? "Waiting to Retry" : "Disconnected");
    case ConnectionStatusConnecting: return QMSLocalizedString("Connecting...");
    case ConnectionStatusConnected: return QMSLocalizedString("Connected");
    case ConnectionStatusError: return QMSLocalizedString(reconnecting ? "Waiting to Retry" : "Connection Error");
    case ConnectionStatusAuthFailed: return QMSLocalizedString("Authentication Failed");
    default: return QMSLocalizedString("Unavailable");
    }
}

// Gives batch runs a key for spotting duplicates. Without a stored UUID it falls back to the
// object's address, which identifies the connection only while that object lives, so the result
// must not be saved.
std::string QMSConnectionViewController::groupIdentityForConnection(const QMSConnection::Pointer &connection) const {
    if (!connection) return {};
    auto uuid = connection->storedConfigForKey(ConnectionConfigKey::UUID);
    if (uuid.isString() && !uuid.stringValue().empty()) return uuid.stringValue();
    char text[32];
    std::snprintf(text, sizeof text, "%p", static_cast<const void *>(connection.get()));
    return text;
}

// Never true together with canBatchDisconnectConnection: a connection waiting to retry may rest in
// the idle or error state, yet it counts as running and is refused here. Both can be false, as for
// an idle connection whose configuration is being updated.
bool QMSConnectionViewController::canBatchConnectConnection(const QMSConnection::Pointer &connection) const {
    if (!connection || connection->isReconnecting()) return false;
    // Tested on the full status, not on the masked state that stateOf returns.
    if (connection->status() & (ConnectionStatusInvalid | ConnectionStatusUpdatingConfig)) return false;
    ConnectionStatus state = stateOf(connection);
    return state == ConnectionStatusIdle || state == ConnectionStatusError || state == ConnectionStatusAuthFailed;
}

bool QMSConnectionViewController::canBatchDisconnectConnection(const QMSConnection::Pointer &connection) const {
    if (!connection) return false;
    ConnectionStatus state = stateOf(connection);
    if (state == ConnectionStatusConnecting || state == ConnectionStatusConnected) return true;
    // Lets a batch disconnect also stop a connection that is idle between two attempts.
    return connection->isReconnecting();
}

// The underlying action is a toggle, so direction is enforced here: a connection is toggled only
// if it can still move the requested way. Toggling one that is already connected during a connect
// run would disconnect it.
void QMSConnectionViewController::runBatchActionForConnections(const std::vector<QMSConnection::Pointer> &connections, bool connect) {
    auto eligible = [&](const QMSConnection::Pointer &c) { return connect ? canBatchConnectConnection(c) : canBatchDisconnectConnection(c); };
    std::set<std::string> seen;
    std::vector<QMSConnection::Pointer> kept;
    for (auto &connection : connections) {
        // Drops nulls and repeats. A connection listed twice would otherwise risk a second toggle
        // that undoes the first.
        if (!connection || !seen.insert(groupIdentityForConnection(connection)).second) continue;
        if (eligible(connection)) kept.push_back(connection);
    }
    for (auto &connection : kept) {
        // An earlier toggle may have changed the picture.
        if (!eligible(connection)) continue;
        // toggleConnection takes a sender rather than a connection, so a temporary menu item
        // carries it as its represented object.
        auto item = MenuItem::make("");
        item->setRepresentedObject(connection);
        toggleConnection(item.get());
    }
    updateGroupStatusViews();
}

// Passes the sender on unchanged; without an owner or its controller the call does nothing.
void QMSConnectionViewController::toggleConnection(Object *sender) {
    auto owner = prefsController();
    if (auto controller = owner ? owner->controller() : nullptr) controller->toggleConnection(sender);
}

namespace {

// The sender's represented object as T, when it holds one.
template <class T>
std::optional<T> representedAs(Object *sender) {
    std::any value;
    if (auto *item = dynamic_cast<MenuItem *>(sender))
        value = item->representedObject();
    else if (auto *button = dynamic_cast<Button *>(sender))
        value = button->representedObject();
    // The pointer form of any_cast returns null on a mismatch instead of throwing. The stored type
    // must be exactly T: a button holding a vector of connections gives nothing when a single
    // connection is asked for.
    if (const T *held = std::any_cast<T>(&value)) return *held;
    return std::nullopt;
}

}  // namespace

// Works on a copy of the member list taken from the sender. Whether each member can be connected
// is decided when the batch runs, not when the list was attached.
void QMSConnectionViewController::connectTagGroup(Object *sender) {
    if (auto members = representedAs<std::vector<QMSConnection::Pointer>>(sender)) runBatchActionForConnections(*members, true);
}

void QMSConnectionViewController::disconnectTagGroup(Object *sender) {
    if (auto members = representedAs<std::vector<QMSConnection::Pointer>>(sender)) runBatchActionForConnections(*members, false);
}

// Disconnects whatever can be disconnected, including a connection waiting to retry, and otherwise
// tries to connect. If neither is possible, the eligibility check in runBatchActionForConnections
// drops it.
void QMSConnectionViewController::toggleConnectionFromGroup(Object *sender) {
    auto connection = representedAs<QMSConnection::Pointer>(sender);
    if (!connection || !*connection) return;
    runBatchActionForConnections({*connection}, !canBatchDisconnectConnection(*connection));
}

void QMSConnectionViewController::openConnectionFromGroup(Object *sender) {
    auto connection = representedAs<QMSConnection::Pointer>(sender);
    if (!connection || !*connection) return;
    // Group mode is left before selecting, the same order as a click on a connection's row in
    // tableClicked.
    setGroupMode(false);
    selectConnection(*connection);
}

// --- The editor's Tags field

void QMSConnectionViewController::editorTagsChanged(Object *sender) {
    auto *field = dynamic_cast<TokenField *>(sender);
    auto held = editorTagField.lock();
    // Any sender that is not a token field stands for the editor's own field.
    if (!field) field = held.get();
    if (!field) return;
    auto tags = QMSConnection::normalizedTagsFromValue(field->objectValue());
    // The normalized tags are written back first, so the field, the accepted tags, the count and
    // the edited configuration all agree. The configuration is touched only while the detail
    // editor is active.
    field->setTokens(tags);
    editorAcceptedTags = tags;
    updateEditorTagCount();
    if (isDetailEditorActive()) editing->setEditorConfigValue("tags", foundation::Value(foundation::Array(tags.begin(), tags.end())));
}

void QMSConnectionViewController::updateEditorTagCount() {
    auto label = editorTagLabel.lock();
    auto field = editorTagField.lock();
    if (!label || !field) return;
    // Counts normalized tags rather than raw tokens, so the number matches what editorTagsChanged
    // would store. The cast makes the argument fit %lu.
    std::string text = foundation::QMSFormat(QMSLocalizedString("Tags (%lu):"), (unsigned long)QMSConnection::normalizedTagsFromValue(field->objectValue()).size());
    label->setStringValue(text);
    field->setAccessibilityLabel(text);
}

// Matches anywhere in a tag, ignoring case, so "od" offers "Prod". Results keep the order of
// allConnectionTags, and the first one is preselected.
std::vector<std::string> QMSConnectionViewController::completionsForSubstring(TokenField &, const std::string &substring, int,
                                                                               int *selectedIndex) {
    std::vector<std::string> completions;
    // The containment test finds nothing for an empty needle, but nothing typed offers every tag.
    for (auto &tag : allConnectionTags())
        if (substring.empty() || foundation::text::containsCaseInsensitive(tag, substring)) completions.push_back(tag);
    // -1 stands for "none" (NSNotFound).
    if (selectedIndex) *selectedIndex = completions.empty() ? -1 : 0;
    return completions;
}

// Applies the same normalization as editorTagsChanged, so tokens are already in stored form when
// they enter the field.
std::vector<std::string> QMSConnectionViewController::shouldAddObjects(TokenField &, const std::vector<std::string> &tokens, int) {
    return QMSConnection::normalizedTagsFromValue(foundation::Value(foundation::Array(tokens.begin(), tokens.end())));
}
