#pragma once
// The SOCKS5 client of the extension (RFC 1928 with RFC 1929 username/password): greeting,
// optional sub-negotiation, then CONNECT or UDP ASSOCIATE, on a socket the caller connected.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

inline constexpr std::uint8_t kQMSSOCKSCommandConnect = 1;
inline constexpr std::uint8_t kQMSSOCKSCommandUDPAssociate = 3;

// Runs the SOCKS5 exchange on fd (connected by the caller, who keeps it on success and
// failure alike) for targetHost:targetPort with the ProxyServer record proxy (authEnabled,
// username) and password, command 1 (CONNECT) or 3 (UDP ASSOCIATE), every read and write before
// deadline (system uptime seconds). On success answers true and, when asked, the bound host
// (nothing when it cannot be printed) and port. On failure answers false with the
// FlowFailureReason in *reason and, when the proxy refused with a non-zero code, that code in
// *replyCode (else 0). A target host that is empty, over 255 bytes, not UTF-8 or holding
// control characters, and missing credentials, fail before any byte is sent.
bool QMSSOCKSRequest(int fd, const std::string &targetHost, int targetPort, const foundation::Dictionary &proxy,
                     const std::string &password, std::uint8_t command, double deadline,
                     std::optional<std::string> *boundHost, int *boundPort, std::string *reason,
                     std::uint8_t *replyCode);

// The address part of a request: 01 + 4 bytes for IPv4 text, 04 + 16 bytes for IPv6 text, else
// 03, length, name. Nothing for an empty name or one over 255 bytes.
std::optional<std::vector<std::uint8_t>> QMSSOCKSAddressBytes(const std::string &host);

// Reads exactly length bytes into buffer; false on failure or end of input.
using QMSByteReader = std::function<bool(std::uint8_t *buffer, size_t length)>;

// What a SOCKS5 request reply said.
struct QMSSOCKSReply {
    std::uint8_t replyCode = 0;               // the second byte; 0 is success
    std::uint8_t addressType = 0;             // 1, 3 or 4 when the reply was read whole
    std::optional<std::string> boundHost;     // type 3: the name; 1 and 4: the printed address
    int boundPort = 0;
};

enum class QMSSOCKSReplyStatus {
    Succeeded,  // a well-formed reply with code 0
    Rejected,   // a well-formed header with a non-zero code (the rest is not read)
    Malformed,  // short, wrong version or reserved byte, unknown address type, zero name length
};

// Reads one request reply through read (4 header bytes, then the address and port).
QMSSOCKSReplyStatus QMSSOCKSReadReply(const QMSByteReader &read, QMSSOCKSReply &reply);
