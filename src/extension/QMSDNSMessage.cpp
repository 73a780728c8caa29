/*
 * Works on the raw bytes of DNS messages and keeps no state between calls. QMSDNSQuestionName
 * checks that a query has one uncompressed question and reports where it ends; the synthesized
 * answer and the reply check both rely on that offset. Replies are walked record by record with
 * QMSSkipDNSName, which finds a name's end without following pointers, while QMSDNSDecodedName
 * follows them to get the text for the summary. Unreadable input shows in the result as nothing,
 * false or an empty or placeholder text; the option filter hands the message back as it came.
 */
#include "extension/QMSDNSMessage.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>
#include <vector>

namespace {

// Compression pointers carry a 14-bit offset; their first byte has the two high bits set.
constexpr std::uint8_t kPointerMark = 192;
// Length bytes from 64 up to the pointer mark are reserved label types.
constexpr std::uint8_t kMaxLabelLength = 63;
// Labels and pointer jumps followed by QMSDNSDecodedName before it gives up (ends loops).
constexpr int kMaxNameSteps = 127;
// Answer records walked, items kept and the longest item of a summary.
constexpr unsigned kSummaryRecordLimit = 128;
constexpr size_t kSummaryItemLimit = 8;
constexpr size_t kSummaryItemMaxLength = 255;

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeCNAME = 5;
constexpr std::uint16_t kTypeAAAA = 28;
constexpr std::uint16_t kTypeHTTPS = 65;

// Independent of the locale: bytes other than A to Z pass unchanged.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Leaves out ".", "," and ":", which the summary uses as separators, so a decoded label cannot be
// mistaken for two labels or two items.
bool isNameCharacter(std::uint8_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '*';
}

std::string joinLabels(const std::vector<std::string> &labels) {
    std::string out;
    for (size_t i = 0; i < labels.size(); ++i) {
        if (i) out.push_back('.');
        out += labels[i];
    }
    return out;
}

// The summary item of one answer record, or nothing for a type the summary does not list.
std::optional<std::string> summaryItem(const std::uint8_t *bytes, size_t length, std::uint16_t type, size_t rdata,
                                       std::uint16_t rdlength) {
    // INET6_ADDRSTRLEN is also long enough for the IPv4 text, so both address types share the
    // buffer.
    char text[INET6_ADDRSTRLEN] = {};
    size_t rdataEnd = rdata + rdlength;
    // A compressed name may continue anywhere in the message, but its bytes in place must end
    // inside this record's data. QMSDNSDecodedName sets offset to that in-place end, so a name
    // that runs into the next record is refused.
    auto decodedWithin = [&](size_t start) -> std::optional<std::string> {
        size_t offset = start;
        auto name = QMSDNSDecodedName(bytes, length, &offset);
        if (!name || offset > rdataEnd) return std::nullopt;
        return name;
    };
    // inet_ntop reads a fixed 4 bytes here and 16 for AAAA, hence the exact length tests; another
    // length falls through to nothing.
    if (type == kTypeA && rdlength == 4) {
        if (!::inet_ntop(AF_INET, bytes + rdata, text, sizeof text)) return std::nullopt;
        return std::string("A:") + text;
    }
    if (type == kTypeAAAA && rdlength == 16) {
        if (!::inet_ntop(AF_INET6, bytes + rdata, text, sizeof text)) return std::nullopt;
        return std::string("AAAA:") + text;
    }
    if (type == kTypeCNAME) {
        auto name = decodedWithin(rdata);
        if (!name) return std::nullopt;
        return "CNAME:" + *name;
    }
    if (type == kTypeHTTPS && rdlength > 2) {
        // The TargetName follows the 2-byte SvcPriority.
        auto name = decodedWithin(rdata + 2);
        if (!name) return std::nullopt;
        return "HTTPS:" + *name;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> QMSDNSQuestionName(const foundation::Data &query, size_t *questionEnd) {
    const size_t length = query.size();
    // The smallest query is 17 bytes: 12 of header, 1 zero byte for the root name, and 4 for QTYPE
    // and QCLASS. The fixed header reads below depend on this check.
    if (length < 17) return std::nullopt;
    if (query[2] & kQMSDNSFlagQR) return std::nullopt;
    if (query[4] != 0 || query[5] != 1) return std::nullopt;
    std::string name;
    size_t offset = kQMSDNSHeaderLength;
    for (;;) {
        if (offset >= length) return std::nullopt;
        std::uint8_t labelLength = query[offset];
        if (labelLength == 0) {
            ++offset;
            break;
        }
        // This also refuses compression pointers (192 and up), so the question is complete in its
        // own bytes. QMSDNSResponse can therefore copy it and QMSDNSResponseMatchesQuery can
        // compare it without resolving anything.
        if (labelLength > kMaxLabelLength) return std::nullopt;
        if (offset + 1 + labelLength > length) return std::nullopt;
        // A dot goes before each label but the first, which is the one that starts right behind
        // the header.
        if (!name.empty() || offset != kQMSDNSHeaderLength) name.push_back('.');
        for (size_t i = 0; i < labelLength; ++i) {
            std::uint8_t c = query[offset + 1 + i];
            if (c > 127) return std::nullopt;
            name.push_back(asciiLower(char(c)));
        }
        offset += 1 + labelLength;
    }
    size_t end = offset + 4;
    if (length < end) return std::nullopt;
    if (questionEnd) *questionEnd = end;
    return name;
}

std::string QMSDNSRecordType(const foundation::Data &query, size_t questionEnd) {
    if (questionEnd < 4 || questionEnd > query.size()) return "?";
    std::uint16_t type = QMSDNSReadUInt16(query.data() + questionEnd - 4);
    switch (type) {
    case 1: return "A";
    case 5: return "CNAME";
    case 12: return "PTR";
    case 15: return "MX";
    case 16: return "TXT";
    case 28: return "AAAA";
    case 33: return "SRV";
    case 65: return "HTTPS";
    default: return std::to_string(unsigned(type));
    }
}

std::string QMSDNSResult(const std::optional<foundation::Data> &response) {
    if (!response || response->size() < kQMSDNSHeaderLength) return "NO_RESPONSE";
    // The RCODE is the low half of byte 3; the upper half holds other flags. A byte of 0x83 gives
    // 3, hence "NXDOMAIN".
    unsigned rcode = (*response)[3] & 0x0F;
    switch (rcode) {
    case 0: return "NOERROR";
    case 2: return "SERVFAIL";
    case 3: return "NXDOMAIN";
    case 5: return "REFUSED";
    default: return "RCODE_" + std::to_string(rcode);
    }
}

std::string QMSDNSAnswerSummary(const foundation::Data &response) {
    const size_t length = response.size();
    if (length < kQMSDNSHeaderLength || length > kQMSDNSMaxMessageLength) return {};
    const std::uint8_t *bytes = response.data();
    // Exactly one question is skipped below, so with another count the answer records would be
    // looked for at the wrong place.
    if (QMSDNSReadUInt16(bytes + 4) != 1) return {};
    unsigned answerCount = QMSDNSReadUInt16(bytes + 6);
    if (answerCount == 0 || (bytes[3] & 0x0F) != 0) return {};

    size_t offset = kQMSDNSHeaderLength;
    if (!QMSSkipDNSName(bytes, length, &offset)) return {};
    // QTYPE and QCLASS. Running past the end here is caught by the next QMSSkipDNSName, which
    // fails for an offset at or beyond length.
    offset += 4;

    std::vector<std::string> items;
    // The count comes from the message, so it is capped: with 200 answers the first 128 are walked
    // and the rest ignored.
    unsigned records = std::min(answerCount, kSummaryRecordLimit);
    for (unsigned i = 0; i < records; ++i) {
        if (!QMSSkipDNSName(bytes, length, &offset)) return {};
        // Behind the name come TYPE, CLASS, TTL and RDLENGTH, 2 + 2 + 4 + 2 = 10 bytes. The
        // comparison comes first because the unsigned subtraction would wrap around.
        if (offset > length || length - offset < 10) return {};
        std::uint16_t type = QMSDNSReadUInt16(bytes + offset);
        std::uint16_t rdlength = QMSDNSReadUInt16(bytes + offset + 8);
        size_t rdata = offset + 10;
        if (length - rdata < rdlength) return {};
        // Once eight items are kept the walk still goes on, so a malformed later record within the
        // limit empties the summary too. Unlisted types and overlong items are left out without
        // failing it.
        if (items.size() < kSummaryItemLimit) {
            auto item = summaryItem(bytes, length, type, rdata, rdlength);
            if (item && item->size() <= kSummaryItemMaxLength) items.push_back(std::move(*item));
        }
        offset = rdata + rdlength;
    }
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(',');
        out += items[i];
    }
    return out;
}

std::optional<foundation::Data> QMSDNSResponse(const foundation::Data &query, std::uint8_t rcode) {
    size_t end = 0;
    if (!QMSDNSQuestionName(query, &end)) return std::nullopt;
    // Copying stops behind the question, which drops whatever followed it, such as an OPT record.
    foundation::Data answer(query.begin(), query.begin() + std::ptrdiff_t(end));
    // The mask 0x79 keeps the four OPCODE bits and RD and clears AA and TC. A plain query with
    // 0x01 here gets 0x81.
    answer[2] = std::uint8_t((query[2] & 0x79) | kQMSDNSFlagQR);
    answer[3] = rcode;
    // Bytes 6 to 11 are ANCOUNT, NSCOUNT and ARCOUNT. They must be zero because those records were
    // not copied.
    std::fill(answer.begin() + 6, answer.begin() + 12, std::uint8_t(0));
    return answer;
}

bool QMSDNSResponseMatchesQuery(const foundation::Data &query, const foundation::Data &response) {
    size_t end = 0;
    if (!QMSDNSQuestionName(query, &end)) return false;
    // Covers the header reads below as well as the comparison, since end is at least 17.
    if (response.size() < end) return false;
    if (response[0] != query[0] || response[1] != query[1]) return false;
    if (!(response[2] & kQMSDNSFlagQR)) return false;
    // Starts behind the header, because flags and record counts normally differ between a query
    // and its reply.
    return std::memcmp(response.data() + kQMSDNSHeaderLength, query.data() + kQMSDNSHeaderLength,
                       end - kQMSDNSHeaderLength) == 0;
}

bool QMSSkipDNSName(const std::uint8_t *bytes, size_t length, size_t *offset) {
    if (!bytes || !offset) return false;
    size_t pos = *offset;
    while (pos < length) {
        std::uint8_t b = bytes[pos];
        if (b == 0) {
            *offset = pos + 1;
            return true;
        }
        // A pointer ends the name where it stands. Its target is not visited, so pointer loops
        // cannot hold this function up.
        if (b >= kPointerMark) {
            if (length - pos < 2) {
                *offset = pos;
                return false;
            }
            *offset = pos + 2;
            return true;
        }
        if (b > kMaxLabelLength) {
            *offset = pos;
            return false;
        }
        // pos is below length here, so the subtraction cannot wrap around.
        if (length - pos - 1 < b) {
            *offset = pos;
            return false;
        }
        pos += 1 + size_t(b);
    }
    *offset = pos;
    return false;
}

std::optional<std::string> QMSDNSDecodedName(const std::uint8_t *bytes, size_t length, size_t *offset) {
    if (!bytes || !offset) return std::nullopt;
    std::vector<std::string> labels;
    size_t pos = *offset;
    size_t end = 0;
    bool jumped = false;
    int steps = 0;
    for (;;) {
        if (pos >= length) return std::nullopt;
        std::uint8_t b = bytes[pos];
        if (b == 0) {
            // The caller goes on behind the name as it stands in the message, so the end is fixed
            // at the first jump and left alone afterwards.
            if (!jumped) end = pos + 1;
            break;
        }
        if (b >= kPointerMark) {
            if (pos + 1 >= length) return std::nullopt;
            // The low 6 bits of the first byte and the whole second byte form the offset: C0 0C
            // gives 12, the name right behind the header.
            size_t target = (size_t(b & 0x3F) << 8) | bytes[pos + 1];
            if (target >= length) return std::nullopt;
            if (!jumped) {
                end = pos + 2;
                jumped = true;
            }
            // A pointer to itself would never reach a zero byte; it is given up at the 128th step.
            if (++steps > kMaxNameSteps) return std::nullopt;
            pos = target;
            continue;
        }
        if (b > kMaxLabelLength) return std::nullopt;
        if (length - pos - 1 < b) return std::nullopt;
        std::string label;
        for (size_t i = 0; i < b; ++i) {
            std::uint8_t c = bytes[pos + 1 + i];
            if (!isNameCharacter(c)) return std::nullopt;
            label.push_back(char(c));
        }
        labels.push_back(std::move(label));
        if (++steps > kMaxNameSteps) return std::nullopt;
        pos += 1 + size_t(b);
    }
    *offset = end;
    if (labels.empty()) return std::string(".");
    return joinLabels(labels);
}

bool QMSIsNumericHost(const std::string &host) {
    // c_str() would end at an embedded NUL, so a numeric beginning could pass for the whole text.
    if (host.empty() || host.find('\0') != std::string::npos) return false;
    addrinfo hints{};
    // With this flag getaddrinfo only parses the text and makes no name lookup.
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    addrinfo *list = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return false;
    if (list) ::freeaddrinfo(list);
    return true;
}

foundation::Data QMSDNSWithoutExchangeOptions(const foundation::Data &message) {
    constexpr std::uint16_t kTypeOPT = 41;
    const std::uint8_t *bytes = message.data();
    const size_t length = message.size();
    if (length < kQMSDNSHeaderLength) return message;
    size_t offset = kQMSDNSHeaderLength;
    for (unsigned i = 0, n = QMSDNSReadUInt16(bytes + 4); i < n; ++i)
        if (!QMSSkipDNSName(bytes, length, &offset) || (offset += 4) > length) return message;
    // The OPT record is looked for in all three record sections. The sum can exceed 16 bits, hence
    // the wider type.
    const unsigned records = QMSDNSReadUInt16(bytes + 6) + QMSDNSReadUInt16(bytes + 8) + QMSDNSReadUInt16(bytes + 10);
    for (unsigned i = 0; i < records; ++i) {
        if (!QMSSkipDNSName(bytes, length, &offset) || offset + 10 > length) return message;
        const std::uint16_t type = QMSDNSReadUInt16(bytes + offset);
        const size_t rdlength = QMSDNSReadUInt16(bytes + offset + 8), rdata = offset + 10;
        if (rdata + rdlength > length) return message;
        if (type == kTypeOPT) {
            foundation::Data kept;
            for (size_t at = rdata; at < rdata + rdlength;) {
                // An option is a 2-byte code and a 2-byte length, followed by its data. One that
                // does not fit the record leaves the whole message unchanged.
                if (at + 4 > rdata + rdlength) return message;
                const std::uint16_t code = QMSDNSReadUInt16(bytes + at);
                const size_t size = 4 + QMSDNSReadUInt16(bytes + at + 2);
                if (at + size > rdata + rdlength) return message;
                if (code != kQMSDNSOptionCookie && code != kQMSDNSOptionPadding) kept.insert(kept.end(), bytes + at, bytes + at + size);
                at += size;
            }
            if (kept.size() == rdlength) return message;
            // offset stands at TYPE, so the copy includes the name, TYPE, CLASS and TTL and stops
            // before RDLENGTH. With a 12-byte cookie option and another option of 8 bytes,
            // RDLENGTH goes from 20 to 8.
            foundation::Data out(message.begin(), message.begin() + long(offset + 8));
            out.push_back(std::uint8_t(kept.size() >> 8));
            out.push_back(std::uint8_t(kept.size()));
            out.insert(out.end(), kept.begin(), kept.end());
            // Records behind this OPT record are copied as they are, and the walk ends with it.
            out.insert(out.end(), message.begin() + long(rdata + rdlength), message.end());
            return out;
        }
        offset = rdata + rdlength;
    }
    return message;
}
