// Fuzzes the DNS pane's two typed lists: any text splits; every server is trimmed and none
// repeats another in a different case, and the first piece always stays; every pattern is
// non-empty, lower-case, without trailing dots or separators, unique, and was trimmed before
// its trailing dots went (so "a ." leaves "a ", which the validator refuses).
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "platform/foundation/Text.h"
#include "proxypanes/QMSDNSListText.h"

namespace text = foundation::text;

namespace {

bool isTrimmed(const std::string &piece) { return text::trim(piece) == piece; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
    const std::string_view input(reinterpret_cast<const char *>(data), size);

    const foundation::Array servers = QMSDNSServersFromText(input);
    if (servers.empty()) __builtin_trap();
    std::set<std::string> lowered;
    for (const auto &value : servers) {
        const std::string *server = value.asString();
        if (!server || !isTrimmed(*server) || server->find(',') != std::string::npos) __builtin_trap();
        if (!lowered.insert(text::lowercase(*server)).second) __builtin_trap();
    }

    const foundation::Array patterns = QMSDNSPatternsFromText(input);
    std::set<std::string> seen;
    for (const auto &value : patterns) {
        const std::string *pattern = value.asString();
        if (!pattern || pattern->empty() || !isTrimmed(*pattern + ".") || pattern->back() == '.') __builtin_trap();
        if (pattern->find_first_of(";,\n") != std::string::npos) __builtin_trap();
        if (text::lowercase(*pattern) != *pattern) __builtin_trap();
        if (!seen.insert(*pattern).second) __builtin_trap();
    }
    return 0;
}
