/*
 * Splits user text into list items in two ways. The strict splitter works line by line and rejects
 * the whole text when a separator has nothing beside it, so the caller can tell bad input from an
 * empty list. The lenient one treats line breaks as ordinary separators and drops what is empty.
 */
#include "proxypanes/QMSRuleValues.h"

#include "platform/foundation/Text.h"

namespace {

// Spaces inside the text stay: "  a b\t" has its first kept character at 2 and its last at 4,
// giving "a b".
std::string trimSpacesAndTabs(const std::string &text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::optional<std::vector<std::string>> QMSRuleValues(const std::string &text) {
    std::vector<std::string> items;
    // Blank input must leave here as an empty list, which is a valid result and differs from
    // nullopt.
    if (foundation::text::trim(text).empty()) return items;
    size_t start = 0;
    // The last line sets end to the text's size, so start moves one past it and the loop stops. A
    // "\r\n" pair yields an extra empty line, which is skipped.
    while (start <= text.size()) {
        size_t end = text.find_first_of("\n\r", start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        if (!trimSpacesAndTabs(line).empty()) {
            size_t from = 0;
            while (true) {
                const size_t cut = line.find_first_of(",;", from);
                std::string piece = trimSpacesAndTabs(line.substr(from, cut == std::string::npos ? std::string::npos : cut - from));
                // "a, b;c" gives three items, while "a,,b" and "a," both reach an empty piece and
                // discard the items already collected.
                if (piece.empty()) return std::nullopt;
                items.push_back(std::move(piece));
                if (cut == std::string::npos) break;
                from = cut + 1;
            }
        }
        start = end + 1;
    }
    return items;
}

std::vector<std::string> QMSApplicationListItems(const std::string &text) {
    std::vector<std::string> items;
    size_t from = 0;
    while (from <= text.size()) {
        size_t cut = text.find_first_of(",;\n\r", from);
        if (cut == std::string::npos) cut = text.size();
        std::string piece = foundation::text::trim(text.substr(from, cut - from));
        // For "a, *;;b" the result is a and b.
        if (!piece.empty() && piece != "*") items.push_back(std::move(piece));
        from = cut + 1;
    }
    return items;
}
