// The traffic monitor's core on the manual clock: rates, histories and gaps for proxies and
// connections, snapshots shared between views, the shell's factory, the language refresh, the
// full-screen title of a pinned panel, and the byte formatting.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "PinnedTrafficPanel.h"
#include "logviews/QMSTrafficMonitor.h"
#include "model/QMSConnection.h"
#include "model/QMSConnectionStatus.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/Screen.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Process.h"
#include "platform/appkit/WindowRenderer.h"
#include "support/AppKitDriver.h"
#include "support/GoldenImage.h"
#include "support/PeerProcess.h"
#include "support/WaitFor.h"

using namespace appkit;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

// Feeds the traffic monitor made-up counters and moves time by hand, so every rate, gap and total
// can be worked out exactly. A test puts values in the fake proxy source or fake runner, shows a
// view to take its first sample, advances the clock, then refreshes the view or runs the main loop
// and checks what it holds. The proxy source and the snapshot table are global, so the fixture
// installs and clears them around each test. Some tests also start real child processes, whose
// output arrives in real time while the manual clock stands still.
class FakeProxySource : public QMSTrafficProxySource {
public:
    bool running = true;
    Array flows;
    std::map<std::string, Dictionary> totals;
    bool isRunning() const override { return running; }
    Array monitoredFlows() const override { return flows; }
    // An id without totals gives an empty dictionary. The lookup uses find because the method is
    // const and must not add an entry for an id that was merely asked about.
    Dictionary trafficTotalsForProxyID(const std::string &id) const override {
        auto it = totals.find(id);
        return it == totals.end() ? Dictionary{} : it->second;
    }
    // An open, connected flow through id seen now (the flow monitor's row).
    void inUse(const std::string &id) {
        // wallTime counts in seconds while the row's field is in milliseconds, hence the factor of
        // 1000.
        const double nowMs = foundation::wallTime() * 1000;
        // This replaces the whole list, so one proxy at most is in use at a time. Call it again
        // after moving the clock to keep the row's time current.
        flows = {Value(Dictionary{{"proxyID", Value(id)}, {"status", Value("connected")}, {"seenAtMs", Value(nowMs)}})};
    }
};

// Stands in for the process behind a connection. With precise set, the view takes its bytes
// straight from these counters; with it cleared, the view counts the ssh process through a helper
// instead. A changed generation marks a new session.
class FakeRunner : public QMSIdleConnectionRunner {
public:
    bool precise = true;
    // The generation starts at 1 and stays there unless a test changes it, so ordinary refreshes
    // belong to one session.
    std::uint64_t received = 0, sent = 0, generation = 1;
    bool usesPreciseTrafficCounters() const override { return precise; }
    std::uint64_t receivedPayloadBytes() const override { return received; }
    std::uint64_t sentPayloadBytes() const override { return sent; }
    std::uint64_t trafficSessionGeneration() const override { return generation; }
};

// Shared setup for the monitor tests. It owns the fakes and the windows, and its helpers build
// connections in the state that a sampling view needs.
class TrafficMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        QMSTrafficProxySource::setShared(source);
        // Snapshots outlive the views that wrote them, so a history left by an earlier test with
        // the same proxy or connection would otherwise be restored here.
        QMSTrafficSnapshots().clear();
    }
    void TearDown() override {
        // The global pointer is dropped so that it does not keep this fixture's source in use for
        // the next test.
        QMSTrafficProxySource::setShared(nullptr);
        QMSTrafficSnapshots().clear();
    }
    // Puts the view in a window, which is what starts its monitoring: the tests read a first
    // sample straight after this call. Counters meant for that sample must therefore be set before
    // it.
    std::shared_ptr<Window> show(const std::shared_ptr<View> &view) {
        auto window = Window::make({0, 0, 400, 160});
        window->setContentView(View::make({0, 0, 400, 160}));
        window->contentView()->addSubview(view);
        // The fixture keeps the window, so a view stays on screen even when the caller ignores the
        // result. To take a view off screen, a test has to remove it from its superview.
        windows.push_back(window);
        return window;
    }
    // Builds a connected record named "office", the text the full-screen title is later checked
    // against. Pass another uuid when one test needs several separate connections.
    QMSConnection::Pointer connection(ConnectionType type, const std::shared_ptr<FakeRunner> &runner, const std::string &uuid = "U-1") {
        auto c = QMSConnection::makeRecord("office", type, Dictionary{{"UUID", Value(uuid)}});
        c->setConnectionProcess(runner);
        c->setStatus(ConnectionStatusConnected);
        return c;
    }
    // A local forward of the external runner whose ssh is the given process (counted per process).
    QMSConnection::Pointer externalRunnerConnection(const foundation::Process &ssh) {
        auto runner = std::make_shared<FakeRunner>();
        runner->precise = false;
        auto c = connection(ConnectionTypeLocalForward, runner);
        c->setStatusForKey(ConnectionStatusKey::SPID, Value(std::int64_t(ssh.pid())));
        return c;
    }
    void tick(foundation::ManualClock &clock, double seconds = 1) {
        clock.advance(seconds);
        foundation::RunLoop::main().runOnce();
    }
    // Members are destroyed in reverse order, so the windows and their views go first, while the
    // clock and the toolkit scope they may use still exist.
    appkit_test::AppKitScope scope;
    foundation::ManualClockScope clock;
    std::shared_ptr<FakeProxySource> source = std::make_shared<FakeProxySource>();
    std::vector<std::shared_ptr<Window>> windows;
};

