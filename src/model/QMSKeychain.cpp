/*
 * Builds keychain searches and items for the connection, backup, WebDAV and older name-based
 * secrets and runs them through Keychain. Secrets with a fixed or UUID-based account share one
 * path: store to write, passwordForService to read, removeTolerant to delete. The name-based calls
 * put the name into the service and search without an account. Item calls pass their final status
 * through noted, so lastStatus explains a failure if it is read on the same thread before the next
 * call; arguments refused up front leave the earlier status in place.
 */
#include "model/QMSKeychain.h"

#include <atomic>

#include "model/QMSConnection.h"
#include "model/QMSLocalization.h"

#include "platform/foundation/Format.h"
#include "platform/foundation/Text.h"

using namespace security;

namespace {

// Kept per thread, so work run on another queue must read lastStatus there; the thread that
// receives the completion sees only its own value.
thread_local OSStatus tLastStatus = errSecSuccess;

// Notes status as the last one of this thread; answers it.
OSStatus noted(OSStatus status) { return tLastStatus = status; }

foundation::Data bytesOf(std::string_view text) { return foundation::Data(text.begin(), text.end()); }

// Bytes that are not valid UTF-8 give nullopt although the lookup noted errSecSuccess, so a
// missing result does not imply a failing lastStatus.
std::optional<std::string> textOfData(const foundation::Data &data) {
    std::string text(data.begin(), data.end());
    if (!foundation::text::isValidUTF8(text)) return std::nullopt;
    return text;
}

// Updates first and adds only on errSecItemNotFound, because an add fails when the item already
// exists. Any other update failure, such as a locked keychain, is returned without trying the add.
bool store(const std::string &password, std::string_view service, std::string_view account,
           const char *accessible) {
    KeychainQuery query = QMSKeychain::queryForService(service, account);
    KeychainChanges changes;
    changes.data = bytesOf(password);
    // Set on update too, so an item stored earlier with a different accessibility takes the
    // requested one.
    changes.accessible = std::string(accessible);
    OSStatus status = Keychain::update(query, changes);
    if (status == errSecItemNotFound) {
        KeychainItem item;
        item.service = std::string(service);
        item.account = std::string(account);
        item.data = bytesOf(password);
        item.accessible = accessible;
        status = Keychain::add(item);
    }
    // Notes only the deciding status: after a first-time store lastStatus holds the result of the
    // add, not the errSecItemNotFound of the update.
    return noted(status) == errSecSuccess;
}

// Deletion that counts a missing item as done.
bool removeTolerant(const KeychainQuery &query) {
    OSStatus status = Keychain::remove(query);
    return noted(status == errSecItemNotFound ? errSecSuccess : status) == errSecSuccess;
}

}  // namespace

KeychainQuery QMSKeychain::queryForService(std::string_view service, std::string_view account) {
    KeychainQuery query;
    query.service = std::string(service);
    // An unset account matches items of any account, which the name-based calls rely on. Callers
    // that mean one account must refuse an empty one first, or they would read or delete another
    // account's secret.
    if (!account.empty()) query.account = std::string(account);
    return query;
}

std::optional<std::string> QMSKeychain::passwordForService(std::string_view service, std::string_view account) {
    if (service.empty() || account.empty()) return std::nullopt;
    auto result = Keychain::copyMatching(queryForService(service, account));
    noted(result.status());
    if (!result.ok()) return std::nullopt;
    return textOfData(result->data);
}

bool QMSKeychain::setPassword(const std::optional<std::string> &password, std::string_view service,
                              std::string_view account) {
    // An empty string is accepted and stored as an empty secret, and nullopt is refused rather
    // than deleting the item; setDeviceOnlyPassword refuses both.
    if (!password || service.empty() || account.empty()) return false;
    return store(*password, service, account, kSecAttrAccessibleAfterFirstUnlock);
}

bool QMSKeychain::setDeviceOnlyPassword(const std::optional<std::string> &password, std::string_view service,
                                        std::string_view account) {
    if (!password || password->empty() || service.empty() || account.empty()) return false;
    return store(*password, service, account, kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);
}

std::string QMSKeychain::errorMessageForCode(OSStatus code) { return statusMessage(code); }

OSStatus QMSKeychain::lastStatus() { return tLastStatus; }

std::string QMSKeychain::failureReason(OSStatus status) {
    if (status == errSecNotAvailable) return QMSLocalizedString("The keyring did not answer. Unlock it and try again.");
    if (status == errSecInteractionNotAllowed || status == errSecAuthFailed)
        return QMSLocalizedString("The keychain is locked or not available. Unlock it and try again.");
    return errorMessageForCode(status);
}

namespace {
std::atomic<bool> fileStoreNoticeGiven{false};
}  // namespace

bool QMSKeychain::takeFileStoreNotice() {
    // The flag stays unset while the file store is not in use, so the notice can still be given
    // later in the process.
    if (fileStoreNoticeGiven.load() || !Keychain::usesFileStore()) return false;
    // The exchange lets just one caller get true when several threads pass the check above
    // together.
    return !fileStoreNoticeGiven.exchange(true);
}

