// The owner of an intercepted flow: real sockets of a child program on loopback are found in the
// kernel's tables and traced to the child; how the program is named is tested on a /proc of the
// test's own (cgroup and environment files written by the test).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/foundation/ProcessParent.h"
#include "platform/netext/FlowOwner.h"
#include "platform/system/Workspace.h"
#include "support/HelperProcess.h"
#include "support/PeerProcess.h"

namespace {

namespace fs = std::filesystem;

sockaddr_storage address(const std::string &host, std::uint16_t port) {
    sockaddr_storage storage{};
    if (host.find(':') != std::string::npos) {
        auto &in6 = reinterpret_cast<sockaddr_in6 &>(storage);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        EXPECT_EQ(::inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr), 1) << host;
    } else {
        auto &in = reinterpret_cast<sockaddr_in &>(storage);
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        EXPECT_EQ(::inet_pton(AF_INET, host.c_str(), &in.sin_addr), 1) << host;
    }
    return storage;
}

std::uint16_t portOf(const sockaddr_storage &storage) {
    return ntohs(storage.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in &>(storage).sin_port
                                              : reinterpret_cast<const sockaddr_in6 &>(storage).sin6_port);
}

// The same address written as IPv4-mapped IPv6.
sockaddr_storage mapped(const sockaddr_storage &v4) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(v4).sin_addr, text, sizeof(text));
    return address(std::string("::ffff:") + text, portOf(v4));
}

// A python3 program that opens its sockets, prints its executable's real path and waits until
// its standard input closes.
class ChildProgram {
public:
    explicit ChildProgram(const std::string &script, const std::vector<std::string> &arguments) {
        int output[2], input[2];
        if (::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(input, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(input[0], 0);
            ::dup2(output[1], 1);
            // The system's interpreter directly: a version manager's wrapper on PATH takes seconds.
            const char *program = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
            std::vector<std::string> words{program, "-c", script};
            words.insert(words.end(), arguments.begin(), arguments.end());
            std::vector<char *> argv;
            for (auto &word : words) argv.push_back(word.data());
            argv.push_back(nullptr);
            ::execvp(program, argv.data());
            ::_exit(127);
        }
        ::close(output[1]);
        ::close(input[0]);
        out_ = output[0];
        in_ = input[1];
    }
    ~ChildProgram() { end(); }

    pid_t pid() const { return pid_; }

    // One line of the program's output (without the newline); empty after 10 s without one.
    std::string line() {
        std::string text;
        char c;
        while (true) {
            pollfd ready{out_, POLLIN, 0};
            if (::poll(&ready, 1, 10000) != 1 || ::read(out_, &c, 1) != 1 || c == '\n') return text;
            text += c;
        }
    }

    // Closes its input and waits until it ended.
    void end() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
        if (pid_ > 0) {
            if (testsupport::waitForExit(pid_, 10) < 0) ADD_FAILURE() << "the child did not end";
            pid_ = -1;
        }
        if (out_ >= 0) ::close(out_);
        out_ = -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1, in_ = -1;
};

constexpr const char *kTCPClient = R"(
import os, socket, sys
host, port = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET6 if ':' in host else socket.AF_INET, socket.SOCK_STREAM)
s.connect((host, port))
print(os.path.realpath(sys.executable), flush=True)
sys.stdin.read()
)";

// Binds to argv[1] (port 0), sends one datagram to argv[2]:argv[3] (connected when argv[4] is
// "connect") and waits.
constexpr const char *kUDPSender = R"(
import os, socket, sys
bind, host, port, connect = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == 'connect'
six = ':' in bind
s = socket.socket(socket.AF_INET6 if six else socket.AF_INET, socket.SOCK_DGRAM)
if six:
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    if ':' not in host:
        host = '::ffff:' + host
s.bind((bind, 0))
if connect:
    s.connect((host, port))
    s.send(b'x')
else:
    s.sendto(b'x', (host, port))
print(os.path.realpath(sys.executable), flush=True)
sys.stdin.read()
)";

