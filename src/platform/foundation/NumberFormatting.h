#pragma once
// Numbers written in a locale's own form (ICU).

#include <string>

namespace foundation::text {

// value as a decimal number in locale ("" the process's default locale) without grouping
// separators, with at most maxFractionDigits digits after the separator (rounded half-even);
// empty when ICU cannot format it. Each thread keeps its own formatters, so this is cheap and
// safe on any thread.
std::string formatDecimal(double value, int maxFractionDigits, const std::string &locale = {});

}  // namespace foundation::text
