#include <cstdio>

#include "platform/appkit/display/DisplayBackend.h"
#include "proxyconfig/QMSProxyCleanupGuardian.h"
#include "proxyservice/QMSNetextNetworkPreferences.h"
#include "tunnel/QMSLibSSH2Transport.h"

int main(int argc, char **argv) {
    // The guardian disables the proxy preferences of the network-extension layer: they must be
    // the process-wide preferences before the guardian check.
    QMSNetextNetworkPreferences::install();

    // A launch as the cleanup guardian ends here, before any other initialisation.
    int status = 0;
    if (QMSRunProxyCleanupGuardianIfRequested(argc, argv, &status)) return status;

    // Every connection gets the runner (external OpenSSH runner, hostname scripts) with the
    // in-process SSH engine; both are in place before any connection can start.
    QMSLibSSH2Transport::installWithConnectionRunner();

    // On a desktop (DISPLAY set) the toolkit shows its windows, menus and the status item there;
    // otherwise it stays headless.
    auto display = appkit::display::connectDisplay();

    std::printf("Tallowgate %s%s\n", TALLOWGATE_VERSION, display ? " (on the display)" : "");
    return 0;
}
