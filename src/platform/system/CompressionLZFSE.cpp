/*
 * Reads and writes LZFSE streams: a chain of blocks, each opened by a four-byte magic, with an
 * end-of-stream magic after the last. decode walks the chain and hands each block to a raw copy,
 * the LZVN opcode decoder or the entropy decoder, carrying one output position through them so
 * that a match may reach back into earlier blocks. The entropy path turns either header form into
 * one BlockHeader, builds its tables, decodes all the literals and then the triples that place
 * them. encode writes LZVN and raw blocks only. Damaged input yields 0, while an output that does
 * not fit yields the size of dst.
 */
#include "platform/system/CompressionLZFSE.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace sys::lzfse {

// A symbol stands for its base plus the value of its extra bits. For L, symbol 16 has base 16 and
// 2 extra bits, so it covers 16 to 19 and symbol 17 starts at 20; the last, 60 with 8 bits, ends
// at 315. Each base has to continue where the range before it ended.
const std::uint8_t kLExtraBits[kLSymbols] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 5, 8};
const std::int32_t kLBaseValue[kLSymbols] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 20, 28, 60};
// The same scheme for match lengths: the last symbol, 312 with 11 extra bits, reaches 2359.
const std::uint8_t kMExtraBits[kMSymbols] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 5, 8, 11};
const std::int32_t kMBaseValue[kMSymbols] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 24, 56, 312};
// For distances four symbols share each width, and the last, 229372 with 15 bits, reaches 262139.
// Symbol 0 decodes to 0, which decodeFSEBlock takes as "same distance as before".
const std::uint8_t kDExtraBits[kDSymbols] = {0,  0,  0,  0,  1,  1,  1,  1,  2,  2,  2,  2,  3,  3,  3,  3,
                                             4,  4,  4,  4,  5,  5,  5,  5,  6,  6,  6,  6,  7,  7,  7,  7,
                                             8,  8,  8,  8,  9,  9,  9,  9,  10, 10, 10, 10, 11, 11, 11, 11,
                                             12, 12, 12, 12, 13, 13, 13, 13, 14, 14, 14, 14, 15, 15, 15, 15};
const std::int32_t kDBaseValue[kDSymbols] = {
    0,     1,     2,     3,     4,     6,     8,     10,    12,     16,     20,     24,     28,     36,     44,     52,
    60,    76,    92,    108,   124,   156,   188,   220,   252,    316,    380,    444,    508,    636,    764,    892,
    1020,  1276,  1532,  1788,  2044,  2556,  3068,  3580,  4092,   5116,   6140,   7164,   8188,   10236,  12284,  14332,
    16380, 20476, 24572, 28668, 32764, 40956, 49148, 57340, 65532,  81916,  98300,  114684, 131068, 163836, 196604, 229372};

