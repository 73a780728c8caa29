#pragma once
// The local side of a UDP association: the loopback-only check of the SOCKS client, the relay
// socket on 127.0.0.1 that the client sends its datagrams to, and the moves between that socket
// and the frame buffers of the helper's channel. Plain POSIX sockets; no SSH.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

// True for an IPv4 address in 127.0.0.0/8, IPv6 ::1, or an IPv4-mapped IPv6 loopback address.
bool QMSIsLoopbackAddress(const sockaddr *address, socklen_t length);
// True when the peer of the connected TCP socket is on the loopback (getpeername).
bool QMSUDPRelayClientIsLoopback(int tcpSocket);

// The client's UDP address, fixed by its first datagram.
class QMSUDPRelayPeer {
public:
    // Whether the address is fixed.
    bool isKnown() const { return known_; }
    // Fixes the address unless it is known; returns whether address is the client's.
    bool admit(const sockaddr_storage &address, socklen_t length);
    // Whether address is the client's (same family, port and address).
    bool matches(const sockaddr_storage &address, socklen_t length) const;
    const sockaddr_storage &address() const { return address_; }
    socklen_t length() const { return length_; }

private:
    bool known_ = false;
    sockaddr_storage address_{};
    socklen_t length_ = 0;
};

// The relay socket of one association.
struct QMSUDPRelayLocalSocket {
    int fd = -1;              // non-blocking IPv4 UDP socket bound to 127.0.0.1; -1 on failure
    std::uint16_t port = 0;   // its port, host byte order
    int error = 0;            // errno of the step that failed (0 for a client not on loopback)
};
// Checks that the client of tcpSocket is on the loopback and only then opens the relay socket.
// On any failure nothing stays open and fd is -1 (the engine then finishes with reply 1).
QMSUDPRelayLocalSocket QMSUDPRelayOpenLocalSocket(int tcpSocket);

enum class QMSUDPRelayReadStatus { Ok, Failed };
// Reads up to 16 datagrams from udpSocket while pendingToSSH holds fewer than 262,144 bytes.
// The first datagram fixes peer; datagrams from peer that are forwardable are appended to
// pendingToSSH as frames and their lengths added to bytesToSSH; others are dropped. Failed on a
// read error other than EAGAIN/EINTR (error receives it).
QMSUDPRelayReadStatus QMSUDPRelayReadClientDatagrams(int udpSocket, QMSUDPRelayPeer &peer,
                                                     std::vector<std::uint8_t> &pendingToSSH,
                                                     std::uint64_t &bytesToSSH, int *error = nullptr);
// The same for a buffer of another type: pendingSize is its current size and append adds bytes
// at its back (called once per accepted datagram with the whole frame).
QMSUDPRelayReadStatus QMSUDPRelayReadClientDatagrams(int udpSocket, QMSUDPRelayPeer &peer, std::size_t pendingSize,
                                                     const std::function<void(std::span<const std::uint8_t>)> &append,
                                                     std::uint64_t &bytesToSSH, int *error = nullptr);
// Sends datagram to the client when its address is known. Returns true when the whole datagram
// was sent (the caller then adds it to bytesFromSSH); a datagram for an unknown client is dropped.
bool QMSUDPRelaySendToClient(int udpSocket, const QMSUDPRelayPeer &peer, std::span<const std::uint8_t> datagram);
