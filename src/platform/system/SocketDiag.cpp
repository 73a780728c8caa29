/*
 * Talks to the kernel's socket diagnostics over one netlink socket and hands each answer to a
 * callback. dump() and lookup() both go through query(), which takes the lock and opens the socket
 * if needed, and then exchange(), which sends a request and reads until its answer is complete;
 * destroy() runs a similar exchange of its own. Each request gets a fresh sequence number, and
 * replies carrying another number are skipped. A failed send or receive closes the socket, and the
 * next request opens a new one.
 */
#include "platform/system/SocketDiag.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace sys {

namespace {

int openDiagSocket() { return ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG); }

// Sends one inet_diag request of the given type to the kernel; false when it could not be sent.
bool sendDiagRequest(int fd, std::uint16_t type, std::uint16_t flags, std::uint32_t sequence, std::uint8_t family,
                     std::uint8_t protocol, const inet_diag_sockid *id, std::uint32_t extensions) {
    // Header and body sit in one struct so that a single sendto carries both: 16 + 56 = 72 bytes,
    // the length nlmsg_len must cover.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = type;
    message.header.nlmsg_flags = flags;
    message.header.nlmsg_seq = sequence;
    message.request.sdiag_family = family;
    message.request.sdiag_protocol = protocol;
    // One bit per socket state, all set, so no state is filtered out.
    message.request.idiag_states = ~0u;
    // The request field is one byte wide, so only attributes 1 to 8 fit; INET_DIAG_INFO is 2,
    // which gives the mask 1 << 1 = 2.
    message.request.idiag_ext = std::uint8_t(extensions);
    if (id) message.request.id = *id;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return ::sendto(fd, &message, sizeof(message), 0, reinterpret_cast<sockaddr *>(&kernel), sizeof(kernel)) >= 0;
}

}  // namespace

SocketDiag::SocketDiag() : fd_(openDiagSocket()), buffer_(64 * 1024) {}

SocketDiag::~SocketDiag() {
    if (fd_ >= 0) ::close(fd_);
}

SocketDiag &SocketDiag::shared() {
    static SocketDiag *diag = new SocketDiag();  // never destroyed: threads may query it at exit
    return *diag;
}

// False is not final: the next query or destroy tries to open the socket again.
bool SocketDiag::isOpen() const {
    std::lock_guard lock(mutex_);
    return fd_ >= 0;
}

bool SocketDiag::dump(std::uint8_t family, std::uint8_t protocol, std::uint32_t extensions, const Handler &handler) {
    return query(family, protocol, nullptr, extensions, handler);
}

bool SocketDiag::lookup(std::uint8_t family, std::uint8_t protocol, const inet_diag_sockid &id, std::uint32_t extensions,
                        const Handler &handler) {
    return query(family, protocol, &id, extensions, handler);
}

bool SocketDiag::destroy(std::uint8_t family, std::uint8_t protocol, const inet_diag_sockid &id) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) fd_ = openDiagSocket();
    if (fd_ < 0) return false;
    const std::uint32_t sequence = ++sequence_;
    if (!sendDiagRequest(fd_, SOCK_DESTROY, NLM_F_REQUEST | NLM_F_ACK, sequence, family, protocol, &id, 0)) {
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    for (;;) {
        ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd_);
            fd_ = -1;
            return false;
        }
        int length = int(n);
        for (auto *h = reinterpret_cast<nlmsghdr *>(buffer_.data()); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
            if (h->nlmsg_seq != sequence) continue;
            // The kernel's acknowledgement is itself an NLMSG_ERROR message, with error 0 for
            // success and a negative errno otherwise.
            if (h->nlmsg_type != NLMSG_ERROR || h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return false;
            return static_cast<const nlmsgerr *>(NLMSG_DATA(h))->error == 0;
        }
    }
}

// length may be null; when no record matches, *length keeps its old value.
const void *SocketDiag::attribute(const void *attributes, int attributesLength, unsigned short type, std::size_t *length) {
    for (auto *a = static_cast<const rtattr *>(attributes); RTA_OK(a, attributesLength); a = RTA_NEXT(a, attributesLength)) {
        if (a->rta_type != type) continue;
        if (length) *length = RTA_PAYLOAD(a);
        return RTA_DATA(a);
    }
    return nullptr;
}

bool SocketDiag::query(std::uint8_t family, std::uint8_t protocol, const inet_diag_sockid *id, std::uint32_t extensions,
                       const Handler &handler) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) fd_ = openDiagSocket();  // it could not be opened before (out of descriptors)
    if (fd_ < 0) return false;
    return exchange(family, protocol, id, extensions, handler);
}

bool SocketDiag::exchange(std::uint8_t family, std::uint8_t protocol, const inet_diag_sockid *id, std::uint32_t extensions,
                          const Handler &handler) {
    const std::uint32_t sequence = ++sequence_;
    // A socket that failed is replaced: a dump cut short would go on answering on it.
    auto broken = [this] {
        ::close(fd_);
        fd_ = -1;
        return false;
    };
    // Without an id the request is a dump, answered by many messages and ended by NLMSG_DONE; with
    // one it is a single look-up.
    if (!sendDiagRequest(fd_, SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | (id ? 0 : NLM_F_DUMP), sequence, family, protocol, id, extensions))
        return broken();
    for (;;) {
        ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        // A false result can follow calls to handler, so the caller may by then hold part of a
        // dump.
        if (n <= 0) return broken();
        int length = int(n);
        bool ours = false;
        for (auto *h = reinterpret_cast<nlmsghdr *>(buffer_.data()); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
            if (h->nlmsg_seq != sequence) continue;  // the rest of an earlier query's answer
            ours = true;
            if (h->nlmsg_type == NLMSG_DONE) return true;
            if (h->nlmsg_type == NLMSG_ERROR) return false;  // for a lookup: no such socket
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            const auto *m = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
            // The attributes start right after the fixed part. Header and inet_diag_msg take 16 +
            // 72 = 88 bytes, so a message of 100 bytes leaves 12 bytes of attributes.
            handler(*m, m + 1, int(h->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg))));
        }
        if (id && ours) return true;  // a lookup answers with one message
    }
}

}  // namespace sys
