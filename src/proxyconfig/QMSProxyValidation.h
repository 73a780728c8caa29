#pragma once
// Syntax checks of the small value languages of the proxy settings document: addresses, ports,
// port ranges, address blocks and ranges, host patterns, application patterns, DNS list
// patterns and bootstrap host names. All are pure; the rule engine and the store reuse them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

// Address families, equal to AF_INET and AF_INET6 of Linux.
inline constexpr int kFamilyIPv4 = 2;
inline constexpr int kFamilyIPv6 = 10;

// An IPv4 or IPv6 address in network byte order (IPv4 uses the first four bytes).
struct QMSIPAddress {
    int family = 0;  // AF_INET or AF_INET6; 0 when unset
    std::array<std::uint8_t, 16> bytes{};
    std::size_t length() const { return family == kFamilyIPv4 ? 4 : 16; }
    bool operator==(const QMSIPAddress &) const = default;
};

// The address parsed in the family (AF_INET: dotted decimal; AF_INET6), or nothing.
std::optional<QMSIPAddress> QMSParseIPAddress(std::string_view text, int family);
// The address parsed as IPv4 when it contains no ':', else as IPv6 (the rule checks' choice).
std::optional<QMSIPAddress> QMSParseIPAddressByColon(std::string_view text);

// YES when the text is an IPv4 address in dotted-decimal form, else when it is an IPv6 address.
bool QMSValidIPAddress(std::string_view text);
// For an absent (nullptr) or null value the default; for a number, whether its integer value is
// 1..65535; NO for anything else.
bool QMSValidPort(const foundation::Value *value, bool defaultWhenMissing);
// The array when every element is a non-empty string (an empty array qualifies), else nullptr.
const foundation::Array *QMSConditions(const foundation::Value *value);
// YES for "*"; NO for an empty text or one with white space or a line break; otherwise YES
// exactly when it holds a character other than "*" and "?".
bool QMSValidApplicationPattern(std::string_view text);
// YES for a port "443" or range "8000-8080" (parts trimmed of spaces and tabs, 1..65535, low <= high).
bool QMSParsePortRange(std::string_view text, std::uint16_t *low = nullptr, std::uint16_t *high = nullptr);
// YES when address lies in the block "network/prefix" (family chosen by ':' in the network part).
bool QMSAddressInCIDR(std::string_view address, std::string_view block);
// For an IPv4 wildcard "a.b.c.*" the block text "a.b.c.0/24", else nothing.
std::optional<std::string> QMSIPv4WildcardCIDR(std::string_view text);
// YES for a range "low-high" of two addresses of one family with low <= high in byte order.
bool QMSParseIPRange(std::string_view text, QMSIPAddress *low = nullptr, QMSIPAddress *high = nullptr,
                     int *family = nullptr);
// YES when the text is one of the rule host pattern forms.
bool QMSValidHostPattern(std::string_view text);
// YES for a DNS list pattern: an optional leading "*.", then 1..253 characters without "*",
// labels of 1..63 characters from a-z, 0-9, "-" and "_".
bool QMSValidDNSListPattern(std::string_view text);
// The normalized host name (trimmed, lower-cased, trailing dots removed) of a string value that
// is a valid DNS name and not an address literal; nothing otherwise.
std::optional<std::string> QMSNormalizedDNSBootstrapName(const foundation::Value &value);

// Lower-cases ASCII letters only (host names and patterns of the document are ASCII).
std::string QMSASCIILowercase(std::string_view text);
