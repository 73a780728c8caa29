// The DNS message functions on hand-built messages: question reading, type and result names,
// synthesized answers, reply matching, name skipping and decoding (pointers, loops, limits) and
// the answer summary (including HTTPS records in the wire forms of the SVCB/HTTPS standard's
// examples).

#include <gtest/gtest.h>

#include "extension/QMSDNSMessage.h"
#include "support/DNSTestMessages.h"

using foundation::Data;
using namespace testsupport;

namespace {

// Joins byte pieces in the order given, so a message can be written as header, name and tail; an
// empty piece adds nothing.
Data concat(std::initializer_list<Data> parts) {
    Data out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A header with the given counts and flags; the sections follow.
Data header(std::uint16_t id, std::uint8_t flags2, std::uint8_t flags3, std::uint16_t qd, std::uint16_t an,
            std::uint16_t ns = 0, std::uint16_t ar = 0) {
    // Twelve zeroed bytes are the fixed DNS header size. Bytes 2 and 3 are taken raw, so a test
    // can set any flag bit, and the four counts are stored as given even when no such sections
    // follow.
    Data h(12);
    setDNSField(h, 0, id);
    h[2] = flags2;
    h[3] = flags3;
    setDNSField(h, 4, qd);
    setDNSField(h, 6, an);
    setDNSField(h, 8, ns);
    setDNSField(h, 10, ar);
    return h;
}

// TYPE, CLASS IN, TTL, RDLENGTH.
Data fixedPart(std::uint16_t type, std::uint32_t ttl, std::uint16_t rdlength) {
    Data f(10);
    setDNSField(f, 0, type);
    setDNSField(f, 2, 1);
    // setDNSField writes 16 bits, so the 32-bit TTL goes in as two halves, high half first: 300
    // (0x0000012C) becomes 0x0000 at offset 4 and 0x012C at offset 6.
    setDNSField(f, 4, std::uint16_t(ttl >> 16));
    setDNSField(f, 6, std::uint16_t(ttl));
    setDNSField(f, 8, rdlength);
    return f;
}

// The four bytes that close a question: the type high byte first, then class 1 (IN). typeClass(1)
// gives 0, 1, 0, 1.
Data typeClass(std::uint16_t type) { return Data{std::uint8_t(type >> 8), std::uint8_t(type), 0, 1}; }

std::string summaryOf(const Data &reply) { return QMSDNSAnswerSummary(reply); }

}  // namespace

// ---- question -------------------------------------------------------------------------------

TEST(DNSMessageTest, QuestionNameIsLowerCasedWithItsEndOffset) {
    Data query = dnsQuery(7, "WWW.Example.Test", kDNSTypeAAAA);
    size_t end = 0;
    auto name = QMSDNSQuestionName(query, &end);
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, "www.example.test");
    // The end offset lies just past QCLASS: 12 header bytes, 18 for the name (4 + 8 + 5 + the
    // zero) and 4 for type and class make 34, the whole query.
    EXPECT_EQ(end, query.size());
    // The type is looked up from the question's end offset, not its start: QTYPE is the first two
    // of the four bytes before that offset.
    EXPECT_EQ(QMSDNSRecordType(query, end), "AAAA");
}

TEST(DNSMessageTest, RootQuestionIsTheEmptyNameEndingAt17) {
    Data query = dnsQuery(7, "", kDNSTypeA);
    size_t end = 0;
    auto name = QMSDNSQuestionName(query, &end);
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, "");
    // 12 header bytes, one zero byte for the root name, 2 for QTYPE and 2 for QCLASS: the shortest
    // question there can be.
    EXPECT_EQ(end, 17u);
}

TEST(DNSMessageTest, QuestionEndIgnoresRecordsAfterTheQuestion) {
    Data query = concat({dnsQuery(7, "a.test", kDNSTypeA), dnsRecordBytes(testsupport::optRecord())});
    // Offset 10 is ARCOUNT; it has to be raised by hand because the OPT record was appended to a
    // finished query.
    setDNSField(query, 10, 1);
    size_t end = 0;
    ASSERT_TRUE(QMSDNSQuestionName(query, &end));
    // The expected end is that of the same query without the OPT record: 12 + 8 + 4 = 24.
    EXPECT_EQ(end, dnsQuery(7, "a.test", kDNSTypeA).size());
}

