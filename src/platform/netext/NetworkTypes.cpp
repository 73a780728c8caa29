/*
 * Converts the values that describe intercepted flows and proxy configuration to dictionaries and
 * back, and decides which outbound flows a proxy claims. Nested values encode themselves: settings
 * call their rules, and rules call their endpoints, with decoding following the same path. A claim
 * goes from the settings through the include rules and then the exclude rules, each of which
 * compares the flow's endpoint. The process token is packed into fixed bytes instead, and flow
 * metadata carries those bytes undecoded until someone asks for the token. The values hold no
 * shared state.
 */
#include "platform/netext/NetworkTypes.h"

#include <fstream>
#include <sstream>

#include "platform/security/PeerIdentity.h"

namespace netext {

using foundation::Data;
using foundation::Dictionary;
using foundation::Error;

Error appProxyFlowError(long code, const std::string &description) {
    return description.empty() ? Error(kAppProxyFlowErrorDomain, code)
                               : Error::make(kAppProxyFlowErrorDomain, code, description);
}

Error vpnError(long code, const std::string &description) {
    return description.empty() ? Error(kVPNErrorDomain, code) : Error::make(kVPNErrorDomain, code, description);
}

Error interceptionError(const std::string &domain, long code, const std::string &reason, const std::string &detail,
                        const std::string &text) {
    Error error = Error::make(domain, code, text);
    // The reason is stored even when empty, but the detail key exists only when there is a detail,
    // so readers can test for its presence.
    error.userInfo.set(kInterceptionReasonKey, reason);
    if (!detail.empty()) error.userInfo.set(kInterceptionDetailKey, detail);
    return error;
}

// ---- Endpoint

Endpoint Endpoint::host(std::string hostname, std::string port) {
    Endpoint e;
    e.isHost_ = true;
    e.hostname_ = std::move(hostname);
    e.port_ = std::move(port);
    return e;
}

Endpoint Endpoint::other(std::string description) {
    Endpoint e;
    // The host fields stay empty here, as the description does for a host endpoint, so the
    // defaulted operator== can compare both kinds field by field.
    e.description_ = std::move(description);
    return e;
}

int Endpoint::portNumber() const {
    // Five digits at most keep n at or below 99999, so it can't overflow. "70000" passes this
    // check and is turned into 0 at the end; a real port "0" gives the same result as bad text.
    if (port_.empty() || port_.size() > 5) return 0;
    int n = 0;
    for (char c : port_) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + (c - '0');
    }
    return n <= 65535 ? n : 0;
}

std::string Endpoint::description() const {
    if (!isHost_) return description_;
    // A colon in the host name is taken as the sign of an IPv6 address: "::1" with port "443"
    // becomes "[::1]:443", which parseHostPort can split again.
    if (hostname_.find(':') != std::string::npos) return "[" + hostname_ + "]:" + port_;
    return hostname_ + ":" + port_;
}

Dictionary Endpoint::dictionary() const {
    if (isHost_) return Dictionary{{"kind", "host"}, {"hostname", hostname_}, {"port", port_}};
    return Dictionary{{"kind", "other"}, {"description", description_}};
}

Endpoint Endpoint::fromDictionary(const Dictionary &d) {
    // Any kind other than "host" decodes as a description-only endpoint; nothing is rejected.
    if (d.string("kind") == "host") return host(d.string("hostname"), d.string("port"));
    return other(d.string("description"));
}

std::optional<Endpoint> parseHostPort(const std::string &text) {
    std::string host, port;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        // The size test comes before the index after the bracket is read. For "[::1]:443" close is
        // 4, so the host is the 3 characters from 1 and the port starts at 6.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        size_t colon = text.rfind(':');
        // More than one colon means an IPv6 address without brackets, where the port can't be told
        // from the address, so it is refused.
        if (colon == std::string::npos || text.find(':') != colon) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    Endpoint e = Endpoint::host(host, port);
    // Port 0 is refused together with malformed ports, since portNumber() returns 0 for both.
    if (host.empty() || e.portNumber() == 0) return std::nullopt;
    return e;
}

// ---- ProcessToken

