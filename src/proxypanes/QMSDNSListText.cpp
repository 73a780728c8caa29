/*
 * Turns typed text into stored lists by cutting it into pieces, normalising each one and keeping
 * it only if a set of lower-case keys accepts it. Results therefore stay in typing order. The
 * pieces are views into the caller's text, copied into strings before being stored.
 */
#include "proxypanes/QMSDNSListText.h"

#include <set>
#include <string>
#include <vector>

#include "platform/foundation/Text.h"

namespace text = foundation::text;

namespace {

// The pieces of text between any of the separators (empty pieces included).
std::vector<std::string_view> splitAtAny(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (;;) {
        size_t end = text.find_first_of(separators, start);
        pieces.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return pieces;
        // After a trailing separator, start equals the text's length, which substr still accepts,
        // so "a," gives "a" and "".
        start = end + 1;
    }
}

}  // namespace

foundation::Array QMSDNSServersFromText(std::string_view typed) {
    foundation::Array servers;
    std::set<std::string> taken;
    for (std::string_view piece : splitAtAny(typed, ",")) {
        std::string server = text::trim(piece);
        // "NS1,ns1" keeps only "NS1"; "a,," keeps "a" and a single "".
        if (taken.insert(text::lowercase(server)).second) servers.push_back(foundation::Value(server));
    }
    return servers;
}

foundation::Array QMSDNSPatternsFromText(std::string_view typed) {
    foundation::Array patterns;
    std::set<std::string> taken;
    for (std::string_view piece : splitAtAny(typed, ";,\n")) {
        std::string pattern = text::lowercase(text::trim(piece));
        while (!pattern.empty() && pattern.back() == '.') pattern.pop_back();
        // Tested after the dots are gone, so "." is dropped and "a.com.,A.com" stores one "a.com".
        if (!pattern.empty() && taken.insert(pattern).second) patterns.push_back(foundation::Value(pattern));
    }
    return patterns;
}
