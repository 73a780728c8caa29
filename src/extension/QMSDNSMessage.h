#pragma once
// Stateless handling of DNS messages in the RFC 1035 wire format: the question of a query, a
// synthesized refusal-style answer, whether a reply belongs to a query, the names of record
// types and result codes, and a printable summary of a reply's answers for the flow log.
// Every function here is pure and may run on any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"

// The big-endian 16-bit number at p, as DNS messages carry them.
inline std::uint16_t QMSDNSReadUInt16(const std::uint8_t *p) { return std::uint16_t((p[0] << 8) | p[1]); }

// Header layout: ID, flags, QDCOUNT, ANCOUNT, NSCOUNT, ARCOUNT, 2 bytes each.
inline constexpr size_t kQMSDNSHeaderLength = 12;
// Flag bits of header byte 2.
inline constexpr std::uint8_t kQMSDNSFlagQR = 0x80;
inline constexpr std::uint8_t kQMSDNSFlagAA = 0x04;
inline constexpr std::uint8_t kQMSDNSFlagTC = 0x02;
inline constexpr std::uint8_t kQMSDNSFlagRD = 0x01;
// Result codes used by the answerers.
inline constexpr std::uint8_t kQMSDNSRcodeNoError = 0;
inline constexpr std::uint8_t kQMSDNSRcodeServFail = 2;
inline constexpr std::uint8_t kQMSDNSRcodeNXDomain = 3;
inline constexpr std::uint8_t kQMSDNSRcodeRefused = 5;
// The largest DNS message (2-byte TCP length prefix).
inline constexpr size_t kQMSDNSMaxMessageLength = 65535;

// The lower-cased question name of a query (labels joined with ".", no trailing dot, "" for the
// root), or nothing when the query is not a readable one-question query without compression.
// On success *questionEnd (when given) is the offset just behind QTYPE and QCLASS.
std::optional<std::string> QMSDNSQuestionName(const foundation::Data &query, size_t *questionEnd);

// The name of the query's QTYPE (the 2 bytes at questionEnd - 4): "A", "CNAME", "PTR", "MX",
// "TXT", "AAAA", "SRV", "HTTPS", else the decimal number; "?" when questionEnd is below 4 or
// past the query.
std::string QMSDNSRecordType(const foundation::Data &query, size_t questionEnd);

// The name of a response's RCODE: "NOERROR", "SERVFAIL", "NXDOMAIN", "REFUSED", else
// "RCODE_<n>"; "NO_RESPONSE" for nothing or a response under 12 bytes.
std::string QMSDNSResult(const std::optional<foundation::Data> &response);

// A printable summary of the answer records of a NOERROR reply ("A:1.2.3.4", "AAAA:...",
// "CNAME:name", "HTTPS:name", at most 8 items joined with ","), empty when the reply has no
// answers, is not NOERROR, or any record is malformed.
std::string QMSDNSAnswerSummary(const foundation::Data &response);

// A synthesized answer to the query with the given RCODE: header and question only, QR set, AA
// and TC clear, OPCODE and RD kept, all record counts but QDCOUNT zero; nothing when the query
// has no readable question.
std::optional<foundation::Data> QMSDNSResponse(const foundation::Data &query, std::uint8_t rcode);

// True when response carries the query's ID, has QR set and repeats the query's question byte
// for byte (letter case included); false when the query has no readable question.
bool QMSDNSResponseMatchesQuery(const foundation::Data &query, const foundation::Data &response);

// EDNS options that only concern one exchange, never its answer: the cookie (RFC 7873) and the
// padding (RFC 7830).
inline constexpr std::uint16_t kQMSDNSOptionCookie = 10;
inline constexpr std::uint16_t kQMSDNSOptionPadding = 12;

// The message with those options taken out of its OPT record (its length and the record's
// RDLENGTH follow); the message unchanged when it has no OPT record or cannot be read.
foundation::Data QMSDNSWithoutExchangeOptions(const foundation::Data &message);

// Advances *offset past one (possibly compressed) name in bytes[0..length); false when the name
// is malformed or runs out of the message (the offset may then have moved).
bool QMSSkipDNSName(const std::uint8_t *bytes, size_t length, size_t *offset);

// The name at *offset, following compression pointers (at most 127 labels and jumps in all),
// with labels of letters, digits, "-", "_" and "*" joined with "." ("." for the root); nothing
// when unreadable. *offset moves behind the name's end in place (behind the first pointer when
// one was followed).
std::optional<std::string> QMSDNSDecodedName(const std::uint8_t *bytes, size_t length, size_t *offset);

// True for a non-empty numeric IPv4 or IPv6 address text (getaddrinfo with AI_NUMERICHOST).
bool QMSIsNumericHost(const std::string &host);
