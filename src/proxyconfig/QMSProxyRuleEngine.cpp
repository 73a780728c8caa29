/*
 * Turns a rule document (rules, proxies, protected endpoints, DNS settings) into decisions for TCP
 * and UDP flows and for DNS names. QMSProxyRuleSet keeps the document and compiles each rule into
 * two parallel records: a small RuleHot for matching and a RuleOutcome that is read after a match.
 * A decision prepares its host once as a FlowHost, handles fixed exceptions such as our own
 * programs, then walks the rules in document order; the first match wins and the default action
 * covers the rest. Outcomes point into the document, so it must outlive them unchanged. The
 * computer names and the install prefix are process-wide caches, each behind a lock.
 */
#include "proxyconfig/QMSProxyRuleEngine.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"
#include "platform/system/ComputerName.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyconfig/QMSProxyValidation.h"

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

constexpr std::string_view kEmpty;

// A text lower-cased (ASCII letters) into an inline buffer; only very long texts allocate.
class LoweredText {
public:
    explicit LoweredText(std::string_view text) {
        char *out = inline_;
        if (text.size() > sizeof(inline_)) {
            heap_.resize(text.size());
            out = heap_.data();
        }
        for (size_t i = 0; i < text.size(); ++i) {
            char c = text[i];
            out[i] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
        }
        view_ = std::string_view(out, text.size());
    }
    // A copied object would carry a view into the source's buffer, so copying is ruled out.
    // FlowHost holds a LoweredText and inherits the restriction.
    LoweredText(const LoweredText &) = delete;
    LoweredText &operator=(const LoweredText &) = delete;
    std::string_view view() const { return view_; }

private:
    char inline_[256];
    std::string heap_;
    std::string_view view_;
};