// Each message here breaks one rule of a readable question, and the three functions that depend on
// the question must all refuse it.
TEST(DNSMessageTest, UnreadableQuestions) {
    const Data good = dnsQuery(7, "www.example.test", kDNSTypeA);
    struct Case {
        const char *what;
        Data query;
    };
    Data qd2 = good;
    setDNSField(qd2, 4, 2);
    Data qd0 = good;
    setDNSField(qd0, 4, 0);
    Data qr = good;
    // The top bit of byte 2 is QR, which marks a response, so the message no longer counts as a
    // query.
    qr[2] |= 0x80;
    // All 64 label bytes, the zero and the type and class are present, so only the length byte is
    // at fault: 64 is 0x40, whose top bits 01 mark neither a label (00) nor a pointer (11).
    Data label64 = concat({header(1, 1, 0, 1, 0), Data{64}, Data(64, 'a'), Data{0}, typeClass(1)});
    Data highByte = good;
    // Byte 12 holds the length 3 and bytes 13 to 15 the letters, so 14 is the middle "w".
    highByte[14] = 0xC3;  // inside "www"
    // At 18 bytes this is longer than the 17 of a root question, so the length alone does not rule
    // it out; a pointer is not accepted in the question name.
    Data pointer = concat({header(1, 1, 0, 1, 0), dnsPointer(12), typeClass(1)});
    // 0x80 has the top bits 10, the other reserved label type besides the 01 of the 64-byte label.
    Data reservedLength = concat({header(1, 1, 0, 1, 0), Data{0x80, 'a', 0}, typeClass(1)});
    Data labelPastEnd = concat({header(1, 1, 0, 1, 0), Data{20, 'a', 'b', 'c', 'd', 'e'}});
    // Both labels are complete and the message stops exactly where the next length byte should be.
    Data noZero = concat({header(1, 1, 0, 1, 0), Data{3, 'a', 'b', 'c', 3, 'd', 'e', 'f'}});
    // The name stays intact; only the last byte of QCLASS is gone.
    Data shortTypeClass(good.begin(), good.end() - 1);
    // The 16-byte entry is one byte below the 17 that even a root question needs.
    Case cases[] = {
        {"QDCOUNT 2", qd2},
        {"QDCOUNT 0", qd0},
        {"QR set", qr},
        {"16 bytes", Data(good.begin(), good.begin() + 16)},
        {"empty", Data{}},
        {"label of 64", label64},
        {"byte above 127", highByte},
        {"compression pointer", pointer},
        {"reserved label type", reservedLength},
        {"label past the end", labelPastEnd},
        {"name without end", noZero},
        {"QCLASS cut short", shortTypeClass},
    };
    for (const auto &c : cases) {
        // 99 is a marker that none of the calls should overwrite; it shows that a failed read
        // leaves the caller's offset alone.
        size_t end = 99;
        EXPECT_FALSE(QMSDNSQuestionName(c.query, &end)) << c.what;
        EXPECT_EQ(end, 99u) << c.what << ": the end offset is only set on success";
        EXPECT_FALSE(QMSDNSResponse(c.query, kQMSDNSRcodeServFail)) << c.what;
        // The message serves as its own reply, so ID and question agree by construction. In the
        // "QR set" case the QR bit is right for a reply too, which leaves the unreadable query as
        // the reason for the refusal.
        EXPECT_FALSE(QMSDNSResponseMatchesQuery(c.query, c.query)) << c.what;
    }
}

TEST(DNSMessageTest, LabelOf63BytesIsReadable) {
    // 63 is 0x3F, the largest length whose top two bits are clear; it is the counterpart of the
    // refused label of 64.
    std::string label(63, 'x');
    Data query = dnsQuery(1, label + ".test", kDNSTypeA);
    // The end offset is optional: a null pointer is accepted when only the name is wanted.
    auto name = QMSDNSQuestionName(query, nullptr);
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, label + ".test");
}

// ---- names of types and results ----------------------------------------------------------------

TEST(DNSMessageTest, RecordTypeNames) {
    // Types without a name of their own come out as decimal numbers. 64 and 255 are among them,
    // and 0 and 65535 cover both ends of the 16-bit range.
    struct Case {
        std::uint16_t type;
        const char *name;
    } cases[] = {{1, "A"},    {5, "CNAME"}, {12, "PTR"},   {15, "MX"},  {16, "TXT"}, {28, "AAAA"},
                 {33, "SRV"}, {65, "HTTPS"}, {255, "255"}, {64, "64"}, {0, "0"},    {65535, "65535"}};
    for (const auto &c : cases) {
        Data query = dnsQuery(1, "a.test", c.type);
        // dnsQuery puts nothing after the question here, so the query's size is also the
        // question's end offset.
        EXPECT_EQ(QMSDNSRecordType(query, query.size()), c.name) << c.type;
    }
    Data query = dnsQuery(1, "a.test", 1);
    // An offset below 4 leaves no room for the type and class before it, and one past the message
    // cannot be a question's end; both give "?" instead of a read outside the buffer.
    EXPECT_EQ(QMSDNSRecordType(query, 3), "?");
    EXPECT_EQ(QMSDNSRecordType(query, 0), "?");
    EXPECT_EQ(QMSDNSRecordType(query, query.size() + 1), "?");
}

