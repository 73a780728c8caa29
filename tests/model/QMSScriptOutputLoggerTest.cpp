/*
 * Feeds a script output logger raw bytes in chosen chunks and checks which log messages come out,
 * then checks the table that maps encoding names to encodings. Bytes go in through appendData,
 * which holds them until a line feed or a full piece lets them be logged, and finish logs what is
 * left. Results are read back from the recent log entries, which the loggers share, so the fixture
 * resets them before and after each of its tests. Expected text is written in UTF-8, and the
 * system's iconv makes the input bytes for the other encodings.
 */
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "model/QMSLog.h"
#include "model/QMSLogInternal.h"
#include "model/QMSScriptOutputLogger.h"
#include "platform/foundation/Text.h"
#include "support/TempHome.h"

namespace {

// Built from the first three constructor arguments of the loggers below. A logger with other names
// needs its own prefix passed to logged(), or its lines seem to be missing.
const std::string kPrefix = "ctx Remote Script stdout: ";

class ScriptOutputLoggerTest : public testsupport::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        QMSResetLoggingForTesting();
    }
    // Undoes SetUp in reverse, so logging is reset while the base fixture's set-up still stands.
    void TearDown() override {
        QMSResetLoggingForTesting();
        TempHomeTest::TearDown();
    }

    // The texts this test's logger logged, without the "ctx Remote Script stdout: " prefix.
    static std::vector<std::string> logged(const std::string &prefix = kPrefix) {
        std::vector<std::string> out;
        for (const auto &e : QMSRecentLogEntries()) {
            std::string m = e.string("message");
            // rfind with position 0 can match only at the start, so this is a prefix test.
            if (m.rfind(prefix, 0) == 0) out.push_back(m.substr(prefix.size()));
        }
        return out;
    }

    // text converted from UTF-8 to encoding by iconv, the system's converter (not ICU).
    std::string iconv(const std::string &text, const std::string &encoding) {
        std::string input = tempHome().writeFile("iconv-input.txt", text);
        std::string command = "iconv -f UTF-8 -t " + encoding + " " + input;
        FILE *p = ::popen(command.c_str(), "r");
        // An EXPECT, because gtest's ASSERT macros return without a value and so cannot be used in
        // a function that returns a string.
        EXPECT_NE(p, nullptr);
        std::string out;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        // pclose gives the command's exit status, so text that iconv cannot convert is reported
        // here along with the command.
        EXPECT_EQ(::pclose(p), 0) << command;
        return out;
    }
};

struct EncodingFixture {
    const char *markerName;   // what the script announces
    const char *iconvName;    // how iconv makes the bytes
    const char *text;         // UTF-8
};

// ISO-2022-JP bytes are all below 0x80 and so are valid UTF-8 as well. That row passes only if the
// announced encoding wins over a plain UTF-8 reading.
const EncodingFixture kFixtures[] = {
    {"932", "SHIFT_JIS", "日本語の出力です。こんにちは、世界！"},
    {"EUC-JP", "EUC-JP", "日本語の出力です。東京都港区のサーバー"},
    {"iso-2022-jp", "ISO-2022-JP", "日本語の出力です。カタカナとひらがな"},
    {"936", "GB18030", "中文输出测试，你好世界。服务器已连接"},
    {"950", "BIG5", "繁體中文輸出測試，伺服器已連線"},
};

TEST_F(ScriptOutputLoggerTest, ChunksAreJoinedIntoLines) {
    QMSScriptOutputLogger logger("ctx", "Remote Script", "stdout", false);
    logger.appendData("ab");
    logger.appendData("");
    // "ab" waits for its line feed, and the empty chunk neither ends the line nor adds to it.
    EXPECT_TRUE(logged().empty());
    logger.appendData("c\n");
    EXPECT_EQ(logged(), std::vector<std::string>{"abc"});
    logger.appendData("\n\r\nlast");  // empty lines are not logged
    EXPECT_EQ(logged().size(), 1u);
    // "last" has no line feed, so it stays pending until finish logs it.
    logger.finish();
    EXPECT_EQ(logged(), (std::vector<std::string>{"abc", "last"}));
    EXPECT_EQ(logger.pendingLength(), 0u);
}

TEST_F(ScriptOutputLoggerTest, MarkedEncodingsDecodeIconvFixtures) {
    for (const auto &f : kFixtures) {
        // logged() returns every matching entry, so without a reset each round would also see the
        // lines of the rounds before it.
        QMSResetLoggingForTesting();
        QMSScriptOutputLogger logger("ctx", "Remote Script", "stdout", false);
        std::string bytes = iconv(std::string(f.text) + "\n", f.iconvName);
        ASSERT_FALSE(bytes.empty());
        // The marker line is consumed, not logged: the check below allows one entry only. Its CR
        // must not spoil the name either.
        logger.appendData(std::string(QMSOutputEncodingMarker) + f.markerName + "\r\n");
        // Feed byte by byte: lines must not depend on the chunking.
        for (char c : bytes) logger.appendData(std::string_view(&c, 1));
        EXPECT_EQ(logged(), std::vector<std::string>{f.text}) << f.iconvName;
    }
}

