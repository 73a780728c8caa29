// The log viewer page on a full ring: 50 appends followed by one rebuild (the coalesced reload
// of a page that follows the log, after the appends' notifications), and one search keystroke over 2000 entries (a full refilter
// and a sort by level). Targets: at most 1 ms and 5 ms.

#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "LogBenchHome.h"
#include "logviews/QMSLogViewController.h"
#include "model/QMSLog.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/RunLoop.h"

namespace {

void logTypical(int i) {
    switch (i % 4) {
    case 0: QMS_LOG_INFO("connection=\"Office\" type=\"SSH\" event=ssh_hop_connecting port=%d", 22); break;
    case 1: QMS_LOG_INFO("Transparent Proxy flow flow=F%d protocol=TCP event=\"rule decision\" app=Safari target_endpoint=example.com:443 rule=Work action=PROXY proxy=Office occurred_ms=1", i); break;
    case 2: QMS_LOG_WARN("keepalive missed count=%d", i % 5); break;
    default: QMS_LOG_DEBUG("DNS 查询 done domain=a%d.example record=A route=proxy", i); break;
    }
}

struct Page {
    std::shared_ptr<appkit::Window> window = appkit::Window::make({0, 0, 920, 715});
    std::shared_ptr<QMSLogViewController> page = QMSLogViewController::make();
    Page() {
        for (int i = 0; i < 2000; ++i) logTypical(i);
        window->setContentView(page->view());
        window->makeKeyAndOrderFront();
        page->reloadLogs();
    }
};

void BM_FiftyAppendsThenOneRebuild(benchmark::State &state) {
    Page p;
    int i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int k = 0; k < 50; ++k) logTypical(i++);
        // The appends' notifications reach the main thread before the page's coalesced rebuild,
        // as in the application (they are what schedules it); the logging core makes each
        // entry's shared record as it posts them.
        while (foundation::RunLoop::main().runOnce()) {
        }
        state.ResumeTiming();
        p.page->reloadLogs();
    }
    state.SetLabel("rebuild after 50 appends, ring full");
}
BENCHMARK(BM_FiftyAppendsThenOneRebuild)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_SearchKeystrokeSortedByLevel(benchmark::State &state) {
    Page p;
    p.page->tableView->setSortDescriptors({{"level", false}});
    const std::string texts[] = {"e", "ex", "exa", "exam", "examp", "exampl", "example"};
    size_t n = 0;
    for (auto _ : state) {
        // One keystroke: the search text changes, the page refilters all 2000 and sorts.
        p.page->searchField->setStringValue(texts[n++ % 7]);
        p.page->reloadLogs();
    }
    state.SetLabel("refilter 2000 entries + level sort");
}
BENCHMARK(BM_SearchKeystrokeSortedByLevel)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char **argv) {
    // Entries are handed over at once under a manual clock; the page is driven directly.
    return QMSRunBenchmarksInThrowAwayHome(argc, argv, "tallowgate-logview-bench");
}
