#include "platform/security/SecretServiceKeychainStore.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <libsecret/secret.h>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/foundation/Clock.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/PropertyList.h"

namespace security {

namespace {

constexpr const char *kService = "service";
constexpr const char *kAccount = "account";
constexpr const char *kAccessGroup = "accessGroup";
constexpr const char *kLabel = "label";
constexpr const char *kAccessible = "accessible";
constexpr const char *kAttributes = "attributes";
// Set only on items of the data-protection keychain ("1"), so older items stay in the default one.
constexpr const char *kDataProtection = "dataProtection";
constexpr const char *kAccessControl = "accessControl";
constexpr const char *kBiometryGeneration = "biometryGeneration";
// Orders items as they were added (the service's own creation time counts whole seconds only).
constexpr const char *kCreated = "created";

const SecretSchema *schema() {
    static const SecretSchema s = [] {
        SecretSchema made{};
        made.name = "net.quillmoor.Tallowgate.GenericPassword";
        made.flags = SECRET_SCHEMA_NONE;
        const char *names[] = {kService, kAccount, kAccessGroup, kLabel, kAccessible, kAttributes, kCreated,
                               kDataProtection, kAccessControl, kBiometryGeneration};
        for (size_t i = 0; i < std::size(names); ++i) made.attributes[i] = {names[i], SECRET_SCHEMA_ATTRIBUTE_STRING};
        return made;
    }();
    return &s;
}

// A string-to-string attribute table as libsecret takes it.
class Attributes {
public:
    Attributes() : table_(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)) {}
    // Takes ownership of a table libsecret handed out.
    explicit Attributes(GHashTable *table) : table_(table) {}
    Attributes(const Attributes &) = delete;
    Attributes &operator=(const Attributes &) = delete;
    ~Attributes() {
        if (table_) g_hash_table_unref(table_);
    }
    void set(const char *key, const std::string &value) {
        g_hash_table_insert(table_, g_strdup(key), g_strndup(value.data(), value.size()));
    }
    std::string get(const char *key) const {
        auto *value = static_cast<const char *>(g_hash_table_lookup(table_, key));
        return value ? value : "";
    }
    bool has(const char *key) const { return g_hash_table_contains(table_, key); }
    GHashTable *get() const { return table_; }

private:
    GHashTable *table_;
};

// ---- Bounds
//
// A session bus can take a connection and never answer it (a hung dbus-daemon, a stopped
// process that still holds the socket). Connecting, authenticating and every call therefore run
// with a cancellable that a deadline cancels; once the bus or the service missed one, calls
// answer errSecNotAvailable at once for a quiet while, and whether it answers again is found out
// off the caller's thread.

// Connecting to the bus, authenticating and its Hello.
constexpr double kConnectSeconds = 3;
// One call the service answers by itself (tests may shorten it).
std::atomic<double> callSecondsOverride{0};
double callSeconds() {
    const double override = callSecondsOverride.load();
    return override > 0 ? override : 10;
}
// A call that may wait for the user at the service's unlock prompt (tests may shorten it).
std::atomic<double> promptSecondsOverride{0};
double promptSeconds() {
    const double override = promptSecondsOverride.load();
    return override > 0 ? override : 120;
}
// How long calls fail at once after the bus or the service did not answer in time.
constexpr double kUnansweredQuietSeconds = 30;

// A cancellable cancelled once seconds have passed, unless the deadline ends first.
class Deadline {
public:
    explicit Deadline(double seconds) : cancellable_(g_cancellable_new()) {
        timer_ = std::thread([this, seconds] {
            std::unique_lock lock(mutex_);
            if (!ended_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return done_; })) {
                expired_ = true;
                g_cancellable_cancel(cancellable_);
            }
        });
    }
    Deadline(const Deadline &) = delete;
    Deadline &operator=(const Deadline &) = delete;
    ~Deadline() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        ended_.notify_all();
        timer_.join();
        g_object_unref(cancellable_);
    }
    GCancellable *cancellable() const { return cancellable_; }
    bool expired() {
        std::lock_guard lock(mutex_);
        return expired_;
    }

private:
    GCancellable *cancellable_;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    bool expired_ = false;
    std::thread timer_;
};

// Set on the calling thread when a bounded call ran into its deadline, so that statusOf tells a
// cancellation by the deadline from one by the user (a dismissed prompt).
thread_local bool tDeadlineMissed = false;

