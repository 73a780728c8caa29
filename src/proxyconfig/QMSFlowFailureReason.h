/*
 * Gives each failure reason one fixed text, so the side that writes an event and the side that
 * reads it agree on the spelling. A constant can be renamed freely within the code, but changing
 * its text breaks the match with a program built before the change.
 */
#pragma once
// FlowFailureReason: the codes in the "reason" field of failed and failover flow events. The
// application maps them to messages, so the texts are a shared format.

namespace flowreason {
// These are plain C strings, so == between two of them compares addresses. A reason read from an
// event has to be compared by content, for example as a std::string.
inline constexpr const char *kUnsupportedDestination = "unsupported_destination";
inline constexpr const char *kInvalidDestination = "invalid_destination";
inline constexpr const char *kInvalidConfiguration = "invalid_configuration";
inline constexpr const char *kMissingProxy = "missing_proxy";
inline constexpr const char *kProxyRecentFailure = "proxy_recent_failure";
inline constexpr const char *kProxyTrafficPaused = "proxy_traffic_paused";
inline constexpr const char *kLinkedProxyUnavailable = "linked_proxy_unavailable";
inline constexpr const char *kLinkedProxyStartTimeout = "linked_proxy_start_timeout";
inline constexpr const char *kSOCKSCredentialsMissing = "socks_credentials_missing";
inline constexpr const char *kHTTPSCredentialsMissing = "https_credentials_missing";
inline constexpr const char *kProxyBootstrapMissing = "proxy_bootstrap_missing";
inline constexpr const char *kProxyConnectFailed = "proxy_connect_failed";
inline constexpr const char *kProxyConnectTimeout = "proxy_connect_timeout";
inline constexpr const char *kHTTPSTLSFailed = "https_tls_failed";
inline constexpr const char *kHTTPSConnectFailed = "https_connect_failed";
inline constexpr const char *kHTTPSAuthFailed = "https_auth_failed";
inline constexpr const char *kHTTPSTargetRejected = "https_target_rejected";
inline constexpr const char *kHTTPSUDPUnsupported = "https_udp_unsupported";
// The socks_ codes from here to the connect reply follow the order of a SOCKS5 exchange: greeting,
// method choice, authentication, request, reply. The code therefore tells how far the handshake
// got.
inline constexpr const char *kSOCKSGreetingFailed = "socks_greeting_failed";
inline constexpr const char *kSOCKSMethodRejected = "socks_method_rejected";
inline constexpr const char *kSOCKSAuthFailed = "socks_auth_failed";
inline constexpr const char *kSOCKSConnectRequestFailed = "socks_connect_request_failed";
inline constexpr const char *kSOCKSConnectReplyFailed = "socks_connect_reply_failed";
inline constexpr const char *kSOCKSTargetRejected = "socks_target_rejected";
inline constexpr const char *kUDPRelayUnavailable = "udp_relay_unavailable";
inline constexpr const char *kUDPAssociateFailed = "udp_associate_failed";
inline constexpr const char *kProxyStopped = "proxy_stopped";
inline constexpr const char *kFlowError = "flow_error";
}  // namespace flowreason
