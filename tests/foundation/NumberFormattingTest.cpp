// Decimal numbers: no grouping, at most the given fraction digits, the locale's separator.

#include <gtest/gtest.h>

#include "platform/foundation/NumberFormatting.h"

namespace {

TEST(NumberFormattingTest, DecimalsUseTheLocalesSeparatorWithoutGrouping) {
    using foundation::text::formatDecimal;
    EXPECT_EQ(formatDecimal(1234567.891, 2, "en_US"), "1234567.89");
    EXPECT_EQ(formatDecimal(999.949, 1, "en_US"), "999.9");
    EXPECT_EQ(formatDecimal(2.5, 0, "en_US"), "2");
    EXPECT_EQ(formatDecimal(1.5, 1, "de"), "1,5");
    EXPECT_EQ(formatDecimal(1000, 3, "de"), "1000");
}

}  // namespace
