#pragma once
// Unique identifiers and Base64, the text forms of identity and binary data.

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

namespace foundation {

// A new random (version 4) UUID in upper case, e.g. "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
std::string makeUUID();
// True for the 8-4-4-4-12 hexadecimal form, in either case.
bool isUUID(std::string_view text);

// Standard Base64 with padding, on one line.
std::string base64Encode(const Data &data);
std::string base64Encode(std::string_view bytes);
// Decodes padded standard Base64. Characters outside the alphabet make it fail unless
// ignoreUnknown is set, in which case they are skipped (line breaks, spaces).
std::optional<Data> base64Decode(std::string_view text, bool ignoreUnknown = false);

}  // namespace foundation
