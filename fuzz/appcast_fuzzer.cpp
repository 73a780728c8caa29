// Fuzzes the update feed parser: any bytes give items or an error, never a crash, and a parsed
// item always has a version and an enclosure address (what the updater relies on).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/system/Appcast.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    auto items = sys::parseAppcast(input);
    if (!items) {
        if (items.error().domain != sys::kUpdaterErrorDomain) __builtin_trap();
        return 0;
    }
    for (const auto &item : *items) {
        if (item.versionString.empty() || item.enclosureURL.empty() || item.shownVersion().empty()) __builtin_trap();
    }
    return 0;
}
