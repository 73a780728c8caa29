/*
 * Listens on a Unix socket without ever accepting, and closes it on release or at a deadline. A
 * watcher thread sleeps on released_ while the test runs; it and release() both end in close(),
 * where closed_ makes the second call do nothing. mutex_ guards the flags and the closing of the
 * descriptor.
 */
#include "support/UnansweringSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

namespace testsupport {

UnansweringSocket::UnansweringSocket(std::string path, double deadlineSeconds) : path_(std::move(path)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating zero, so a path exactly as long as the array is
    // refused.
    if (path_.size() >= sizeof(address.sun_path)) {
        ADD_FAILURE() << "socket path too long: " << path_;
        return;
    }
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 || ::listen(fd_, 64) != 0) {
        ADD_FAILURE() << "cannot listen at " << path_ << ": " << std::strerror(errno);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return;
    }
    // Connections wait in the backlog, never accepted and never answered.
    watch_ = std::thread([this, deadlineSeconds] {
        std::unique_lock lock(mutex_);
        // The predicate covers spurious wake-ups and a release() that came before the wait began.
        if (!released_.wait_for(lock, std::chrono::duration<double>(deadlineSeconds), [&] { return releaseAsked_; }))
            byDeadline_ = true;
        // close() takes the same non-recursive mutex, so holding it here would deadlock.
        lock.unlock();
        close();
    });
}

UnansweringSocket::~UnansweringSocket() {
    release();
    // Joining is required, as destroying a joinable std::thread terminates the program; release()
    // has already woken it.
    if (watch_.joinable()) watch_.join();
}

void UnansweringSocket::release() {
    {
        std::lock_guard lock(mutex_);
        releaseAsked_ = true;
    }
    released_.notify_all();
    close();
}

void UnansweringSocket::close() {
    std::lock_guard lock(mutex_);
    if (closed_ || fd_ < 0) return;
    closed_ = true;
    ::close(fd_);
    ::unlink(path_.c_str());
}

bool UnansweringSocket::hasWaitingConnection() const {
    std::lock_guard lock(mutex_);
    if (closed_ || fd_ < 0) return false;
    // A listening socket polls readable when a connection is queued; the zero timeout keeps this
    // from blocking.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

bool UnansweringSocket::releasedByDeadline() const {
    std::lock_guard lock(mutex_);
    return byDeadline_;
}

}  // namespace testsupport