class Socket {
public:
    Socket(int family, int type) : fd_(::socket(family, type | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }
    // Binds to host on a free port; the bound address.
    sockaddr_storage bind(const std::string &host) {
        sockaddr_storage a = address(host, 0);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        socklen_t length = sizeof(a);
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &length);
        return a;
    }

private:
    int fd_;
};

bool runsInApplicationUnit() {
    return !netext::desktopIDCandidatesFromCgroup(testsupport::readProcessFile("/proc/self/cgroup")).empty();
}

TEST(FlowOwnerPeerTest, ATCPConnectionOfAChildIsTracedToTheChild) {
    struct Case {
        std::string host;
        bool askMapped;  // the interception names the IPv4 addresses as IPv4-mapped IPv6
    };
    for (const Case &c : {Case{"127.0.0.1", false}, Case{"127.0.0.1", true}, Case{"::1", false}}) {
        SCOPED_TRACE(c.host + (c.askMapped ? " asked as IPv4-mapped" : ""));
        Socket listener(c.host.find(':') != std::string::npos ? AF_INET6 : AF_INET, SOCK_STREAM);
        sockaddr_storage server = listener.bind(c.host);
        ASSERT_EQ(::listen(listener.fd(), 4), 0);
        ChildProgram child(kTCPClient, {c.host, std::to_string(portOf(server))});
        const std::string executable = child.line();
        ASSERT_FALSE(executable.empty());
        sockaddr_storage peer{};
        socklen_t length = sizeof(peer);
        const int accepted = ::accept4(listener.fd(), reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC);
        ASSERT_GE(accepted, 0);
        const sockaddr_storage local = c.askMapped ? mapped(peer) : peer;
        const sockaddr_storage remote = c.askMapped ? mapped(server) : server;

        auto owner = netext::findFlowOwner(IPPROTO_TCP, local, remote);
        ASSERT_TRUE(owner.has_value());
        EXPECT_EQ(owner->pid, child.pid());
        EXPECT_EQ(owner->uid, ::getuid());
        EXPECT_EQ(owner->executablePath, executable);
        if (!runsInApplicationUnit()) {
            EXPECT_EQ(owner->applicationIdentifier, executable);
        }
        // The flow's metadata carries the child's token, the second time from what was remembered.
        for (int i = 0; i < 2; ++i) {
            netext::FlowMetadata metadata = netext::flowOwnerMetadata(IPPROTO_TCP, local, remote);
            EXPECT_EQ(metadata.sourceAppSigningIdentifier, owner->applicationIdentifier);
            auto token = metadata.processToken();
            ASSERT_TRUE(token.has_value());
            EXPECT_EQ(token->pid(), child.pid());
            EXPECT_EQ(token->startTime(), foundation::processStartTime(child.pid()).value_or(0));
            // Its program is known for the token without reading /proc again, for that process only.
            EXPECT_EQ(netext::knownExecutablePath(token->pid(), token->startTime()), executable);
            EXPECT_EQ(netext::knownExecutablePath(token->pid(), token->startTime() + 1), std::nullopt);
        }
        // The accepted end is ours, not the child's: the addresses say which end is meant.
        auto ours = netext::findFlowOwner(IPPROTO_TCP, remote, local);
        ASSERT_TRUE(ours.has_value());
        EXPECT_EQ(ours->pid, ::getpid());

        child.end();
        EXPECT_FALSE(netext::findFlowOwner(IPPROTO_TCP, local, remote).has_value()) << "the owner exited";
        ::close(accepted);
    }
}

