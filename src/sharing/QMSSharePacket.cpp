/*
 * Builds and opens encrypted share packets. Writing checks the JSON size, compresses, derives the
 * keys from password and salt, encrypts, and last appends a tag over all the bytes before it.
 * Reading goes the other way: length, keys, tag, decryption, decompression. A step that fails ends
 * the chain with nothing, so a caller can't tell a wrong password from a damaged packet. Derived
 * keys live in QMSShareKeyMaterial, which wipes them when it goes out of scope.
 */
#include "sharing/QMSSharePacket.h"

#include "platform/crypto/Crypto.h"
#include "platform/system/Compression.h"

using foundation::Data;

std::optional<Data> QMSShareKey(std::string_view password, QMSShareBytes salt) {
    auto key = crypto::pbkdf2HMACSHA256(crypto::bytesOf(password), salt, kQMSShareKeyIterations, 64);
    if (!key) return std::nullopt;
    return std::move(*key);
}

// Wipes the key held so far before taking the new one. The source is cleared too, because a
// moved-from optional still counts as holding a value. Without the self check, clear() would
// destroy the very key being kept.
QMSShareKeyMaterial &QMSShareKeyMaterial::operator=(QMSShareKeyMaterial &&other) noexcept {
    if (this != &other) {
        clear();
        bytes_ = std::move(other.bytes_);
        other.clear();
    }
    return *this;
}

void QMSShareKeyMaterial::clear() {
    // The wipe must come before reset(), which frees the buffer and would leave the key bytes
    // behind in released memory.
    if (bytes_) crypto::cleanse(*bytes_);
    bytes_.reset();
}

namespace {

std::optional<Data> platformEncode(QMSShareBytes json, sys::CompressionAlgorithm algorithm) {
    // Leaves room for input that hardly compresses: 100 bytes of JSON get a buffer of 1224. A
    // length of 0 counts as no result, and QMSShareCompress then drops this method.
    Data out(2 * json.size() + 1024);
    std::size_t length = sys::Compression::encodeBuffer(out, json, algorithm);
    if (length == 0) return std::nullopt;
    out.resize(length);
    return out;
}

}  // namespace

QMSShareCompressors QMSShareCompressors::standard() {
    QMSShareCompressors c;
    c.deflate = [](QMSShareBytes json) { return sys::Compression::deflateRaw(json); };
    c.lzfse = [](QMSShareBytes json) { return platformEncode(json, sys::CompressionAlgorithm::LZFSE); };
    c.lzma = [](QMSShareBytes json) { return platformEncode(json, sys::CompressionAlgorithm::LZMA); };
    return c;
}

std::optional<QMSShareCompressed> QMSShareCompress(QMSShareBytes json, const QMSShareCompressors &compressors) {
    if (!compressors.deflate) return std::nullopt;
    // Deflate sets the size the others must beat, so it can't be left out. With deflate 120, LZFSE
    // 120 and LZMA 118 bytes, LZMA wins; with LZMA at 120 too, deflate stays.
    std::optional<Data> deflated = compressors.deflate(json);
    if (!deflated) return std::nullopt;
    QMSShareCompressed best{QMSShareCompressionMethod::Deflate, std::move(*deflated)};
    auto consider = [&best, json](const auto &compress, QMSShareCompressionMethod method) {
        if (!compress) return;
        std::optional<Data> result = compress(json);
        if (result && !result->empty() && result->size() < best.bytes.size()) best = {method, std::move(*result)};
    };
    consider(compressors.lzfse, QMSShareCompressionMethod::LZFSE);
    consider(compressors.lzma, QMSShareCompressionMethod::LZMA);
    return best;
}

