// The store: the document in the application-group suite, proxy passwords in the keychain, the
// small shared values, the application's DNS-cache snapshot and log references.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "platform/crypto/Crypto.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Identifiers.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/system/ComputerName.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyconfig/QMSProxyValidation.h"

using foundation::Array;
using foundation::Dictionary;
using foundation::Error;
using foundation::Expected;
using foundation::UserDefaults;
using foundation::Value;

namespace {

constexpr const char *kAppGroupUnavailable = QMS_LOCALIZABLE("The shared settings folder is unavailable. Check that ~/.local/share can be written.");
constexpr const char *kCouldNotSave = QMS_LOCALIZABLE("Could not save proxy settings.");
constexpr const char *kCouldNotClearDNSCache = QMS_LOCALIZABLE("Could not clear DNS cache.");
constexpr const char *kRemoveRulesFirst = QMS_LOCALIZABLE("Remove rules that use this server first.");
constexpr const char *kChangeDNSProxyFirst = QMS_LOCALIZABLE("Change the global DNS proxy before deleting this server.");

constexpr std::size_t kMaximumDNSCacheEntries = 2000;
constexpr double kDNSCachePruneInterval = 60;

// The English text is also what the localizer looks up, so the translation happens when the error
// is made, not where the constant is defined.
Error storeError(long code, const char *english) {
    return Error::make(QMSProxyConfigurationErrorDomain, code, QMSProxyLocalizedString(english));
}

// Process-local state guarded by the class lock.
struct SharedState {
    // The snapshot means something only together with the generation it was stored under:
    // dnsCacheEntries() replaces it with an empty array as soon as the generation in the shared
    // suite differs.
    std::optional<Array> snapshot;
    std::optional<std::string> snapshotGeneration;
    double lastPruned = 0;
    std::optional<std::set<std::string, std::less<>>> bootstrapNames;
    double bootstrapNamesRefreshAt = 0;
};

SharedState &state() {
    static SharedState s;
    return s;
}

bool fileExists(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Writes one value into the suite (a null value removes the key) and synchronizes.
bool writeShared(std::string_view key, Value value) {
    UserDefaults suite(QMSProxyAppGroupIdentifier);
    suite.set(key, std::move(value));
    return suite.synchronize().ok();
}

}  // namespace

namespace {

// The stored document as last read from the suite's file, reused while the file keeps its
// identity, size and times. Writers replace the file by rename, so a write by either process
// gives a new inode; an in-place rewrite changes the size or times. A read made within a moment
// of the file's last change is not kept: a second same-size change in the same timestamp tick
// would leave every compared field as it was.
struct DocumentCache {
    std::mutex mutex;
    std::string path;
    struct stat stamp {};
    // In a valid cache, no value here means that the file exists but holds no document under the
    // key; that answer is cached too.
    std::optional<Value> stored;
    bool valid = false;
};

DocumentCache &documentCache() {
    static DocumentCache cache;
    return cache;
}

// Seconds that must lie between the file's last change and the read. A file changed at 10.00 and
// read at 10.05 is not cached, as 0.05 < 0.1; read again at 10.20, it is.
constexpr double kDocumentCacheRacyWindow = 0.1;

bool sameFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

double seconds(const struct timespec &t) { return double(t.tv_sec) + double(t.tv_nsec) / 1e9; }

void invalidateDocumentCache() {
    DocumentCache &cache = documentCache();
    std::lock_guard lock(cache.mutex);
    cache.valid = false;
    cache.stored.reset();
}

// The stored document value, read through the cache. The file is stat'ed on every call, so a
// write by another process is seen at once.
std::optional<Value> storedDocumentValue() {
    // A value given on the command line overrides the file; such runs read it directly.
    if (UserDefaults::argumentDomain().find(QMSProxyConfigurationKey))
        return QMSSharedPreferenceValue(QMSProxyConfigurationKey);
    const std::string path = UserDefaults::suite(QMSProxyAppGroupIdentifier).filePath();
    DocumentCache &cache = documentCache();
    struct stat before {};
    if (::stat(path.c_str(), &before) != 0) {
        invalidateDocumentCache();
        return QMSSharedPreferenceValue(QMSProxyConfigurationKey);
    }
    {
        // The lock covers only the comparison and the copy. The read below runs without it, so two
        // threads that miss together both read the file, and the later one to finish sets the
        // cache.
        std::lock_guard lock(cache.mutex);
        if (cache.valid && cache.path == path && sameFile(cache.stamp, before)) return cache.stored;
    }
    // Taken before the read: if the file changes after this moment, the difference to its times
    // comes out near zero or negative, and the result is not cached.
    struct timespec readAt {};
    ::clock_gettime(CLOCK_REALTIME, &readAt);
    std::optional<Value> stored = QMSSharedPreferenceValue(QMSProxyConfigurationKey);
    struct stat after {};
    // The stamp from before the read must equal the one after it; otherwise the value could come
    // from one version of the file and the stamp from another.
    const bool settled = ::stat(path.c_str(), &after) == 0 && sameFile(before, after) &&
                         seconds(readAt) - std::max(seconds(after.st_mtim), seconds(after.st_ctim)) >=
                             kDocumentCacheRacyWindow;
    std::lock_guard lock(cache.mutex);
    cache.valid = settled;
    cache.path = path;
    cache.stamp = after;
    cache.stored = settled ? stored : std::nullopt;
    return stored;
}

}  // namespace

std::optional<Value> QMSSharedPreferenceValue(std::string_view key) {
    UserDefaults suite(QMSProxyAppGroupIdentifier);
    (void)suite.synchronize();
    return suite.object(key);
}

// Recursive, so a thread that already holds it can call the DNS-cache methods and
// isLocalDNSBootstrapName(), which take it again.
std::recursive_mutex &QMSProxyConfiguration::classLock() {
    static std::recursive_mutex lock;
    return lock;
}

std::optional<std::string> QMSProxyConfiguration::groupContainerPath() {
    std::string path = foundation::paths::groupContainer(QMSProxyAppGroupIdentifier);
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return path;
}

// ---- Document ----

std::optional<Dictionary> QMSProxyConfiguration::load() {
    if (!groupContainerPath()) return std::nullopt;
    std::optional<Value> stored = storedDocumentValue();
    // Nothing stored yet gives the built-in document, so a load() without a result means only that
    // the container is unavailable.
    if (!stored) return emptyConfiguration();
    Dictionary *document = stored->asDictionary();
    // A stored value that is not a dictionary reads as an empty dictionary, which the validator
    // refuses, so callers never mistake it for a usable document.
    if (!document) return Dictionary{};
    if (QMSBool(*document, proxykeys::kLocalDirectRuleInitialized)) return std::move(*document);
    const Array *rules = document->array(proxykeys::kRules);
    if (!rules) return *document;
    // The rule and the flag are added only to the returned copy; nothing is written here. Until a
    // caller saves that copy, each load repeats this step. Once the flag is saved, a user who
    // deletes the rule does not get it back.
    Dictionary copy = *document;
    Array newRules = *rules;
    bool hasLocalDirect = std::any_of(newRules.begin(), newRules.end(), [](const Value &r) {
        const Dictionary *d = r.asDictionary();
        return d && QMSString(*d, proxykeys::kID) == kLocalDirectRuleID;
    });
    if (!hasLocalDirect) newRules.insert(newRules.begin(), Value(defaultLocalDirectRule()));
    copy.set(proxykeys::kRules, Value(std::move(newRules)));
    copy.set(proxykeys::kLocalDirectRuleInitialized, Value(true));
    return copy;
}

Expected<void> QMSProxyConfiguration::save(const Dictionary &configuration) { return save(configuration, false); }

Expected<void> QMSProxyConfiguration::savePresentationConfiguration(const Dictionary &configuration) {
    return save(configuration, true);
}

// The steps run in a fixed order: validate, check the container, write, then read back and
// compare. Observers are notified only after the comparison succeeds, so a refused or unconfirmed
// document raises no notification.
Expected<void> QMSProxyConfiguration::save(const Dictionary &configuration, bool presentationOnly) {
    if (auto message = validate(Value(configuration)))
        return Error::make(QMSProxyConfigurationErrorDomain, 1, *message);
    if (!groupContainerPath()) return storeError(1, kAppGroupUnavailable);
    invalidateDocumentCache();
    bool synchronized = writeShared(QMSProxyConfigurationKey, Value(configuration));
    // Success is judged by reading back through a newly opened suite, not by synchronized, which
    // is only logged: a write that reports failure but reads back equal still counts as saved.
    UserDefaults fresh(QMSProxyAppGroupIdentifier);
    std::optional<Dictionary> readBack = fresh.dictionary(QMSProxyConfigurationKey);
    if (!readBack || *readBack != configuration) {
        QMS_LOG_DEBUG("Tallowgate: event=proxy_settings_save_failed synchronized=%d readback_matches=%d",
                      synchronized ? 1 : 0, 0);
        return storeError(2, kCouldNotSave);
    }
    Dictionary userInfo;
    if (presentationOnly) userInfo.set(QMSProxyConfigurationPresentationOnlyKey, Value(true));
    foundation::NotificationCenter::defaultCenter().post(QMSProxyConfigurationDidChangeNotification, nullptr,
                                                         std::move(userInfo));
    return {};
}

// Looks for references in the order rules, default action, DNS, and returns the message for the
// first one found. No value means that none of these refers to the server, that the ID is empty,
// or that the configuration is not a dictionary.
std::optional<std::string> QMSProxyConfiguration::deletionBlockReasonForProxyID(std::string_view proxyID,
                                                                                const Value &configuration) {
    const Dictionary *d = configuration.asDictionary();
    if (proxyID.empty() || !d) return std::nullopt;
    if (const Array *rules = d->array(proxykeys::kRules))
        for (const Value &r : *rules) {
            const Dictionary *rule = r.asDictionary();
            if (!rule) continue;
            // The rule's enabled flag is not consulted: a disabled rule blocks deletion too, since
            // it would point at a missing server once turned on.
            if (QMSString(*rule, proxykeys::kProxyID) == proxyID) return QMSProxyLocalizedString(kRemoveRulesFirst);
            if (const Array *fallbacks = rule->array(proxykeys::kFallbackProxyIDs))
                for (const Value &f : *fallbacks)
                    if (QMSString(f) == proxyID) return QMSProxyLocalizedString(kRemoveRulesFirst);
        }
    // A proxy ID left over from an earlier choice does not block: it counts only while the default
    // action is to use a proxy. The DNS check below treats its mode the same way.
    if (QMSString(*d, proxykeys::kDefaultAction) == kProxyActionProxy &&
        QMSString(*d, proxykeys::kDefaultProxyID) == proxyID)
        return QMSProxyLocalizedString(kRemoveRulesFirst);
    if (QMSString(*d, proxykeys::kDNSMode) == kDNSModeProxy && QMSString(*d, proxykeys::kDNSProxyID) == proxyID)
        return QMSProxyLocalizedString(kChangeDNSProxyFirst);
    return std::nullopt;
}

// ---- Passwords ----

security::KeychainQuery QMSProxyConfiguration::passwordQueryForProxyID(const std::string &proxyID) {
    return security::KeychainQuery{QMSProxyPasswordService, proxyID, std::string(QMSProxyPasswordAccessGroup)};
}

std::optional<std::string> QMSProxyConfiguration::passwordForProxyID(const std::string &proxyID) {
    if (proxyID.empty()) return std::nullopt;
    auto item = security::Keychain::copyMatching(passwordQueryForProxyID(proxyID));
    if (!item) return std::nullopt;
    std::string text(item->data.begin(), item->data.end());
    if (!foundation::text::isValidUTF8(text)) return std::nullopt;
    return text;
}

// Updates an existing item and adds one only when the update finds none. An empty password is
// refused, so clearing one goes through removePasswordForProxyID(). The limit counts bytes: 128
// two-byte characters make 256 and are refused.
bool QMSProxyConfiguration::setPassword(const std::string &password, const std::string &proxyID) {
    if (proxyID.empty() || password.empty() || password.size() > 255) return false;
    security::KeychainQuery query = passwordQueryForProxyID(proxyID);
    foundation::Data data(password.begin(), password.end());
    security::KeychainChanges changes;
    changes.data = data;
    changes.accessible = security::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly;
    security::OSStatus status = security::Keychain::update(query, changes);
    if (status == security::errSecItemNotFound) {
        security::KeychainItem item;
        item.service = QMSProxyPasswordService;
        item.account = proxyID;
        item.accessGroup = QMSProxyPasswordAccessGroup;
        item.data = std::move(data);
        item.accessible = security::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly;
        status = security::Keychain::add(item);
    }
    // Only a stored password goes on to clear the DNS cache. A failure to clear is ignored, since
    // the password itself is already saved.
    if (status != security::errSecSuccess) return false;
    (void)clearDNSCache();
    return true;
}

bool QMSProxyConfiguration::removePasswordForProxyID(const std::string &proxyID) {
    if (proxyID.empty()) return false;
    security::OSStatus status = security::Keychain::remove(passwordQueryForProxyID(proxyID));
    if (status == security::errSecSuccess) {
        (void)clearDNSCache();
        return true;
    }
    // Removing an item that is not there counts as success, but only a real removal clears the DNS
    // cache.
    return status == security::errSecItemNotFound;
}

// ---- Small shared values ----

void QMSProxyConfiguration::requestAutoConnectForProxyID(const std::string &proxyID) {
    if (proxyID.empty()) return;
    (void)writeShared(std::string(QMSProxyAutoConnectRequestKeyPrefix) + proxyID, Value(foundation::wallTime()));
}

double QMSProxyConfiguration::autoConnectRequestTimeForProxyID(const std::string &proxyID) {
    if (proxyID.empty()) return 0;
    auto v = QMSSharedPreferenceValue(std::string(QMSProxyAutoConnectRequestKeyPrefix) + proxyID);
    return (v && v->isNumber()) ? v->doubleValue() : 0;
}

std::optional<std::string> QMSProxyConfiguration::dnsBootstrapAddress() {
    auto v = QMSSharedPreferenceValue(QMSProxyDNSBootstrapAddressKey);
    if (v && v->isString()) return *v->asString();
    return std::nullopt;
}

std::string QMSProxyConfiguration::localHostName() {
    auto v = QMSSharedPreferenceValue(QMSProxyLocalHostNameKey);
    return v && v->isString() ? *v->asString() : std::string();
}

void QMSProxyConfiguration::setLocalHostName(const std::string &name) {
    // Each write replaces the suite's file, which changes sharedPreferencesStamp() and makes
    // storedDocumentValue() read again, so an unchanged name is not written.
    if (localHostName() == name) return;
    (void)writeShared(QMSProxyLocalHostNameKey, name.empty() ? Value() : Value(name));
}

void QMSProxyConfiguration::shareLocalHostNames() {
    // The observer goes in before the current name is read, so a change between the two steps
    // still reaches the suite.
    sys::ComputerName::setLocalHostNameObserver([](const std::string &name) { setLocalHostName(name); });
    setLocalHostName(sys::ComputerName::localHostName());
}

void QMSProxyConfiguration::setDNSBootstrapAddress(const std::string &address) {
    (void)writeShared(QMSProxyDNSBootstrapAddressKey, address.empty() ? Value() : Value(address));
}

Dictionary QMSProxyConfiguration::proxyBootstrapAddresses() {
    auto v = QMSSharedPreferenceValue(QMSProxyBootstrapAddressesKey);
    if (v && v->isDictionary()) return *v->asDictionary();
    return {};
}

// Lets a caller notice a write to the suite by comparing strings made of device, inode,
// modification time and size, such as 2049:131:1700000000.000000005:512. A missing file gives an
// empty string.
std::string QMSProxyConfiguration::sharedPreferencesStamp() {
    // Never destroyed and never written through: it only names the suite's file, which follows
    // the preferences folder of the moment.
    static const UserDefaults *suite = new UserDefaults(QMSProxyAppGroupIdentifier);
    struct stat st {};
    if (::stat(suite->filePath().c_str(), &st) != 0) return {};
    // Room for the longest result: four numbers of up to 20 characters, 9 digits of nanoseconds
    // and 4 separators make 93, plus the NUL.
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "%llu:%llu:%lld.%09ld:%lld", (unsigned long long)st.st_dev, (unsigned long long)st.st_ino,
                  (long long)st.st_mtim.tv_sec, (long)st.st_mtim.tv_nsec, (long long)st.st_size);
    return stamp;
}

