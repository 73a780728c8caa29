// Fuzzes the length framing of DNS over TCP with whatever a client might send: the input is
// fed in pieces of the sizes its first bytes choose, and every message taken must have a valid
// length, come out of the stream in order and leave the rest of the stream untouched.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "extension/QMSDNSTCPFraming.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const size_t piece = size_t(data[0] % 32) + 1;
    data += 1;
    size -= 1;

    std::vector<std::uint8_t> buffer;
    size_t fed = 0, taken = 0;
    while (fed < size) {
        size_t n = piece < size - fed ? piece : size - fed;
        buffer.insert(buffer.end(), data + fed, data + fed + n);
        fed += n;
        for (;;) {
            QMSDNSFrame peek = QMSDNSPeekFrame(buffer.data(), buffer.size());
            QMSDNSFrameStatus status;
            const std::vector<std::uint8_t> before = buffer;
            auto message = QMSDNSTakeFrame(buffer, &status);
            if (status != peek.status) __builtin_trap();
            if (!message) {
                if (buffer != before) __builtin_trap();
                if (status == QMSDNSFrameStatus::Invalid) return 0;  // the bridge ends the flow here
                break;
            }
            if (message->size() <= kQMSDNSMinimumFramedLength || message->size() != peek.length) __builtin_trap();
            // The message is exactly the bytes behind its prefix in the stream.
            for (size_t i = 0; i < message->size(); ++i)
                if ((*message)[i] != data[taken + 2 + i]) __builtin_trap();
            taken += message->size() + 2;
            if (buffer.size() != fed - taken) __builtin_trap();
            auto reframed = QMSDNSFramedMessage(*message);
            if (!reframed || reframed->size() != message->size() + 2) __builtin_trap();
        }
    }
    return 0;
}
