// What the programs cost while nothing happens, and how fast the idle main loop reacts.
//
//   posted-block latency  the main loop sleeps in run(); another thread posts blocks at random
//                         moments and each block notes how long after its post it started
//   application           the staged application, headless in a temp home, with 0, 1 and 10
//                         local forwards connected to sshd on loopback
//   broker, extension     the broker and the extension program with the transparent proxy on
//                         and no flows (this program is the owner)
//   application window    the staged application on Xvfb with its window open on a connected
//                         local forward's details (only the traffic figures change), and the
//                         bytes a second it sends to the X server (counted by a relay between
//                         the two; the goal is under 50 kB a second)
//
// For each program the main thread's and the whole process's voluntary context switches (each
// is one sleep, so one wake-up) and CPU time are sampled from /proc over a window of
// IDLE_BENCH_SECONDS (10 s by default), after the program settled. The threads that woke are
// listed by name, so a periodic wake-up can be traced to its owner. A gtest program, so the
// fixtures that start the programs serve it as they serve the tests; it reports, it asserts only
// that the programs ran.

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "model/QMSLog.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/netext/BrokerClient.h"
#include "support/ExtensionProcessTest.h"
#include "support/FileContents.h"
#include "support/HelperProcess.h"
#include "support/SSHServerFixture.h"
#include "support/TempHome.h"
#include "support/WaitFor.h"
#include "support/XvfbDisplay.h"

namespace {

using foundation::Dictionary;
using foundation::Value;
using SteadyClock = std::chrono::steady_clock;

double sampleSeconds() {
    const char *text = std::getenv("IDLE_BENCH_SECONDS");
    double seconds = text && *text ? std::atof(text) : 10;
    return seconds > 0 ? seconds : 10;
}

// ---- /proc sampling

struct ThreadCounters {
    std::string name;
    std::uint64_t voluntarySwitches = 0;
    std::uint64_t cpuNanoseconds = 0;
};

using testsupport::readFile;

// Every thread of pid now, by thread id.
std::map<pid_t, ThreadCounters> threadsOf(pid_t pid) {
    std::map<pid_t, ThreadCounters> threads;
    const std::string taskFolder = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = ::opendir(taskFolder.c_str());
    if (!dir) return threads;
    while (dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const std::string folder = taskFolder + "/" + entry->d_name;
        ThreadCounters counters;
        std::istringstream status(readFile(folder + "/status"));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Name:", 0) == 0) {
                counters.name = line.substr(5);
                counters.name.erase(0, counters.name.find_first_not_of(" \t"));
            } else if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                counters.voluntarySwitches = std::strtoull(line.c_str() + 24, nullptr, 10);
            }
        }
        // schedstat: nanoseconds on a CPU first; finer than the clock ticks of stat.
        counters.cpuNanoseconds = std::strtoull(readFile(folder + "/schedstat").c_str(), nullptr, 10);
        threads[std::atoi(entry->d_name)] = counters;
    }
    ::closedir(dir);
    return threads;
}

struct Figures {
    double mainWakeups = 0;     // per second
    double processWakeups = 0;  // per second, every thread
    double mainCPU = 0;         // per cent of one core
    double processCPU = 0;
    // Thread name (with the number of threads of that name that woke), wake-ups per second.
    std::vector<std::pair<std::string, double>> busyThreads;
    int threadsGone = 0;  // threads that ended in the window (their last counts are missing)
};

Figures difference(pid_t pid, const std::map<pid_t, ThreadCounters> &before, const std::map<pid_t, ThreadCounters> &after,
                   double seconds) {
    Figures f;
    std::map<std::string, std::pair<double, int>> byName;  // wake-ups per second, threads that woke
    for (const auto &[tid, end] : after) {
        auto start = before.find(tid);
        const std::uint64_t switches = end.voluntarySwitches - (start == before.end() ? 0 : start->second.voluntarySwitches);
        const std::uint64_t cpu = end.cpuNanoseconds - (start == before.end() ? 0 : start->second.cpuNanoseconds);
        f.processWakeups += double(switches) / seconds;
        f.processCPU += double(cpu) / 1e9 / seconds * 100;
        if (tid == pid) {
            f.mainWakeups = double(switches) / seconds;
            f.mainCPU = double(cpu) / 1e9 / seconds * 100;
        }
        auto &named = byName[end.name + (tid == pid ? " (main)" : "")];
        named.first += double(switches) / seconds;
        if (switches > 0) ++named.second;
    }
    for (const auto &[tid, start] : before)
        if (!after.count(tid)) ++f.threadsGone;
    for (const auto &[name, woke] : byName)
        if (woke.first >= 0.05)
            f.busyThreads.emplace_back(woke.second > 1 ? name + " x" + std::to_string(woke.second) : name, woke.first);
    std::sort(f.busyThreads.begin(), f.busyThreads.end(), [](auto &a, auto &b) { return a.second > b.second; });
    return f;
}

