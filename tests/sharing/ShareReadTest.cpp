// The pure share reader: every text form, the checks of ShareJSON, the clock, and the bounds that
// keep outside input cheap.
#include <gtest/gtest.h>

#include "RestoreTestSupport.h"
#include "sharing/QMSShareQRToken.h"

using namespace restoretest;
using foundation::Data;

namespace {

constexpr const char *kPassword = "482915";
// Created at the same moment the tests use as the current time, so the share's age is zero unless
// a case moves one of the two.
const std::string kCreated = std::to_string(kNowMs);
// The order is type, name, creation time in milliseconds, validity and configuration values.
// {"01T":24} means 24 hours; a bare number in that place counts days.
const std::string kHostJSON = "[10,\"Bastion\"," + kCreated + ",{\"01T\":24},[\"bastion.example.net\",22,\"deploy\"]]";

// The derivation is taken by value, yet its copies share one call counter, so a caller can read
// the count from its own object afterwards. An expected type of 0 accepts every type the cases
// use.
QMSShareReadStatus read(const std::string &text, const std::string &password = kPassword, std::int64_t expected = 0,
                        std::int64_t now = kNowMs, CheapDerivation derivation = {}) {
    return QMSShareReadText(text, password, expected, now, derivation.function()).status;
}

constexpr auto Valid = QMSShareReadStatus::Valid;
constexpr auto Invalid = QMSShareReadStatus::Invalid;
constexpr auto Expired = QMSShareReadStatus::Expired;

// rest holds everything after the validity, including the closing bracket of the whole array, so a
// case can add a tail such as [1,"Work"] or too many elements.
std::string jsonAt(std::int64_t createdMs, const std::string &validity = "{\"01T\":1}",
                   const std::string &rest = "[\"bastion.example.net\",22,\"deploy\"]]") {
    return "[10,\"Bastion\"," + std::to_string(createdMs) + "," + validity + "," + rest;
}

}  // namespace

