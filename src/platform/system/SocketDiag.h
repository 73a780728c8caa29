#pragma once
// The kernel's socket tables through NETLINK_SOCK_DIAG (inet_diag): a dump of every socket of
// one family and protocol, or the one socket with a given identity. Needs no privileges; every
// socket of the host is listed with its owner's uid and its inode.
//
// One SocketDiag may be used from several threads: queries take turns on its one netlink socket
// and reuse its buffer (shared() is the process's one; look-ups made per flow on many threads at
// once take a few in turn). A handler must not query the same SocketDiag again.
//
// Kept free of the rest of the library (it is built on its own, outside the unity batches), so
// small helper programs link it without the library's other services.

#include <linux/inet_diag.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace sys {

class SocketDiag {
public:
    // One answer: the socket and its attributes (rtattr records, INET_DIAG_* types).
    using Handler = std::function<void(const inet_diag_msg &, const void *attributes, int attributesLength)>;

    SocketDiag();
    // The process's shared instance, never destroyed.
    static SocketDiag &shared();
    ~SocketDiag();
    SocketDiag(const SocketDiag &) = delete;
    SocketDiag &operator=(const SocketDiag &) = delete;

    bool isOpen() const;

    // Every socket of protocol (IPPROTO_TCP, IPPROTO_UDP) in family (AF_INET, AF_INET6), in any
    // state; extensions is the INET_DIAG_* attribute mask (1 << (INET_DIAG_INFO - 1)). False
    // when the dump could not be read to its end.
    bool dump(std::uint8_t family, std::uint8_t protocol, std::uint32_t extensions, const Handler &handler);

    // The socket with identity id, looked up by the kernel itself. TCP reads id from the
    // socket's side (idiag_src its own address, idiag_dst its peer); UDP, for historical reasons,
    // the other way round (idiag_src the peer), and then also finds an unconnected socket bound to
    // the address. A cookie of INET_DIAG_NOCOOKIE in both words matches any socket. False when
    // no such socket exists.
    bool lookup(std::uint8_t family, std::uint8_t protocol, const inet_diag_sockid &id, std::uint32_t extensions,
                const Handler &handler);

    // Ends the socket with identity id (as lookup names it, its cookie included) as a reset
    // would: its owner's next call fails with ECONNABORTED. Needs CAP_NET_ADMIN. False when it
    // was not ended (no such socket, no permission, or a kernel without SOCK_DESTROY).
    bool destroy(std::uint8_t family, std::uint8_t protocol, const inet_diag_sockid &id);

    // The payload of the first attribute of type in an answer's attributes, or nullptr;
    // *length gets its size.
    static const void *attribute(const void *attributes, int attributesLength, unsigned short type, std::size_t *length);

private:
    bool query(std::uint8_t family, std::uint8_t protocol, const inet_diag_sockid *id, std::uint32_t extensions,
               const Handler &handler);

    // With mutex_ held: sends the request and reads its answers (any left of an earlier query
    // are skipped by their sequence number).
    bool exchange(std::uint8_t family, std::uint8_t protocol, const inet_diag_sockid *id, std::uint32_t extensions,
                  const Handler &handler);

    mutable std::mutex mutex_;
    int fd_;
    std::uint32_t sequence_ = 0;
    std::vector<char> buffer_;
};

}  // namespace sys
