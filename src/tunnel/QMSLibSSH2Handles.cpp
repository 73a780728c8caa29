/*
 * Initialises libssh2 once per process, with SIGPIPE ignored first, and lets makeSession return an
 * empty handle if that failed.
 */
#include "tunnel/QMSLibSSH2Handles.h"

#include <csignal>
#include <unistd.h>

#include "platform/foundation/Dispatch.h"

namespace {

foundation::OnceFlag libssh2Once;
int libssh2Result = -1;

foundation::OnceFlag sigpipeOnce;

}  // namespace

void QMSIgnoreSIGPIPE() {
    foundation::dispatchOnce(sigpipeOnce, [] {
        struct sigaction action {};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        sigaction(SIGPIPE, &action, nullptr);
    });
}

void QMSInitializeLibSSH2() {
    foundation::dispatchOnce(libssh2Once, [] {
        QMSIgnoreSIGPIPE();
        libssh2Result = libssh2_init(0);
    });
}

int QMSLibSSH2InitializationResult() {
    QMSInitializeLibSSH2();
    return libssh2Result;
}

namespace tunnel {

void FileDescriptor::reset(int fd) {
    // The new descriptor is stored before the old one is closed. Resetting to the number already
    // held closes nothing, so the owner is not left with a closed descriptor.
    int old = std::exchange(fd_, fd);
    if (old >= 0 && old != fd) ::close(old);
}

SessionHandle makeSession(void *abstract) {
    if (QMSLibSSH2InitializationResult() != 0) return {};
    return SessionHandle(libssh2_session_init_ex(nullptr, nullptr, nullptr, abstract));
}

}  // namespace tunnel
