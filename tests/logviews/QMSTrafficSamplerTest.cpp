// The traffic sampler against scripts standing in for the helper, the process tree walk over
// real processes, and the helper itself measuring this process's loopback traffic (the helper on
// the external runner's ssh process: QMSTrafficMonitorEnginePeerTest).

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "logviews/QMSTrafficSampler.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/RunLoop.h"
#include "support/WaitFor.h"

namespace {

struct Recorded {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> samples;
    int failures = 0;
};

class TrafficSamplerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/tallowgate-sampler-XXXXXX";
        ASSERT_TRUE(::mkdtemp(folder));
        dir = folder;
        sampler = QMSTrafficSampler::make();
        sampler->setSampleHandler([this](std::uint64_t in, std::uint64_t out) { seen.samples.emplace_back(in, out); });
        sampler->setFailureHandler([this] { ++seen.failures; });
    }
    void TearDown() override {
        sampler->stop();
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    // A helper stand-in that runs body with sh.
    std::string script(const std::string &name, const std::string &body) {
        std::string path = dir + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
        return path;
    }
    bool pumpUntil(const std::function<bool()> &done, double seconds = 10) {
        return foundation::RunLoop::main().runUntil(done, seconds);
    }
    std::string dir;
    std::shared_ptr<QMSTrafficSampler> sampler;
    Recorded seen;
};

TEST_F(TrafficSamplerTest, BlocksAreSummedWhenTheNextHeaderArrivesAndBadLinesAreDropped) {
    // A number split across two writes, lines too short or not numeric, fields with spaces; the
    // block after the last header is never published and the run does not count as a failure.
    sampler->setExecutablePath(script("helper", R"(printf ',bytes_in,bytes_out,\n'
printf 'ssh.100,1'; sleep 0.3; printf '0,20,\n'
printf 'ssh.200, 5 ,\t5 ,\n'
printf 'short,7\n'
printf 'bad.300,x,9,\n'
printf '\n'
printf ',bytes_in,bytes_out,\n'
printf 'ssh.100,1000,1000,\n'
exit 0)"));
    sampler->startForProcessIdentifiers({100, 200});
    auto args = sampler->lastArguments();
    const std::vector<std::string> expected{"-n", "-P", "-L", "0", "-s", "1", "-x", "-J", "bytes_in,bytes_out", "-p", "100", "-p", "200"};
    EXPECT_EQ(args, expected);
    ASSERT_TRUE(pumpUntil([&] { return !sampler->isRunning() && !seen.samples.empty(); }));
    foundation::RunLoop::main().runUntil([] { return false; }, 0.3);
    ASSERT_EQ(seen.samples.size(), 1u);
    EXPECT_EQ(seen.samples[0], std::make_pair(std::uint64_t(15), std::uint64_t(25)));
    EXPECT_EQ(seen.failures, 0);
}

TEST_F(TrafficSamplerTest, ARunThatEndsBeforeItsSecondHeaderFailsOnceAndAMissingHelperFailsToo) {
    sampler->setExecutablePath(script("helper", "printf ',bytes_in,bytes_out,\\nssh.1,5,5,\\n'"));
    sampler->startForProcessIdentifiers({1});
    ASSERT_TRUE(pumpUntil([&] { return seen.failures == 1; }));
    foundation::RunLoop::main().runUntil([] { return false; }, 0.3);
    EXPECT_EQ(seen.failures, 1);
    EXPECT_TRUE(seen.samples.empty());

    sampler->setExecutablePath(dir + "/missing");
    sampler->startForProcessIdentifiers({1});
    ASSERT_TRUE(pumpUntil([&] { return seen.failures == 2; }));

    // An empty list stops and starts nothing.
    sampler->startForProcessIdentifiers({});
    EXPECT_FALSE(sampler->isRunning());
}

TEST_F(TrafficSamplerTest, ASampleQueuedBeforeStopAndRestartIsNotDelivered) {
    sampler->setExecutablePath(script("helper", "printf ',h\\nssh.1,10,10,\\n,h\\n'; sleep 1"));
    sampler->startForProcessIdentifiers({1});
    // The main loop does not run meanwhile: once the run has ended, its output has been read and
    // its sample handed to the main queue.
    ASSERT_TRUE(testsupport::waitFor([&] { return sampler->isRunning(); }));
    ASSERT_TRUE(testsupport::waitFor([&] { return !sampler->isRunning(); }));
    sampler->stop();
    sampler->setExecutablePath(script("quiet", "exec sleep 30"));
    sampler->startForProcessIdentifiers({1});
    foundation::RunLoop::main().runUntil([] { return false; }, 0.5);
    EXPECT_TRUE(seen.samples.empty());
    EXPECT_EQ(seen.failures, 0);
}

// ---- the process tree ------------------------------------------------------------------------------

// A shell running command in a process group of its own; the group, with every process the
// shell started, ends with the object.
class ShellGroup {
public:
    explicit ShellGroup(const std::string &command) : process_("/bin/sh", {"-c", command}) {
        process_.setStandardOutput(foundation::ProcessStream::nullDevice());
        process_.setStandardError(foundation::ProcessStream::nullDevice());
        process_.setCreatesProcessGroup(true);
        EXPECT_TRUE(process_.launch());
    }
    ~ShellGroup() { process_.kill(); }
    int pid() const { return int(process_.pid()); }

private:
    foundation::Process process_;
};

// The parent process of pid; 0 when unknown.
int parentOf(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("PPid:")) return std::atoi(line.c_str() + 5);
    return 0;
}