TEST_F(ScriptOutputLoggerTest, UnmarkedEastAsianTextIsDetectedWithoutLoss) {
    // Detection only ever accepts a lossless conversion; with these sentences it finds the
    // encoding the bytes were made in.
    const EncodingFixture detected[] = {
        {"", "SHIFT_JIS", "日本語の出力です。サーバーに接続しました。これはテストです。"},
        {"", "EUC-JP", "日本語の出力です。サーバーに接続しました。これはテストです。"},
        {"", "GB18030", "中文输出测试，服务器已经连接成功。这是一个测试。"},
        {"", "BIG5", "繁體中文輸出測試，伺服器已經連線成功。這是一個測試。"},
    };
    for (const auto &f : detected) {
        QMSResetLoggingForTesting();
        QMSScriptOutputLogger logger("ctx", "Remote Script", "stdout", false);
        logger.appendData(iconv(std::string(f.text) + "\n", f.iconvName));
        EXPECT_EQ(logged(), std::vector<std::string>{f.text}) << f.iconvName;
    }
}

TEST_F(ScriptOutputLoggerTest, FallbackMarkerIsTriedWhenTheFirstEncodingFails) {
    QMSScriptOutputLogger logger("ctx", "Remote Script", "stdout", false);
    logger.appendData(std::string(QMSOutputEncodingMarker) + "latin1\n");  // no row: no encoding
    logger.appendData(std::string(QMSFallbackEncodingMarker) + "euc_jp\n");
    EXPECT_FALSE(logger.reportedEncoding().has_value());
    EXPECT_EQ(logger.fallbackEncoding(), QMSScriptEncoding::EUCJP);
    // In EUC-JP these are the bytes C5 EC B5 FE, which are not valid UTF-8, so they cannot pass
    // through unconverted.
    logger.appendData(iconv("東京\n", "EUC-JP"));
    // Both marker lines are consumed, even the one whose name gives no encoding, so the text is
    // the only entry.
    EXPECT_EQ(logged(), std::vector<std::string>{"東京"});
}

TEST_F(ScriptOutputLoggerTest, MarkersCountOncePerKindAndOnlyWhenShortAndASCII) {
    QMSScriptOutputLogger logger("ctx", "Remote Script", "stdout", false);
    const std::string marker = std::string(QMSOutputEncodingMarker) + "932";
    logger.appendData(marker + "\n");
    logger.appendData(marker + "\n");  // the second one is text
    EXPECT_EQ(logged(), std::vector<std::string>{marker});

    QMSScriptOutputLogger other("ctx", "Remote Script", "stdout", false);
    // The spaces fill the line to 81 bytes, one more than a marker may have. It is then ordinary
    // text and is logged with its trailing spaces.
    std::string longMarker = std::string(QMSOutputEncodingMarker) + "932" + std::string(81 - marker.size(), ' ');
    ASSERT_EQ(longMarker.size(), 81u);
    other.appendData(longMarker + "\n");
    EXPECT_FALSE(other.reportedEncoding().has_value());
    EXPECT_EQ(logged().back(), longMarker);

    QMSScriptOutputLogger exact80("ctx", "Remote Script", "stdout", false);
    // The spaces stand before the name here, and the 3 taken off are the length of "932". The line
    // is 80 bytes without its line feed, the longest that still counts, and the blanks do not hide
    // the name.
    std::string marker80 = std::string(QMSOutputEncodingMarker) + std::string(80 - QMSOutputEncodingMarker.size() - 3, ' ') + "932";
    ASSERT_EQ(marker80.size(), 80u);
    exact80.appendData(marker80 + "\n");
    EXPECT_EQ(exact80.reportedEncoding(), QMSScriptEncoding::ShiftJIS);
}

TEST_F(ScriptOutputLoggerTest, LongLinesArePiecesThatNeverSplitACharacter) {
    QMSScriptOutputLogger logger("ctx", "Remote Script", "stdout", false);
    std::string line;
    while (line.size() < 5000) line += "あ";  // three bytes each: 2048 is not a character boundary
    logger.appendData(line);
    logger.appendData("\n");
    auto pieces = logged();
    // The line is 1667 characters, 5001 bytes, which is more than two pieces of 2048 can hold. A
    // full piece ends at 2046 bytes, 682 whole characters, since 2048 is not a multiple of 3.
    ASSERT_GE(pieces.size(), 3u);
    std::string joined;
    for (const auto &p : pieces) {
        EXPECT_LE(p.size(), 2048u);
        EXPECT_TRUE(foundation::text::isValidUTF8(p));
        joined += p;
    }
    EXPECT_EQ(joined, line);
}