void QMSProxyConfiguration::setProxyBootstrapAddresses(const Dictionary &addresses) {
    (void)writeShared(QMSProxyBootstrapAddressesKey, Value(addresses));
}

void QMSProxyConfiguration::setLocalDNSBootstrapNames(const Array &names) {
    // The set removes duplicates and sorts, so the same names given in another order compare equal
    // to the stored array below and cause no write. Names that cannot be normalized are dropped.
    std::set<std::string> normalized;
    for (const Value &n : names)
        if (auto name = QMSNormalizedDNSBootstrapName(n)) normalized.insert(*name);
    Array sorted;
    for (const std::string &n : normalized) sorted.emplace_back(n);
    auto stored = QMSSharedPreferenceValue(QMSProxyLocalDNSBootstrapNamesKey);
    if (stored && stored->isArray() && *stored->asArray() == sorted) return;
    (void)writeShared(QMSProxyLocalDNSBootstrapNamesKey, Value(std::move(sorted)));
}

// The stored names are reused for one second of uptime, so a change made by
// setLocalDNSBootstrapNames(), in this process or another, can take that long to show here. With a
// refresh due at 101, a call at 100.5 uses the set in memory and a call at 101 reads again; so
// does a call at 5, because 5 + 1 < 101.
bool QMSProxyConfiguration::isLocalDNSBootstrapName(const Value &name) {
    auto normalized = QMSNormalizedDNSBootstrapName(name);
    if (!normalized) return false;
    std::lock_guard lock(classLock());
    SharedState &s = state();
    double now = foundation::uptime();
    // A refresh time more than a period ahead means the uptime clock was replaced by an earlier
    // one (tests run several manual clocks in one process): read again rather than wait for it.
    if (!s.bootstrapNames || now >= s.bootstrapNamesRefreshAt || now + 1 < s.bootstrapNamesRefreshAt) {
        std::set<std::string, std::less<>> names;
        auto stored = QMSSharedPreferenceValue(QMSProxyLocalDNSBootstrapNamesKey);
        if (stored && stored->isArray())
            for (const Value &n : *stored->asArray())
                if (n.isString()) names.insert(*n.asString());
        s.bootstrapNames = std::move(names);
        s.bootstrapNamesRefreshAt = now + 1;
    }
    return s.bootstrapNames->count(*normalized) != 0;
}

