#pragma once
// Keychain items in the desktop's Secret Service (org.freedesktop.secrets on the session bus),
// through libsecret: one Secret Service item per keychain item, in the default collection, with
// the attributes "service", "account", "accessGroup" and "label" (and, when set, "accessible"
// and the other attributes as an XML property list), the item's label shown to the user, and
// the secret as its value. A locked collection is unlocked by the service's own prompt; an item
// that stays locked answers errSecInteractionNotAllowed, and so does a lookup that finds nothing
// while the default collection stays locked (a locked keyring can hide its items from a search,
// so its "nothing" is no proof of absence). Once the user dismissed the prompt, it is not shown
// again for five minutes unless the user asks (userAskedToUnlock): lookups meanwhile answer
// errSecInteractionNotAllowed without asking. A service started again under a new bus name is
// reached again on the next call.
//
// Adding an item to a service without a default collection has the service ask the user to
// create one ("Choose password for new keyring"); a dismissed prompt answers
// errSecInteractionNotAllowed.
//
// Calls run side by side: none holds a lock while the service's prompt is up, so a lookup never
// waits behind a write that waits for the user. A call made where interaction is refused (see
// interactionRefused) never shows a prompt: what would need one answers
// errSecInteractionNotAllowed.
//
// Every call is bounded: connecting to the bus 3 s, a call 10 s, a call that may show the unlock
// or the create-keyring prompt (a search that unlocks, adding an item) 120 s. A bus or service that misses a bound answers errSecNotAvailable, and so do all
// calls for the next 30 s without waiting; after that the bus is tried again on another thread
// while calls still fail at once, and they go through again once it answered.

#include <string>

#include "platform/security/Keychain.h"

namespace security {

class SecretServiceKeychainStore : public KeychainBackend {
public:
    // What the session bus (DBUS_SESSION_BUS_ADDRESS) offers. Never looks for a bus anywhere else.
    enum class Presence {
        Absent,     // no bus set or running, or a bus without a Secret Service
        Answering,  // a Secret Service answers
        // Out of order, not absent: the bus knows a Secret Service that does not answer, or the
        // bus itself takes the connection and does not answer (it may well have one).
        Silent,
    };
    // One connection to the bus, made within min(timeoutSeconds, 3 s), and calls bounded by
    // timeoutSeconds each. A bus that does not answer also quiets the store's calls (see below).
    static Presence presence(double timeoutSeconds = 5);
    // Whether the session bus is set and a Secret Service on it answers within timeoutSeconds.
    static bool available(double timeoutSeconds = 5);
    // Whether the session bus knows a Secret Service at all: its name has an owner, or the bus
    // can start one. Such a service that does not answer is out of order, not absent.
    static bool registered(double timeoutSeconds = 5);

    OSStatus add(const KeychainItem &item) override;
    OSStatus update(const KeychainQuery &query, const KeychainChanges &changes) override;
    KeychainResult<std::vector<KeychainItem>> copyMatching(const KeychainQuery &query) override;
    OSStatus remove(const KeychainQuery &query) override;
    // Ends the quiet after a dismissed unlock prompt: the next lookup of a locked keyring asks.
    void userAskedToUnlock() override;
    // The service may prompt to create or unlock the keyring an item goes to.
    bool writesMayWaitForUser() const override { return true; }

    // Test support: the bound of a call that shows no prompt (0 restores 10 s).
    static void setCallSecondsForTesting(double seconds);
    // Test support: the bound of a call that may wait at a prompt (0 restores 120 s).
    static void setPromptSecondsForTesting(double seconds);

};

}  // namespace security
