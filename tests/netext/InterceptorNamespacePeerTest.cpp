// The listeners with the interception table on a real kernel, in a private network namespace.
//
// InterceptorPeerTest.InAPrivateNetworkNamespace runs this executable again under `unshare -n`
// with the tests of InterceptorNamespacePeerTest; they skip anywhere else. Inside, one end of a
// veth pair holds 198.18.0.1/24 and 2001:db8::1/64: traffic to the other addresses of those
// networks is what the table diverts (what is not diverted reaches the other end, which has no
// address, and goes nowhere). Nothing leaves the
// namespace, and the machine's own ruleset is compared before and after.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/foundation/Process.h"
#include "platform/netext/Interception.h"
#include "platform/netext/Interceptor.h"
#include "support/HelperProcess.h"
#include "support/PrivateNetworkNamespace.h"
#include "support/TempHome.h"

namespace {

using namespace netext;

constexpr const char *kInsideVariable = "TALLOWGATE_PRIVATE_NETNS_INTERCEPTOR_TEST";

bool inside() { return std::getenv(kInsideVariable) != nullptr; }

std::string which(const std::string &name) { return testsupport::systemProgram(name); }

TEST(InterceptorPeerTest, InAPrivateNetworkNamespace) {
    testsupport::runTestsInPrivateNetworkNamespace("InterceptorNamespacePeerTest.*", kInsideVariable, 200);
}

// What the offers were given, for the test to wait for.
struct Offers {
    std::mutex mutex;
    std::condition_variable changed;
    struct Offer {
        bool udp;
        Endpoint remote;
        int fd;
    };
    std::vector<Offer> offers;

    void add(bool udp, const Endpoint &remote, int fd) {
        std::lock_guard lock(mutex);
        offers.push_back({udp, remote, fd});
        changed.notify_all();
    }
    // The offer of a flow to port, once it came within seconds.
    std::optional<Offer> waitFor(int port, double seconds = 5) {
        std::unique_lock lock(mutex);
        std::optional<Offer> found;
        changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
            for (const auto &o : offers)
                if (o.remote.portNumber() == port) found = o;
            return found.has_value();
        });
        return found;
    }
    ~Offers() {
        for (const auto &o : offers) ::close(o.fd);
    }
};

class InterceptorNamespacePeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!inside()) GTEST_SKIP() << "runs only inside the namespace of InterceptorPeerTest.InAPrivateNetworkNamespace";
        static bool made = false;
        if (!made) {
            const std::string ip = which("ip");
            for (const std::vector<std::string> &args :
                 std::vector<std::vector<std::string>>{{"link", "set", "lo", "up"},
                                                       {"link", "add", "tg0", "type", "veth", "peer", "name", "tg1"},
                                                       {"addr", "add", "198.18.0.1/24", "dev", "tg0"},
                                                       {"-6", "addr", "add", "2001:db8::1/64", "dev", "tg0", "nodad"},
                                                       {"link", "set", "tg0", "up"},
                                                       {"link", "set", "tg1", "up"}}) {
                auto r = foundation::runProcess(ip, args, std::nullopt, 20);
                ASSERT_TRUE(r && r->exitStatus == 0) << "ip " << args[0] << " " << args[1] << ": " << (r ? r->standardError : "");
            }
            made = true;
        }
    }
    void TearDown() override {
        if (interceptor_) interceptor_->stop();
        if (inside()) {
            EXPECT_TRUE(interception::remove());
        }
    }

    // Starts the listeners with offer and diverts all TCP and UDP of this user to them.
    void start(Interceptor::Offer offer, Interceptor::OwnerLookup owner = nullptr) {
        auto started = Interceptor::start(std::move(offer), std::move(owner));
        ASSERT_TRUE(started) << started.error().localizedDescription();
        interceptor_ = *started;
        ASSERT_TRUE(interception::install(plan()));
    }

    interception::Plan plan() const {
        interception::Plan p = interceptor_->plan();
        p.user = ::getuid();
        TransparentProxyNetworkSettings settings;
        for (auto protocol : {NetworkRuleProtocol::TCP, NetworkRuleProtocol::UDP}) {
            NetworkRule rule;
            rule.protocol = protocol;
            settings.includedNetworkRules.push_back(rule);
        }
        p.transparent = settings;
        return p;
    }

    // An offer that records each flow and takes it.
    static Interceptor::Offer recording(std::shared_ptr<Offers> offers) {
        return [offers](bool udp, const Endpoint &remote, int fd, const FlowMetadata &) {
            offers->add(udp, remote, fd);
            return true;
        };
    }

    static sockaddr_storage address(const char *host, int port) {
        sockaddr_storage ss{};
        if (std::strchr(host, ':')) {
            auto &a = reinterpret_cast<sockaddr_in6 &>(ss);
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(std::uint16_t(port));
            ::inet_pton(AF_INET6, host, &a.sin6_addr);
        } else {
            auto &a = reinterpret_cast<sockaddr_in &>(ss);
            a.sin_family = AF_INET;
            a.sin_port = htons(std::uint16_t(port));
            ::inet_pton(AF_INET, host, &a.sin_addr);
        }
        return ss;
    }
    static socklen_t lengthOf(const sockaddr_storage &a) { return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

    // Begins a TCP connection (non-blocking); mark: SO_MARK of the socket (0: none).
    static int beginConnect(const char *host, int port, std::uint32_t mark = 0) {
        sockaddr_storage to = address(host, port);
        int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (mark) ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
        ::connect(fd, reinterpret_cast<sockaddr *>(&to), lengthOf(to));
        return fd;
    }
    // Whether fd's connection is made within seconds.
    static bool connected(int fd, double seconds = 1) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, int(seconds * 1000)) != 1) return false;
        int error = 0;
        socklen_t length = sizeof error;
        return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    static int udpSocket(int family = AF_INET) { return ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0); }
    static void sendTo(int fd, const char *host, int port, const std::string &data) {
        sockaddr_storage to = address(host, port);
        ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&to), lengthOf(to));
    }

    std::shared_ptr<Interceptor> interceptor_;
};

// The table is loaded without a file: here no file can be written at all.
TEST_F(InterceptorNamespacePeerTest, TheTableLoadsWithoutAnyFileInBetween) {
    auto offers = std::make_shared<Offers>();
    auto started = Interceptor::start(recording(offers), nullptr);
    ASSERT_TRUE(started);
    interceptor_ = *started;
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    auto previous = ::signal(SIGXFSZ, SIG_IGN);
    rlimit none = before;
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
    auto installed = interception::install(plan());
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, previous);
    ASSERT_TRUE(installed) << installed.error().localizedDescription();
    EXPECT_TRUE(interception::installed());
    const int fd = beginConnect("198.18.0.9", 80);
    EXPECT_TRUE(offers->waitFor(80));
    ::close(fd);
}

