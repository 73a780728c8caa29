#include "support/SSHTestUser.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/foundation/Process.h"
#include "support/TempHome.h"

namespace testsupport {

bool ensureSSHTestUser() {
    if (::geteuid() != 0) {
        ADD_FAILURE() << "password sign-in tests create the account " << kSSHTestUserName
                      << " and must run as root (as CI does)";
        return false;
    }
    if (!::getpwnam(kSSHTestUserName)) {
        std::string useradd = requireProgram("useradd", "passwd");
        if (useradd.empty()) return false;
        auto added = foundation::runProcess(useradd, {"-M", "-s", "/bin/sh", kSSHTestUserName}, std::nullopt, 60);
        if (!added || added->exitStatus != 0) {
            ADD_FAILURE() << "useradd failed: " << (added ? added->standardError : added.error().localizedDescription());
            return false;
        }
    }
    std::string chpasswd = requireProgram("chpasswd", "passwd");
    if (chpasswd.empty()) return false;
    // Name and password are fixed texts without quotes; chpasswd reads "name:password".
    const std::string line = std::string(kSSHTestUserName) + ":" + kSSHTestUserPassword;
    auto set = foundation::runProcess("/bin/sh", {"-c", "printf '%s\\n' '" + line + "' | " + chpasswd}, std::nullopt, 60);
    if (!set || set->exitStatus != 0) {
        ADD_FAILURE() << "chpasswd failed: " << (set ? set->standardError : set.error().localizedDescription());
        return false;
    }
    return true;
}

}  // namespace testsupport
