// Stands in for pkexec once polkit has allowed the action, for the tests of the ordinary user's
// path (the test installs a setuid-root copy over /usr/bin/pkexec in a private mount namespace):
// runs the program named by its first argument that is not an option, as root, with a clean
// environment and PKEXEC_UID set to the caller's user, as pkexec does.

#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char **argv) {
    const uid_t caller = ::getuid();
    int first = 1;
    while (first < argc && std::strncmp(argv[first], "--", 2) == 0) ++first;
    if (first >= argc || argv[first][0] != '/') {
        std::fprintf(stderr, "test pkexec: an absolute program path is needed\n");
        return 127;
    }
    if (::setgroups(0, nullptr) != 0 || ::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) {
        std::perror("test pkexec: cannot become root");
        return 127;
    }
    std::vector<std::string> environment{"PKEXEC_UID=" + std::to_string(caller), "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                         "USER=root", "LOGNAME=root", "HOME=/root", "SHELL=/bin/sh"};
    std::vector<char *> envp;
    for (auto &e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(argv[first], argv + first, envp.data());
    std::perror("test pkexec: cannot run the program");
    return 127;
}
