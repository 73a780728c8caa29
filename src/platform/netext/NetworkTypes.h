#pragma once
// The small value types shared by providers, flows, managers and hosts: endpoints, flow metadata
// with its process token, network settings, tunnel statuses and the error domains.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace netext {

// Errors of flow operations.
inline constexpr const char *kAppProxyFlowErrorDomain = "app.tallowgate.proxy-flow";
enum AppProxyFlowError : long {
    kAppProxyFlowErrorNotConnected = 1,
    kAppProxyFlowErrorPeerReset = 2,
    kAppProxyFlowErrorHostUnreachable = 3,
    kAppProxyFlowErrorInvalidArgument = 4,
    kAppProxyFlowErrorAborted = 5,
    kAppProxyFlowErrorRefused = 6,
    kAppProxyFlowErrorTimedOut = 7,
    kAppProxyFlowErrorInternal = 8,
    kAppProxyFlowErrorDatagramTooLarge = 9,
    kAppProxyFlowErrorReadAlreadyPending = 10,
};
// An error of kAppProxyFlowErrorDomain with a description.
foundation::Error appProxyFlowError(long code, const std::string &description = {});

// Errors of manager and session operations.
inline constexpr const char *kVPNErrorDomain = "NEVPNErrorDomain";
enum VPNError : long {
    kVPNErrorConfigurationInvalid = 1,
    kVPNErrorConfigurationDisabled = 2,
    kVPNErrorConnectionFailed = 3,
    kVPNErrorConfigurationStale = 4,
    kVPNErrorConfigurationReadWriteFailed = 5,
    kVPNErrorConfigurationUnknown = 6,
};
foundation::Error vpnError(long code, const std::string &description = {});

// Errors about the interception (why it is off, why a start through the root helper or a grant
// failed, why the extension ended) carry a reason code and a detail in their user info, so the
// application can say it in its own words; the description is the English text.
inline constexpr const char *kInterceptionReasonKey = "InterceptionReason";
inline constexpr const char *kInterceptionDetailKey = "InterceptionDetail";
namespace interception_reason {
inline constexpr const char *kHelperMissing = "helperMissing";      // the root helper is not installed
inline constexpr const char *kPkexecMissing = "pkexecMissing";      // no pkexec to ask with
inline constexpr const char *kNotGranted = "notGranted";            // the administrator has not allowed it
inline constexpr const char *kNotInitialized = "notInitialized";    // nobody was asked yet: the extension is not initialized
inline constexpr const char *kGrantGone = "grantGone";              // granted once, but polkit would ask again
inline constexpr const char *kInactiveSession = "inactiveSession";  // polkit allows it only from an active local session
inline constexpr const char *kRevokeFailed = "revokeFailed";        // detail: why the grant could not be taken back
inline constexpr const char *kBusy = "busy";                        // detail: the account whose interception runs
inline constexpr const char *kUnsafeExtension = "unsafeExtension";  // the extension file is not root's alone
inline constexpr const char *kHelperFailed = "helperFailed";        // detail: the helper's last words
inline constexpr const char *kExtensionSignal = "extensionSignal";  // detail: the signal number
inline constexpr const char *kExtensionExit = "extensionExit";      // detail: the exit status
inline constexpr const char *kHelperSignal = "helperSignal";        // detail: the signal that ended the helper
inline constexpr const char *kCancelled = "cancelled";              // the prompt was dismissed
inline constexpr const char *kRefused = "refused";                  // not authorised
inline constexpr const char *kNoAgent = "noAgent";                  // no authentication agent to ask
inline constexpr const char *kNoPolkit = "noPolkit";                // detail: pkexec's message
inline constexpr const char *kPkexecFailed = "pkexecFailed";        // detail: status and message
inline constexpr const char *kUnknown = "unknown";                  // detail: why the broker gave no answer
}  // namespace interception_reason
// An error of domain and code with the English text, reason and detail.
foundation::Error interceptionError(const std::string &domain, long code, const std::string &reason, const std::string &detail,
                                    const std::string &text);

// A tunnel session's status.
enum class VPNStatus : int { Invalid = 0, Disconnected = 1, Connecting = 2, Connected = 3, Reasserting = 4, Disconnecting = 5 };
// Posted on the main queue for every status change of any session; the object is the session.
inline constexpr const char *kVPNStatusDidChangeNotification = "NEVPNStatusDidChangeNotification";

// Why the system stops a provider.
enum class ProviderStopReason : int {
    None = 0, UserInitiated = 1, ProviderFailed = 2, NoNetworkAvailable = 3, UnrecoverableNetworkChange = 4,
    ProviderDisabled = 5, AuthenticationCanceled = 6, ConfigurationFailed = 7, IdleTimeout = 8,
    ConfigurationDisabled = 9, ConfigurationRemoved = 10, Superceded = 11, UserLogout = 12,
    UserSwitch = 13, ConnectionFailed = 14, Sleep = 15, AppUpdate = 16,
};