namespace {

std::uint32_t load32(const std::uint8_t *p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::uint64_t loadLE(const std::uint8_t *p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t(p[i]) << (8 * i);
    return v;
}

void store32(std::vector<std::uint8_t> &out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The output of a stream: a fixed capacity; writing past it stops the decoding as truncated.
struct Output {
    std::span<std::uint8_t> dst;
    // Must not exceed dst.size(), or the room computed by the methods below would wrap.
    std::size_t pos = 0;
    bool truncated = false;

    bool literals(const std::uint8_t *p, std::size_t n) {
        std::size_t room = dst.size() - pos;
        // What fits is still written, so a truncated output holds the first dst.size() bytes.
        if (n > room) {
            std::memcpy(dst.data() + pos, p, room);
            pos = dst.size();
            truncated = true;
            return false;
        }
        std::memcpy(dst.data() + pos, p, n);
        pos += n;
        return true;
    }
    // Copies n bytes from distance back (overlapping copies repeat the pattern). The caller has
    // checked that the distance lies inside the output.
    bool match(std::size_t distance, std::size_t n) {
        std::size_t room = dst.size() - pos;
        std::size_t count = std::min(n, room);
        std::uint8_t *d = dst.data();
        // Byte by byte and forwards, because source and target may overlap: with distance 1 each
        // step reads the byte just written, which memcpy does not allow.
        for (std::size_t i = 0; i < count; ++i, ++pos) d[pos] = d[pos - distance];
        if (count < n) {
            truncated = true;
            return false;
        }
        return true;
    }
};

// ---- LZVN ----

bool isUndefinedLZVN(std::uint8_t op) {
    // The codes ending in the bits 110 would otherwise pass for matches at the previous distance,
    // and the two ranges for other matches, so decodeLZVN has to ask this before it tests the low
    // three bits.
    return op == 0x1e || op == 0x26 || op == 0x2e || op == 0x36 || op == 0x3e || (op >= 0x70 && op <= 0x7f) ||
           (op >= 0xd0 && op <= 0xdf);
}

// ---- Entropy decoding ----

// A backward bit stream: bits are read from the end of the buffer towards its start.
struct BitReader {
    // Lower limit for refills; pos is the lowest byte loaded so far.
    const std::uint8_t *start = nullptr;
    const std::uint8_t *pos = nullptr;
    // Holds the nbits unread bits, right-aligned. Everything above them is zero, and pull relies
    // on that when it shifts a value out.
    std::uint64_t accum = 0;
    int nbits = 0;

    // A negative n says how many top bits of the last byte are unused. 0 loads 7 bytes for 56
    // bits, -3 loads 8 bytes for 61; loading 8 for n = 0 would make 64 bits, beyond the 63 this
    // reader works with. Unused bits that are not zero are taken for damage.
    bool init(int n, const std::uint8_t *begin, const std::uint8_t *end) {
        start = begin;
        pos = end;
        if (n < -7 || n > 0) return false;
        std::size_t bytes = n == 0 ? 7 : 8;
        if (static_cast<std::size_t>(end - begin) < bytes) return false;
        pos = end - bytes;
        accum = loadLE(pos, bytes);
        nbits = n + static_cast<int>(8 * bytes);
        if (nbits < 56 || nbits >= 64) return false;
        return (accum >> nbits) == 0;
    }
    bool flush() {
        // Whole bytes only, up to 63 bits: with 40 left, 23 & ~7 = 16, so two bytes come in and 56
        // bits are ready. After a successful flush at least 56 bits are available.
        int add = (63 - nbits) & ~7;
        std::size_t bytes = static_cast<std::size_t>(add >> 3);
        if (static_cast<std::size_t>(pos - start) < bytes) return false;
        if (bytes == 0) return true;
        pos -= bytes;
        accum = (accum << add) | loadLE(pos, bytes);
        nbits += add;
        return true;
    }
    // Takes the n most recently written bits; false when fewer remain.
    bool pull(int n, std::uint32_t &value) {
        if (n > nbits) return false;
        nbits -= n;
        value = static_cast<std::uint32_t>(accum >> nbits);
        // With no bits left the mask is given as 0, since a shift by 64 is undefined.
        accum &= nbits == 0 ? 0 : (~std::uint64_t(0) >> (64 - nbits));
        return true;
    }
};

// One state of a coder: how many bits to read in it, which value comes out and where to go next.
// The next state is delta plus the state bits read; the value is base plus the extra bits.
struct DecoderEntry {
    std::int16_t delta = 0;
    std::uint8_t bits = 0;        // state bits (plus extra value bits for value decoders)
    std::uint8_t valueBits = 0;   // extra value bits (value decoders)
    std::int32_t base = 0;        // symbol, or base value of the value decoders
    bool valid = false;
};

// Builds the decoding table of one coder: each symbol owns freq consecutive states. Frequencies
// that add up to more than the state count are refused; states no symbol owns stay invalid.
bool buildTable(int nstates, int nsymbols, const std::uint16_t *freq, const std::uint8_t *extraBits,
                const std::int32_t *baseValue, std::vector<DecoderEntry> &table) {
    table.assign(static_cast<std::size_t>(nstates), DecoderEntry{});
    int nClz = __builtin_clz(static_cast<unsigned>(nstates));
    int sum = 0;
    for (int i = 0; i < nsymbols; ++i) {
        int f = freq[i];
        if (f == 0) continue;
        // Keeps sum + j inside the table and f at most nstates, so that k below is never negative.
        if (f > nstates - sum) return false;
        // The first j0 states of a symbol read k bits, the others k - 1. For nstates 64 and f 5: k
        // = 4 and j0 = 128 / 16 - 5 = 3. Three states read 4 bits from deltas 16, 32 and 48, two
        // read 3 bits from 0 and 8, so together they lead to each of the 64 states exactly once.
        int k = __builtin_clz(static_cast<unsigned>(f)) - nClz;
        int j0 = ((2 * nstates) >> k) - f;
        for (int j = 0; j < f; ++j) {
            DecoderEntry &e = table[static_cast<std::size_t>(sum + j)];
            e.valid = true;
            e.valueBits = extraBits ? extraBits[i] : 0;
            e.base = baseValue ? baseValue[i] : i;
            // A symbol that owns all the states has k = 0 and j0 = f. It stays in this branch, so
            // k - 1 is not used for it, and it costs no state bits.
            if (j < j0) {
                e.bits = static_cast<std::uint8_t>(k + e.valueBits);
                e.delta = static_cast<std::int16_t>(((f + j) << k) - nstates);
            } else {
                e.bits = static_cast<std::uint8_t>(k - 1 + e.valueBits);
                e.delta = static_cast<std::int16_t>((j - j0) << (k - 1));
            }
        }
        sum += f;
    }
    return true;
}

// One pull takes both parts: the state bits on top, the extra value bits below. With 3 value bits
// and base 20, pulled bits ending in 101 give 25, and the bits above them are added to delta. On
// failure state and value stay as they were.
bool decodeSymbol(const std::vector<DecoderEntry> &table, std::uint32_t &state, BitReader &in, std::int32_t &value) {
    if (state >= table.size()) return false;
    const DecoderEntry &e = table[state];
    if (!e.valid) return false;
    std::uint32_t bits = 0;
    if (!in.pull(e.bits, bits)) return false;
    state = static_cast<std::uint32_t>(e.delta + static_cast<std::int32_t>(bits >> e.valueBits));
    value = e.base + static_cast<std::int32_t>(bits & ((1u << e.valueBits) - 1));
    return true;
}

// Common form of both entropy block headers, so that decodeFSEBlock need not know which one was
// read. The frequencies start at zero because a "bvx2" header may carry no tables.
struct BlockHeader {
    std::uint32_t nRawBytes = 0;
    std::uint32_t nLiterals = 0;
    std::uint32_t nMatches = 0;
    std::uint32_t nLiteralPayloadBytes = 0;
    std::uint32_t nLMDPayloadBytes = 0;
    std::int32_t literalBits = 0;
    std::uint16_t literalState[4] = {};
    std::int32_t lmdBits = 0;
    std::uint16_t lState = 0, mState = 0, dState = 0;
    std::uint16_t lFreq[kLSymbols] = {};
    std::uint16_t mFreq[kMSymbols] = {};
    std::uint16_t dFreq[kDSymbols] = {};
    std::uint16_t literalFreq[kLiteralSymbols] = {};
    std::size_t headerSize = 0;
};

bool parseV1(const std::uint8_t *p, std::size_t available, BlockHeader &h) {
    if (available < kV1HeaderSize) return false;
    h.nRawBytes = load32(p + 4);
    std::uint32_t nPayload = load32(p + 8);
    h.nLiterals = load32(p + 12);
    h.nMatches = load32(p + 16);
    h.nLiteralPayloadBytes = load32(p + 20);
    h.nLMDPayloadBytes = load32(p + 24);
    h.literalBits = static_cast<std::int32_t>(load32(p + 28));
    for (int i = 0; i < 4; ++i) h.literalState[i] = static_cast<std::uint16_t>(loadLE(p + 32 + 2 * i, 2));
    h.lmdBits = static_cast<std::int32_t>(load32(p + 40));
    h.lState = static_cast<std::uint16_t>(loadLE(p + 44, 2));
    h.mState = static_cast<std::uint16_t>(loadLE(p + 46, 2));
    h.dState = static_cast<std::uint16_t>(loadLE(p + 48, 2));
    const std::uint8_t *f = p + 50;
    auto read = [&f](std::uint16_t *table, int n) {
        for (int i = 0; i < n; ++i, f += 2) table[i] = static_cast<std::uint16_t>(loadLE(f, 2));
    };
    read(h.lFreq, kLSymbols);
    read(h.mFreq, kMSymbols);
    read(h.dFreq, kDSymbols);
    read(h.literalFreq, kLiteralSymbols);
    h.headerSize = kV1HeaderSize;
    // Added in 64 bits, so that two large counts cannot wrap round to a matching sum.
    return std::uint64_t(h.nLiteralPayloadBytes) + h.nLMDPayloadBytes == nPayload;
}

// One frequency of the "bvx2" header, read from the low bits of bits: a variable-length code of
// 2, 3, 5, 8 or 14 bits.
int freqValue(std::uint32_t bits, int &nbits) {
    // Indexed by the low five bits; a shorter code fills every entry that ends in its bits. Low
    // bits 10 give 1 and use two bits, 101 gives 3 and uses three, 01011 gives 5 and uses five.
    // The -1 entries belong to the two long codes, whose value is computed below.
    static const std::int8_t kBits[32] = {2, 3, 2, 5, 2, 3, 2, 8, 2, 3, 2, 5, 2, 3, 2, 14,
                                          2, 3, 2, 5, 2, 3, 2, 8, 2, 3, 2, 5, 2, 3, 2, 14};
    static const std::int8_t kValue[32] = {0, 2, 1, 4, 0, 3, 1, -1, 0, 2, 1, 5, 0, 3, 1, -1,
                                           0, 2, 1, 6, 0, 3, 1, -1, 0, 2, 1, 7, 0, 3, 1, -1};
    std::uint32_t b = bits & 31;
    nbits = kBits[b];
    // Four prefix bits, then the value: 4 more bits give 8 to 23, and in the 14-bit code 10 more
    // give 24 to 1047.
    if (nbits == 8) return 8 + static_cast<int>((bits >> 4) & 0xf);
    if (nbits == 14) return 24 + static_cast<int>((bits >> 4) & 0x3ff);
    return kValue[b];
}

std::uint32_t field(std::uint64_t v, int offset, int width) {
    return static_cast<std::uint32_t>((v >> offset) & ((std::uint64_t(1) << width) - 1));
}

bool parseV2(const std::uint8_t *p, std::size_t available, BlockHeader &h) {
    if (available < 32) return false;
    h.nRawBytes = load32(p + 4);
    std::uint64_t v0 = loadLE(p + 8, 8), v1 = loadLE(p + 16, 8), v2 = loadLE(p + 24, 8);
    h.nLiterals = field(v0, 0, 20);
    h.nLiteralPayloadBytes = field(v0, 20, 20);
    h.nMatches = field(v0, 40, 20);
    // Stored as 0 to 7 and moved to -7 to 0, the range BitReader::init accepts.
    h.literalBits = static_cast<std::int32_t>(field(v0, 60, 3)) - 7;
    for (int i = 0; i < 4; ++i) h.literalState[i] = static_cast<std::uint16_t>(field(v1, 10 * i, 10));
    h.nLMDPayloadBytes = field(v1, 40, 20);
    h.lmdBits = static_cast<std::int32_t>(field(v1, 60, 3)) - 7;
    h.headerSize = field(v2, 0, 32);
    h.lState = static_cast<std::uint16_t>(field(v2, 32, 10));
    h.mState = static_cast<std::uint16_t>(field(v2, 42, 10));
    h.dState = static_cast<std::uint16_t>(field(v2, 52, 10));
    // Keeps end from lying before src here, and the subtraction of headerSize in decode from
    // wrapping.
    if (h.headerSize < 32 || h.headerSize > available) return false;
    const std::uint8_t *src = p + 32, *end = p + h.headerSize;
    if (src == end) return true;  // no frequency tables: every frequency is 0
    std::uint16_t *tables[4] = {h.lFreq, h.mFreq, h.dFreq, h.literalFreq};
    const int counts[4] = {kLSymbols, kMSymbols, kDSymbols, kLiteralSymbols};
    std::uint32_t accum = 0;
    int accumBits = 0;
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < counts[t]; ++i) {
            // Tops up to at least 25 bits while bytes remain, more than the longest code of 14
            // needs. Near the end fewer may be left, hence the check of nbits after decoding.
            while (src < end && accumBits + 8 <= 32) {
                accum |= std::uint32_t(*src++) << accumBits;
                accumBits += 8;
            }
            int nbits = 0;
            int value = freqValue(accum, nbits);
            if (nbits > accumBits) return false;
            tables[t][i] = static_cast<std::uint16_t>(value);
            accum >>= nbits;
            accumBits -= nbits;
        }
    }
    // The tables must use up the header exactly, apart from fewer than eight spare bits in the
    // last byte.
    return accumBits < 8 && src == end;
}

// The bit readers may refill from any byte of the source before their stream (down to
// sourceStart): the final refills of a stream load bytes that are never consumed.
bool decodeFSEBlock(Output &out, const BlockHeader &h, const std::uint8_t *sourceStart, const std::uint8_t *payload,
                    std::size_t available) {
    // Bounds the literal buffer before it is allocated from a count that the stream supplies.
    if (h.nLiterals > kLiteralsPerBlock || h.nMatches > kMatchesPerBlock) return false;
    if (std::uint64_t(h.nLiteralPayloadBytes) + h.nLMDPayloadBytes > available) return false;
    for (auto s : h.literalState)
        if (s >= kLiteralStates) return false;
    if (h.lState >= kLStates || h.mState >= kMStates || h.dState >= kDStates) return false;

    std::vector<DecoderEntry> literalTable, lTable, mTable, dTable;
    if (!buildTable(kLiteralStates, kLiteralSymbols, h.literalFreq, nullptr, nullptr, literalTable) ||
        !buildTable(kLStates, kLSymbols, h.lFreq, kLExtraBits, kLBaseValue, lTable) ||
        !buildTable(kMStates, kMSymbols, h.mFreq, kMExtraBits, kMBaseValue, mTable) ||
        !buildTable(kDStates, kDSymbols, h.dFreq, kDExtraBits, kDBaseValue, dTable))
        return false;

    // Literals: four interleaved coders, four literals per refill.
    std::vector<std::uint8_t> literals((h.nLiterals + 3) / 4 * 4);
    BitReader in;
    if (!in.init(h.literalBits, sourceStart, payload + h.nLiteralPayloadBytes)) return false;
    std::uint32_t states[4] = {h.literalState[0], h.literalState[1], h.literalState[2], h.literalState[3]};
    // The buffer size is rounded up to a multiple of four: 5 literals decode as 8 symbols. The
    // surplus is never copied, because the triples are checked against h.nLiterals.
    for (std::size_t i = 0; i < literals.size(); i += 4) {
        if (!in.flush()) return false;
        for (int k = 0; k < 4; ++k) {
            std::int32_t symbol = 0;
            if (!decodeSymbol(literalTable, states[k], in, symbol)) return false;
            literals[i + k] = static_cast<std::uint8_t>(symbol);
        }
    }

    // Literal length, match length and distance triples.
    const std::uint8_t *lmd = payload + h.nLiteralPayloadBytes;
    if (!in.init(h.lmdBits, sourceStart, lmd + h.nLMDPayloadBytes)) return false;
    std::uint32_t lState = h.lState, mState = h.mState, dState = h.dState;
    std::size_t blockStart = out.pos;
    std::size_t literalPos = 0;
    // Stays 0 until the block names a distance, and a match before that is refused. The last
    // distance of the block before does not carry over.
    std::int64_t distance = 0;
    for (std::uint32_t n = 0; n < h.nMatches; ++n) {
        std::int32_t L = 0, M = 0, D = 0;
        // The order L, M, D is fixed by the format, as all three coders draw on one bit stream.
        if (!in.flush() || !decodeSymbol(lTable, lState, in, L) || !decodeSymbol(mTable, mState, in, M) ||
            !decodeSymbol(dTable, dState, in, D))
            return false;
        if (D != 0) distance = D;
        if (literalPos + static_cast<std::size_t>(L) > h.nLiterals) return false;
        // A full output is no damage: true is returned, and decode looks at out.truncated next.
        if (!out.literals(literals.data() + literalPos, static_cast<std::size_t>(L))) return true;
        literalPos += static_cast<std::size_t>(L);
        if (M > 0) {
            // out.pos counts earlier blocks too, so a match may start before blockStart but not
            // before dst.
            if (distance <= 0 || static_cast<std::uint64_t>(distance) > out.pos) return false;
            if (!out.match(static_cast<std::size_t>(distance), static_cast<std::size_t>(M))) return true;
        }
    }
    return out.pos - blockStart == h.nRawBytes;
}

}  // namespace

