#pragma once
// A reader of OpenSSH client configuration text (ssh_config): its Host blocks in text order, and
// the effective host name, port, user, identity files and jump list of a name.
//
// Resolution: every keyword starts from its default (port 22, the six default identity files;
// no host name, user or jump list) and takes the value of the first Host block, in text order,
// whose patterns match the name. IdentityFile and ProxyJump are lists taken whole from that one
// block. A block matches when one of its patterns matches the whole name: "*" any run of
// characters, "?" one character, letter case counts, and "!" has no special meaning. Lines before
// the first Host line form a block that matches every name.
//
// Nothing is expanded ("~", "%h", environment references stay as written) and no file is read:
// Include and Match lines are kept as keywords of their block and otherwise ignored. Pure and
// stateless; safe on any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sys {

// One Host block: its pattern text as written after "Host" (blanks collapsed to one), and each
// keyword (lower case) with its values, one per occurrence in text order.
struct SSHConfigHostBlock {
    std::string patterns;
    std::map<std::string, std::vector<std::string>> values;
};

// What a name resolves to; nullopt where neither a block nor a default gives a value.
struct SSHResolvedHost {
    std::optional<std::string> hostName;
    std::optional<std::uint16_t> port;
    std::optional<std::string> user;
    std::optional<std::vector<std::string>> identityFiles;
    std::optional<std::vector<std::string>> proxyJump;
};

class SSHConfigParser {
public:
    // The configuration of text, or nullopt when text cannot be read as one (a NUL character, a
    // keyword without its argument, a Port that is not a number in 1..65535).
    static std::optional<SSHConfigParser> parse(std::string_view text);
    // The Host blocks of text in text order (lines before the first Host line are a block with
    // the pattern "*"), or nullopt when text cannot be read.
    static std::optional<std::vector<SSHConfigHostBlock>> hostBlocks(std::string_view text);
    // True when pattern ("*" and "?" wildcards, everything else literal, case-sensitive) matches
    // the whole of name. "?" stands for one character (code point); invalid UTF-8 reads as
    // U+FFFD. Linear in memory and at most |pattern| x |name| steps: no exponential backtracking.
    static bool patternMatches(std::string_view pattern, std::string_view name);
    // The same glob with letter case ignored (Unicode case folding; ASCII text without copies).
    static bool patternMatchesIgnoringCase(std::string_view pattern, std::string_view name);
    // The identity files a name gets when no block sets IdentityFile.
    static const std::vector<std::string> &defaultIdentityFiles();

    // The effective values of name by the resolution rule above.
    SSHResolvedHost resolve(std::string_view name) const;
    // The parsed blocks.
    const std::vector<SSHConfigHostBlock> &blocks() const { return blocks_; }

private:
    std::vector<SSHConfigHostBlock> blocks_;
};

}  // namespace sys
