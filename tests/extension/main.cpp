#include <gtest/gtest.h>

#include "model/QMSLog.h"

int main(int argc, char **argv) {
    // The extension writes its log lines to standard error, never to the application's log.
    QMSSetLogToStandardError(true);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
