/*
 * Finds and edits jump hosts that exist only as dictionaries inside a host's stored configuration.
 * Lookups work on a fetched copy of the list and build a connection record from the matching
 * entry, while the fingerprint setter edits the entry in place inside the host's configuration
 * update. Both go through the same search by UUID.
 */
#include "tunnel/QMSSystemSSHJumpHosts.h"

namespace Key = ConnectionConfigKey;

namespace {

// The settings in the list (a "systemSSHJumpHosts" value) whose UUID is uuid, or nullptr.
foundation::Dictionary *listedSettings(foundation::Value *list, const std::string &uuid) {
    // An empty uuid matches nothing, not even an entry whose own UUID is empty. The returned
    // pointer points into list, so it is good only while that value lives unchanged.
    foundation::Array *items = list ? list->asArray() : nullptr;
    if (!items || uuid.empty()) return nullptr;
    for (foundation::Value &item : *items) {
        foundation::Dictionary *settings = item.asDictionary();
        if (settings && settings->string(Key::UUID) == uuid) return settings;
    }
    return nullptr;
}

}  // namespace

QMSConnection::Pointer QMSSystemSSHJumpHostFromSettings(const foundation::Dictionary &settings) {
    return QMSConnection::initWithName(settings.string("name"), ConnectionTypeHost, settings);
}

QMSConnection::Pointer QMSSystemSSHJumpHostWithUUID(const QMSConnection &host, const std::string &uuid) {
    foundation::Value listed = host.storedConfigForKey(Key::systemSSHJumpHosts);
    const foundation::Dictionary *settings = listedSettings(&listed, uuid);
    return settings ? QMSSystemSSHJumpHostFromSettings(*settings) : nullptr;
}

bool QMSSetSystemSSHJumpHostFingerprint(QMSConnection &host, const std::string &uuid, const std::string &fingerprint) {
    bool listed = false;
    // The search runs inside the update so that the pointer refers to the configuration being
    // edited, not to a copy.
    host.updateConnectionConfig([&](foundation::Dictionary &config) {
        foundation::Dictionary *settings = listedSettings(config.find(Key::systemSSHJumpHosts), uuid);
        if (!settings) return;
        listed = true;
        if (fingerprint.empty()) settings->erase(Key::hostKeyFingerPrint);
        else settings->set(Key::hostKeyFingerPrint, fingerprint);
    });
    return listed;
}

bool QMSConnectionListsSystemSSHJumpHosts(const QMSConnection &connection) {
    // The invalid mark counts even when the list is empty or absent.
    if (connection.storedConfigForKey(Key::systemSSHJumpInvalid).boolValue()) return true;
    const foundation::Value listed = connection.storedConfigForKey(Key::systemSSHJumpHosts);
    const foundation::Array *items = listed.asArray();
    return items && !items->empty();
}
