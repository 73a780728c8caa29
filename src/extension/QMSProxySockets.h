#pragma once
// Blocking socket helpers of the proxy clients. Every wait is bounded: a connect by its limit,
// reads and writes by an absolute deadline on the system uptime clock (foundation::uptime(),
// seconds), so wall-clock changes do not matter.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace foundation {
class DispatchQueue;
}

// One address to try for a host, in the order the resolver gave them.
struct QMSResolvedAddress {
    int family = 0;
    int socketType = SOCK_STREAM;
    int protocol = 0;
    sockaddr_storage address{};
    socklen_t length = 0;
};

// Resolves host and port (decimal text) for stream sockets of any address family; an empty
// list when the name cannot be resolved.
using QMSHostResolver = std::function<std::vector<QMSResolvedAddress>(const std::string &host, const std::string &port)>;

// The system resolver (getaddrinfo), which QMSConnectHostWithTimeout uses by default.
std::vector<QMSResolvedAddress> QMSSystemResolveHost(const std::string &host, const std::string &port);
// Replaces the resolver of QMSConnectHostWithTimeout for the whole process; nullptr restores
// the system resolver. Tests use it to hand out addresses in a chosen order.
void QMSSetHostResolver(QMSHostResolver resolver);

// The addresses QMSConnectHostWithTimeout tries for host and port, by the resolver it uses.
std::vector<QMSResolvedAddress> QMSResolveHostForConnect(const std::string &host, const std::string &port);

// The addresses of host and port that QMSConnectHostWithTimeout last connected to (the newest
// first, at most a few), empty when it has not reached that host and port yet. It answers
// without asking a resolver.
std::vector<sockaddr_storage> QMSAddressesReachedFor(const std::string &host, std::uint16_t port);

// Seconds from now until deadline, 0 when it has passed.
double QMSRemainingTime(double deadline);

// A connected, blocking TCP socket to host:port with receive and send time-outs of timeout
// seconds, trying the resolved addresses in order within timeout seconds in total; -1 on failure.
int QMSConnectHostWithTimeout(const std::string &host, int port, int timeout);
// -1 at once when no time remains before deadline; else QMSConnectHostWithTimeout with
// min(limit, ceil(remaining seconds)).
int QMSConnectHostBeforeDeadline(const std::string &host, int port, int limit, double deadline);

// Waits until fd is writable (forWriting) or readable before deadline. False with errno
// ETIMEDOUT when the deadline passes, false on a socket error.
bool QMSWaitSocketUntil(int fd, bool forWriting, double deadline);
// Writes all length bytes before deadline; false on failure or time-out.
bool QMSWriteAllUntil(int fd, const void *bytes, size_t length, double deadline);
// Reads exactly length bytes before deadline; false on failure, time-out or end of stream.
bool QMSReadExactUntil(int fd, void *buffer, size_t length, double deadline);
// Blocking write of all length bytes; false on failure.
bool QMSWriteAll(int fd, const void *bytes, size_t length);

// Sets SO_RCVTIMEO and SO_SNDTIMEO of fd to seconds (0: no time-out).
void QMSSetSocketTimeouts(int fd, double seconds);

// True when host is well-formed UTF-8 of 1 to 255 bytes without control or format characters
// (and, when rejectWhitespace, without white space or line breaks). The proxy clients refuse any
// other target host text before they send anything.
bool QMSTargetHostTextIsUsable(const std::string &host, bool rejectWhitespace);

// The global utility-QoS queue the relays and flow handlers run their blocking socket work on.
const foundation::DispatchQueue &QMSProxyUtilityQueue();
