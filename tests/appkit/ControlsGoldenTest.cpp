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
    appkit_test::expectWindowMatchesGolden(*sample.window, std::string(APPKIT_GOLDEN_DIR) + "/controls-light.png");
}