// dst is the whole output and start the place to go on writing, so matches can reach what earlier
// blocks produced. The end in the result is a position in dst, not a length.
LZVNResult decodeLZVN(std::span<std::uint8_t> dst, std::size_t start, std::span<const std::uint8_t> src) {
    Output out{dst, start};
    LZVNResult result;
    const std::uint8_t *p = src.data();
    std::size_t n = src.size(), i = 0;
    std::size_t distance = 0;
    auto finish = [&](bool ok) {
        // A full output also reaches this point with ok false, from the failed copy; it is
        // reported as ok and truncated, so that callers can tell it from damage.
        result.ok = ok || out.truncated;
        result.truncated = out.truncated;
        result.end = out.pos;
        return result;
    };
    while (i < n) {
        std::uint8_t op = p[i];
        std::size_t L = 0, M = 0;
        if (op == 0x06) {  // end of stream: the opcode and seven padding bytes
            if (n - i < 8) return finish(false);
            return finish(true);
        }
        if (op == 0x0e || op == 0x16) {  // no operation
            ++i;
            continue;
        }
        if (isUndefinedLZVN(op)) return finish(false);
        if (op >= 0xe0 && op <= 0xef) {  // literals only
            // 0xe0 takes its length from the next byte, 16 to 271, while 0xe1 to 0xef carry 1 to
            // 15 themselves. The match-only opcodes below split the same way.
            if (op == 0xe0) {
                if (n - i < 2) return finish(false);
                L = std::size_t(p[i + 1]) + 16;
                i += 2;
            } else {
                L = op & 0x0f;
                i += 1;
            }
        } else if (op >= 0xf0) {  // match at the previous distance only
            if (op == 0xf0) {
                if (n - i < 2) return finish(false);
                M = std::size_t(p[i + 1]) + 16;
                i += 2;
            } else {
                M = op & 0x0f;
                i += 1;
            }
        } else if (op >= 0xa0 && op <= 0xbf) {  // medium distance: 101LLMMM DDDDDDMM DDDDDDDD
            if (n - i < 3) return finish(false);
            // The bytes aa 41 1f, for example, give L = 1, M = ((2 << 2) | 1) + 3 = 12 and
            // distance = 16 + (31 << 6) = 2000.
            L = (op >> 3) & 3;
            M = ((std::size_t(op & 7) << 2) | (p[i + 1] & 3)) + 3;
            distance = (std::size_t(p[i + 1]) >> 2) | (std::size_t(p[i + 2]) << 6);
            i += 3;
        } else if ((op & 7) == 7) {  // large distance: LLMMM111 DDDDDDDD DDDDDDDD
            if (n - i < 3) return finish(false);
            L = op >> 6;
            M = ((op >> 3) & 7) + 3;
            distance = std::size_t(p[i + 1]) | (std::size_t(p[i + 2]) << 8);
            i += 3;
        } else if ((op & 7) == 6) {  // previous distance: LLMMM110
            // distance stays as an earlier opcode set it; if none did, it is 0 and the match is
            // refused below.
            L = op >> 6;
            M = ((op >> 3) & 7) + 3;
            i += 1;
        } else {  // small distance: LLMMMDDD DDDDDDDD
            if (n - i < 2) return finish(false);
            L = op >> 6;
            M = ((op >> 3) & 7) + 3;
            // Low bits 6 and 7 were taken above, so the upper part is at most 5 and the distance
            // at most 1535.
            distance = (std::size_t(op & 7) << 8) | p[i + 1];
            i += 2;
        }
        if (L > 0) {
            // Literals follow their opcode directly and are copied before the match, which may
            // refer to them.
            if (n - i < L) return finish(false);
            if (!out.literals(p + i, L)) return finish(false);
            i += L;
        }
        if (M > 0) {
            if (distance == 0 || distance > out.pos) return finish(false);
            if (!out.match(distance, M)) return finish(false);
        }
    }
    return finish(false);  // no end-of-stream opcode
}

