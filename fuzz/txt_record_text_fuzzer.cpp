// Fuzzes the TXT-record text that the external runner reports from a server: any text parses
// without recursion, and every key and value is free of the "[space]" escape it stood for.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/QMSTXTRecordText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    auto fields = QMSDictionaryFromTXTRecordText(QMSTXTRecordTextFromArguments(input));
    for (const auto &[key, value] : fields) {
        if (key.find("[space]") != std::string::npos || value.find("[space]") != std::string::npos) __builtin_trap();
        if (value.find('=') != std::string::npos) __builtin_trap();
    }
    if (input.find('=') == std::string_view::npos && !fields.empty()) __builtin_trap();
    return 0;
}
