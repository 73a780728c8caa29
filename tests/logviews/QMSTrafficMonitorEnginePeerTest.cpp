// The traffic monitor against the real engines: a local forward through sshd started by the
// status-menu controller, and 5 MB fetched through it with curl from a python3 web server. With
// the external OpenSSH runner the helper measures the ssh process the runner reports; with the
// in-process transport the monitor reads the transport's payload counters and runs no helper.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "logviews/QMSTrafficMonitor.h"
#include "model/QMSConnectionStatus.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/RunLoop.h"
#include "support/ControllerPeerSupport.h"

using foundation::RunLoop;

namespace {

constexpr std::uint64_t kFileBytes = 5 * 1000 * 1000;

class TrafficMonitorEnginePeerTest : public controller_peer::ControllerPeerTest {
protected:
    void TearDown() override {
        if (monitor) monitor->stopMonitoring();
        ControllerPeerTest::TearDown();
    }

    // sshd, the web server with a 5 MB file, and record connected through runner as a local
    // forward to the web server on localPort.
    void connectForward(controller_peer::Runner runner) {
        ASSERT_TRUE(server.start());
        web.write("big.bin", std::string(kFileBytes, 'x'));
        ASSERT_TRUE(startHTTPServer());
        startController(runner);
        localPort = testsupport::freeTCPPort();
        record = addConnection("web", ConnectionTypeLocalForward, webForward(server, localPort));
        controller->startConnection(record);
        ASSERT_TRUE(waitForState(ConnectionStatusConnected, 30)) << recentLog() << server.log();
    }

    // A monitor of record in a window of its own, as the connection details show it.
    void showMonitor() {
        monitor = QMSLiveTrafficMonitorView::make(record, "", false);
        window = appkit::Window::make({0, 0, 400, 160});
        window->setContentView(appkit::View::make({0, 0, 400, 160}));
        window->contentView()->addSubview(monitor);
    }

    // Fetches the file through the forward (rate-limited, so the transfer usually spans a sample
    // or two) while the main loop runs; the bytes curl received.
    std::uint64_t fetchThroughForward() {
        foundation::Process curl("/usr/bin/curl", {"-s", "--max-time", "60", "--limit-rate", "1M", "-o", "/dev/null", "-w",
                                                   "%{size_download}", "http://127.0.0.1:" + std::to_string(localPort) + "/big.bin"});
        curl.setStandardOutput(foundation::ProcessStream::pipe());
        EXPECT_TRUE(curl.launch());
        EXPECT_TRUE(RunLoop::main().runUntil([&] { return curl.hasExited(); }, 90));
        EXPECT_TRUE(curl.waitForOutput(10));
        const std::string text = curl.standardOutputText();
        return text.empty() ? 0 : std::stoull(text);
    }

    testsupport::SSHServerFixture server;
    std::uint16_t localPort = 0;
    std::shared_ptr<QMSLiveTrafficMonitorView> monitor;
    std::shared_ptr<appkit::Window> window;
};

// The first line of /proc/PID/comm.
std::string commandName(long long pid) {
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
    return name;
}

TEST_F(TrafficMonitorEnginePeerTest, TheHelperMeasuresTheOpenSSHRunnersProcessAndItsTotalsNeverFall) {
    connectForward(controller_peer::Runner::OpenSSH);
    if (HasFatalFailure()) return;
    const long long spid = record->statusForKey(ConnectionStatusKey::SPID).integerValue();
    ASSERT_GT(spid, 0);
    ASSERT_EQ(commandName(spid), "ssh");

    // The helper on the runner's ssh process tree, as the monitor starts it.
    auto sampler = QMSTrafficSampler::make();
    sampler->setExecutablePath(foundation::Bundle::main().helperPath("tallowgate-traffic-sampler"));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> samples;
    sampler->setSampleHandler([&](std::uint64_t in, std::uint64_t out) { samples.emplace_back(in, out); });
    std::vector<int> tree;
    QMSAppendProcessTree(int(spid), tree);
    ASSERT_FALSE(tree.empty());
    EXPECT_EQ(tree.front(), spid);
    sampler->startForProcessIdentifiers(tree);
    // And the monitor, which samples the same tree itself.
    showMonitor();
    EXPECT_EQ(monitor->toolTip(), "Traffic includes encrypted SSH protocol overhead.");
    // The monitor follows the tree as it is at each look, and a short-lived child of ssh can come
    // or go between the test's look and the monitor's: it settles on the current tree.
    std::vector<int> current;
    EXPECT_TRUE(RunLoop::main().runUntil(
        [&] {
            current.clear();
            QMSAppendProcessTree(int(spid), current);
            return monitor->monitoredProcessIdentifiers() == current;
        },
        10))
        << ::testing::PrintToString(monitor->monitoredProcessIdentifiers()) << " " << ::testing::PrintToString(current);
    ASSERT_FALSE(monitor->monitoredProcessIdentifiers().empty());
    EXPECT_EQ(monitor->monitoredProcessIdentifiers().front(), spid);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return !samples.empty() && monitor->hasSample(); }, 20));
    const auto base = samples.back();
    const std::uint64_t monitorBase = monitor->totalBytesIn();

    EXPECT_EQ(fetchThroughForward(), kFileBytes);
    // ssh received the file from sshd (encrypted, so a little more) over a connection that stays
    // open, and sent it the request and its window updates. What it sent on to curl counts only
    // as far as the helper saw that socket before curl closed it: the kernel tells nothing of a
    // socket that is gone, and a fast transfer may start and end between two looks.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return samples.back().first >= base.first + kFileBytes; }, 20))
        << samples.back().first - base.first;
    EXPECT_GT(samples.back().second, base.second);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return monitor->totalBytesIn() >= monitorBase + kFileBytes; }, 20))
        << monitor->totalBytesIn() - monitorBase;
    EXPECT_TRUE(monitor->sampler()->isRunning());
    bool sawRate = false;
    for (const auto &rate : monitor->downloadRates()) sawRate = sawRate || rate.doubleValue(0) > 0;
    EXPECT_TRUE(sawRate) << "the rates come from the helper's totals";

    // With the client gone, the totals stay where they were.
    const auto after = samples.back();
    const std::uint64_t monitorAfter = monitor->totalBytesIn();
    const size_t count = samples.size();
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return samples.size() >= count + 3; }, 20));
    for (size_t i = count; i < samples.size(); ++i) {
        EXPECT_GE(samples[i].first, after.first) << i;
        EXPECT_GE(samples[i].second, after.second) << i;
    }
    EXPECT_GE(monitor->totalBytesIn(), monitorAfter);
    EXPECT_FALSE(monitor->downloadRates().empty()) << "no reset: the history goes on";
    sampler->stop();
}

