// Test entry. Besides running the tests, the executable doubles as the peer programs that the
// peer tests start: an owner server and a cleanup guardian (see ProxyTestPeers.h).
#include <gtest/gtest.h>

#include "ProxyTestPeers.h"

int main(int argc, char **argv) {
    if (auto status = proxytest::runPeerModeIfRequested(argc, argv)) return *status;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
