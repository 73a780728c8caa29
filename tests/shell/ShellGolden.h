#pragma once
// Golden snapshots of shell windows. The PNGs under tests/shell/golden are regenerated only on
// purpose, after a deliberate change of a window or of the drawing:
//   TALLOWGATE_REGENERATE_GOLDEN=1 build/tests/shell_tests --gtest_filter='*Golden*'
// then look at the new PNGs before committing them.

#include <string>

#include "platform/appkit/Window.h"
#include "support/GoldenImage.h"

namespace shell_test {

// Compares a snapshot of window with the golden PNG goldenName under tests/shell/golden.
inline void expectMatchesGolden(appkit::Window &window, const std::string &goldenName) {
    appkit_test::expectWindowMatchesGolden(window, std::string(SHELL_GOLDEN_DIR) + "/" + goldenName);
}

}  // namespace shell_test