std::size_t decode(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) {
    Output out{dst};
    const std::uint8_t *p = src.data();
    std::size_t n = src.size(), i = 0;
    for (;;) {
        // Tested before the next magic is read: once dst has overflowed, the rest of the stream no
        // longer matters.
        if (out.truncated) return dst.size();
        // i never passes n, as each block is checked against what remains before i moves on, so n
        // - i cannot wrap.
        if (n - i < 4) return 0;
        std::uint32_t magic = load32(p + i);
        if (magic == kEndOfStreamMagic) return out.pos;
        if (magic == kUncompressedMagic) {
            if (n - i < 8) return 0;
            std::size_t raw = load32(p + i + 4);
            if (n - i - 8 < raw) return 0;
            // The result can be ignored: an overflow sets out.truncated, which the next round
            // tests first.
            out.literals(p + i + 8, raw);
            i += 8 + raw;
        } else if (magic == kCompressedLZVNMagic) {
            if (n - i < 12) return 0;
            std::size_t raw = load32(p + i + 4), payload = load32(p + i + 8);
            if (n - i - 12 < payload) return 0;
            std::size_t before = out.pos;
            LZVNResult r = decodeLZVN(dst, out.pos, src.subspan(i + 12, payload));
            if (r.truncated) return dst.size();
            // A block has to yield exactly the length its header announces.
            if (!r.ok || r.end - before != raw) return 0;
            out.pos = r.end;
            i += 12 + payload;
        } else if (magic == kCompressedV1Magic || magic == kCompressedV2Magic) {
            BlockHeader h;
            bool parsed = magic == kCompressedV1Magic ? parseV1(p + i, n - i, h) : parseV2(p + i, n - i, h);
            if (!parsed) return 0;
            const std::uint8_t *payload = p + i + h.headerSize;
            std::size_t available = n - i - h.headerSize;
            if (!decodeFSEBlock(out, h, p, payload, available)) return out.truncated ? dst.size() : 0;
            if (out.truncated) return dst.size();
            i += h.headerSize + h.nLiteralPayloadBytes + h.nLMDPayloadBytes;
        } else {
            return 0;
        }
    }
}

