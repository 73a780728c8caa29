/*
 * For each alias, settings come from two passes over one parsed configuration: the parser's
 * resolve gives the effective address, port, user and identity files, and a walk over the Host
 * blocks collects the values written there, in block order. settingsForAlias merges both and hands
 * a non-empty proxy jump to addJumpRoute, which splits it into hops; jumpHop then resolves each
 * hop much like an alias. A setting that was not found is left out, except that address and port
 * fall back to the alias and 22. An unusable hop empties the route and flags it, but the alias
 * keeps its other settings.
 */
#include "model/QMSSystemSSHConfigReader.h"

#include "model/QMSUser.h"
#include "platform/foundation/Text.h"
#include "platform/system/SSHConfigParser.h"

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;
namespace HostKey = SystemSSHHostKey;

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return foundation::text::caseInsensitiveCompare(a, b) == 0;
}

Array stringArray(const std::vector<std::string> &values) {
    Array out;
    out.reserve(values.size());
    for (const auto &v : values) out.emplace_back(v);
    return out;
}

// The result refers into block, or to one shared empty vector when the keyword is absent, so block
// must outlive it.
const std::vector<std::string> &blockValues(const sys::SSHConfigHostBlock &block, const char *keyword) {
    static const std::vector<std::string> none;
    auto it = block.values.find(keyword);
    return it == block.values.end() ? none : it->second;
}

bool anyIsNone(const std::vector<std::string> &values) {
    for (const auto &v : values)
        if (equalsIgnoringCase(v, "none")) return true;
    return false;
}

// Accepts digits only, so a sign or a blank gives nullopt. The range is left to the caller: "0"
// comes back as 0.
std::optional<long> decimalPort(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    long value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        // Later digits are still checked but no longer added, so "99999999" stops at 999999 and a
        // long run of digits cannot overflow.
        if (value <= 100000) value = value * 10 + (c - '0');  // anything past this is out of range anyway
    }
    return value;
}

