#pragma once
// A bus that hangs: a Unix socket that takes connections and never answers them, until the test
// releases it or a deadline passes (so a program that waits on it cannot hang the test for
// ever). Releasing closes the socket, which fails whatever still waits on it, and removes its
// file. releasedByDeadline() tells that something held the test up until the deadline: code that
// must not wait on the bus releases before it.

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace testsupport {

class UnansweringSocket {
public:
    // Listens at path (which must not exist; its folder must) for deadlineSeconds at most.
    explicit UnansweringSocket(std::string path, double deadlineSeconds = 10);
    ~UnansweringSocket();
    UnansweringSocket(const UnansweringSocket &) = delete;
    UnansweringSocket &operator=(const UnansweringSocket &) = delete;

    bool isListening() const { return fd_ >= 0; }
    // The D-Bus address of the socket.
    std::string address() const { return "unix:path=" + path_; }
    // True while a connection waits on the socket (someone is stuck on it).
    bool hasWaitingConnection() const;
    // Closes and removes the socket now; safe twice.
    void release();
    // True when the deadline closed the socket before release() was called.
    bool releasedByDeadline() const;

private:
    void close();

    std::string path_;
    int fd_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool releaseAsked_ = false;
    bool closed_ = false;
    bool byDeadline_ = false;
    std::thread watch_;
};

}  // namespace testsupport