// ---- Encoding ----

namespace {

// Turns literal runs and matches into LZVN opcodes. It tracks the previous distance just as
// decodeLZVN does, so one writer must serve exactly one stream, from its beginning.
class LZVNWriter {
public:
    explicit LZVNWriter(std::vector<std::uint8_t> &out) : out_(out) {}

    // Writes literal runs of 16 bytes and more (the long-literal opcode) while more than 15
    // remain, advancing p and L.
    void longLiterals(const std::uint8_t *&p, std::size_t &L) {
        // 271 is 255 + 16, the most one opcode carries: of 280 literals 271 go out here and 9 are
        // left to the caller.
        while (L > 15) {
            std::size_t x = std::min<std::size_t>(L, 271);
            out_.push_back(0xe0);
            out_.push_back(static_cast<std::uint8_t>(x - 16));
            out_.insert(out_.end(), p, p + x);
            p += x;
            L -= x;
        }
    }

    void literals(const std::uint8_t *p, std::size_t L) {
        longLiterals(p, L);
        if (L > 0) {
            out_.push_back(static_cast<std::uint8_t>(0xe0 + L));
            out_.insert(out_.end(), p, p + L);
        }
    }

    // L literals at p, then a match of M >= 3 bytes at distance D (1..65535).
    void match(const std::uint8_t *p, std::size_t L, std::size_t M, std::size_t D) {
        longLiterals(p, L);
        // A match opcode has two bits for L, so 4 to 15 literals need an opcode of their own.
        if (L > 3) {
            out_.push_back(static_cast<std::uint8_t>(0xe0 + L));
            out_.insert(out_.end(), p, p + L);
            p += L;
            L = 0;
        }
        // The first opcode takes up to 10, 8, 6 or 4 match bytes for L = 0 to 3. More would run
        // into codes with another meaning: with L = 1, x ends at 5 and the largest opcode is 0x6f,
        // just below the undefined 0x70; L = 2 stops at 0x9f before the medium form, L = 3 at 0xcf
        // before 0xd0.
        std::size_t x = std::min(10 - 2 * L, M);
        M -= x;
        x -= 3;
        // Without literals the LLMMM110 form would fall on the end, no-operation or undefined
        // codes, so the match-only opcode serves instead. previous_ starts at 0, which no valid D
        // equals.
        if (D == previous_) {
            if (L == 0)
                out_.push_back(static_cast<std::uint8_t>(0xf0 + x + 3));
            else
                out_.push_back(static_cast<std::uint8_t>((L << 6) | (x << 3) | 6));
        } else if (D < 1536) {
            out_.push_back(static_cast<std::uint8_t>((D >> 8) | (L << 6) | (x << 3)));
            out_.push_back(static_cast<std::uint8_t>(D & 0xff));
        } else if (D >= (1u << 14) || M == 0 || x + 3 + M > 34) {
            // Also used when the match is already complete, since the medium form takes three
            // bytes as well.
            out_.push_back(static_cast<std::uint8_t>((L << 6) | (x << 3) | 7));
            out_.push_back(static_cast<std::uint8_t>(D & 0xff));
            out_.push_back(static_cast<std::uint8_t>(D >> 8));
        } else {
            // The medium form holds up to 31 + 3 = 34 match bytes, so the rest joins this opcode.
            // For L = 1, M = 12, D = 2000: x = 5 + 4 = 9, the opcode is 0xa0 + 2 + 8 = 0xaa and v
            // = 8001, written as 41 1f.
            x += M;
            M = 0;
            out_.push_back(static_cast<std::uint8_t>(0xa0 + (x >> 2) + (L << 3)));
            std::size_t v = (D << 2) | (x & 3);
            out_.push_back(static_cast<std::uint8_t>(v & 0xff));
            out_.push_back(static_cast<std::uint8_t>(v >> 8));
        }
        // The literals must come right after the first opcode, where the decoder expects them, and
        // before the opcodes that lengthen the match.
        out_.insert(out_.end(), p, p + L);
        // The rest repeats the same distance: 300 bytes become f0 ff for 271 and f0 0d for 29.
        while (M > 15) {
            std::size_t y = std::min<std::size_t>(M, 271);
            out_.push_back(0xf0);
            out_.push_back(static_cast<std::uint8_t>(y - 16));
            M -= y;
        }
        if (M > 0) out_.push_back(static_cast<std::uint8_t>(0xf0 + M));
        previous_ = D;
    }

