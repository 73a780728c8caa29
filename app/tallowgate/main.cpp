#include <cstdio>

#include "proxyconfig/QMSProxyCleanupGuardian.h"

int main(int argc, char **argv) {
    // A launch as the cleanup guardian ends here, before any other initialisation.
    int status = 0;
    if (QMSRunProxyCleanupGuardianIfRequested(argc, argv, &status)) return status;

    std::printf("Tallowgate %s\n", TALLOWGATE_VERSION);
    return 0;
}
