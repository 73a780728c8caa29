// Fuzzes the splitting of the rule editor's list fields (user text): any text gives nothing or
// trimmed, non-empty items free of separators, in the order the text holds them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "proxypanes/QMSRuleValues.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    auto items = QMSRuleValues(input);
    if (!items) return 0;
    size_t from = 0;
    for (const auto &item : *items) {
        if (item.empty() || item.find_first_of(",;\n\r") != std::string::npos) __builtin_trap();
        if (item.front() == ' ' || item.front() == '\t' || item.back() == ' ' || item.back() == '\t') __builtin_trap();
        const size_t at = input.find(item, from);
        if (at == std::string::npos) __builtin_trap();
        from = at + item.size();
    }
    for (const auto &item : QMSApplicationListItems(input))
        if (item.empty() || item == "*" || item.find_first_of(",;\n\r") != std::string::npos) __builtin_trap();
    return 0;
}