// The dot admits IPv6 addresses that end in IPv4 form, such as ::ffff:10.0.0.1. A zone suffix
// fails because of its "%".
bool isHexOrSeparator(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// The SystemSSHJumpHop of a usable hop, or nullopt.
std::optional<Dictionary> jumpHop(std::string_view hop, const sys::SSHConfigParser &parser,
                                  const std::vector<sys::SSHConfigHostBlock> &blocks, const std::string &loginName) {
    auto address = QMSSystemSSHConfigReader::parseJumpHop(hop);
    if (!address) return std::nullopt;
    const sys::SSHResolvedHost resolved = parser.resolve(address->host);
    // A port written in the hop wins over the configured one: "bastion:2222" gives 2222 whatever
    // the Host block says.
    long port = address->port ? *address->port : (resolved.port ? long(*resolved.port) : 22);
    // A written port was already checked by parseJumpHop, so this guards the configured one.
    if (port < 1 || port > 65535) return std::nullopt;
    Dictionary d;
    d.set(HostKey::alias, address->host);
    d.set(HostKey::sshServer, resolved.hostName.value_or(address->host));
    d.set(HostKey::sshPort, std::to_string(port));
    // A hop always gets a user name entry, with the login name as last resort, whereas
    // settingsForAlias leaves the key out when no user is configured.
    d.set(HostKey::sshUsername, address->user ? *address->user : resolved.user.value_or(loginName));
    if (resolved.identityFiles) d.set(HostKey::sshIdentityFiles, stringArray(*resolved.identityFiles));
    std::vector<std::string> explicitFiles;
    for (const auto &block : blocks) {
        // Blocks are tested against the host as written in the hop, not against the host name it
        // resolves to.
        if (!QMSSystemSSHConfigReader::hostPatterns(block.patterns, address->host)) continue;
        const auto &files = blockValues(block, "identityfile");
        explicitFiles.insert(explicitFiles.end(), files.begin(), files.end());
    }
    // For a hop these two keys are set even when false or empty; for an alias they appear only
    // when there is something to report.
    d.set(HostKey::sshIdentityDisabled, anyIsNone(explicitFiles));
    d.set(HostKey::sshExplicitIdentityFiles, stringArray(explicitFiles));
    return d;
}

// Leaves one of three results: a filled route, an empty route for a lone "none" (no jump wanted),
// or an empty route with the invalid flag. Readers need the flag to tell the last two apart.
void addJumpRoute(Dictionary &settings, const std::vector<std::string> &jumps, const sys::SSHConfigParser &parser,
                  const std::vector<sys::SSHConfigHostBlock> &blocks, const std::string &loginName) {
    std::string joined;
    for (const auto &entry : jumps) joined += (joined.empty() ? "" : ",") + entry;
    settings.set(HostKey::proxyJump, joined);
    if (jumps.size() == 1 && equalsIgnoringCase(jumps.front(), "none")) {
        settings.set(HostKey::systemSSHJumpRoute, Array{});
        return;
    }
    // The pieces are views into the strings of jumps, which outlive them here. Empty pieces are
    // dropped, so "a,,b" gives the hops a and b.
    std::vector<std::string_view> hops;
    for (const auto &entry : jumps) {
        std::string_view rest = entry;
        while (true) {
            std::size_t comma = rest.find(',');
            std::string_view piece = rest.substr(0, comma);
            if (!piece.empty()) hops.push_back(piece);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    Array route;
    // Entries made only of commas leave no hop and count as invalid, not as "none".
    bool valid = !hops.empty();
    for (std::string_view hop : hops) {
        auto d = jumpHop(hop, parser, blocks, loginName);
        if (!d) {
            valid = false;
            break;
        }
        route.emplace_back(std::move(*d));
    }
    // Hops gathered before the bad one are discarded, so a shortened route is never stored.
    if (!valid) {
        settings.set(HostKey::systemSSHJumpRoute, Array{});
        settings.set(HostKey::systemSSHJumpInvalid, true);
        return;
    }
    settings.set(HostKey::systemSSHJumpRoute, std::move(route));
}

Dictionary settingsForAlias(const std::string &alias, const sys::SSHConfigParser &parser,
                            const std::vector<sys::SSHConfigHostBlock> &blocks, const std::string &loginName) {
    const sys::SSHResolvedHost resolved = parser.resolve(alias);
    Dictionary settings;
    settings.set(HostKey::sshServer, resolved.hostName.value_or(alias));
    settings.set(HostKey::sshPort, resolved.port ? std::to_string(*resolved.port) : std::string("22"));
    if (resolved.user) settings.set(HostKey::sshUsername, *resolved.user);
    if (resolved.identityFiles) settings.set(HostKey::sshIdentityFiles, stringArray(*resolved.identityFiles));
    if (resolved.proxyJump && !resolved.proxyJump->empty())
        addJumpRoute(settings, *resolved.proxyJump, parser, blocks, loginName);

    std::vector<std::string> explicitFiles, localForwards, remoteForwards, dynamicForwards;
    std::optional<std::string> proxyCommand;
    bool forwardsCleared = false;
    for (const auto &block : blocks) {
        if (!QMSSystemSSHConfigReader::hostPatterns(block.patterns, alias)) continue;
        auto append = [&](std::vector<std::string> &list, const char *keyword) {
            const auto &values = blockValues(block, keyword);
            list.insert(list.end(), values.begin(), values.end());
        };
        append(explicitFiles, "identityfile");
        const auto &clear = blockValues(block, "clearallforwardings");
        // Within a block only the first value counts, but a "yes" in one matching block is enough.
        if (!clear.empty() && equalsIgnoringCase(clear.front(), "yes")) forwardsCleared = true;
        append(localForwards, "localforward");
        append(remoteForwards, "remoteforward");
        append(dynamicForwards, "dynamicforward");
        const auto &commands = blockValues(block, "proxycommand");
        // The first matching block that has a command wins; later ones are ignored.
        if (!proxyCommand && !commands.empty()) proxyCommand = commands.front();
    }
    if (!explicitFiles.empty()) {
        settings.set(HostKey::sshIdentityFile, explicitFiles.front());
        settings.set(HostKey::sshExplicitIdentityFiles, stringArray(explicitFiles));
        if (anyIsNone(explicitFiles)) settings.set(HostKey::sshIdentityDisabled, true);
    }
    // Decided after the loop because the clearing block may come after blocks whose forwards are
    // already collected.
    if (!forwardsCleared) {
        if (!localForwards.empty()) settings.set(HostKey::localForwards, stringArray(localForwards));
        if (!remoteForwards.empty()) settings.set(HostKey::remoteForwards, stringArray(remoteForwards));
        if (!dynamicForwards.empty()) settings.set(HostKey::dynamicForwards, stringArray(dynamicForwards));
    }
    if (proxyCommand) settings.set(HostKey::proxyCommand, *proxyCommand);
    return settings;
}

}  // namespace

// An empty result means either that no alias was asked for or that the text could not be parsed.
Dictionary QMSSystemSSHConfigReader::parse(std::string_view text, const std::vector<std::string> &aliases) {
    Dictionary result;
    if (aliases.empty()) return result;
    auto parser = sys::SSHConfigParser::parse(text);
    if (!parser) return result;
    // The blocks come from the same parse; text whose blocks cannot be read never gets here.
    const std::vector<sys::SSHConfigHostBlock> &blocks = parser->blocks();
    // Looked up once for all aliases, since each call searches the passwd database again.
    const std::string loginName = QMSUser::currentUser()->userName();
    for (const auto &alias : aliases) result.set(alias, settingsForAlias(alias, *parser, blocks, loginName));
    return result;
}

bool QMSSystemSSHConfigReader::hostPatterns(std::string_view patterns, std::string_view host) {
    bool matched = false;
    // Piece by piece in place: this runs for every block and alias.
    for (std::size_t i = 0; i < patterns.size();) {
        while (i < patterns.size() && isBlank(patterns[i])) ++i;
        std::size_t j = i;
        while (j < patterns.size() && !isBlank(patterns[j])) ++j;
        std::string_view piece = patterns.substr(i, j - i);
        i = j;
        if (piece.empty()) continue;
        const bool negated = piece.front() == '!';
        if (negated) piece.remove_prefix(1);
        if (!sys::SSHConfigParser::patternMatchesIgnoringCase(piece, host)) continue;
        // A matching negation ends the test whatever the order: both "* !web" and "!web *" refuse
        // web. "!web" alone matches no host, because matched is set only by a plain pattern.
        if (negated) return false;
        matched = true;
    }
    return matched;
}

// Splits off the user first, then the port, and keeps the rest as host. For example
// "me@[fe80::1]:2222" gives user me, host fe80::1 and port 2222.
std::optional<QMSSSHJumpHopAddress> QMSSystemSSHConfigReader::parseJumpHop(std::string_view hop) {
    for (char c : hop) {
        // Without the cast, bytes above 0x7F would be negative where char is signed and be refused
        // as control characters.
        const unsigned char u = static_cast<unsigned char>(c);
        // A path, query or fragment, or characters no address may hold.
        if (u <= 0x20 || u == 0x7F || c == '/' || c == '?' || c == '#' || c == '\\') return std::nullopt;
    }
    QMSSSHJumpHopAddress address;
    std::string_view rest = hop;
    if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
        std::string_view user = rest.substr(0, at);
        if (user.find_first_of(":[]@") != std::string_view::npos) return std::nullopt;  // a password
        // "@host" leaves the user unset, so jumpHop falls back to the configured one.
        if (!user.empty()) address.user = std::string(user);
        rest.remove_prefix(at + 1);
    }
    std::string_view portText;
    bool portWritten = false;
    if (!rest.empty() && rest.front() == '[') {
        std::size_t close = rest.find(']');
        if (close == std::string_view::npos || close == 1) return std::nullopt;
        std::string_view inner = rest.substr(1, close - 1);
        for (char c : inner)
            if (!isHexOrSeparator(c)) return std::nullopt;
        if (inner.find(':') == std::string_view::npos) return std::nullopt;
        address.host = std::string(inner);
        rest.remove_prefix(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            portText = rest.substr(1);
            portWritten = true;
        }
    } else {
        std::size_t colon = rest.find(':');
        std::string_view host = rest.substr(0, colon);
        if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
        if (colon != std::string_view::npos) {
            portText = rest.substr(colon + 1);
            if (portText.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 without brackets
            portWritten = true;
        }
        address.host = std::string(host);
    }
    // Catches what is left of "me@" or ":22".
    if (address.host.empty()) return std::nullopt;
    // "host:" names no port, as an address with an empty port does.
    if (portWritten && !portText.empty()) {
        auto port = decimalPort(portText);
        if (!port || *port < 1 || *port > 65535) return std::nullopt;
        address.port = *port;
    }
    return address;
}
