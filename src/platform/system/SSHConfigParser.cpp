/*
 * Turns ssh_config text into Host blocks and answers what a name resolves to. Text is cut into
 * keyword and argument lines, hostBlocks groups these under their Host line, and parse keeps the
 * blocks in a parser. resolve then walks the blocks in text order, testing each against the name
 * with a glob matcher that the public pattern functions also use. One unreadable line rejects the
 * whole text, so later steps can rely on non-empty arguments and valid ports.
 */
#include "platform/system/SSHConfigParser.h"

#include "platform/foundation/Text.h"

#include <cstddef>

namespace sys {

namespace {

// Newline is not in the set because readLines has already split on it; the carriage return is, so
// CRLF text loses its "\r" when lines are trimmed.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Only A to Z change, whatever the locale, so the bytes of UTF-8 sequences pass through untouched.
std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// Code points of s; a byte that does not start a well-formed sequence reads as U+FFFD.
std::u32string codePoints(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        std::size_t length = 0;
        char32_t c = 0;
        // The smallest code point that needs this many bytes. It rejects overlong forms: C0 AF
        // decodes to 0x2F, below 0x80, so it does not pass for "/".
        char32_t minimum = 0;
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            length = 2, c = b & 0x1F, minimum = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            length = 3, c = b & 0x0F, minimum = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            length = 4, c = b & 0x07, minimum = 0x10000;
        }
        // The length test comes first, so a sequence cut off by the end of the text is never read
        // past it.
        bool valid = length != 0 && i + length <= s.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(s[i + k]);
            if ((next & 0xC0) != 0x80) valid = false;
            else c = (c << 6) | (next & 0x3F);
        }
        if (valid && (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) valid = false;
        if (valid) {
            out.push_back(c);
            i += length;
        } else {
            out.push_back(0xFFFD);
            // Only the one byte is skipped, so whatever follows is tried afresh: E2 82 41 gives
            // U+FFFD, U+FFFD, "A".
            ++i;
        }
    }
    return out;
}

// One meaningful line: its keyword (lower case) and its argument text.
struct Line {
    std::string keyword;
    std::string argument;
};

// The lines of text, or nullopt when one cannot be read.
std::optional<std::vector<Line>> readLines(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    std::vector<Line> lines;
    std::size_t start = 0;
    // With "<=", text that is empty or ends in a newline yields one last empty piece, which is
    // skipped below. The loop ends because start becomes size + 1 after the last piece.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = trimBlanks(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#') continue;
        std::size_t k = 0;
        while (k < line.size() && !isBlank(line[k]) && line[k] != '=') ++k;
        if (k == 0) return std::nullopt;  // a line that begins with "="
        std::string_view rest = line.substr(k);
        while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
        // At most one "=" is taken as the separator, with or without blanks around it: "Port =
        // 22", "Port=22" and "Port 22" all give "port" and "22".
        if (!rest.empty() && rest.front() == '=') rest.remove_prefix(1);
        rest = trimBlanks(rest);
        if (rest.empty()) return std::nullopt;
        lines.push_back({asciiLower(line.substr(0, k)), std::string(rest)});
    }
    return lines;
}

// Digits only, so a sign or inner blank fails. The limit of five characters keeps value at 99999
// or less, so it cannot overflow before the range test; leading zeros within that limit pass
// ("00022" is 22).
std::optional<std::uint16_t> portNumber(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + unsigned(c - '0');
    }
    if (value < 1 || value > 65535) return std::nullopt;
    return std::uint16_t(value);
}

// Puts exactly one space between patterns, whatever blanks the line used, because blockMatches
// splits on the space character alone.
std::string joinedPatterns(std::string_view argument) {
    std::string out;
    std::size_t i = 0;
    while (i < argument.size()) {
        while (i < argument.size() && isBlank(argument[i])) ++i;
        std::size_t j = i;
        while (j < argument.size() && !isBlank(argument[j])) ++j;
        if (j > i) {
            if (!out.empty()) out += ' ';
            out.append(argument.substr(i, j - i));
        }
        i = j;
    }
    return out;
}

// These overloads let globMatches read raw ASCII, lower-cased ASCII and decoded text alike. The
// cast to unsigned char keeps a byte from turning negative where char is signed.
char32_t codePointAt(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }
// An ASCII text read with its letters in lower case.
struct LowerASCII {
    std::string_view text;
    std::size_t size() const { return text.size(); }
};
char32_t codePointAt(LowerASCII s, std::size_t i) {
    const char c = s.text[i];
    return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}
char32_t codePointAt(const std::u32string &s, std::size_t i) { return s[i]; }

