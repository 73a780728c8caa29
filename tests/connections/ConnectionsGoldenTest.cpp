// The sampler window of the connections views (tools/ConnectionsSampleWindow) matches its golden
// PNGs, light and dark, drawn at scale 2. Regenerate only on purpose (tests/support/GoldenImage.h):
//   TALLOWGATE_REGENERATE_GOLDEN=1 build/tests/connections_tests --gtest_filter='ConnectionsGoldenTest.*'

#include <gtest/gtest.h>

#include <string>

#include "ConnectionsSampleWindow.h"
#include "platform/appkit/WindowRenderer.h"
#include "support/AppKitDriver.h"
#include "support/GoldenImage.h"

using namespace appkit;

namespace {

void compareWithGolden(const Appearance &appearance, const std::string &goldenName) {
    appkit_test::AppKitScope scope;
    auto sample = sample::makeConnectionsSampleWindow(appearance);
    appkit_test::expectWindowMatchesGolden(*sample.window, std::string(CONNECTIONS_GOLDEN_DIR) + "/" + goldenName, 2);
}

TEST(ConnectionsGoldenTest, SamplerWindowLight) { compareWithGolden(Appearance::aqua(), "sampler-light@2x.png"); }

TEST(ConnectionsGoldenTest, SamplerWindowDark) { compareWithGolden(Appearance::darkAqua(), "sampler-dark@2x.png"); }

}  // namespace
