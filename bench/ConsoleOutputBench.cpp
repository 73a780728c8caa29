// Console output path: the cost of the prompt rewriting on the way into the terminal emulator
// must stay under 10 % of feeding the emulator alone. Both benchmarks feed the same 4 KiB chunks
// of coloured listing output (the size a pseudo-terminal read delivers) into a console-sized
// terminal view; the second passes each chunk through a console's output filter first (a saved
// password still waiting, a host alias, two jump hosts), as a remote console does while it signs
// in. Compare the two times per chunk.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "console/QMSConsoleOutputFilter.h"
#include "platform/appkit/TerminalView.h"

namespace {

std::vector<std::string> listingChunks() {
    std::string output;
    for (int i = 0; output.size() < 64 * 1024; ++i)
        output += "-rw-r--r-- 1 alice staff " + std::to_string(1000 + i * 37) + " Dec 14 18:00 \x1b[01;34mfolder-" +
                  std::to_string(i) + "\x1b[0m  \x1b[01;32mscript-" + std::to_string(i) + ".sh\x1b[0m notes.txt\r\n";
    std::vector<std::string> chunks;
    for (size_t at = 0; at < output.size(); at += 4096) chunks.push_back(output.substr(at, 4096));
    return chunks;
}

QMSConsoleOutputFilter signingInFilter() {
    QMSConsoleConfiguration c;
    c.host = "10.0.0.5";
    c.hostKeyAlias = "tg-7F3A";
    c.username = "alice";
    c.password = "pw";
    c.title = "Production";
    c.jumpHosts = {{"tg-j1", "bastion.example", "bob", "Bastion"}, {"tg-j2", "inner.example", "carol", "Inner"}};
    return QMSConsoleOutputFilter::forConsole(c);
}

void BM_FeedTerminalDirectly(benchmark::State &state) {
    const auto chunks = listingChunks();
    appkit::TerminalView view({0, 0, 860, 540});
    size_t i = 0;
    for (auto _ : state) view.feed(chunks[i++ % chunks.size()]);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * 4096);
}

void BM_FeedTerminalThroughRewriting(benchmark::State &state) {
    const auto chunks = listingChunks();
    appkit::TerminalView view({0, 0, 860, 540});
    QMSConsoleOutputFilter filter = signingInFilter();
    size_t i = 0;
    for (auto _ : state) {
        auto result = filter.receive(chunks[i++ % chunks.size()]);
        benchmark::DoNotOptimize(result.answer);
        view.feed(result.view);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * 4096);
}

}  // namespace

BENCHMARK(BM_FeedTerminalDirectly);
BENCHMARK(BM_FeedTerminalThroughRewriting);
BENCHMARK_MAIN();
