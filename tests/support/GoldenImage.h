#pragma once
// Golden-PNG comparison for UI suites (header-only: suites that include it link Cairo, as
// PkgConfig::APPKIT_GRAPHICS gives it). A fresh snapshot matches its golden image when every
// channel lies within 24 counts on all but 0.2% of the pixels: font rasterisation may move an
// edge pixel between library builds.
//
// Goldens are regenerated only on purpose, after a deliberate change of the drawing:
//   TALLOWGATE_REGENERATE_GOLDEN=1 build/tests/<suite>_tests --gtest_filter='<the golden tests>'
// then look at the new PNGs before committing them.

#include <gtest/gtest.h>

#include <cairo.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/appkit/Window.h"
#include "platform/appkit/WindowRenderer.h"

namespace appkit_test {

// A PNG read with Cairo (ARGB32 pixels).
struct PngImage {
    cairo_surface_t *surface = nullptr;
    explicit PngImage(const std::string &path) : surface(cairo_image_surface_create_from_png(path.c_str())) {}
    ~PngImage() { cairo_surface_destroy(surface); }
    PngImage(const PngImage &) = delete;
    PngImage &operator=(const PngImage &) = delete;
    bool ok() const { return cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS; }
    int width() const { return cairo_image_surface_get_width(surface); }
    int height() const { return cairo_image_surface_get_height(surface); }
    const uint32_t *row(int y) const {
        return reinterpret_cast<const uint32_t *>(cairo_image_surface_get_data(surface) + size_t(y) * size_t(cairo_image_surface_get_stride(surface)));
    }
};

// A path in the temp folder for a fresh snapshot.
inline std::string snapshotTempPath(const std::string &name) {
    return (std::filesystem::temp_directory_path() / name).string();
}

// Expects the PNG at freshPath to match the golden PNG at goldenPath. With the environment
// variable TALLOWGATE_REGENERATE_GOLDEN set, the fresh PNG replaces the golden and the test is
// skipped. The fresh PNG is removed when it matches (kept for a look when it does not).
inline void expectMatchesGolden(const std::string &freshPath, const std::string &goldenPath) {
    if (std::getenv("TALLOWGATE_REGENERATE_GOLDEN")) {
        std::filesystem::copy_file(freshPath, goldenPath, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::remove(freshPath);
        GTEST_SKIP() << "regenerated " << goldenPath;
    }
    long differing = 0, total = 0;
    int worst = 0;
    {
        PngImage a(freshPath), b(goldenPath);
        ASSERT_TRUE(a.ok()) << "unreadable snapshot " << freshPath;
        ASSERT_TRUE(b.ok()) << "missing golden " << goldenPath << " (see tests/support/GoldenImage.h)";
        ASSERT_EQ(a.width(), b.width());
        ASSERT_EQ(a.height(), b.height());
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x) {
                uint32_t p = a.row(y)[x], q = b.row(y)[x];
                int d = 0;
                for (int shift = 0; shift < 32; shift += 8) d = std::max(d, std::abs(int((p >> shift) & 0xff) - int((q >> shift) & 0xff)));
                worst = std::max(worst, d);
                if (d > 24) ++differing;
            }
        total = long(a.width()) * a.height();
    }
    EXPECT_LE(differing, total / 500) << differing << " of " << total << " pixels differ (worst by " << worst << "); snapshot at " << freshPath;
    if (differing <= total / 500) std::filesystem::remove(freshPath);
}

// Snapshots window (at scale pixels per point) and expects it to match the golden PNG at
// goldenPath, as expectMatchesGolden does. The fresh snapshot is named after the golden and its
// suite's folder (tests/<suite>/golden/<name> gives <suite>-<name>), so suites running side by
// side don't share one. A caller that goes on after this call checks HasFatalFailure() (or wraps
// the call in ASSERT_NO_FATAL_FAILURE) when its following steps need the snapshot to have worked.
inline void expectWindowMatchesGolden(appkit::Window &window, const std::string &goldenPath, double scale = 1) {
    const std::filesystem::path golden(goldenPath);
    const std::string fresh = snapshotTempPath(golden.parent_path().parent_path().filename().string() + "-" + golden.filename().string());
    std::string error;
    ASSERT_TRUE(appkit::snapshotAtScale(window, scale, fresh, &error)) << error;
    expectMatchesGolden(fresh, goldenPath);
}

}  // namespace appkit_test