TEST(DNSMessageTest, ResultNames) {
    EXPECT_EQ(QMSDNSResult(std::nullopt), "NO_RESPONSE");
    // 11 bytes are one short of a header, so this counts as no response, although a zero rcode
    // would otherwise read as NOERROR.
    EXPECT_EQ(QMSDNSResult(Data(11, 0)), "NO_RESPONSE");
    // The index is the rcode. Only 0, 2, 3 and 5 have names; the others carry their number.
    const char *expected[16] = {"NOERROR",  "RCODE_1",  "SERVFAIL", "NXDOMAIN", "RCODE_4",  "REFUSED",
                                "RCODE_6",  "RCODE_7",  "RCODE_8",  "RCODE_9",  "RCODE_10", "RCODE_11",
                                "RCODE_12", "RCODE_13", "RCODE_14", "RCODE_15"};
    for (std::uint8_t rcode = 0; rcode < 16; ++rcode) {
        // The high bits of byte 3 (RA, Z, AD, CD) do not change the result.
        Data reply = header(1, 0x81, std::uint8_t(0xF0 | rcode), 1, 0);
        EXPECT_EQ(QMSDNSResult(reply), expected[rcode]);
    }
}

// ---- synthesized answers -------------------------------------------------------------------------

TEST(DNSMessageTest, SynthesizedAnswerKeepsHeaderAndQuestionOnly) {
    // The query without its OPT record is kept as the yardstick: the answer must have its size and
    // its question bytes.
    Data base = dnsQuery(0xBEEF, "Mixed.Case.test", kDNSTypeA);
    Data query = concat({base, dnsRecordBytes(testsupport::optRecord())});
    setDNSField(query, 10, 1);  // EDNS
    // The byte is 0x17. Of it only OPCODE (0x10) and RD (0x01) may survive, and with QR added the
    // answer's byte is 0x91.
    query[2] = 0x01 | 0x04 | 0x02 | (2 << 3);  // RD, AA, TC, OPCODE 2
    query[3] = 0x30;                           // AD, CD
    auto answer = QMSDNSResponse(query, kQMSDNSRcodeNXDomain);
    ASSERT_TRUE(answer);
    // This must stop the test on a mismatch, since the byte checks and the std::equal over the
    // question below rely on the answer having the size of base.
    ASSERT_EQ(answer->size(), base.size());
    EXPECT_EQ(dnsField(*answer, 0), 0xBEEF);
    EXPECT_EQ((*answer)[2], 0x80 | 0x01 | (2 << 3)) << "QR set, OPCODE and RD kept, AA and TC clear";
    EXPECT_EQ((*answer)[3], 3) << "RA and Z clear, the rcode";
    EXPECT_EQ(dnsField(*answer, 4), 1);
    EXPECT_EQ(dnsField(*answer, 6), 0);
    EXPECT_EQ(dnsField(*answer, 8), 0);
    // ARCOUNT was 1 in the query; it has to return to 0 because the OPT record is not copied.
    EXPECT_EQ(dnsField(*answer, 10), 0);
    EXPECT_TRUE(std::equal(answer->begin() + 12, answer->end(), base.begin() + 12)) << "question kept as written";
    // Matching compares the question byte for byte, so the answer passes only because the mixed
    // letter case was carried over.
    EXPECT_TRUE(QMSDNSResponseMatchesQuery(query, *answer));
    EXPECT_EQ(QMSDNSResult(*answer), "NXDOMAIN");

    // The last argument leaves RD out of the query, so the answer's byte 2 holds QR alone.
    Data plain = dnsQuery(1, "a.test", kDNSTypeA, false);
    auto servfail = QMSDNSResponse(plain, kQMSDNSRcodeServFail);
    ASSERT_TRUE(servfail);
    EXPECT_EQ((*servfail)[2], 0x80) << "RD stays clear";
    EXPECT_EQ(QMSDNSResult(*servfail), "SERVFAIL");
}

// ---- matching ----------------------------------------------------------------------------------

