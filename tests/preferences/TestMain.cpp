// Entry point of the test program. The whole run uses a temp home: GIO reads the XDG folders
// once per process, so tests that record browser launches use this run's own folders.

#include <gtest/gtest.h>

#include "platform/netext/BrokerClient.h"
#include "support/TempHome.h"

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // No test here talks to a real broker: the proxy service that panes and editors reach asks it
    // for its status, and a broker started for that would outlive the test and its folders.
    netext::BrokerClient::setLaunchAllowed(false);
    testsupport::TempHome home;
    return RUN_ALL_TESTS();
}
