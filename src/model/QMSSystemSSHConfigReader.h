#pragma once
// Turns the user's normalised ssh configuration text into one SystemSSHHostSettings dictionary per
// alias: address, port, user, identity files, jump-host route, proxy command and forwards. The
// effective values come from the platform's ssh_config parser (case-sensitive patterns, "!" has no
// meaning there); what the reader collects itself over the Host blocks (identity files, forwards,
// proxy command, the identities of jump hops) uses its own block test, which ignores letter case
// and treats "!" as negation.
//
// Stateless, logs nothing, reads no file; safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Value.h"

// Keys of SystemSSHHostSettings and SystemSSHJumpHop.
namespace SystemSSHHostKey {
inline constexpr const char *sshServer = "sshServer";
inline constexpr const char *sshPort = "sshPort";
inline constexpr const char *sshUsername = "sshUsername";
inline constexpr const char *sshIdentityFiles = "sshIdentityFiles";
inline constexpr const char *sshIdentityFile = "sshIdentityFile";
inline constexpr const char *sshExplicitIdentityFiles = "sshExplicitIdentityFiles";
inline constexpr const char *sshIdentityDisabled = "sshIdentityDisabled";
inline constexpr const char *localForwards = "localForwards";
inline constexpr const char *remoteForwards = "remoteForwards";
inline constexpr const char *dynamicForwards = "dynamicForwards";
inline constexpr const char *proxyCommand = "proxyCommand";
inline constexpr const char *proxyJump = "proxyJump";
inline constexpr const char *systemSSHJumpRoute = "systemSSHJumpRoute";
inline constexpr const char *systemSSHJumpInvalid = "systemSSHJumpInvalid";
inline constexpr const char *alias = "alias";
}  // namespace SystemSSHHostKey

// One proxy-jump entry read as the authority of an ssh:// address: [user@]host[:port], the host
// possibly an IPv6 address in brackets (given here without them).
struct QMSSSHJumpHopAddress {
    std::string host;
    std::optional<std::string> user;
    std::optional<long> port;
    bool operator==(const QMSSSHJumpHopAddress &) const = default;
};

class QMSSystemSSHConfigReader {
public:
    // Settings of every alias (later duplicates replace earlier ones); empty when text cannot be
    // parsed at all.
    static foundation::Dictionary parse(std::string_view text, const std::vector<std::string> &aliases);
    // The reader's block test: whether a Host line's pattern text matches host. Patterns are
    // globs ("*", "?") compared ignoring letter case; a pattern beginning with "!" that matches
    // rules the block out; otherwise the block matches when a plain pattern matched.
    static bool hostPatterns(std::string_view patterns, std::string_view host);
    // A proxy-jump hop, or nullopt when it is unusable: no host, a password, a path, a query or a
    // fragment, a malformed address, or a written port outside 1..65535.
    static std::optional<QMSSSHJumpHopAddress> parseJumpHop(std::string_view hop);
};