// Runs call(cancellable) under a deadline of seconds; a missed deadline is noted for statusOf.
template <class Call>
auto bounded(double seconds, Call call) {
    Deadline deadline(seconds);
    auto result = call(deadline.cancellable());
    if (deadline.expired()) tDeadlineMissed = true;
    return result;
}

bool answersInTime();  // below: whether the bus at the address set now answers within kConnectSeconds

// Whether the bus and its Secret Service are taken to answer. After a missed deadline calls fail
// at once; once the quiet while is over, the next call has the bus tried again on another thread
// and still fails at once, and calls go through again when that try was answered.
class BusGate {
public:
    static BusGate &shared() {
        static BusGate gate;
        return gate;
    }
    // errSecSuccess when calls may go to the service now.
    OSStatus admit() {
        std::lock_guard lock(mutex_);
        if (!missedAt_) return errSecSuccess;
        if (!probing_ && foundation::uptime() - *missedAt_ >= kUnansweredQuietSeconds) {
            probing_ = true;
            foundation::DispatchQueue::global().async([] { BusGate::shared().probed(answersInTime()); });
        }
        return errSecNotAvailable;
    }
    // The bus or the service missed a deadline; logged unless the caller says so itself.
    void missed(bool logged = true) {
        std::lock_guard lock(mutex_);
        if (!missedAt_ && logged)
            keychainLog(KeychainLogLevel::Error, "the session bus or its Secret Service does not answer: keychain items "
                                                 "cannot be read or stored until it does");
        missedAt_ = foundation::uptime();
    }

private:
    void probed(bool answered) {
        std::lock_guard lock(mutex_);
        probing_ = false;
        if (answered) {
            if (missedAt_) keychainLog(KeychainLogLevel::Info, "the session bus answers again");
            missedAt_.reset();
        } else {
            missedAt_ = foundation::uptime();
        }
    }

    std::mutex mutex_;
    std::optional<double> missedAt_;
    bool probing_ = false;
};

// Texts the bus can carry: valid UTF-8 without NUL characters.
bool carriable(const std::string &text) {
    return text.find('\0') == std::string::npos && g_utf8_validate(text.data(), gssize(text.size()), nullptr);
}

bool carriable(const KeychainQuery &query) {
    return carriable(query.service) && (!query.account || carriable(*query.account)) &&
           (!query.accessGroup || carriable(*query.accessGroup));
}

// Whether error says that the call was not answered in time.
bool unanswered(const GError *error) {
    return error && (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                     g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                     g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
                     g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT));
}

// The status for a failed call; frees error. A call that ran into its deadline or timed out is
// errSecNotAvailable, and calls fail at once for a while.
OSStatus statusOf(GError *error) {
    OSStatus status = errSecIO;
    const bool missed = std::exchange(tDeadlineMissed, false);
    if (missed || unanswered(error)) {
        BusGate::shared().missed();
        status = errSecNotAvailable;
    } else if (error) {
        if ((error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) ||
            g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
            status = errSecInteractionNotAllowed;
        else
            keychainLog(KeychainLogLevel::Error, std::string("Secret Service call failed: ") + error->message);
    }
    if (error) g_error_free(error);
    return status;
}

void queryAttributes(Attributes &attributes, const KeychainQuery &query) {
    attributes.set(kService, query.service);
    if (query.account) attributes.set(kAccount, *query.account);
    if (query.accessGroup) attributes.set(kAccessGroup, *query.accessGroup);
    if (query.dataProtection) attributes.set(kDataProtection, "1");
}

std::string createdStamp() {
    static std::atomic<std::uint64_t> last{0};
    auto now = std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count());
    std::uint64_t previous = last.load();
    std::uint64_t next;
    do {
        next = std::max(now, previous + 1);
    } while (!last.compare_exchange_weak(previous, next));
    char text[24];
    std::snprintf(text, sizeof text, "%020llu", static_cast<unsigned long long>(next));
    return text;
}

std::string displayLabel(const std::string &label, const std::string &service, const std::string &account) {
    if (!label.empty()) return label;
    return account.empty() ? service : service + " (" + account + ")";
}

std::string encodeAttributes(const foundation::Dictionary &attributes) {
    if (attributes.empty()) return {};
    auto bytes = foundation::writePropertyList(foundation::Value(attributes), foundation::PropertyListFormat::XML);
    if (!bytes) return {};
    return std::string(bytes->begin(), bytes->end());
}