void QMSKeychain::resetFileStoreNoticeForTesting() { fileStoreNoticeGiven = false; }

std::optional<std::string> QMSKeychain::connectionAccountForUUID(std::string_view uuid, std::string_view kind) {
    if (uuid.empty() || kind.empty()) return std::nullopt;
    // UUID "AB12" with kind "ssh" gives "AB12.ssh". Storing, reading and removing all build the
    // account here, so a change of format would orphan stored items.
    return foundation::QMSFormat("%@.%@", uuid, kind);
}

bool QMSKeychain::setConnectionPassword(const std::optional<std::string> &password, std::string_view uuid,
                                        std::string_view kind) {
    auto account = connectionAccountForUUID(uuid, kind);
    if (!account) return false;
    return setPassword(password, kConnectionService, *account);
}

std::optional<std::string> QMSKeychain::connectionPasswordForUUID(std::string_view uuid, std::string_view kind) {
    auto account = connectionAccountForUUID(uuid, kind);
    if (!account) return std::nullopt;
    return passwordForService(kConnectionService, *account);
}

bool QMSKeychain::removeConnectionPasswordForUUID(std::string_view uuid, std::string_view kind) {
    auto account = connectionAccountForUUID(uuid, kind);
    // Stops before a search is built, since an empty account would widen the removal to the whole
    // connection service.
    if (!account) return false;
    return removeTolerant(queryForService(kConnectionService, *account));
}

bool QMSKeychain::setBackupPassword(const std::optional<std::string> &password) {
    return setPassword(password, kBackupService, kBackupAccount);
}

std::optional<std::string> QMSKeychain::backupPassword() { return passwordForService(kBackupService, kBackupAccount); }

bool QMSKeychain::removeBackupPassword() { return removeTolerant(queryForService(kBackupService, kBackupAccount)); }

bool QMSKeychain::setWebDAVPassword(const std::optional<std::string> &password) {
    return setPassword(password, kWebDAVService, kWebDAVAccount);
}

std::optional<std::string> QMSKeychain::webDAVPassword() { return passwordForService(kWebDAVService, kWebDAVAccount); }

bool QMSKeychain::removeWebDAVPassword() { return removeTolerant(queryForService(kWebDAVService, kWebDAVAccount)); }

std::string QMSKeychain::legacyServiceName(std::string_view name, std::int64_t type) {
    // Name "Office" with type 3 gives "net.quillmoor (3) - Office"; with type 0 it gives
    // "net.quillmoor (Office)".
    if (type != 0) return foundation::QMSFormat("net.quillmoor (%ld) - %@", type, name);
    return foundation::QMSFormat("net.quillmoor (%@)", name);
}

bool QMSKeychain::keyChainItemExists(std::string_view name, std::int64_t type) {
    // Looks at the status alone, so an item with empty or non-UTF-8 data exists here while
    // getPassword answers nullopt for it.
    return noted(Keychain::copyMatching(queryForService(legacyServiceName(name, type), {})).status()) == errSecSuccess;
}

std::optional<std::string> QMSKeychain::getPassword(std::string_view name, std::int64_t type) {
    auto result = Keychain::copyMatching(queryForService(legacyServiceName(name, type), {}));
    noted(result.status());
    if (!result.ok()) return std::nullopt;
    auto text = textOfData(result->data);
    if (!text || text->empty()) return std::nullopt;
    return text;
}

bool QMSKeychain::addKeyChainItem(std::string_view name, std::string_view user,
                                  const std::optional<std::string> &password, std::int64_t type) {
    if (name.empty() || user.empty() || !password) return false;
    KeychainItem item;
    item.service = legacyServiceName(name, type);
    item.account = std::string(user);
    item.data = bytesOf(*password);
    // Adds without trying an update, so an existing item keeps its old secret and the call answers
    // false.
    return noted(Keychain::add(item)) == errSecSuccess;
}

bool QMSKeychain::removeKeyChainItem(std::string_view name, std::int64_t type) {
    // Unlike removeTolerant, finding nothing counts as failure here, and lastStatus then holds
    // errSecItemNotFound.
    return noted(Keychain::remove(queryForService(legacyServiceName(name, type), {}))) == errSecSuccess;
}

std::string QMSKeychain::legacyConnectionPasswordName(std::string_view name, std::string_view kind) {
    // "Office" stays "Office" for ssh and becomes "Office vnc" for vnc. The result is still a
    // plain name; the name-based calls turn it into a service themselves.
    if (kind == ConnectionSecretKind::ssh) return std::string(name);
    return std::string(name) + " " + std::string(kind);
}

bool QMSKeychain::removeLegacyConnectionPasswordForName(std::string_view name, std::int64_t type) {
    if (name.empty()) return false;
    return removeTolerant(queryForService(legacyServiceName(name, type), {}));
}

bool QMSKeychain::updateKeyChainItem(std::string_view item, std::string_view name, std::string_view user,
                                     const std::optional<std::string> &password, std::int64_t type) {
    // Must come before the add, which would fail on the existing item when only the password
    // changes. The result is ignored because there may be no old item.
    removeKeyChainItem(item, type);
    return addKeyChainItem(name, user, password, type);
}
