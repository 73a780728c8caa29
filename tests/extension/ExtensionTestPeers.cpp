#include "ExtensionTestPeers.h"

#include <climits>
#include <cstdio>
#include <unistd.h>

#include "platform/security/PeerIdentity.h"
#include "proxyconfig/QMSProxyOwnerMonitor.h"

namespace exttest {

std::string selfExecutable() {
    char buf[PATH_MAX] = {};
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

namespace {

// Serves as the owner until killed; its client (the provider under test) runs in this same
// executable, which stands in for the extension.
int runOwnerServer(const std::string &directory) {
    security::CodeRequirement::registerExecutable(security::kTransparentProxyIdentifier, selfExecutable());
    auto server = QMSProxyOwnerServer::make(directory);
    if (!server->start()) return 3;
    std::printf("%s\n", server->endpoint().c_str());
    std::fflush(stdout);
    while (true) ::pause();
}

}  // namespace

std::optional<int> runPeerModeIfRequested(int argc, char **argv) {
    if (argc == 3 && std::string(argv[1]) == kOwnerServerMode) return runOwnerServer(argv[2]);
    return std::nullopt;
}

}  // namespace exttest
