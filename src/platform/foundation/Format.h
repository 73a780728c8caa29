#pragma once
// printf-style formatting of the system's texts, with "%@" for objects and positional
// arguments ("%2$@"), so format texts stay exactly as written and can be localisation keys.
//
// Supported: %@ %d %i %u %x %X %o %f %F %e %E %g %G %a %A %s %c %C %S %p %%, with positional
// indexes (%1$d), flags (- + space # 0), width and precision (digits or *), and the length
// modifiers hh h l ll q L z t j. Arguments are Values and convert leniently: %d reads a
// string as its number, %f reads an integer, %@ prints any value's description.
// Never undefined behaviour: a directive that cannot be read is copied to the output as
// written, and so is one whose argument is missing, except %@ and %s which print "(null)".
// %n is never honoured. Output is locale independent ("." as the decimal point).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/foundation/Value.h"

namespace foundation {

// Formats fmt with the given arguments.
std::string QMSFormat(std::string_view fmt, const std::vector<Value> &args);
// Formats fmt with count arguments starting at args.
std::string QMSFormatValues(std::string_view fmt, const Value *args, size_t count);

namespace detail {
inline Value formatArgument(const char *s) { return s ? Value(s) : Value(); }
inline Value formatArgument(char *s) { return s ? Value(s) : Value(); }
template <class T>
Value formatArgument(const T &v) {
    return Value(v);
}
}  // namespace detail

// Formats fmt with arguments of any type a Value can be made from (strings, C strings,
// integers, doubles, bool, Value); a null C string prints as "(null)".
template <class... Args>
std::string QMSFormat(std::string_view fmt, const Args &...args) {
    if constexpr (sizeof...(Args) == 0) {
        return QMSFormatValues(fmt, nullptr, 0);
    } else {
        const std::array<Value, sizeof...(Args)> values{detail::formatArgument(args)...};
        return QMSFormatValues(fmt, values.data(), values.size());
    }
}

}  // namespace foundation

namespace foundation {

// A byte count as a file manager shows a file's size, in decimal units (1 KB = 1000 bytes):
// "Zero KB", "1 byte", "999 bytes", "12 KB" (whole kilobytes), "1.5 MB" (one decimal),
// "1.23 GB" and larger units (two decimals), trailing zeros dropped.
std::string formatByteCount(std::uint64_t bytes);

}  // namespace foundation