// Returns a part of s without copying, so the result lives only as long as the text behind s.
// Characters are stripped from both ends until one outside set is met: "[::1]" with ".[]" gives
// "::1". A text made only of set characters becomes empty.
std::string_view trimSet(std::string_view s, std::string_view set) {
    while (!s.empty() && set.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
    while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    return s;
}

bool caseInsensitiveEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The family is compared first because the byte count comes from a alone; only for equal families
// does it hold for both addresses.
bool addressesEqual(const QMSIPAddress &a, const QMSIPAddress &b) {
    return a.family == b.family && std::memcmp(a.bytes.data(), b.bytes.data(), a.length()) == 0;
}

// Compares whole bytes first and then the remaining bits under a mask. For prefix 20, two bytes
// are compared, 4 bits remain and the mask is 0xF0, so only the upper half of the third byte
// counts. The caller must have checked that both addresses have the same family and that prefix
// fits it.
bool inBlock(const QMSIPAddress &address, const QMSIPAddress &network, int prefix) {
    int whole = prefix / 8;
    if (std::memcmp(network.bytes.data(), address.bytes.data(), whole) != 0) return false;
    int bits = prefix % 8;
    // A prefix that ends on a byte boundary is settled here. For a full-length prefix, such as 32
    // on IPv4, this also keeps the code below from reading a byte past the address.
    if (!bits) return true;
    auto mask = static_cast<std::uint8_t>(0xFF << (8 - bits));
    return (network.bytes[whole] & mask) == (address.bytes[whole] & mask);
}

// A parsed address block; valid only when the block text is well formed.
struct Block {
    bool valid = false;
    QMSIPAddress network;
    int prefix = 0;

    static Block parse(std::string_view block) {
        Block b;
        size_t slash = block.find('/');
        if (slash == std::string_view::npos) return b;
        std::string_view network = block.substr(0, slash);
        // Reuse the validator's grammar: the network must lie in its own block.
        if (!QMSAddressInCIDR(network, block)) return b;
        auto net = QMSParseIPAddressByColon(network);
        if (!net) return b;
        int prefix = 0;
        for (char c : block.substr(slash + 1)) prefix = prefix * 10 + (c - '0');
        b.valid = true;
        b.network = *net;
        b.prefix = prefix;
        return b;
    }
};

// A glob pattern kept in a rule list's text arena, with fast paths for the common shapes; the
// answers are those of QMSWildcardMatches.
struct GlobRef {
    enum Kind : std::uint8_t { Exact, Suffix, Prefix, General };
    std::uint32_t start = 0, length = 0;  // the literal part (fast kinds) or the whole pattern (General)
    Kind kind = Exact;
    char first = 0, last = 0;             // of the literal part, for a cheap early reject
};

// Byte-wise equality of short texts (cheaper than a memcmp call for host-name sized texts).
inline bool sameBytes(const char *a, const char *b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// A rule host pattern; addresses are indexes into the rule list's address table.
struct HostRef {
    enum Kind : std::uint8_t { Any, ComputerName, SimpleHostnames, InBlock, Range, Address, Wildcard, Never };
    Kind kind = Never;
    std::uint8_t prefix = 0;
    std::uint32_t address = 0, address2 = 0;
    GlobRef glob;
};

enum class OlderKind : std::uint8_t { Any, IP, CIDR, Domain, Never };
// AnyTransport has two roles: in a rule it means no restriction, in a flow it means that no
// transport is known. In either role the comparison is skipped.
enum TransportKind : std::uint8_t { AnyTransport, TCP, UDP, OtherTransport };

constexpr std::uint8_t kHostName = 1, kHostIPv4 = 2, kHostIPv6 = 4, kHostAll = 7;
constexpr std::uint64_t kAllCharacters = ~std::uint64_t(0);
// 256 character values share 64 bits, so different characters can fall on one bit: 'a' (97) and
// '!' (33) both give bit 33. A shared bit only lets a host through to the full comparison; it
// cannot cause a wrong reject.
inline std::uint64_t characterBit(char c) { return std::uint64_t(1) << (static_cast<unsigned char>(c) & 63); }

TransportKind transportKind(std::string_view t) {
    if (t.empty() || t == "ANY") return AnyTransport;
    if (t == "TCP") return TCP;
    if (t == "UDP") return UDP;
    return OtherTransport;
}

// The matching data of one rule, kept small and in one array so that walking many rules stays
// in cache. Lists are index ranges into the shared tables of CompiledRules.
struct RuleHot {
    bool disabled = false;
    bool currentForm = false;
    bool everyApplication = true;
    bool excludedEvery = false;
    bool everyPort = true;
    bool hasPort = false;
    bool domainSuffix = false;
    OlderKind olderKind = OlderKind::Never;
    TransportKind transport = AnyTransport;
    std::uint8_t olderPrefix = 0;
    bool olderAddressValid = false;
    std::uint32_t port = 0;
    std::uint32_t hostBegin = 0, hostEnd = 0, portBegin = 0, portEnd = 0;
    std::uint32_t appBegin = 0, appEnd = 0, excludedBegin = 0, excludedEnd = 0;
    std::uint32_t olderAddress = 0;
    // Cheap rejects of a host before its patterns are tried: the kinds of host (name, IPv4,
    // IPv6 bits) some pattern can match, and for names the possible last characters (bit
    // c & 63), all bits set when a pattern does not fix its last character.
    std::uint8_t hostKinds = 0;
    // Looked at only for hosts that are names. Address hosts are filtered by hostKinds alone, so
    // block and address patterns leave these bits untouched.
    std::uint64_t nameLastCharacters = 0;
    GlobRef olderDomain;      // exact text of an older domain rule (for "*.": from the ".")
    GlobRef transportText;    // an OtherTransport's text
};

// The facts about a flow's host that the rules compare against, computed once per decision.
struct FlowHost {
    explicit FlowHost(std::string_view host) : lowered(host) {
        older = trimSet(lowered.view(), ".");
        current = trimSet(lowered.view(), ".[]");
        parse(current, current4, current6);
        // Both texts come from the same string and current has lost at least what older has lost,
        // so equal sizes mean equal texts. The addresses can then be taken over without a second
        // parse.
        if (older.size() == current.size()) {
            older4 = current4;
            older6 = current6;
        } else {
            parse(older, older4, older6);
        }
    }
    const std::optional<QMSIPAddress> &currentIn(int family) const { return family == kFamilyIPv4 ? current4 : current6; }
    const std::optional<QMSIPAddress> &olderIn(int family) const { return family == kFamilyIPv4 ? older4 : older6; }
    // Each host has exactly one kind, with IPv4 tested first. Text that parses as neither family
    // counts as a name, and so does an empty host.
    std::uint8_t kind() const { return current4 ? kHostIPv4 : current6 ? kHostIPv6 : kHostName; }
    // An empty host has no last character and gives 0, which fails the last-character test of any
    // rule that has host patterns.
    std::uint64_t lastCharacter() const { return current.empty() ? 0 : characterBit(current.back()); }

    LoweredText lowered;
    std::string_view older;    // lower-cased, trimmed of "."
    std::string_view current;  // lower-cased, trimmed of ".", "[" and "]"
    std::optional<QMSIPAddress> current4, current6, older4, older6;

private:
    // Only texts made of address characters are handed to the parser.
    static void parse(std::string_view s, std::optional<QMSIPAddress> &v4, std::optional<QMSIPAddress> &v6) {
        if (s.empty()) return;
        bool digitsAndDots = true, hexAndColons = true, colon = false;
        for (char c : s) {
            bool digit = c >= '0' && c <= '9';
            if (!digit && c != '.') digitsAndDots = false;
            if (c == ':') colon = true;
            else if (!digit && c != '.' && !(c >= 'a' && c <= 'f')) hexAndColons = false;
        }
        if (digitsAndDots) v4 = QMSParseIPAddress(s, kFamilyIPv4);
        else if (colon && hexAndColons) v6 = QMSParseIPAddress(s, kFamilyIPv6);
    }
};

// Keeps the caller's text as a view because a transport other than TCP and UDP is compared by its
// spelling. The text must outlive the decision being made.
struct FlowTransport {
    explicit FlowTransport(std::string_view t) : text(t), kind(t.empty() ? AnyTransport : transportKind(t)) {}
    std::string_view text;
    TransportKind kind;  // AnyTransport: no transport (DNS names)
};

// The rules of one document, prepared for matching.
class CompiledRules {
public:
    // Appends one rule to the shared tables. The presence of the target-hosts key alone chooses
    // the form: with it the host, port and application lists are read, without it the single kind,
    // pattern and port. The ranges in RuleHot are correct only because a rule's entries are
    // appended in one run, with begin taken before and end after.
    void add(const Dictionary &r) {
        RuleHot h;
        // Only a numeric false value disables a rule here; a missing or non-numeric entry leaves
        // it active for matching.
        if (const Value *enabled = r.find(proxykeys::kEnabled)) h.disabled = enabled->isNumber() && !enabled->boolValue();
        const std::string &transport = QMSString(r, proxykeys::kTransportProtocol);
        h.transport = transportKind(transport);
        if (h.transport == OtherTransport) h.transportText = exact(transport);
        h.currentForm = r.contains(proxykeys::kTargetHosts);
        if (h.currentForm) {
            addApplications(h, r);
            h.hostBegin = std::uint32_t(hosts_.size());
            if (const Array *list = r.array(proxykeys::kTargetHosts))
                for (const Value &v : *list)
                    if (v.isString()) {
                        // A malformed block still takes a slot, as Never. Without it the range
                        // could be empty, and an empty range accepts every host.
                        hosts_.push_back(hostPattern(*v.asString()));
                        noteHostPattern(h, hosts_.back(), *v.asString());
                    }
            h.hostEnd = std::uint32_t(hosts_.size());
            const Array *ports = r.array(proxykeys::kTargetPorts);
            // A missing or empty list means every port. A non-empty list whose texts all fail to
            // parse leaves no range and no everyPort, so the rule then matches no port.
            h.everyPort = !ports || ports->empty();
            h.portBegin = std::uint32_t(ports_.size());
            if (ports)
                for (const Value &v : *ports) {
                    const std::string &text = QMSString(v);
                    if (text == "*") h.everyPort = true;
                    std::uint16_t low = 0, high = 0;
                    // A text that is not a port or port range is dropped while the other entries
                    // of the list stay in force.
                    if (QMSParsePortRange(text, &low, &high)) ports_.emplace_back(low, high);
                }
            h.portEnd = std::uint32_t(ports_.size());
        } else {
            if (const Value *port = r.find(proxykeys::kPort)) {
                h.hasPort = true;
                // The conversion to 32 unsigned bits matches the type of a flow's port, so
                // olderMatches can compare the two directly.
                h.port = std::uint32_t(port->integerValue());
            }
            const std::string &kind = QMSString(r, proxykeys::kKind);
            std::string pattern = QMSASCIILowercase(QMSString(r, proxykeys::kPattern));
            if (kind == "any") {
                h.olderKind = OlderKind::Any;
            } else if (kind == "ip") {
                h.olderKind = OlderKind::IP;
                if (auto a = QMSParseIPAddressByColon(pattern)) {
                    h.olderAddressValid = true;
                    h.olderAddress = address(*a);
                }
            } else if (kind == "cidr") {
                h.olderKind = OlderKind::CIDR;
                Block b = Block::parse(pattern);
                if (b.valid) {
                    h.olderAddressValid = true;
                    h.olderAddress = address(b.network);
                    h.olderPrefix = std::uint8_t(b.prefix);
                }
            } else if (kind == "domain") {
                h.olderKind = OlderKind::Domain;
                // For "*.example.com" the stored text is ".example.com". Keeping the dot makes the
                // later suffix test stop at a label boundary, so "badexample.com" does not match.
                h.domainSuffix = pattern.starts_with("*.");
                h.olderDomain = exact(h.domainSuffix ? std::string_view(pattern).substr(1) : std::string_view(pattern));
            }
        }
        rules_.push_back(h);
    }

    std::size_t size() const { return rules_.size(); }
    const RuleHot &rule(std::size_t i) const { return rules_[i]; }

    bool matches(const RuleHot &h, const FlowHost &host, unsigned flowPort, std::string_view application,
                 const FlowTransport &flowTransport) const {
        return matchesFlow<true>(h, host, flowPort, application, flowTransport);
    }

    // Whether h names applications: it matches only some programs' flows.
    static bool dependsOnApplication(const RuleHot &h) {
        return h.currentForm && (!h.everyApplication || h.excludedEvery || h.excludedBegin != h.excludedEnd);
    }

    // matches, the application left out unless checkApplication.
    template <bool checkApplication>
    bool matchesFlow(const RuleHot &h, const FlowHost &host, unsigned flowPort, std::string_view application,
                     const FlowTransport &flowTransport) const {
        if (h.disabled) return false;
        // The transport is compared only when both sides name one. TCP and UDP compare by kind; as
        // soon as either side is something else the texts must be equal, because OtherTransport
        // stands for many different names.
        if (flowTransport.kind != AnyTransport && h.transport != AnyTransport) {
            if (h.transport == OtherTransport || flowTransport.kind == OtherTransport) {
                if (text(h.transportText) != flowTransport.text) return false;
            } else if (h.transport != flowTransport.kind) {
                return false;
            }
        }
        if (!h.currentForm) return olderMatches(h, host, flowPort);
        if (!portMatches(h, flowPort)) return false;
        if constexpr (checkApplication)
            if (dependsOnApplication(h) && !applicationMatches(h, application))
                return false;
        if (h.hostBegin != h.hostEnd) {
            const std::uint8_t kind = host.kind();
            // Both filters may let through a host that no pattern matches, but must not stop one
            // that a pattern would match. noteHostPattern has to keep that promise for each
            // pattern kind.
            if (!(h.hostKinds & kind)) return false;
            if (kind == kHostName && !(h.nameLastCharacters & host.lastCharacter())) return false;
            bool any = false;
            for (std::uint32_t i = h.hostBegin; i < h.hostEnd; ++i)
                if (hostMatches(hosts_[i], host)) {
                    any = true;
                    break;
                }
            if (!any) return false;
        }
        return true;
    }

    bool portMatches(const RuleHot &h, unsigned flowPort) const {
        if (h.everyPort) return true;
        for (std::uint32_t i = h.portBegin; i < h.portEnd; ++i)
            if (flowPort >= ports_[i].first && flowPort <= ports_[i].second) return true;
        return false;
    }

    // The inclusion list is tested first, then the exclusions. A flow with no known program fails
    // a rule that names programs, but passes one that only excludes some, since no exclusion can
    // be shown to apply to it. An excluded "*" turns away each known program.
    bool applicationMatches(const RuleHot &h, std::string_view application) const {
        if (!h.everyApplication) {
            if (application.empty()) return false;
            bool any = false;
            for (std::uint32_t i = h.appBegin; i < h.appEnd; ++i)
                if (globMatches(apps_[i], application)) {
                    any = true;
                    break;
                }
            if (!any) return false;
        }
        if (application.empty() || (h.excludedBegin == h.excludedEnd && !h.excludedEvery)) return true;
        if (h.excludedEvery) return false;
        for (std::uint32_t i = h.excludedBegin; i < h.excludedEnd; ++i)
            if (globMatches(apps_[i], application)) return false;
        return true;
    }

private:
    std::string_view text(const GlobRef &g) const { return std::string_view(arena_.data() + g.start, g.length); }

    // The first or last character is compared before the loop, because it settles most host names
    // at once. An empty literal is valid: the pattern "*" becomes a Suffix of length 0 and accepts
    // any text. The n == 0 test also keeps s[0] and s.back() from being read on an empty text.
    bool globMatches(const GlobRef &g, std::string_view s) const {
        const char *literal = arena_.data() + g.start;
        const std::size_t n = g.length;
        switch (g.kind) {
        case GlobRef::Exact:
            return s.size() == n && (n == 0 || (s[0] == g.first && sameBytes(s.data(), literal, n)));
        case GlobRef::Suffix:
            return s.size() >= n && (n == 0 || (s.back() == g.last && sameBytes(s.data() + s.size() - n, literal, n)));
        case GlobRef::Prefix:
            return s.size() >= n && (n == 0 || (s[0] == g.first && sameBytes(s.data(), literal, n)));
        case GlobRef::General: return QMSWildcardMatches(std::string_view(literal, n), s);
        }
        return false;
    }

    // Copies s into the arena and returns its position. glob also uses it to store the text of the
    // other kinds and then changes kind, so first and last describe the stored literal in each
    // case.
    GlobRef exact(std::string_view s) {
        GlobRef g;
        g.start = std::uint32_t(arena_.size());
        g.length = std::uint32_t(s.size());
        if (!s.empty()) {
            g.first = s.front();
            g.last = s.back();
        }
        arena_.append(s);
        return g;
    }

    // Picks a fast kind only when there is a single wildcard, a "*" at one end. "*a*", "a?" and
    // "**" all stay General and keep their whole text, wildcards included.
    GlobRef glob(std::string_view p) {
        size_t wild = p.find_first_of("*?");
        if (wild == std::string_view::npos) return exact(p);
        GlobRef g;
        if (p.front() == '*' && p.find_first_of("*?", 1) == std::string_view::npos) {
            g = exact(p.substr(1));
            g.kind = GlobRef::Suffix;
        } else if (p.back() == '*' && wild == p.size() - 1) {
            g = exact(p.substr(0, p.size() - 1));
            g.kind = GlobRef::Prefix;
        } else {
            g = exact(p);
            g.kind = GlobRef::General;
        }
        return g;
    }

    // Appends without looking for duplicates; the returned index stays valid because entries are
    // not removed or reordered.
    std::uint32_t address(const QMSIPAddress &a) {
        addresses_.push_back(a);
        return std::uint32_t(addresses_.size() - 1);
    }

    // Inclusions and exclusions share apps_, one run after the other. A "*" in either list is
    // turned into a flag and that list's globs are not stored. The entries are dereferenced as
    // strings unchecked, so this relies on QMSConditions returning either null or a list of
    // strings only.
    void addApplications(RuleHot &h, const Dictionary &r) {
        const Array *list = QMSConditions(r.find(proxykeys::kApplications));
        h.everyApplication = !list || list->empty();
        if (list)
            for (const Value &a : *list)
                if (*a.asString() == "*") h.everyApplication = true;
        h.appBegin = std::uint32_t(apps_.size());
        if (!h.everyApplication)
            for (const Value &a : *list) apps_.push_back(glob(*a.asString()));
        h.appEnd = std::uint32_t(apps_.size());
        h.excludedBegin = h.excludedEnd = std::uint32_t(apps_.size());
        if (const Array *excluded = QMSConditions(r.find(proxykeys::kExcludedApplications))) {
            for (const Value &a : *excluded)
                if (*a.asString() == "*") h.excludedEvery = true;
            if (!h.excludedEvery)
                for (const Value &a : *excluded) apps_.push_back(glob(*a.asString()));
            h.excludedEnd = std::uint32_t(apps_.size());
        }
    }

    // The order of the tests decides the meaning, and anything unrecognised ends as a lower-cased
    // wildcard. A text with "/" is taken as a block for good, while a "-" only counts when both
    // ends parse as a range: "my-host.example" falls through and stays a name pattern.
    HostRef hostPattern(std::string_view pattern) {
        HostRef p;
        QMSIPAddress low, high;
        if (pattern == "*") {
            p.kind = HostRef::Any;
        } else if (caseInsensitiveEquals(pattern, "%ComputerName%")) {
            p.kind = HostRef::ComputerName;
        } else if (caseInsensitiveEquals(pattern, "%SimpleHostnames%")) {
            p.kind = HostRef::SimpleHostnames;
        } else if (auto wildcard = QMSIPv4WildcardCIDR(pattern)) {
            setBlock(p, Block::parse(*wildcard));
        } else if (pattern.find('/') != std::string_view::npos) {
            setBlock(p, Block::parse(pattern));
        } else if (pattern.find('-') != std::string_view::npos && QMSParseIPRange(pattern, &low, &high)) {
            p.kind = HostRef::Range;
            p.address = address(low);
            p.address2 = address(high);
            // The range text is also kept as a glob, so a host spelled exactly like the pattern
            // matches as well.
            p.glob = glob(QMSASCIILowercase(pattern));
        } else if (auto a = QMSParseIPAddressByColon(pattern)) {
            p.kind = HostRef::Address;
            p.address = address(*a);
        } else {
            p.kind = HostRef::Wildcard;
            p.glob = glob(QMSASCIILowercase(pattern));
        }
        return p;
    }

    // Records which hosts the pattern can possibly match, for the cheap rejects.
    void noteHostPattern(RuleHot &h, const HostRef &p, std::string_view text) const {
        switch (p.kind) {
        case HostRef::Any:
            h.hostKinds = kHostAll;
            h.nameLastCharacters = kAllCharacters;
            return;
        case HostRef::ComputerName:
        case HostRef::SimpleHostnames:
            h.hostKinds |= kHostName;
            h.nameLastCharacters = kAllCharacters;
            return;
        case HostRef::InBlock:
        case HostRef::Address:
            h.hostKinds |= addresses_[p.address].family == kFamilyIPv4 ? kHostIPv4 : kHostIPv6;
            return;
        case HostRef::Range:
        case HostRef::Wildcard: {
            // A range text contains "-", which rules out both address families in the loop below,
            // so the address kinds must be set separately for the numeric comparison.
            if (p.kind == HostRef::Range) h.hostKinds |= kHostIPv4 | kHostIPv6;
            // A text pattern matches a name; it matches an address text only when every
            // character could occur in one.
            bool v4 = true, v6 = true;
            for (char c : text) {
                bool digit = c >= '0' && c <= '9', wild = c == '*' || c == '?';
                if (!digit && !wild && c != '.') v4 = false;
                // text is the pattern as written in the document, not the lowered copy in the
                // arena, so upper-case hexadecimal digits have to be folded here.
                char l = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
                if (!digit && !wild && c != '.' && c != ':' && !(l >= 'a' && l <= 'f')) v6 = false;
            }
            h.hostKinds |= kHostName | (v4 ? kHostIPv4 : 0) | (v6 ? kHostIPv6 : 0);
            // Prefix and General patterns can end in anything, and an empty literal has no last
            // character. These set all bits, which switches the name filter off for the whole
            // rule.
            bool fixesLast = (p.glob.kind == GlobRef::Exact || p.glob.kind == GlobRef::Suffix) && p.glob.length > 0;
            h.nameLastCharacters |= fixesLast ? characterBit(p.glob.last) : kAllCharacters;
            return;
        }
        case HostRef::Never: return;
        }
    }

    // The block's network goes to the address table. A block that failed to parse becomes Never,
    // so hostMatches cannot reach an address index that was not set.
    void setBlock(HostRef &p, const Block &b) {
        if (!b.valid) {
            p.kind = HostRef::Never;
            return;
        }
        p.kind = HostRef::InBlock;
        p.address = address(b.network);
        p.prefix = std::uint8_t(b.prefix);
    }

    bool hostMatches(const HostRef &p, const FlowHost &host) const {
        switch (p.kind) {
        case HostRef::Any: return true;
        case HostRef::ComputerName: return !host.current4 && !host.current6 && QMSComputerNameMatches(host.current);
        case HostRef::SimpleHostnames:
            // The host has already lost its outer dots, so "printer." counts as a simple name. The
            // colon in the search keeps IPv6 texts out.
            return !host.current.empty() && host.current.find_first_of(".:") == std::string_view::npos;
        case HostRef::InBlock: {
            const QMSIPAddress &network = addresses_[p.address];
            const auto &a = host.currentIn(network.family);
            return a && inBlock(*a, network, p.prefix);
        }
        case HostRef::Range: {
            const QMSIPAddress &low = addresses_[p.address], &high = addresses_[p.address2];
            const auto &a = host.currentIn(low.family);
            if (a && std::memcmp(a->bytes.data(), low.bytes.data(), a->length()) >= 0 &&
                std::memcmp(a->bytes.data(), high.bytes.data(), a->length()) <= 0)
                return true;
            return globMatches(p.glob, host.current);
        }
        case HostRef::Address: {
            const QMSIPAddress &want = addresses_[p.address];
            const auto &a = host.currentIn(want.family);
            return a && addressesEqual(*a, want);
        }
        case HostRef::Wildcard: return globMatches(p.glob, host.current);
        case HostRef::Never: return false;
        }
        return false;
    }

    // Uses the older trimming of the host throughout. An "ip" or "cidr" rule whose pattern did not
    // parse keeps its kind but matches nothing.
    bool olderMatches(const RuleHot &h, const FlowHost &host, unsigned flowPort) const {
        if (h.hasPort && h.port != flowPort) return false;
        switch (h.olderKind) {
        case OlderKind::Any: return true;
        case OlderKind::IP: {
            if (!h.olderAddressValid) return false;
            const QMSIPAddress &want = addresses_[h.olderAddress];
            const auto &a = host.olderIn(want.family);
            return a && addressesEqual(*a, want);
        }
        case OlderKind::CIDR: {
            if (!h.olderAddressValid) return false;
            const QMSIPAddress &network = addresses_[h.olderAddress];
            const auto &a = host.olderIn(network.family);
            return a && inBlock(*a, network, h.olderPrefix);
        }
        case OlderKind::Domain: {
            std::string_view domain = text(h.olderDomain);
            // The host must be longer than the stored suffix. "a.example.com" has 13 characters
            // against 12 for ".example.com" and matches; "example.com" has 11 and does not, so
            // "*." leaves out the domain itself.
            if (h.domainSuffix) return host.older.size() > domain.size() && host.older.ends_with(domain);
            return host.older == domain;
        }
        case OlderKind::Never: return false;
        }
        return false;
    }

    std::vector<RuleHot> rules_;
    std::vector<HostRef> hosts_;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> ports_;
    std::vector<GlobRef> apps_;
    std::vector<QMSIPAddress> addresses_;
    std::string arena_;
};

// What a matched rule decides; read only after a match.
struct RuleOutcome {
    std::string_view action;  // the rule's action text
    bool isDirectOrDeny = false;
    std::string_view displayName;
    QMSInlineList<const Dictionary *, 17> flowProxies;
    double failoverTimeout = kNoFailoverTimeoutSeconds;
    bool restrictedToPorts = false;  // skipped by DNS-name decisions
    bool dnsRouteGlobal = false;
    QMSInlineList<std::string_view, 17> dnsProxyIDs;
    bool dnsCacheEnabled = true;
    bool dnsRedirectCandidate = false;  // UDP port 53 to the DNS engine
};

// With duplicate IDs the first proxy in the list wins. The result points into proxies, and null
// means that no entry has this ID. The search is linear, which is acceptable because it runs while
// a rule set is built and not for each decision.
const Dictionary *firstProxyWithID(const Array *proxies, std::string_view id) {
    if (!proxies) return nullptr;
    for (const Value &v : *proxies) {
        const Dictionary *p = v.asDictionary();
        if (p && QMSString(*p, proxykeys::kID) == id) return p;
    }
    return nullptr;
}

// Resolves everything a match may need in advance. Flow proxies come out in order of use, the
// rule's own proxy first and then its fallbacks; IDs without a proxy are skipped. The DNS list
// keeps the plain IDs, including those that were not found.
RuleOutcome ruleOutcome(const Dictionary &r, const RuleHot &h, const Array *proxies) {
    RuleOutcome c;
    c.action = QMSString(r, proxykeys::kAction);
    c.isDirectOrDeny = c.action == kRuleActionDirect || c.action == kRuleActionDeny;
    c.displayName = QMSRuleDisplayName(r);
    // Recorded for decisionForDNSName, which has no port to compare and so passes over rules that
    // depend on one.
    c.restrictedToPorts = h.currentForm ? !h.everyPort : h.hasPort;
    const std::string &proxyID = QMSString(r, proxykeys::kProxyID);
    const bool failover = QMSBool(r, proxykeys::kFailoverEnabled);
    const Array *fallbacks = r.array(proxykeys::kFallbackProxyIDs);
    if (!c.isDirectOrDeny) {
        if (const Dictionary *p = firstProxyWithID(proxies, proxyID)) c.flowProxies.push_back(p);
        if (failover && fallbacks)
            for (const Value &f : *fallbacks)
                if (f.isString())
                    if (const Dictionary *p = firstProxyWithID(proxies, *f.asString())) c.flowProxies.push_back(p);
        if (failover) {
            const Value *timeout = r.find(proxykeys::kFailoverTimeoutSeconds);
            // With failover on, a missing or non-numeric timeout falls back to the default. With
            // failover off the field keeps its initial "no failover" value.
            c.failoverTimeout = (timeout && timeout->isNumber()) ? timeout->doubleValue() : kDefaultFailoverTimeoutSeconds;
        }
    }
    c.dnsRouteGlobal = QMSString(r, proxykeys::kDNSRoute) == kDNSRouteGlobalProvider;
    c.dnsProxyIDs.push_back(proxyID);
    if (failover && fallbacks)
        for (const Value &f : *fallbacks) c.dnsProxyIDs.push_back(QMSString(f));
    c.dnsCacheEnabled = QMSBool(r, proxykeys::kDNSCacheEnabled, true);
    // Marks rules that can send a program's port 53 traffic to the DNS engine. The enabled flag
    // must be present and true here, whereas matching treats a missing flag as on.
    c.dnsRedirectCandidate =
        c.action == kRuleActionProxy && QMSBool(r, proxykeys::kEnabled, false) && h.currentForm && h.everyPort;
    return c;
}

struct ProtectedEndpoint {
    std::int64_t port = 0;
    std::string host;  // lower-cased, trimmed of ".", "[" and "]"
    std::vector<std::string> addresses;
};

struct DNSNamePolicy {
    bool localhost = true, computerName = true, simpleHostnames = true, localDomains = true;
    bool include = false;
    std::vector<std::string> exact;
    std::vector<std::string> suffixes;  // from "*.": the text from the "."

    // Appends to the two lists without clearing them, so it is meant to be called once on a fresh
    // policy.
    void set(const Dictionary &d) {
        localhost = QMSBool(d, proxykeys::kDNSLocalhost, true);
        computerName = QMSBool(d, proxykeys::kDNSComputerName, true);
        simpleHostnames = QMSBool(d, proxykeys::kDNSSimpleHostnames, true);
        localDomains = QMSBool(d, proxykeys::kDNSLocalDomains, true);
        include = QMSString(d, proxykeys::kDNSListMode) == kDNSListModeInclude;
        if (const Array *patterns = d.array(proxykeys::kDNSListPatterns))
            for (const Value &p : *patterns) {
                const std::string &s = QMSString(p);
                // Only a leading "*." has a special meaning; any other pattern is compared as a
                // whole. Patterns are stored as written, while shouldProxy compares them with a
                // lower-cased name.
                if (s.starts_with("*.")) suffixes.push_back(s.substr(1));
                else exact.push_back(s);
            }
    }

    // The built-in exceptions come before the list, so a listed name can still be refused by them.
    // In include mode only listed names are proxied; otherwise the list names what is left out. A
    // name that consists only of dots is not proxied.
    bool shouldProxy(std::string_view name) const {
        LoweredText lowered(name);
        std::string_view n = lowered.view();
        while (!n.empty() && n.back() == '.') n.remove_suffix(1);
        if (n.empty()) return false;
        // These are the DNS-SD queries that ask, under the reverse zone of a local address, which
        // domains to browse, for example "b._dns-sd._udp.0.2.0.192.in-addr.arpa". Both parts must
        // be present; an ordinary reverse lookup goes on to the tests below.
        if (n.find("._dns-sd._udp.") != std::string_view::npos &&
            (n.ends_with(".in-addr.arpa") || n.ends_with(".ip6.arpa")))
            return false;
        if (localhost && (n == "localhost" || n.ends_with(".localhost"))) return false;
        if (simpleHostnames && n.find('.') == std::string_view::npos) return false;
        if (localDomains && n.ends_with(".local")) return false;
        if (computerName && QMSComputerNameMatches(n)) return false;
        bool listed = false;
        for (const std::string &e : exact)
            if (e == n) listed = true;
        if (!listed)
            for (const std::string &s : suffixes)
                if (n.size() > s.size() && n.ends_with(s)) {
                    listed = true;
                    break;
                }
        return include ? listed : !listed;
    }
};

// The installed tree of our programs, its folders' links resolved as an executable's path shows
// them (the programs themselves stay as named: a link there is not our program).
std::string ownPrefix() {
    static std::mutex mutex;
    static std::string prefix, resolved;
    const std::string current = foundation::Bundle::main().prefix();
    std::lock_guard lock(mutex);
    if (current != prefix || resolved.empty()) {
        std::error_code error;
        std::filesystem::path path = std::filesystem::weakly_canonical(current.empty() ? "/" : current, error);
        prefix = current;
        resolved = error ? current : path.string();
        while (resolved.size() > 1 && resolved.back() == '/') resolved.pop_back();
    }
    return resolved;
}

// Whether path is the executable of one of our programs: the application and the command-line
// tool in bin/, the helpers and the extensions.
bool ownExecutable(std::string_view path) {
    const std::string prefix = ownPrefix();
    // The character after the prefix must be a slash: with prefix "/opt/a", the path
    // "/opt/ab/bin/tgcli" has 'b' there and is refused. The size test comes first so that this
    // character exists.
    if (path.size() <= prefix.size() + 1 || path.substr(0, prefix.size()) != prefix || path[prefix.size()] != '/') return false;
    const std::string_view rest = path.substr(prefix.size() + 1);
    return rest == "bin/tallowgate" || rest == "bin/tgcli" || rest.starts_with("libexec/tallowgate/") ||
           rest.starts_with("lib/tallowgate/extensions/");
}

// Our own programs, by their identifiers, or as a diverted flow names them: by the desktop ID of
// the application or by the executable's path.
bool ownApplication(std::string_view application) {
    if (application == kOwnApplicationIdentifier || application == kOwnExtensionIdentifier ||
        application == kOwnCommandLineToolIdentifier)
        return true;
    // The rest after the identifier must be exactly ".desktop", so longer identifiers that merely
    // begin with ours do not count.
    if (application.starts_with(kOwnApplicationIdentifier) && application.substr(std::strlen(kOwnApplicationIdentifier)) == ".desktop")
        return true;
    return application.starts_with('/') && ownExecutable(application);
}

RuleDecision fixedDecision(std::string_view action, std::string_view ruleName) {
    RuleDecision d;
    d.action = action;
    d.ruleName = ruleName;
    return d;
}

// ---- Computer names ----

struct ComputerNameCache {
    std::vector<std::string> names;  // each name N, N + ".local" and N's first label
    double expiry = 0;
    bool built = false;
    std::optional<std::vector<std::string>> override;
};

ComputerNameCache &computerNameCache() {
    static ComputerNameCache cache;
    return cache;
}

// Called while QMSComputerNameMatches holds the class lock. Empty names are left out and
// duplicates are kept, which does no harm in a list that is only searched.
std::vector<std::string> systemComputerNames() {
    std::vector<std::string> names;
    // The local host name is known to the application's responder; the extension reads what the
    // application shared.
    for (const std::string &name : {sys::ComputerName::hostName(), sys::ComputerName::localHostName(),
                                    QMSProxyConfiguration::localHostName(), sys::ComputerName::current()})
        if (!name.empty()) names.push_back(QMSASCIILowercase(name));
    return names;
}

}  // namespace

// ---- Free functions ----

bool QMSWildcardMatches(std::string_view pattern, std::string_view text) {
    size_t t = 0, p = 0;
    size_t star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++t;
            ++p;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star == std::string_view::npos) {
            return false;
        } else {
            t = ++mark;
            p = star + 1;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool QMSApplicationMatches(const Array &patterns, std::string_view application) {
    if (patterns.empty()) return true;
    // "*" is looked for before the empty-application test, so a flow whose program is unknown
    // matches an empty list or "*" and nothing else.
    for (const Value &p : patterns)
        if (QMSString(p) == "*") return true;
    if (application.empty()) return false;
    for (const Value &p : patterns)
        if (QMSWildcardMatches(QMSString(p), application)) return true;
    return false;
}

// Compiles the rule only to reuse applicationMatches, and ignores its hosts, ports, transport and
// enabled state. A rule of the older form has no application lists and matches each program.
bool QMSRuleApplicationMatches(const Dictionary &rule, std::string_view application) {
    CompiledRules compiled;
    compiled.add(rule);
    return compiled.applicationMatches(compiled.rule(0), application);
}

// The cached names are compared as they are, so callers pass a lower-cased name without outer
// dots. An address is refused before the lock is taken. The list is rebuilt on the first call and
// when 60 seconds have passed on the uptime clock, so a renamed computer can keep its old name
// here for up to a minute.
bool QMSComputerNameMatches(std::string_view name) {
    if (name.empty() || QMSValidIPAddress(name)) return false;
    std::lock_guard lock(QMSProxyConfiguration::classLock());
    ComputerNameCache &cache = computerNameCache();
    double now = foundation::uptime();
    if (!cache.built || now >= cache.expiry) {
        std::vector<std::string> base = cache.override ? *cache.override : systemComputerNames();
        cache.names.clear();
        for (const std::string &n : base) {
            if (n.empty()) continue;
            cache.names.push_back(n);
            cache.names.push_back(n + ".local");
            // Without a dot, find returns npos and the whole name is kept. "mac.example" adds
            // "mac.example", "mac.example.local" and "mac".
            cache.names.push_back(n.substr(0, n.find('.')));
        }
        cache.built = true;
        cache.expiry = now + 60;
    }
    for (const std::string &n : cache.names)
        if (n == name) return true;
    return false;
}

void QMSSetComputerNamesForTesting(std::optional<std::vector<std::string>> names) {
    std::lock_guard lock(QMSProxyConfiguration::classLock());
    ComputerNameCache &cache = computerNameCache();
    cache.override = std::move(names);
    // Forces a rebuild at the next lookup instead of waiting for the expiry. Passing nothing
    // brings the system's names back in the same way.
    cache.built = false;
}

bool QMSIsOwnApplication(std::string_view application) { return ownApplication(application); }

// Takes the first of name, pattern and shortened ID that is not empty. The result is a view into
// the rule, so the rule must outlive it.
std::string_view QMSRuleDisplayName(const Dictionary &rule) {
    const std::string &name = QMSString(rule, proxykeys::kName);
    if (!name.empty()) return name;
    const std::string &pattern = QMSString(rule, proxykeys::kPattern);
    if (!pattern.empty()) return pattern;
    std::string_view id = QMSString(rule, proxykeys::kID);
    // The first 8 characters, counted in UTF-16 units without splitting a character.
    size_t units = 0, i = 0;
    while (i < id.size()) {
        auto c = static_cast<unsigned char>(id[i]);
        // The lead byte gives the length of a UTF-8 sequence, and a four-byte one counts as two
        // units. After seven ASCII letters such a character would make 9 units and is left out
        // whole. A stray byte counts as one character, and the min below keeps a cut-off last
        // sequence inside the text.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        size_t width = len == 4 ? 2 : 1;
        if (units + width > 8) break;
        units += width;
        i = std::min(id.size(), i + len);
    }
    return id.substr(0, i);
}

// Compiles the rule for this single question. Code that asks many questions about the same rules
// should keep a QMSProxyRuleSet instead.
bool QMSRuleMatches(const Dictionary &rule, std::string_view host, unsigned port, std::string_view application,
                    std::string_view transportProtocol) {
    CompiledRules compiled;
    compiled.add(rule);
    FlowHost flowHost(host);
    return compiled.matches(compiled.rule(0), flowHost, port, application, FlowTransport(transportProtocol));
}

// Answers the same question as Impl::endpointMatches, straight from a configuration without
// building a rule set. A change to the comparison has to be made in both.
bool QMSInfrastructureEndpointMatches(std::string_view host, unsigned port, const Dictionary &configuration) {
    if (port == 0 || host.empty()) return false;
    FlowHost flowHost(host);
    const Array *endpoints = configuration.array(proxykeys::kProtectedEndpoints);
    if (!endpoints) return false;
    for (const Value &e : *endpoints) {
        const Dictionary *endpoint = e.asDictionary();
        if (!endpoint) continue;
        const Value *p = endpoint->find(proxykeys::kPort);
        if (!p || std::int64_t(std::uint32_t(p->integerValue())) != std::int64_t(port)) continue;
        LoweredText endpointHost(QMSString(*endpoint, proxykeys::kHost));
        if (trimSet(endpointHost.view(), ".[]") == flowHost.current) return true;
        if (const Array *addresses = endpoint->array(proxykeys::kAddresses))
            for (const Value &a : *addresses)
                if (QMSASCIILowercase(QMSString(a)) == flowHost.current) return true;
    }
    return false;
}

// ---- RuleDecision ----

Dictionary RuleDecision::dictionary() const {
    Dictionary d;
    d.set(decisionkeys::kAction, Value(action));
    if (hasRuleName && action != kRuleActionInvalid) d.set(decisionkeys::kRuleName, Value(ruleName));
    if (!proxies.empty()) {
        Array list;
        for (size_t i = 0; i < proxies.size(); ++i) list.emplace_back(*proxies[i]);
        d.set(decisionkeys::kProxy, Value(*proxies[0]));
        d.set(decisionkeys::kProxies, Value(std::move(list)));
        double t = failoverTimeoutSeconds;
        // Whole seconds are written as an integer, so 5.0 becomes 5 while 2.5 stays a
        // floating-point value. The finite and size tests come before the cast because converting
        // a value outside the integer's range is undefined.
        if (std::isfinite(t) && t == std::trunc(t) && std::fabs(t) < 1e15)
            d.set(decisionkeys::kFailoverTimeoutSeconds, Value(std::int64_t(t)));
        else
            d.set(decisionkeys::kFailoverTimeoutSeconds, Value(t));
    }
    if (!dnsRoute.empty()) d.set(decisionkeys::kDNSRoute, Value(dnsRoute));
    if (hasProxyIDs) {
        Array ids;
        for (size_t i = 0; i < proxyIDs.size(); ++i) ids.emplace_back(proxyIDs[i]);
        d.set(decisionkeys::kProxyIDs, Value(std::move(ids)));
    }
    if (hasDNSCacheEnabled) d.set(decisionkeys::kDNSCacheEnabled, Value(dnsCacheEnabled));
    return d;
}

// ---- QMSProxyRuleSet ----

struct QMSProxyRuleSet::Impl {
    Dictionary document;
    CompiledRules rules;
    // Entry i belongs to rule i. The two lists must grow together, because matches are found in
    // one and answered from the other.
    std::vector<RuleOutcome> outcomes;  // parallel to rules
    std::vector<ProtectedEndpoint> endpoints;
    bool proxySystemDNS = false;
    bool dnsModeProxy = false;
    bool requiresDNSProxy = false;
    std::string_view defaultAction;
    bool defaultIsDirectOrDeny = false;
    QMSInlineList<const Dictionary *, 17> defaultProxies;
    std::string_view defaultProxyID;
    DNSNamePolicy dnsPolicy;

    // Port 0 is refused first, which also keeps an endpoint without a port, stored as 0, from
    // matching. Host and addresses are compared as lower-cased text, not as parsed addresses.
    bool endpointMatches(const FlowHost &host, unsigned port) const {
        if (port == 0 || host.lowered.view().empty()) return false;
        for (const ProtectedEndpoint &e : endpoints) {
            if (e.port != std::int64_t(port)) continue;
            if (e.host == host.current) return true;
            for (const std::string &a : e.addresses)
                if (a == host.current) return true;
        }
        return false;
    }

    // The returned pointer refers to outcomes, which no longer grows after construction. Null
    // means that the default action applies.
    const RuleOutcome *firstMatch(const FlowHost &host, unsigned port, std::string_view application,
                                  const FlowTransport &transport) const {
        for (std::size_t i = 0, n = rules.size(); i < n; ++i)
            if (rules.matches(rules.rule(i), host, port, application, transport)) return &outcomes[i];
        return nullptr;
    }

    // Whether flowDecision is DIRECT for every application: the first rule that matches the flow
    // whatever its program decides (a rule that names programs before it makes the answer no).
    bool directForEveryApplication(const FlowHost &host, unsigned port, const FlowTransport &transport) const {
        if (endpointMatches(host, port)) return true;
        for (std::size_t i = 0, n = rules.size(); i < n; ++i) {
            const RuleHot &h = rules.rule(i);
            if (!rules.matchesFlow<false>(h, host, port, {}, transport)) continue;
            return !CompiledRules::dependsOnApplication(h) && outcomes[i].action == kRuleActionDirect;
        }
        return defaultAction == kRuleActionDirect;
    }

    RuleDecision flowDecision(const FlowHost &host, unsigned port, std::string_view application,
                              const FlowTransport &transport) const {
        // The fixed exceptions must come before the rules, so that a catch-all proxy rule cannot
        // capture our own traffic or the connections to protected endpoints.
        if (ownApplication(application)) return fixedDecision(kRuleActionDirect, kRuleNameSystemDirect);
        if (endpointMatches(host, port)) return fixedDecision(kRuleActionDirect, kRuleNameSystemDirect);
        if (application == kSystemDNSServiceIdentifier && (port == 53 || port == 853 || port == 443) &&
            !proxySystemDNS)
            return fixedDecision(kRuleActionDirect, kEmpty);
        const RuleOutcome *rule = firstMatch(host, port, application, transport);
        std::string_view action = rule ? rule->action : defaultAction;
        std::string_view ruleName = rule ? rule->displayName : kEmpty;
        bool directOrDeny = rule ? rule->isDirectOrDeny : defaultIsDirectOrDeny;
        if (directOrDeny) return fixedDecision(action, ruleName);
        const auto &list = rule ? rule->flowProxies : defaultProxies;
        RuleDecision d;
        // Neither the rule nor the default action led to a known proxy. The flow is reported as
        // invalid, without a rule name, and does not fall through to a later rule or a direct
        // connection.
        if (list.empty()) {
            d.action = kRuleActionInvalid;
            d.hasRuleName = false;
            return d;
        }
        d.action = kRuleActionProxy;
        d.ruleName = ruleName;
        d.proxies = list;
        d.failoverTimeoutSeconds = rule ? rule->failoverTimeout : kNoFailoverTimeoutSeconds;
        return d;
    }
};

QMSProxyRuleSet::QMSProxyRuleSet(Dictionary document) : impl_(std::make_unique<Impl>()) {
    Impl &s = *impl_;
    // The document is moved into its final place before anything is compiled, because the
    // outcomes, default proxies and views below point into s.document and not into the argument.
    s.document = std::move(document);
    const Dictionary &d = s.document;
    const Array *proxies = d.array(proxykeys::kProxies);
    if (const Array *rules = d.array(proxykeys::kRules)) {
        s.outcomes.reserve(rules->size());
        // Entries that are not dictionaries are skipped in both lists at once, which keeps rules
        // and outcomes parallel.
        for (const Value &r : *rules)
            if (const Dictionary *rule = r.asDictionary()) {
                s.rules.add(*rule);
                s.outcomes.push_back(ruleOutcome(*rule, s.rules.rule(s.rules.size() - 1), proxies));
            }
    }
    if (const Array *endpoints = d.array(proxykeys::kProtectedEndpoints))
        for (const Value &e : *endpoints) {
            const Dictionary *endpoint = e.asDictionary();
            if (!endpoint) continue;
            ProtectedEndpoint pe;
            const Value *port = endpoint->find(proxykeys::kPort);
            pe.port = port ? std::int64_t(std::uint32_t(port->integerValue())) : 0;
            // trimSet returns a view into the temporary lower-cased text, so the copy into a
            // string has to happen within this same expression.
            pe.host = std::string(trimSet(QMSASCIILowercase(QMSString(*endpoint, proxykeys::kHost)), ".[]"));
            if (const Array *addresses = endpoint->array(proxykeys::kAddresses))
                for (const Value &a : *addresses) pe.addresses.push_back(QMSASCIILowercase(QMSString(a)));
            s.endpoints.push_back(std::move(pe));
        }
    s.proxySystemDNS = QMSBool(d, proxykeys::kProxySystemDNSConnections);
    s.dnsModeProxy = QMSString(d, proxykeys::kDNSMode) == kDNSModeProxy;
    s.requiresDNSProxy = QMSProxyConfiguration::requiresDNSProxyForRuleRouting(d);
    s.defaultAction = QMSString(d, proxykeys::kDefaultAction);
    s.defaultIsDirectOrDeny = s.defaultAction == kRuleActionDirect || s.defaultAction == kRuleActionDeny;
    s.defaultProxyID = QMSString(d, proxykeys::kDefaultProxyID);
    if (const Dictionary *p = firstProxyWithID(proxies, s.defaultProxyID)) s.defaultProxies.push_back(p);
    s.dnsPolicy.set(d);
}

QMSProxyRuleSet::~QMSProxyRuleSet() = default;

const Dictionary &QMSProxyRuleSet::document() const { return impl_->document; }

RuleDecision QMSProxyRuleSet::decisionForHost(std::string_view host, unsigned port, std::string_view application) const {
    // A caller that gives no transport is treated as TCP, so rules limited to UDP do not apply.
    return decisionForHost(host, port, application, "TCP");
}

RuleDecision QMSProxyRuleSet::decisionForHost(std::string_view host, unsigned port, std::string_view application,
                                              std::string_view transportProtocol) const {
    FlowHost flowHost(host);
    return impl_->flowDecision(flowHost, port, application, FlowTransport(transportProtocol));
}

bool QMSProxyRuleSet::isDirectForEveryApplication(std::string_view host, unsigned port,
                                                  std::string_view transportProtocol) const {
    FlowHost flowHost(host);
    return impl_->directForEveryApplication(flowHost, port, FlowTransport(transportProtocol));
}

// Port 53 gets special treatment because the flow's host is a resolver and not the site the
// program wants. A direct or deny rule for the resolver wins first, then the program's rules are
// consulted, and finally a flow that would go to a proxy is handed to the DNS engine instead.
// Other ports take the ordinary path.
RuleDecision QMSProxyRuleSet::decisionForUDPHost(std::string_view host, unsigned port,
                                                 std::string_view application) const {
    const Impl &s = *impl_;
    FlowHost flowHost(host);
    if (ownApplication(application) || s.endpointMatches(flowHost, port))
        return fixedDecision(kRuleActionDirect, kRuleNameSystemDirect);
    const FlowTransport udp("UDP");
    if (port != 53) return s.flowDecision(flowHost, port, application, udp);
    if (const RuleOutcome *first = s.firstMatch(flowHost, 53, application, udp))
        if (first->isDirectOrDeny) return fixedDecision(first->action, first->displayName);
    bool consultRules = !application.empty() && (s.dnsModeProxy || s.requiresDNSProxy) && host != "127.0.0.1" &&
                        host != "::1";
    if (consultRules) {
        for (std::size_t i = 0; i < s.rules.size(); ++i)
            if (s.outcomes[i].dnsRedirectCandidate && s.rules.applicationMatches(s.rules.rule(i), application))
                return fixedDecision(kRuleActionDNS, kRuleNameDNS);
    }
    RuleDecision d = s.flowDecision(flowHost, 53, application, udp);
    if (d.action == kRuleActionProxy) return fixedDecision(kRuleActionDNS, kRuleNameDNS);
    return d;
}

// Matches the name as a host with port 0 and no transport, so transport limits in rules do not
// count. The answer carries proxy IDs or the global route, not proxy dictionaries, and IDs without
// a proxy are not turned into an invalid decision here.
RuleDecision QMSProxyRuleSet::decisionForDNSName(std::string_view name, std::string_view application) const {
    const Impl &s = *impl_;
    if (ownApplication(application)) return fixedDecision(kRuleActionDirect, kRuleNameSystemDirect);
    FlowHost flowHost(name);
    const FlowTransport none(kEmpty);
    for (std::size_t i = 0; i < s.rules.size(); ++i) {
        const RuleOutcome &r = s.outcomes[i];
        // Comparing with port 0 would be meaningless for these rules, so the search goes on to the
        // next one.
        if (r.restrictedToPorts) continue;
        if (!s.rules.matches(s.rules.rule(i), flowHost, 0, application, none)) continue;
        RuleDecision d = fixedDecision(r.action, r.displayName);
        if (r.action == kRuleActionProxy) {
            if (r.dnsRouteGlobal) {
                d.dnsRoute = kDNSRouteGlobalProvider;
            } else {
                d.hasProxyIDs = true;
                d.proxyIDs = r.dnsProxyIDs;
                d.dnsRoute = kDNSRouteRuleProxy;
            }
            d.hasDNSCacheEnabled = true;
            d.dnsCacheEnabled = r.dnsCacheEnabled;
        }
        return d;
    }
    // The default action has no fallbacks, global route or cache switch of its own: a proxy
    // default gives the one default ID, with caching on.
    RuleDecision d = fixedDecision(s.defaultAction, kEmpty);
    if (s.defaultAction == kRuleActionProxy) {
        d.dnsRoute = kDNSRouteRuleProxy;
        d.hasProxyIDs = true;
        d.proxyIDs.push_back(s.defaultProxyID);
        d.hasDNSCacheEnabled = true;
        d.dnsCacheEnabled = true;
    }
    return d;
}

bool QMSProxyRuleSet::shouldProxyDNSName(std::string_view name) const { return impl_->dnsPolicy.shouldProxy(name); }

bool QMSProxyRuleSet::requiresDNSProxyForRuleRouting() const { return impl_->requiresDNSProxy; }

// ---- Class-level entry points ----

Dictionary QMSProxyRuleEngine::decisionForHost(std::string_view host, unsigned port, std::string_view application,
                                               const Dictionary &configuration) {
    // The temporary rule set lives until the end of this expression, long enough for dictionary()
    // to copy what the decision points to. Each call copies and compiles the whole configuration,
    // as the other entry points here do.
    return QMSProxyRuleSet(configuration).decisionForHost(host, port, application).dictionary();
}

Dictionary QMSProxyRuleEngine::decisionForHost(std::string_view host, unsigned port, std::string_view application,
                                               std::string_view transportProtocol, const Dictionary &configuration) {
    return QMSProxyRuleSet(configuration).decisionForHost(host, port, application, transportProtocol).dictionary();
}

Dictionary QMSProxyRuleEngine::decisionForUDPHost(std::string_view host, unsigned port, std::string_view application,
                                                  const Dictionary &configuration) {
    return QMSProxyRuleSet(configuration).decisionForUDPHost(host, port, application).dictionary();
}

Dictionary QMSProxyRuleEngine::decisionForDNSName(std::string_view name, std::string_view application,
                                                  const Dictionary &configuration) {
    return QMSProxyRuleSet(configuration).decisionForDNSName(name, application).dictionary();
}

// Builds the policy for each call; a rule set keeps the same policy ready and gives the same
// answer.
bool QMSProxyConfiguration::shouldProxyDNSName(std::string_view name, const Dictionary &configuration) {
    DNSNamePolicy policy;
    policy.set(configuration);
    return policy.shouldProxy(name);
}

// True when the default action is PROXY or at least one enabled PROXY rule does not use the global
// DNS route. A rule without an enabled flag does not count. The rule set stores the result, and
// decisionForUDPHost uses it to consult the rules on port 53 even when the DNS mode is not proxy.
bool QMSProxyConfiguration::requiresDNSProxyForRuleRouting(const Dictionary &configuration) {
    if (QMSString(configuration, proxykeys::kDefaultAction) == kRuleActionProxy) return true;
    const Array *rules = configuration.array(proxykeys::kRules);
    if (!rules) return false;
    for (const Value &v : *rules) {
        const Dictionary *r = v.asDictionary();
        if (!r) continue;
        if (QMSBool(*r, proxykeys::kEnabled, false) && QMSString(*r, proxykeys::kAction) == kRuleActionProxy &&
            QMSString(*r, proxykeys::kDNSRoute) != kDNSRouteGlobalProvider)
            return true;
    }
    return false;
}
