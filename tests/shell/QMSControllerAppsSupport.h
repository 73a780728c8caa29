#pragma once
// Controller suites whose controller starts desktop applications: fakes that record how they were
// started, a log that starts empty, and the reads these suites share.

#include <string>
#include <vector>

#include "support/QMSControllerTestSupport.h"
#include "model/QMSLog.h"
#include "support/FakeDesktopApplications.h"

namespace controller_test {

class ControllerAppsTest : public ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        QMSClearLogs();
    }

    // Nothing of any fake application starts within a short real-time wait.
    // No launch beyond the already made ones follows within 0.3 s.
    bool nothingStarts(size_t already = 0) {
        return !testsupport::eventually([&] { return apps.totalLaunches() > already; }, 0.3);
    }

    testsupport::FakeDesktopApplications apps;
};

}  // namespace controller_test