TEST(FlowOwnerPeerTest, AUDPSocketOfAChildIsFoundConnectedOrNot) {
    struct Case {
        std::string bind;      // the child's socket
        std::string receiver;  // where it sends
        bool connect;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"0.0.0.0", "127.0.0.1", false},  // bound to the wildcard address
        {"::", "127.0.0.1", false},       // a dual-stack socket sending IPv4
        {"::", "::1", false},
        {"::1", "::1", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bind + " -> " + c.receiver + (c.connect ? " connected" : ""));
        Socket receiver(c.receiver.find(':') != std::string::npos ? AF_INET6 : AF_INET, SOCK_DGRAM);
        const sockaddr_storage remote = receiver.bind(c.receiver);
        ChildProgram child(kUDPSender, {c.bind, c.receiver, std::to_string(portOf(remote)), c.connect ? "connect" : "send"});
        const std::string executable = child.line();
        ASSERT_FALSE(executable.empty());
        sockaddr_storage local{};
        socklen_t length = sizeof(local);
        char byte;
        pollfd ready{receiver.fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, 10000), 1);
        ASSERT_EQ(::recvfrom(receiver.fd(), &byte, 1, 0, reinterpret_cast<sockaddr *>(&local), &length), 1);

        auto owner = netext::findFlowOwner(IPPROTO_UDP, local, remote);
        ASSERT_TRUE(owner.has_value());
        EXPECT_EQ(owner->pid, child.pid());
        EXPECT_EQ(owner->executablePath, executable);
        // The same port over TCP is another socket.
        EXPECT_FALSE(netext::findFlowOwner(IPPROTO_TCP, local, remote).has_value());

        child.end();
        EXPECT_FALSE(netext::findFlowOwner(IPPROTO_UDP, local, remote).has_value()) << "the owner exited";
    }
}

TEST(FlowOwnerPeerTest, NoSocketAndUnusableAddressesGiveNoOwner) {
    Socket unused(AF_INET, SOCK_DGRAM);
    const sockaddr_storage free = unused.bind("127.0.0.1");
    sockaddr_storage none{};
    EXPECT_FALSE(netext::findFlowOwner(IPPROTO_TCP, free, address("127.0.0.1", 9)).has_value());
    EXPECT_FALSE(netext::findFlowOwner(IPPROTO_TCP, none, address("127.0.0.1", 9)).has_value());
    EXPECT_FALSE(netext::findFlowOwner(IPPROTO_ICMP, free, address("127.0.0.1", 9)).has_value());
    // The test's own bound UDP socket is found as ours.
    auto ours = netext::findFlowOwner(IPPROTO_UDP, free, address("127.0.0.1", 9));
    ASSERT_TRUE(ours.has_value());
    EXPECT_EQ(ours->pid, ::getpid());
    EXPECT_EQ(ours->executablePath, testsupport::selfExecutable());
}

TEST(FlowOwnerTest, TheApplicationUnitOfACgroupNamesTheDesktopIDs) {
    struct Case {
        std::string cgroup;
        std::vector<std::string> candidates;
    };
    const std::string user = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/";
    const Case cases[] = {
        {user + "app-gnome-firefox-4242.scope\n", {"firefox", "gnome-firefox"}},
        {user + "app-org.kde.konsole-3a7bc1.scope\n", {"org.kde.konsole"}},
        {user + "app-gnome-google\\x2dchrome-99.scope\n", {"google-chrome", "gnome-google-chrome"}},
        // A launcher that left the ID's "-" unescaped.
        {user + "app-gnome-google-chrome-99.scope\n", {"google-chrome", "chrome", "gnome-google-chrome"}},
        {user + "app-flatpak-org.example.App-12.scope/sub\n", {"org.example.App", "flatpak-org.example.App"}},
        {user + "app-gnome-org.gnome.Nautilus@12.service\n", {"org.gnome.Nautilus", "gnome-org.gnome.Nautilus"}},
        {user + "app-org.example.Daemon.service\n", {"org.example.Daemon"}},
        {"12:pids:/user.slice\n1:name=systemd:/user.slice/" + std::string("app-firefox-77.scope\n0::/\n"), {"firefox"}},
        {"0::/user.slice/user-1000.slice/session-2.scope\n", {}},
        {user + "dbus.service\n", {}},
        {user + "app-4242.scope\n", {}},
        {user + "app-gnome-..\\x2fetc-1.scope\n", {}},  // "/" in an ID is never a candidate
        {"", {}},
    };
    for (const Case &c : cases) EXPECT_EQ(netext::desktopIDCandidatesFromCgroup(c.cgroup), c.candidates) << c.cgroup;
}

// A /proc of the test's own with processes whose files it writes, and a data folder with
// desktop files.
class FlowOwnerProcTest : public ::testing::Test {
protected:
    std::string proc() const { return folder.file("proc"); }
    std::string share() const { return folder.file("share"); }