// Samples every pid over the window while this process's main loop keeps serving (it may be
// the owner the programs watch).
std::vector<Figures> sample(const std::vector<pid_t> &pids) {
    const double seconds = sampleSeconds();
    std::vector<std::map<pid_t, ThreadCounters>> before;
    for (pid_t pid : pids) before.push_back(threadsOf(pid));
    const auto start = SteadyClock::now();
    foundation::RunLoop::main().runInMode(foundation::RunLoopMode::Default, [] { return false; }, seconds);
    const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
    std::vector<Figures> figures;
    for (size_t i = 0; i < pids.size(); ++i) figures.push_back(difference(pids[i], before[i], threadsOf(pids[i]), elapsed));
    return figures;
}

double loadAverage() {
    double load = 0;
    std::istringstream(readFile("/proc/loadavg")) >> load;
    return load;
}

void printHeader() {
    std::printf("%-34s %12s %12s %10s %10s\n", "program", "main wake/s", "proc wake/s", "main CPU%", "proc CPU%");
}

void print(const std::string &label, const Figures &f) {
    std::printf("%-34s %12.1f %12.1f %10.3f %10.3f\n", label.c_str(), f.mainWakeups, f.processWakeups, f.mainCPU,
                f.processCPU);
    for (const auto &[name, rate] : f.busyThreads) std::printf("    %-30s %12.1f wake/s\n", name.c_str(), rate);
    if (f.threadsGone) std::printf("    (%d threads ended in the window)\n", f.threadsGone);
    std::fflush(stdout);
}

// ---- the main loop's reaction to a post

TEST(IdleWakeups, PostedBlockLatency) {
    constexpr int kPosts = 300;
    std::vector<double> latencies;  // microseconds, written on the main thread only
    latencies.reserve(kPosts);
    std::thread poster([&latencies] {
        std::mt19937 random(91);
        std::uniform_int_distribution<int> pauseMicroseconds(2000, 20000);  // long enough for the loop to sleep
        for (int i = 0; i < kPosts; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(pauseMicroseconds(random)));
            const auto posted = SteadyClock::now();
            foundation::DispatchQueue::main().async([&latencies, posted] {
                latencies.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - posted).count());
            });
        }
        foundation::DispatchQueue::main().async([] { foundation::RunLoop::main().stop(); });
    });
    foundation::RunLoop::main().run();
    poster.join();
    ASSERT_EQ(latencies.size(), size_t(kPosts));
    std::sort(latencies.begin(), latencies.end());
    std::printf("posted block to run (%d posts, load %.1f): median %.0f us, 99th %.0f us, max %.0f us\n", kPosts,
                loadAverage(), latencies[kPosts / 2], latencies[kPosts * 99 / 100], latencies.back());
}

// ---- the application

std::string stageBin() { return foundation::Bundle::main().binPath(); }