TEST_F(TrafficMonitorEnginePeerTest, TheInProcessTransportsPayloadCountersFeedTheMonitorWithoutAHelper) {
    connectForward(controller_peer::Runner::InProcess);
    if (HasFatalFailure()) return;
    auto runner = record->connectionProcess();
    ASSERT_TRUE(runner->usesPreciseTrafficCounters());
    EXPECT_TRUE(record->statusForKey(ConnectionStatusKey::SPID).isNull() ||
                record->statusForKey(ConnectionStatusKey::SPID).integerValue() <= 0);

    showMonitor();
    EXPECT_EQ(monitor->toolTip(), "Traffic shows forwarded payload bytes and excludes SSH protocol overhead.");
    ASSERT_TRUE(monitor->hasSample());
    const std::uint64_t baseIn = runner->receivedPayloadBytes(), baseOut = runner->sentPayloadBytes();
    EXPECT_EQ(monitor->totalBytesIn(), baseIn);
    EXPECT_EQ(monitor->totalBytesOut(), baseOut);

    EXPECT_EQ(fetchThroughForward(), kFileBytes);
    // The counters hold the forwarded payload only: the file and the HTTP response's head in,
    // the request out; none of the SSH protocol's overhead.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return runner->receivedPayloadBytes() >= baseIn + kFileBytes; }, 20));
    const std::uint64_t received = runner->receivedPayloadBytes() - baseIn, sent = runner->sentPayloadBytes() - baseOut;
    EXPECT_LE(received, kFileBytes + 1024);
    EXPECT_GT(sent, 0u);
    EXPECT_LE(sent, 1024u);
    // The monitor's next tick shows exactly those counters; it never started the helper.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return monitor->totalBytesIn() == baseIn + received; }, 5))
        << monitor->totalBytesIn() - baseIn;
    EXPECT_EQ(monitor->totalBytesOut(), baseOut + sent);
    EXPECT_FALSE(monitor->isSamplerRunning());
    EXPECT_FALSE(monitor->sampler()->isRunning());
    EXPECT_TRUE(monitor->monitoredProcessIdentifiers().empty());
    ASSERT_TRUE(QMSTrafficSnapshots().count(monitor->snapshotKey()));
    EXPECT_TRUE(QMSTrafficSnapshots()[monitor->snapshotKey()]->usingPreciseCounters);
    double downloaded = 0;
    for (const auto &rate : monitor->downloadRates()) downloaded += rate.doubleValue(0);
    EXPECT_GT(downloaded, 0) << "the rates come from the counters";

    // Stopped: the rates drop to 0 and the totals stay.
    QMSConnectionLifecycle::stopConnectionSynchronous(record);
    ASSERT_TRUE(waitForState(ConnectionStatusIdle, 10));
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return monitor->currentDownloadRate() == 0; }, 5));
    EXPECT_EQ(monitor->totalBytesIn(), baseIn + received);
}

}  // namespace
