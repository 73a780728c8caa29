#pragma once
// Golden snapshots of shell windows. The PNGs under tests/shell/golden are regenerated only on
// purpose, after a deliberate change of a window or of the drawing:
//   TALLOWGATE_REGENERATE_GOLDEN=1 build/tests/shell_tests --gtest_filter='*Golden*'
// then look at the new PNGs before committing them.

#include <gtest/gtest.h>

#include <cairo.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/appkit/Window.h"
#include "platform/appkit/WindowRenderer.h"

namespace shell_test {

struct Png {
    cairo_surface_t *surface = nullptr;
    explicit Png(const std::string &path) : surface(cairo_image_surface_create_from_png(path.c_str())) {}
    ~Png() { cairo_surface_destroy(surface); }
    bool ok() const { return cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS; }
    int width() const { return cairo_image_surface_get_width(surface); }
    int height() const { return cairo_image_surface_get_height(surface); }
    const uint32_t *row(int y) const {
        return reinterpret_cast<const uint32_t *>(cairo_image_surface_get_data(surface) +
                                                  size_t(y) * size_t(cairo_image_surface_get_stride(surface)));
    }
};

// Compares a snapshot of window with the golden PNG: every channel within 24 counts on all but
// 0.2% of the pixels (font rasterisation may move an edge pixel between library builds).
inline void expectMatchesGolden(appkit::Window &window, const std::string &goldenName) {
    const std::string fresh = (std::filesystem::temp_directory_path() / ("shell-" + goldenName)).string();
    std::string error;
    ASSERT_TRUE(appkit::snapshot(window, fresh, &error)) << error;
    const std::string golden = std::string(SHELL_GOLDEN_DIR) + "/" + goldenName;
    if (std::getenv("TALLOWGATE_REGENERATE_GOLDEN")) {
        std::filesystem::copy_file(fresh, golden, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::remove(fresh);
        GTEST_SKIP() << "regenerated " << golden;
    }
    Png a(fresh), b(golden);
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(b.ok()) << "missing golden " << golden << " (see tests/shell/ShellGolden.h)";
    ASSERT_EQ(a.width(), b.width());
    ASSERT_EQ(a.height(), b.height());
    long differing = 0;
    int worst = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            uint32_t p = a.row(y)[x], q = b.row(y)[x];
            int d = 0;
            for (int shift = 0; shift < 32; shift += 8)
                d = std::max(d, std::abs(int((p >> shift) & 0xff) - int((q >> shift) & 0xff)));
            worst = std::max(worst, d);
            if (d > 24) ++differing;
        }
    const long total = long(a.width()) * a.height();
    EXPECT_LE(differing, total / 500) << differing << " of " << total << " pixels differ (worst by " << worst
                                      << "); snapshot at " << fresh;
    if (differing <= total / 500) std::filesystem::remove(fresh);
}

}  // namespace shell_test