// The fallback of -1 cannot be mistaken for a real rate, so a gap marker in the history fails a
// comparison instead of passing as 0.
double rate(const Value &v) { return v.doubleValue(-1); }

// Follows one proxy history through a normal rate, a long silence, a reset of the totals and the
// size limit. The steps build on each other, so the expected sizes are running counts.
TEST_F(TrafficMonitorTest, ProxyRatesGapsAndCountersGoingBack) {
    source->inUse("p1");
    source->totals["p1"] = Dictionary{{"down", Value(std::int64_t(1000))}, {"up", Value(std::int64_t(100))}};
    auto monitor = QMSLiveTrafficMonitorView::make(nullptr, "p1", false);
    show(monitor);
    EXPECT_TRUE(monitor->hasSample());
    EXPECT_TRUE(monitor->downloadRates().empty()) << "a first sample gives totals, no rate";
    EXPECT_EQ(monitor->totalBytesIn(), 1000u);

    (*clock).advance(1);
    source->inUse("p1");
    source->totals["p1"] = Dictionary{{"down", Value(std::int64_t(3000))}, {"up", Value(std::int64_t(600))}};
    monitor->refreshConnectionState();
    ASSERT_EQ(monitor->downloadRates().size(), 1u);
    // Down went from 1000 to 3000 and up from 100 to 600 in one second, giving 2000 and 500 bytes
    // per second.
    EXPECT_DOUBLE_EQ(rate(monitor->downloadRates()[0]), 2000);
    EXPECT_DOUBLE_EQ(rate(monitor->uploadRates()[0]), 500);

    // 5.3 s without a sample: ceil(5.3) - 1 gap markers, then a first sample again.
    (*clock).advance(5.3);
    source->inUse("p1");
    monitor->refreshConnectionState();
    // One rate plus five markers makes 6. The sample after the silence adds no entry of its own,
    // because it only becomes the base for the next rate.
    ASSERT_EQ(monitor->downloadRates().size(), 6u);
    for (size_t i = 1; i < 6; ++i) EXPECT_TRUE(monitor->downloadRates()[i].isNull()) << i;

    // The service cleared its totals: one gap, no negative rate.
    (*clock).advance(1);
    source->inUse("p1");
    // Down falls from 3000 to 10, which a plain difference would show as -2990 bytes per second.
    // The text value for up checks a second thing in the same sample.
    source->totals["p1"] = Dictionary{{"down", Value(std::int64_t(10))}, {"up", Value("not a number")}};
    monitor->refreshConnectionState();
    EXPECT_EQ(monitor->downloadRates().size(), 7u);
    EXPECT_TRUE(monitor->downloadRates().back().isNull());
    EXPECT_EQ(monitor->totalBytesOut(), 0u) << "a total of the wrong type reads 0";

    // 70 more samples keep the latest 60.
    for (int i = 1; i <= 70; ++i) {
        (*clock).advance(1);
        source->inUse("p1");
        // Each step adds 100 bytes to the 10 left by the reset, so every rate here is 100,
        // including the first. Seventy entries push out everything recorded earlier.
        source->totals["p1"] = Dictionary{{"down", Value(std::int64_t(10 + i * 100))}, {"up", Value(std::int64_t(0))}};
        monitor->refreshConnectionState();
    }
    ASSERT_EQ(monitor->downloadRates().size(), 60u);
    EXPECT_DOUBLE_EQ(rate(monitor->downloadRates().back()), 100);
    monitor->stopMonitoring();
}

