#pragma once
// Stable multi-column sorting of table entries by the table's sort descriptors.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/appkit/TableView.h"
#include "platform/foundation/Value.h"

// The order of count entries (input positions) sorted by descriptors, the first descriptor whose
// values differ deciding. value(i, key) gives entry i's sort value for a key: a number, a text, or
// null (counted as the empty text); it is asked once per entry and descriptor. Two numbers compare
// numerically, anything else by the text forms in the file-manager order (case-insensitive, digit
// runs by their value). Equal entries keep their input order in either direction. With no
// descriptors, or fewer than two entries, the order is the input order.
std::vector<size_t> QMSSortedTableOrder(size_t count, const std::vector<appkit::SortDescriptor> &descriptors,
                                        const std::function<foundation::Value(size_t index, const std::string &key)> &value);

// entries sorted as QMSSortedTableOrder says; value(entry, key) gives an entry's sort value.
template <class Entry, class ValueFunction>
std::vector<Entry> QMSSortedTableEntries(const std::vector<Entry> &entries,
                                         const std::vector<appkit::SortDescriptor> &descriptors,
                                         ValueFunction &&value) {
    if (descriptors.empty() || entries.size() < 2) return entries;
    auto order = QMSSortedTableOrder(entries.size(), descriptors,
                                     [&](size_t i, const std::string &key) { return value(entries[i], key); });
    std::vector<Entry> sorted;
    sorted.reserve(entries.size());
    for (size_t i : order) sorted.push_back(entries[i]);
    return sorted;
}
