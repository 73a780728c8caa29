#pragma once
// The proxy bundle of a share (ShareProxyBundle): one proxy server of the proxy configuration,
// the rules that route through it, the other proxies those rules name, and for proxies that an
// SSH SOCKS connection provides a snapshot of that connection ("sshConfig").
//
//   {"version": 1, "proxyID": id of the shared proxy, "proxies": [1..128], "rules": [0..1024]}
//
// Inside ShareJSON a bundle travels packed: every key becomes its three-character field code
// (ShareFieldCodes) and every proxy and rule id the code of its position; the packed form says
// "version" 3. Unpacking keeps the positional codes as ids (restoring gives new ids).
//
// Every function here is pure: it answers NO or nothing for any shape of value, never throws
// and never logs.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Value.h"

// Keys of ShareProxyBundle.
namespace ShareBundleKey {
inline constexpr const char *version = "version";
inline constexpr const char *proxyID = "proxyID";
inline constexpr const char *proxies = "proxies";
inline constexpr const char *rules = "rules";
inline constexpr const char *sshConfig = "sshConfig";
}  // namespace ShareBundleKey

inline constexpr std::size_t kProxyShareMaximumProxies = 128;
inline constexpr std::size_t kProxyShareMaximumRules = 1024;
// Longest id, name, type, host, username and notes of a shared proxy, in UTF-16 units.
inline constexpr std::size_t kProxyShareMaximumProxyStringLength = 2048;

enum class QMSProxyShareDirection { Pack, Unpack };

// The 67 keys of ShareFieldCodes; the key at index i is written as QMSShareFieldCode(i).
const std::vector<std::string> &QMSShareFieldCodeKeys();
// The three base-36 digits of index ("000", "00A" for 10, "010" for 36); empty from 46656 on.
std::string QMSShareFieldCode(std::size_t index);
// The field code of a key of the list ("01T" for "hours"), or nothing.
std::optional<std::string> QMSShareFieldCodeForKey(std::string_view key);
// The key of one of the 67 field codes, or nothing.
std::optional<std::string> QMSShareKeyForFieldCode(std::string_view code);

// The keys a shared proxy, a shared rule and an sshConfig snapshot may hold.
const std::vector<std::string> &QMSProxyShareProxyKeys();
const std::vector<std::string> &QMSProxyShareRuleKeys();
const std::vector<std::string> &QMSProxyShareSSHConfigKeys();

// YES when value is a valid unpacked ShareProxyBundle, the proxy configuration's own document
// validation included.
bool QMSProxyShareValid(const foundation::Value &value);
// YES when value is a valid sshConfig snapshot of an SSH SOCKS connection.
bool QMSProxyShareValidSSHConfig(const foundation::Value &value);

// The entries of dictionary whose keys are in keys.
foundation::Dictionary QMSProxySharePick(const foundation::Dictionary &dictionary, const std::vector<std::string> &keys);
// The dictionary with every key coded (Pack) or decoded (Unpack); values are copied unchanged.
// Nothing when value is not a dictionary or any key has no code (Pack) or is no code (Unpack).
std::optional<foundation::Dictionary> QMSProxyShareMapFields(const foundation::Value &value,
                                                              QMSProxyShareDirection direction);
// The packed form of a valid bundle, or nothing (an invalid bundle, or a fallback id that names
// no proxy of the bundle).
std::optional<foundation::Dictionary> QMSProxySharePack(const foundation::Value &bundle);
// The bundle of a packed form, or nothing when it is not one or the bundle is invalid.
std::optional<foundation::Dictionary> QMSProxyShareUnpack(const foundation::Value &packed);