// Separates two kinds of pause: a running service without a flow for the proxy blanks the chart,
// while a stopped service leaves the chart as it was.
TEST_F(TrafficMonitorTest, AProxyThatPausesShowsItsStatusAndResumesAfterAGap) {
    source->inUse("p1");
    source->totals["p1"] = Dictionary{{"down", Value(std::int64_t(0))}, {"up", Value(std::int64_t(0))}};
    auto monitor = QMSLiveTrafficMonitorView::make(nullptr, "p1", false);
    show(monitor);
    (*clock).advance(1);
    source->inUse("p1");
    monitor->refreshConnectionState();
    // The totals stayed at 0, yet a rate is recorded. An idle second is an entry of 0, not a gap.
    ASSERT_EQ(monitor->downloadRates().size(), 1u);

    // The service still runs but lists no flow for the proxy, which is the "Not in use" case.
    source->flows = {};
    (*clock).advance(1);
    monitor->refreshConnectionState();
    EXPECT_FALSE(monitor->statusLabel->isHidden());
    EXPECT_EQ(monitor->statusLabel->stringValue(), "Not in use");
    // The chart view and the monitor hold separate lists: the chart's is emptied for display while
    // the monitor's is kept for when the proxy resumes.
    EXPECT_TRUE(monitor->chartView->downloadRates().empty()) << "blank chart";
    EXPECT_EQ(monitor->downloadRates().size(), 1u) << "the history remains";

    // In use again 12.4 s after the last sample: 13 gap entries.
    (*clock).advance(11.4);
    source->inUse("p1");
    monitor->refreshConnectionState();
    // The one rate from before the pause and the 13 gap entries make 14. The clock moved 1 second
    // into the pause and 11.4 more before the resume.
    EXPECT_EQ(monitor->downloadRates().size(), 14u);
    EXPECT_TRUE(monitor->statusLabel->isHidden());

    source->running = false;
    monitor->refreshConnectionState();
    EXPECT_EQ(monitor->statusLabel->stringValue(), "Transparent Proxy is stopped.");
    EXPECT_FALSE(monitor->chartView->downloadRates().empty()) << "a stopped service freezes the chart";
    monitor->stopMonitoring();
}

// Connections treat silence and falling counters differently from proxies: a long pause is
// averaged instead of marked as a gap, and a fall clears the history instead of adding one.
TEST_F(TrafficMonitorTest, ConnectionCountersAverageAfterAPauseResetWhenTheyFallAndSwapForRemoteForwards) {
    auto runner = std::make_shared<FakeRunner>();
    auto local = connection(ConnectionTypeLocalForward, runner);
    auto monitor = QMSLiveTrafficMonitorView::make(local, "", false);
    // Both counters are set before the view is shown, since showing it takes the first sample.
    runner->received = 1000;
    runner->sent = 9000;
    show(monitor);
    EXPECT_EQ(monitor->totalBytesIn(), 1000u);
    EXPECT_EQ(monitor->totalBytesOut(), 9000u);

    // 5.3 s later: one averaged rate, no gap.
    (*clock).advance(5.3);
    runner->received = 1000 + 5300;
    monitor->refreshConnectionState();
    ASSERT_EQ(monitor->downloadRates().size(), 1u);
    // 5300 bytes over 5.3 seconds is 1000 per second. The tolerance absorbs rounding in the
    // fractional time.
    EXPECT_NEAR(rate(monitor->downloadRates()[0]), 1000, 1e-3);

    // A counter going back resets the statistics; the sample is the first of a new history.
    (*clock).advance(1);
    // The counter drops from 6300 to 10 while the generation stays at 1, so the fall alone has to
    // trigger the reset.
    runner->received = 10;
    monitor->refreshConnectionState();
    EXPECT_TRUE(monitor->downloadRates().empty());
    EXPECT_EQ(monitor->totalBytesIn(), 10u);

    // A new session starts an empty chart.
    (*clock).advance(1);
    runner->received = 20;
    monitor->refreshConnectionState();
    (*clock).advance(1);
    runner->received = 40;
    monitor->refreshConnectionState();
    // The samples 10, 20 and 40 give two rates, so there is a history for the new session to
    // clear.
    EXPECT_EQ(monitor->downloadRates().size(), 2u);
    // The byte counters are left at 40 on purpose. Only the generation changes, so the cleared
    // chart cannot come from a falling counter.
    runner->generation = 2;
    (*clock).advance(1);
    monitor->refreshConnectionState();
    EXPECT_TRUE(monitor->downloadRates().empty());
    EXPECT_EQ(monitor->totalBytesIn(), 40u) << "the new session's first sample";
    monitor->stopMonitoring();

    auto remoteRunner = std::make_shared<FakeRunner>();
    // The two values differ so that swapped directions show up. With equal counters this check
    // would pass either way.
    remoteRunner->received = 1000;
    remoteRunner->sent = 9000;
    auto remote = QMSLiveTrafficMonitorView::make(connection(ConnectionTypeRemoteForward, remoteRunner, "U-2"), "", false);
    show(remote);
    EXPECT_EQ(remote->totalBytesIn(), 9000u) << "downloads of a remote forward are its bytes out";
    EXPECT_EQ(remote->totalBytesOut(), 1000u);
    remote->stopMonitoring();
}