foundation::Dictionary decodeAttributes(const std::string &text) {
    if (text.empty()) return {};
    auto value = foundation::readPropertyList(foundation::Data(text.begin(), text.end()));
    if (!value) return {};
    if (const foundation::Dictionary *d = value->asDictionary()) return *d;
    return {};
}

void unrefItems(GList *items) { g_list_free_full(items, g_object_unref); }
using ItemList = std::unique_ptr<GList, decltype(&unrefItems)>;

// Whether error says that the service which answered before has left the bus (it ended or was
// started again under a new name); a new connection reaches the one that owns the name now.
bool serviceGone(const GError *error) {
    return error && error->domain == G_DBUS_ERROR &&
           (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

// libsecret talks over the process's shared session-bus connection. Makes sure it is there
// (connected within kConnectSeconds), to the bus DBUS_SESSION_BUS_ADDRESS names now, and that
// the session ending does not end the application with it. errSecNotAvailable without an
// address (no bus is looked for anywhere else), while the gate is quiet, or when the bus does not
// answer in time.
OSStatus connectSharedBus() {
    tDeadlineMissed = false;
    if (OSStatus admitted = BusGate::shared().admit(); admitted != errSecSuccess) return admitted;
    const char *address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) return errSecNotAvailable;
    {
        static std::mutex mutex;
        static std::string connectedAddress;
        std::lock_guard lock(mutex);
        if (connectedAddress != address) {
            // The service object holds the shared connection of the bus it was made on.
            secret_service_disconnect();
            connectedAddress = address;
        }
    }
    GError *error = nullptr;
    GDBusConnection *shared = bounded(kConnectSeconds, [&](GCancellable *c) { return g_bus_get_sync(G_BUS_TYPE_SESSION, c, &error); });
    if (!shared) return statusOf(error);
    g_dbus_connection_set_exit_on_close(shared, FALSE);
    g_object_unref(shared);
    return errSecSuccess;
}

// The service's unlock prompt, once the user dismissed it, is not shown again for a while: a
// locked keyring then answers every lookup as locked (errSecInteractionNotAllowed, never "not
// found") without asking again, instead of at each lookup.
class UnlockPrompt {
public:
    static constexpr double kQuietSeconds = 300;

    static UnlockPrompt &shared() {
        static UnlockPrompt prompt;
        return prompt;
    }
    // Whether the prompt may be shown now.
    bool mayAsk() {
        std::lock_guard lock(mutex_);
        return !dismissedAt_ || foundation::uptime() - *dismissedAt_ >= kQuietSeconds;
    }
    // The prompt was dismissed (or the keyring stayed locked after it): quiet from now on.
    void dismissed() {
        std::lock_guard lock(mutex_);
        dismissedAt_ = foundation::uptime();
        keychainLog(KeychainLogLevel::Warn, "the keyring stays locked: its unlock prompt is not shown again for five minutes");
    }
    // The keyring was unlocked, or the user asked for it: the next locked keyring may ask at once.
    void unlocked() {
        std::lock_guard lock(mutex_);
        dismissedAt_.reset();
    }

private:
    std::mutex mutex_;
    std::optional<double> dismissedAt_;
};

// One search call for the items of our schema that match query; a locked item found is offered
// to the service for unlocking (its own prompt) unless the prompt is quiet.
GList *searchService(const KeychainQuery &query, bool withSecrets, GError **error) {
    Attributes attributes;
    queryAttributes(attributes, query);
    const bool unlock = !interactionRefused() && UnlockPrompt::shared().mayAsk();
    int flags = SECRET_SEARCH_ALL;
    if (unlock) flags |= SECRET_SEARCH_UNLOCK;
    if (withSecrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
    auto searchCall = [&] {
        return bounded(unlock ? promptSeconds() : callSeconds(), [&](GCancellable *c) {
            return secret_service_search_sync(nullptr, schema(), attributes.get(), SecretSearchFlags(flags), c, error);
        });
    };
    GList *found = searchCall();
    if (*error && serviceGone(*error)) {
        unrefItems(found);
        g_clear_error(error);
        secret_service_disconnect();
        found = searchCall();
    }
    if (unlock)
        for (GList *link = found; link; link = link->next)
            if (secret_item_get_locked(SECRET_ITEM(link->data))) {
                UnlockPrompt::shared().dismissed();
                break;
            }
    return found;
}

enum class DefaultCollection { Open, UnlockedNow, Locked };

// The state of the collection our items are added to, after a locked one was offered to the
// service for unlocking (its own prompt, which the user may dismiss; not while it is quiet). A locked collection can
// hide items from a search: the keyring then matches only the attributes it keeps readable, and
// the schema's name is not among them, so an empty search there proves nothing. Open also when
// there is no default collection yet (the first add creates it).
KeychainResult<DefaultCollection> defaultCollectionState() {
    GError *error = nullptr;
    SecretService *service =
        bounded(callSeconds(), [&](GCancellable *c) { return secret_service_get_sync(SECRET_SERVICE_NONE, c, &error); });
    if (!service) return statusOf(error);
    SecretCollection *collection = bounded(callSeconds(), [&](GCancellable *c) {
        return secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c, &error);
    });
    if (!collection) {
        g_object_unref(service);
        if (error) return statusOf(error);
        return DefaultCollection::Open;
    }
    DefaultCollection state = DefaultCollection::Open;
    if (secret_collection_get_locked(collection) && (interactionRefused() || !UnlockPrompt::shared().mayAsk())) {
        state = DefaultCollection::Locked;
    } else if (secret_collection_get_locked(collection)) {
        GList *objects = g_list_append(nullptr, collection);
        GList *unlocked = nullptr;
        gint count = bounded(promptSeconds(),
                             [&](GCancellable *c) { return secret_service_unlock_sync(service, objects, c, &unlocked, &error); });
        g_list_free(objects);
        g_list_free_full(unlocked, g_object_unref);
        if (std::exchange(tDeadlineMissed, false) || unanswered(error)) {
            g_clear_error(&error);
            g_object_unref(collection);
            g_object_unref(service);
            BusGate::shared().missed();
            return errSecNotAvailable;
        }
        if (error) {
            keychainLog(KeychainLogLevel::Warn, std::string("Secret Service could not unlock the keyring: ") + error->message);
            g_clear_error(&error);
        }
        state = count > 0 ? DefaultCollection::UnlockedNow : DefaultCollection::Locked;
        if (count > 0)
            UnlockPrompt::shared().unlocked();
        else
            UnlockPrompt::shared().dismissed();
    }
    g_object_unref(collection);
    g_object_unref(service);
    return state;
}

// Whether the service has a default collection now; true when that cannot be told.
bool defaultCollectionExists() {
    GError *error = nullptr;
    SecretService *service =
        bounded(callSeconds(), [&](GCancellable *c) { return secret_service_get_sync(SECRET_SERVICE_NONE, c, &error); });
    if (!service) {
        std::exchange(tDeadlineMissed, false);
        g_clear_error(&error);
        return true;
    }
    SecretCollection *collection = bounded(callSeconds(), [&](GCancellable *c) {
        return secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c, &error);
    });
    const bool missed = std::exchange(tDeadlineMissed, false);
    const bool exists = collection || error || missed;
    g_clear_error(&error);
    if (collection) g_object_unref(collection);
    g_object_unref(service);
    return exists;
}