// ---- DNS cache ----

std::string QMSProxyConfiguration::dnsCacheGeneration() {
    // A generation names one life of the DNS cache. Until the first clear the key is absent and
    // the name is "initial"; a clear replaces it with a UUID. As it lives in the suite, a clear in
    // one process also retires the snapshot held in another.
    auto v = QMSSharedPreferenceValue(QMSProxyDNSCacheGenerationKey);
    if (v && v->isString() && !v->asString()->empty()) return *v->asString();
    return "initial";
}

Array QMSProxyConfiguration::dnsCacheEntries() {
    std::lock_guard lock(classLock());
    removeLegacyDNSCacheFile();
    SharedState &s = state();
    std::string generation = dnsCacheGeneration();
    double now = foundation::wallTime();
    if (!s.snapshotGeneration || *s.snapshotGeneration != generation) {
        s.snapshot = Array{};
        s.snapshotGeneration = generation;
        s.lastPruned = now;
        return {};
    }
    if (!s.snapshot) s.snapshot = Array{};
    // Expired entries are weeded out at most once per 60 seconds, so in between the result can
    // still hold some. The pass also drops entries that are not dictionaries or have no numeric
    // expiresAt.
    if (now - s.lastPruned < kDNSCachePruneInterval) return *s.snapshot;
    Array kept;
    for (const Value &entry : *s.snapshot) {
        const Dictionary *e = entry.asDictionary();
        const Value *expires = e ? e->find("expiresAt") : nullptr;
        if (expires && expires->isNumber() && expires->doubleValue() > now) kept.push_back(entry);
    }
    s.snapshot = std::move(kept);
    s.lastPruned = now;
    return *s.snapshot;
}