// Two views of one connection share a snapshot: the detail view samples and writes, the preview
// reads. Once the detail view leaves, the preview has to sample without losing the history.
TEST_F(TrafficMonitorTest, APreviewReadsTheDetailViewsSnapshotAndTakesOverWhenItLeaves) {
    auto runner = std::make_shared<FakeRunner>();
    auto c = connection(ConnectionTypeLocalForward, runner);
    auto detail = QMSLiveTrafficMonitorView::make(c, "", false);
    show(detail);
    auto preview = QMSLiveTrafficMonitorView::makeForMenuPreview(c);
    EXPECT_TRUE(preview->readsSharedSnapshotOnly());
    show(preview);
    EXPECT_TRUE(preview->readsSharedSnapshotOnly());
    (*clock).advance(1);
    runner->received = 4000;
    // The detail view must refresh first. The preview takes no sample of its own here, so in the
    // other order it would still show the old values.
    detail->refreshConnectionState();
    preview->refreshConnectionState();
    EXPECT_EQ(preview->totalBytesIn(), 4000u);
    EXPECT_EQ(preview->downloadRates().size(), 1u);

    detail->removeFromSuperview();
    // Removing the view stops its monitoring without a call from the test, and exactly once.
    EXPECT_EQ(detail->stopMonitoringCalls(), 1);
    (*clock).advance(1);
    runner->received = 6000;
    preview->refreshConnectionState();
    EXPECT_FALSE(preview->readsSharedSnapshotOnly()) << "no other monitor on screen: it samples itself";
    // The preview's own sample goes from 4000 to 6000, measured against the last one the detail
    // view stored, so it adds a second rate instead of starting over.
    EXPECT_EQ(preview->downloadRates().size(), 2u) << "and continues the same history";
    preview->stopMonitoring();
}

// Checks that the two views never count the same ssh process with two helpers at once, and that
// the running helper moves from one view to the other.
TEST_F(TrafficMonitorTest, ADetailViewAndAPreviewOfAnExternalRunnerRunOneHelper) {
    foundation::Process ssh("/bin/sleep", {"30"});
    ASSERT_TRUE(ssh.launch());
    auto c = externalRunnerConnection(ssh);

    auto detail = QMSLiveTrafficMonitorView::make(c, "", false);
    show(detail);
    EXPECT_TRUE(detail->isSamplerRunning());
    EXPECT_EQ(detail->monitoredProcessIdentifiers(), std::vector<int>{int(ssh.pid())});
    // The view reports its sampler as running at once, but the helper process itself may take a
    // moment, so the test waits for it.
    ASSERT_TRUE(testsupport::waitFor([&] { return detail->sampler()->isRunning(); }));
    auto preview = QMSLiveTrafficMonitorView::makeForMenuPreview(c);
    show(preview);
    preview->refreshConnectionState();
    EXPECT_FALSE(preview->isSamplerRunning());
    // Both levels are checked: the preview neither considers itself sampling nor has a helper
    // process.
    EXPECT_FALSE(preview->sampler()->isRunning()) << "one helper for the connection";

    // The detail view goes: the preview samples on its next tick.
    detail->removeFromSuperview();
    EXPECT_FALSE(detail->sampler()->isRunning());
    preview->refreshConnectionState();
    EXPECT_TRUE(preview->isSamplerRunning());
    EXPECT_TRUE(testsupport::waitFor([&] { return preview->sampler()->isRunning(); }));
    preview->stopMonitoring();
    // The sleeping process stands in for ssh and would otherwise live on for the rest of its 30
    // seconds.
    ssh.kill();
}

// A helper run counts only the sockets open while it runs, so a view made again (reselecting the
// connection, a menu preview) starts a run that reports less than was already counted: the totals
// go on from what was shown, and the chart keeps its history.
TEST_F(TrafficMonitorTest, ANewHelperRunContinuesTheTotalsOfTheLastOne) {
    testsupport::TempFolder folder("tallowgate-traffic-runs");
    const std::filesystem::path bytes = folder.file("bytes"), helper = folder.file("helper");
    // Rewrites the file that the fake helper reads on every pass, so a helper already running
    // reports the new number without a restart.
    auto setBytes = [&](const char *in) { std::ofstream(bytes) << in; };
    setBytes("5000");
    // The script prints a header row and one process row every 0.02 seconds. Bytes in come from
    // the file and bytes out are fixed at 700.
    std::ofstream(helper) << "#!/bin/sh\nwhile :; do printf ',bytes_in,bytes_out,\\nssh.1,%s,700,\\n' \"$(cat '"
                          << bytes.string() << "')\"; sleep 0.02; done\n";
    // The file is created without permission to execute, so the helper could not be launched
    // without this.
    std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
    foundation::Process ssh("/bin/sleep", {"30"});
    ASSERT_TRUE(ssh.launch());
    auto c = externalRunnerConnection(ssh);
    auto viewWithHelper = [&] {
        auto view = QMSLiveTrafficMonitorView::make(c, "", false);
        // The path must be set before the view is shown, because showing it starts the helper.
        view->sampler()->setExecutablePath(helper.string());
        show(view);
        return view;
    };

    auto first = viewWithHelper();
    // The helper works in real time, so the main loop has to run until its output is read. The
    // manual clock does not move meanwhile.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return first->totalBytesIn() == 5000; }, 10));
    (*clock).advance(1);
    setBytes("5600");
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return first->totalBytesIn() == 5600; }, 10));
    // The test keeps the actual length instead of assuming one, and compares against it after the
    // second view has started.
    const size_t history = first->downloadRates().size();
    ASSERT_GE(history, 1u);
    first->removeFromSuperview();

    // The sockets that moved 4600 bytes closed: the next run starts at 1000.
    setBytes("1000");
    auto second = viewWithHelper();
    EXPECT_EQ(second->totalBytesIn(), 5600u) << "restored from the snapshot";
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return second->sampler()->isRunning(); }, 10));
    // The condition is never true, so this simply runs the loop for 0.2 seconds to let several
    // helper reports arrive. A wrong reset to 1000 would then show in the next check.
    foundation::RunLoop::main().runUntil([] { return false; }, 0.2);
    EXPECT_EQ(second->totalBytesIn(), 5600u) << "the run's first sample is its base, not a reset";
    EXPECT_EQ(second->downloadRates().size(), history) << "the history stays";
    (*clock).advance(1);
    setBytes("1250");
    // The second run moves from its base of 1000 to 1250, and those 250 bytes are added to the
    // restored 5600, giving 5850.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return second->totalBytesIn() == 5850; }, 10))
        << second->totalBytesIn();
    // Both runs report 700 out. The second run's 700 is its base and adds nothing, where a plain
    // sum would give 1400.
    EXPECT_EQ(second->totalBytesOut(), 700u);
    second->stopMonitoring();
    ssh.kill();
}

