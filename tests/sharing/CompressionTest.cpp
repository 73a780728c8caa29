// sys::Compression: raw deflate, zlib streams, LZMA (.xz) and our LZFSE codec against reference
// streams and independent tools.

#include <gtest/gtest.h>

#include <random>

#include "SharingTestSupport.h"
#include "platform/system/Compression.h"
#include "platform/system/CompressionLZFSE.h"

using foundation::Data;
using sys::Compression;
using sys::CompressionAlgorithm;
using namespace sharingtest;

namespace {

// Decodes into a buffer of exactly capacity bytes and trims the result to what was reported, so a
// refused stream comes back empty. Callers pass one byte more than they expect: a full buffer
// reports its capacity, so only with a spare byte does a matching length show that the stream
// really ended there.
Data decodeAll(const Data &stream, std::size_t capacity, CompressionAlgorithm algorithm, std::size_t *length) {
    Data out(capacity);
    *length = Compression::decodeBuffer(out, stream, algorithm);
    // The clamp keeps resize from growing the buffer with zeros if a length above the capacity is
    // reported; the caller still sees the raw value through length.
    out.resize(std::min(*length, capacity));
    return out;
}

// Twice the input plus 1024 bytes leaves room for headers on empty, tiny or incompressible input.
// A result of 0 from the encoder gives an empty Data, which callers treat as failure.
Data encodeAll(const Data &input, CompressionAlgorithm algorithm) {
    Data out(2 * input.size() + 1024);
    std::size_t n = Compression::encodeBuffer(out, input, algorithm);
    out.resize(n);
    return out;
}

// The standard fixes the output sequence of mt19937, so a seed gives the same bytes on all
// platforms and a failure can be repeated.
Data randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Data d(n);
    for (auto &b : d) b = static_cast<std::uint8_t>(rng());
    return d;
}

}  // namespace

TEST(LZFSEReferenceStreamTest, EveryReferenceStreamDecodesToItsInput) {
    for (std::string name : {"hello", "text-1k", "json-3k", "random-8k", "text-64k", "mixed-300k"}) {
        SCOPED_TRACE(name);
        Data input = fixture("lzfse/" + name + ".bin");
        // With an empty input, a decoder that refuses the stream and returns 0 would pass both
        // checks below.
        ASSERT_FALSE(input.empty());
        std::size_t length = 0;
        Data out = decodeAll(fixture("lzfse/" + name + ".lzfse"), input.size() + 1, CompressionAlgorithm::LZFSE, &length);
        EXPECT_EQ(length, input.size());
        EXPECT_TRUE(out == input);
    }
    // The expected megabyte of zeros is built here instead of being read from a fixture.
    std::size_t length = 0;
    Data zeros = decodeAll(fixture("lzfse/zeros-1m.lzfse"), (1u << 20) + 1, CompressionAlgorithm::LZFSE, &length);
    EXPECT_EQ(length, 1u << 20);
    EXPECT_TRUE(zeros == Data(1u << 20, 0));
}

// The capacity is one byte short of the real size, the smallest overflow there is. The result must
// be the capacity and not 0, which is reserved for streams that are refused.
TEST(LZFSEReferenceStreamTest, OutputPastTheCapacityFillsItAndReportsTheCapacity) {
    Data input = fixture("lzfse/text-64k.bin");
    for (std::string name : {"text-64k", "text-1k", "hello"}) {
        Data stream = fixture("lzfse/" + name + ".lzfse");
        Data expected = fixture("lzfse/" + name + ".bin");
        std::size_t capacity = expected.size() - 1;
        Data out(capacity);
        EXPECT_EQ(Compression::decodeBuffer(out, stream, CompressionAlgorithm::LZFSE), capacity) << name;
        // The range of out sets the length compared, so the last byte of expected, which had no
        // room, is left out.
        EXPECT_TRUE(std::equal(out.begin(), out.end(), expected.begin())) << name;
    }
}