    // Eight bytes in all; decodeLZVN refuses an end opcode that lacks its seven padding bytes.
    void end() {
        out_.push_back(0x06);
        out_.insert(out_.end(), 7, 0);
    }

private:
    std::vector<std::uint8_t> &out_;
    std::size_t previous_ = 0;
};

// Greedy matching: the table keeps the latest position for each hash of four bytes, and a
// candidate that proves equal is taken at its full length. The bytes from anchor to i are literals
// waiting for the next match or the end.
std::vector<std::uint8_t> lzvnStream(std::span<const std::uint8_t> src) {
    std::vector<std::uint8_t> out;
    out.reserve(src.size() / 2 + 16);
    LZVNWriter writer(out);
    constexpr int kHashBits = 14;
    constexpr std::size_t kMaxDistance = 65535;
    std::vector<std::int64_t> table(std::size_t(1) << kHashBits, -1);
    const std::uint8_t *p = src.data();
    std::size_t n = src.size(), i = 0, anchor = 0;
    auto hash = [p](std::size_t at) {
        std::uint32_t v = load32(p + at);
        return (v * 2654435761u) >> (32 - kHashBits);
    };
    while (n >= 4 && i + 4 <= n) {
        std::uint32_t h = hash(i);
        std::int64_t candidate = table[h];
        // Stored after the lookup, so a position never finds itself and the distance is at least
        // 1.
        table[h] = static_cast<std::int64_t>(i);
        // Different bytes can share a hash, so the four bytes are compared as well. The limit
        // keeps D within the two bytes of the large-distance opcode.
        if (candidate >= 0 && i - static_cast<std::size_t>(candidate) <= kMaxDistance &&
            std::memcmp(p + candidate, p + i, 4) == 0) {
            std::size_t c = static_cast<std::size_t>(candidate);
            std::size_t length = 4;
            while (i + length < n && p[c + length] == p[i + length]) ++length;
            writer.match(p + anchor, i - anchor, length, i - c);
            std::size_t next = i + length;
            // Positions inside the match are entered too, so that later data can refer to them.
            for (std::size_t k = i + 1; k + 4 <= n && k < next; ++k) table[hash(k)] = static_cast<std::int64_t>(k);
            i = anchor = next;
        } else {
            ++i;
        }
    }
    // Writes what follows the last match, which is the whole source when it is shorter than four
    // bytes.
    writer.literals(p + anchor, n - anchor);
    writer.end();
    return out;
}

}  // namespace