TEST(DNSMessageTest, ReplyMatching) {
    const Data query = dnsQuery(0x1234, "www.Example.test", kDNSTypeA);
    const Data reply = dnsReply(query, 0, {aRecord("192.0.2.1")});
    EXPECT_TRUE(QMSDNSResponseMatchesQuery(query, reply));

    struct Case {
        const char *what;
        Data response;
    };
    Data wrongID = reply;
    // Flips the lowest bit of the ID: 0x1234 becomes 0x1235.
    wrongID[1] ^= 1;
    Data noQR = reply;
    noQR[2] &= 0x7F;
    Data otherCase = reply;
    // Offset 12 holds the length 3, 13 to 15 "www", 16 the length 7 and 17 the "E". Although
    // QMSDNSQuestionName lower-cases names, a reply must repeat the letters as sent.
    otherCase[12 + 5] = 'e';  // "Example" -> "example"
    Data otherType = reply;
    // The question ends the query, so QTYPE starts 4 bytes before its size, and the reply has the
    // same question at the same offset.
    setDNSField(otherType, query.size() - 4, kDNSTypeAAAA);
    // 33 of the 34 bytes up to the question's end, so the last byte of QCLASS is missing.
    Data shortReply(reply.begin(), reply.begin() + std::ptrdiff_t(query.size() - 1));
    Case cases[] = {{"wrong ID", wrongID},
                    {"QR clear", noQR},
                    {"question in another letter case", otherCase},
                    {"other QTYPE", otherType},
                    {"shorter than the question", shortReply},
                    {"empty", Data{}}};
    for (const auto &c : cases) EXPECT_FALSE(QMSDNSResponseMatchesQuery(query, c.response)) << c.what;

    // Nothing but ID, QR and the question is compared.
    Data other = reply;
    other[3] = 0x85;
    // ANCOUNT claims 40 records while one is present; matching does not walk the answers, so this
    // does not matter.
    setDNSField(other, 6, 40);
    EXPECT_TRUE(QMSDNSResponseMatchesQuery(query, other));
    // The smallest reply that can match: it stops exactly at the question's end.
    Data headerAndQuestion(reply.begin(), reply.begin() + std::ptrdiff_t(query.size()));
    EXPECT_TRUE(QMSDNSResponseMatchesQuery(query, headerAndQuestion));
}

// ---- skipping and decoding names --------------------------------------------------------------

TEST(DNSMessageTest, SkippingNames) {
    // Skipping moves the offset past a name without following pointers. Thus "pointer alone"
    // succeeds though its target, 0x3FFF, lies far outside the two bytes, and "pointer ends the
    // name" stops at 4: two label bytes and two pointer bytes.
    struct Case {
        const char *what;
        Data bytes;
        size_t start;
        bool ok;
        size_t end;  // checked on success only
    } cases[] = {
        {"labels and zero", Data{3, 'a', 'b', 'c', 1, 'd', 0, 9}, 0, true, 7},
        {"root", Data{0}, 0, true, 1},
        {"pointer ends the name", Data{1, 'a', 0xC0, 0x00, 9}, 0, true, 4},
        {"pointer alone", Data{0xFF, 0xFF}, 0, true, 2},
        {"pointer cut short", Data{1, 'a', 0xC0}, 0, false, 0},
        {"reserved 64", Data{64, 'a', 0}, 0, false, 0},
        {"reserved 191", Data{191, 'a', 0}, 0, false, 0},
        {"label past the end", Data{5, 'a', 'b'}, 0, false, 0},
        {"label ends at the end, no zero", Data{2, 'a', 'b'}, 0, false, 0},
        {"offset at the end", Data{0}, 1, false, 0},
        {"offset past the end", Data{0}, 5, false, 0},
        {"from an inner offset", Data{9, 9, 1, 'x', 0}, 2, true, 5},
    };
    for (const auto &c : cases) {
        // The offset is both input and output, so each case works on a copy of its start.
        size_t offset = c.start;
        EXPECT_EQ(QMSSkipDNSName(c.bytes.data(), c.bytes.size(), &offset), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(offset, c.end) << c.what;
        }
    }
}

