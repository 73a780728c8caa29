#pragma once
// Exchanging one DNS query with a DNS server: directly over UDP with a TCP fallback, or over a
// connected stream socket with 2-byte length framing. These functions block their thread and
// hold no state; they may run on any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

// The DNS port of upstream servers.
inline constexpr int kQMSDNSPort = 53;
// How long QMSDNSQueryDirect waits for the UDP answer before it asks over TCP.
inline constexpr double kQMSDNSDirectUDPTimeout = 2.0;
// The connect limit of QMSDNSQueryDirect's TCP fallback.
inline constexpr int kQMSDNSDirectTCPConnectTimeout = 8;

// The port that DNS servers are asked on: 53 unless a test chose another with
// QMSSetDNSServerPortForTesting. Used by QMSDNSQueryDirect and the proxied exchange.
int QMSDNSServerPort();
// Makes every DNS exchange of the process use port instead of 53 (0 restores 53). For tests
// that run their DNS servers on a free port.
void QMSSetDNSServerPortForTesting(int port);

// Sends query (1 to 65535 bytes) once over UDP to server (a numeric IPv4 or IPv6 address) on
// QMSDNSServerPort() and waits 2 s for a matching reply with TC clear; otherwise (timeout,
// failure, no match, truncated) asks once more over TCP. The reply, or nothing. A server that is
// not a numeric address is never asked.
std::optional<foundation::Data> QMSDNSQueryDirect(const foundation::Data &query, const std::string &server);
// Asks servers[first], servers[first + 1] ... each with QMSDNSQueryDirect until one answers, and
// adds the number asked to *asked. The reply, or nothing.
std::optional<foundation::Data> QMSDNSQueryDirectInTurn(const foundation::Data &query, const std::vector<std::string> &servers,
                                                        size_t first, size_t *asked);
// The second half of QMSDNSQueryDirect alone: the query asked once over TCP (after a UDP round
// that gave no usable reply). The reply, or nothing.
std::optional<foundation::Data> QMSDNSQueryDirectOverTCP(const foundation::Data &query, const std::string &server);
// QMSDNSQueryDirect to an explicit port.
std::optional<foundation::Data> QMSDNSQueryDirectOnPort(const foundation::Data &query, const std::string &server, int port);

// Writes the 2-byte big-endian length and query (1 to 65535 bytes) on the connected stream
// socket fd and reads one length-framed reply; the reply when it is at least 12 bytes and
// matches the query, else nothing. Time-outs are those set on fd; the caller keeps fd.
std::optional<foundation::Data> QMSDNSExchange(int fd, const foundation::Data &query);

// Blocking recv until size bytes are in buffer, retrying interrupted calls; false at end of
// stream or on any other error (including a receive time-out).
bool QMSReadExact(int fd, void *buffer, size_t size);
