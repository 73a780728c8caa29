// Log entry fields: any message, logger and source file (outside text such as banners and host
// names) goes through the category, every cell, the rule fields and the text line without a
// crash; rule fields are either empty or three clean fields with a canonical port (and, for a
// PROXY line, the proxy server's reference).

#include <cstddef>
#include <cstdint>
#include <string>

#include "logviews/QMSLogEntryFields.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // Three texts separated by the first two zero bytes: message, logger, source file.
    std::string parts[3];
    size_t part = 0;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && part < 2) ++part;
        else parts[part].push_back(char(data[i]));
    }
    LogEntry entry{{"message", foundation::Value(parts[0])},
                   {"logger", foundation::Value(parts[1])},
                   {"timestamp", foundation::Value(parts[1])},
                   {"source", foundation::Value(foundation::Dictionary{{"file", foundation::Value(parts[2])}})}};
    (void)QMSLogCategoryForEntry(entry);
    for (const auto &column : QMSLogColumns()) (void)QMSLogDisplayValue(entry, column.identifier);
    (void)QMSLogLine(entry);
    (void)QMSLogField(parts[0], parts[1]);
    (void)QMSLogFieldBefore(parts[0], parts[1], parts[2]);
    RuleFields fields = QMSRuleFieldsForEntry(entry);
    if (!fields.empty()) {
        // A PROXY line may also name its proxy server by reference: lowercase hexadecimal.
        const size_t expected = fields.count("proxyRef") ? 4 : 3;
        if (fields.size() != expected) __builtin_trap();
        if (expected == 4 && (fields["proxyRef"].empty() ||
                              fields["proxyRef"].find_first_not_of("0123456789abcdef") != std::string::npos))
            __builtin_trap();
        for (const char *key : {"application", "host"})
            if (fields[key].empty() || fields[key].find_first_of(" \t\r\n,;=") != std::string::npos) __builtin_trap();
        const std::string &port = fields["port"];
        if (port.empty() || port[0] == '0' || port.size() > 5 || std::stol(port) > 65535) __builtin_trap();
    }
    return 0;
}
