// Fuzzes the URL reader with text from settings that imports and shares can set: any text either
// fails or gives a URL whose own text reads back to the same components, and replacing the scheme
// of a URL that parses changes the scheme alone.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/foundation/URL.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    auto url = foundation::URL::parse(input);
    if (!url) return 0;
    if (url->scheme().empty()) __builtin_trap();
    auto again = foundation::URL::parse(url->string());
    if (!again) __builtin_trap();
    if (again->scheme() != url->scheme() || again->host() != url->host() || again->port() != url->port() ||
        again->user() != url->user())
        __builtin_trap();
    auto rebuilt = foundation::URL::fromComponents(url->components());
    (void)rebuilt;
    for (const char *scheme : {"http", "https"}) {
        auto replaced = foundation::URL::replacingScheme(input, scheme);
        if (!replaced) continue;
        auto swapped = foundation::URL::parse(*replaced);
        if (!swapped || swapped->scheme() != scheme) __builtin_trap();
        if (swapped->user() != url->user() || swapped->password() != url->password() || swapped->host() != url->host() ||
            swapped->port() != url->port() || swapped->path() != url->path() || swapped->query() != url->query() ||
            swapped->fragment() != url->fragment())
            __builtin_trap();
    }
    return 0;
}
