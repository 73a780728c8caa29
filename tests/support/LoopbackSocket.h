#pragma once
// Plain blocking TCP on 127.0.0.1 for tests and benchmarks that talk to a listener themselves.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace testsupport {

// 127.0.0.1:port.
sockaddr_in loopbackAddress(std::uint16_t port);
// A connected blocking socket to 127.0.0.1:port with TCP_NODELAY set, or -1.
int connectLoopbackTCP(std::uint16_t port);
// Sends all length bytes (never raising SIGPIPE); false when the peer went away first.
bool sendAllBytes(int fd, const void *data, std::size_t length);
// A TCP socket bound to a free port of 127.0.0.1 that never listens: connections to that port are
// refused, and no other server can take it while the socket is open. Returns the socket (the
// caller closes it) with its port in port, or -1.
int bindRefusingLoopbackPort(std::uint16_t &port);

}  // namespace testsupport
