// Every symbol name the application's code asks for must come back as an image with pixels:
// a bundled image, else the desktop icon theme's icon. The names are collected from the sources,
// so a new symbol without an icon fails here instead of drawing nothing in a window.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "platform/appkit/CairoGraphicsContext.h"
#include "platform/appkit/Image.h"
#include "shell/QMSBundledSymbolIcon.h"
#include "shell/QMSStatusImages.h"
#include "shell/QMSToolbarImages.h"

using namespace appkit;

namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Literals of a symbol's shape ("gearshape", "square.and.arrow.up") that are not symbols.
bool isNotASymbol(const std::string &literal) {
    static const std::set<std::string> words{"auto", "d", "i", "en", "tallowgate.jsonl"};
    if (words.count(literal)) return true;
    for (const char *hint : {"example", ".so", ".json", ".sock", ".deb", ".desktop", "tg."})
        if (literal.find(hint) != std::string::npos) return true;
    return false;
}

// Symbol names the code passes, with the file that passes each: the literal arguments of the
// lookups (both arms of a choice included) and every dotted name in a table row of a file that
// looks symbols up.
std::map<std::string, std::string> collectSymbolNames() {
    static const std::regex call(
        R"((?:systemSymbol|QMSSymbolImage|QMSBundledSymbolIcon|QMSSFTPIcon|QMSAppLockGlyph|iconButton|rowIcon|rowButton|symbolButton)\(([^;{]*))");
    static const std::regex literal(R"lit("([a-z][a-z0-9]*(?:\.[a-z0-9]+)*)")lit");
    static const std::regex dotted(R"lit("([a-z][a-z0-9]*(?:\.[a-z0-9]+)+)")lit");
    static const std::regex marker(R"(systemSymbol|QMSSymbolImage|QMSBundledSymbolIcon|QMSSFTPIcon|[Ss]ymbol\b|symbol[A-Z]|Symbol[A-Z])");
    std::map<std::string, std::string> names;
    for (const auto &entry : fs::recursive_directory_iterator(TALLOWGATE_SOURCE_DIR)) {
        const fs::path &path = entry.path();
        if (!entry.is_regular_file() || (path.extension() != ".cpp" && path.extension() != ".h")) continue;
        if (path.string().find("/platform/") != std::string::npos) continue;
        const std::string text = readAll(path);
        if (!std::regex_search(text, marker)) continue;
        auto add = [&](const std::string &name) {
            if (!isNotASymbol(name)) names.emplace(name, path.filename().string());
        };
        for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
            const std::string args = (*it)[1];
            for (std::sregex_iterator l(args.begin(), args.end(), literal); l != end; ++l) add((*l)[1]);
        }
        // Table rows: each line with a dotted symbol name, all its symbol-shaped literals.
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (!std::regex_search(line, dotted)) continue;
            for (std::sregex_iterator l(line.begin(), line.end(), literal), end; l != end; ++l) add((*l)[1]);
        }
    }
    return names;
}

// How many pixels of the image drawn at 32 x 32 are not transparent.
int inkedPixels(const Image &image) {
    CairoGraphicsContext context(32, 32);
    context.drawImage(image, {0, 0, 32, 32}, Color::black());
    int inked = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            if ((context.pixel(x, y) >> 24) > 0x20) ++inked;
    return inked;
}

class SymbolImagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ImageCatalog::shared().reset();
        // The application's bundled glyphs, as the program loads them at launch.
        QMSLoadToolbarImages(SHELL_IMAGES_DIR);
        std::vector<std::string> glyphs;
        for (const auto &entry : fs::directory_iterator(SHELL_IMAGES_DIR)) {
            const std::string stem = entry.path().stem().string();
            if (stem.rfind("ui_", 0) == 0 || stem.rfind("sftp_", 0) == 0) glyphs.push_back(stem);
        }
        QMSLoadTemplateImages(glyphs, 16, 16, SHELL_IMAGES_DIR);
    }
    void TearDown() override { ImageCatalog::shared().reset(); }
};

TEST_F(SymbolImagesTest, EverySymbolTheCodeAsksForDrawsPixels) {
    const auto names = collectSymbolNames();
    // The scan must see the lookups at all (the toolbar's, the toast's and the rows').
    for (const char *expected : {"doc.text.magnifyingglass", "info.circle.fill", "square.and.arrow.up", "power", "list.bullet.rectangle"})
        EXPECT_TRUE(names.count(expected)) << expected;
    for (const auto &[name, file] : names) {
        auto image = QMSSymbolImage(name, "");
        ASSERT_TRUE(image) << name << " (asked for in " << file << ") resolves to no image";
        EXPECT_GT(inkedPixels(*image), 12) << name << " (asked for in " << file << ") draws no pixels: " << image->description();
    }
}

TEST_F(SymbolImagesTest, StandardImagesDrawFromTheThemeAndUnknownNamesGiveNoImage) {
    for (const char *name : {kImageNameCaution, kImageNameFolder, kImageNameAddTemplate, kImageNameStopProgressTemplate,
                             kImageNameLockLockedTemplate, kImageNameGoForwardTemplate, "NSShareTemplate", "NSUser"}) {
        auto image = Image::named(name);
        ASSERT_TRUE(image) << name;
        EXPECT_GT(inkedPixels(*image), 12) << name;
    }
    // No entry, no bundled image: no image at all, so the caller's fallback applies.
    EXPECT_EQ(Image::systemSymbol("no.such.symbol"), nullptr);
    EXPECT_EQ(Image::named("NSNoSuchImage"), nullptr);
    auto fallback = QMSSymbolImage("no.such.symbol", kImageNameInfo);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->name(), kImageNameInfo);
    // A blank image (no pixels, no theme icon) draws nothing, not a placeholder.
    EXPECT_EQ(inkedPixels(*Image::blank({16, 16})), 0);
}

TEST_F(SymbolImagesTest, SymbolIconsRenderAtTheRequestedSizeAndTint) {
    auto image = Image::systemSymbol("trash");
    ASSERT_TRUE(image);
    EXPECT_TRUE(image->isTemplate());
    // Drawn at 64 points on a scale-2 canvas, the icon covers more than at 16 and takes the tint.
    CairoGraphicsContext big(128, 128);
    big.scale(2, 2);
    big.drawImage(*image, {0, 0, 64, 64}, Color::sRGB(1, 0, 0));
    int red = 0, inked = 0;
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x) {
            uint32_t p = big.pixel(x, y);
            if ((p >> 24) < 0x80) continue;
            ++inked;
            if (((p >> 16) & 0xff) > 0xc0 && ((p >> 8) & 0xff) < 0x40 && (p & 0xff) < 0x40) ++red;
        }
    EXPECT_GT(inked, 16 * inkedPixels(*image) / 2);
    EXPECT_EQ(red, inked);
}

}  // namespace