// The items of our schema that match query; a locked item or collection is offered to the
// service for unlocking. Finding nothing while the default collection stays locked is
// errSecInteractionNotAllowed, never errSecItemNotFound: the item may be in there.
KeychainResult<ItemList> search(const KeychainQuery &query, bool withSecrets) {
    for (bool retried = false;; retried = true) {
        GError *error = nullptr;
        GList *found = searchService(query, withSecrets, &error);
        if (error) {
            unrefItems(found);
            return statusOf(error);
        }
        // A default-keychain query must not see data-protection items, which carry one more attribute.
        if (!query.dataProtection) {
            for (GList *link = found; link;) {
                GList *next = link->next;
                Attributes itemAttributes(secret_item_get_attributes(SECRET_ITEM(link->data)));
                if (itemAttributes.has(kDataProtection)) {
                    g_object_unref(link->data);
                    found = g_list_delete_link(found, link);
                }
                link = next;
            }
        }
        if (found || retried) return ItemList(found, &unrefItems);
        auto collection = defaultCollectionState();
        if (!collection) return collection.status();
        if (collection.value() == DefaultCollection::Locked) return errSecInteractionNotAllowed;
        if (collection.value() == DefaultCollection::Open) return ItemList(nullptr, &unrefItems);
        // Unlocked just now: what it held is visible to the search at last.
    }
}

