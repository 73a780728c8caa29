// Test entry. Launched with the guardian argument, the executable is the cleanup guardian of a
// service under test (the service launches its own executable as the guardian); launched with
// the app argument, it is an application running a proxy service for an end-to-end test.
#include <gtest/gtest.h>

#include "ServiceApp.h"
#include "platform/security/PeerIdentity.h"
#include "proxyconfig/QMSProxyCleanupGuardian.h"
#include "proxyservice/QMSNetextNetworkPreferences.h"
#include "support/HelperProcess.h"

int main(int argc, char **argv) {
    if (argc > 1 && std::string(argv[1]) == QMSGuardianArgument) {
        // The parent is this same test program, standing in for the application.
        security::CodeRequirement::registerExecutable(security::kApplicationIdentifier, testsupport::selfExecutable());
        QMSNetextNetworkPreferences::install();
        int status = 0;
        QMSRunProxyCleanupGuardianIfRequested(argc, argv, &status);
        return status;
    }
    if (argc > 3 && std::string(argv[1]) == proxytest::kServiceAppArgument) {
        security::CodeRequirement::registerExecutable(security::kApplicationIdentifier, testsupport::selfExecutable());
        QMSNetextNetworkPreferences::install();
        return proxytest::runServiceApp(argv[2], argv[3]);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
