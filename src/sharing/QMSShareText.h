#pragma once
// Share text forms of a packet, and share creation.
//
// A packet is cut into blocks of 16 bytes (the last holds the rest); each block is a big-endian
// number written with a fixed number of base-62 characters (alphanumeric form, "4" + five length
// digits + blocks) or decimal digits (numeric form, "3" + length + blocks, read only). The
// ShareText that users copy is the base-62 blocks framed by two random end characters, with the
// middle marker "Tg7Qm6Vx" and the five length digits inserted at a random place in the middle.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"
#include "sharing/QMSSharePacket.h"
#include "sharing/QMSSharePacketJSON.h"

inline constexpr const char *kQMSShareBase62Alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
inline constexpr const char *kQMSShareMiddleMarker = "Tg7Qm6Vx";

// Characters of a block of n bytes (n = 0..16): the fewest that hold any n-byte value.
extern const std::uint8_t QMSShareBase62Width[17];
extern const std::uint8_t QMSShareDecimalWidth[17];

// "4", the packet length in five digits, the base-62 blocks; nothing for an empty packet or one
// over 65696 bytes.
std::optional<std::string> QMSShareAlphanumericText(QMSShareBytes packet);
// "3", the length, the decimal blocks (the form older shares used; this system only reads it).
std::optional<std::string> QMSShareNumericText(QMSShareBytes packet);
// text with the middle marker and packetLength in five digits inserted at a place chosen by seed
// between a quarter and three quarters of the text.
std::string QMSShareMiddleText(std::string_view text, std::size_t packetLength, std::uint32_t seed);

// Packet bytes of a numeric or alphanumeric share text; the text may end with the restore's
// password. Nothing for any malformed text.
std::optional<foundation::Data> QMSSharePacketFromNumericText(std::string_view text, std::string_view password);
std::optional<foundation::Data> QMSSharePacketFromAlphanumericText(std::string_view text, std::string_view password);

// The ShareText of a packet: end characters chosen by the two end bytes (mod 62), marker placed by
// seed. Nothing where QMSShareAlphanumericText gives nothing or the packet is under 81 bytes.
std::optional<std::string> QMSShareTextOfPacket(QMSShareBytes packet, std::uint32_t seed, std::uint8_t firstEnd,
                                                std::uint8_t lastEnd);
// The alphanumeric share text inside an exact ShareText: the marker is found where its length
// digits put it, the marker and the end characters removed. Nothing when it does not fit.
std::optional<std::string> QMSShareAlphanumericTextOfShareText(std::string_view shareText);

// Display name of a share type, localised.
std::string QMSShareTypeName(std::int64_t type);

// What share creation reads besides its arguments; tests fix the random bytes and the clock and
// decide the compression.
struct QMSShareCreationContext {
    QMSSharePayloadHooks hooks;
    // n bytes from the secure random source, or nothing when it fails.
    std::function<std::optional<foundation::Data>(std::size_t n)> randomBytes;
    // Seconds since 1970.
    std::function<double()> wallTime;
    QMSShareCompressors compressors = QMSShareCompressors::standard();

    // The system random source and the process clock (Clock::current), with the given hooks.
    static QMSShareCreationContext standard(QMSSharePayloadHooks hooks);
};

struct QMSShareCreated {
    std::string text;        // the ShareText
    std::string password;    // the password used (given or new)
    foundation::Date expiry; // creation time plus the hours
    foundation::Data packet;
};

// The whole road from payload to ShareText. Nothing for an invalid payload, hours outside 1..99,
// a given password that is not nontrivial, ShareJSON over 65536 bytes, or any failed step.
std::optional<QMSShareCreated> QMSCreateShareTextWithHours(const foundation::Dictionary &payload, std::int64_t hours,
                                                           const std::optional<std::string> &password,
                                                           const QMSShareCreationContext &context);
