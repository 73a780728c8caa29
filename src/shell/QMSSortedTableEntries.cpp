/*
 * Sorting here yields a permutation of row positions; the rows themselves are never moved. Each
 * row's values are fetched and turned into keys up front, so the sort compares ready-made keys and
 * the value callback does not run during it.
 */
#include "shell/QMSSortedTableEntries.h"

#include <algorithm>
#include <numeric>

#include "platform/foundation/Format.h"
#include "platform/foundation/Text.h"

namespace {

// One entry's value for one descriptor, with its text form made once.
struct SortKey {
    bool isNumber = false;
    bool isInteger = false;
    std::int64_t integer = 0;
    double number = 0;
    std::string text;
};

SortKey sortKey(const foundation::Value &v) {
    SortKey k;
    if (v.isInteger() || v.isBool()) {
        k.isNumber = k.isInteger = true;
        k.integer = v.integerValue();
        k.number = double(k.integer);
        k.text = std::to_string(k.integer);
    } else if (v.isReal()) {
        k.isNumber = true;
        k.number = *v.asReal();
        // "%g" keeps six significant digits, so 1234567.0 reads "1.23457e+06"; this form matters
        // only against a text, as two numbers compare by value.
        k.text = foundation::QMSFormat("%g", k.number);
    } else if (v.isString()) {
        k.text = *v.asString();
    }
    return k;
}

int compareKeys(const SortKey &a, const SortKey &b) {
    if (a.isNumber && b.isNumber) {
        // Integers are compared as integers because a double merges neighbours above 2^53.
        if (a.isInteger && b.isInteger) return a.integer < b.integer ? -1 : a.integer > b.integer ? 1 : 0;
        return a.number < b.number ? -1 : a.number > b.number ? 1 : 0;
    }
    return foundation::text::localizedStandardCompare(a.text, b.text);
}

}  // namespace

std::vector<size_t> QMSSortedTableOrder(size_t count, const std::vector<appkit::SortDescriptor> &descriptors,
                                        const std::function<foundation::Value(size_t, const std::string &)> &value) {
    std::vector<size_t> order(count);
    std::iota(order.begin(), order.end(), size_t(0));
    if (descriptors.empty() || count < 2) return order;

    const size_t columns = descriptors.size();
    std::vector<SortKey> keys(count * columns);
    // Keys lie row by row: with 3 descriptors, row 2's second key is at 2 * 3 + 1 = 7.
    for (size_t i = 0; i < count; ++i)
        for (size_t d = 0; d < columns; ++d) keys[i * columns + d] = sortKey(value(i, descriptors[d].key));

    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        for (size_t d = 0; d < columns; ++d) {
            int c = compareKeys(keys[a * columns + d], keys[b * columns + d]);
            // Descending flips the test, not the finished order, so ties still fall through to
            // false and stay stable.
            if (c != 0) return descriptors[d].ascending ? c < 0 : c > 0;
        }
        return false;
    });
    return order;
}