std::string tgcli(std::vector<std::string> args) {
    auto result = foundation::runProcess(stageBin() + "/tgcli", std::move(args), std::nullopt, 40);
    if (!result) return "(tgcli failed to run)";
    std::string text = result->standardOutput;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// forwards local forwards to sshd's own port, all tagged "bench"; the keep-alive settings stay
// at their defaults.
void writeConfiguration(testsupport::TempHome &home, testsupport::SSHServerFixture &server, int forwards) {
    Dictionary children;
    for (int i = 0; i < forwards; ++i) {
        Dictionary config = server.loginSettings(testsupport::freeTCPPort());
        config.set("remoteHost", Value("127.0.0.1"));
        config.set("remotePort", Value(std::int64_t(server.port())));
        config.set("tags", Value(foundation::Array{Value("bench")}));
        children.set("Forward " + std::to_string(i + 1),
                     Value(Dictionary{{"type", Value(std::int64_t(1))}, {"config", Value(config)}}));
    }
    const std::string folder = home.configHome() + "/tallowgate";
    ASSERT_TRUE(foundation::paths::createDirectories(folder));
    Dictionary connections;
    if (forwards > 0)
        connections.set("Local Forwards",
                        Value(Dictionary{{"type", Value(std::int64_t(100))}, {"children", Value(children)}}));
    ASSERT_TRUE(foundation::writePropertyListFile(folder + "/net.quillmoor.connections.plist", Value(connections)));
    ASSERT_TRUE(foundation::writePropertyListFile(folder + "/net.quillmoor-config.plist",
                                                  Value(Dictionary{{"useNotificationCenter", Value(false)}})));
}

TEST(IdleWakeups, Application) {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    testsupport::SSHServerFixture server;
    ASSERT_TRUE(server.start());
    std::printf("application, headless, %.0f s windows (load %.1f at start)\n", sampleSeconds(), loadAverage());
    printHeader();
    for (int forwards : {0, 1, 10}) {
        testsupport::TempHome home;
        ASSERT_NO_FATAL_FAILURE(writeConfiguration(home, server, forwards));
        foundation::Process app(stageBin() + "/tallowgate", {});
        app.setStandardInput(foundation::ProcessStream::nullDevice());
        app.setStandardOutput(foundation::ProcessStream::nullDevice());
        app.setStandardError(foundation::ProcessStream::nullDevice());
        ASSERT_TRUE(app.launch().ok());
        const std::string socket = home.runtimeDir() + "/tallowgate/command.sock";
        ASSERT_TRUE(testsupport::waitFor([&] { return ::access(socket.c_str(), F_OK) == 0; }, 30, 0.05));
        if (forwards > 0) {
            tgcli({"connect-group", "bench"});
            bool connected = testsupport::waitFor([&] {
                for (int i = 0; i < forwards; ++i)
                    if (tgcli({"status", "Forward " + std::to_string(i + 1)}) != "connected") return false;
                return true;
            }, 90, 0.5);
            EXPECT_TRUE(connected) << forwards << " forwards did not all connect";
        }
        // Start-up work ends before the window, and the workers that served tgcli leave (an idle
        // worker ends after 5 s; a thread that ends in the window takes its counts along).
        foundation::RunLoop::main().runInMode(foundation::RunLoopMode::Default, [] { return false; }, 6);
        auto figures = sample({app.pid()});
        print("tallowgate, " + std::to_string(forwards) + " forwards connected", figures[0]);
        tgcli({"quit"});
        if (!app.waitUntilExit(30)) {
            app.kill();
            app.waitUntilExit(5);
        }
    }
}

// ---- the application's window on a display

// A relay on loopback TCP (display 127.0.0.1:number) to an X server's local socket, counting
// the bytes the clients send to the server.
class CountingXRelay {
public:
    explicit CountingXRelay(std::string serverDisplay) : serverDisplay_(std::move(serverDisplay)) {}
    ~CountingXRelay() { stop(); }
    // Listens on the first free port from 6000 + 50; false when none could be taken.
    bool start() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0) return false;
        for (int number = 50; number < 200; ++number) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(std::uint16_t(6000 + number));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 && ::listen(listener_, 8) == 0) {
                number_ = number;
                break;
            }
        }
        if (number_ < 0) return false;
        thread_ = std::thread([this] { run(); });
        return true;
    }
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
    }
    std::string display() const { return "127.0.0.1:" + std::to_string(number_); }
    std::uint64_t bytesToServer() const { return toServer_.load(); }

