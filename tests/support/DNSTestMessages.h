#pragma once
// Building DNS messages in tests: queries, replies with answer records, names with or without
// compression, and the record data of the common types.
//
//     auto query = testsupport::dnsQuery(0x1234, "www.example.test", testsupport::kDNSTypeA);
//     auto reply = testsupport::dnsReply(query, 0, {testsupport::aRecord("1.2.3.4", 60)});

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

namespace testsupport {

inline constexpr std::uint16_t kDNSTypeA = 1;
inline constexpr std::uint16_t kDNSTypeCNAME = 5;
inline constexpr std::uint16_t kDNSTypePTR = 12;
inline constexpr std::uint16_t kDNSTypeTXT = 16;
inline constexpr std::uint16_t kDNSTypeAAAA = 28;
inline constexpr std::uint16_t kDNSTypeOPT = 41;
inline constexpr std::uint16_t kDNSTypeHTTPS = 65;

// The wire form of a name ("" and "." are the root), labels as given (no case change).
foundation::Data dnsName(const std::string &name);
// A compression pointer to offset.
foundation::Data dnsPointer(std::uint16_t offset);

// A query with one question, RD set unless told otherwise.
foundation::Data dnsQuery(std::uint16_t id, const std::string &name, std::uint16_t type, bool recursionDesired = true);

// One resource record. With no owner it points at the question (offset 12).
struct DNSRecord {
    std::optional<std::string> owner;
    std::uint16_t type = kDNSTypeA;
    std::uint16_t recordClass = 1;
    std::uint32_t ttl = 60;
    foundation::Data data;
};

DNSRecord aRecord(const std::string &address, std::uint32_t ttl = 60);
DNSRecord aaaaRecord(const std::string &address, std::uint32_t ttl = 60);
// A CNAME whose target is written out in full (no compression).
DNSRecord cnameRecord(const std::string &target, std::uint32_t ttl = 60);
// An EDNS OPT pseudo-record (root owner; the TTL field holds the extended flags).
DNSRecord optRecord(std::uint16_t udpSize = 1232);

// The encoded record: owner, type, class, TTL, RDLENGTH, data.
foundation::Data dnsRecordBytes(const DNSRecord &record);

// A reply to query: its ID and question, QR and RA set, RD as in the query, the rcode, then the
// answer records; further records go to the additional section.
foundation::Data dnsReply(const foundation::Data &query, std::uint8_t rcode, const std::vector<DNSRecord> &answers,
                          const std::vector<DNSRecord> &additional = {});

// Sets a 16-bit big-endian field at offset (header counts: 4 QD, 6 AN, 8 NS, 10 AR).
void setDNSField(foundation::Data &message, size_t offset, std::uint16_t value);
std::uint16_t dnsField(const foundation::Data &message, size_t offset);
// A 32-bit big-endian field (record TTLs).
std::uint32_t dnsField32(const foundation::Data &message, size_t offset);

// Hex text ("00 01 c0ff...", white space ignored) to bytes.
foundation::Data fromHex(const std::string &hex);

}  // namespace testsupport