KeychainResult<KeychainItem> itemOf(SecretItem *secretItem) {
    Attributes attributes(secret_item_get_attributes(secretItem));
    SecretValue *value = secret_item_get_secret(secretItem);
    if (!value) return errSecInteractionNotAllowed;  // still locked
    KeychainItem item;
    gsize length = 0;
    const gchar *bytes = secret_value_get(value, &length);
    item.data.assign(reinterpret_cast<const std::uint8_t *>(bytes), reinterpret_cast<const std::uint8_t *>(bytes) + length);
    secret_value_unref(value);
    item.service = attributes.get(kService);
    item.account = attributes.get(kAccount);
    item.accessGroup = attributes.get(kAccessGroup);
    item.label = attributes.get(kLabel);
    item.accessible = attributes.get(kAccessible);
    item.attributes = decodeAttributes(attributes.get(kAttributes));
    item.dataProtection = attributes.has(kDataProtection);
    item.accessControlFlags = std::uint32_t(std::strtoul(attributes.get(kAccessControl).c_str(), nullptr, 10));
    item.biometryGeneration = std::strtoull(attributes.get(kBiometryGeneration).c_str(), nullptr, 10);
    return item;
}

SecretValue *valueOf(const foundation::Data &data) {
    static const char empty[1] = {0};
    const char *bytes = data.empty() ? empty : reinterpret_cast<const char *>(data.data());
    return secret_value_new(bytes, gssize(data.size()), "application/octet-stream");
}

}  // namespace

namespace {

constexpr const char *kServiceName = "org.freedesktop.secrets";

// A connection of its own to the session bus that DBUS_SESSION_BUS_ADDRESS names now (not the
// process's shared one, which keeps the address it was first made for), made within
// timeoutSeconds, or nullptr when the variable is not set or the bus cannot be reached;
// *unanswered tells that the bus took the connection but did not answer in time. Never looks for
// a bus anywhere else.
GDBusConnection *sessionBus(double timeoutSeconds, bool *unanswered) {
    *unanswered = false;
    const char *address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) return nullptr;
    GError *error = nullptr;
    Deadline deadline(std::min(timeoutSeconds, kConnectSeconds));
    GDBusConnection *bus = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, deadline.cancellable(), &error);
    if (!bus) *unanswered = deadline.expired() || ::security::unanswered(error);
    g_clear_error(&error);
    return bus;
}

// Closes and releases a connection of sessionBus().
void closeBus(GDBusConnection *bus) {
    Deadline deadline(kConnectSeconds);
    g_dbus_connection_close_sync(bus, deadline.cancellable(), nullptr);
    g_object_unref(bus);
}

// The reply of a method call, or nullptr on any failure; *unanswered tells that it was not
// answered within timeoutSeconds.
GVariant *call(GDBusConnection *bus, const char *destination, const char *path, const char *interface,
               const char *method, GVariant *arguments, const GVariantType *replyType, double timeoutSeconds,
               bool *unanswered) {
    GError *error = nullptr;
    GVariant *reply = g_dbus_connection_call_sync(bus, destination, path, interface, method, arguments, replyType,
                                                  G_DBUS_CALL_FLAGS_NONE, int(timeoutSeconds * 1000), nullptr, &error);
    *unanswered = ::security::unanswered(error);
    g_clear_error(&error);
    return reply;
}

// Whether a Secret Service on bus answers within timeoutSeconds.
bool serviceAnswers(GDBusConnection *bus, double timeoutSeconds, bool *unanswered) {
    GVariant *reply = call(bus, kServiceName, "/org/freedesktop/secrets", "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.freedesktop.Secret.Service", "Collections"),
                           G_VARIANT_TYPE("(v)"), timeoutSeconds, unanswered);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

// Whether bus knows a Secret Service: its name has an owner, or the bus can start one.
bool serviceKnown(GDBusConnection *bus, double timeoutSeconds, bool *unanswered) {
    bool known = false;
    if (GVariant *owned = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", g_variant_new("(s)", kServiceName), G_VARIANT_TYPE("(b)"),
                               timeoutSeconds, unanswered)) {
        gboolean has = FALSE;
        g_variant_get(owned, "(b)", &has);
        known = has;
        g_variant_unref(owned);
    }
    if (!known && !*unanswered) {
        if (GVariant *names = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), timeoutSeconds, unanswered)) {
            GVariantIter *iter = nullptr;
            g_variant_get(names, "(as)", &iter);
            const gchar *name = nullptr;
            while (!known && g_variant_iter_next(iter, "&s", &name)) known = std::string(name) == kServiceName;
            g_variant_iter_free(iter);
            g_variant_unref(names);
        }
    }
    return known;
}