// The background refresh keeps the history of a proxy going while no view shows it. It must leave
// visible views, unknown proxies and unused proxies alone.
TEST_F(TrafficMonitorTest, TheBackgroundRefreshMovesHiddenProxySnapshotsOnlyAndNeverCreatesOne) {
    source->inUse("p1");
    source->totals["p1"] = Dictionary{{"down", Value(std::int64_t(100))}, {"up", Value(std::int64_t(0))}};
    {
        auto monitor = QMSLiveTrafficMonitorView::make(nullptr, "p1", false);
        show(monitor);
        // On screen: the refresh leaves it to the view.
        (*clock).advance(1);
        source->totals["p1"] = Dictionary{{"down", Value(std::int64_t(300))}, {"up", Value(std::int64_t(0))}};
        QMSLiveTrafficMonitorView::refreshBackgroundProxySnapshots();
        EXPECT_TRUE(QMSTrafficSnapshots()["proxy:p1"]->downloadRates.empty());
        // The fixture still holds the window, so leaving this block would not take the monitor off
        // screen. The explicit removal does.
        monitor->removeFromSuperview();
    }
    QMSLiveTrafficMonitorView::refreshBackgroundProxySnapshots();
    // The stored total was 100 and is now 300, so the first refresh after the view has gone
    // records one rate.
    EXPECT_EQ(QMSTrafficSnapshots()["proxy:p1"]->downloadRates.size(), 1u);
    source->totals["p2"] = Dictionary{{"down", Value(std::int64_t(5))}};
    QMSLiveTrafficMonitorView::refreshBackgroundProxySnapshots();
    // Looking the key up with count leaves the table unchanged, whereas indexing it would create
    // the very entry that must not exist.
    EXPECT_FALSE(QMSTrafficSnapshots().count("proxy:p2"));
    // Not in use: skipped.
    source->flows = {};
    (*clock).advance(1);
    QMSLiveTrafficMonitorView::refreshBackgroundProxySnapshots();
    EXPECT_EQ(QMSTrafficSnapshots()["proxy:p1"]->downloadRates.size(), 1u);
}

// The base class only makes live views through an installed factory. The casts prove that both
// initialisers go through it.
TEST_F(TrafficMonitorTest, TheShellsInitialisersMakeTheLiveViewOnceTheFactoryIsInstalled) {
    QMSInstallTrafficMonitorFactory();
    auto proxy = QMSTrafficMonitorView::initWithProxyIdentifier("p9");
    ASSERT_TRUE(std::dynamic_pointer_cast<QMSLiveTrafficMonitorView>(proxy));
    EXPECT_EQ(proxy->proxyIdentifier(), "p9");
    auto c = connection(ConnectionTypeLocalForward, std::make_shared<FakeRunner>());
    auto view = QMSTrafficMonitorView::initForMenuPreviewWithConnection(c);
    ASSERT_TRUE(std::dynamic_pointer_cast<QMSLiveTrafficMonitorView>(view));
    EXPECT_TRUE(view->isMenuPreview());
    // The factory is global, so it is removed again before other tests run.
    QMSTrafficMonitorView::setFactory(nullptr);
}