bool QMSProxyConfiguration::saveDNSCacheEntries(const Array &entries, const std::string &generation) {
    std::lock_guard lock(classLock());
    removeLegacyDNSCacheFile();
    // The generation must be the one the entries were collected under. If a clear came in between,
    // say from "initial" to a new UUID, they belong to the retired cache and are refused. An array
    // of 2001 entries is refused whole, not cut down.
    if (generation.empty() || generation != dnsCacheGeneration() || entries.size() > kMaximumDNSCacheEntries)
        return false;
    SharedState &s = state();
    s.snapshot = entries;
    s.snapshotGeneration = generation;
    return true;
}

Expected<void> QMSProxyConfiguration::clearDNSCache() {
    std::lock_guard lock(classLock());
    if (!groupContainerPath()) return storeError(3, kAppGroupUnavailable);
    std::string generation = foundation::makeUUID();
    // The new generation is written first: if that fails, the snapshot and its generation stay as
    // they were and the caller gets an error.
    if (!writeShared(QMSProxyDNSCacheGenerationKey, Value(generation))) return storeError(4, kCouldNotClearDNSCache);
    SharedState &s = state();
    s.snapshot = Array{};
    s.snapshotGeneration = dnsCacheGeneration();
    s.lastPruned = foundation::wallTime();
    if (auto legacy = dnsCacheURL(); legacy && fileExists(*legacy)) {
        // ENOENT is not a failure: another process may have removed the file between the check and
        // the unlink.
        if (::unlink(legacy->c_str()) != 0 && errno != ENOENT) return Error::posix(errno);
    }
    return {};
}

