#pragma once
// The pieces of the proxy server editor that need no controls: parsing the form's numbers,
// comparing records as the document reads them, and building the record the editor stores.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

// A decimal integer: optional leading white space, an optional sign, digits, then only white
// space. Nothing for anything else (or a value beyond 64 bits).
std::optional<std::int64_t> QMSParseFormInteger(std::string_view text);

// The port a form text names (1..65535), or nothing.
std::optional<long> QMSParseProxyPort(std::string_view text);

// Whether a username (trimmed) and password may be stored and sent: both non-empty and each at
// most 255 bytes of UTF-8.
bool QMSProxyCredentialsAreValid(const std::string &username, const std::string &password);

// Whether two stored values mean the same: numbers (booleans included) by value, so a stored 1
// equals true; arrays and dictionaries element by element; anything else by ==.
bool QMSProxyValuesEquivalent(const foundation::Value &a, const foundation::Value &b);

// The text form of a stored number (a whole number, or a string as stored), or fallback.
std::string QMSProxyNumberText(const foundation::Value *value, const std::string &fallback);

// The nine-key record of one of the user's servers as the editor writes it.
struct QMSProxyServerFormValues {
    std::string id, name, type, host;
    long port = 0;
    bool authEnabled = false;
    std::string username, notes;
};
foundation::Dictionary QMSProxyServerRecord(const QMSProxyServerFormValues &values, const foundation::Dictionary *old);

// "%@ Copy", else "%@ Copy 2", "%@ Copy 3", ...: the first whose lower-case form no server's
// lower-case name has. proxies is the document's array.
std::string QMSDuplicateProxyName(const std::string &base, const foundation::Array &proxies);
