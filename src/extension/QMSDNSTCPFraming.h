#pragma once
// The length framing of DNS over TCP: every message is preceded by its length as 2 bytes,
// big-endian. Stateless functions with no dependencies beyond the standard library, so the
// fuzzer can drive them alone.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// Messages framed with a length of this many bytes or fewer are refused (shorter than a header).
inline constexpr size_t kQMSDNSMinimumFramedLength = 11;

// What the front of a receive buffer holds.
enum class QMSDNSFrameStatus {
    NeedMore,  // fewer than 2 bytes, or a length whose bytes have not all arrived
    Invalid,   // a length of 11 or less: the stream is broken
    Complete,  // one whole message is at the front
};

struct QMSDNSFrame {
    QMSDNSFrameStatus status = QMSDNSFrameStatus::NeedMore;
    size_t length = 0;    // the message length read (0 while fewer than 2 bytes are buffered)
    size_t consumed = 0;  // bytes the message takes with its prefix (Complete only): length + 2
};

// Looks at the front of buffer (size bytes) without changing it.
QMSDNSFrame QMSDNSPeekFrame(const std::uint8_t *buffer, size_t size);

// Removes one whole message from the front of buffer: the message, or nothing with the buffer
// untouched when the front is not Complete (status tells why).
std::optional<std::vector<std::uint8_t>> QMSDNSTakeFrame(std::vector<std::uint8_t> &buffer, QMSDNSFrameStatus *status = nullptr);

// message with its 2-byte big-endian length in front; nothing when it is 65536 bytes or longer.
std::optional<std::vector<std::uint8_t>> QMSDNSFramedMessage(const std::vector<std::uint8_t> &message);