TEST_F(ScriptOutputLoggerTest, StreamsWithoutLineFeedsAreLoggedIn2048BytePieces) {
    QMSScriptOutputLogger logger("ctx", "Remote Script", "stdout", false);
    logger.appendData(std::string(5000, 'z'));
    // 5000 bytes hold two full pieces of 2048, logged at once without a line feed. The other 904
    // stay pending until finish.
    EXPECT_EQ(logged().size(), 2u);
    EXPECT_EQ(logger.pendingLength(), 5000u - 4096u);
    logger.finish();
    auto pieces = logged();
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[2], std::string(5000 - 4096, 'z'));
}

TEST_F(ScriptOutputLoggerTest, CarriageReturnBeforeLineFeedIsDropped) {
    QMSScriptOutputLogger logger("ctx", "Remote Script", "stdout", false);
    logger.appendData("windows line\r\n");
    EXPECT_EQ(logged(), std::vector<std::string>{"windows line"});
}

TEST_F(ScriptOutputLoggerTest, UndecodableBytesAreLoggedAsLatin1) {
    QMSScriptOutputLogger logger("ctx", "Remote Script", "stdout", false);
    // E9 followed by a space is not valid UTF-8. Each byte then becomes the code point of the same
    // value: E9 gives C3 A9, FF gives C3 BF and 80 gives C2 80.
    logger.appendData("caf\xE9 \xFF\x80\n");
    EXPECT_EQ(logged(), std::vector<std::string>{"caf\xC3\xA9 \xC3\xBF\xC2\x80"});
}

TEST_F(ScriptOutputLoggerTest, LevelFollowsTheStream) {
    QMSScriptOutputLogger out("ctx", "Local Script", "stdout", false);
    QMSScriptOutputLogger err("ctx", "Local Script", "stderr", true);
    out.appendData("to stdout\n");
    err.appendData("to stderr\n");
    // Read directly, not through logged(), because the level is needed too and the prefix differs.
    // The entries come oldest first.
    auto entries = QMSRecentLogEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].string("message"), "ctx Local Script stdout: to stdout");
    EXPECT_EQ(entries[0].string("level"), "INFO");
    EXPECT_EQ(entries[1].string("message"), "ctx Local Script stderr: to stderr");
    EXPECT_EQ(entries[1].string("level"), "WARN");
}

TEST(ScriptEncodingNameTest, Table) {
    struct Case {
        const char *name;
        std::optional<QMSScriptEncoding> expected;
    };
    // Blanks and a CR around a name do not count, nor does the spelling of its separators in these
    // rows. A name must match as a whole: "9320" is not 932.
    const Case cases[] = {
        {"UTF-8", QMSScriptEncoding::UTF8},
        {"  65001 \r", QMSScriptEncoding::UTF8},
        {"utf8", QMSScriptEncoding::UTF8},
        {"US-ASCII", QMSScriptEncoding::UTF8},
        {"ANSI_X3.4-1968", QMSScriptEncoding::UTF8},
        {"x-utf-8-mac", QMSScriptEncoding::UTF8},
        {"932", QMSScriptEncoding::ShiftJIS},
        {"Windows-31J", QMSScriptEncoding::ShiftJIS},
        {"x-sjis", QMSScriptEncoding::ShiftJIS},
        {"EUC_JP", QMSScriptEncoding::EUCJP},
        {"iso2022jp", QMSScriptEncoding::ISO2022JP},
        {"54936", QMSScriptEncoding::GB18030},
        {"GBK", QMSScriptEncoding::GB18030},
        {"cp936", QMSScriptEncoding::GB18030},
        {"950", QMSScriptEncoding::Big5},
        {"Big5-HKSCS", QMSScriptEncoding::Big5},
        {"latin1", std::nullopt},
        {"9320", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &c : cases) EXPECT_EQ(QMSEncodingForRemoteName(c.name), c.expected) << c.name;
}

TEST(ScriptEncodingNameTest, EveryEncodingHasAConverter) {
    // The list is written out by hand, so a new enumerator is tested only once it is added here.
    // "abc" serves for all of these because its bytes are the same in each.
    for (auto e : {QMSScriptEncoding::UTF8, QMSScriptEncoding::ShiftJIS, QMSScriptEncoding::EUCJP,
                   QMSScriptEncoding::ISO2022JP, QMSScriptEncoding::GB18030, QMSScriptEncoding::Big5}) {
        auto decoded = foundation::text::decode("abc", QMSConverterNameForEncoding(e), true);
        ASSERT_TRUE(decoded.ok()) << QMSConverterNameForEncoding(e);
        EXPECT_EQ(*decoded, "abc");
    }
}

}  // namespace