// Flows are offered side by side (each offer here waits until all have come), and stop()
// closes the listener without waiting for the flows under way, which go on afterwards.
TEST_F(InterceptorNamespacePeerTest, ConnectionsAreOfferedSideBySideAndStopLeavesFlowsUnderWay) {
    constexpr int kFlows = 4;
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<int> taken;
        bool release = false;
    };
    auto shared = std::make_shared<Shared>();
    ASSERT_NO_FATAL_FAILURE(start([shared](bool udp, const Endpoint &, int fd, const FlowMetadata &metadata) {
        std::unique_lock lock(shared->mutex);
        if (udp || metadata.flowIdentifier.empty()) {
            ::close(fd);
            return false;
        }
        shared->taken.push_back(fd);
        shared->changed.notify_all();
        shared->changed.wait(lock, [&] { return shared->release; });
        return true;
    }));
    std::vector<int> clients;
    for (int i = 0; i < kFlows; ++i) clients.push_back(beginConnect("198.18.0.9", 80));
    for (int fd : clients) ASSERT_TRUE(connected(fd, 5));
    {
        std::unique_lock lock(shared->mutex);
        EXPECT_TRUE(shared->changed.wait_for(lock, std::chrono::seconds(10), [&] { return shared->taken.size() == size_t(kFlows); }))
            << shared->taken.size() << " of " << kFlows << " flows offered";
    }
    interceptor_->stop();  // returns although every offer is still under way
    {
        std::lock_guard lock(shared->mutex);
        shared->release = true;
    }
    shared->changed.notify_all();
    std::lock_guard lock(shared->mutex);
    for (int fd : shared->taken) {
        // The flow's descriptor still talks to its client after stop: the one whose port it has.
        sockaddr_in6 peer{};
        socklen_t length = sizeof peer;
        ASSERT_EQ(::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length), 0);
        const std::uint16_t port = reinterpret_cast<sockaddr_in &>(peer).sin_port;
        int client = -1;
        for (int c : clients) {
            sockaddr_in own{};
            length = sizeof own;
            if (::getsockname(c, reinterpret_cast<sockaddr *>(&own), &length) == 0 && own.sin_port == port) client = c;
        }
        ASSERT_GE(client, 0);
        ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) & ~O_NONBLOCK);
        const char byte = 'x';
        ASSERT_EQ(::send(fd, &byte, 1, MSG_NOSIGNAL), 1);
        timeval timeout{5, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char got = 0;
        EXPECT_EQ(::recv(client, &got, 1, 0), 1);
        EXPECT_EQ(got, byte);
    }
    for (int fd : shared->taken) ::close(fd);
    for (int fd : clients) ::close(fd);
}

// What was sent to the listeners' ports without being diverted never reaches them.
TEST_F(InterceptorNamespacePeerTest, TheTableDropsWhatWasSentToTheListenersDirectly) {
    auto offers = std::make_shared<Offers>();
    ASSERT_NO_FATAL_FAILURE(start(recording(offers)));
    const interception::Plan p = plan();
    const int tcp = beginConnect("127.0.0.1", p.tcpPort);
    EXPECT_FALSE(connected(tcp, 1));
    ::close(tcp);
    const int udp = udpSocket();
    sendTo(udp, "127.0.0.1", p.udpPort, "loop");
    ::close(udp);
    if (p.ipv6()) {
        const int tcp6 = beginConnect("::1", p.tcpPort6);
        EXPECT_FALSE(connected(tcp6, 1));
        ::close(tcp6);
    }
    EXPECT_FALSE(offers->waitFor(p.udpPort, 0.5));
    std::lock_guard lock(offers->mutex);
    EXPECT_TRUE(offers->offers.empty());
}

