// Throughput of the logging call with typical messages: formatting, redaction, level inference,
// the ring and the hand-over to the log-file queue. The main thread runs the main run loop, as in
// the application, so the per-entry notifications are delivered while the callers log.
// The figure to keep: one thread writes at least 106k entries a second (items_per_second of the
// threads:1 run) on a quiet machine.

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "model/QMSLog.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/RunLoop.h"

namespace {

void logTypicalMessage(std::uint64_t i) {
    const char *context = "connection=\"Office VPN\" type=\"socks\"";
    switch (i % 6) {
    case 0: QMS_LOG_INFO("%@ event=ssh_hop_connecting host=db.internal.example port=%d", context, 22); break;
    case 1: QMS_LOG_DEBUG("%@ event=forwarding_summary bytes_in=%llu bytes_out=%llu", context, i * 1000ull, i * 7ull); break;
    case 2: QMS_LOG_WARN("%@ keepalive missed count=%d ssh_endpoint=10.1.2.3:22 peer=192.168.7.9", context, int(i % 5)); break;
    case 3: QMS_LOG_INFO("%@ loaded identity ~/.ssh/id_ed25519 for user alice@example.com", context); break;
    case 4: QMS_LOG_DEBUG("%@ password=%@ token=%@ applied", context, "hunter2", "abc123"); break;
    default: QMS_LOG_INFO("%@ uuid=3f2504e0-4f89-41d3-9a0c-0305e82c3301 status=%d", context, 3); break;
    }
}

void BM_QMSLog(benchmark::State &state) {
    std::uint64_t i = std::uint64_t(state.thread_index()) << 32;
    for (auto _ : state) logTypicalMessage(i++);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(state.threads() == 1 ? "entries; one thread needs >= 106k/s" : "entries");
}
BENCHMARK(BM_QMSLog)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char **argv) {
    // Log into a throw-away home, never the user's.
    char folder[] = "/tmp/tallowgate-log-bench-XXXXXX";
    if (!::mkdtemp(folder)) return 1;
    ::setenv("HOME", folder, 1);
    ::setenv("XDG_DATA_HOME", folder, 1);
    benchmark::Initialize(&argc, argv);
    QMSPrepareLogging();
    std::thread runner([] {
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        foundation::DispatchQueue::main().async([] { foundation::RunLoop::main().stop(); });
    });
    foundation::RunLoop::main().run();
    runner.join();
    std::string cleanup = std::string("rm -rf '") + folder + "'";
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
