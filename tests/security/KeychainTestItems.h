#pragma once
// Keychain items for the keychain suites.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/security/Keychain.h"

namespace security {

inline foundation::Data bytes(std::string_view s) { return foundation::Data(s.begin(), s.end()); }

// A generic-password item with the given identity and secret.
inline KeychainItem item(std::string service, std::string account, std::string secret, std::string group = {}) {
    KeychainItem i;
    i.service = std::move(service);
    i.account = std::move(account);
    i.accessGroup = std::move(group);
    i.data = bytes(secret);
    return i;
}

// Collects the keychain's notices for the life of the object.
class KeychainNotices {
public:
    KeychainNotices() {
        setKeychainLogHandler([this](KeychainLogLevel level, const std::string &message) {
            std::lock_guard lock(mutex_);
            notices_.emplace_back(level, message);
        });
    }
    ~KeychainNotices() { setKeychainLogHandler(nullptr); }
    std::vector<std::pair<KeychainLogLevel, std::string>> all() {
        std::lock_guard lock(mutex_);
        return notices_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<KeychainLogLevel, std::string>> notices_;
};

}  // namespace security