TEST(ShareReadTest, EveryTextFormAndItsDamagedVariants) {
    const Data packet = seal(kHostJSON, kPassword);
    const std::string text = shareText(packet);
    const std::size_t markerAt = text.find(kQMSShareMiddleMarker);
    ASSERT_NE(markerAt, std::string::npos);
    std::string removed = text;
    // Takes the character from outside the marker, before it when the marker starts late enough
    // and otherwise near the end, so the marker is still found and the damage lies in the text
    // around it.
    removed.erase(markerAt > 10 ? 3 : text.size() - 4, 1);
    std::string moved = text.substr(0, markerAt) + text.substr(markerAt + 13);
    // The 13 characters starting at markerAt are the marker and the digits behind it. They move to
    // just after the first character; the rest of the text is unchanged.
    moved = moved.substr(0, 1) + text.substr(markerAt, 13) + moved.substr(1);
    // Digits added behind the marker's own must equal the password that is entered; the next
    // variant adds "111111" and is refused.
    std::string withPassword = text.substr(0, markerAt + 13) + kPassword + text.substr(markerAt + 13);
    std::string withOtherDigits = text.substr(0, markerAt + 13) + "111111" + text.substr(markerAt + 13);
    // The marker twice, the first inside the body; and a line starting with "4" that carries
    // that marker, whose checks fail: the alphanumeric decoder reads it.
    const Data marked = sealWithMarkerInBody(kHostJSON, kPassword);
    const std::string markedText = shareText(marked);
    // Makes sure the marker really occurs twice, otherwise the case would not show that the reader
    // goes on after a false first match.
    ASSERT_LT(markedText.find(kQMSShareMiddleMarker), markedText.rfind(kQMSShareMiddleMarker));
    const std::string markedFour = *QMSShareAlphanumericText(marked);
    ASSERT_NE(markedFour.find(kQMSShareMiddleMarker), std::string::npos);

    Data legacy = seal(R"({"type":10,"name":"Old","config":{"sshServer":"old.example.net","sshPort":22}})", kPassword, true);
    // The legacy form also takes a four-digit password. The second piece of its code is the
    // password itself, so a different piece fails although the entered password would open the
    // packet.
    Data legacyFour = seal(R"({"type":10,"name":"Old","config":{"sshServer":"old.example.net","sshPort":22}})", "4829", true);
    const std::string legacyCode = std::string("TG-SHARE-1:") + kPassword + ":" + foundation::base64Encode(legacy);

    struct Case {
        std::string name, text, password;
        QMSShareReadStatus status;
    };
    const Case cases[] = {
        {"share text with blanks and further lines", "  \n\t" + text + "\nsecond line\n", kPassword, Valid},
        {"share text, a character removed", removed, kPassword, Invalid},
        {"share text, marker outside its range", moved, kPassword, Invalid},
        {"share text, password after the digits", withPassword, kPassword, Valid},
        {"share text, other digits after the digits", withOtherDigits, kPassword, Invalid},
        {"share text, wrong password", text, "482916", Invalid},
        {"numeric share text", *QMSShareNumericText(packet), kPassword, Valid},
        {"alphanumeric share text", *QMSShareAlphanumericText(packet), kPassword, Valid},
        {"marker twice, the first in the body", markedText, kPassword, Valid},
        {"a \"4\" line whose marker fails", markedFour, kPassword, Valid},
        {"Base64 marker text", base64MarkerText(packet), kPassword, Valid},
        {"decimal marker text", decimalMarkerText(packet), kPassword, Valid},
        {"share token", *QMSShareQRToken(packet), kPassword, Valid},
        {"legacy code", legacyCode, kPassword, Valid},
        {"legacy code, other middle piece", "TG-SHARE-1:111111:" + foundation::base64Encode(legacy), kPassword, Invalid},
        {"legacy code, four digits", "TG-SHARE-1:4829:" + foundation::base64Encode(legacyFour), "4829", Valid},
        {"token with 100001 Base64 characters", "TG-SHARE-2:" + std::string(100001, 'A'), kPassword, Invalid},
        {"five-digit password", text, "48291", Invalid},
        {"password with a blank", text, "48291 ", Invalid},
        {"password with a blank inside", text, "482 15", Invalid},
        {"an unknown text", "hello world", kPassword, Invalid},
        {"a colon form with four pieces", "TG-SHARE-1:482915:AAAA:BBBB", kPassword, Invalid},
    };
    for (const Case &c : cases) {
        // A new counter for each case, so that derivations of earlier cases are not added to this
        // one.
        CheapDerivation derivation;
        EXPECT_EQ(read(c.text, c.password, 0, kNowMs, derivation), c.status) << c.name;
    }
    for (const char *password : {"48291", "48291 ", "482 15", "4829150"}) {
        CheapDerivation derivation;
        EXPECT_EQ(read(text, password, 0, kNowMs, derivation), Invalid);
        // A password that is not six digits is refused before any key is derived, so the count
        // stays at zero. The status alone would not show this, since a failed derivation gives
        // Invalid too.
        EXPECT_EQ(*derivation.calls, 0) << password;
    }
    // The verified occurrence's key is reused: one derivation for a share text.
    CheapDerivation once;
    EXPECT_EQ(read(text, kPassword, 0, kNowMs, once), Valid);
    EXPECT_EQ(*once.calls, 1);
}