// Compares the expanded view with a stored picture. Size, appearance, clock and data are all
// fixed, since a change in one of them would change the pixels.
TEST_F(TrafficMonitorTest, GoldenDetailedWidgetWithAGapInItsHistory) {
    // The toolkit's own screen, whatever a display check before left behind.
    Screen::resetScreens();
    // A canned history: a ramp, a four-second gap, a plateau; totals from the proxy's counters.
    source->inUse("golden");
    source->totals["golden"] = Dictionary{{"down", Value(std::int64_t(0))}, {"up", Value(std::int64_t(0))}};
    auto monitor = QMSLiveTrafficMonitorView::make(nullptr, "golden", false);
    monitor->setFrame({10, 10, 380, 170});
    auto window = Window::make({0, 0, 400, 190});
    window->setContentView(View::make({0, 0, 400, 190}));
    window->setAppearance(Appearance::aqua());
    window->contentView()->addSubview(monitor);
    std::int64_t down = 0, up = 0;
    auto sample = [&](double seconds, std::int64_t downRate, std::int64_t upRate) {
        (*clock).advance(seconds);
        // The seconds are cut to a whole number here, so pass whole seconds, or the totals will
        // not match the rate asked for.
        down += downRate * std::int64_t(seconds);
        up += upRate * std::int64_t(seconds);
        source->inUse("golden");
        source->totals["golden"] = Dictionary{{"down", Value(down)}, {"up", Value(up)}};
        monitor->refreshConnectionState();
    };
    // The ramp climbs from 2000 to 50000 bytes per second down and from 600 to 15000 up.
    for (int i = 1; i <= 25; ++i) sample(1, 2000 * i, 600 * i);
    sample(5, 0, 0);
    for (int i = 0; i < 20; ++i) sample(1, 40000, 9000);
    monitor->setExpandedDisplay(true);
    // 25 ramp rates, 4 gap markers for the five-second step and 20 plateau rates make 49, below
    // the limit of 60, so the whole history is in the picture.
    ASSERT_EQ(monitor->downloadRates().size(), 49u);
    appkit_test::expectWindowMatchesGolden(*window, std::string(LOGVIEWS_GOLDEN_DIR) + "/traffic-detailed-light.png");
    monitor->stopMonitoring();
}

// English and German tables of the monitor's texts, in a prefix of the test's own.
class TrafficMonitorLanguageTest : public TrafficMonitorTest {
protected:
    void SetUp() override {
        TrafficMonitorTest::SetUp();
        // The process id in the name keeps test processes that run at the same time out of each
        // other's folders.
        prefix = std::filesystem::temp_directory_path() / ("traffic-languages-" + std::to_string(::getpid()));
        const std::filesystem::path folder = prefix / "share/tallowgate/localization";
        std::filesystem::create_directories(folder);
        // The English table is empty on purpose: a text without an entry is shown as its key, and
        // the keys are the English texts.
        std::ofstream(folder / "en.json") << R"({"tables": {"Localizable": {}}})";
        std::ofstream(folder / "de.json") << R"({"tables": {"Localizable": {
            "Connect to view traffic.": "Zum Anzeigen verbinden.",
            "Traffic data unavailable.": "Verkehrsdaten nicht verfügbar.",
            "Transparent Proxy is stopped.": "Transparenter Proxy ist gestoppt.",
            "Total": "Gesamt",
            "Traffic": "Verkehr",
            "Traffic includes encrypted SSH protocol overhead.": "Mit SSH-Overhead.",
            "Traffic shows forwarded payload bytes and excludes SSH protocol overhead.": "Nur Nutzdaten."}}})";
        // The prefix has to be set before the localization is reset, so that the next lookup loads
        // the tables written above.
        foundation::Bundle::setMainPrefix(prefix.string());
        QMSResetLocalizationForTesting();
        QMSSetCurrentLanguage("en");
    }
    void TearDown() override {
        QMSResetLocalizationForTesting();
        foundation::Bundle::setMainPrefix("");
        std::filesystem::remove_all(prefix);
        TrafficMonitorTest::TearDown();
    }
    // Only announces a change, so the caller sets the language first. Being static, it can be
    // handed to a thread without an object.
    static void postLanguageChange() {
        foundation::NotificationCenter::defaultCenter().post(QMSLanguageDidChangeNotification);
    }
    std::filesystem::path prefix;
};

