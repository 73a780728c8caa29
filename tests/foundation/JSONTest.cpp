/*
 * Describes how JSON text maps to typed values and back. Parsing returns either a value or an
 * error with one fixed domain and code, whatever was wrong with the text. Writing has no error
 * result: what JSON can't express, such as NaN or broken UTF-8, is replaced. Several tests parse
 * written output again, so the two directions must agree.
 */
#include <gtest/gtest.h>

#include <limits>

#include "platform/foundation/JSON.h"

using namespace foundation;

TEST(JSONTest, ParsesEveryKind) {
    // In the raw string the escapes reach the parser undecoded, so it is the parser that must turn
    // them into the accented letter and the line break.
    auto v = parseJSON(R"({"i": 1, "r": 1.0, "e": 1e2, "n": -5, "t": true, "f": false, "z": null,
                           "s": "h\u00e9\n", "a": [1, "2", [3]], "o": {"k": {}}})");
    ASSERT_TRUE(v) << v.error().localizedDescription();
    const Dictionary &d = *v->asDictionary();
    EXPECT_EQ(d["i"], Value(1));
    EXPECT_EQ(d["r"], Value(1.0));
    EXPECT_EQ(d["e"], Value(100.0));
    EXPECT_EQ(d["n"], Value(-5));
    EXPECT_EQ(d["t"], Value(true));
    EXPECT_EQ(d["f"], Value(false));
    // The key must be kept with a null value, not dropped.
    EXPECT_TRUE(d.contains("z"));
    EXPECT_TRUE(d["z"].isNull());
    EXPECT_EQ(d["s"], Value("h\u00e9\n"));
    EXPECT_EQ(d["a"], Value(Array{1, "2", Array{3}}));
    EXPECT_EQ(d["o"], Value(Dictionary{{"k", Dictionary{}}}));
}

TEST(JSONTest, IntegerLimits) {
    EXPECT_EQ(*parseJSON("-9223372036854775808"), Value(std::numeric_limits<std::int64_t>::min()));
    EXPECT_EQ(*parseJSON("9223372036854775807"), Value(std::numeric_limits<std::int64_t>::max()));
    // This is 2^64 - 1, too large for a signed 64-bit integer, so it becomes a real with some loss
    // of precision instead of wrapping to -1.
    auto big = parseJSON("18446744073709551615");
    ASSERT_TRUE(big);
    EXPECT_TRUE(big->isReal());
    EXPECT_DOUBLE_EQ(*big->asReal(), 18446744073709551615.0);
}

TEST(JSONTest, DuplicateKeysKeepTheLast) {
    EXPECT_EQ(*parseJSON(R"({"a":1,"a":2})"), Value(Dictionary{{"a", 2}}));
}

TEST(JSONTest, InvalidInputIsAnError) {
    // Among these are text after a complete value, a surrogate without its partner, a raw byte
    // that is not UTF-8 and a number too large for a double.
    const std::string_view bad[] = {
        "", "{", "[1,]", "nul", "{\"a\" 1}", "1 2", "'single'", "\"unterminated", "\"bad \xff utf8\"",
        "{\"a\":\"\\ud800\"}", "[1e999999999999]",
    };
    for (auto text : bad) {
        auto v = parseJSON(text);
        ASSERT_FALSE(v) << "accepted: " << text;
        EXPECT_EQ(v.error().domain, kCocoaErrorDomain);
        EXPECT_EQ(v.error().code, 3840);
    }
}

TEST(JSONTest, DeepNestingIsRefusedNotACrash) {
    // Recursion this deep could exhaust the stack, so the parser needs a depth limit. The second
    // input shows that the limit is not below 100.
    EXPECT_FALSE(parseJSON(std::string(200000, '[') + std::string(200000, ']')));
    std::string ok = std::string(100, '[') + std::string(100, ']');
    EXPECT_TRUE(parseJSON(ok));
}

TEST(JSONTest, CompactOutput) {
    Value v = Dictionary{{"b", Array{1, 2.5, true, Value(), "x"}}, {"a", Dictionary{}}, {"c", Array{}}};
    // Keys come out in sorted order, although "b" was given first.
    EXPECT_EQ(toJSON(v), R"({"a":{},"b":[1,2.5,true,null,"x"],"c":[]})");
    EXPECT_EQ(toJSON(Value("line\nbreak \"quoted\" \x01")), "\"line\\nbreak \\\"quoted\\\" \\u0001\"");
    EXPECT_EQ(toJSON(Value("h\u00e9")), "\"h\u00e9\"");
    // The ".0" keeps the number a real when it is read back.
    EXPECT_EQ(toJSON(Value(1.0)), "1.0");
    EXPECT_EQ(toJSON(Value(std::numeric_limits<double>::quiet_NaN())), "null");
}

TEST(JSONTest, InvalidUTF8IsReplacedNotThrown) {
    // The literal is split so that "b" is not taken as part of the hex escape. The expected bytes
    // are U+FFFD in UTF-8.
    EXPECT_EQ(toJSON(Value("a\xff" "b")), "\"a\xef\xbf\xbd" "b\"");
    // Keys are repaired like values, and a sequence cut short after two bytes gives one
    // replacement, not two.
    EXPECT_EQ(toJSON(Value(Dictionary{{"k\xc3", "\xe2\x82"}})), "{\"k\xef\xbf\xbd\":\"\xef\xbf\xbd\"}");
}

TEST(JSONTest, DataAndDates) {
    // Binary data is written as Base64 text and a date as a plain number, so neither reads back as
    // its own kind.
    EXPECT_EQ(toJSON(Value(Data{'f', 'o', 'o'})), "\"Zm9v\"");
    EXPECT_EQ(toJSON(Value(Date{1700000000.5})), "1700000000.5");
}

TEST(JSONTest, Options) {
    EXPECT_EQ(toJSON(Value("a/b")), "\"a/b\"");
    JSONWriteOptions escaped;
    escaped.escapeSlashes = true;
    EXPECT_EQ(toJSON(Value("a/b"), escaped), "\"a\\/b\"");
    JSONWriteOptions pretty;
    pretty.pretty = true;
    std::string out = toJSON(Value(Dictionary{{"a", Array{1}}}), pretty);
    // Only the presence of a line break is checked, leaving the exact layout open; parsing then
    // proves that the content is the same.
    EXPECT_NE(out.find('\n'), std::string::npos);
    EXPECT_EQ(*parseJSON(out), Value(Dictionary{{"a", Array{1}}}));
}

TEST(JSONTest, RoundTrip) {
    // 1e-5 has no exact binary form, so the writer must print enough digits to get the identical
    // double back.
    Value v = Dictionary{
        {"name", "server \u00e9\u4e2d"},
        {"port", 22},
        {"ratio", -0.25},
        {"on", false},
        {"list", Array{Dictionary{{"x", Array{}}}, Value(), 1e-5}},
    };
    auto back = parseJSON(toJSON(v));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, v);
}
