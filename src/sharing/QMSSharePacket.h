#pragma once
// The share packet: ShareJSON compressed with the shortest of three methods, encrypted with
// AES-256-CBC under a key derived from the six-digit share password, and authenticated with
// HMAC-SHA256.
//
//   offset 0   1 byte   compression method (1 raw deflate, 2 LZFSE, 3 LZMA)
//          1   16       salt
//          17  16       initialisation vector
//          33  16 k     ciphertext of the compressed ShareJSON (PKCS#7)
//          end-32 32    HMAC-SHA256 of every byte before it
//
// Everything here is a free function without state: failure is "nothing", never an exception,
// never logged.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

using QMSShareBytes = std::span<const std::uint8_t>;

// ShareCompressionMethod, the first byte of a packet.
enum class QMSShareCompressionMethod : std::uint8_t {
    Deflate = 1,  // raw deflate (no header, no checksum)
    LZFSE = 2,
    LZMA = 3,
};

inline constexpr std::size_t kQMSShareJSONMaxLength = 65536;
inline constexpr std::size_t kQMSShareDecompressCapacity = kQMSShareJSONMaxLength + 1;
inline constexpr std::size_t kQMSSharePacketMinLength = 81;
inline constexpr std::size_t kQMSSharePacketMaxLength = 65696;
inline constexpr std::size_t kQMSShareSaltLength = 16;
inline constexpr std::size_t kQMSShareIVLength = 16;
inline constexpr std::size_t kQMSShareTagLength = 32;
inline constexpr unsigned kQMSShareKeyIterations = 100000;
// Random bytes of one share, drawn in one request: salt, IV, the 32-bit seed of the middle
// marker (big-endian) and the two bytes that choose the end characters.
inline constexpr std::size_t kQMSShareRandomLength = 16 + 16 + 4 + 2;

// 64 bytes of PBKDF2-HMAC-SHA256 (100000 iterations) of the password's UTF-8 bytes and the salt:
// bytes 0..31 the AES-256 key, 32..63 the HMAC key. Nothing when the derivation fails.
std::optional<foundation::Data> QMSShareKey(std::string_view password, QMSShareBytes salt);

// Key material (QMSShareKey's 64 bytes, or nothing) that is cleared before its memory is freed.
class QMSShareKeyMaterial {
public:
    QMSShareKeyMaterial() = default;
    explicit QMSShareKeyMaterial(std::optional<foundation::Data> bytes) : bytes_(std::move(bytes)) {}
    QMSShareKeyMaterial(QMSShareKeyMaterial &&other) noexcept : bytes_(std::move(other.bytes_)) { other.clear(); }
    QMSShareKeyMaterial &operator=(QMSShareKeyMaterial &&other) noexcept;
    ~QMSShareKeyMaterial() { clear(); }
    // YES when it holds at least the 64 bytes of an AES and an HMAC key.
    bool usable() const { return bytes_ && bytes_->size() >= 64; }
    // Only when usable.
    QMSShareBytes bytes() const { return *bytes_; }
    QMSShareBytes aes() const { return bytes().first(32); }
    QMSShareBytes hmac() const { return bytes().subspan(32, 32); }

private:
    void clear();
    std::optional<foundation::Data> bytes_;
};

// The three compressors, tried in this order; the first strictly shortest result wins. Deflate
// failing fails the share; LZFSE or LZMA giving nothing (or empty) only drops that method. Tests
// inject their own to decide ties.
struct QMSShareCompressors {
    std::function<std::optional<foundation::Data>(QMSShareBytes)> deflate;
    std::function<std::optional<foundation::Data>(QMSShareBytes)> lzfse;
    std::function<std::optional<foundation::Data>(QMSShareBytes)> lzma;

    static QMSShareCompressors standard();
};

struct QMSShareCompressed {
    QMSShareCompressionMethod method = QMSShareCompressionMethod::Deflate;
    foundation::Data bytes;
};

// The shortest compression of json (ties keep the earlier method).
std::optional<QMSShareCompressed> QMSShareCompress(QMSShareBytes json,
                                                   const QMSShareCompressors &compressors = QMSShareCompressors::standard());

// ShareJSON bytes of a packet's content: 1 to 65536 bytes, decompressed into a capacity of
// 65537. legacy: a zlib stream with header and checksum (older shares), whatever the method.
// Any method but 1, 2 and 3 gives nothing.
std::optional<foundation::Data> QMSShareDecompressedData(QMSShareBytes content, int method, bool legacy);

// The packet of already compressed content under password with the given salt and IV (16 bytes
// each). Nothing when the key derivation or encryption fails.
std::optional<foundation::Data> QMSSharePacketWithContent(QMSShareCompressionMethod method, QMSShareBytes content,
                                                          std::string_view password, QMSShareBytes salt,
                                                          QMSShareBytes iv);

// The packet of ShareJSON: compression, then QMSSharePacketWithContent. Nothing for JSON over
// 65536 bytes or a failed step.
std::optional<foundation::Data> QMSSharePacketWithJSON(QMSShareBytes json, std::string_view password,
                                                       QMSShareBytes salt, QMSShareBytes iv,
                                                       const QMSShareCompressors &compressors = QMSShareCompressors::standard());

// The content of a packet: its method byte and the decrypted compressed bytes, when the packet
// has a length of 81..65696 bytes and its tag checks under password.
struct QMSShareOpenedPacket {
    int method = 0;
    foundation::Data content;
};
std::optional<QMSShareOpenedPacket> QMSShareOpenPacket(QMSShareBytes packet, std::string_view password);

// Header lengths: a current packet starts with its method byte, an older (legacy) packet has
// none and starts with its salt.
inline constexpr std::size_t kQMSShareHeaderLength = 33;
inline constexpr std::size_t kQMSShareLegacyHeaderLength = 32;
// YES when the packet's last 32 bytes are the HMAC-SHA256 (keyed with bytes 32..63 of
// keyMaterial) of every byte before them, compared in constant time.
bool QMSShareTagMatches(QMSShareBytes packet, QMSShareBytes keyMaterial);
// The content of a packet under key material already derived (64 bytes of QMSShareKey): the tag
// checks, then the bytes from headerLength up to the tag are decrypted with the 16 bytes before
// headerLength as IV. method is byte 0 for a current header (33), 0 for a legacy one (32).
// Nothing for a packet shorter than headerLength + 48 or longer than 65696 bytes.
std::optional<QMSShareOpenedPacket> QMSShareOpenPacketWithKey(QMSShareBytes packet, QMSShareBytes keyMaterial,
                                                              std::size_t headerLength);

// ShareJSON of a packet: QMSShareOpenPacket, then QMSShareDecompressedData (not legacy).
std::optional<foundation::Data> QMSShareJSONFromPacket(QMSShareBytes packet, std::string_view password);
