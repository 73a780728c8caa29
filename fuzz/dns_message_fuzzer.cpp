// DNS messages as a peer sends them: the first two bytes choose an offset and an RCODE, the rest
// is read as a query and as a reply by every message function (names, pointers, counts, lengths).

#include <cstddef>
#include <cstdint>

#include "extension/QMSDNSMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const size_t start = data[0];
    const std::uint8_t rcode = data[1] & 0x0F;
    foundation::Data message(data + 2, data + size);

    size_t end = 0;
    if (auto name = QMSDNSQuestionName(message, &end)) {
        if (end > message.size() || end < 17) __builtin_trap();
        (void)QMSDNSRecordType(message, end);
        auto answer = QMSDNSResponse(message, rcode);
        if (!answer || answer->size() != end || !QMSDNSResponseMatchesQuery(message, *answer)) __builtin_trap();
        if (QMSDNSAnswerSummary(*answer) != "") __builtin_trap();
    }
    (void)QMSDNSRecordType(message, start);
    (void)QMSDNSResult(message);
    (void)QMSDNSAnswerSummary(message);
    (void)QMSDNSResponseMatchesQuery(message, message);

    size_t offset = start;
    if (QMSSkipDNSName(message.data(), message.size(), &offset) && offset > message.size()) __builtin_trap();
    offset = start;
    if (QMSDNSDecodedName(message.data(), message.size(), &offset) && offset > message.size()) __builtin_trap();
    return 0;
}
