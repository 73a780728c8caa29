// The editing controls' sample window (tools/ControlsSampleWindow.cpp) matches its golden PNG
// (tests/appkit/golden/controls-light.png, regenerated only on purpose: tests/support/GoldenImage.h).

#include <gtest/gtest.h>

#include "SampleWindow.h"
#include "platform/appkit/WindowRenderer.h"
#include "support/AppKitDriver.h"
#include "support/GoldenImage.h"

using namespace appkit;

TEST(ControlsGoldenTest, EditingControlsSampleMatchesTheGoldenSnapshot) {
    appkit_test::AppKitScope scope;
    auto sample = sample::makeControlsSampleWindow();
    sample.window->makeKeyAndOrderFront();
    std::string fresh = appkit_test::snapshotTempPath("appkit-controls-light.png");
    std::string error;
    ASSERT_TRUE(snapshot(*sample.window, fresh, &error)) << error;
    appkit_test::expectMatchesGolden(fresh, std::string(APPKIT_GOLDEN_DIR) + "/controls-light.png");
}
