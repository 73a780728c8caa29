#pragma once
// JSON through nlohmann-json, to and from Value.

#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace foundation {

struct JSONWriteOptions {
    bool sortedKeys = false;   // Dictionary keys are always sorted by our map; kept for call sites that say so
    bool pretty = false;       // indented, else compact on one line
    bool escapeSlashes = false;
};

// Parses JSON text. Integers stay integers, numbers with a fraction or exponent are reals.
Expected<Value> parseJSON(std::string_view text);
// Compact one-line output by default. Data is written as Base64 text, dates as seconds since
// 1970; invalid UTF-8 in strings is replaced with U+FFFD, never thrown.
std::string toJSON(const Value &value, const JSONWriteOptions &options = {});

}  // namespace foundation
