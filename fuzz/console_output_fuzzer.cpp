// Fuzzes a console's output path with what a remote or jump host may print: the same output
// split into chunks (sizes taken from the input's first bytes) must show the same bytes as when
// it arrives whole, a saved password is typed at most once, and the last-message extraction
// gives a bounded line without control characters.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "console/QMSConsoleOutputFilter.h"
#include "platform/foundation/Text.h"

namespace {

QMSConsoleOutputFilter makeFilter() {
    // Names that overlap on purpose: one user name ends another, an alias starts a host.
    QMSConsoleConfiguration c;
    c.host = "h";
    c.hostKeyAlias = "h-alias";
    c.username = "ice";
    c.password = "pw";
    c.title = "Prod";
    c.jumpHosts = {{"j", "jump", "alice", "Bastion"}, {"h", "h2", "lice", "Inner"}};
    return QMSConsoleOutputFilter::forConsole(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
    if (size < 4) return 0;
    const std::string_view sizes(reinterpret_cast<const char *>(data), 4);
    const std::string_view output(reinterpret_cast<const char *>(data) + 4, size - 4);

    QMSConsoleOutputFilter whole = makeFilter();
    std::string wholeView = whole.receive(output).view + whole.takePending();

    QMSConsoleOutputFilter chunked = makeFilter();
    std::string chunkedView;
    int answers = 0;
    size_t at = 0, turn = 0;
    while (at < output.size()) {
        size_t n = 1 + static_cast<unsigned char>(sizes[turn++ % sizes.size()]) % 64;
        auto r = chunked.receive(output.substr(at, n));
        chunkedView += r.view;
        if (r.answer) ++answers;
        at += n;
        // Now and then the output pauses: what was held back is shown unchanged.
        if (static_cast<unsigned char>(sizes[turn % sizes.size()]) == 0xff) chunkedView += chunked.takePending();
    }
    chunkedView += chunked.takePending();
    if (answers > 1) __builtin_trap();
    if (chunked.recentOutput().size() > QMSConsoleOutputFilter::kRecentOutputLimit) __builtin_trap();
    bool paused = false;
    for (char c : sizes) paused |= static_cast<unsigned char>(c) == 0xff;
    if (!paused && chunkedView != wholeView) __builtin_trap();

    if (auto message = QMSConsoleOutputFilter::lastConsoleMessage(output)) {
        if (message->empty() || !foundation::text::isValidUTF8(*message)) __builtin_trap();
        if (foundation::text::utf16Length(*message) > QMSConsoleOutputFilter::kMessageLimit) __builtin_trap();
        for (unsigned char c : *message)
            if (c < 0x20 || c == 0x7f) __builtin_trap();
    }
    return 0;
}
