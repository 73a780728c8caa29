/*
 * Checks that property lists survive writing and reading in XML and binary form, and that
 * unwritable values, damaged input and file errors come back as error results.
 * PropertyListFormatTest runs its tests once per format through GetParam, while the plain tests
 * cover what belongs to one format or to files on disk. The round trips read the bytes back
 * without naming the format, so the reader has to tell it from the content. everyKind supplies the
 * sample document shared by the round-trip, damage and file tests.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "platform/foundation/PropertyList.h"

using namespace foundation;

namespace {

// Makes a unique folder under the system's temporary folder and deletes it with its contents at
// the end of the scope. path_ is empty if creation failed, and then nothing is removed. Do not
// copy an object: each copy would delete the folder when it is destroyed.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "plisttest.XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so tmpl holds the real name only once
        // the call has succeeded; the condition is evaluated before tmpl is copied.
        path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
    }
    ~TempDir() {
        // With an error_code a failed removal is reported there and not thrown, since an exception
        // leaving a destructor ends the program.
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Every kind a property list holds, with values that catch sign, width and type confusion.
Value everyKind() {
    // Several entries hold the same number in different kinds, such as one, realOne and yes, so
    // that a format which merges kinds is caught. big is 2 to the power of 40, beyond 32 bits, and
    // min and max are the two ends of the 64-bit range.
    return Dictionary{
        {"yes", true},
        {"no", false},
        {"zero", 0},
        {"one", 1},
        {"negative", -5},
        {"min", std::numeric_limits<std::int64_t>::min()},
        {"max", std::numeric_limits<std::int64_t>::max()},
        {"big", std::int64_t(1) << 40},
        {"realOne", 1.0},
        {"realZero", 0.0},
        {"realFraction", -2.5},
        {"realTiny", 1e-300},
        {"realPrecise", 0.1},
        {"text", "h\u00e9llo <&> \"world\"\n\ttab"},
        {"empty", ""},
        {"data", Data{0, 1, 2, 0xff, 0x80}},
        {"emptyData", Data{}},
        {"date", Date{1700000000.0}},
        {"oldDate", Date{946684800.0}},  // before the 2001 reference date
        {"list", Array{1, 1.0, true, "1", Data{1}, Array{}, Dictionary{}}},
        {"nested", Dictionary{{"inner", Dictionary{{"deep", Array{Array{-1}}}}}}},
        {"key with spaces & <symbols>", "v"},
    };
}

}  // namespace

class PropertyListFormatTest : public ::testing::TestWithParam<PropertyListFormat> {};

TEST_P(PropertyListFormatTest, RoundTripKeepsKindsApartAndEqual) {
    Value original = everyKind();
    auto bytes = writePropertyList(original, GetParam());
    ASSERT_TRUE(bytes) << bytes.error().localizedDescription();
    auto back = readPropertyList(*bytes);
    ASSERT_TRUE(back) << back.error().localizedDescription();
    EXPECT_EQ(*back, original) << back->description();

    // The kinds are also asked for directly, so the test does not depend on == alone to tell 1
    // from 1.0 or true. d refers into back, which must stay alive while it is used.
    const Dictionary &d = *back->asDictionary();
    EXPECT_TRUE(d["yes"].isBool());
    EXPECT_TRUE(d["one"].isInteger());
    EXPECT_TRUE(d["realOne"].isReal());
    EXPECT_TRUE(d["realZero"].isReal());
    EXPECT_TRUE(d["data"].isData());
    EXPECT_TRUE(d["date"].isDate());
    EXPECT_EQ(d.integer("negative"), -5);
    EXPECT_EQ(d.integer("min"), std::numeric_limits<std::int64_t>::min());
}

TEST_P(PropertyListFormatTest, TopLevelScalarsAndArrays) {
    for (const Value &v : {Value(Array{}), Value("just text"), Value(-42), Value(3.25), Value(false)}) {
        auto bytes = writePropertyList(v, GetParam());
        ASSERT_TRUE(bytes);
        auto back = readPropertyList(*bytes);
        ASSERT_TRUE(back) << v.description();
        EXPECT_EQ(*back, v);
    }
}

TEST_P(PropertyListFormatTest, NullCannotBeWritten) {
    // The null sits inside a dictionary, so the refusal has to come from looking into containers
    // and not just at the top value.
    auto bytes = writePropertyList(Value(Dictionary{{"a", Value()}}), GetParam());
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().domain, kCocoaErrorDomain);
}

TEST_P(PropertyListFormatTest, TextWithNulIsRefusedNotTruncated) {
    // The explicit lengths matter: built from the bare literal, the string would stop at the NUL
    // and be a harmless "a" instead of three characters. The next line does the same for a key,
    // two characters long with the NUL last.
    EXPECT_FALSE(writePropertyList(Value(std::string("a\0b", 3)), GetParam()));
    EXPECT_FALSE(writePropertyList(Value(Dictionary{{std::string("k\0", 2), 1}}), GetParam()));
}

TEST_P(PropertyListFormatTest, InvalidUTF8BecomesReplacementCharacter) {
    // Binary documents store non-ASCII text as UTF-16, so the bytes cannot survive as they are;
    // they must not cut the text short either.
    Value v = Dictionary{{"k\xff", std::string("bad\xff tail \xc3\xa9 \xed\xa0\x80")}};
    auto bytes = writePropertyList(v, GetParam());
    ASSERT_TRUE(bytes);
    auto back = readPropertyList(*bytes);
    ASSERT_TRUE(back);
    // Each offending byte turns into one U+FFFD. 0xff never occurs in UTF-8, which gives one after
    // "k" and one after "bad"; ed a0 80 would encode a surrogate, which UTF-8 forbids, and gives
    // three. The valid pair c3 a9 between them stays as it is.
    EXPECT_EQ(*back, Value(Dictionary{{"k\uFFFD", "bad\uFFFD tail \u00e9 \uFFFD\uFFFD\uFFFD"}}));
}

TEST_P(PropertyListFormatTest, DatesOutsideTheRepresentableRangeAreErrors) {
    // The first date is finite but more than 31,000 years after 1970; the second has no calendar
    // form at all.
    EXPECT_FALSE(writePropertyList(Value(Date{1e12}), GetParam()));
    EXPECT_FALSE(writePropertyList(Value(Date{std::numeric_limits<double>::infinity()}), GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Formats, PropertyListFormatTest,
                         ::testing::Values(PropertyListFormat::XML, PropertyListFormat::Binary),
                         [](const auto &info) { return info.param == PropertyListFormat::XML ? "XML" : "Binary"; });

TEST(PropertyListTest, BinaryKeepsSubsecondDates) {
    // Microsecond precision survives, on both sides of the reference date and close to it.
    for (double t : {1700000000.25, 1700000000.123456, 978307200.5, 978307199.5, 978307199.75, 900000000.3}) {
        auto bytes = writePropertyList(Value(Date{t}), PropertyListFormat::Binary);
        ASSERT_TRUE(bytes);
        auto back = readPropertyList(*bytes);
        ASSERT_TRUE(back);
        ASSERT_TRUE(back->isDate());
        // 978307200 is the start of 2001 in UTC, from which binary documents count, so 978307199.5
        // is stored as -0.5. Near 1.7e9 neighbouring doubles lie about 2.4e-7 apart, so shifting
        // between the two origins can lose the last bits; the tolerance of 1e-6 leaves room for
        // that.
        EXPECT_NEAR(back->asDate()->secondsSince1970, t, 1e-6) << std::fixed << t;
    }
}

TEST(PropertyListTest, XMLIsTheStandardDocument) {
    auto bytes = writePropertyList(Value(Dictionary{{"n", -7}, {"b", true}, {"r", 2.0}}), PropertyListFormat::XML);
    ASSERT_TRUE(bytes);
    std::string xml(bytes->begin(), bytes->end());
    EXPECT_NE(xml.find("<plist version=\"1.0\">"), std::string::npos);
    EXPECT_NE(xml.find("<integer>-7</integer>"), std::string::npos);
    EXPECT_NE(xml.find("<true/>"), std::string::npos);
    // Just the tag is looked for, which leaves open how the digits of 2.0 are written.
    EXPECT_NE(xml.find("<real>"), std::string::npos);
}

TEST(PropertyListTest, ReadsHandWrittenXML) {
    const char *xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Port</key>
	<integer>-22</integer>
	<key>Ratio</key>
	<real>1</real>
	<key>When</key>
	<date>2001-01-01T00:00:10Z</date>
	<key>Blob</key>
	<data>AAEC</data>
	<key>Flag</key>
	<false/>
</dict>
</plist>
)";
    auto v = readPropertyList(std::string_view(xml));
    ASSERT_TRUE(v) << v.error().localizedDescription();
    const Dictionary &d = *v->asDictionary();
    EXPECT_EQ(d["Port"], Value(-22));
    // The text is a bare 1, but the tag decides the kind, so the expected value is 1.0 and not 1.
    EXPECT_EQ(d["Ratio"], Value(1.0));
    EXPECT_EQ(d["When"], Value(Date{978307210.0}));
    EXPECT_EQ(d["Blob"], Value(Data{0, 1, 2}));
    EXPECT_EQ(d["Flag"], Value(false));
}

TEST(PropertyListTest, CorruptInputIsAnErrorNotACrash) {
    // The samples break at different points: no content, no known format, XML that is cut off or
    // wrongly nested, a binary header with nothing behind it, and one followed by enough filler to
    // be read as the 32-byte trailer.
    const std::string_view garbage[] = {
        "",
        "not a plist",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key>",
        "<plist><integer>12</plist>",
        "bplist00",
        "bplist00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18"
        "\x19\x1a\x1b\x1c\x1d\x1e\x1f\x20\x21\x22\x23\x24\x25\x26\x27\x28\x29\x2a\x2b\x2c\x2d\x2e\x2f",
    };
    for (auto g : garbage) {
        auto v = readPropertyList(g);
        ASSERT_FALSE(v) << "accepted: " << g;
        EXPECT_EQ(v.error().domain, kCocoaErrorDomain);
        EXPECT_EQ(v.error().code, 3840);
    }

    // Every truncation and a sweep of single-byte corruptions of a real binary document: each
    // either parses or fails cleanly.
    auto bytes = writePropertyList(everyKind(), PropertyListFormat::Binary);
    ASSERT_TRUE(bytes);
    // n stops one byte short of the full size, so the intact document is never among the cuts. The
    // results are dropped because either outcome is allowed; what counts is that each call
    // returns.
    for (size_t n = 0; n < bytes->size(); ++n) {
        Data cut(bytes->begin(), bytes->begin() + n);
        (void)readPropertyList(cut);
    }
    // Starting at 8 keeps the "bplist00" header intact, so the damage reaches the binary parser
    // and is not turned away as an unknown format. XOR with a nonzero mask changes the byte in
    // every case: 0x01 flips the lowest bit, 0xff all eight.
    for (size_t i = 8; i < bytes->size(); ++i) {
        for (std::uint8_t x : {0x01, 0x10, 0x80, 0xff}) {
            Data bad = *bytes;
            bad[i] ^= x;
            (void)readPropertyList(bad);
        }
    }
}

TEST(PropertyListTest, FileWriteIsAtomicWithMode) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string path = dir.path() + "/settings.plist";

    auto w = writePropertyListFile(path, everyKind(), PropertyListFormat::Binary, 0600);
    ASSERT_TRUE(w) << w.error().localizedDescription();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    auto back = readPropertyListFile(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, everyKind());

    // Replacing keeps the mode requested for the new file and leaves no temporary behind.
    Value replacement = Dictionary{{"v", 2}};
    ASSERT_TRUE(writePropertyListFile(path, replacement, PropertyListFormat::XML, 0640));
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // The second write also switched from binary to XML under the same name, so the reader has to
    // go by the new content.
    EXPECT_EQ(*readPropertyListFile(path), replacement);
    size_t entries = 0;
    for ([[maybe_unused]] auto &e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(PropertyListTest, FailedWriteLeavesTheOldFile) {
    TempDir dir;
    std::string path = dir.path() + "/keep.plist";
    Value original = Dictionary{{"v", 1}};
    ASSERT_TRUE(writePropertyListFile(path, original));
    // An array holding a null cannot be written. The old file must still read back as before, so
    // the target may not be touched until the new content has been produced.
    EXPECT_FALSE(writePropertyListFile(path, Value(Array{Value()})));
    EXPECT_EQ(*readPropertyListFile(path), original);
}

TEST(PropertyListTest, FileErrors) {
    TempDir dir;
    // File system failures carry the POSIX domain and an errno value, while unreadable content
    // gives the same code as damaged bytes in memory, so a caller can tell a missing file from a
    // corrupt one.
    auto missing = readPropertyListFile(dir.path() + "/missing.plist");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(kPOSIXErrorDomain, ENOENT));

    auto noFolder = writePropertyListFile(dir.path() + "/no/such/folder/x.plist", Value(1));
    ASSERT_FALSE(noFolder);
    EXPECT_TRUE(noFolder.error().is(kPOSIXErrorDomain, ENOENT));

    std::string corrupt = dir.path() + "/corrupt.plist";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read below.
    std::ofstream(corrupt) << "<plist><dict><key>x";
    auto bad = readPropertyListFile(corrupt);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, 3840);
}

// A binary document whose offset table points into the "bplist00" header, where libplist reads a
// dictionary key with NUL characters in it: refused, never an abort inside libplist.
TEST(PropertyListBinaryTest, KeyObjectInsideTheHeaderIsRefused) {
    const std::vector<std::uint8_t> bytes = { 0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd3, 0x01, 0x03, 0x03, 0x04, 0x05, 0x1d, 0x57, 0x63, 0x6f, 0x6d, 0x6d, 0x61, 0x6e, 0x64, 0x5f, 0x59, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x68, 0x65, 0x45, 0x6e, 0x74, 0x72, 0x69, 0x65, 0x73, 0x5f, 0x10, 0x12, 0x64, 0x6e, 0x73, 0x43, 0x61, 0x63, 0x68, 0x65, 0x47, 0x65, 0x6e, 0x65, 0x72, 0x61, 0x74, 0x69, 0x6f, 0x6e, 0x56, 0x65, 0x76, 0x65, 0x6e, 0x74, 0x73, 0xa1, 0x06, 0xd6, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0a, 0x18, 0x1a, 0x1b, 0x1c, 0x59, 0x65, 0x78, 0x70, 0x69, 0x72, 0x65, 0x73, 0x41, 0x74, 0x53, 0x6b, 0x65, 0x79, 0x5c, 0x6f, 0x72, 0x69, 0x67, 0x69, 0x6e, 0x61, 0x6c, 0x54, 0x54, 0x4c, 0x73, 0x58, 0x72, 0x65, 0x73, 0x70, 0x6f, 0x6e, 0x73, 0x65, 0x58, 0x73, 0x74, 0x6f, 0x72, 0x65, 0x64, 0x41, 0x74, 0x5a, 0x74, 0x74, 0x6c, 0x4f, 0x66, 0x66, 0x73, 0x65, 0x74, 0x73, 0x23, 0x40, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0xa9, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x10, 0x01, 0x10, 0x06, 0x10, 0x03, 0x10, 0x04, 0x10, 0x05, 0x10, 0x06, 0x10, 0x07, 0x10, 0x08, 0x41, 0x71, 0xa1, 0x19, 0x10, 0x3c, 0x42, 0x00, 0x01, 0x23, 0x3f, 0xf0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xa1, 0x0f, 0x52, 0x67, 0x33, 0x08, 0x0f, 0x17, 0x29, 0x3e, 0x45, 0x47, 0x54, 0x5e, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x28, 0x00, 0x62, 0x6f, 0x78, 0x81, 0x8c, 0x95, 0x9f, 0xa1, 0xa3, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xa5, 0xa7, 0xa9, 0xab, 0xad, 0xaf, 0xb1, 0xb3, 0xb5, 0xb8, 0xc1, 0xc3, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xc6};
    // An abort inside the library would end the whole test program, so getting an error result
    // back is already part of the check.
    EXPECT_FALSE(foundation::readPropertyList(bytes).ok());
}
