// Fuzzes the loader of the language documents, which users may edit by hand: whatever the text,
// it gives tables or a reason, and every table it gives holds only strings a lookup can find.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "model/QMSLanguageTables.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
    std::string error;
    auto tables = QMSParseLanguageDocument(std::string_view(reinterpret_cast<const char *>(data), size), &error);
    if (!tables) {
        if (error.empty()) __builtin_trap();
        return 0;
    }
    for (const auto &[name, table] : *tables)
        for (const auto &[key, text] : table) {
            const std::string *found = QMSLookupInTables(*tables, name, key);
            if (!found || *found != text) __builtin_trap();
        }
    return 0;
}
