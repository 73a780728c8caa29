#pragma once
// One-time libssh2 set-up for the process, and owning wrappers for libssh2 handles and socket
// descriptors, so that every path through the transport frees what it made exactly once.
//
// The wrappers only free: a session is not disconnected and a channel is not closed by its
// destructor, because those steps talk to the peer and belong to the caller's shutdown order.

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <memory>
#include <utility>

// Runs libssh2_init(0) once per process, from whichever thread comes first, and ignores SIGPIPE
// process-wide (libssh2's own sends do not ask for MSG_NOSIGNAL).
void QMSInitializeLibSSH2();
// Runs QMSInitializeLibSSH2 if needed and returns libssh2_init's result (0 is success).
int QMSLibSSH2InitializationResult();
// Sets SIGPIPE to be ignored for the whole process (once; later calls do nothing).
void QMSIgnoreSIGPIPE();

namespace tunnel {

// A socket or file descriptor closed when the owner goes; -1 means none.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor &&o) noexcept : fd_(o.release()) {}
    FileDescriptor &operator=(FileDescriptor &&o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;

    // The descriptor (-1 when none).
    int get() const { return fd_; }
    // True when a descriptor is held.
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // Gives up ownership and returns the descriptor.
    int release() { return std::exchange(fd_, -1); }
    // Closes the held descriptor (if any) and takes fd.
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

struct SessionDeleter {
    void operator()(LIBSSH2_SESSION *s) const { libssh2_session_free(s); }
};
struct KnownHostsDeleter {
    void operator()(LIBSSH2_KNOWNHOSTS *k) const { libssh2_knownhost_free(k); }
};
struct ChannelDeleter {
    void operator()(LIBSSH2_CHANNEL *c) const { libssh2_channel_free(c); }
};
struct ListenerDeleter {
    void operator()(LIBSSH2_LISTENER *l) const { libssh2_channel_forward_cancel(l); }
};
struct SFTPDeleter {
    void operator()(LIBSSH2_SFTP *s) const { libssh2_sftp_shutdown(s); }
};

// A libssh2 session, freed (not disconnected) on destruction.
using SessionHandle = std::unique_ptr<LIBSSH2_SESSION, SessionDeleter>;
// A known-hosts collection, freed on destruction.
using KnownHostsHandle = std::unique_ptr<LIBSSH2_KNOWNHOSTS, KnownHostsDeleter>;
// A channel, freed (not closed) on destruction.
using ChannelHandle = std::unique_ptr<LIBSSH2_CHANNEL, ChannelDeleter>;
// A remote listener, cancelled on destruction.
using ListenerHandle = std::unique_ptr<LIBSSH2_LISTENER, ListenerDeleter>;
// An SFTP subsystem handle, shut down on destruction.
using SFTPHandle = std::unique_ptr<LIBSSH2_SFTP, SFTPDeleter>;

// A new session (after QMSInitializeLibSSH2) whose abstract pointer is abstract; empty when
// the library failed to initialise or could not allocate.
SessionHandle makeSession(void *abstract = nullptr);

}  // namespace tunnel