// Installing again (a changed table) while `ip rule list` fails for a moment keeps the
// interception: the rule's add then finds it there ("File exists"), which is no failure. The
// failing `ip` is a script over the real one in this mount namespace alone.
TEST_F(InterceptorNamespacePeerTest, AFailingRuleListDoesNotTearTheInterceptionDown) {
    REQUIRE_PROGRAM(mount, "mount", "mount");
    REQUIRE_PROGRAM(umount, "umount", "mount");
    auto offers = std::make_shared<Offers>();
    ASSERT_NO_FATAL_FAILURE(start(recording(offers)));
    std::string ip;
    for (const char *dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
        if (ip.empty() && ::access((std::string(dir) + "ip").c_str(), X_OK) == 0) ip = std::string(dir) + "ip";
    ASSERT_FALSE(ip.empty());
    testsupport::TempHome scratch;
    const std::string real = scratch.root() + "/real-ip";
    ASSERT_TRUE(std::filesystem::copy_file(std::filesystem::canonical(ip), real));
    std::filesystem::permissions(real, std::filesystem::perms::owner_all);
    const std::string failing = scratch.writeFile("ip", "#!/bin/sh\n"
                                                        "case \" $* \" in *\" rule list \"*) echo 'Cannot send dump request' >&2; exit 2;; esac\n"
                                                        "exec " + real + " \"$@\"\n",
                                                  0755);
    auto mounted = foundation::runProcess(mount, {"--bind", failing, ip}, std::nullopt, 20);
    ASSERT_TRUE(mounted && mounted->exitStatus == 0) << (mounted ? mounted->standardError : "");
    auto again = interception::install(plan());
    auto unmounted = foundation::runProcess(umount, {ip}, std::nullopt, 20);
    EXPECT_TRUE(unmounted && unmounted->exitStatus == 0);
    EXPECT_TRUE(again) << again.error().localizedDescription();
    EXPECT_TRUE(interception::installed());
    auto rules = foundation::runProcess(which("ip"), {"-4", "rule", "list"}, std::nullopt, 10);
    ASSERT_TRUE(rules.ok());
    EXPECT_NE(rules->standardOutput.find("lookup 29799"), std::string::npos) << rules->standardOutput;
    const int fd = beginConnect("198.18.0.9", 84);
    EXPECT_TRUE(offers->waitFor(84));
    ::close(fd);
}

// Only the sockets of the user the table is for, and only unmarked packets, are diverted: a
// socket that another program marked (a VPN's), and another account's, keep their own way.
TEST_F(InterceptorNamespacePeerTest, OnlyTheUsersUnmarkedSocketsAreDiverted) {
    REQUIRE_PROGRAM(setpriv, "setpriv", "util-linux");
    REQUIRE_PROGRAM(curl, "curl", "curl");
    auto offers = std::make_shared<Offers>();
    ASSERT_NO_FATAL_FAILURE(start(recording(offers)));
    const int marked = beginConnect("198.18.0.9", 82, 0x1234);
    // Another user: nobody's curl to the same network.
    auto nobody = foundation::runProcess(setpriv, {"--reuid=65534", "--regid=65534", "--clear-groups", curl, "-sS", "--max-time", "1",
                                                   "http://198.18.0.9:83/"},
                                         std::nullopt, 20);
    ASSERT_TRUE(nobody.ok());
    const int own = beginConnect("198.18.0.9", 81);
    EXPECT_TRUE(connected(own, 5));
    EXPECT_TRUE(offers->waitFor(81));
    EXPECT_FALSE(connected(marked, 0.5)) << "a marked socket's connection went to the listener";
    EXPECT_FALSE(offers->waitFor(82, 0.2));
    EXPECT_FALSE(offers->waitFor(83, 0.2)) << "another user's connection was diverted";
    for (int fd : {marked, own}) ::close(fd);
}

// IPv6 is diverted as IPv4 is, TCP and UDP.
TEST_F(InterceptorNamespacePeerTest, IPv6FlowsAreDivertedToo) {
    auto offers = std::make_shared<Offers>();
    ASSERT_NO_FATAL_FAILURE(start(recording(offers)));
    ASSERT_FALSE(interceptor_->ipv6Unavailable()) << *interceptor_->ipv6Unavailable();
    ASSERT_TRUE(plan().ipv6());
    const int tcp = beginConnect("2001:db8::9", 443);
    EXPECT_TRUE(connected(tcp, 5));
    auto offered = offers->waitFor(443);
    ASSERT_TRUE(offered);
    EXPECT_FALSE(offered->udp);
    EXPECT_EQ(offered->remote.hostname(), "2001:db8::9");
    const int udp = udpSocket(AF_INET6);
    sendTo(udp, "2001:db8::9", 4433, "quic");
    offered = offers->waitFor(4433);
    ASSERT_TRUE(offered);
    EXPECT_TRUE(offered->udp);
    for (int fd : {tcp, udp}) ::close(fd);
}

// One UDP flow that stops reading, or whose offer is slow, holds up no other: the datagram loop
// never waits for a flow (a full flow loses the datagram instead).
TEST_F(InterceptorNamespacePeerTest, AStalledUDPFlowHoldsUpNoOther) {
    auto offers = std::make_shared<Offers>();
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    ASSERT_NO_FATAL_FAILURE(start([offers, gate](bool udp, const Endpoint &remote, int fd, const FlowMetadata &) {
        if (remote.portNumber() == 1003) {
            // A slow provider: the offer returns when the test lets it.
            std::unique_lock lock(gate->mutex);
            gate->opened.wait_for(lock, std::chrono::seconds(20), [&] { return gate->open; });
        }
        offers->add(udp, remote, fd);
        return true;  // and nobody reads
    }));
    const int stalled = udpSocket();
    const std::string datagram(1200, 's');
    sendTo(stalled, "198.18.0.9", 1001, datagram);
    ASSERT_TRUE(offers->waitFor(1001));
    // Far more than the flow's socket holds.
    for (int i = 0; i < 2000; ++i) sendTo(stalled, "198.18.0.9", 1001, datagram);
    // The listener's own buffer may have overflowed meanwhile (UDP loses what does not fit):
    // the others send again until they are heard. There are several, so that some of them
    // would have waited behind the slow one had each client an opener of its own choosing.
    const int slow = udpSocket();
    constexpr int kOthers = 8;
    std::vector<int> others;
    for (int i = 0; i < kOthers; ++i) others.push_back(udpSocket());
    std::vector<std::optional<Offers::Offer>> offeredOthers(kOthers);
    auto allOffered = [&] { return std::ranges::all_of(offeredOthers, [](const auto &o) { return o.has_value(); }); };
    for (int round = 0; round < 10 && !allOffered(); ++round) {
        sendTo(slow, "198.18.0.9", 1003, "slow");
        for (int i = 0; i < kOthers; ++i)
            if (!offeredOthers[size_t(i)]) sendTo(others[size_t(i)], "198.18.0.9", 1010 + i, "other");
        for (int i = 0; i < kOthers; ++i)
            if (!offeredOthers[size_t(i)]) offeredOthers[size_t(i)] = offers->waitFor(1010 + i, i == 0 ? 1 : 0.1);
    }
    for (int i = 0; i < kOthers; ++i) ASSERT_TRUE(offeredOthers[size_t(i)]) << "another flow was never offered (port " << 1010 + i << ")";
    // And their datagrams came through.
    for (const auto &offered : offeredOthers) {
        pollfd p{offered->fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
    }
    std::optional<Offers::Offer> offered;
    {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
    }
    gate->opened.notify_all();
    // The slow flow gets what was sent before its offer returned.
    offered = offers->waitFor(1003);
    ASSERT_TRUE(offered);
    pollfd p{offered->fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
    for (int fd : others) ::close(fd);
    for (int fd : {stalled, slow}) ::close(fd);
}

// Each answer reaches its client from the address and port the client sent to, also while the
// sockets that answers leave from are kept for the next ones (queries to the same destinations
// still reach the listener), and the owner of each flow is asked about the client's own socket.
TEST_F(InterceptorNamespacePeerTest, AnswersComeFromWhereEachClientSentAndOwnersAreAskedAboutItsSocket) {
    struct Seen {
        std::mutex mutex;
        std::set<std::uint64_t> sockets;
        std::vector<std::thread> providers;
    };
    auto seen = std::make_shared<Seen>();
    // The provider answers each datagram with itself, from the endpoint it was sent to, until
    // the flow ends (a DNS client's once answered; another client's after its first answer).
    auto offer = [seen](bool udp, const Endpoint &remote, int fd, const FlowMetadata &) {
        if (!udp) {
            ::close(fd);
            return false;
        }
        std::lock_guard lock(seen->mutex);
        seen->providers.emplace_back([fd, dns = remote.portNumber() == 53] {
            std::vector<std::uint8_t> buffer(70000);
            for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 10000) == 1;) {
                const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                if (n <= 0) break;
                (void)::send(fd, buffer.data(), size_t(n), MSG_NOSIGNAL);
                if (!dns) break;
            }
            ::close(fd);
        });
        return true;
    };
    auto owner = [seen](const FlowSocket &socket) {
        std::lock_guard lock(seen->mutex);
        seen->sockets.insert(socket.inode);
        return FlowMetadata{};
    };
    ASSERT_NO_FATAL_FAILURE(start(offer, owner));
    const std::vector<std::pair<const char *, int>> destinations{{"198.18.0.9", 53}, {"198.18.0.10", 53}, {"198.18.0.9", 1001}};
    for (int round = 0; round < 3; ++round) {
        for (const auto &[host, port] : destinations) {
            SCOPED_TRACE(std::string(host) + ":" + std::to_string(port) + " round " + std::to_string(round));
            const int client = udpSocket();
            const std::string query = "query " + std::to_string(round) + " " + host;
            sendTo(client, host, port, query);
            pollfd p{client, POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 5000), 1) << "no answer";
            char answer[256];
            sockaddr_storage from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = ::recvfrom(client, answer, sizeof answer, 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
            EXPECT_EQ(std::string(answer, size_t(std::max<ssize_t>(n, 0))), query);
            const sockaddr_storage expected = address(host, port);
            const auto &got = reinterpret_cast<const sockaddr_in &>(from), &want = reinterpret_cast<const sockaddr_in &>(expected);
            EXPECT_EQ(from.ss_family, AF_INET);
            EXPECT_EQ(got.sin_addr.s_addr, want.sin_addr.s_addr);
            EXPECT_EQ(ntohs(got.sin_port), port);
            struct stat info {};
            ASSERT_EQ(::fstat(client, &info), 0);
            std::lock_guard lock(seen->mutex);
            EXPECT_EQ(seen->sockets.count(std::uint64_t(info.st_ino)), 1u) << "the owner was not asked about the client's socket";
            ::close(client);
        }
    }
    interceptor_->stop();
    std::vector<std::thread> providers;
    {
        std::lock_guard lock(seen->mutex);
        providers.swap(seen->providers);
    }
    for (auto &provider : providers) provider.join();
}

// A resolver that asks its next question from the same socket as soon as the last answer came
// (glibc's single-request) has each one answered: a question that arrives while its client ends,
// its last answer carried, goes to a new client rather than to the one ending.
TEST_F(InterceptorNamespacePeerTest, AQueryRightAfterTheLastAnswerOnTheSameSocketIsAnswered) {
    struct Providers {
        std::mutex mutex;
        std::vector<std::thread> threads;
    };
    auto providers = std::make_shared<Providers>();
    ASSERT_NO_FATAL_FAILURE(start([providers](bool udp, const Endpoint &, int fd, const FlowMetadata &) {
        if (!udp) {
            ::close(fd);
            return false;
        }
        // Answers each query with itself until the flow ends.
        std::lock_guard lock(providers->mutex);
        providers->threads.emplace_back([fd] {
            char buffer[2048];
            for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 20000) == 1;) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                (void)::send(fd, buffer, size_t(n), MSG_NOSIGNAL);
            }
            ::close(fd);
        });
        return true;
    }));
    const int resolver = udpSocket();
    int unanswered = 0;
    for (int i = 0; i < 1500 && unanswered < 3; ++i) {
        const std::string query = "query " + std::to_string(i);
        sendTo(resolver, "198.18.0.9", 53, query);
        pollfd p{resolver, POLLIN, 0};
        char answer[64];
        if (::poll(&p, 1, 2000) != 1) {
            ++unanswered;
            ADD_FAILURE() << query << " was not answered";
            continue;
        }
        const ssize_t n = ::recv(resolver, answer, sizeof answer, 0);
        EXPECT_EQ(std::string(answer, size_t(std::max<ssize_t>(n, 0))), query);
    }
    ::close(resolver);
    interceptor_->stop();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(providers->mutex);
        threads.swap(providers->threads);
    }
    for (auto &t : threads) t.join();
}

