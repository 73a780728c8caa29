// The connections pane's main-thread cost of a burst of status changes: a tree of 500 connections
// in 20 folders, 1,000 applied status changes (each one's error-toast check) and the one
// coalesced refresh that reloads and lays out the visible rows. The figure to hold: at most 20 ms.
// Arguments: 0 the toast checks alone, 1 the whole burst; then one in how many changes fails.

#include <string>

#include <benchmark/benchmark.h>

#include "connections/QMSConnectionViewController.h"
#include "platform/appkit/Window.h"

using foundation::Array;
using foundation::Dictionary;

namespace {

class BenchPane : public QMSConnectionViewController {
public:
    const void *proxyServiceObject() const override { return this; }
};

void BM_StatusBurst(benchmark::State &state) {
    auto root = QMSConnections::init();
    auto section = QMSConnection::initWithName("Local Forwards", ConnectionTypeContainer);
    std::vector<QMSConnection::Pointer> records;
    Array layout;
    for (int folder = 0; folder < 20; ++folder) {
        Array members;
        for (int i = 0; i < 25; ++i) {
            std::string uuid = "C" + std::to_string(folder * 25 + i);
            auto record = QMSConnection::initWithName("connection " + uuid, ConnectionTypeLocalForward);
            record->setConnectionConfig(Dictionary{{"UUID", uuid}, {"localPort", std::int64_t(10000 + folder * 25 + i)}});
            record->setParent(section);
            records.push_back(record);
            members.push_back(uuid);
        }
        layout.push_back(Dictionary{{"kind", "folder"}, {"id", "F" + std::to_string(folder)}, {"name", "Folder " + std::to_string(folder)},
                                    {"children", members}});
    }
    section->setConnectionConfig(Dictionary{{"folderSectionType", std::int64_t(1)}, {"folderLayoutV1", layout}});
    section->setChildren(records);
    section->setParent(root);
    root->setChildren({section});

    auto pane = QMSConnectionViewController::make<BenchPane>();
    pane->setRootContents(root);
    auto window = appkit::Window::make({0, 0, 900, 700});
    pane->setPrefsWindow(window);
    window->setContentView(pane->view());
    window->makeKeyAndOrderFront();
    pane->setIndependentGroup(ConnectionTypeLocalForward, true);
    auto outline = pane->groupOutlineViews->at(ConnectionTypeLocalForward);
    for (auto &[id, folder] : pane->listFoldersByID) outline->expandItem(folder);
    pane->view()->layoutSubtreeIfNeeded();

    int round = 0;
    for (auto _ : state) {
        ++round;
        for (int i = 0; i < 1000; ++i) {
            auto &record = records[size_t(i % 500)];
            // Connections mostly connect; a few fail with a new message every burst (their toasts).
            bool failing = (i + round) % state.range(1) == 0;
            record->connectionStatus()->setCurrentStatus(failing ? ConnectionStatusError : ConnectionStatusConnected);
            if (failing) record->setStatusForKey(ConnectionStatusKey::message, "refused " + std::to_string(round));
            root->setStatusUpdated(true);
        }
        if (state.range(0) == 0) continue;
        pane->refreshConnectionStatusesAfterCoalescing();
        pane->view()->layoutSubtreeIfNeeded();
    }
    // The refreshes queued by the bursts have run already; their timers die with the pane.
}
BENCHMARK(BM_StatusBurst)->Args({0, 50})->Args({1, 50})->Args({1, 7})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
