// The stored colour text of folders and categories: what it accepts and how a colour is written.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "shell/QMSFolderColor.h"

using appkit::Color;
using foundation::Value;

namespace {

// Text that parses is written back in upper case, so "#ff8000" returns as "#FF8000". A rejected
// value yields nullopt and not some default colour; that includes a Value holding a number, even
// one that would make a valid colour, and an empty Value.
TEST(FolderColorTest, TextToColourAndBack) {
    struct Case {
        Value text;
        std::optional<std::string> roundTrip;
    };
    const std::vector<Case> cases = {
        {"#FF8000", "#FF8000"}, {"#ff8000", "#FF8000"}, {"#000000", "#000000"}, {"#12345", std::nullopt},
        {"#1234567", std::nullopt}, {"red", std::nullopt}, {"#12 456", std::nullopt}, {"#-12345", std::nullopt},
        {"#12345G", std::nullopt}, {"FF8000#", std::nullopt}, {Value(0xFF8000), std::nullopt}, {Value(), std::nullopt},
        // Exactly six digits after "#": no "0x", no sign, no white space anywhere.
        {"#00FF7F", "#00FF7F"}, {"#00ff7f", "#00FF7F"}, {"#1A2B3C", "#1A2B3C"}, {"#00FF7", std::nullopt},
        {"00FF7F0", std::nullopt}, {"#GG0000", std::nullopt}, {"#0x12AB", std::nullopt}, {"#0X12AB", std::nullopt},
        {"#+12345", std::nullopt}, {" #00FF7F", std::nullopt}, {"#00FF7F ", std::nullopt}, {"# 0FF7F", std::nullopt},
        {"#00FF7\n", std::nullopt},
    };
    for (auto &c : cases) {
        auto color = QMSFolderColorFromString(c.text);
        EXPECT_EQ(color ? QMSFolderColorString(*color) : std::nullopt, c.roundTrip) << c.text.description();
    }
    // Components are clamped to 0..1 before scaling: 1.5 gives FF, -0.2 gives 00, and NaN also
    // ends as 00.
    EXPECT_EQ(QMSFolderColorString(Color::sRGB(1.5, -0.2, std::nan(""))), "#FF0000");
    // Scaling rounds to the nearest step of 255: 127.5 becomes 128 (80), 0.51 becomes 1 (01) and
    // 254.49 becomes 254 (FE). Truncation would give 7F00FE.
    EXPECT_EQ(QMSFolderColorString(Color::sRGB(0.5, 0.002, 0.998)), "#8001FE");
    EXPECT_EQ(QMSFolderColorString(Color::sRGB(1.2, -0.1, 0.25)), "#FF0040");
    EXPECT_EQ(QMSFolderColorString(Color::sRGB(0.5, 0.5, 0.5)), "#808080");
}

}  // namespace
