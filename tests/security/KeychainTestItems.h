#pragma once
// Keychain items for the keychain suites.

#include <string>
#include <string_view>
#include <utility>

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

}  // namespace security