    // A process pid running executable with parent, cgroup and environment entries; its stat
    // has a start time only when one is given.
    void process(pid_t pid, pid_t parent, const std::string &executable, const std::string &cgroup,
                 const std::vector<std::string> &environment, std::uint64_t startTime = 0) {
        const std::string dir = proc() + "/" + std::to_string(pid);
        fs::create_directories(dir + "/fd");
        fs::create_symlink(executable, dir + "/exe");
        std::ofstream stat(dir + "/stat");
        stat << pid << " (a (b) c) S " << parent << " 1 1 0 -1";
        if (startTime) stat << " 4194304 10 0 0 0 1 2 0 0 20 0 1 0 " << startTime << " 1000 100";
        stat << "\n";
        std::ofstream(dir + "/cgroup") << cgroup;
        std::string environ;
        for (const auto &entry : environment) environ += entry + '\0';
        std::ofstream(dir + "/environ", std::ios::binary) << environ;
    }
    void holds(pid_t pid, int fd, const std::string &target) {
        fs::create_symlink(target, proc() + "/" + std::to_string(pid) + "/fd/" + std::to_string(fd));
    }
    // A desktop file in share()/applications/relative; its path.
    std::string desktopFile(const std::string &relative) {
        const std::string path = share() + "/applications/" + relative;
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << "[Desktop Entry]\nType=Application\nName=Tool\nExec=sh\n";
        return path;
    }
    std::string identifier(pid_t pid) {
        return netext::applicationIdentifierOfProcess(pid, fs::read_symlink(proc() + "/" + std::to_string(pid) + "/exe"), proc());
    }

    testsupport::TempFolder folder{"flow-owner"};
    const std::string tool = "/opt/tool/bin/tool";
    const std::string scope = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-org.example.Tool-5.scope\n";
};

TEST_F(FlowOwnerProcTest, TheScopeNamesTheApplicationAsTheChooserDoes) {
    const std::string file = desktopFile("org.example.Tool.desktop");
    desktopFile("kde4/legacy.desktop");
    process(100, 1, tool, scope, {"XDG_DATA_DIRS=/nonexistent:" + share()});
    process(101, 1, tool, scope, {"HOME=/nonexistent"});  // its data folders do not have the file
    process(102, 1, tool, "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-legacy-9.scope\n",
            {"XDG_DATA_HOME=" + share()});
    process(103, 1, tool, "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-kde4-legacy-9.scope\n",
            {"XDG_DATA_HOME=" + share()});

    auto chosen = sys::Workspace::applicationAtPath(file);
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(chosen->bundleIdentifier, "org.example.Tool.desktop");
    EXPECT_EQ(identifier(100), chosen->bundleIdentifier);
    EXPECT_EQ(identifier(101), tool);
    EXPECT_EQ(identifier(102), tool) << "no legacy.desktop at the top of applications/";
    EXPECT_EQ(identifier(103), sys::Workspace::applicationAtPath(share() + "/applications/kde4/legacy.desktop")->bundleIdentifier)
        << "a desktop ID with a '-' may name a file in a subfolder";
}

TEST_F(FlowOwnerProcTest, TheLaunchedDesktopFileCountsForTheLaunchedProgramOnly) {
    const std::string file = desktopFile("org.example.Tool.desktop");
    const std::string launched = "GIO_LAUNCHED_DESKTOP_FILE=" + file;
    const std::string terminal = "/usr/libexec/terminal-server";
    // 200 was launched; 201 is its helper process (same program); 300 a terminal that was
    // launched and 301 a program started in it.
    process(200, 1, tool, "0::/\n", {launched, "GIO_LAUNCHED_DESKTOP_FILE_PID=200"});
    process(201, 200, tool, "0::/\n", {launched, "GIO_LAUNCHED_DESKTOP_FILE_PID=200"});
    process(300, 1, terminal, "0::/\n", {launched, "GIO_LAUNCHED_DESKTOP_FILE_PID=300"});
    process(301, 300, tool, "0::/\n", {launched, "GIO_LAUNCHED_DESKTOP_FILE_PID=300"});
    process(400, 1, tool, "0::/\n", {launched});  // no launched process named
    EXPECT_EQ(identifier(200), "org.example.Tool.desktop");
    EXPECT_EQ(identifier(201), "org.example.Tool.desktop");
    EXPECT_EQ(identifier(300), "org.example.Tool.desktop");
    EXPECT_EQ(identifier(301), tool);
    EXPECT_EQ(identifier(400), tool);
}