// Covers four views whose texts come from different states, so that a language change is seen to
// reach the status, the tooltip and the totals in each.
TEST_F(TrafficMonitorLanguageTest, ALanguageChangeRedrawsStatusTooltipAndHeaderAtOnce) {
    // A connection that is not running: "Connect to view traffic.".
    auto idleRunner = std::make_shared<FakeRunner>();
    idleRunner->precise = false;
    auto idleConnection = connection(ConnectionTypeLocalForward, idleRunner, "U-idle");
    // The helper returns a connected record, so the status is put back to idle before the view is
    // shown.
    idleConnection->setStatus(ConnectionStatusIdle);
    auto idle = QMSLiveTrafficMonitorView::make(idleConnection, "", false);
    show(idle);
    // Counters with a first sample: no status text, and no value changes with the language.
    auto preciseRunner = std::make_shared<FakeRunner>();
    preciseRunner->received = 1500;
    auto precise = QMSLiveTrafficMonitorView::make(connection(ConnectionTypeLocalForward, preciseRunner, "U-precise"), "", false);
    show(precise);
    // An external runner whose helper cannot start: "Traffic data unavailable.".
    foundation::Process ssh("/bin/sleep", {"30"});
    ASSERT_TRUE(ssh.launch());
    auto externalRunner = std::make_shared<FakeRunner>();
    externalRunner->precise = false;
    auto externalConnection = connection(ConnectionTypeLocalForward, externalRunner, "U-external");
    externalConnection->setStatusForKey(ConnectionStatusKey::SPID, Value(std::int64_t(ssh.pid())));
    auto external = QMSLiveTrafficMonitorView::make(externalConnection, "", false);
    // A path that does not exist makes the launch fail. The failure reaches the view through the
    // main loop, hence the wait for its label.
    external->sampler()->setExecutablePath((prefix / "missing-helper").string());
    show(external);
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return !external->statusLabel->isHidden(); }, 10));
    // A proxy whose service is stopped: its pause text.
    source->running = false;
    auto proxy = QMSLiveTrafficMonitorView::make(nullptr, "p1", false);
    show(proxy);

    struct Case {
        std::shared_ptr<QMSLiveTrafficMonitorView> view;
        std::string status, toolTip, germanStatus, germanToolTip;  // no status: the label stays hidden
    } cases[] = {
        {idle, "Connect to view traffic.", "Traffic includes encrypted SSH protocol overhead.", "Zum Anzeigen verbinden.",
         "Mit SSH-Overhead."},
        {precise, "", "Traffic shows forwarded payload bytes and excludes SSH protocol overhead.", "", "Nur Nutzdaten."},
        {external, "Traffic data unavailable.", "Traffic includes encrypted SSH protocol overhead.", "Verkehrsdaten nicht verfügbar.",
         "Mit SSH-Overhead."},
        {proxy, "Transparent Proxy is stopped.", "Traffic", "Transparenter Proxy ist gestoppt.", "Verkehr"},
    };
    auto expectTexts = [&](bool german) {
        for (const auto &c : cases) {
            const std::string &status = german ? c.germanStatus : c.status;
            // Names the failing case by its English status, or by its tooltip where the status is
            // empty.
            SCOPED_TRACE(c.status.empty() ? c.toolTip : c.status);
            EXPECT_EQ(c.view->statusLabel->isHidden(), status.empty());
            if (!status.empty()) {
                EXPECT_EQ(c.view->statusLabel->stringValue(), status);
            }
            EXPECT_EQ(c.view->toolTip(), german ? c.germanToolTip : c.toolTip);
            EXPECT_TRUE(c.view->totalLabel->stringValue().starts_with(german ? "Gesamt  ↓ " : "Total  ↓ "))
                << c.view->totalLabel->stringValue();
        }
    };
    expectTexts(false);
    EXPECT_EQ(precise->totalLabel->stringValue(), "Total  ↓ 1.5 kB  ↑ 0 B");

    // Posted on the main thread: the texts change before the poster goes on.
    QMSSetCurrentLanguage("de");
    postLanguageChange();
    expectTexts(true);
    EXPECT_EQ(precise->totalLabel->stringValue(), "Gesamt  ↓ 1.5 kB  ↑ 0 B");

    // Posted on another thread: the views change on the main thread only.
    QMSSetCurrentLanguage("en");
    // The join ensures the notification has been posted before the next check, so a text that is
    // still German means the update is waiting for the main loop and is not merely late.
    std::thread(postLanguageChange).join();
    EXPECT_EQ(idle->statusLabel->stringValue(), "Zum Anzeigen verbinden.");
    foundation::RunLoop::main().runOnce();
    expectTexts(false);

    for (const auto &c : cases) c.view->stopMonitoring();
    ssh.kill();
}

