// Test entry. Besides running the tests, the executable doubles as the peer programs that the
// peer tests start (see ExtensionTestPeers.h).
#include <csignal>

#include <gtest/gtest.h>

#include "ExtensionTestPeers.h"
#include "model/QMSLog.h"

int main(int argc, char **argv) {
    if (auto status = exttest::runPeerModeIfRequested(argc, argv)) return *status;
    // The extension writes its log lines to standard error, never to the application's log.
    QMSSetLogToStandardError(true);
    // As in the extension program: a write to a socket whose peer went away gets EPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