std::optional<std::string> QMSProxyConfiguration::dnsCacheURL() {
    auto container = groupContainerPath();
    if (!container) return std::nullopt;
    return foundation::paths::join(*container, QMSLegacyDNSCacheFileName);
}

void QMSProxyConfiguration::removeLegacyDNSCacheFile() {
    static foundation::OnceFlag once;
    // Runs once per process. A failed removal is printed and not tried again here, so reading or
    // saving DNS entries does not fail because of it.
    foundation::dispatchOnce(once, [] {
        auto legacy = dnsCacheURL();
        if (!legacy || !fileExists(*legacy)) return;
        if (::unlink(legacy->c_str()) != 0) {
            int err = errno;
            std::string description = err ? std::strerror(err) : "unknown error";
            std::fprintf(stderr, "Tallowgate: cannot remove old DNS cache: %s\n", description.c_str());
        }
    });
}

// ---- Logging ----

std::string QMSProxyConfiguration::logReferenceForProxyID(const Value &proxyID) {
    const std::string *id = proxyID.asString();
    if (!id || id->empty()) return {};
    // The log gets the first 8 bytes of the SHA-256 digest as 16 hex digits. An ID gives the same
    // digits each time, so log lines can be matched without printing the ID.
    foundation::Data digest = crypto::sha256(crypto::bytesOf(*id));
    return crypto::hexEncode(crypto::Bytes(digest.data(), 8));
}
