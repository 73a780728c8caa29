// The related-logs panel of a forward's details over a full ring of 2000 entries, half of them
// about the shown forward (so the list is capped at 300): one full rebuild (the walk, the sort,
// the table reload, selection and scroll) and one live append into a table sorted by level (the
// notification's delivery, the sorted insertion of 301 entries and the one-row table update).
// Targets: at most 2 ms and 0.5 ms.

#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "LogBenchHome.h"
#include "connections/QMSConnectionViewController.h"
#include "model/QMSLog.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/RunLoop.h"

namespace {

class BenchPane : public QMSConnectionViewController {
public:
    const void *proxyServiceObject() const override { return this; }
};

const char *const kLevels[] = {"DEBUG", "INFO", "WARN", "ERROR"};

void drainMainQueue() {
    while (foundation::RunLoop::main().runOnce()) {
    }
}

// A window showing a local forward's details, the ring full: every other entry is the forward's.
struct ShownForward {
    QMSConnections::Pointer root = QMSConnections::init();
    QMSConnection::Pointer forward = QMSConnection::initWithName("Office", ConnectionTypeLocalForward);
    std::shared_ptr<BenchPane> pane = QMSConnectionViewController::make<BenchPane>();
    std::shared_ptr<appkit::Window> window = appkit::Window::make({0, 0, 1000, 800});
    int logged = 0;

    ShownForward() {
        auto section = QMSConnection::initWithName("Local Forwards", ConnectionTypeContainer);
        forward->setConnectionConfig(foundation::Dictionary{{"UUID", "F1"}, {"localPort", std::int64_t(8080)}});
        forward->setParent(section);
        section->setChildren({forward});
        section->setParent(root);
        root->setChildren({section});
        for (int i = 0; i < 2000; ++i) logOne();
        drainMainQueue();
        pane->setRootContents(root);
        pane->setPrefsWindow(window);
        window->setContentView(pane->view());
        window->makeKeyAndOrderFront();
        pane->selectConnection(forward);
        window->layoutIfNeeded();
    }
    // One entry: the forward's own line, or another connection's.
    void logOne() {
        const int i = logged++;
        const std::string context = i % 2 ? forward->logContext() : std::string("connection=\"Office 2\" type=\"Local Forward\"");
        QMSLogMessage(kLevels[i % 4], "QMSTunnel.cpp", 1, "forwardDidChange",
                      context + " event=forward_bytes count=" + std::to_string(i) + " peer=remote note=steady traffic");
    }
};

void BM_FullRebuild(benchmark::State &state) {
    ShownForward shown;
    for (auto _ : state) shown.pane->reloadDetailLogs();
    if (shown.pane->relatedLogs.entries().size() != 300) state.SkipWithError("the list does not hold 300 entries");
    state.SetLabel("2000-entry ring, 300 listed");
}
BENCHMARK(BM_FullRebuild)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_SortedLiveAppend(benchmark::State &state) {
    ShownForward shown;
    auto table = shown.pane->detailLogTableView.lock();
    table->setSortDescriptors({{"level", true}});
    for (auto _ : state) {
        state.PauseTiming();
        // A related entry: the notification is posted to the main queue with the log call.
        if (shown.logged % 2 == 0) shown.logOne();
        shown.logOne();
        state.ResumeTiming();
        drainMainQueue();
    }
    if (shown.pane->relatedLogs.entries().size() != 300) state.SkipWithError("the list does not hold 300 entries");
    state.SetLabel("sorted by level, list full");
}
BENCHMARK(BM_SortedLiveAppend)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

int main(int argc, char **argv) {
    return QMSRunBenchmarksInThrowAwayHome(argc, argv, "tallowgate-related-logs-bench");
}
