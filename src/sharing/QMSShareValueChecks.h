#pragma once
// Small readings of property-list values that every share validator applies the same way:
// numbers read as the platform's number objects do (a boolean is the number 0 or 1), string
// lengths count UTF-16 units, control characters are those of Unicode categories Cc and Cf.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

// The integer a number holds (a boolean is 0 or 1, a real is cut toward zero and clamped to
// the 64-bit range, NaN is 0); nothing for any other kind of value.
std::optional<std::int64_t> QMSShareIntegerOfNumber(const foundation::Value &value);
// The text a share validator reads from a value: a string as it is, a number in decimal form
// (booleans "0" and "1", whole reals without a fraction); nothing for any other kind of value.
std::optional<std::string> QMSShareTextOfValue(const foundation::Value &value);
// The length of text in UTF-16 units.
std::size_t QMSShareLength(std::string_view text);
// Whether text holds a character of category Cc or Cf.
bool QMSShareHasControlCharacter(std::string_view text);
// Whether text holds Unicode white space or a line break.
bool QMSShareHasWhitespace(std::string_view text);
// A string of at most maxLength UTF-16 units without control characters.
bool QMSShareIsPlainString(const foundation::Value &value, std::size_t maxLength);