// The title belongs to views that ask for it and appears only in a full-screen window. The pinned
// panel asks for it; an ordinary detail view does not.
TEST_F(TrafficMonitorTest, APinnedPanelShowsTheConnectionsNameOnlyWhileInFullScreen) {
    auto c = connection(ConnectionTypeLocalForward, std::make_shared<FakeRunner>());
    logviewstest::PinnedTrafficPanel pinnedPanel(c);
    ASSERT_TRUE(pinnedPanel.monitor);
    auto &panel = pinnedPanel.panel;
    auto &pinned = pinnedPanel.monitor;
    EXPECT_TRUE(pinned->connectionTitleLabel->isHidden());

    panel->toggleFullScreen();
    EXPECT_FALSE(pinned->connectionTitleLabel->isHidden());
    EXPECT_EQ(pinned->connectionTitleLabel->stringValue(), "office");
    // Centred on the view, between the upload rate and the totals.
    const Rect title = pinned->connectionTitleLabel->frame();
    EXPECT_NEAR(title.midX(), pinned->bounds().midX(), 1);
    EXPECT_GE(title.width(), pinned->connectionTitleLabel->intrinsicContentSize().width);
    EXPECT_GE(title.minX(), pinned->uploadLabel->frame().maxX() + 12);
    // The totals are drawn at the right end of a wider label, so their text begins at the right
    // edge minus its own width. The title keeps 12 points clear of that.
    EXPECT_LE(title.maxX(), pinned->totalLabel->frame().maxX() - pinned->totalLabel->intrinsicContentSize().width - 12);
    panel->toggleFullScreen();
    EXPECT_TRUE(pinned->connectionTitleLabel->isHidden());

    // A view without the title stays untitled in full screen; one with it that enters a window
    // already in full screen shows the name at once.
    auto detail = QMSLiveTrafficMonitorView::make(c, "", false);
    auto window = show(detail);
    window->toggleFullScreen();
    EXPECT_TRUE(detail->connectionTitleLabel->isHidden());
    auto titled = QMSLiveTrafficMonitorView::make(c, "", false);
    // The flag must be set before the view joins the window, because the title is decided on
    // entering a window that is already in full screen.
    titled->showsConnectionTitleInFullScreen = true;
    window->contentView()->addSubview(titled);
    EXPECT_FALSE(titled->connectionTitleLabel->isHidden());
    EXPECT_EQ(titled->connectionTitleLabel->stringValue(), "office");
    window->toggleFullScreen();
    EXPECT_TRUE(titled->connectionTitleLabel->isHidden());

    panel->close();
    // Closing the panel stops its monitor, so this view needs no stop call below.
    EXPECT_EQ(pinned->stopMonitoringCalls(), 1);
    detail->stopMonitoring();
    titled->stopMonitoring();
}

// Units step by 1000, not 1024. PB is the largest one, so 1e18 reads as 1000 PB, and negative or
// undefined values read as zero.
TEST(TrafficFormattingTest, RatesAndQuantitiesReadAsDecimalUnits) {
    struct Case {
        double value;
        bool rate;
        const char *text;
    } cases[] = {
        {999, true, "999 B/s"},
        {1000, true, "1 kB/s"},
        {999949, true, "999.9 kB/s"},
        {1234567, true, "1.2 MB/s"},
        {1500, false, "1.5 kB"},
        {2345678901.0, false, "2.35 GB"},
        {1e18, false, "1000 PB"},
        {-1, false, "0 B"},
        {std::numeric_limits<double>::quiet_NaN(), true, "0 B/s"},
    };
    for (const auto &c : cases) EXPECT_EQ(QMSTrafficFormattedByteQuantity(c.value, c.rate, "en_US"), c.text) << c.value;
    // The language sets the decimal separator, here a comma.
    EXPECT_EQ(QMSTrafficFormattedByteQuantity(1500, false, "de"), "1,5 kB");
}

TEST(TrafficFormattingTest, FitScaleFloorsAtEightPointsAndTheDetailedScaleRoundsUp) {
    appkit_test::AppKitScope scope;
    const Font font = Font::systemFont(11);
    EXPECT_EQ(QMSTrafficFitScale("", font, 10), 1);
    EXPECT_EQ(QMSTrafficFitScale("short", font, 0), 1);
    EXPECT_EQ(QMSTrafficFitScale("x", font, 1000), 1);
    // The text would need far less than 8 points to fit a width of 5, so the scale stops at 8/11,
    // about 0.73, and the text may still be too wide.
    EXPECT_DOUBLE_EQ(QMSTrafficFitScale("a very long text that cannot fit", font, 5), 8.0 / 11);
    // 1.005 would give 11.055 points, but the font stays at 11. The next line shows that this
    // function has no floor of 8 points; that belongs to the fit scale.
    EXPECT_EQ(QMSTrafficScaledFont(font, 1.005).pointSize(), 11);
    EXPECT_EQ(QMSTrafficScaledFont(font, 0.5).pointSize(), 5.5);

    double top = 0;
    int lines = 0;
    QMSTrafficChartView::detailedScale(1024, top, lines);
    // A peak of 1024 is rounded up to 1500 with 3 lines, which puts them 500 apart.
    EXPECT_EQ(top, 1500);
    EXPECT_EQ(lines, 3);

    Array down, up;
    QMSTrafficAppendGap(down, up, 3);
    EXPECT_TRUE(down.empty()) << "no gap in an empty history";
    down = {Value(1.0)};
    up = {Value(1.0)};
    QMSTrafficAppendGap(down, up, 0);
    // A gap of 0 still adds one marker, so a break in the data is never lost.
    EXPECT_EQ(down.size(), 2u);
    QMSTrafficAppendGap(down, up, 500);
    EXPECT_EQ(down.size(), 60u);
    // 500 markers run into the limit of 60. The oldest entries go first, so the real rate at the
    // front has been pushed out.
    EXPECT_TRUE(down.front().isNull());
}

}  // namespace
