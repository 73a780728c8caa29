/*
 * Builds DNS messages byte by byte for tests and reads single fields back, with numbers stored
 * high byte first. The record functions only fill in a DNSRecord; dnsRecordBytes turns it into
 * wire form. dnsReply copies the header and question of a query, rewrites the header in place and
 * appends the encoded records.
 */
#include "support/DNSTestMessages.h"

#include <arpa/inet.h>
#include <cctype>
#include <stdexcept>

namespace testsupport {

namespace {

void put16(foundation::Data &out, std::uint16_t v) {
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v & 0xFF));
}

void put32(foundation::Data &out, std::uint32_t v) {
    put16(out, std::uint16_t(v >> 16));
    put16(out, std::uint16_t(v & 0xFFFF));
}

void append(foundation::Data &out, const foundation::Data &more) { out.insert(out.end(), more.begin(), more.end()); }

}  // namespace

foundation::Data dnsName(const std::string &name) {
    foundation::Data out;
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        std::string label = name.substr(start, dot - start);
        if (!label.empty()) {
            out.push_back(std::uint8_t(label.size()));
            out.insert(out.end(), label.begin(), label.end());
        }
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

foundation::Data dnsPointer(std::uint16_t offset) {
    // The two top bits mark a pointer and leave 14 for the offset: 12 becomes C0 0C. Higher bits
    // of the offset are dropped.
    return {std::uint8_t(0xC0 | ((offset >> 8) & 0x3F)), std::uint8_t(offset & 0xFF)};
}

foundation::Data dnsQuery(std::uint16_t id, const std::string &name, std::uint16_t type, bool recursionDesired) {
    foundation::Data out;
    put16(out, id);
    // Bit 0 of the first flags byte is RD. The four counts that follow announce one question and
    // no records.
    out.push_back(recursionDesired ? 0x01 : 0x00);
    out.push_back(0x00);
    put16(out, 1);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    append(out, dnsName(name));
    put16(out, type);
    put16(out, 1);
    return out;
}

DNSRecord aRecord(const std::string &address, std::uint32_t ttl) {
    // inet_pton writes straight into data, so the buffer must already have the full 4 bytes. Text
    // that is not an IPv4 address throws.
    DNSRecord r{std::nullopt, kDNSTypeA, 1, ttl, foundation::Data(4)};
    if (::inet_pton(AF_INET, address.c_str(), r.data.data()) != 1) throw std::invalid_argument(address);
    return r;
}

DNSRecord aaaaRecord(const std::string &address, std::uint32_t ttl) {
    DNSRecord r{std::nullopt, kDNSTypeAAAA, 1, ttl, foundation::Data(16)};
    if (::inet_pton(AF_INET6, address.c_str(), r.data.data()) != 1) throw std::invalid_argument(address);
    return r;
}

DNSRecord cnameRecord(const std::string &target, std::uint32_t ttl) {
    return DNSRecord{std::nullopt, kDNSTypeCNAME, 1, ttl, dnsName(target)};
}

// The owner is set, though empty, so dnsRecordBytes writes it as a name and not as a pointer to
// the question. The class field carries the UDP size.
DNSRecord optRecord(std::uint16_t udpSize) { return DNSRecord{std::string(), kDNSTypeOPT, udpSize, 0, {}}; }

foundation::Data dnsRecordBytes(const DNSRecord &record) {
    // Offset 12 is the first byte after the fixed header, where the question's name begins.
    foundation::Data out = record.owner ? dnsName(*record.owner) : dnsPointer(12);
    put16(out, record.type);
    put16(out, record.recordClass);
    put32(out, record.ttl);
    put16(out, std::uint16_t(record.data.size()));
    append(out, record.data);
    return out;
}

foundation::Data dnsReply(const foundation::Data &query, std::uint8_t rcode, const std::vector<DNSRecord> &answers,
                          const std::vector<DNSRecord> &additional) {
    // Header and question of the query (everything up to the question's end).
    size_t offset = 12;
    while (offset < query.size() && query[offset] != 0) offset += 1 + query[offset];
    size_t questionEnd = offset + 1 + 4;
    foundation::Data out(query.begin(), query.begin() + std::ptrdiff_t(std::min(questionEnd, query.size())));
    // 0x79 keeps the opcode and RD from the query but clears AA and TC; 0x80 sets QR. A test that
    // wants a truncated reply sets TC afterwards.
    out[2] = std::uint8_t(0x80 | (query[2] & 0x79));
    out[3] = std::uint8_t(0x80 | (rcode & 0x0F));
    setDNSField(out, 4, 1);
    setDNSField(out, 6, std::uint16_t(answers.size()));
    setDNSField(out, 8, 0);
    setDNSField(out, 10, std::uint16_t(additional.size()));
    for (const auto &r : answers) append(out, dnsRecordBytes(r));
    for (const auto &r : additional) append(out, dnsRecordBytes(r));
    return out;
}

void setDNSField(foundation::Data &message, size_t offset, std::uint16_t value) {
    message.at(offset) = std::uint8_t(value >> 8);
    message.at(offset + 1) = std::uint8_t(value & 0xFF);
}

std::uint16_t dnsField(const foundation::Data &message, size_t offset) {
    return std::uint16_t((message.at(offset) << 8) | message.at(offset + 1));
}

std::uint32_t dnsField32(const foundation::Data &message, size_t offset) {
    // The high half is widened before the shift; a TTL of 60 is read as 0 and 60.
    return (std::uint32_t(dnsField(message, offset)) << 16) | dnsField(message, offset + 2);
}

foundation::Data fromHex(const std::string &hex) {
    foundation::Data out;
    int high = -1;
    for (char c : hex) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        // Letters count from 10, so 'g' gives 16 and punctuation falls outside 0 to 15; both are
        // rejected below.
        int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        if (v < 0 || v > 15) throw std::invalid_argument(hex);
        if (high < 0) {
            high = v;
        } else {
            // high holds the first digit of a pair, or -1 when none is waiting: "c0" stores 12,
            // then pushes 0xC0. A digit left over at the end throws.
            out.push_back(std::uint8_t(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument(hex);
    return out;
}

}  // namespace testsupport
