#pragma once
// Steps that tests take once for the whole machine (a test account, a PAM service file, sshd's
// privilege-separation folder, a fixed port such as 53) run while holding a machine-wide lock,
// so test processes started in parallel (ctest -j) never race each other there.
//
//     testsupport::MachineLock lock("dns-port-53");
//     ... serve on 127.0.0.2:53 ...

#include <string>

#include <gtest/gtest.h>

namespace testsupport {

// An exclusive flock(2) on a lock file named after name, held until the object goes. Root's
// locks live in /run/lock (0600, root only); other users' in /tmp with their uid in the name.
class MachineLock {
public:
    explicit MachineLock(const std::string &name);
    ~MachineLock();
    MachineLock(const MachineLock &) = delete;
    MachineLock &operator=(const MachineLock &) = delete;

    // False when the lock file could not be opened or locked (the test has then failed).
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// True when the tests run as root. Tests that change the machine (accounts, /etc/pam.d, ports
// below 1024) need it; see SKIP_UNLESS_ROOT.
bool runsAsRoot();

// Creates /run/sshd (root's sshd refuses to start without it) under the machine lock, and checks
// that it is a folder owned by root that nobody else can write. False (test failed) otherwise.
bool ensureSSHDPrivilegeSeparationFolder();

}  // namespace testsupport

// Skips the current test, naming why it needs root, when the tests do not run as root (CI runs
// them as root). Use it in a test body or SetUp().
#define SKIP_UNLESS_ROOT(why)                                                                     \
    if (!::testsupport::runsAsRoot())                                                             \
    GTEST_SKIP() << "needs root: " << (why) << " (CI runs the tests as root)"