bool answersInTime() {
    bool unanswered = false;
    GDBusConnection *bus = sessionBus(kConnectSeconds, &unanswered);
    if (!bus) return !unanswered;  // a bus that is gone answers at once, with an error
    (void)serviceAnswers(bus, callSeconds(), &unanswered);
    closeBus(bus);
    return !unanswered;
}

}  // namespace

SecretServiceKeychainStore::Presence SecretServiceKeychainStore::presence(double timeoutSeconds) {
    bool unanswered = false;
    GDBusConnection *bus = sessionBus(timeoutSeconds, &unanswered);
    if (!bus) {
        if (!unanswered) return Presence::Absent;
        BusGate::shared().missed(false);  // the caller tells what Silent means
        return Presence::Silent;
    }
    Presence found = Presence::Absent;
    if (serviceAnswers(bus, timeoutSeconds, &unanswered))
        found = Presence::Answering;
    else if (unanswered || serviceKnown(bus, timeoutSeconds, &unanswered) || unanswered)
        found = Presence::Silent;
    closeBus(bus);
    // The store's calls would wait on it as well: they fail at once until it answers.
    if (unanswered) BusGate::shared().missed(false);
    return found;
}

namespace {

// What check (serviceAnswers or serviceKnown) says on a connection of its own to the session
// bus; false when the bus cannot be reached in time.
bool checkSessionBus(double timeoutSeconds, bool (*check)(GDBusConnection *, double, bool *)) {
    bool unanswered = false;
    GDBusConnection *bus = sessionBus(timeoutSeconds, &unanswered);
    if (!bus) return false;
    const bool yes = check(bus, timeoutSeconds, &unanswered);
    closeBus(bus);
    return yes;
}

}  // namespace

bool SecretServiceKeychainStore::available(double timeoutSeconds) { return checkSessionBus(timeoutSeconds, serviceAnswers); }

bool SecretServiceKeychainStore::registered(double timeoutSeconds) { return checkSessionBus(timeoutSeconds, serviceKnown); }

OSStatus SecretServiceKeychainStore::add(const KeychainItem &item) {
    if (!carriable(item.service) || !carriable(item.account) || !carriable(item.accessGroup) ||
        !carriable(item.label) || !carriable(item.accessible))
        return errSecParam;
    if (OSStatus connected = connectSharedBus(); connected != errSecSuccess) return connected;
    auto existing = search(KeychainQuery::identityOf(item), false);
    if (!existing) return existing.status();
    if (existing.value()) return errSecDuplicateItem;
    // Without a default collection the add would ask the user to create one.
    if (interactionRefused() && !defaultCollectionExists()) return errSecInteractionNotAllowed;

    Attributes attributes;
    attributes.set(kService, item.service);
    attributes.set(kAccount, item.account);
    attributes.set(kAccessGroup, item.accessGroup);
    attributes.set(kLabel, item.label);
    attributes.set(kCreated, createdStamp());
    if (!item.accessible.empty()) attributes.set(kAccessible, item.accessible);
    if (item.dataProtection) attributes.set(kDataProtection, "1");
    if (item.accessControlFlags) attributes.set(kAccessControl, std::to_string(item.accessControlFlags));
    if (item.biometryGeneration) attributes.set(kBiometryGeneration, std::to_string(item.biometryGeneration));
    if (std::string extra = encodeAttributes(item.attributes); !extra.empty()) attributes.set(kAttributes, extra);
    SecretValue *value = valueOf(item.data);
    GError *error = nullptr;
    // No item has this identity, so the store's replacing of an item with the very same
    // attributes cannot touch another item. Without a default collection the service asks the
    // user to create one (name and password of a new keyring), and a locked one is unlocked by
    // its prompt: either waits for the user as long as an unlock does.
    gboolean stored = bounded(promptSeconds(), [&](GCancellable *c) {
        return secret_password_storev_binary_sync(schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                                  displayLabel(item.label, item.service, item.account).c_str(), value, c,
                                                  &error);
    });
    secret_value_unref(value);
    if (stored) return errSecSuccess;
    if (!tDeadlineMissed && !unanswered(error) && !defaultCollectionExists()) {
        // The prompt to create the keyring was dismissed (or could not be shown): the user's
        // answer, not a fault of the service.
        keychainLog(KeychainLogLevel::Warn, "the keyring has no default collection and none was created: the item was not stored");
        g_clear_error(&error);
        return errSecInteractionNotAllowed;
    }
    return statusOf(error);
}

