#pragma once
// The plain content of a share (SharePayload) before it is encoded, and the validators that a
// payload passes before it is encoded and after it is decoded on restore.
//
// A payload is a dictionary: "type" (ShareType), "name", "config" (the connection's values of
// the type's config keys, or for a proxy server {"bundle": ShareProxyBundle}), and for
// connections and hosts optional "settings" and "category"; a SOCKS proxy connection may carry
// "proxyRules", the bundle of the proxy server it provides. Only the keys listed here leave the
// machine: never a password, key, identity file, script or host key.
//
// Every function here is pure: it reads only its arguments, answers NO or nothing for any shape
// of value (wrong kinds, deep nesting, very long strings), never throws and never logs.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

using ShareType = std::int64_t;

inline constexpr ShareType ShareTypeLocalForward = 1;
inline constexpr ShareType ShareTypeRemoteForward = 2;
inline constexpr ShareType ShareTypeSOCKSProxy = 3;
inline constexpr ShareType ShareTypeHost = 10;
// Exists only in shares: one proxy server with the rules that route through it.
inline constexpr ShareType ShareTypeProxyServer = 1001;

// Keys of SharePayload and of its category.
namespace SharePayloadKey {
inline constexpr const char *type = "type";
inline constexpr const char *name = "name";
inline constexpr const char *config = "config";
inline constexpr const char *settings = "settings";
inline constexpr const char *category = "category";
inline constexpr const char *proxyRules = "proxyRules";
inline constexpr const char *bundle = "bundle";
inline constexpr const char *color = "color";
}  // namespace SharePayloadKey

// Longest payload name and category name, in UTF-16 units.
inline constexpr std::size_t kShareMaximumNameLength = 120;
// Longest string value of a config entry or an sshConfig snapshot, in UTF-16 units.
inline constexpr std::size_t kShareMaximumConfigStringLength = 255;

// The config keys of a type in their fixed order (ShareJSON stores config values by position),
// or nullptr for a type that cannot be shared.
const std::vector<std::string> *QMSShareKeysForType(std::int64_t type);
// The settings keys of a type in their fixed order, or nullptr for a type without settings
// (proxy servers and every type that cannot be shared).
const std::vector<std::string> *QMSShareSettingKeysForType(std::int64_t type);

// YES when value is a valid SharePayload.
bool QMSShareValidPayload(const foundation::Value &value);
// YES when value is a valid settings dictionary for type.
bool QMSShareValidSettings(const foundation::Value &value, std::int64_t type);
// YES when value is {name} or {name, color} with a trimmed name of 1 to 120 units without
// control characters and a "#rrggbb" colour.
bool QMSShareValidCategory(const foundation::Value &value);
// YES for a port: a string or number whose text is 1 to 5 decimal digits with value 1 to 65535
// ("0022" is port 22, the boolean YES is port 1).
bool QMSShareValidPort(const foundation::Value &value);
// YES for a string or number whose text is 1 to 6 decimal digits with value in minimum..maximum.
bool QMSShareValidUnsigned(const foundation::Value &value, std::int64_t minimum, std::int64_t maximum);
// YES for a folder or category colour: a string of "#" and six hexadecimal digits.
bool QMSShareIsColorString(const foundation::Value &value);
