// Fuzzes the reading of an HTTP CONNECT reply header and its status line with whatever an
// HTTPS proxy might send.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "extension/QMSHTTPSProxyClient.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
    size_t offset = 0;
    QMSByteReader read = [&](std::uint8_t *buffer, size_t length) {
        if (length > size - offset) return false;
        std::memcpy(buffer, data + offset, length);
        offset += length;
        return true;
    };
    std::optional<std::string> header = QMSReadHTTPConnectReplyHeader(read);
    if (header) {
        if (header->size() > kQMSHTTPConnectReplyLimit || header->size() < 4) __builtin_trap();
        if (header->compare(header->size() - 4, 4, "\r\n\r\n") != 0) __builtin_trap();
        if (header->find("\r\n\r\n") != header->size() - 4) __builtin_trap();
        (void)QMSHTTPConnectReplyStatus(*header);
    }
    // The status-line scanner also sees text that never went through the header reader.
    (void)QMSHTTPConnectReplyStatus(std::string(reinterpret_cast<const char *>(data), size));
    return 0;
}