private:
    int connectToServer() const {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = "/tmp/.X11-unix/X" + serverDisplay_.substr(serverDisplay_.find(':') + 1);
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) return fd;
        if (fd >= 0) ::close(fd);
        return -1;
    }
    void run() {
        std::vector<std::pair<int, int>> pairs;  // client, server
        char buffer[65536];
        while (!stopping_) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (auto [client, server] : pairs) {
                fds.push_back({client, POLLIN, 0});
                fds.push_back({server, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                int server = client >= 0 ? connectToServer() : -1;
                if (server >= 0)
                    pairs.emplace_back(client, server);
                else if (client >= 0)
                    ::close(client);
            }
            for (size_t i = 0; i < pairs.size(); ++i) {
                auto [client, server] = pairs[i];
                bool closed = false;
                for (int side = 0; side < 2 && !closed; ++side) {
                    if (!(fds[1 + 2 * i + side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                    const int from = side == 0 ? client : server, to = side == 0 ? server : client;
                    const ssize_t n = ::read(from, buffer, sizeof buffer);
                    if (n <= 0) {
                        closed = true;
                        break;
                    }
                    if (side == 0) toServer_ += std::uint64_t(n);
                    for (ssize_t done = 0; done < n;) {
                        const ssize_t w = ::write(to, buffer + done, size_t(n - done));
                        if (w <= 0) {
                            closed = true;
                            break;
                        }
                        done += w;
                    }
                }
                if (closed) {
                    ::close(client);
                    ::close(server);
                    pairs[i] = {-1, -1};
                }
            }
            std::erase_if(pairs, [](auto &p) { return p.first < 0; });
        }
        for (auto [client, server] : pairs) {
            ::close(client);
            ::close(server);
        }
    }

    std::string serverDisplay_;
    int listener_ = -1, number_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> toServer_{0};
    std::thread thread_;
};

TEST(IdleWakeups, ApplicationWindowWithAConnectionsDetails) {
    testsupport::XvfbDisplay xvfb;
    ASSERT_TRUE(xvfb.start(1280, 1000));
    CountingXRelay relay(xvfb.name());
    ASSERT_TRUE(relay.start());
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("DISPLAY", relay.display().c_str(), 1);
    testsupport::SSHServerFixture server;
    ASSERT_TRUE(server.start());
    testsupport::TempHome home;
    ASSERT_NO_FATAL_FAILURE(writeConfiguration(home, server, 1));
    foundation::Process app(stageBin() + "/tallowgate", {});
    app.setStandardInput(foundation::ProcessStream::nullDevice());
    app.setStandardOutput(foundation::ProcessStream::nullDevice());
    app.setStandardError(foundation::ProcessStream::nullDevice());
    ASSERT_TRUE(app.launch().ok());
    const std::string socket = home.runtimeDir() + "/tallowgate/command.sock";
    ASSERT_TRUE(testsupport::waitFor([&] { return ::access(socket.c_str(), F_OK) == 0; }, 30, 0.05));
    tgcli({"connect", "Forward 1"});
    EXPECT_TRUE(testsupport::waitFor([&] { return tgcli({"status", "Forward 1"}) == "connected"; }, 90, 0.5));
    // The window opens on the first connection, its details and traffic figures showing.
    tgcli({"show"});
    foundation::RunLoop::main().runInMode(foundation::RunLoopMode::Default, [] { return false; }, 8);
    const std::uint64_t before = relay.bytesToServer();
    const auto start = SteadyClock::now();
    auto figures = sample({app.pid()});
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    const double kilobytes = double(relay.bytesToServer() - before) / 1000 / seconds;
    std::printf("application window on Xvfb, a connected forward's details shown, %.0f s window (load %.1f)\n", seconds,
                loadAverage());
    printHeader();
    print("tallowgate, details shown", figures[0]);
    std::printf("    to the X server %10.1f kB/s (goal: under 50)\n", kilobytes);
    std::fflush(stdout);
    tgcli({"quit"});
    if (!app.waitUntilExit(30)) {
        app.kill();
        app.waitUntilExit(5);
    }
    relay.stop();
}

// ---- the broker and the extension

class IdleExtension : public testsupport::ExtensionProcessTest {};

TEST_F(IdleExtension, BrokerAndExtensionWithTheTransparentProxyOn) {
    ASSERT_NO_FATAL_FAILURE(startTunnel(QMSProxyConfiguration::emptyConfiguration()));
    const pid_t broker = netext::BrokerClient::shared().brokerProcessID();
    ASSERT_GT(broker, 0);
    // The extension program of this bench's private prefix.
    std::vector<pid_t> extensions;
    ASSERT_TRUE(testsupport::waitFor([&] {
        extensions = testsupport::processesWithEnvironmentEntry("TALLOWGATE_PREFIX=" + prefix_, "tallowgate-proxy-extension");
        return !extensions.empty();
    }, 10));
    const pid_t extension = extensions.front();
    // The broker's start-up time-outs (the extension's hello within 10 s) pass before the window.
    foundation::RunLoop::main().runInMode(foundation::RunLoopMode::Default, [] { return false; }, 12);
    auto figures = sample({broker, extension});
    std::printf("transparent proxy on, no flows, %.0f s window (load %.1f)\n", sampleSeconds(), loadAverage());
    printHeader();
    print("broker", figures[0]);
    print("extension", figures[1]);
}

}  // namespace

int main(int argc, char **argv) {
    QMSSetLogToStandardError(true);
    ::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