TEST(ShareReadTest, ATextWithManyVerifyingCandidatesStopsAfterEightDerivations) {
    // Marker occurrences that pass every cheap check but fail authentication: each costs one key
    // derivation. The ninth ends the attempt as invalid.
    const Data packet = seal(kHostJSON, kPassword);
    const std::string text = shareText(packet);
    CheapDerivation wrong;
    EXPECT_EQ(read(text, "111111", 0, kNowMs, wrong), Invalid);
    // One occurrence reached derivation (it failed), then the fallbacks gave nothing.
    EXPECT_LE(*wrong.calls, 1);

    // A decimal marker line with many inserts, each placed so that no 39-digit block of the
    // framed body starts inside another insert (starts at 1 and 14 mod 39 are avoided): every
    // occurrence in range passes the cheap checks and costs one derivation.
    const std::size_t n = 1000;
    // The digits needed for n bytes: each 16 bytes take 39 digits, and the rest has a width from
    // the table. For 1000 bytes that is 62 * 39 = 2418 plus the width for 8 bytes.
    const std::size_t e = 39 * (n / 16) + QMSShareDecimalWidth[n % 16];
    const std::string insert = std::string(kQMSShareDecimalMarker) + fiveDigits(n);
    // Long enough for one insert and a body of e + 2 digits, so whichever occurrence is taken out,
    // the remaining length agrees with the n written in the insert.
    std::string line(insert.size() + e + 2, '0');
    int inserts = 0;
    // Stays within the middle half of the body, from one quarter to three quarters of its length.
    for (std::size_t at = (e + 2) / 4; at + insert.size() <= 3 * (e + 2) / 4; ++at) {
        // Leaves starts exactly 39 apart, which gives roughly 30 inserts over the middle half.
        if (at % 39 != 15) continue;
        // Replaces as many characters as it writes, so the line keeps its length and each
        // occurrence still fits its stated size.
        line.replace(at, insert.size(), insert);
        ++inserts;
    }
    // There must be more candidates than the limit allows; otherwise the count below could end
    // because the line ran out of them and would prove nothing about the limit.
    ASSERT_GT(inserts, kQMSShareRestoreMaxDerivations + 1);
    CheapDerivation many;
    EXPECT_EQ(read(line, kPassword, 0, kNowMs, many), Invalid);
    EXPECT_EQ(*many.calls, kQMSShareRestoreMaxDerivations);
}

TEST(ShareReadTest, TokenLengthBoundsOfThePacket) {
    // One byte below the smallest packet and exactly the smallest. Both reads end as Invalid, so
    // only the number of derivations tells a refusal by length from a failed tag.
    Data short80 = fill(80, 1), enough81 = fill(81, 1);
    CheapDerivation d80, d81;
    EXPECT_EQ(read(*QMSShareQRToken(short80), kPassword, 0, kNowMs, d80), Invalid);
    EXPECT_EQ(*d80.calls, 0);
    EXPECT_EQ(read(*QMSShareQRToken(enough81), kPassword, 0, kNowMs, d81), Invalid);
    EXPECT_EQ(*d81.calls, 1);  // accepted by length: the key was derived, the tag failed
}