namespace {
void putWord(std::array<std::uint8_t, ProcessToken::kSize> &b, size_t index, std::uint32_t v) {
    // Shifting writes the lowest byte first whatever the machine's byte order: 0x01020304 is
    // stored as 04 03 02 01. word() must mirror this.
    for (int i = 0; i < 4; ++i) b[index * 4 + i] = std::uint8_t(v >> (8 * i));
}
}  // namespace

ProcessToken::ProcessToken(pid_t pid, uid_t uid, gid_t gid, std::uint64_t startTime) {
    // One uid fills words 0, 1 and 3 and one gid fills words 2 and 4, so the real and effective
    // ids in a token built here are equal. The start time is split with its low half in word 6.
    putWord(bytes_, 0, uid);
    putWord(bytes_, 1, uid);
    putWord(bytes_, 2, gid);
    putWord(bytes_, 3, uid);
    putWord(bytes_, 4, gid);
    putWord(bytes_, 5, std::uint32_t(pid));
    putWord(bytes_, 6, std::uint32_t(startTime));
    putWord(bytes_, 7, std::uint32_t(startTime >> 32));
}

std::optional<ProcessToken> ProcessToken::ofProcess(pid_t pid) {
    auto identity = security::PeerIdentity::ofProcess(pid);
    if (!identity) return std::nullopt;
    // The start time accompanies the pid because the system can reuse a pid once its process has
    // ended.
    return ProcessToken(identity->pid, identity->uid, identity->gid, identity->startTime);
}

std::optional<ProcessToken> ProcessToken::fromData(const Data &data) {
    // The exact length must be checked before the copy, which writes into a fixed 32-byte array.
    if (data.size() != kSize) return std::nullopt;
    ProcessToken t;
    std::copy(data.begin(), data.end(), t.bytes_.begin());
    return t;
}

std::uint32_t ProcessToken::word(size_t index) const {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(bytes_[index * 4 + i]) << (8 * i);
    return v;
}

pid_t ProcessToken::pid() const { return pid_t(word(5)); }
uid_t ProcessToken::uid() const { return uid_t(word(1)); }
gid_t ProcessToken::gid() const { return gid_t(word(2)); }
// The high word is widened before the shift, because shifting a 32-bit value by 32 is undefined.
std::uint64_t ProcessToken::startTime() const { return std::uint64_t(word(6)) | (std::uint64_t(word(7)) << 32); }

// ---- FlowMetadata

Dictionary FlowMetadata::dictionary() const {
    return Dictionary{{"sourceAppSigningIdentifier", sourceAppSigningIdentifier},
                      {"sourceAppAuditToken", sourceAppAuditToken},
                      {"sourceAppUniqueIdentifier", sourceAppUniqueIdentifier},
                      {"flowIdentifier", flowIdentifier}};
}

FlowMetadata FlowMetadata::fromDictionary(const Dictionary &d) {
    FlowMetadata m;
    m.sourceAppSigningIdentifier = d.string("sourceAppSigningIdentifier");
    // The length isn't checked here. A missing or wrongly sized token shows up later, when
    // processToken() returns nullopt.
    if (const Data *token = d.data("sourceAppAuditToken")) m.sourceAppAuditToken = *token;
    m.sourceAppUniqueIdentifier = d.string("sourceAppUniqueIdentifier");
    m.flowIdentifier = d.string("flowIdentifier");
    return m;
}

// ---- Network rules and settings

bool NetworkRule::matches(NetworkRuleProtocol flowProtocol, const Endpoint &remote) const {
    if (direction == TrafficDirection::Inbound) return false;
    if (protocol != NetworkRuleProtocol::Any && protocol != flowProtocol) return false;
    // With prefix 0 the whole remote network is ignored, its port included. Any other prefix
    // requires the same host name text, so an endpoint without a host never matches.
    if (remoteNetwork && remotePrefix != 0) {
        if (!remote.isHostEndpoint() || remote.hostname() != remoteNetwork->hostname()) return false;
        // An empty port or "0" in the rule stands for every port; otherwise the texts are
        // compared, so "0443" differs from "443".
        if (!remoteNetwork->port().empty() && remoteNetwork->port() != "0" && remoteNetwork->port() != remote.port())
            return false;
    }
    return true;
}