TEST(DNSMessageTest, DecodingNames) {
    // 12 filler bytes, "www.example.test" at 12, then names that point into it.
    Data base = concat({Data(12, 0), dnsName("www.Example.test")});
    // 12 filler bytes plus the 4 bytes of "www" with its length; a pointer must aim at a length
    // byte, here the 7 before "Example".
    const size_t exampleAt = 16;  // "example.test"
    // Decoding is stricter than skipping: it follows pointers and refuses characters such as a
    // space or a dot inside a label, since such a dot would look like a separator in the text. The
    // root decodes to ".", whereas QMSDNSQuestionName gives an empty string for it.
    struct Case {
        const char *what;
        Data tail;  // appended to base; decoding starts at its first byte
        std::optional<std::string> name;
        // After a pointer the offset continues behind the pointer, not behind its target: "foo"
        // plus a pointer is 4 + 2 = 6 bytes.
        size_t consumed;  // bytes of tail the offset moves over
    } cases[] = {
        {"plain, case kept", dnsName("A-b_c.*.Test"), "A-b_c.*.Test", 14},
        {"root", Data{0}, ".", 1},
        {"pointer", dnsPointer(12), "www.Example.test", 2},
        {"label then pointer", concat({Data{3, 'f', 'o', 'o'}, dnsPointer(exampleAt)}), "foo.Example.test", 6},
        {"pointer to a pointer", Data{}, std::nullopt, 0},  // filled below
        {"space in a label", Data{3, 'a', ' ', 'b', 0}, std::nullopt, 0},
        {"dot in a label", Data{3, 'a', '.', 'b', 0}, std::nullopt, 0},
        {"byte above 127", Data{2, 'a', 0xE9, 0}, std::nullopt, 0},
        {"reserved length", Data{0x41, 'a', 0}, std::nullopt, 0},
        {"label past the end", Data{9, 'a'}, std::nullopt, 0},
        {"no zero byte", Data{1, 'a'}, std::nullopt, 0},
        {"pointer cut short", Data{0xC0}, std::nullopt, 0},
        {"pointer past the end", Data{0xC0, 0xFF}, std::nullopt, 0},
    };
    // A pointer to the pointer before it, which points at "www...": two jumps.
    cases[4].tail = concat({dnsPointer(12), dnsPointer(std::uint16_t(base.size()))});
    // Index 4 is the "pointer to a pointer" row, which needs the size of base. A row inserted
    // before it would shift the index.
    cases[4].name = "www.Example.test";
    cases[4].consumed = 2;
    for (const auto &c : cases) {
        Data message = concat({base, c.tail});
        // That case starts at the second pointer, two bytes into the tail: base is 30 bytes, so
        // decoding begins at 32, jumps to 30 and from there to 12.
        size_t start = base.size() + (std::string(c.what) == "pointer to a pointer" ? 2 : 0);
        size_t offset = start;
        auto name = QMSDNSDecodedName(message.data(), message.size(), &offset);
        EXPECT_EQ(name, c.name) << c.what;
        if (name) {
            EXPECT_EQ(offset, start + c.consumed) << c.what;
        }
    }
}

TEST(DNSMessageTest, DecodingEndsPointerLoops) {
    // A pointer to itself, and two pointers pointing at each other.
    Data self = concat({Data(12, 0), dnsPointer(12)});
    size_t offset = 12;
    EXPECT_FALSE(QMSDNSDecodedName(self.data(), self.size(), &offset));
    // The pointer at 12 leads to 14 and the one at 14 leads back to 12, so a check for
    // self-pointers alone would not end this.
    Data pair = concat({Data(12, 0), dnsPointer(14), dnsPointer(12)});
    offset = 12;
    EXPECT_FALSE(QMSDNSDecodedName(pair.data(), pair.size(), &offset));
    // A label that loops back to itself through a pointer.
    Data labelLoop = concat({Data(12, 0), Data{1, 'a'}, dnsPointer(12)});
    // Each lap reads the label "a" and jumps back to 12, so the name grows while the position
    // repeats.
    offset = 12;
    EXPECT_FALSE(QMSDNSDecodedName(labelLoop.data(), labelLoop.size(), &offset));
}

