#pragma once
// Secrets of the connection model, kept as generic-password keychain items outside every settings
// file: each connection's SSH and HTTP-proxy password (by the connection's "UUID" and a kind), the
// backup and WebDAV passwords, and items of an older, name-based scheme (still read and migrated
// for connection passwords; used for the saved administrator and management-server passwords).
// Secrets are UTF-8 text. Class-level operations only; no state, callable from any thread.
// Failures are reported by the return value only; nothing here logs.

#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <string_view>

#include "platform/security/Keychain.h"

class QMSKeychain {
public:
    QMSKeychain() = delete;

    // Service of the connection secrets; the account is "<UUID>.<kind>".
    static constexpr const char *kConnectionService = "net.quillmoor.Tallowgate.connections";
    static constexpr const char *kBackupService = "net.quillmoor.Tallowgate.backup";
    static constexpr const char *kBackupAccount = "settings-backup";
    static constexpr const char *kWebDAVService = "net.quillmoor.Tallowgate.webdav";
    static constexpr const char *kWebDAVAccount = "credentials";

    // ---- Generic ------------------------------------------------------------------------------

    // The search for a generic password of service (and account when non-empty).
    static security::KeychainQuery queryForService(std::string_view service, std::string_view account);
    // The stored text; nullopt when service or account is empty, the item is missing or reading fails.
    static std::optional<std::string> passwordForService(std::string_view service, std::string_view account);
    // Stores password (accessible after first unlock), updating the item or adding it. False for a
    // missing password, an empty service or account, or a refusal.
    static bool setPassword(const std::optional<std::string> &password, std::string_view service,
                            std::string_view account);
    // The same for an item that stays on this device; an empty password is refused as well.
    static bool setDeviceOnlyPassword(const std::optional<std::string> &password, std::string_view service,
                                      std::string_view account);
    // The system's text for a keychain status code.
    static std::string errorMessageForCode(security::OSStatus code);
    // The status of the last keychain call made here on this thread (errSecSuccess when it
    // succeeded, or when a removal found nothing to remove).
    static security::OSStatus lastStatus();
    // Why a keychain write or lookup with status failed, in a sentence for the user: a keyring
    // that stayed locked or did not answer is told as such, anything else by the system's text.
    static std::string failureReason(security::OSStatus status);

    // Runs work (keychain calls that may need the keyring's prompt) and hands its result to
    // completion: at once where the keychain may ask the user, otherwise on the keychain's own
    // queue with completion on the main queue, so the main thread never waits for the prompt.
    // Answers whether completion already ran.
    template <class Work, class Completion>
    static bool whenAnswered(Work work, Completion completion) {
        if (!security::Keychain::interactionRefusedHere()) {
            completion(work());
            return true;
        }
        security::Keychain::performWithResult(std::move(work), std::move(completion));
        return false;
    }
    // True once per process, when secrets go to the per-user file store (no keyring on the
    // session bus): the window where a password was just saved says so, once.
    static bool takeFileStoreNotice();
    // Test support: the notice is due again.
    static void resetFileStoreNoticeForTesting();

    // ---- Connection secrets (kinds "ssh", "httpProxy", "vnc") ---------------------------------

    // "<UUID>.<kind>", or nullopt when either part is empty.
    static std::optional<std::string> connectionAccountForUUID(std::string_view uuid, std::string_view kind);
    // Stores the secret; false when the account cannot be formed or storing fails.
    static bool setConnectionPassword(const std::optional<std::string> &password, std::string_view uuid,
                                      std::string_view kind);
    // The secret, or nullopt when missing.
    static std::optional<std::string> connectionPasswordForUUID(std::string_view uuid, std::string_view kind);
    // Deletes the secret; true also when it did not exist.
    static bool removeConnectionPasswordForUUID(std::string_view uuid, std::string_view kind);

    // ---- Backup and WebDAV --------------------------------------------------------------------

    static bool setBackupPassword(const std::optional<std::string> &password);
    static std::optional<std::string> backupPassword();
    // True also when the item did not exist.
    static bool removeBackupPassword();
    static bool setWebDAVPassword(const std::optional<std::string> &password);
    static std::optional<std::string> webDAVPassword();
    // True also when the item did not exist.
    static bool removeWebDAVPassword();

    // ---- Older name-based scheme --------------------------------------------------------------

    // The name a connection's secret of kind was kept under: the connection's name for the SSH
    // password, "<name> <kind>" for the others.
    static std::string legacyConnectionPasswordName(std::string_view name, std::string_view kind);
    // "net.quillmoor (<type>) - <name>", or "net.quillmoor (<name>)" for type 0.
    static std::string legacyServiceName(std::string_view name, std::int64_t type);
    // True when an item of that service exists (any account).
    static bool keyChainItemExists(std::string_view name, std::int64_t type);
    // The stored text of that service (any account); nullopt when missing or empty.
    static std::optional<std::string> getPassword(std::string_view name, std::int64_t type);
    // Adds an item with user as account. False for an empty name or user, a missing password, or a
    // failed add (for example when the item exists).
    static bool addKeyChainItem(std::string_view name, std::string_view user, const std::optional<std::string> &password,
                                std::int64_t type);
    // Deletes every item of that service; true only when something was deleted.
    static bool removeKeyChainItem(std::string_view name, std::int64_t type);
    // Deletes them; true also when none existed; false for an empty name.
    static bool removeLegacyConnectionPasswordForName(std::string_view name, std::int64_t type);
    // Deletes the items of item (with type) and adds one named name; the result of the add.
    static bool updateKeyChainItem(std::string_view item, std::string_view name, std::string_view user,
                                   const std::optional<std::string> &password, std::int64_t type);
};