OSStatus SecretServiceKeychainStore::update(const KeychainQuery &query, const KeychainChanges &changes) {
    if (!carriable(query) || (changes.label && !carriable(*changes.label)) ||
        (changes.accessible && !carriable(*changes.accessible)))
        return errSecParam;
    if (OSStatus connected = connectSharedBus(); connected != errSecSuccess) return connected;
    auto found = search(query, true);
    if (!found) return found.status();
    if (!found.value()) return errSecItemNotFound;
    for (GList *node = found.value().get(); node; node = node->next) {
        auto *secretItem = static_cast<SecretItem *>(node->data);
        auto current = itemOf(secretItem);
        if (!current) return current.status();
        GError *error = nullptr;
        if (changes.data) {
            SecretValue *value = valueOf(*changes.data);
            gboolean set =
                bounded(callSeconds(), [&](GCancellable *c) { return secret_item_set_secret_sync(secretItem, value, c, &error); });
            secret_value_unref(value);
            if (!set) return statusOf(error);
        }
        if (changes.label || changes.accessible || changes.attributes) {
            // The item's own table, so the schema name and the creation stamp stay.
            Attributes attributes(secret_item_get_attributes(secretItem));
            if (changes.label) attributes.set(kLabel, *changes.label);
            if (changes.accessible) attributes.set(kAccessible, *changes.accessible);
            if (changes.attributes) {
                foundation::Dictionary merged = current.value().attributes;
                merged.merge(*changes.attributes);
                attributes.set(kAttributes, encodeAttributes(merged));
            }
            if (!bounded(callSeconds(), [&](GCancellable *c) {
                    return secret_item_set_attributes_sync(secretItem, nullptr, attributes.get(), c, &error);
                }))
                return statusOf(error);
        }
        if (changes.label) {
            std::string label = displayLabel(*changes.label, current.value().service, current.value().account);
            if (!bounded(callSeconds(), [&](GCancellable *c) { return secret_item_set_label_sync(secretItem, label.c_str(), c, &error); }))
                return statusOf(error);
        }
    }
    return errSecSuccess;
}

KeychainResult<std::vector<KeychainItem>> SecretServiceKeychainStore::copyMatching(const KeychainQuery &query) {
    if (!carriable(query)) return errSecParam;
    if (OSStatus connected = connectSharedBus(); connected != errSecSuccess) return connected;
    auto found = search(query, true);
    if (!found) return found.status();
    std::vector<std::pair<std::string, KeychainItem>> items;
    for (GList *node = found.value().get(); node; node = node->next) {
        auto *secretItem = static_cast<SecretItem *>(node->data);
        auto item = itemOf(secretItem);
        if (!item) return item.status();
        Attributes attributes(secret_item_get_attributes(secretItem));
        items.emplace_back(attributes.get(kCreated), std::move(item.value()));
    }
    if (items.empty()) return errSecItemNotFound;
    std::stable_sort(items.begin(), items.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<KeychainItem> result;
    for (auto &entry : items) result.push_back(std::move(entry.second));
    return result;
}

void SecretServiceKeychainStore::userAskedToUnlock() { UnlockPrompt::shared().unlocked(); }

void SecretServiceKeychainStore::setCallSecondsForTesting(double seconds) { callSecondsOverride = seconds; }

void SecretServiceKeychainStore::setPromptSecondsForTesting(double seconds) { promptSecondsOverride = seconds; }

OSStatus SecretServiceKeychainStore::remove(const KeychainQuery &query) {
    if (!carriable(query)) return errSecParam;
    if (OSStatus connected = connectSharedBus(); connected != errSecSuccess) return connected;
    auto found = search(query, false);
    if (!found) return found.status();
    if (!found.value()) return errSecItemNotFound;
    for (GList *node = found.value().get(); node; node = node->next) {
        GError *error = nullptr;
        auto *secretItem = static_cast<SecretItem *>(node->data);
        if (!bounded(callSeconds(), [&](GCancellable *c) { return secret_item_delete_sync(secretItem, c, &error); }))
            return statusOf(error);
    }
    return errSecSuccess;
}

}  // namespace security
