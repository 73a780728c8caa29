// Hand-assembled LZFSE streams: every block kind, each LZVN opcode class, and entropy-coded
// blocks made by a small writer here (the same content as "bvx1" and as "bvx2").

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "platform/foundation/Value.h"
#include "platform/system/CompressionLZFSE.h"

using foundation::Data;
namespace lz = sys::lzfse;

namespace {

// Little-endian whatever the host's byte order: 5 becomes 05 00 00 00.
void put32(Data &d, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) d.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put16(Data &d, std::uint16_t v) {
    d.push_back(static_cast<std::uint8_t>(v));
    d.push_back(static_cast<std::uint8_t>(v >> 8));
}
void append(Data &d, std::string_view s) { d.insert(d.end(), s.begin(), s.end()); }

// Writes the 12-byte header (magic, raw length, payload length) and the payload. rawBytes is taken
// as given and not checked against the payload, so a test can claim a wrong length.
Data lzvnBlock(const Data &payload, std::uint32_t rawBytes) {
    Data d;
    put32(d, lz::kCompressedLZVNMagic);
    put32(d, rawBytes);
    put32(d, static_cast<std::uint32_t>(payload.size()));
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

Data endBlock() {
    Data d;
    put32(d, lz::kEndOfStreamMagic);
    return d;
}

// Decodes a stream; the text it gives, or "<n>" for a refused stream / truncated output.
std::string decoded(const Data &stream, std::size_t capacity = 4096) {
    Data out(capacity);
    std::size_t n = lz::decode(out, stream);
    // A valid stream with no content would also give 0, so no test here expects empty text.
    if (n == 0) return "<refused>";
    // An exact fit looks the same as cut-off output, so the capacity must be larger than the text
    // a test expects.
    if (n == capacity) return "<full>";
    return std::string(out.begin(), out.begin() + static_cast<long>(n));
}

std::string decodedLZVN(const Data &payload, std::uint32_t rawBytes) {
    Data stream = lzvnBlock(payload, rawBytes);
    Data end = endBlock();
    stream.insert(stream.end(), end.begin(), end.end());
    return decoded(stream);
}

// The LZVN end opcode takes all eight bytes, 0x06 and seven zeros; the "short end of stream" case
// below has only three of them and is refused.
const Data kEOS = {0x06, 0, 0, 0, 0, 0, 0, 0};

// LZVN puts an opcode's literals right after its own bytes, which is the order built here.
Data ops(std::initializer_list<std::uint8_t> bytes, std::string_view literals = {}) {
    Data d(bytes);
    append(d, literals);
    return d;
}

Data cat(std::initializer_list<Data> parts) {
    Data d;
    for (const Data &p : parts) d.insert(d.end(), p.begin(), p.end());
    return d;
}

// ---- A small entropy-coded block writer ----

struct Match {
    // The literals are output first, then M bytes are copied from D bytes back. M = 0 makes an
    // entry of literals only.
    std::string literals;
    int M = 0;
    int D = 0;  // 0 repeats the previous distance
};

// Bits written least significant first; the decoder reads them back from the end.
struct BitWriter {
    std::vector<bool> bits;
    // push(2, 2) appends 0 and then 1. Bits of value at or above n are dropped.
    void push(std::uint32_t value, int n) {
        for (int i = 0; i < n; ++i) bits.push_back((value >> i) & 1);
    }
    // Bytes with eight zero bytes in front (room for the reader's refills) and the bit count
    // of the last byte as the header stores it (0, or -7..-1).
    Data finish(int &lastBits) const {
        Data d(8, 0);
        std::size_t n = (bits.size() + 7) / 8;
        d.resize(8 + n, 0);
        for (std::size_t i = 0; i < bits.size(); ++i)
            if (bits[i]) d[8 + i / 8] |= static_cast<std::uint8_t>(1 << (i % 8));
        // Counts the unused high bits of the last byte as a negative number: 13 bits fill two
        // bytes with r = 5, which gives -3. A full last byte gives 0.
        int r = static_cast<int>(bits.size() % 8);
        lastBits = r == 0 ? 0 : r - 8;
        return d;
    }
};

// Scales the counts so that they add up to exactly nstates, as the state table needs. The division
// rounds down, and the most frequent symbol takes the difference: counts 1 and 2 over 64 states
// give 21 and 42, and the second is raised to 43. counts must hold at least one symbol, or best
// stays -1.
std::vector<std::uint16_t> normalise(const std::map<int, int> &counts, int nsymbols, int nstates) {
    std::vector<std::uint16_t> freq(static_cast<std::size_t>(nsymbols), 0);
    int total = 0;
    for (auto [s, c] : counts) total += c;
    int sum = 0, best = -1;
    for (auto [s, c] : counts) {
        // A rare symbol could round down to 0 and would then have no state to encode it, so one
        // that occurs gets at least 1. The sum may exceed nstates because of this; the correction
        // below then is negative.
        freq[static_cast<std::size_t>(s)] = static_cast<std::uint16_t>(std::max(1, c * nstates / total));
        sum += freq[static_cast<std::size_t>(s)];
        if (best < 0 || freq[static_cast<std::size_t>(s)] > freq[static_cast<std::size_t>(best)]) best = s;
    }
    freq[static_cast<std::size_t>(best)] = static_cast<std::uint16_t>(freq[static_cast<std::size_t>(best)] + nstates - sum);
    return freq;
}

// The decoder's view of one coder's states: symbol, state bits, next-state base.
struct Entry {
    // From such a state the decoder reads k bits and adds delta, so the next state lies in delta
    // .. delta + 2^k - 1.
    int symbol, k, delta;
};
// Gives each used symbol as many consecutive states as its frequency; the index in the result is
// the state number. The ranges of next states of one symbol cover 0 .. nstates - 1 without gap or
// overlap. With 64 states and f = 3, k is 5 and j0 is 1: the first state leads to 32..63 with 5
// bits, the other two to 0..15 and 16..31 with 4 bits.
std::vector<Entry> decoderEntries(const std::vector<std::uint16_t> &freq, int nstates) {
    std::vector<Entry> t;
    int nClz = __builtin_clz(static_cast<unsigned>(nstates));
    for (int s = 0; s < static_cast<int>(freq.size()); ++s) {
        int f = freq[static_cast<std::size_t>(s)];
        // Unused symbols get no state, and __builtin_clz is undefined for 0.
        if (!f) continue;
        // The shift that brings f up to the top bit of nstates, so that nstates <= f << k < 2 *
        // nstates.
        int k = __builtin_clz(static_cast<unsigned>(f)) - nClz;
        int j0 = ((2 * nstates) >> k) - f;
        for (int j = 0; j < f; ++j)
            t.push_back(j < j0 ? Entry{s, k, ((f + j) << k) - nstates} : Entry{s, k - 1, (j - j0) << (k - 1)});
    }
    return t;
}

// Encodes the events (coder, symbol, extra bits, extra value) in reverse; each coder's state chain
// ends at 0. Returns the bits and the initial state of each coder.
struct Event {
    int coder, symbol, extraBits, extra;
};
// The decoder goes from the initial state to the last one, so the encoder starts at the last
// state, 0, and works backwards. For each event it looks for the state of that symbol whose range
// holds the state that follows, writes the offset in the range and moves to the state found. What
// is left in states at the end is where the decoder starts.
void encodeEvents(const std::vector<Event> &events, const std::vector<std::vector<Entry>> &tables, BitWriter &out,
                  std::vector<int> &states) {
    states.assign(tables.size(), 0);
    std::vector<Event> reversed(events.rbegin(), events.rend());
    for (const Event &e : reversed) {
        const auto &t = tables[static_cast<std::size_t>(e.coder)];
        int next = states[static_cast<std::size_t>(e.coder)];
        int found = -1;
        for (int s = 0; s < static_cast<int>(t.size()); ++s)
            if (t[static_cast<std::size_t>(s)].symbol == e.symbol && next >= t[static_cast<std::size_t>(s)].delta &&
                next < t[static_cast<std::size_t>(s)].delta + (1 << t[static_cast<std::size_t>(s)].k))
                found = s;
        // Fails when the symbol has frequency 0. ASSERT_GE returns from the function, which gtest
        // allows only with a void return type, so the results go out through parameters.
        ASSERT_GE(found, 0);
        const Entry &en = t[static_cast<std::size_t>(found)];
        std::uint32_t stateBits = static_cast<std::uint32_t>(next - en.delta);
        // State bits and extra bits go out as one number, the extra value in the low bits: offset
        // 5 with extra value 3 in 2 bits is 5 * 4 + 3 = 23.
        out.push((stateBits << e.extraBits) | static_cast<std::uint32_t>(e.extra), en.k + e.extraBits);
        states[static_cast<std::size_t>(e.coder)] = found;
    }
}

// Finds the last base that is not above value, which needs bases in ascending order. With bases 0,
// 1, 2, 4 the value 3 gives symbol 2, and the caller stores the remainder 1 as extra bits.
int symbolOf(int value, const std::int32_t *base, int n) {
    int s = 0;
    for (int i = 0; i < n; ++i)
        if (base[i] <= value) s = i;
    return s;
}

// Keeps the header fields apart from the encoded payloads, so one block can be written with either
// header and a test can falsify a single field without encoding again.
struct FSEBlock {
    std::uint32_t rawBytes = 0, nLiterals = 0, nMatches = 0;
    Data literalPayload, lmdPayload;
    int literalBits = 0, lmdBits = 0;
    std::vector<int> literalStates, lmdStates;
    std::vector<std::uint16_t> lFreq, mFreq, dFreq, literalFreq;
};

// Counts the symbols, turns the counts into frequencies, and encodes literals and match values as
// two separate bit streams. rawBytes is only stored, never compared with what the matches give.
FSEBlock buildFSEBlock(const std::vector<Match> &matches, std::uint32_t rawBytes) {
    FSEBlock b;
    b.rawBytes = rawBytes;
    std::string literals;
    // The literals of all matches form one run, coded apart from the lengths and distances. The
    // loop below pads it to a multiple of 4 because four coders take turns; 5 literals become 8,
    // and no match uses the added ones.
    for (const Match &m : matches) literals += m.literals;
    while (literals.size() % 4) literals += literals.empty() ? 'x' : literals.back();
    b.nLiterals = static_cast<std::uint32_t>(literals.size());
    b.nMatches = static_cast<std::uint32_t>(matches.size());

    std::map<int, int> lc, mc, dc, litc;
    for (unsigned char c : literals) litc[c]++;
    for (const Match &m : matches) {
        // symbolOf must be the same function here and in valueEvent below; otherwise an event
        // could carry a symbol that was never counted, and encodeEvents would find no state for
        // it.
        lc[symbolOf(static_cast<int>(m.literals.size()), lz::kLBaseValue, lz::kLSymbols)]++;
        mc[symbolOf(m.M, lz::kMBaseValue, lz::kMSymbols)]++;
        dc[symbolOf(m.D, lz::kDBaseValue, lz::kDSymbols)]++;
    }
    b.literalFreq = normalise(litc, lz::kLiteralSymbols, lz::kLiteralStates);
    b.lFreq = normalise(lc, lz::kLSymbols, lz::kLStates);
    b.mFreq = normalise(mc, lz::kMSymbols, lz::kMStates);
    b.dFreq = normalise(dc, lz::kDSymbols, lz::kDStates);

    auto literalTable = decoderEntries(b.literalFreq, lz::kLiteralStates);
    // Literal i belongs to coder i % 4. The four coders share one table, but each has its own
    // chain of states and so its own initial state in the header.
    std::vector<Event> literalEvents;
    for (std::size_t i = 0; i < literals.size(); ++i)
        literalEvents.push_back({static_cast<int>(i % 4), static_cast<unsigned char>(literals[i]), 0, 0});
    BitWriter literalBits;
    encodeEvents(literalEvents, {literalTable, literalTable, literalTable, literalTable}, literalBits, b.literalStates);
    b.literalPayload = literalBits.finish(b.literalBits);

    std::vector<Event> lmdEvents;
    // Splits a value into its symbol and the distance from that symbol's base, which goes out as
    // extra[s] raw bits.
    auto valueEvent = [](int coder, int value, const std::int32_t *base, const std::uint8_t *extra, int n) {
        int s = symbolOf(value, base, n);
        return Event{coder, s, extra[s], value - base[s]};
    };
    // Both the order L, M, D within a match and the coder numbers 0, 1, 2 are part of the format:
    // they pick the table in encodeEvents and the slot in lmdStates.
    for (const Match &m : matches) {
        lmdEvents.push_back(valueEvent(0, static_cast<int>(m.literals.size()), lz::kLBaseValue, lz::kLExtraBits, lz::kLSymbols));
        lmdEvents.push_back(valueEvent(1, m.M, lz::kMBaseValue, lz::kMExtraBits, lz::kMSymbols));
        lmdEvents.push_back(valueEvent(2, m.D, lz::kDBaseValue, lz::kDExtraBits, lz::kDSymbols));
    }
    BitWriter lmdBits;
    encodeEvents(lmdEvents,
                 {decoderEntries(b.lFreq, lz::kLStates), decoderEntries(b.mFreq, lz::kMStates),
                  decoderEntries(b.dFreq, lz::kDStates)},
                 lmdBits, b.lmdStates);
    b.lmdPayload = lmdBits.finish(b.lmdBits);
    return b;
}

// Writes the plain header, with 32-bit sizes and 16-bit states and frequencies. The field order is
// the layout the decoder reads, so nothing here can be moved.
Data v1Stream(const FSEBlock &b) {
    Data d;
    put32(d, lz::kCompressedV1Magic);
    put32(d, b.rawBytes);
    put32(d, static_cast<std::uint32_t>(b.literalPayload.size() + b.lmdPayload.size()));
    put32(d, b.nLiterals);
    put32(d, b.nMatches);
    put32(d, static_cast<std::uint32_t>(b.literalPayload.size()));
    put32(d, static_cast<std::uint32_t>(b.lmdPayload.size()));
    // A negative bit count is stored in two's complement: -3 becomes 0xfffffffd.
    put32(d, static_cast<std::uint32_t>(b.literalBits));
    for (int s : b.literalStates) put16(d, static_cast<std::uint16_t>(s));
    put32(d, static_cast<std::uint32_t>(b.lmdBits));
    for (int s : b.lmdStates) put16(d, static_cast<std::uint16_t>(s));
    // Tables follow in the order L, M, D, literals, the same as in v2Stream. Zeros then fill the
    // header up to its fixed size, where the payloads begin.
    for (const auto *table : {&b.lFreq, &b.mFreq, &b.dFreq, &b.literalFreq})
        for (std::uint16_t f : *table) put16(d, f);
    while (d.size() < lz::kV1HeaderSize) d.push_back(0);
    d.insert(d.end(), b.literalPayload.begin(), b.literalPayload.end());
    d.insert(d.end(), b.lmdPayload.begin(), b.lmdPayload.end());
    return d;
}

// The variable-length frequency code of the "bvx2" header.
void pushFreq(BitWriter &w, int v) {
    // The low bits written first tell the reader the length of the code: 00 and 10 end after two
    // bits, 01 takes a third, 011 means 5 bits, 0111 means 8 and 1111 means 14. Examples: 5 is 3 +
    // (1 << 3) = 11 in 5 bits, 10 is 7 + (2 << 4) = 39 in 8 bits, 30 is 15 + (6 << 4) = 111 in 14
    // bits. The last form has 10 bits for v - 24, so it ends at 1047.
    if (v == 0) w.push(0, 2);
    else if (v == 1) w.push(2, 2);
    else if (v == 2) w.push(1, 3);
    else if (v == 3) w.push(5, 3);
    else if (v < 8) w.push(static_cast<std::uint32_t>(3 + ((v - 4) << 3)), 5);
    else if (v < 24) w.push(static_cast<std::uint32_t>(7 + ((v - 8) << 4)), 8);
    else w.push(static_cast<std::uint32_t>(15 + ((v - 24) << 4)), 14);
}

// Writes the same block with its header packed into three 64-bit words, followed by the
// variable-length tables. The fields are shifted into place without a mask, so a value wider than
// its field would spill into the next one.
Data v2Stream(const FSEBlock &b, bool omitTables = false) {
    BitWriter freqBits;
    for (const auto *table : {&b.lFreq, &b.mFreq, &b.dFreq, &b.literalFreq})
        for (std::uint16_t f : *table) pushFreq(freqBits, f);
    // The tables are read forwards, so they are packed from byte 0 without the leading zero bytes
    // that BitWriter::finish adds for the payloads.
    Data freq((freqBits.bits.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < freqBits.bits.size(); ++i)
        if (freqBits.bits[i]) freq[i / 8] |= static_cast<std::uint8_t>(1 << (i % 8));
    if (omitTables) freq.clear();
    // Three 20-bit fields, then the bit count. Adding 7 moves -7..0 to 0..7, so no sign has to be
    // stored; -3 becomes 4.
    std::uint64_t v0 = std::uint64_t(b.nLiterals) | std::uint64_t(b.literalPayload.size()) << 20 |
                       std::uint64_t(b.nMatches) << 40 | std::uint64_t(b.literalBits + 7) << 60;
    std::uint64_t v1 = 0;
    for (int i = 0; i < 4; ++i) v1 |= std::uint64_t(b.literalStates[static_cast<std::size_t>(i)]) << (10 * i);
    v1 |= std::uint64_t(b.lmdPayload.size()) << 40 | std::uint64_t(b.lmdBits + 7) << 60;
    // The header size is 32 fixed bytes (magic 4, raw length 4, three words of 8) plus the tables.
    // With omitted tables it is exactly 32.
    std::uint64_t v2 = std::uint64_t(32 + freq.size()) | std::uint64_t(b.lmdStates[0]) << 32 |
                       std::uint64_t(b.lmdStates[1]) << 42 | std::uint64_t(b.lmdStates[2]) << 52;
    Data d;
    put32(d, lz::kCompressedV2Magic);
    put32(d, b.rawBytes);
    for (std::uint64_t v : {v0, v1, v2}) {
        put32(d, static_cast<std::uint32_t>(v));
        put32(d, static_cast<std::uint32_t>(v >> 32));
    }
    d.insert(d.end(), freq.begin(), freq.end());
    d.insert(d.end(), b.literalPayload.begin(), b.literalPayload.end());
    d.insert(d.end(), b.lmdPayload.begin(), b.lmdPayload.end());
    return d;
}

// Takes the block by value, so the caller's copy stays without an end and can be joined with
// further blocks.
Data withEnd(Data d) {
    put32(d, lz::kEndOfStreamMagic);
    return d;
}

// "abcabcabc..." content with short and long matches, a repeated distance and a far distance.
std::vector<Match> sampleMatches(std::string &expected) {
    // The fourth entry has D = 0 and so reuses distance 1: it adds "yz" and 20 more z. The last
    // one has no match and only supplies the closing literals. Together they give 423 bytes from
    // 80 literals.
    std::vector<Match> m = {{"abc", 9, 3}, {"Hello, world! ", 14, 14}, {"x", 300, 1}, {"yz", 20, 0},
                            {std::string(40, 'q') + "tail of the literals", 0, 0}};
    expected.clear();
    int lastD = 0;
    for (const Match &x : m) {
        expected += x.literals;
        int D = x.D ? x.D : lastD;
        lastD = D;
        // Copies byte by byte because a match may overlap its own output: 300 bytes at distance 1
        // repeat the single x.
        for (int i = 0; i < x.M; ++i) expected += expected[expected.size() - static_cast<std::size_t>(D)];
    }
    return m;
}

}  // namespace

TEST(LZFSEBlockTest, RawAndEndBlocks) {
    Data raw;
    put32(raw, lz::kUncompressedMagic);
    put32(raw, 5);
    append(raw, "hello");
    EXPECT_EQ(decoded(withEnd(raw)), "hello");
    EXPECT_EQ(decoded(withEnd(cat({raw, raw}))), "hellohello");
    EXPECT_EQ(decoded(raw), "<refused>");  // no end block
    Data lying;
    put32(lying, lz::kUncompressedMagic);
    put32(lying, 0xfffffff0u);  // claims far more bytes than follow
    append(lying, "hello");
    EXPECT_EQ(decoded(withEnd(lying)), "<refused>");
    // Shares its first three bytes with the real magics, so the fourth one has to be checked too.
    Data unknown;
    append(unknown, "bvx?");
    EXPECT_EQ(decoded(withEnd(unknown)), "<refused>");
}

TEST(LZFSEBlockTest, EveryLZVNOpcodeClass) {
    struct Case {
        const char *name;
        Data payload;
        std::string expected;  // "<refused>" for a damaged stream
    };
    std::string l20 = "ABCDEFGHIJKLMNOPQRST";
    // Small literal opcodes hold the count in the low four bits (0xe5 is 5), large ones in a
    // second byte plus 16 (4 gives 20). The match-only opcodes count the same way and use the
    // previous distance: 0xf2 copies 2 bytes, 0xf0 0x00 copies 16. The lengths M inside the
    // distance opcodes are stored less 3.
    std::vector<Case> cases = {
        {"small literal", cat({ops({0xe5}, "hello"), kEOS}), "hello"},
        {"large literal", cat({ops({0xe0, 4}, l20), kEOS}), l20},
        // LLMMMDDD DDDDDDDD: 2 literals, match 3 at distance 2
        {"small distance", cat({ops({0x80, 0x02}, "ab"), kEOS}), "ababa"},
        // medium: 101LLMMM DDDDDDMM DDDDDDDD; L=1, M=((1<<2)|2)+3=9, D=1
        {"medium distance", cat({ops({0xa9, 0x06, 0x00}, "z"), kEOS}), "zzzzzzzzzz"},
        // large: LLMMM111 + 16-bit distance; L=3, M=3, D=3
        {"large distance", cat({ops({0xc7, 0x03, 0x00}, "xyz"), kEOS}), "xyzxyz"},
        // previous distance: after a match at distance 2, LLMMM110 with L=1, M=4
        {"previous distance", cat({ops({0x80, 0x02}, "ab"), ops({0x4e}, "c"), kEOS}), "ababac" "acac"},
        {"small match", cat({ops({0x80, 0x02}, "ab"), ops({0xf2}), kEOS}), "abababa"},
        {"large match", cat({ops({0x80, 0x02}, "ab"), ops({0xf0, 0x00}), kEOS}), std::string("ababa") + "babababababababa"},
        {"nops", cat({ops({0x0e, 0x16, 0xe2}, "ok"), kEOS}), "ok"},
        {"undefined opcode", cat({ops({0xe2}, "ok"), ops({0x1e}), kEOS}), "<refused>"},
        {"undefined 0x70", cat({ops({0xe2}, "ok"), ops({0x70, 0, 0}), kEOS}), "<refused>"},
        {"undefined 0xd0", cat({ops({0xe2}, "ok"), ops({0xd5, 0, 0}), kEOS}), "<refused>"},
        {"distance before the start", cat({ops({0x80, 0x03}, "ab"), kEOS}), "<refused>"},
        {"distance zero", cat({ops({0x80, 0x00}, "ab"), kEOS}), "<refused>"},
        {"previous distance unset", cat({ops({0xe2}, "ab"), ops({0xf3}), kEOS}), "<refused>"},
        {"no end of stream", ops({0xe2}, "ok"), "<refused>"},
        {"short end of stream", ops({0xe2, 'o', 'k', 0x06, 0, 0}), "<refused>"},
        {"literals past the payload", ops({0xe9}, "abc"), "<refused>"},
    };
    for (const Case &c : cases) {
        std::string expected = c.expected;
        // A refused case has no text to measure, so it claims 2 bytes. That is what the "ok"
        // payloads give before they go wrong, so their refusal does not come from a wrong raw
        // length.
        std::uint32_t raw = expected == "<refused>" ? 2 : static_cast<std::uint32_t>(expected.size());
        EXPECT_EQ(decodedLZVN(c.payload, raw), expected) << c.name;
    }
    // The block's raw length must match what the payload gives.
    EXPECT_EQ(decodedLZVN(cat({ops({0xe5}, "hello"), kEOS}), 6), "<refused>");
    // Matches may reach into earlier blocks.
    Data raw;
    put32(raw, lz::kUncompressedMagic);
    put32(raw, 3);
    append(raw, "abc");
    // 0x00 0x03 has no literals and copies 3 bytes from distance 3, so the whole source lies in
    // the raw block before it.
    Data stream = cat({raw, lzvnBlock(cat({ops({0x00, 0x03}), kEOS}), 3), endBlock()});
    EXPECT_EQ(decoded(stream), "abcabc");
}

TEST(LZFSEBlockTest, LZVNOutputPastTheCapacityReportsIt) {
    // Two literals, a match of 3 and a match of 200 + 16 = 216 make 221 bytes.
    Data payload = cat({ops({0x80, 0x02}, "ab"), ops({0xf0, 200}), kEOS});
    Data stream = cat({lzvnBlock(payload, 2 + 3 + 216), endBlock()});
    EXPECT_EQ(decoded(stream, 100), "<full>");
    // One byte of spare room is enough to tell the complete 221 bytes from a full buffer.
    EXPECT_EQ(decoded(stream, 222).size(), 221u);
}

TEST(LZFSEBlockTest, EntropyCodedBlocksInBothHeaderForms) {
    std::string expected;
    std::vector<Match> matches = sampleMatches(expected);
    FSEBlock block = buildFSEBlock(matches, static_cast<std::uint32_t>(expected.size()));
    EXPECT_EQ(decoded(withEnd(v1Stream(block))), expected);
    EXPECT_EQ(decoded(withEnd(v2Stream(block))), expected);
    // Followed by another block that refers back into it.
    Data next = lzvnBlock(cat({ops({0x00, 0x05}), kEOS}), 3);
    EXPECT_EQ(decoded(cat({v2Stream(block), next, endBlock()})), expected + expected.substr(expected.size() - 5, 3));
    // Output capacity smaller than the block.
    EXPECT_EQ(decoded(withEnd(v2Stream(block)), 50), "<full>");
}

// Starts from a block that decodes and changes one thing per copy, so a refusal can be traced to
// that change.
TEST(LZFSEBlockTest, EntropyCodedBlocksWithImpossibleHeadersAreRefused) {
    std::string expected;
    std::vector<Match> matches = sampleMatches(expected);
    FSEBlock good = buildFSEBlock(matches, static_cast<std::uint32_t>(expected.size()));

    FSEBlock overfull = good;  // frequencies that add up to more than the states
    // normalise makes the sum exactly kLiteralStates, so a single added state is already too much.
    overfull.literalFreq[0] = static_cast<std::uint16_t>(overfull.literalFreq[0] + 1);
    EXPECT_EQ(decoded(withEnd(v1Stream(overfull))), "<refused>");
    EXPECT_EQ(decoded(withEnd(v2Stream(overfull))), "<refused>");
    FSEBlock bigD = good;
    // 1000 still fits the 14-bit frequency code (1000 - 24 = 976), so the header itself reads
    // correctly and the table is what must be refused.
    bigD.dFreq[3] = 1000;
    EXPECT_EQ(decoded(withEnd(v2Stream(bigD))), "<refused>");

    FSEBlock wrongRaw = good;  // raw length that the matches do not give
    wrongRaw.rawBytes += 1;
    EXPECT_EQ(decoded(withEnd(v2Stream(wrongRaw))), "<refused>");

    FSEBlock tooMany = good;  // more matches than a block may have
    tooMany.nMatches = lz::kMatchesPerBlock + 1;
    EXPECT_EQ(decoded(withEnd(v1Stream(tooMany))), "<refused>");

    FSEBlock badState = good;
    // States are numbered from 0, so the state count itself is the first invalid number.
    badState.literalStates[2] = lz::kLiteralStates;
    EXPECT_EQ(decoded(withEnd(v1Stream(badState))), "<refused>");
    badState = good;
    // Slot 2 belongs to the distance coder, so the limit is kDStates.
    badState.lmdStates[2] = lz::kDStates;
    EXPECT_EQ(decoded(withEnd(v1Stream(badState))), "<refused>");

    FSEBlock badBits = good;
    // Valid counts are -7..0; finish never gives a positive one.
    badBits.literalBits = 3;
    EXPECT_EQ(decoded(withEnd(v1Stream(badBits))), "<refused>");

    // Tables omitted: every frequency is 0, so any literal is undecodable.
    EXPECT_EQ(decoded(withEnd(v2Stream(good, true))), "<refused>");

    // A header size past the end of the stream, and payload sizes that lie.
    Data v2 = v2Stream(good);
    Data hugeHeader = v2;
    // Bytes 24 and 25 are the low half of the third header word's size field, after magic, raw
    // length and two 8-byte words. The header now claims 65535 bytes.
    hugeHeader[24] = 0xff;
    hugeHeader[25] = 0xff;
    EXPECT_EQ(decoded(withEnd(hugeHeader)), "<refused>");
    // The cut removes 8 bytes of the last payload and withEnd adds only 4, so the sizes in the
    // header reach past the end of the stream.
    Data cut(v2.begin(), v2.end() - 8);
    EXPECT_EQ(decoded(withEnd(cut)), "<refused>");
    FSEBlock lyingLiterals = good;
    // 4 is still a multiple of 4, so the count looks well formed; the matches, however, ask for 80
    // literals.
    lyingLiterals.nLiterals = 4;  // fewer literals than the matches use
    EXPECT_EQ(decoded(withEnd(v2Stream(lyingLiterals))), "<refused>");
}
