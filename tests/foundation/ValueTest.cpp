/*
 * Pins how foundation's Value, its container, data and date payloads, and the Error and Expected
 * types behave at their edges. The tests share no state: several start from a sample dictionary
 * that a helper builds anew on every call, so each may change its own copy. Lenient conversions
 * are checked as tables of a value and its expected result, with the value's description in the
 * failure message. Where a call takes a fallback, the test also feeds it input that cannot be
 * read, to see the fallback come back.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

using namespace foundation;

namespace {

// One entry for each kind except null, with a dictionary nested at list[2] so that comparisons
// have depth to descend into. DictionaryAccess checks the count of seven and the exact key list,
// so a key added here has to be added there.
Dictionary sampleDictionary() {
    return Dictionary{
        {"name", "alpha"},
        {"port", 22},
        {"ratio", 0.5},
        {"enabled", true},
        {"blob", Data{1, 2, 3}},
        {"when", Date{1700000000.25}},
        {"list", Array{1, "two", Dictionary{{"three", 3}}}},
    };
}

}  // namespace

TEST(ValueTest, TypesStayDistinct) {
    EXPECT_TRUE(Value(true).isBool());
    EXPECT_TRUE(Value(1).isInteger());
    EXPECT_TRUE(Value(1.0).isReal());
    EXPECT_TRUE(Value(std::uint64_t(5)).isInteger());
    // A string literal is a pointer, and C++ converts pointers to bool more readily than to a
    // class type, so this holds only while the string case is chosen explicitly.
    EXPECT_TRUE(Value("x").isString());
    EXPECT_TRUE(Value(Data{}).isData());
    EXPECT_TRUE(Value(Date{}).isDate());
    EXPECT_TRUE(Value(Array{}).isArray());
    EXPECT_TRUE(Value(Dictionary{}).isDictionary());
    EXPECT_TRUE(Value().isNull());
    EXPECT_TRUE(Value(nullptr).isNull());

    // Equal numbers of different kinds are different values.
    EXPECT_NE(Value(1), Value(true));
    EXPECT_NE(Value(1), Value(1.0));
    EXPECT_NE(Value(0), Value(false));
    EXPECT_NE(Value("1"), Value(1));
    EXPECT_EQ(Value(), Value(nullptr));
}

TEST(ValueTest, DeepEquality) {
    Value a = sampleDictionary();
    Value b = sampleDictionary();
    EXPECT_EQ(a, b);

    // Replaces the integer 3 inside list[2] with the real 3.0. The number is equal and only its
    // kind differs, so equality has to reach the innermost dictionary and stay strict about kinds
    // there.
    b.asDictionary()->find("list")->asArray()->at(2).asDictionary()->set("three", 3.0);
    EXPECT_NE(a, b);

    Value c = sampleDictionary();
    // A key holding null is still a key: c has eight entries against seven, so a stored null does
    // not equal an absent key.
    c.asDictionary()->set("extra", Value());
    EXPECT_NE(a, c);

    EXPECT_NE(Value(Array{1, 2}), Value(Array{2, 1}));
    EXPECT_EQ(Value(Data{1, 2}), Value(Data{1, 2}));
    EXPECT_NE(Value(Date{1.0}), Value(Date{1.5}));
}

TEST(ValueTest, CopiesAreIndependent) {
    Value a = sampleDictionary();
    Value b = a;
    (*b.asDictionary())["name"] = "beta";
    EXPECT_EQ(a.asDictionary()->string("name"), "alpha");
    EXPECT_EQ(b.asDictionary()->string("name"), "beta");
}

TEST(ValueTest, MovedFromContainerIsUsableAsEmpty) {
    Value a = Array{1, 2, 3};
    Value b = std::move(a);
    EXPECT_EQ(b.asArray()->size(), 3u);
    // A moved-from value must not crash when read, copied or compared.
    ASSERT_NE(a.asArray(), nullptr);  // NOLINT(bugprone-use-after-move)
    Value c = a;
    EXPECT_EQ(c, a);
    EXPECT_TRUE(std::as_const(a).asArray()->empty());
    // Writing after the move starts from nothing: the result is exactly {4}, with no trace of 1,
    // 2, 3.
    a.asArray()->push_back(4);
    EXPECT_EQ(a, Value(Array{4}));
}

// Numbers are true when not zero. For strings the table fits one scan: skip blanks, an optional
// sign and zeros, then look at the next character, where Y, T or a digit from 1 to 9 means true.
// So "007" is decided by its 7, "000" and "+0" run out of characters, and " x" stops at a letter
// that does not count.
TEST(ValueTest, BoolValueFollowsNumberAndStringRules) {
    struct Case {
        Value value;
        bool expected;
    };
    const Case cases[] = {
        {true, true},        {false, false},      {0, false},          {7, true},          {-1, true},
        {0.0, false},        {0.1, true},         {"YES", true},       {"yes", true},      {"Y", true},
        {"true", true},      {"T", true},         {"  y", true},       {"\t\n1", true},    {"9", true},
        {"0", false},        {"007", true},       {"000", false},      {"-5", true},       {"+0", false},
        {"NO", false},       {"false", false},    {"", false},         {"   ", false},     {"abc", false},
        {" x", false},
    };
    for (const auto &c : cases) EXPECT_EQ(c.value.boolValue(), c.expected) << c.value.description();

    EXPECT_TRUE(Value().boolValue(true));
    EXPECT_FALSE(Value().boolValue(false));
    EXPECT_TRUE(Value(Data{1}).boolValue(true));
}

// Reals are cut toward zero (-3.9 gives -3). Strings give their leading digits after blanks and a
// sign, so "-17abc" is -17 and "3.7" is 3. Whatever lies outside 64 bits is clamped to the nearest
// limit and NaN becomes 0; the range has to be checked before a cast, since casting such a double
// to an integer is undefined in C++.
TEST(ValueTest, IntegerValueIsLenient) {
    struct Case {
        Value value;
        std::int64_t expected;
    };
    const Case cases[] = {
        {true, 1},
        {false, 0},
        {42, 42},
        {-3.9, -3},
        {3.9, 3},
        {"  17", 17},
        {"-17abc", -17},
        {"+5", 5},
        {"3.7", 3},
        {"99999999999999999999999", std::numeric_limits<std::int64_t>::max()},
        {"-99999999999999999999999", std::numeric_limits<std::int64_t>::min()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {1e300, std::numeric_limits<std::int64_t>::max()},
        {-1e300, std::numeric_limits<std::int64_t>::min()},
        {std::nan(""), 0},
    };
    for (const auto &c : cases) EXPECT_EQ(c.value.integerValue(), c.expected) << c.value.description();

    EXPECT_EQ(Value("abc").integerValue(-1), -1);
    EXPECT_EQ(Value("").integerValue(8), 8);
    // A sign without a digit is no number, so the fallback comes back, not 0.
    EXPECT_EQ(Value("-").integerValue(8), 8);
    EXPECT_EQ(Value().integerValue(5), 5);
    EXPECT_EQ(Value(Array{}).integerValue(5), 5);
}

TEST(ValueTest, DoubleValueIsLenient) {
    struct Case {
        Value value;
        double expected;
    };
    const Case cases[] = {
        {true, 1.0}, {false, 0.0},    {3, 3.0},        {2.5, 2.5},   {" 2.5", 2.5},
        {"1e3", 1000.0}, {"-0.25x", -0.25}, {"+4.5", 4.5}, {"7", 7.0},
    };
    for (const auto &c : cases) EXPECT_DOUBLE_EQ(c.value.doubleValue(), c.expected) << c.value.description();
    EXPECT_EQ(Value("nothing").doubleValue(-1.0), -1.0);
    EXPECT_EQ(Value("+-1").doubleValue(-1.0), -1.0);
    // Text too large for a double becomes infinity; integerValue clamps instead.
    EXPECT_TRUE(std::isinf(Value("1e999").doubleValue()));
    EXPECT_EQ(Value().doubleValue(9.5), 9.5);
}

// Strict, unlike the number conversions: 12 is not turned into "12".
TEST(ValueTest, StringValueOnlyForStrings) {
    EXPECT_EQ(Value("abc").stringValue(), "abc");
    EXPECT_EQ(Value(12).stringValue("none"), "none");
    EXPECT_EQ(Value().stringValue(), "");
}

// A string stands bare at the top level, but inside a container it is quoted when it holds a
// blank: "a b" gets quotes, v does not. An empty nested array still takes two lines, its closing
// bracket indented to the level of its key.
TEST(ValueTest, Description) {
    EXPECT_EQ(Value().description(), "(null)");
    EXPECT_EQ(Value(true).description(), "1");
    EXPECT_EQ(Value(-12).description(), "-12");
    EXPECT_EQ(Value(1.0).description(), "1");
    EXPECT_EQ(Value(0.1).description(), "0.1");
    EXPECT_EQ(Value("hello world").description(), "hello world");
    EXPECT_EQ(Value(Data{0xde, 0xad}).description(), "{length = 2, bytes = 0xdead}");
    EXPECT_EQ(Value(Date{0}).description(), "1970-01-01 00:00:00 +0000");
    EXPECT_EQ(Value(Array{1, "a b"}).description(), "(\n    1,\n    \"a b\"\n)");
    EXPECT_EQ(Value(Dictionary{{"k", "v"}, {"n", Array{}}}).description(), "{\n    k = v;\n    n = (\n    );\n}");
}

TEST(ValueTest, DictionaryAccess) {
    Dictionary d = sampleDictionary();
    EXPECT_EQ(d.size(), 7u);
    EXPECT_TRUE(d.contains("port"));
    EXPECT_FALSE(d.contains("missing"));
    EXPECT_EQ(d.find("missing"), nullptr);
    EXPECT_TRUE(std::as_const(d)["missing"].isNull());
    EXPECT_FALSE(d.contains("missing"));  // reading through const [] does not insert

    d["added"] = 5;
    EXPECT_EQ(d.integer("added"), 5);
    EXPECT_TRUE(d.erase("added"));
    EXPECT_FALSE(d.erase("added"));

    // Keys come back sorted, not in insertion order: the sample inserts name first, yet blob
    // leads.
    EXPECT_EQ(d.keys(), (std::vector<std::string>{"blob", "enabled", "list", "name", "port", "ratio", "when"}));

    EXPECT_EQ(d.string("name"), "alpha");
    EXPECT_EQ(d.string("port", "fallback"), "fallback");
    EXPECT_EQ(d.integer("port"), 22);
    // Typed getters convert between number kinds, so 0.5 is truncated to 0, while string() above
    // refuses the integer port and gives its fallback.
    EXPECT_EQ(d.integer("ratio"), 0);
    EXPECT_EQ(d.integer("enabled"), 1);
    EXPECT_EQ(d.integer("name", -1), -1);
    EXPECT_EQ(d.integer("missing", 9), 9);
    EXPECT_DOUBLE_EQ(d.real("ratio"), 0.5);
    EXPECT_DOUBLE_EQ(d.real("port"), 22.0);
    EXPECT_DOUBLE_EQ(d.real("name", 1.5), 1.5);
    EXPECT_TRUE(d.boolean("enabled"));
    EXPECT_TRUE(d.boolean("port"));
    EXPECT_TRUE(d.boolean("name", true));
    EXPECT_FALSE(d.boolean("missing"));
    ASSERT_NE(d.array("list"), nullptr);
    EXPECT_EQ(d.array("list")->size(), 3u);
    EXPECT_EQ(d.array("name"), nullptr);
    EXPECT_EQ(d.dictionary("list"), nullptr);
    ASSERT_NE(d.data("blob"), nullptr);
    EXPECT_EQ(*d.data("blob"), (Data{1, 2, 3}));
    EXPECT_EQ(d.date("when"), Date{1700000000.25});
    EXPECT_EQ(d.date("name"), std::nullopt);

    Dictionary other{{"name", "beta"}, {"new", 1}};
    // Entries of the argument win: name changes to beta, new is added, and port, which other
    // lacks, stays.
    d.merge(other);
    EXPECT_EQ(d.string("name"), "beta");
    EXPECT_EQ(d.integer("new"), 1);
    EXPECT_EQ(d.integer("port"), 22);
}

TEST(ValueTest, DateReferenceEpoch) {
    Date d = Date::fromReferenceDate(0);
    // The reference date is 2001-01-01 UTC: 31 years with 8 leap days are 11323 days, times 86400
    // seconds.
    EXPECT_EQ(d.secondsSince1970, 978307200.0);
    EXPECT_EQ(d.secondsSinceReferenceDate(), 0.0);
    EXPECT_GT(Date::now().secondsSince1970, 1.6e9);
}

TEST(ErrorTest, LocalizedDescription) {
    EXPECT_EQ(Error::make("app.example", 7, "It broke").localizedDescription(), "It broke");
    EXPECT_EQ(Error("app.example", -3).localizedDescription(),
              "The operation couldn\u2019t be completed. (app.example error -3.)");
    // The description key holds an integer here, so it is ignored and the generic sentence is
    // built from domain and code.
    Error wrongType("D", 1, Dictionary{{kLocalizedDescriptionKey, 5}});
    EXPECT_EQ(wrongType.localizedDescription(), "The operation couldn\u2019t be completed. (D error 1.)");

    Error p = Error::posix(ENOENT);
    EXPECT_TRUE(p.is(kPOSIXErrorDomain, ENOENT));
    EXPECT_EQ(p.localizedDescription(), "No such file or directory");
    EXPECT_EQ(Error::posix(ETIMEDOUT, "timed out").localizedDescription(), "timed out");
    // No particular text is expected for an unknown errno, since the wording depends on the
    // system; it just must not be empty.
    EXPECT_FALSE(Error::posix(99999).localizedDescription().empty());
}

TEST(ErrorTest, Expected) {
    Expected<int> ok = 5;
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 5);
    Expected<int> bad = Error::posix(EIO);
    EXPECT_FALSE(bad);
    EXPECT_EQ(bad.error().code, EIO);
    EXPECT_EQ(bad.valueOr(3), 3);
    // With no value to carry, a default-constructed Expected<void> means success.
    Expected<void> done;
    EXPECT_TRUE(done);
    Expected<void> failed = Error::posix(EPIPE);
    EXPECT_FALSE(failed);
}
