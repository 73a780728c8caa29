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
    std::string fresh = appkit_test::snapshotTempPath("connections-" + goldenName);
    std::string error;
    ASSERT_TRUE(snapshotAtScale(*sample.window, 2, fresh, &error)) << error;
    appkit_test::expectMatchesGolden(fresh, std::string(CONNECTIONS_GOLDEN_DIR) + "/" + goldenName);
}

TEST(ConnectionsGoldenTest, SamplerWindowLight) { compareWithGolden(Appearance::aqua(), "sampler-light@2x.png"); }

TEST(ConnectionsGoldenTest, SamplerWindowDark) { compareWithGolden(Appearance::darkAqua(), "sampler-dark@2x.png"); }

}  // namespace