TEST(ShareReadTest, ContentChecksAndTheClock) {
    const std::int64_t hour = 3600000, minute = 60000;
    struct Case {
        std::string name, json;
        std::int64_t now;
        QMSShareReadStatus status;
    };
    const std::string socks = "[3,\"SOCKS\"," + kCreated + ",{\"01T\":24},[\"h.example\",22,\"u\",null,\"127.0.0.1\",1080]]";
    // A creation time up to some minutes ahead of the clock is accepted: 4 pass, 6 do not. A share
    // is expired at the very moment its time is up, as at 60 minutes of one hour. The longest
    // validity is 87600 hours, which is 3650 days, so 87601 hours and 3651 days are both refused.
    // An optional sixth element is the tail, whose first number is its kind; a seventh element is
    // refused.
    const Case cases[] = {
        {"created 4 minutes ahead", jsonAt(kNowMs + 4 * minute), kNowMs, Valid},
        {"created 6 minutes ahead", jsonAt(kNowMs + 6 * minute), kNowMs, Invalid},
        {"one hour share at 59 minutes", jsonAt(kNowMs), kNowMs + 59 * minute, Valid},
        {"one hour share at 60 minutes", jsonAt(kNowMs), kNowMs + hour, Expired},
        {"days form 2 at 47 hours", jsonAt(kNowMs, "2"), kNowMs + 47 * hour, Valid},
        {"days form 2 at 48 hours", jsonAt(kNowMs, "2"), kNowMs + 48 * hour, Expired},
        {"3651 days", jsonAt(kNowMs, "3651"), kNowMs, Invalid},
        {"87601 hours", jsonAt(kNowMs, "{\"01T\":87601}"), kNowMs, Invalid},
        {"87600 hours", jsonAt(kNowMs, "{\"01T\":87600}"), kNowMs, Valid},
        {"created at 0", jsonAt(0), kNowMs, Invalid},
        {"7 elements", jsonAt(kNowMs, "{\"01T\":1}", "[\"h.example\",22],[1,\"A\"],1]"), kNowMs, Invalid},
        {"too many config values", jsonAt(kNowMs, "{\"01T\":1}", "[\"h.example\",22,\"u\",true,5]]"), kNowMs, Invalid},
        {"null values skipped", jsonAt(kNowMs, "{\"01T\":1}", "[\"h.example\",22,null,null]]"), kNowMs, Valid},
        {"kind-1 category", jsonAt(kNowMs, "{\"01T\":1}", "[\"h.example\",22],[1,\"Work\",\"#336699\"]]"), kNowMs, Valid},
        {"kind-1 bad colour", jsonAt(kNowMs, "{\"01T\":1}", "[\"h.example\",22],[1,\"Work\",\"blue\"]]"), kNowMs, Invalid},
        {"kind-2 without values", jsonAt(kNowMs, "{\"01T\":1}", "[\"h.example\",22],[2,null,[]]]"), kNowMs, Valid},
        {"kind-3 on a host", jsonAt(kNowMs, "{\"01T\":1}", "[\"h.example\",22],[3,null,[],{}]]"), kNowMs, Invalid},
        {"kind 4", jsonAt(kNowMs, "{\"01T\":1}", "[\"h.example\",22],[4,null]]"), kNowMs, Invalid},
        {"an object instead of ShareJSON", R"({"type":10})", kNowMs, Invalid},
        {"SOCKS share with any type", socks, kNowMs, Valid},
    };
    for (const Case &c : cases) {
        // Each JSON is sealed with the right password, so the result depends on the content and
        // the clock and not on decryption.
        EXPECT_EQ(read(shareText(seal(c.json, kPassword)), kPassword, 0, c.now), c.status) << c.name;
    }
    // Expected type 1 refuses the SOCKS share; 3 accepts it.
    const std::string socksText = shareText(seal(socks, kPassword));
    // The same text and password give a different status only because of the expected type, which
    // is compared with the first element of the JSON, here 3.
    EXPECT_EQ(read(socksText, kPassword, 1), Invalid);
    EXPECT_EQ(read(socksText, kPassword, 3), Valid);

    // A kind-2 tail without values still sets empty settings.
    auto result = QMSShareReadText(shareText(seal(jsonAt(kNowMs, "{\"01T\":1}", "[\"h.example\",22],[2,null,[]]]"), kPassword)),
                                   kPassword, 0, kNowMs, CheapDerivation().function());
    ASSERT_EQ(result.status, Valid);
    // The settings must be present and empty, which differs from a share without a tail. ASSERT
    // ends the test if they are missing, before the next line dereferences them.
    ASSERT_TRUE(result.payload.dictionary("settings"));
    EXPECT_TRUE(result.payload.dictionary("settings")->empty());
}

TEST(ShareReadTest, FirstLineEndsAtEveryLineBreak) {
    // The last three are the UTF-8 forms of U+0085, U+2028 and U+2029, so the whole byte sequence
    // has to be recognised. The break and "def" are joined at run time because a \x escape in one
    // literal would take d, e and f as further hex digits.
    for (const char *end : {"\n", "\r", "\v", "\f", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"})
        EXPECT_EQ(QMSShareFirstLine(std::string("  abc") + end + "def  "), "abc") << end;
    // Blank lines at the start are skipped, so the first line is the first one with text, without
    // the blanks around it.
    EXPECT_EQ(QMSShareFirstLine("\n\n abc \n"), "abc");
}