Dictionary NetworkRule::dictionary() const {
    Dictionary d{{"remotePrefix", remotePrefix}, {"localPrefix", localPrefix},
                 {"protocol", int(protocol)}, {"direction", int(direction)}};
    // The networks are written only when set, so that an absent key reads back as no network.
    if (remoteNetwork) d.set("remoteNetwork", remoteNetwork->dictionary());
    if (localNetwork) d.set("localNetwork", localNetwork->dictionary());
    return d;
}

NetworkRule NetworkRule::fromDictionary(const Dictionary &d) {
    NetworkRule r;
    if (const Dictionary *e = d.dictionary("remoteNetwork")) r.remoteNetwork = Endpoint::fromDictionary(*e);
    if (const Dictionary *e = d.dictionary("localNetwork")) r.localNetwork = Endpoint::fromDictionary(*e);
    r.remotePrefix = int(d.integer("remotePrefix"));
    r.localPrefix = int(d.integer("localPrefix"));
    r.protocol = NetworkRuleProtocol(d.integer("protocol"));
    r.direction = TrafficDirection(d.integer("direction", int(TrafficDirection::Outbound)));
    return r;
}

bool TransparentProxyNetworkSettings::claims(NetworkRuleProtocol flowProtocol, const Endpoint &remote) const {
    bool included = false;
    for (const auto &r : includedNetworkRules)
        if (r.matches(flowProtocol, remote)) { included = true; break; }
    // Without a matching include rule nothing is claimed, so an empty include list claims no flow.
    // An exclusion wins wherever it stands: including all TCP and excluding one host leaves that
    // host's flows alone.
    if (!included) return false;
    for (const auto &r : excludedNetworkRules)
        if (r.matches(flowProtocol, remote)) return false;
    return true;
}

Dictionary TransparentProxyNetworkSettings::dictionary() const {
    foundation::Array inc, exc;
    for (const auto &r : includedNetworkRules) inc.push_back(r.dictionary());
    for (const auto &r : excludedNetworkRules) exc.push_back(r.dictionary());
    return Dictionary{{"tunnelRemoteAddress", tunnelRemoteAddress}, {"includedNetworkRules", inc},
                      {"excludedNetworkRules", exc}};
}

TransparentProxyNetworkSettings TransparentProxyNetworkSettings::fromDictionary(const Dictionary &d) {
    TransparentProxyNetworkSettings s;
    s.tunnelRemoteAddress = d.string("tunnelRemoteAddress");
    auto read = [&](const char *key, std::vector<NetworkRule> &out) {
        if (const foundation::Array *a = d.array(key))
            for (const auto &v : *a)
                if (const Dictionary *rd = v.asDictionary()) out.push_back(NetworkRule::fromDictionary(*rd));
    };
    read("includedNetworkRules", s.includedNetworkRules);
    read("excludedNetworkRules", s.excludedNetworkRules);
    return s;
}

Dictionary TunnelProviderProtocol::dictionary() const {
    return Dictionary{{"providerBundleIdentifier", providerBundleIdentifier},
                      {"serverAddress", serverAddress},
                      {"providerConfiguration", providerConfiguration}};
}

TunnelProviderProtocol TunnelProviderProtocol::fromDictionary(const Dictionary &d) {
    TunnelProviderProtocol p;
    p.providerBundleIdentifier = d.string("providerBundleIdentifier");
    p.serverAddress = d.string("serverAddress");
    if (const Dictionary *c = d.dictionary("providerConfiguration")) p.providerConfiguration = *c;
    return p;
}

std::vector<std::string> readResolvConf(const std::string &path) {
    std::vector<std::string> servers;
    std::ifstream in(path);
    std::string line;
    // A file that can't be opened fails the first read, so the result is an empty list rather than
    // an error.
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string keyword, address;
        // Both words must be present, so a bare "nameserver" is skipped, and anything after the
        // address is ignored.
        if (words >> keyword >> address && keyword == "nameserver") servers.push_back(address);
    }
    return servers;
}

}  // namespace netext
