/*
 * Splits a received byte stream into length-prefixed messages and adds the same prefix to outgoing
 * ones, leaving the buffer to the caller.
 */
#include "extension/QMSDNSTCPFraming.h"

QMSDNSFrame QMSDNSPeekFrame(const std::uint8_t *buffer, size_t size) {
    QMSDNSFrame frame;
    if (size < 2) return frame;
    // Bytes 0x01 0x2C give 256 + 44 = 300, so the frame is Complete once 302 bytes are buffered.
    frame.length = (size_t(buffer[0]) << 8) | size_t(buffer[1]);
    if (frame.length <= kQMSDNSMinimumFramedLength) {
        frame.status = QMSDNSFrameStatus::Invalid;
        return frame;
    }
    // Size is at least 2 here, so the subtraction cannot wrap.
    if (size - 2 < frame.length) return frame;
    frame.status = QMSDNSFrameStatus::Complete;
    frame.consumed = frame.length + 2;
    return frame;
}

std::optional<std::vector<std::uint8_t>> QMSDNSTakeFrame(std::vector<std::uint8_t> &buffer, QMSDNSFrameStatus *status) {
    QMSDNSFrame frame = QMSDNSPeekFrame(buffer.data(), buffer.size());
    if (status) *status = frame.status;
    if (frame.status != QMSDNSFrameStatus::Complete) return std::nullopt;
    std::vector<std::uint8_t> message(buffer.begin() + 2, buffer.begin() + std::ptrdiff_t(frame.consumed));
    // Bytes after the message move to the front, ready for the next call.
    buffer.erase(buffer.begin(), buffer.begin() + std::ptrdiff_t(frame.consumed));
    return message;
}

std::optional<std::vector<std::uint8_t>> QMSDNSFramedMessage(const std::vector<std::uint8_t> &message) {
    // 65535 is the largest length two bytes can hold.
    if (message.size() >= 65536) return std::nullopt;
    std::vector<std::uint8_t> framed;
    framed.reserve(message.size() + 2);
    framed.push_back(std::uint8_t(message.size() >> 8));
    framed.push_back(std::uint8_t(message.size() & 0xff));
    framed.insert(framed.end(), message.begin(), message.end());
    return framed;
}