bool isASCII(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Glob over code points; an ASCII text stands for its own code points without decoding.
template <class Pattern, class Name>
bool globMatches(const Pattern &pattern, const Name &name) {
    std::size_t p = 0, n = 0;
    constexpr std::size_t none = std::size_t(-1);
    // starP is the last star seen and starN the name position where its run currently ends. For
    // "a*c" on "abcc" the star first takes "b", and "c" matches too early with one character left;
    // the star then takes "bc" and the final "c" completes the match.
    std::size_t starP = none, starN = 0;
    while (n < name.size()) {
        // The star is tested before the literal comparison. Otherwise pattern "*" on the name "*x"
        // would use up its star as a plain character and fail at "x".
        if (p < pattern.size() && codePointAt(pattern, p) == U'*') {
            starP = p++;
            starN = n;
        } else if (p < pattern.size() && (codePointAt(pattern, p) == U'?' || codePointAt(pattern, p) == codePointAt(name, n))) {
            ++p;
            ++n;
        } else if (starP != none) {
            // Let the last star take one more character and retry from there. Earlier stars never
            // need revisiting: the last one can absorb whatever they would have taken.
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && codePointAt(pattern, p) == U'*') ++p;
    // The name is used up here, so anything left in the pattern other than stars means no match.
    // An empty pattern matches only an empty name.
    return p == pattern.size();
}

// The name arrives already decoded, so resolve decodes it once for all blocks; only pieces with
// non-ASCII bytes need decoding here.
bool blockMatches(const SSHConfigHostBlock &block, const std::u32string &name) {
    std::size_t i = 0;
    const std::string &patterns = block.patterns;
    while (i < patterns.size()) {
        std::size_t j = patterns.find(' ', i);
        if (j == std::string::npos) j = patterns.size();
        const std::string_view piece = std::string_view(patterns).substr(i, j - i);
        if (j > i && (isASCII(piece) ? globMatches(piece, name) : globMatches(codePoints(piece), name))) return true;
        i = j + 1;
    }
    return false;
}

}  // namespace

std::optional<std::vector<SSHConfigHostBlock>> SSHConfigParser::hostBlocks(std::string_view text) {
    auto lines = readLines(text);
    if (!lines) return std::nullopt;
    std::vector<SSHConfigHostBlock> blocks;
    for (const Line &line : *lines) {
        if (line.keyword == "host") {
            blocks.push_back({joinedPatterns(line.argument), {}});
            continue;
        }
        // Checked for every Port line, including those in blocks that never match or that repeat
        // the keyword, so resolve can convert a stored port without handling failure.
        if (line.keyword == "port" && !portNumber(line.argument)) return std::nullopt;
        // Applies only when settings come before any Host line. Repeated Host lines are not
        // merged: each starts its own block.
        if (blocks.empty()) blocks.push_back({"*", {}});
        blocks.back().values[line.keyword].push_back(line.argument);
    }
    return blocks;
}

std::optional<SSHConfigParser> SSHConfigParser::parse(std::string_view text) {
    auto blocks = hostBlocks(text);
    if (!blocks) return std::nullopt;
    SSHConfigParser parser;
    parser.blocks_ = std::move(*blocks);
    return parser;
}

bool SSHConfigParser::patternMatches(std::string_view pattern, std::string_view name) {
    // Bytes equal code points only when both texts are ASCII. Compared bytewise, "?" would take
    // just one of the two bytes of "é".
    if (isASCII(pattern) && isASCII(name)) return globMatches(pattern, name);
    return globMatches(codePoints(pattern), codePoints(name));
}

bool SSHConfigParser::patternMatchesIgnoringCase(std::string_view pattern, std::string_view name) {
    if (isASCII(pattern) && isASCII(name)) return globMatches(LowerASCII{pattern}, LowerASCII{name});
    return patternMatches(foundation::text::foldCase(pattern), foundation::text::foldCase(name));
}

const std::vector<std::string> &SSHConfigParser::defaultIdentityFiles() {
    // Built once, on first use, and kept for the life of the program, so the returned reference
    // stays valid; resolve copies it into its result.
    static const std::vector<std::string> files = {"~/.ssh/id_dsa",     "~/.ssh/id_ecdsa",      "~/.ssh/id_ecdsa_sk",
                                                   "~/.ssh/id_ed25519", "~/.ssh/id_ed25519_sk", "~/.ssh/id_rsa"};
    return files;
}

SSHResolvedHost SSHConfigParser::resolve(std::string_view name) const {
    const std::u32string target = codePoints(name);
    SSHResolvedHost result;
    result.port = 22;
    result.identityFiles = defaultIdentityFiles();
    // Separate flags are needed because port and identityFiles already hold defaults, so a filled
    // field does not show that a block has set it.
    bool hostName = false, port = false, user = false, identities = false, jump = false;
    for (const SSHConfigHostBlock &block : blocks_) {
        if (hostName && port && user && identities && jump) break;
        if (!blockMatches(block, target)) continue;
        auto values = [&](const char *keyword) -> const std::vector<std::string> * {
            auto it = block.values.find(keyword);
            // An empty list counts as absent, which makes the front() calls below valid.
            return it == block.values.end() || it->second.empty() ? nullptr : &it->second;
        };
        // Each keyword is settled on its own by the first matching block that has it. If "Host
        // web" sets Port 2222 and a later "Host *" sets Port 22 and User bob, "web" gets 2222 and
        // bob. For a keyword repeated within a block, front() takes the earliest value.
        if (auto *v = values("hostname"); v && !hostName) hostName = true, result.hostName = v->front();
        if (auto *v = values("port"); v && !port) port = true, result.port = portNumber(v->front());
        if (auto *v = values("user"); v && !user) user = true, result.user = v->front();
        if (auto *v = values("identityfile"); v && !identities) identities = true, result.identityFiles = *v;
        if (auto *v = values("proxyjump"); v && !jump) jump = true, result.proxyJump = *v;
    }
    return result;
}

}  // namespace sys
