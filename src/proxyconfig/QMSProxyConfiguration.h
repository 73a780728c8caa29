#pragma once
// QMSProxyConfiguration: the class-level store through which the application and the network
// extension share the transparent proxy's configuration. It holds the built-in documents, the
// validator, the document in the application-group suite, proxy passwords in the keychain,
// small values one process writes for the other, the application's DNS-cache snapshot, log
// references of proxy ids and the two DNS routing questions of the rule engine.
// Every member may be called from any thread of either process.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/security/Keychain.h"
#include "proxyconfig/QMSProxySettings.h"

// The application group shared by the application and the extension.
inline constexpr const char *QMSProxyAppGroupIdentifier = "group.net.quillmoor.tallowgate";
// Posted on the saving thread with no object after a successful save. userInfo holds
// presentationOnly: YES for a presentation-only save; writers of proxy passwords post it with
// credentialsChanged: YES.
inline constexpr const char *QMSProxyConfigurationDidChangeNotification = "QMSProxyConfigurationDidChangeNotification";
inline constexpr const char *QMSProxyConfigurationPresentationOnlyKey = "presentationOnly";
inline constexpr const char *QMSProxyConfigurationCredentialsChangedKey = "credentialsChanged";
// Error domain of the store (codes 1 to 4).
inline constexpr const char *QMSProxyConfigurationErrorDomain = "QMSProxyConfiguration";

// Keys of the application-group suite.
inline constexpr const char *QMSProxyConfigurationKey = "transparentProxyConfigurationV1";
inline constexpr const char *QMSProxyDNSCacheGenerationKey = "transparentProxyDNSCacheGenerationV1";
inline constexpr const char *QMSProxyLocalDNSBootstrapNamesKey = "transparentProxyLocalDNSBootstrapNamesV1";
inline constexpr const char *QMSProxyDNSBootstrapAddressKey = "transparentProxyDNSBootstrapAddress";
inline constexpr const char *QMSProxyBootstrapAddressesKey = "transparentProxyBootstrapAddresses";
inline constexpr const char *QMSProxyAutoConnectRequestKeyPrefix = "transparentProxyAutoConnectRequest.";
inline constexpr const char *QMSProxyLocalHostNameKey = "transparentProxyLocalHostName";

// Keychain place of proxy passwords.
inline constexpr const char *QMSProxyPasswordService = "net.quillmoor.tallowgate.socks5-password";
inline constexpr const char *QMSProxyPasswordAccessGroup = "K8R2WJ6PLD.net.quillmoor.tallowgate.proxy";

// The file name of the old on-disk DNS cache, removed when found.
inline constexpr const char *QMSLegacyDNSCacheFileName = "DNSCache-v1.plist";

// Opens the application-group suite afresh, synchronizes it and returns the object for key
// (nothing when absent), so a read sees the other process's latest synchronized write.
std::optional<foundation::Value> QMSSharedPreferenceValue(std::string_view key);

// Looks up the localized form of an English message; the English text when none exists.
std::string QMSProxyLocalizedString(const std::string &english);
// Installs the lookup used by QMSProxyLocalizedString (the shell installs its localisation
// tables); nullptr restores the English texts.
void QMSSetProxyLocalizer(std::function<std::string(const std::string &)> localizer);
// Installs the application's lookup: the language tables in the interface language.
void QMSInstallInterfaceProxyLocalizer();

class QMSProxyConfiguration {
public:
    QMSProxyConfiguration() = delete;

    // The process-wide recursive lock that guards the DNS-cache snapshot, the bootstrap-name and
    // computer-name caches (and, in the extension, the providers' process-wide tables). Code
    // that holds it must not wait for work that needs it.
    static std::recursive_mutex &classLock();

    // ---- The document ----
    // A new empty document (fifteen keys; rules holds a fresh Local Direct rule).
    static foundation::Dictionary emptyConfiguration();
    // A new Local Direct rule with the primary IPv4 subnet pattern computed now.
    static foundation::Dictionary defaultLocalDirectRule();
    // The upstream DNS servers: dnsServers when present (empty when not an array), else
    // [dnsServer] when that is a non-empty string, else empty. Entries as stored.
    static foundation::Array dnsServersForConfiguration(const foundation::Dictionary &configuration);

    // ---- Validation ----
    // Nothing when value is a valid document, else the localized message of the first fault.
    static std::optional<std::string> validate(const foundation::Value &value);

    // ---- The stored document ----
    // The stored document (with the Local Direct rule migration applied), the empty document
    // when nothing is stored, or nothing when the group container is unavailable. Never writes.
    static std::optional<foundation::Dictionary> load();
    // A normal save: validate, write, synchronize, read back and announce.
    static foundation::Expected<void> save(const foundation::Dictionary &configuration);
    // A save of display-only changes, announced with presentationOnly: YES.
    static foundation::Expected<void> savePresentationConfiguration(const foundation::Dictionary &configuration);
    // The two above call this with presentationOnly NO and YES.
    static foundation::Expected<void> save(const foundation::Dictionary &configuration, bool presentationOnly);
    // Why the proxy cannot be deleted (a rule, the default rule or the DNS proxy uses it), or nothing.
    static std::optional<std::string> deletionBlockReasonForProxyID(std::string_view proxyID,
                                                                     const foundation::Value &configuration);