// The tree of pid once it holds count processes (a shell starts its children a moment later);
// what it holds when the wait ran out otherwise.
std::vector<int> treeOnceItHolds(int pid, size_t count) {
    std::vector<int> tree;
    testsupport::waitFor([&] {
        tree.clear();
        QMSAppendProcessTree(pid, tree);
        return tree.size() == count;
    });
    return tree;
}

TEST(TrafficProcessTreeTest, NestedChildrenComeDepthFirstAndFortyChildrenStopAtThirtyTwo) {
    {
        ShellGroup nested("sh -c 'sleep 30 & wait' & sleep 30 & wait");
        const std::vector<int> tree = treeOnceItHolds(nested.pid(), 4);
        ASSERT_EQ(tree.size(), 4u);
        // Root, the inner shell, its sleep, then the root's own sleep.
        EXPECT_EQ(tree[0], nested.pid());
        EXPECT_EQ(parentOf(tree[1]), tree[0]);
        EXPECT_EQ(parentOf(tree[2]), tree[1]);
        EXPECT_EQ(parentOf(tree[3]), tree[0]);
    }

    ShellGroup wide("i=0; while [ $i -lt 40 ]; do sleep 30 & i=$((i+1)); done; wait");
    const std::vector<int> tree = treeOnceItHolds(wide.pid(), 32);
    ASSERT_EQ(tree.size(), 32u);
    EXPECT_EQ(tree[0], wide.pid());
    std::vector<int> again = tree;
    QMSAppendProcessTree(wide.pid(), again);
    EXPECT_EQ(again, tree) << "a process already listed is not added again";
    std::vector<int> none;
    QMSAppendProcessTree(0, none);
    QMSAppendProcessTree(-5, none);
    EXPECT_TRUE(none.empty());
}

// ---- the helper on this process's own loopback traffic -------------------------------------------

TEST(TrafficSamplerHelperPeerTest, TotalsOfThisProcessGrowWithLoopbackTrafficAndDoNotFallAfterClose) {
    const std::string helper = foundation::Bundle::main().helperPath("tallowgate-traffic-sampler");
    ASSERT_EQ(::access(helper.c_str(), X_OK), 0) << helper;
    auto sampler = QMSTrafficSampler::make();
    sampler->setExecutablePath(helper);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> samples;
    sampler->setSampleHandler([&](std::uint64_t in, std::uint64_t out) { samples.emplace_back(in, out); });
    sampler->startForProcessIdentifiers({int(::getpid())});
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return !samples.empty(); }, 20));
    const auto base = samples.back();

    // 5 MB over loopback between two sockets of this process: both directions count.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    int server = ::accept(listener, nullptr, nullptr);
    constexpr size_t kBytes = 5 * 1000 * 1000;
    std::thread reader([server] {
        std::vector<char> buffer(65536);
        size_t got = 0;
        while (got < kBytes) {
            ssize_t n = ::read(server, buffer.data(), buffer.size());
            if (n <= 0) break;
            got += size_t(n);
        }
    });
    std::vector<char> chunk(65536, 'x');
    for (size_t sent = 0; sent < kBytes;) {
        ssize_t n = ::write(client, chunk.data(), std::min(chunk.size(), kBytes - sent));
        ASSERT_GT(n, 0);
        sent += size_t(n);
    }
    reader.join();
    ASSERT_TRUE(foundation::RunLoop::main().runUntil(
        [&] { return samples.back().first >= base.first + kBytes && samples.back().second >= base.second + kBytes; }, 20))
        << samples.back().first << " " << samples.back().second;
    const auto open = samples.back();
    ::close(client);
    ::close(server);
    ::close(listener);
    const size_t count = samples.size();
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return samples.size() >= count + 2; }, 20));
    EXPECT_GE(samples.back().first, open.first) << "closed sockets stay counted";
    EXPECT_GE(samples.back().second, open.second);
    sampler->stop();
}

}  // namespace
