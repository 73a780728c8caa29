// The browser's icon lookup: its own glyphs first, then the shared chain of application images,
// system symbols and standard images; always a template copy.

#include <gtest/gtest.h>

#include "console/QMSSFTPIcon.h"
#include "platform/appkit/Image.h"
#include "shell/QMSToolbarImages.h"

namespace {

TEST(QMSSFTPIconTest, OwnGlyphsComeFirstThenTheSharedChain) {
    ASSERT_EQ(QMSLoadSFTPImages(CONSOLE_IMAGES_DIR), int(QMSSFTPImageNames().size()));
    ASSERT_GT(QMSLoadToolbarImages(CONSOLE_IMAGES_DIR), 0);
    struct Case {
        const char *symbol, *fallback, *expected;
    } cases[] = {
        {"chevron.left", appkit::kImageNameGoBackTemplate, "sftp_chevron_left"},
        {"folder.badge.plus", appkit::kImageNameFolder, "sftp_folder_badge_plus"},
        {"plus", appkit::kImageNameAddTemplate, "toolbar_add"},  // no glyph of its own: the toolbar's
    };
    for (const auto &c : cases) {
        auto icon = QMSSFTPIcon(c.symbol, c.fallback);
        ASSERT_TRUE(icon) << c.symbol;
        EXPECT_EQ(icon->name(), c.expected) << c.symbol;
        EXPECT_TRUE(icon->isTemplate());
        if (std::string(c.expected).starts_with("sftp_")) {
            EXPECT_EQ(icon->size(), (appkit::Size{16, 16})) << c.symbol;
        }
        // A copy: marking it does not change the catalogue's image.
        EXPECT_NE(icon, appkit::Image::named(c.expected));
    }
    // Nothing of the application's: the system symbol of that name.
    auto symbol = QMSSFTPIcon("externaldrive", appkit::kImageNameFolder);
    ASSERT_TRUE(symbol);
    EXPECT_EQ(symbol->symbolName(), "externaldrive");
    EXPECT_TRUE(symbol->isTemplate());
}

}  // namespace
