#pragma once
// One forwarded stream of the in-process transport's forwarding engine: a local client (local and
// SOCKS forwards) or a channel the server opened (remote forwards), with the SSH channel that
// carries it, the bytes waiting in each direction and the stream's state. Records are created,
// changed and removed only on the transport's worker queue.

#include <libssh2.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "tunnel/QMSUDPRelaySocket.h"

// The protocol step a record is in (`socksState`).
enum ForwardChannelState : std::int64_t {
    ForwardChannelStateNone = 0,         // no step left; a final SOCKS reply waits to be written
    ForwardChannelStateGreeting = 1,     // SOCKS method selection awaited
    ForwardChannelStateRequest = 2,      // SOCKS request awaited
    ForwardChannelStateConnecting = 3,   // destination known, SSH channel not yet open
    ForwardChannelStateRelaying = 4,     // bytes flow both ways
    ForwardChannelStateUDPSetup = 5,     // UDP association, relay helper not yet ready
    ForwardChannelStateUDPRelaying = 6,  // UDP association relaying datagrams
};

// Limits of the forwarding engine.
inline constexpr std::size_t QMSForwardBufferLimit = 262144;        // one buffer stops being filled
inline constexpr std::size_t QMSForwardSessionBufferLimit = 67108864;  // all buffers of a session
inline constexpr std::size_t QMSForwardReadSize = 32768;            // one read from a socket or channel

// A byte queue that is appended at the back and consumed at the front without moving the rest
// on every consume: the consumed prefix is dropped only once it is large.
class QMSForwardBuffer {
public:
    // Bytes waiting.
    std::size_t size() const { return data_.size() - offset_; }
    bool empty() const { return size() == 0; }
    // The waiting bytes, oldest first.
    const char *data() const { return data_.data() + offset_; }
    std::string_view view() const { return {data(), size()}; }
    std::span<const std::uint8_t> bytes() const { return {reinterpret_cast<const std::uint8_t *>(data()), size()}; }
    // Appends bytes at the back.
    void append(const void *bytes, std::size_t length) { data_.append(static_cast<const char *>(bytes), length); }
    void append(std::string_view bytes) { append(bytes.data(), bytes.size()); }
    // Removes length bytes (at most size()) from the front.
    void consume(std::size_t length) {
        offset_ += length < size() ? length : size();
        if (offset_ == data_.size()) {
            // Keep the memory: a busy stream fills the buffer again at once.
            data_.clear();
            offset_ = 0;
        }
        else if (offset_ >= 65536 && offset_ * 2 >= data_.size()) {
            data_.erase(0, offset_);
            offset_ = 0;
        }
    }
    // Empties the buffer and gives back its memory.
    void clear() {
        std::string().swap(data_);
        offset_ = 0;
    }

private:
    std::string data_;
    std::size_t offset_ = 0;
};

// The record of one forwarded stream. A plain record: the engine reads and writes its fields
// directly on the worker queue.
struct QMSLibSSH2ForwardChannel {
    int localSocket = -1;  // accepted client (local, SOCKS) or socket to the local target (remote)
    int udpSocket = -1;    // local UDP relay socket of a UDP association
    std::uint16_t udpPort = 0;  // port of udpSocket, host byte order
    QMSUDPRelayPeer udpPeer;    // the SOCKS client's UDP address, fixed by its first datagram
    QMSForwardBuffer udpInput;  // bytes from the UDP helper's channel not yet framed out
    bool udpExecStarted = false;  // the UDP relay helper command was started on the channel
    double udpAssociateStartedAt = 0;     // reference-date seconds; recorded only
    double udpChannelOpenStartedAt = 0;   // system-uptime seconds of the first helper open; 0 before
    double udpHelperStartedAt = 0;        // system-uptime seconds when the helper channel opened
    LIBSSH2_CHANNEL *channel = nullptr;   // the stream's SSH channel; null until opened
    QMSForwardBuffer pendingToSSH;        // read from the local side, not yet accepted by SSH
    QMSForwardBuffer pendingToLocal;      // read from SSH (or SOCKS replies), not yet written locally
    bool localEOF = false;                // the local side ended or failed; nothing more is read
    bool sentEOF = false;                 // end of stream was sent on the SSH channel
    bool localWriteShutdown = false;      // the SSH side ended and the local socket was told so
    bool closing = false;                 // to be closed and removed
    bool closeAfterLocalWrite = false;    // close once pendingToLocal is written
    bool localConnecting = false;         // the local target's connect is still in progress
    bool localReady = false;              // the local socket may be read and written
    double startedAt = 0;                 // reference-date seconds of creation
    double socksRequestStartedAt = 0;     // reference-date seconds the CONNECT was parsed; 0 before
    double socksChannelOpenStartedAt = 0;  // first attempt to open the CONNECT's channel; 0 before
    std::uint64_t bytesToSSH = 0;         // payload written to SSH
    std::uint64_t bytesFromSSH = 0;       // payload read from SSH
    std::string closeReason;              // a channel close reason; empty until set
    ForwardChannelState socksState = ForwardChannelStateNone;
    QMSForwardBuffer socksInput;  // SOCKS handshake bytes read and not yet consumed
    std::string targetHost;       // destination of the SSH channel, or the local target (remote)
    std::int64_t targetPort = 0;

    // Marks the record closing with reason.
    void markClosing(std::string reason) {
        closing = true;
        closeReason = std::move(reason);
    }
    // Bytes held in the record's four buffers.
    std::size_t bufferedByteCount() const {
        return pendingToSSH.size() + pendingToLocal.size() + socksInput.size() + udpInput.size();
    }
};