TEST_F(FlowOwnerProcTest, ADesktopFileNamedByTheProcessIsReadOnlyWhenItIsAPlainReadableFile) {
    const std::string fifo = share() + "/applications/blocking.desktop";
    fs::create_directories(share() + "/applications");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::string secret = desktopFile("secret.desktop");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    ASSERT_EQ(::chown(secret.c_str(), 4242, 4242), 0);
    const std::string plain = desktopFile("plain.desktop");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {fifo, tool},                              // a FIFO would block the reader
        {secret, tool},                            // another user's private file
        {"applications/plain.desktop", tool},      // not an absolute path
        {share() + "/applications/none.desktop", tool},
        {plain, "plain.desktop"},
    };
    pid_t pid = 500;
    for (const auto &[path, expected] : cases) {
        process(pid, 1, tool, "0::/\n", {"GIO_LAUNCHED_DESKTOP_FILE=" + path, "GIO_LAUNCHED_DESKTOP_FILE_PID=" + std::to_string(pid)});
        EXPECT_EQ(identifier(pid), expected) << path;
        ++pid;
    }
}

TEST_F(FlowOwnerProcTest, TheSocketIsTracedToTheProcessThatHoldsIt) {
    process(600, 1, tool + " (deleted)", "0::/\n", {});
    process(601, 1, "/usr/bin/other", "0::/\n", {});
    holds(600, 0, "/dev/null");
    holds(600, 7, "socket:[4242]");
    holds(601, 3, "socket:[42]");
    holds(601, 4, "pipe:[4242]");
    auto owner = netext::findSocketOwner(4242, 1000, proc());
    ASSERT_TRUE(owner.has_value());
    EXPECT_EQ(owner->pid, 600);
    EXPECT_EQ(owner->uid, 1000u);
    EXPECT_EQ(owner->executablePath, tool) << "a program replaced on disk keeps its path";
    EXPECT_EQ(owner->applicationIdentifier, tool);
    EXPECT_EQ(netext::findSocketOwner(42, 1000, proc())->pid, 601);
    EXPECT_FALSE(netext::findSocketOwner(424, 1000, proc()).has_value());
}

// What is found of a process is remembered; a process that reuses the pid (another start time)
// or the process after it executed another program is looked at anew.
TEST_F(FlowOwnerProcTest, AProcessIsRememberedUntilItsPidIsReusedOrItRunsAnotherProgram) {
    desktopFile("org.example.Tool.desktop");
    const std::string other = "/usr/bin/other";
    // The process 700 as (re)written by the test, and the name its socket is traced to.
    auto named = [&](std::uint64_t startTime, const std::string &executable, const std::string &cgroup) {
        fs::remove_all(proc() + "/700");
        process(700, 1, executable, cgroup, {"XDG_DATA_HOME=" + share()}, startTime);
        holds(700, 3, "socket:[7000]");
        auto owner = netext::findSocketOwner(7000, 1000, proc());
        return owner ? owner->applicationIdentifier : std::string("no owner");
    };
    EXPECT_EQ(named(5000, tool, scope), "org.example.Tool.desktop");
    EXPECT_EQ(named(5000, tool, "0::/\n"), "org.example.Tool.desktop") << "the same process: its files are not read again";
    EXPECT_EQ(named(6000, tool, "0::/\n"), tool) << "a new process with the same pid is not the old one";
    EXPECT_EQ(named(7000, tool, scope), "org.example.Tool.desktop");
    EXPECT_EQ(named(7000, other, "0::/\n"), other) << "the process runs another program since exec";
    // Without a start time nothing is remembered.
    EXPECT_EQ(named(0, tool, scope), "org.example.Tool.desktop");
    EXPECT_EQ(named(0, tool, "0::/\n"), tool);
}

}  // namespace