// A remote or local endpoint of a flow: a host endpoint (host name or numeric address and port
// text), or an endpoint of another kind that only has a description.
class Endpoint {
public:
    Endpoint() = default;
    // A host endpoint.
    static Endpoint host(std::string hostname, std::string port);
    // An endpoint that is not a host endpoint (e.g. a URL or a Bonjour service).
    static Endpoint other(std::string description);

    bool isHostEndpoint() const { return isHost_; }
    // The host name or numeric address ("" for other kinds).
    const std::string &hostname() const { return hostname_; }
    // The port as text, e.g. "443" ("" for other kinds).
    const std::string &port() const { return port_; }
    // The port as a number, 0 when it is not a number from 0 to 65535.
    int portNumber() const;
    // "host:port" ("[v6]:port" for IPv6 addresses), or the description of another kind.
    std::string description() const;

    // Encoding as a dictionary {kind, hostname, port | description}, and back.
    foundation::Dictionary dictionary() const;
    static Endpoint fromDictionary(const foundation::Dictionary &d);
    bool operator==(const Endpoint &) const = default;

private:
    bool isHost_ = false;
    std::string hostname_;
    std::string port_;
    std::string description_;
};

// Parses "HOST:PORT" or "[V6]:PORT"; nullopt when malformed.
std::optional<Endpoint> parseHostPort(const std::string &text);

// The 32-byte process token of a flow's source process: audit-token layout (auid, euid, egid,
// ruid, rgid, pid as 32-bit words, then the process start time as a 64-bit word; little-endian).
class ProcessToken {
public:
    static constexpr size_t kSize = 32;
    ProcessToken() = default;
    ProcessToken(pid_t pid, uid_t uid, gid_t gid, std::uint64_t startTime);
    // The token of a running process, read from /proc; nullopt when it does not exist.
    static std::optional<ProcessToken> ofProcess(pid_t pid);
    // Decodes 32 bytes; nullopt for any other length.
    static std::optional<ProcessToken> fromData(const foundation::Data &data);

    pid_t pid() const;
    uid_t uid() const;
    gid_t gid() const;
    // Clock ticks after boot, as /proc/<pid>/stat gives it.
    std::uint64_t startTime() const;
    foundation::Data data() const { return foundation::Data(bytes_.begin(), bytes_.end()); }

private:
    std::uint32_t word(size_t index) const;
    std::array<std::uint8_t, kSize> bytes_{};
};

// What the system knows about a flow's source.
struct FlowMetadata {
    std::string sourceAppSigningIdentifier;      // e.g. "com.example.browser"; may be empty
    foundation::Data sourceAppAuditToken;        // a ProcessToken's 32 bytes, or empty
    std::string sourceAppUniqueIdentifier;       // a stable identifier of the source application
    std::string flowIdentifier;                  // a UUID for this flow

    // The decoded process token, when there is one.
    std::optional<ProcessToken> processToken() const { return ProcessToken::fromData(sourceAppAuditToken); }
    foundation::Dictionary dictionary() const;
    static FlowMetadata fromDictionary(const foundation::Dictionary &d);
};

enum class NetworkRuleProtocol : int { Any = 0, TCP = 1, UDP = 2 };
enum class TrafficDirection : int { Any = 0, Inbound = 1, Outbound = 2 };

// Which flows a transparent proxy claims.
struct NetworkRule {
    std::optional<Endpoint> remoteNetwork;  // none: every address
    int remotePrefix = 0;
    std::optional<Endpoint> localNetwork;
    int localPrefix = 0;
    NetworkRuleProtocol protocol = NetworkRuleProtocol::Any;
    TrafficDirection direction = TrafficDirection::Outbound;

    // Whether an outbound flow of protocol to remote matches (networks: exact host or prefix 0).
    bool matches(NetworkRuleProtocol flowProtocol, const Endpoint &remote) const;
    foundation::Dictionary dictionary() const;
    static NetworkRule fromDictionary(const foundation::Dictionary &d);
};

// The network settings a transparent proxy applies.
struct TransparentProxyNetworkSettings {
    std::string tunnelRemoteAddress;
    std::vector<NetworkRule> includedNetworkRules;
    std::vector<NetworkRule> excludedNetworkRules;

    // Whether the settings claim an outbound flow (included by a rule and not excluded).
    bool claims(NetworkRuleProtocol flowProtocol, const Endpoint &remote) const;
    foundation::Dictionary dictionary() const;
    static TransparentProxyNetworkSettings fromDictionary(const foundation::Dictionary &d);
};

// A provider's protocol configuration: which extension serves it and what it is given.
struct TunnelProviderProtocol {
    std::string providerBundleIdentifier;
    std::string serverAddress;
    foundation::Dictionary providerConfiguration;  // a property-list dictionary for the provider

    foundation::Dictionary dictionary() const;
    static TunnelProviderProtocol fromDictionary(const foundation::Dictionary &d);
    bool operator==(const TunnelProviderProtocol &) const = default;
};

// The host's DNS configuration as a provider sees it.
struct DNSSettings {
    std::vector<std::string> servers;  // numeric addresses in order
};

// The name servers listed in a resolv.conf file (/etc/resolv.conf by default), in order.
std::vector<std::string> readResolvConf(const std::string &path = "/etc/resolv.conf");

}  // namespace netext