TEST(DNSMessageTest, DecodingAllowsAtMost127LabelsAndJumps) {
    // Builds n one-letter labels and the closing zero, 2n + 1 bytes: 127 labels fill 255.
    auto labels = [](int n) {
        Data d;
        for (int i = 0; i < n; ++i) d.insert(d.end(), {1, 'a'});
        d.push_back(0);
        return d;
    };
    Data ok = labels(127);
    size_t offset = 0;
    auto name = QMSDNSDecodedName(ok.data(), ok.size(), &offset);
    ASSERT_TRUE(name);
    // 127 letters and 126 dots between them, 253 characters, with no dot at the end.
    EXPECT_EQ(name->size(), 127u * 2 - 1);
    Data tooMany = labels(128);
    offset = 0;
    EXPECT_FALSE(QMSDNSDecodedName(tooMany.data(), tooMany.size(), &offset));
    // 126 labels and one jump are 127 steps; one more label is one too many.
    Data withJump = concat({Data{1, 'z', 0}, labels(125)});
    // The closing zero has to go so that the pointer takes its place; otherwise the name would end
    // before the jump.
    withJump.pop_back();
    withJump.insert(withJump.end(), {0xC0, 0x00});  // 1 + 125 labels, a jump, then "z" again, then zero
    // Decoding starts behind the 3-byte "z" name, which is reached only through the pointer to
    // offset 0.
    offset = 3;
    EXPECT_TRUE(QMSDNSDecodedName(withJump.data(), withJump.size(), &offset));
    // 126 labels, the jump and "z" make 128 steps, one above the limit.
    Data withJumpTooMany = concat({Data{1, 'z', 0}, labels(126)});
    withJumpTooMany.pop_back();
    withJumpTooMany.insert(withJumpTooMany.end(), {0xC0, 0x00});
    offset = 3;
    EXPECT_FALSE(QMSDNSDecodedName(withJumpTooMany.data(), withJumpTooMany.size(), &offset));
}

// Only complete IPv4 or IPv6 literals count: a fifth number or a trailing space makes the host
// non-numeric.
TEST(DNSMessageTest, NumericHosts) {
    struct Case {
        const char *host;
        bool numeric;
    } cases[] = {{"127.0.0.1", true}, {"::1", true},         {"2001:db8::53", true}, {"", false},
                 {"localhost", false}, {"dns.test", false}, {"1.2.3.4.5", false},  {"127.0.0.1 ", false}};
    for (const auto &c : cases) EXPECT_EQ(QMSIsNumericHost(c.host), c.numeric) << c.host;
    EXPECT_FALSE(QMSIsNumericHost(std::string("127.0.0.1\0x", 11)));
}

// ---- answer summary -----------------------------------------------------------------------------

TEST(DNSMessageTest, SummaryListsCNAMEThenAddressesInRecordOrder) {
    Data query = dnsQuery(5, "www.example.test", kDNSTypeA);
    DNSRecord cname = cnameRecord("edge.cdn.test");
    DNSRecord a1 = aRecord("192.0.2.1"), a2 = aRecord("192.0.2.2"), a3 = aRecord("192.0.2.3");
    // The addresses belong to the CNAME's target instead of the queried name, and are listed all
    // the same.
    a1.owner = a2.owner = a3.owner = "edge.cdn.test";
    Data reply = dnsReply(query, 0, {cname, a1, a2, a3});
    EXPECT_EQ(summaryOf(reply), "CNAME:edge.cdn.test,A:192.0.2.1,A:192.0.2.2,A:192.0.2.3");

    // The third record cut short: nothing at all.
    Data cut = dnsReply(query, 0, {cname, a1, a2});
    // Takes the last byte of the second address, so that record's RDLENGTH reaches past the
    // message.
    cut.resize(cut.size() - 1);
    setDNSField(cut, 6, 4);
    EXPECT_EQ(summaryOf(cut), "");
    Data cutFixedPart = dnsReply(query, 0, {cname, a1});
    // An owner pointer, TYPE A and one byte of CLASS: 3 of the 10 bytes of the fixed part, so the
    // record breaks off before its RDLENGTH.
    cutFixedPart.insert(cutFixedPart.end(), {0xC0, 12, 0, 1, 0});
    setDNSField(cutFixedPart, 6, 3);
    EXPECT_EQ(summaryOf(cutFixedPart), "");
}

TEST(DNSMessageTest, SummaryKeepsEightItemsButChecksEveryRecord) {
    Data query = dnsQuery(5, "many.test", kDNSTypeA);
    std::vector<DNSRecord> records;
    for (int i = 1; i <= 20; ++i) records.push_back(aRecord("10.0.0." + std::to_string(i)));
    Data reply = dnsReply(query, 0, records);
    EXPECT_EQ(summaryOf(reply), "A:10.0.0.1,A:10.0.0.2,A:10.0.0.3,A:10.0.0.4,A:10.0.0.5,A:10.0.0.6,A:10.0.0.7,A:10.0.0.8");
    // A broken 20th record still empties the summary.
    Data broken = reply;
    // Cuts into the 20th address, far behind the eight items kept, so the walk must go on after
    // the list is full.
    broken.resize(broken.size() - 2);
    EXPECT_EQ(summaryOf(broken), "");
}