    // ---- Passwords (keychain) ----
    // The keychain query of a proxy's password item.
    static security::KeychainQuery passwordQueryForProxyID(const std::string &proxyID);
    // The password, or nothing when the id is empty, there is no item, or its data is not UTF-8.
    static std::optional<std::string> passwordForProxyID(const std::string &proxyID);
    // Stores a password of 1 to 255 UTF-8 bytes for a non-empty id (replacing an existing one);
    // a stored change starts a new DNS cache generation.
    static bool setPassword(const std::string &password, const std::string &proxyID);
    // Deletes the password; true when deleted or absent. A deletion starts a new DNS cache generation.
    static bool removePasswordForProxyID(const std::string &proxyID);

    // ---- Small shared values ----
    // Records "now" (seconds since 1970) as the latest on-demand start request for the proxy.
    static void requestAutoConnectForProxyID(const std::string &proxyID);
    // The latest request time, 0 when absent or the id is empty.
    static double autoConnectRequestTimeForProxyID(const std::string &proxyID);
    static std::optional<std::string> dnsBootstrapAddress();
    // Stores the address; an empty one removes the key.
    static void setDNSBootstrapAddress(const std::string &address);
    // The local host name avahi-daemon announces for this machine ("host-2" after a rename), as
    // the application's responder learnt it: the extension has no responder client of its own.
    static std::string localHostName();
    // Stores the name when it changed; an empty one removes the key.
    static void setLocalHostName(const std::string &name);
    // From now on every local host name this process's responder learns (sys::ComputerName) is
    // stored for the extension (the application, at launch).
    static void shareLocalHostNames();
    // Proxy id to resolved address; empty when absent or not a dictionary.
    static foundation::Dictionary proxyBootstrapAddresses();
    // Identity, size and modification time of the shared suite's file ("" while it does not
    // exist): every write of a shared value changes it, so a value read after taking the stamp
    // stays current for as long as the stamp is unchanged. One stat, no read.
    static std::string sharedPreferencesStamp();
    static void setProxyBootstrapAddresses(const foundation::Dictionary &addresses);
    // Stores the normalized, de-duplicated, sorted names (only when they changed).
    static void setLocalDNSBootstrapNames(const foundation::Array &names);
    // Whether the normalized name is a stored local bootstrap name (re-read at most once a second).
    static bool isLocalDNSBootstrapName(const foundation::Value &name);

    // ---- DNS cache ----
    // The stored generation, or "initial"; never empty.
    static std::string dnsCacheGeneration();
    // The snapshot: emptied when the generation changed, pruned of expired entries at most once a minute.
    static foundation::Array dnsCacheEntries();
    // Replaces the snapshot; false for an empty or stale generation or more than 2000 entries.
    static bool saveDNSCacheEntries(const foundation::Array &entries, const std::string &generation);
    // Starts a new generation, empties the snapshot and removes the legacy file.
    static foundation::Expected<void> clearDNSCache();
    // The legacy cache file in the group container, or nothing without a container.
    static std::optional<std::string> dnsCacheURL();
    // Removes the legacy cache file; does its work once per process.
    static void removeLegacyDNSCacheFile();

    // ---- Logging ----
    // 16 lower-case hex digits (first 8 bytes of SHA-256 of the id); empty for a non-string or empty id.
    static std::string logReferenceForProxyID(const foundation::Value &proxyID);

    // ---- DNS routing questions of the rule engine ----
    // NO when the name is a DNS exception or excluded by the DNS list (never resolved through a proxy).
    static bool shouldProxyDNSName(std::string_view name, const foundation::Dictionary &configuration);
    // YES when the default rule or an enabled PROXY rule (not routed to the global provider) needs the DNS proxy.
    static bool requiresDNSProxyForRuleRouting(const foundation::Dictionary &configuration);

    // The group container folder, or nothing when it is unavailable.
    static std::optional<std::string> groupContainerPath();
};

// The primary IPv4 subnet pattern "a.b.c.*" from a list of interface addresses: the entry of
// the primary interface, else the first usable one (IPv4, up, not loopback), else nothing.
struct QMSInterfaceAddress {
    std::string interfaceName;
    std::string ipv4;  // dotted decimal; empty for other families
    bool up = false;
    bool loopback = false;
};
std::optional<std::string> QMSPrimaryIPv4SubnetPattern(const std::vector<QMSInterfaceAddress> &interfaces,
                                                       const std::string &primaryInterface);
