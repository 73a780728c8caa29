// Fuzzes the SOCKS5 request-reply parser with whatever a proxy might send, and checks what it
// answers for a reply it accepts.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "extension/QMSSOCKSClient.h"

// Serves the input to the reply parser through a read callback that copies the next bytes and
// advances an offset, or fails without consuming anything when too few remain. The returned status
// then decides which reply fields are checked.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
    size_t offset = 0;
    QMSByteReader read = [&](std::uint8_t *buffer, size_t length) {
        // Comparing with the remainder avoids the overflow that offset + length could have; offset
        // never passes size, so the subtraction cannot wrap.
        if (length > size - offset) return false;
        std::memcpy(buffer, data + offset, length);
        offset += length;
        return true;
    };
    QMSSOCKSReply reply;
    QMSSOCKSReplyStatus status = QMSSOCKSReadReply(read, reply);
    if (offset > size) __builtin_trap();
    if (status == QMSSOCKSReplyStatus::Succeeded) {
        if (reply.replyCode != 0) __builtin_trap();
        if (reply.addressType != 1 && reply.addressType != 3 && reply.addressType != 4) __builtin_trap();
        if (reply.boundPort < 0 || reply.boundPort > 65535) __builtin_trap();
        if (reply.addressType == 3 && (!reply.boundHost || reply.boundHost->empty() || reply.boundHost->size() > 255))
            __builtin_trap();
    } else if (status == QMSSOCKSReplyStatus::Rejected && reply.replyCode == 0) {
        __builtin_trap();
    }
    return 0;
}