std::optional<Data> QMSShareDecompressedData(QMSShareBytes content, int method, bool legacy) {
    // The capacity is one byte over the limit, so that output of exactly 65536 bytes passes while
    // longer output shows up as 65537 or as a failure instead of looking like a full, valid
    // result.
    Data out(kQMSShareDecompressCapacity);
    std::size_t length = 0;
    if (legacy) {
        auto written = sys::Compression::uncompressZlib(out, content);
        if (!written || *written > kQMSShareJSONMaxLength) return std::nullopt;
        length = *written;
    } else if (method == 1) {
        auto result = sys::Compression::inflateRaw(out, content);
        // Requiring the end of the stream refuses a cut-off deflate stream, which could otherwise
        // pass as shorter JSON.
        if (!result.streamEnd || result.length > kQMSShareJSONMaxLength) return std::nullopt;
        length = result.length;
    } else if (method == 2 || method == 3) {
        auto algorithm = method == 2 ? sys::CompressionAlgorithm::LZFSE : sys::CompressionAlgorithm::LZMA;
        length = sys::Compression::decodeBuffer(out, content, algorithm);
        if (length == 0 || length > kQMSShareJSONMaxLength) return std::nullopt;
    } else {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

std::optional<Data> QMSSharePacketWithContent(QMSShareCompressionMethod method, QMSShareBytes content,
                                              std::string_view password, QMSShareBytes salt, QMSShareBytes iv) {
    // A packet stores no lengths, and the reader finds salt, IV and ciphertext at fixed offsets,
    // so another size here would shift all that follows.
    if (salt.size() != kQMSShareSaltLength || iv.size() != kQMSShareIVLength) return std::nullopt;
    QMSShareKeyMaterial key(QMSShareKey(password, salt));
    if (!key.usable()) return std::nullopt;
    auto ciphertext = crypto::aes256CBCEncrypt(key.aes(), iv, content);
    if (!ciphertext) return std::nullopt;
    Data packet;
    packet.reserve(1 + salt.size() + iv.size() + ciphertext->size() + kQMSShareTagLength);
    packet.push_back(static_cast<std::uint8_t>(method));
    packet.insert(packet.end(), salt.begin(), salt.end());
    packet.insert(packet.end(), iv.begin(), iv.end());
    packet.insert(packet.end(), ciphertext->begin(), ciphertext->end());
    // Computed only once method byte, salt, IV and ciphertext are in place, so a change to any of
    // them breaks the tag.
    Data tag = crypto::hmacSHA256(key.hmac(), packet);
    packet.insert(packet.end(), tag.begin(), tag.end());
    return packet;
}

std::optional<Data> QMSSharePacketWithJSON(QMSShareBytes json, std::string_view password, QMSShareBytes salt,
                                           QMSShareBytes iv, const QMSShareCompressors &compressors) {
    // QMSShareDecompressedData refuses longer output, so such JSON is turned away before the
    // costly key derivation.
    if (json.size() > kQMSShareJSONMaxLength) return std::nullopt;
    std::optional<QMSShareCompressed> compressed = QMSShareCompress(json, compressors);
    if (!compressed) return std::nullopt;
    return QMSSharePacketWithContent(compressed->method, compressed->bytes, password, salt, iv);
}

std::optional<QMSShareOpenedPacket> QMSShareOpenPacket(QMSShareBytes packet, std::string_view password) {
    // The range test precedes the 100000 iterations of key derivation and guarantees that the salt
    // subspan exists. The minimum of 81 is 33 header bytes, one 16-byte cipher block and the
    // 32-byte tag.
    if (packet.size() < kQMSSharePacketMinLength || packet.size() > kQMSSharePacketMaxLength) return std::nullopt;
    QMSShareKeyMaterial key(QMSShareKey(password, packet.subspan(1, kQMSShareSaltLength)));
    if (!key.usable()) return std::nullopt;
    return QMSShareOpenPacketWithKey(packet, key.bytes(), kQMSShareHeaderLength);
}

bool QMSShareTagMatches(QMSShareBytes packet, QMSShareBytes keyMaterial) {
    // Without the length test, the subtraction below would wrap around for a packet shorter than
    // its tag.
    if (keyMaterial.size() < 64 || packet.size() < kQMSShareTagLength) return false;
    std::size_t bodyLength = packet.size() - kQMSShareTagLength;
    Data tag = crypto::hmacSHA256(keyMaterial.subspan(32, 32), packet.first(bodyLength));
    return crypto::constantTimeEquals(tag, packet.subspan(bodyLength));
}

std::optional<QMSShareOpenedPacket> QMSShareOpenPacketWithKey(QMSShareBytes packet, QMSShareBytes keyMaterial,
                                                              std::size_t headerLength) {
    // The 48 bytes are one cipher block and the tag. A header of at least 16 bytes keeps the IV
    // offset below from wrapping.
    if (headerLength < kQMSShareIVLength || packet.size() < headerLength + 48 ||
        packet.size() > kQMSSharePacketMaxLength || keyMaterial.size() < 64)
        return std::nullopt;
    // The tag is checked before decryption, so altered bytes never reach the cipher or its padding
    // check.
    if (!QMSShareTagMatches(packet, keyMaterial)) return std::nullopt;
    std::size_t bodyLength = packet.size() - kQMSShareTagLength;
    // The IV is the last 16 header bytes in both layouts: it starts at offset 17 for a header of
    // 33 and at 16 for one of 32.
    QMSShareBytes iv = packet.subspan(headerLength - kQMSShareIVLength, kQMSShareIVLength);
    auto content = crypto::aes256CBCDecrypt(keyMaterial.first(32), iv, packet.subspan(headerLength, bodyLength - headerLength));
    if (!content) return std::nullopt;
    // Method 0 is refused by QMSShareDecompressedData unless its legacy flag is set, so a caller
    // using the 32-byte header must pass that flag.
    int method = headerLength == kQMSShareHeaderLength ? packet[0] : 0;
    return QMSShareOpenedPacket{method, std::move(*content)};
}

std::optional<Data> QMSShareJSONFromPacket(QMSShareBytes packet, std::string_view password) {
    std::optional<QMSShareOpenedPacket> opened = QMSShareOpenPacket(packet, password);
    if (!opened) return std::nullopt;
    return QMSShareDecompressedData(opened->content, opened->method, false);
}