TEST(DNSMessageTest, SummaryWalksAtMost128Records) {
    Data query = dnsQuery(5, "many.test", kDNSTypeA);
    std::vector<DNSRecord> records(128, aRecord("10.0.0.1"));
    Data reply = dnsReply(query, 0, records);
    // ANCOUNT says 129, but the 129th record (missing) is never read.
    setDNSField(reply, 6, 129);
    // The ten characters are exactly the first item. Had the missing 129th record been read, the
    // summary would be empty, as for any record cut short.
    EXPECT_EQ(summaryOf(reply).substr(0, 10), "A:10.0.0.1");
}

TEST(DNSMessageTest, SummaryItemsByType) {
    Data query = dnsQuery(5, "x.test", kDNSTypeAAAA);
    DNSRecord shortA{std::nullopt, kDNSTypeA, 1, 60, Data{1, 2, 3}};
    DNSRecord longAAAA{std::nullopt, kDNSTypeAAAA, 1, 60, Data(17, 0)};
    DNSRecord txt{std::nullopt, kDNSTypeTXT, 1, 60, Data{3, 'a', 'b', 'c'}};
    // Offset 12 is the question name, so the target reads "x.test"; this needs the whole message,
    // not only the RDATA.
    DNSRecord pointerCNAME{std::nullopt, kDNSTypeCNAME, 1, 60, dnsPointer(12)};
    // "/" is not accepted in a decoded name, so the record is passed over while the walk
    // continues.
    DNSRecord badCNAME{std::nullopt, kDNSTypeCNAME, 1, 60, Data{3, 'a', '/', 'b', 0}};
    std::string label(63, 'l');
    // Four labels of 63, three dots and ".test" make 260 characters, 266 with "CNAME:", which is
    // above the limit of 255.
    DNSRecord hugeCNAME = cnameRecord(label + "." + label + "." + label + "." + label + ".test");
    struct Case {
        const char *what;
        std::vector<DNSRecord> records;
        std::string summary;
    } cases[] = {
        {"AAAA text form", {aaaaRecord("2001:db8::1"), aaaaRecord("::ffff:192.0.2.1")}, "AAAA:2001:db8::1,AAAA:::ffff:192.0.2.1"},
        {"A of 3 bytes and AAAA of 17 add nothing", {shortA, longAAAA, aRecord("192.0.2.9")}, "A:192.0.2.9"},
        {"other types add nothing", {txt}, ""},
        {"CNAME through a pointer", {pointerCNAME}, "CNAME:x.test"},
        {"unreadable CNAME adds nothing", {badCNAME, aRecord("192.0.2.9")}, "A:192.0.2.9"},
        {"item over 255 characters is dropped", {hugeCNAME, aRecord("192.0.2.9")}, "A:192.0.2.9"},
    };
    for (const auto &c : cases) EXPECT_EQ(summaryOf(dnsReply(query, 0, c.records)), c.summary) << c.what;
}

TEST(DNSMessageTest, SummaryCNAMEMustEndInsideItsData) {
    Data query = dnsQuery(5, "x.test", kDNSTypeA);
    // RDLENGTH 2 stops before the target's zero byte, which doubles as the root owner of the
    // A record that follows: the target is readable but does not end inside its RDATA.
    Data spill = concat({dnsReply(query, 0, {}), dnsPointer(12), fixedPart(kDNSTypeCNAME, 60, 2), Data{1, 'a'},
                         Data{0}, fixedPart(kDNSTypeA, 60, 4), Data{192, 0, 2, 7}});
    // The records were appended by hand to a reply without any, so ANCOUNT must be set to 2 or the
    // walk would not reach them.
    setDNSField(spill, 6, 2);
    // The A record is still found because the next record starts where RDLENGTH says, not where
    // the target name ended.
    EXPECT_EQ(summaryOf(spill), "A:192.0.2.7");
    // The same target with RDLENGTH 3 is listed.
    Data whole = concat({dnsReply(query, 0, {}), dnsPointer(12), fixedPart(kDNSTypeCNAME, 60, 3), Data{1, 'a', 0},
                         dnsPointer(12), fixedPart(kDNSTypeA, 60, 4), Data{192, 0, 2, 7}});
    setDNSField(whole, 6, 2);
    EXPECT_EQ(summaryOf(whole), "CNAME:a,A:192.0.2.7");
}