// A flow that was to go directly whatever its program, but that its program's rules decide
// otherwise once looked up (the rules changed in between), never carries a byte to the server:
// the connection begun ahead to a server that accepts at once is reset, and the flow is offered.
TEST_F(InterceptorNamespacePeerTest, AFlowDecidedOtherwiseAfterItsConnectionBeganCarriesNoByte) {
    const std::string ip = which("ip"), nsenter = which("nsenter"), unshare = which("unshare");
    ASSERT_FALSE(nsenter.empty());
    // A server in a namespace of its own behind a second pair: 198.19.0.2, reached through tg2.
    foundation::Process holder(unshare, {"-n", "sleep", "120"});
    ASSERT_TRUE(holder.launch().ok());
    const std::string pid = std::to_string(holder.pid());
    auto ns = [](const std::string &of) {
        std::error_code ec;
        return std::filesystem::read_symlink("/proc/" + of + "/ns/net", ec).string();
    };
    for (int i = 0; i < 200 && ns(pid) == ns("self"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const std::vector<std::string> &command :
         std::vector<std::vector<std::string>>{{ip, "link", "add", "tg2", "type", "veth", "peer", "name", "tg3", "netns", pid},
                                               {ip, "addr", "add", "198.19.0.1/24", "dev", "tg2"},
                                               {ip, "link", "set", "tg2", "up"},
                                               {nsenter, "-t", pid, "-n", ip, "addr", "add", "198.19.0.2/24", "dev", "tg3"},
                                               {nsenter, "-t", pid, "-n", ip, "link", "set", "tg3", "up"}}) {
        auto r = foundation::runProcess(command[0], std::vector<std::string>(command.begin() + 1, command.end()), std::nullopt, 20);
        ASSERT_TRUE(r && r->exitStatus == 0) << command[1] << " " << command[2] << ": " << (r ? r->standardError : "");
    }
    // The server's listening socket is made in its namespace by a thread that enters it.
    int server = -1;
    std::thread([&] {
        const int target = ::open(("/proc/" + pid + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        if (target < 0 || ::setns(target, CLONE_NEWNET) != 0) return;
        ::close(target);
        server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage at = address("198.19.0.2", 7000);
        if (::bind(server, reinterpret_cast<sockaddr *>(&at), lengthOf(at)) != 0 || ::listen(server, 8) != 0) {
            ::close(server);
            server = -1;
        }
    }).join();
    ASSERT_GE(server, 0) << std::strerror(errno);

    auto offers = std::make_shared<Offers>();
    Interceptor::DirectFlows direct;
    direct.ahead = [](const Endpoint &) { return true; };
    direct.decide = [](const Endpoint &, const FlowMetadata &) { return false; };
    auto started = Interceptor::start(recording(offers), nullptr, direct);
    ASSERT_TRUE(started) << started.error().localizedDescription();
    interceptor_ = *started;
    ASSERT_TRUE(interception::install(plan()));

    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        sockaddr_storage to = address("198.19.0.2", 7000);
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr *>(&to), lengthOf(to)), 0);
        ASSERT_EQ(::send(client, "secret", 6, MSG_NOSIGNAL), 6);
        // What the server was sent, over every connection it took meanwhile.
        std::string received;
        for (pollfd p{server, POLLIN, 0}; ::poll(&p, 1, 1000) == 1;) {
            const int accepted = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted < 0) break;
            char buffer[64];
            for (pollfd q{accepted, POLLIN, 0}; ::poll(&q, 1, 500) == 1;) {
                const ssize_t n = ::recv(accepted, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                received.append(buffer, size_t(n));
            }
            ::close(accepted);
        }
        EXPECT_EQ(received, "") << "the flow carried bytes before it was decided";
        ::close(client);
    }
    std::lock_guard lock(offers->mutex);
    EXPECT_EQ(offers->offers.size(), 5u) << "a flow decided otherwise was not offered";
    ::close(server);
    (void)foundation::runProcess(ip, {"link", "del", "tg2"}, std::nullopt, 20);
    holder.terminate();
    holder.waitUntilExit(10);
}

}  // namespace
