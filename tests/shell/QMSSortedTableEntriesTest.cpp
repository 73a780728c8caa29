/*
 * Checks the order QMSSortedTableEntries gives to small row lists. Each test tags its rows with an
 * id, and sorted() runs the function with a value callback and returns only the ids, so an
 * expectation reads as the list of input rows in their new order. The optional counter in that
 * callback lets the last test measure how often values are fetched.
 */
#include "shell/QMSSortedTableEntries.h"

#include <gtest/gtest.h>

using appkit::SortDescriptor;
using foundation::Value;

namespace {

struct Row {
    std::string name;
    Value size;  // a number, a text or null
    int id = 0;
};

std::vector<int> ids(const std::vector<Row> &rows) {
    std::vector<int> out;
    for (const auto &r : rows) out.push_back(r.id);
    return out;
}

std::vector<int> sorted(const std::vector<Row> &rows, std::vector<SortDescriptor> descriptors, int *calls = nullptr) {
    return ids(QMSSortedTableEntries(rows, descriptors, [&](const Row &r, const std::string &key) {
        if (calls) ++*calls;
        return key == "name" ? Value(r.name) : key == "size" ? r.size : Value();
    }));
}

TEST(QMSSortedTableEntriesTest, TextsSortCaseInsensitivelyWithDigitRunsByValue) {
    // The process runs without a language (C/POSIX) here: the order must still ignore case.
    std::vector<Row> rows{{"file 10", {}, 1}, {"File 9", {}, 2}, {"apple", {}, 3}, {"Banana", {}, 4}, {"", {}, 5}};
    EXPECT_EQ(sorted(rows, {{"name", true}}), (std::vector<int>{5, 3, 4, 2, 1}));
    EXPECT_EQ(sorted(rows, {{"name", false}}), (std::vector<int>{1, 2, 4, 3, 5}));
}

TEST(QMSSortedTableEntriesTest, NumbersCompareNumericallyAndMixedValuesByText) {
    // Against "3" the numbers compare as text with digit runs by value: "2.5" < "3" < "9" < "10".
    // That agrees with the numeric order, so the mixed list has one consistent order.
    std::vector<Row> rows{{"", Value(10), 1}, {"", Value(9), 2}, {"", Value(std::int64_t(INT64_MAX)), 3},
                          {"", Value(2.5), 4}, {"", Value("3"), 5}, {"", Value(), 6}};
    // 10 > 9 as numbers; the text "3" and the null (empty text) sort by text forms against numbers.
    EXPECT_EQ(sorted(rows, {{"size", true}}), (std::vector<int>{6, 4, 5, 2, 1, 3}));
}

TEST(QMSSortedTableEntriesTest, TiesKeepInputOrderInBothDirectionsAndLaterDescriptorsDecide) {
    std::vector<Row> rows{{"b", Value(1), 1}, {"a", Value(2), 2}, {"b", Value(1), 3}, {"a", Value(1), 4}, {"b", Value(2), 5}};
    EXPECT_EQ(sorted(rows, {{"name", true}}), (std::vector<int>{2, 4, 1, 3, 5}));
    // Descending flips the names but not the ties: the "b" rows stay 1, 3, 5, where reversing an
    // ascending result would give 5, 3, 1.
    EXPECT_EQ(sorted(rows, {{"name", false}}), (std::vector<int>{1, 3, 5, 2, 4}));
    EXPECT_EQ(sorted(rows, {{"name", true}, {"size", false}}), (std::vector<int>{2, 4, 5, 1, 3}));
    // The callback returns a null Value for an unknown key, so all rows tie and keep their input
    // order.
    EXPECT_EQ(sorted(rows, {{"unknown", false}}), (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(QMSSortedTableEntriesTest, EachValueIsAskedOnceAndTrivialInputsComeBackUnchanged) {
    std::vector<Row> rows;
    // 37 and 300 share no factor, so the 300 names are distinct, while i % 7 leaves many equal
    // sizes for the name to decide.
    for (int i = 0; i < 300; ++i) rows.push_back({"n" + std::to_string((i * 37) % 300), Value(i % 7), i});
    int calls = 0;
    sorted(rows, {{"size", true}, {"name", false}}, &calls);
    // 300 rows times 2 keys; fetching inside the comparisons would give far more.
    EXPECT_EQ(calls, 600);

    calls = 0;
    EXPECT_EQ(sorted(rows, {}, &calls).size(), 300u);
    EXPECT_EQ(sorted({rows[5]}, {{"name", true}}, &calls), std::vector<int>{5});
    EXPECT_EQ(calls, 0);
}

}  // namespace