TEST(DNSMessageTest, SummaryIsEmptyUnlessANoErrorReplyWithAnswers) {
    Data query = dnsQuery(5, "x.test", kDNSTypeA);
    Data ok = dnsReply(query, 0, {aRecord("192.0.2.1")});
    // Shows that the unmodified reply has a summary, so each empty result below comes from the one
    // change made to it.
    ASSERT_EQ(summaryOf(ok), "A:192.0.2.1");
    Data nx = dnsReply(query, 3, {aRecord("192.0.2.1")});
    Data noAnswers = dnsReply(query, 0, {});
    Data twoQuestions = ok;
    setDNSField(twoQuestions, 4, 2);
    Data badQuestion = ok;
    // Turns the length byte of "x" into 0x50, a reserved label type, so the question cannot be
    // skipped to reach the answers.
    badQuestion[12] = 0x50;
    EXPECT_EQ(summaryOf(nx), "");
    EXPECT_EQ(summaryOf(noAnswers), "");
    EXPECT_EQ(summaryOf(twoQuestions), "");
    EXPECT_EQ(summaryOf(badQuestion), "");
    EXPECT_EQ(summaryOf(Data(11, 0)), "");
    Data huge = ok;
    // 65536 is one more than a 16-bit length can express; the reply of 65535 bytes below is still
    // accepted, and its zero padding after the last counted record is ignored.
    huge.resize(65536, 0);
    EXPECT_EQ(summaryOf(huge), "") << "longer than a DNS message can be";
    Data maximal = ok;
    maximal.resize(65535, 0);
    EXPECT_EQ(summaryOf(maximal), "A:192.0.2.1");
}

// HTTPS records carry SVCB RDATA; these are the wire forms of the examples of the SVCB/HTTPS
// standard (RFC 9460, appendix D), as RDATA of HTTPS records.
TEST(DNSMessageTest, SummaryNamesTheTargetOfHTTPSRecords) {
    struct Case {
        const char *what;
        // The bytes are a 2-byte priority, the TargetName and then optional parameters, which do
        // not affect the summary. In the cut case the length 07 promises seven bytes but only
        // three follow.
        const char *rdataHex;
        std::string summary;
    } cases[] = {
        {"AliasMode", "0000 03666f6f076578616d706c6503636f6d00", "HTTPS:foo.example.com"},
        {"TargetName \".\"", "0001 00", "HTTPS:."},
        {"port", "0010 03666f6f076578616d706c6503636f6d00 0003 0002 0035", "HTTPS:foo.example.com"},
        {"generic key and unquoted value", "0001 03666f6f076578616d706c6503636f6d00 029b 0005 68656c6c6f",
         "HTTPS:foo.example.com"},
        {"two IPv6 hints",
         "0001 03666f6f076578616d706c6503636f6d00 0006 0020 20010db8000000000000000000000001 "
         "20010db8000000000000000000530001",
         "HTTPS:foo.example.com"},
        {"alpn, mandatory and ipv4hint",
         "0010 03666f6f076578616d706c65036f726700 0000 0002 0004 0001 0009 02 6832 05 68332d3139 0004 0004 c0000201",
         "HTTPS:foo.example.org"},
        {"priority only", "0001", ""},
        {"TargetName cut by RDLENGTH", "0001 03666f6f07657861", ""},
    };
    Data query = dnsQuery(5, "example.com", kDNSTypeHTTPS);
    for (const auto &c : cases) {
        DNSRecord https{std::nullopt, kDNSTypeHTTPS, 1, 300, fromHex(c.rdataHex)};
        // An address follows each HTTPS record, so even a case that adds no item shows that the
        // walk goes on to the next record.
        Data reply = dnsReply(query, 0, {https, aRecord("192.0.2.1")});
        std::string expected = c.summary.empty() ? "A:192.0.2.1" : c.summary + ",A:192.0.2.1";
        EXPECT_EQ(summaryOf(reply), expected) << c.what;
    }
    // An HTTPS record whose RDLENGTH stops inside the TargetName, with the name's remaining bytes
    // following as the next record's start: the name does not end inside the RDATA.
    Data spill = concat({dnsReply(query, 0, {}), dnsPointer(12), fixedPart(kDNSTypeHTTPS, 300, 4), Data{0, 1, 1, 'a'},
                         Data{0}, fixedPart(kDNSTypeA, 60, 4), Data{192, 0, 2, 8}});
    // With RDLENGTH 4 the data is the priority 0, 1 and the label 1, "a"; the zero behind it
    // becomes the root owner of the A record.
    setDNSField(spill, 6, 2);
    EXPECT_EQ(summaryOf(spill), "A:192.0.2.8");
}