// Writes a bare LZVN stream without a block header. It is built in full first, so dst is untouched
// when 0 is returned.
std::size_t encodeLZVN(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) {
    std::vector<std::uint8_t> stream = lzvnStream(src);
    if (stream.size() > dst.size()) return 0;
    std::memcpy(dst.data(), stream.data(), stream.size());
    return stream.size();
}

std::size_t encode(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) {
    // Blocks of at most 1 MiB; matches stay inside their block.
    constexpr std::size_t kBlockSize = std::size_t(1) << 20;
    std::vector<std::uint8_t> out;
    for (std::size_t at = 0; at < src.size(); at += kBlockSize) {
        std::span<const std::uint8_t> block = src.subspan(at, std::min(kBlockSize, src.size() - at));
        std::vector<std::uint8_t> lzvn = lzvnStream(block);
        // Compares whole blocks, 12 header bytes against 8: a block of 100 bytes is written as
        // LZVN only if its stream has at most 95 bytes.
        if (lzvn.size() + 12 < block.size() + 8) {
            store32(out, kCompressedLZVNMagic);
            store32(out, static_cast<std::uint32_t>(block.size()));
            store32(out, static_cast<std::uint32_t>(lzvn.size()));
            out.insert(out.end(), lzvn.begin(), lzvn.end());
        } else {
            store32(out, kUncompressedMagic);
            store32(out, static_cast<std::uint32_t>(block.size()));
            out.insert(out.end(), block.begin(), block.end());
        }
        // Gives up early rather than compress the remaining blocks for a result that cannot fit.
        if (out.size() > dst.size()) return 0;
    }
    // An empty src comes out as these four bytes alone, so a successful result is never 0.
    store32(out, kEndOfStreamMagic);
    if (out.size() > dst.size()) return 0;
    std::memcpy(dst.data(), out.data(), out.size());
    return out.size();
}

}  // namespace sys::lzfse