TEST(LZFSEReferenceStreamTest, TruncatedOrCorruptedStreamsGiveNothing) {
    Data stream = fixture("lzfse/text-64k.lzfse");
    Data input = fixture("lzfse/text-64k.bin");
    Data out(input.size() + 1);
    // Three bytes do not even hold a block magic. The last two cuts drop all or one byte of the
    // 4-byte end-of-stream magic: all the content is still there, but the result must be 0 and not
    // a partial length.
    for (std::size_t cut : {std::size_t(3), std::size_t(40), stream.size() / 2, stream.size() - 4, stream.size() - 1}) {
        Data part(stream.begin(), stream.begin() + static_cast<long>(cut));
        EXPECT_EQ(Compression::decodeBuffer(out, part, CompressionAlgorithm::LZFSE), 0u) << cut;
    }
    // Every single flipped byte either still decodes within the capacity or is refused; none
    // reads or writes out of bounds (the sanitizer build checks that).
    std::mt19937 rng(7);
    for (int i = 0; i < 300; ++i) {
        Data damaged = stream;
        // The XOR value lies in 1..255 and never is 0, so the chosen byte really changes in each
        // round.
        damaged[rng() % damaged.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        // Only the upper bound can be checked: a flipped literal byte may still decode to the full
        // length with other content, as LZFSE carries no checksum.
        EXPECT_LE(Compression::decodeBuffer(out, damaged, CompressionAlgorithm::LZFSE), out.size());
    }
}

TEST(LZFSEEncoderTest, RoundTripsThroughOurDecoder) {
    // The sizes 4095, 4096 and 4097 sit around a boundary, with random bytes that do not compress
    // next to a single long run. The empty input is included because it too must produce a stream.
    std::vector<Data> inputs = {Data{}, Data{'x'}, randomBytes(4095, 1), Data(4096, 'a'), randomBytes(4097, 2),
                                bytes(sampleShareJSON(65536))};
    for (std::string name : {"hello", "text-1k", "json-3k", "random-8k", "text-64k", "mixed-300k"})
        inputs.push_back(fixture("lzfse/" + name + ".bin"));
    for (const Data &input : inputs) {
        SCOPED_TRACE(input.size());
        Data stream = encodeAll(input, CompressionAlgorithm::LZFSE);
        ASSERT_FALSE(stream.empty());
        Data out(input.size() + 1);
        // Calls the codec's own decoder directly, not through Compression::decodeBuffer as the
        // reference tests do.
        std::size_t length = sys::lzfse::decode(out, stream);
        EXPECT_EQ(length, input.size());
        out.resize(length);
        EXPECT_TRUE(out == input);
    }
}

TEST(LZFSEEncoderTest, WritesLZVNBlocksAndRawBlocksWhereLZVNIsNotSmaller) {
    Data text = fixture("lzfse/text-1k.bin");
    Data stream = encodeAll(text, CompressionAlgorithm::LZFSE);
    // Stops the test before the iterator arithmetic below could leave the buffer. 16 is a 12-byte
    // LZVN block header plus the 4-byte end magic.
    ASSERT_GE(stream.size(), 16u);
    EXPECT_EQ(std::string(stream.begin(), stream.begin() + 4), "bvxn");
    EXPECT_LT(stream.size(), text.size());
    EXPECT_EQ(std::string(stream.end() - 4, stream.end()), "bvx$");

    Data noise = randomBytes(3000, 3);
    Data raw = encodeAll(noise, CompressionAlgorithm::LZFSE);
    EXPECT_EQ(std::string(raw.begin(), raw.begin() + 4), "bvx-");
    // The 12 extra bytes are the magic and raw length of the block (4 + 4) and the end magic (4),
    // so 3000 bytes become 3012. This also shows that the noise went into one single raw block.
    EXPECT_EQ(raw.size(), noise.size() + 12);

    // Output that does not fit gives 0.
    Data small(20);
    EXPECT_EQ(Compression::encodeBuffer(small, text, CompressionAlgorithm::LZFSE), 0u);
}

TEST(LZMACompressionTest, RoundTripAndCrossCheckWithPythonAndXz) {
    ScratchFolder folder;
    Data json = bytes(sampleShareJSON(20000));
    Data stream = encodeAll(json, CompressionAlgorithm::LZMA);
    ASSERT_FALSE(stream.empty());
    // The .xz container with a CRC64 check (stream flags 00 04).
    ASSERT_GE(stream.size(), 12u);
    EXPECT_EQ(Data(stream.begin(), stream.begin() + 6), (Data{0xfd, '7', 'z', 'X', 'Z', 0}));
    EXPECT_EQ(stream[7], 0x04);

    std::size_t length = 0;
    EXPECT_TRUE(decodeAll(stream, json.size() + 1, CompressionAlgorithm::LZMA, &length) == json);

    writeFile(folder / "ours.xz", stream);
    writeFile(folder / "plain", json);
    // Starting at -1 keeps a status that was never set from passing as success.
    int status = -1;
    Data viaPython = runCommand("python3 -c 'import lzma,sys; sys.stdout.buffer.write(lzma.decompress(open(sys.argv[1],\"rb\").read()))' " +
                                    (folder / "ours.xz").string(), &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(viaPython == json);
    Data viaXz = runCommand("xz -dc " + (folder / "ours.xz").string(), &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(viaXz == json);

    // Streams written by xz (other checks) and by python decode with ours.
    for (std::string check : {"crc32", "sha256", "none"}) {
        // With "none" the stream carries no checksum of its content, so the decoder must accept
        // streams that have nothing to verify.
        Data theirs = runCommand("xz -c --check=" + check + " " + (folder / "plain").string(), &status);
        ASSERT_EQ(status, 0);
        EXPECT_TRUE(decodeAll(theirs, json.size() + 1, CompressionAlgorithm::LZMA, &length) == json) << check;
    }
    Data fromPython = runCommand("python3 -c 'import lzma,sys; sys.stdout.buffer.write(lzma.compress(open(sys.argv[1],\"rb\").read()))' " +
                                     (folder / "plain").string(), &status);
    EXPECT_TRUE(decodeAll(fromPython, json.size() + 1, CompressionAlgorithm::LZMA, &length) == json);
}

TEST(LZMACompressionTest, DamagedTruncatedAndOversizedStreams) {
    Data json = bytes(sampleShareJSON(5000));
    Data stream = encodeAll(json, CompressionAlgorithm::LZMA);
    std::size_t length = 0;
    // Five bytes off the end only damage the 12-byte .xz footer. The compressed data is complete,
    // yet the result must be 0, so output counts only once the whole container has been read.
    Data truncated(stream.begin(), stream.end() - 5);
    decodeAll(truncated, json.size() + 1, CompressionAlgorithm::LZMA, &length);
    EXPECT_EQ(length, 0u);
    Data damaged = stream;
    damaged[damaged.size() / 2] ^= 0x55;
    decodeAll(damaged, json.size() + 1, CompressionAlgorithm::LZMA, &length);
    EXPECT_EQ(length, 0u);
    // An intact stream with too little room reports the capacity, which sets it apart from the
    // damaged streams above that give 0.
    decodeAll(stream, json.size() - 1, CompressionAlgorithm::LZMA, &length);
    EXPECT_EQ(length, json.size() - 1);
    decodeAll(Data{}, 10, CompressionAlgorithm::LZMA, &length);
    EXPECT_EQ(length, 0u);
}

// Byte equality with Python holds only while both sides use the same zlib settings: level 9,
// window bits -15 (raw, with no header or checksum), memory level 9 and the default strategy.
// Changing one of them in deflateRaw breaks the comparison even if the output still inflates.
TEST(DeflateCompressionTest, RawStreamMatchesPythonZlibAndInflates) {
    ScratchFolder folder;
    Data json = bytes(sampleShareJSON(3000));
    auto deflated = Compression::deflateRaw(json);
    ASSERT_TRUE(deflated);
    writeFile(folder / "plain", json);
    int status = -1;
    Data python = runCommand("python3 -c 'import zlib,sys; c=zlib.compressobj(9, zlib.DEFLATED, -15, 9, 0); "
                             "sys.stdout.buffer.write(c.compress(open(sys.argv[1],\"rb\").read())+c.flush())' " +
                                 (folder / "plain").string(), &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(python == *deflated);

    Data out(json.size() + 1);
    auto result = Compression::inflateRaw(out, *deflated);
    EXPECT_TRUE(result.streamEnd);
    EXPECT_EQ(result.length, json.size());
    Data small(json.size() - 1);
    // inflateRaw tells completion through streamEnd and not through the length: one missing output
    // byte, or three missing input bytes as below, must leave it false.
    EXPECT_FALSE(Compression::inflateRaw(small, *deflated).streamEnd);
    Data cut(deflated->begin(), deflated->end() - 3);
    EXPECT_FALSE(Compression::inflateRaw(out, cut).streamEnd);
}
