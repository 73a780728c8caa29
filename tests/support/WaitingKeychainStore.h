#pragma once
// A keychain backend that stands for one whose calls may wait for the user at its own prompt (a
// new keyring, an unlock): items live in memory, and while the test holds the gate closed every
// call made off the main thread waits, as at an unanswered prompt. Calls made where interaction
// is refused (the main thread, see security::interactionRefused) never wait: one that would have
// to ask answers errSecInteractionNotAllowed, as the Secret Service does for a locked keyring.

#include <condition_variable>
#include <mutex>

#include "platform/security/Keychain.h"

namespace testsupport {

class WaitingKeychainStore : public security::MemoryKeychainStore {
public:
    // Calls off the main thread wait from now on (the prompt is up) ...
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    // ... until the gate opens (the user answered). answer: what each waiting and later call of
    // a closed gate then gives (errSecSuccess: the call goes through).
    void open(security::OSStatus answer = security::errSecSuccess) {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
            answer_ = answer;
        }
        opened_.notify_all();
    }
    // How many calls wait at the gate now.
    int waiting() const {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    // While the gate is closed, calls where interaction is refused answer this (the keyring is
    // locked); errSecSuccess lets them through to the items.
    void setRefusedAnswer(security::OSStatus status) {
        std::lock_guard lock(mutex_);
        refusedAnswer_ = status;
    }

    security::OSStatus add(const security::KeychainItem &item) override {
        if (auto status = gate(); status != security::errSecSuccess) return status;
        return MemoryKeychainStore::add(item);
    }
    security::OSStatus update(const security::KeychainQuery &query, const security::KeychainChanges &changes) override {
        if (auto status = gate(); status != security::errSecSuccess) return status;
        return MemoryKeychainStore::update(query, changes);
    }
    security::KeychainResult<std::vector<security::KeychainItem>> copyMatching(const security::KeychainQuery &query) override {
        if (auto status = gate(); status != security::errSecSuccess) return status;
        return MemoryKeychainStore::copyMatching(query);
    }
    security::OSStatus remove(const security::KeychainQuery &query) override {
        if (auto status = gate(); status != security::errSecSuccess) return status;
        return MemoryKeychainStore::remove(query);
    }
    bool writesMayWaitForUser() const override { return true; }

private:
    security::OSStatus gate() {
        std::unique_lock lock(mutex_);
        if (open_) return security::errSecSuccess;
        if (security::interactionRefused()) return refusedAnswer_;
        ++waiting_;
        opened_.wait(lock, [this] { return open_; });
        --waiting_;
        return answer_;
    }

    mutable std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = true;
    int waiting_ = 0;
    security::OSStatus answer_ = security::errSecSuccess;
    security::OSStatus refusedAnswer_ = security::errSecInteractionNotAllowed;
};

}  // namespace testsupport
