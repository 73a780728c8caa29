// Providers under the in-process host: start and stop, flows over socket pairs, messages.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <poll.h>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

#include "EchoProvider.h"
#include "platform/netext/InProcessHost.h"
#include "platform/security/PeerIdentity.h"

namespace {

using foundation::Data;
using foundation::Dictionary;
using netext::Endpoint;
using netext::FlowMetadata;
using netext::InProcessHost;
using netexttest::EchoProxyProvider;

// Copies the characters without a terminating null, so "ping" becomes exactly four bytes.
Data hostBytes(const std::string &s) { return Data(s.begin(), s.end()); }

// Reads from fd until n bytes arrived, the end of the stream, or 5 s passed.
std::string readBytes(int fd, size_t n) {
    std::string out;
    // A stream read may return fewer bytes than asked for, hence the loop. The 5 s limit applies
    // to each wait, not to the whole call, so a long transfer that keeps moving is not cut off.
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        char buf[4096];
        // Asks for no more than is still missing: with 10 wanted and 4 read, at most 6. Later
        // bytes stay in the socket for the next read.
        ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
        // The end of the stream and an error both return what has arrived so far; callers notice
        // because the text is then shorter than they expect.
        if (r <= 0) break;
        out.append(buf, size_t(r));
    }
    return out;
}

// True when fd reaches the end of the stream within 5 s.
bool seesEnd(int fd) {
    pollfd p{fd, POLLIN, 0};
    // A peer that hung up also wakes poll, which reports a hang-up even though only POLLIN was
    // requested.
    if (::poll(&p, 1, 5000) <= 0) return false;
    char c;
    // Zero bytes means the end. If data is still waiting, this takes one byte of it and returns
    // false, so callers must first read everything they expect.
    return ::read(fd, &c, 1) == 0;
}

// Gives each test a fresh provider and a host that is not started yet, so a test can arrange a
// failure or offer a flow before calling start(). The provider is kept beside the host to let
// tests check what actually reached it.
class InProcessHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        provider_ = EchoProxyProvider::make();
        netext::TunnelProviderProtocol protocol;
        protocol.providerBundleIdentifier = "net.quillmoor.tallowgate.test-echo";
        // Port 25 is what the declined-flow test relies on, and "M1" is what the "config" message
        // must return.
        protocol.providerConfiguration = Dictionary{{"declinePorts", foundation::Array{25}}, {"marker", "M1"}};
        // The DNS servers are given here instead of being taken from the machine, so the "dns"
        // reply is the same everywhere.
        host_ = InProcessHost::make(provider_, protocol, std::vector<std::string>{"192.0.2.1", "192.0.2.2"});
    }
    std::shared_ptr<EchoProxyProvider> provider_;
    std::shared_ptr<InProcessHost> host_;
};

TEST_F(InProcessHostTest, StartAppliesNetworkSettingsThatClaimTCPAndUDP) {
    // start() returns an error or nothing, so an empty result means success.
    ASSERT_FALSE(host_->start().has_value());
    EXPECT_TRUE(host_->isRunning());
    auto settings = host_->networkSettings();
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->tunnelRemoteAddress, "127.0.0.1");
    Endpoint remote = Endpoint::host("198.51.100.7", "443");
    EXPECT_TRUE(settings->claims(netext::NetworkRuleProtocol::TCP, remote));
    EXPECT_TRUE(settings->claims(netext::NetworkRuleProtocol::UDP, remote));
    EXPECT_TRUE(host_->stop());
    EXPECT_FALSE(host_->isRunning());
}

TEST_F(InProcessHostTest, FailedStartReportsTheProvidersError) {
    // The options go through the host to the provider, whose completion error must come back
    // unchanged: both domain and text are compared.
    auto error = host_->start(Dictionary{{"failWith", "no owner"}});
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain, "EchoProxyProvider");
    EXPECT_EQ(error->localizedDescription(), "no owner");
    EXPECT_FALSE(host_->isRunning());
}

TEST_F(InProcessHostTest, RefusedNetworkSettingsFailTheStart) {
    // Arranged before the start because it applies to the next settings the provider submits. The
    // provider itself is willing to start here; only the refusal makes the start fail.
    host_->failNextNetworkSettings(foundation::Error::make(netext::kVPNErrorDomain, netext::kVPNErrorConfigurationInvalid, "bad"));
    auto error = host_->start();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code, netext::kVPNErrorConfigurationInvalid);
    // Refused settings must not be left behind as if they were in force.
    EXPECT_FALSE(host_->networkSettings().has_value());
}

TEST_F(InProcessHostTest, TCPFlowIsEchoedAndEndsWhenTheSourceEnds) {
    ASSERT_FALSE(host_->start().has_value());
    // The test's own process serves as the source application, so the token that arrives can be
    // compared with getpid() and geteuid().
    auto token = netext::ProcessToken::ofProcess(::getpid());
    ASSERT_TRUE(token.has_value());
    FlowMetadata meta;
    meta.sourceAppSigningIdentifier = "com.example.browser";
    meta.sourceAppAuditToken = token->data();
    auto offer = host_->offerTCPFlow(Endpoint::host("example.com", "80"), meta);
    ASSERT_TRUE(offer.accepted);
    ASSERT_EQ(::write(offer.peerFd, "hello flow", 10), 10);
    EXPECT_EQ(readBytes(offer.peerFd, 10), "hello flow");
    ::shutdown(offer.peerFd, SHUT_WR);
    // Only the writing half was shut down, so this end can still read and see the provider pass
    // the end of the stream back.
    EXPECT_TRUE(seesEnd(offer.peerFd));
    ::close(offer.peerFd);

    FlowMetadata seen = provider_->lastMetadata();
    EXPECT_EQ(seen.sourceAppSigningIdentifier, "com.example.browser");
    // The test set no identifier, so a non-empty one was assigned on the way to the provider.
    EXPECT_FALSE(seen.flowIdentifier.empty());
    auto seenToken = seen.processToken();
    ASSERT_TRUE(seenToken.has_value());
    EXPECT_EQ(seenToken->pid(), ::getpid());
    EXPECT_EQ(seenToken->uid(), ::geteuid());
    // The start time is obtained a second way for comparison. A pid can be reused, so pid and
    // start time together are what identify a process.
    auto identity = security::PeerIdentity::ofProcess(::getpid());
    ASSERT_TRUE(identity.ok());
    EXPECT_EQ(seenToken->startTime(), identity->startTime);
}

TEST_F(InProcessHostTest, LargeTransferIsEchoedWhole) {
    ASSERT_FALSE(host_->start().has_value());
    auto offer = host_->offerTCPFlow(Endpoint::host("example.com", "443"), {});
    ASSERT_TRUE(offer.accepted);
    std::string payload(3 * 1024 * 1024, '\0');
    // The low byte of i * 31 + 7 runs 7, 38, 69 and so on, and repeats only after 256 bytes
    // because 31 is odd. Lost or shifted data therefore shows up unless the shift is a multiple of
    // 256.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = char(i * 31 + 7);
    // Writing needs its own thread. Socket buffers are limited, so if the test wrote all 3 MiB
    // before reading, the echo would fill the way back, the provider would stop taking data and
    // both sides would wait forever.
    std::thread writer([&] {
        size_t off = 0;
        while (off < payload.size()) {
            // A write may take only part of the data, so off marks where the next one continues.
            ssize_t n = ::write(offer.peerFd, payload.data() + off, payload.size() - off);
            if (n <= 0) break;
            off += size_t(n);
        }
        ::shutdown(offer.peerFd, SHUT_WR);
    });
    std::string echoed = readBytes(offer.peerFd, payload.size());
    // The writer uses payload and the descriptor, so it has to finish before the descriptor is
    // closed.
    writer.join();
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 3 MiB each.
    EXPECT_TRUE(echoed == payload);
    ::close(offer.peerFd);
}

TEST_F(InProcessHostTest, DeclinedAndNotStartedFlowsAreLeftToTheSystem) {
    // An offer that is not taken still returns a peer descriptor, which the test has to close.
    auto before = host_->offerTCPFlow(Endpoint::host("example.com", "80"), {});
    EXPECT_FALSE(before.accepted);  // not started yet
    ::close(before.peerFd);
    ASSERT_FALSE(host_->start().has_value());
    // Port 25 is listed in "declinePorts" in SetUp, so the running provider itself turns this flow
    // down.
    auto declined = host_->offerTCPFlow(Endpoint::host("mail.example.com", "25"), {});
    EXPECT_FALSE(declined.accepted);
    ::close(declined.peerFd);
    // Neither the early offer nor the declined one may count as taken.
    EXPECT_EQ(provider_->acceptedFlows(), 0);
}

TEST_F(InProcessHostTest, UDPDatagramsComeBackFromTheirEndpoints) {
    ASSERT_FALSE(host_->start().has_value());
    Endpoint server = Endpoint::host("198.51.100.9", "5353");
    auto offer = host_->offerUDPFlow(server, {});
    ASSERT_TRUE(offer.accepted);
    for (const std::string text : {"one", "two"}) {
        // The endpoint travels inside every frame, since one UDP flow can carry datagrams for
        // several destinations.
        Data frame = netext::encodeDatagramFrame(hostBytes(text), server);
        // Each send carries exactly one frame, so a partial send would be a failure and not
        // something to continue.
        ASSERT_EQ(::send(offer.peerFd, frame.data(), frame.size(), 0), ssize_t(frame.size()));
    }
    for (const std::string text : {"one", "two"}) {
        // Generous: the echo runs on pool threads, which a loaded machine may not run for seconds.
        pollfd p{offer.peerFd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 30000), 1);
        std::uint8_t buf[2048];
        ssize_t n = ::recv(offer.peerFd, buf, sizeof buf, 0);
        auto decoded = netext::decodeDatagramFrame(buf, size_t(n));
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(std::string(decoded->first.begin(), decoded->first.end()), text);
        // The echo must name the server the datagram was sent to, as if that server had replied.
        EXPECT_EQ(decoded->second, server);
    }
    ::close(offer.peerFd);
}

TEST_F(InProcessHostTest, MessagesWithAndWithoutReplies) {
    ASSERT_FALSE(host_->start().has_value());
    auto echoed = host_->sendMessage(hostBytes("ping"));
    ASSERT_TRUE(echoed.has_value());
    // There are two layers: the outer optional says whether the exchange worked, the inner one
    // whether the provider supplied reply data. "noreply" below fills only the outer one.
    ASSERT_TRUE(echoed->has_value());
    EXPECT_EQ(**echoed, hostBytes("ping"));

    auto empty = host_->sendMessage(hostBytes("noreply"));
    ASSERT_TRUE(empty.has_value());
    EXPECT_FALSE(empty->has_value());

    auto dns = host_->sendMessage(hostBytes("dns"));
    ASSERT_TRUE(dns && *dns);
    // The servers given in SetUp, in their order, joined by a comma.
    EXPECT_EQ(**dns, hostBytes("192.0.2.1,192.0.2.2"));
    auto config = host_->sendMessage(hostBytes("config"));
    ASSERT_TRUE(config && *config);
    EXPECT_EQ(**config, hostBytes("M1"));
}

TEST_F(InProcessHostTest, CancelStopsTheProviderWithItsError) {
    ASSERT_FALSE(host_->start().has_value());
    auto reply = host_->sendMessage(hostBytes("cancel"));
    ASSERT_TRUE(reply && *reply);
    // The reply may arrive before the cancellation has taken effect, so the stop is waited for
    // instead of being checked at once.
    ASSERT_TRUE(netext::waitUntil([&] { return !host_->isRunning(); }, 5));
    EXPECT_TRUE(host_->wasCancelled());
    ASSERT_TRUE(host_->cancelError().has_value());
    EXPECT_EQ(host_->cancelError()->code, 2);
    EXPECT_FALSE(provider_->isStarted());
}

TEST(AppProxyFlowTest, ReadsNeedAnOpenFlowAndOneAtATime) {
    int fds[2];
    // There is no host in this test: the flow gets fds[0] and the test plays the source
    // application on fds[1].
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto flow = netext::AppProxyTCPFlow::make(fds[0], Endpoint::host("example.com", "80"), {});
    // -1 means that the completion has not run yet; 0 cannot serve for that because it stands for
    // success.
    std::atomic<long> first{-1}, second{-1};
    flow->readData([&](Data, std::optional<foundation::Error> e) { first = e ? e->code : 0; });
    ASSERT_TRUE(netext::waitUntil([&] { return first.load() != -1; }, 5));
    EXPECT_EQ(first.load(), netext::kAppProxyFlowErrorNotConnected);

    std::atomic<bool> opened{false};
    // A failed open leaves the flag false, so the wait below runs out and reports it.
    flow->open(std::nullopt, [&](std::optional<foundation::Error> e) { opened = !e; });
    ASSERT_TRUE(netext::waitUntil([&] { return opened.load(); }, 5));
    first = -1;
    // Nothing has been written yet, so this read stays pending while the second one is tried. It
    // stores the byte count, which is how the 3 below shows that the refused read did not disturb
    // it.
    flow->readData([&](Data d, std::optional<foundation::Error> e) { first = e ? e->code : long(d.size()); });
    flow->readData([&](Data, std::optional<foundation::Error> e) { second = e ? e->code : 0; });
    ASSERT_TRUE(netext::waitUntil([&] { return second.load() != -1; }, 5));
    EXPECT_EQ(second.load(), netext::kAppProxyFlowErrorReadAlreadyPending);
    ASSERT_EQ(::write(fds[1], "abc", 3), 3);
    ASSERT_TRUE(netext::waitUntil([&] { return first.load() != -1; }, 5));
    EXPECT_EQ(first.load(), 3);

    // Closing for writing after a queued write delivers the write, then the end.
    flow->writeData(hostBytes("tail"), {});
    flow->closeWriteWithError(std::nullopt);
    EXPECT_EQ(readBytes(fds[1], 4), "tail");
    EXPECT_TRUE(seesEnd(fds[1]));
    ::close(fds[1]);
}

// Reads one framed datagram from a UDP flow's peer end within 5 s: payload text and endpoint host.
std::optional<std::pair<std::string, std::string>> readFramed(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return std::nullopt;
    std::uint8_t buf[2048];
    // One recv takes one whole message, and whatever does not fit in the buffer would be lost. The
    // largest test payloads are a little over 1000 bytes, so 2048 leaves room for the framing.
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    auto frame = netext::decodeDatagramFrame(buf, size_t(n));
    // A timeout, the end of the stream and a malformed frame all give nullopt; callers cannot tell
    // them apart.
    if (!frame) return std::nullopt;
    return std::make_pair(std::string(frame->first.begin(), frame->first.end()), frame->second.hostname());
}

void sendFramed(int fd, const std::string &payload, const Endpoint &endpoint) {
    Data frame = netext::encodeDatagramFrame(hostBytes(payload), endpoint);
    // A failed ASSERT leaves only this helper. The calling test is marked as failed but carries
    // on.
    ASSERT_EQ(::send(fd, frame.data(), frame.size(), 0), ssize_t(frame.size()));
}

// A UDP flow on one end of a new datagram socket pair, opened; fds gets both ends.
std::shared_ptr<netext::AppProxyUDPFlow> openedUDPFlowOnPair(int fds[2], bool readCompletionsNeverBlock = false) {
    // SOCK_SEQPACKET keeps message boundaries as UDP does, but also reports an end after a
    // shutdown, which the tests of the end of a flow depend on.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    auto flow = netext::AppProxyUDPFlow::make(fds[0], {});
    flow->setReadCompletionsNeverBlock(readCompletionsNeverBlock);
    // Shared with the completion instead of being a plain local: if the wait times out, the
    // completion may still run after this function has returned.
    auto opened = std::make_shared<std::atomic<bool>>(false);
    flow->open(std::nullopt, [opened](std::optional<foundation::Error> e) { *opened = !e; });
    EXPECT_TRUE(netext::waitUntil([&] { return opened->load(); }, 5));
    return flow;
}

// A reader that starts its next read from each completion, as DNS answering does, and echoes
// every datagram at once from the reading thread; its completions run on the read queue's
// workers, or (onWatchThread) on the thread that sees the socket readable.
void echoEveryDatagramAndKeepTheOrderOfImmediateWrites(bool onWatchThread) {
    int fds[2];
    auto flow = openedUDPFlowOnPair(fds, onWatchThread);
    std::atomic<bool> ended{false};

    std::atomic<int> writeErrors{0};
    // The function refers to itself and to the locals by reference, so the test must not return
    // while a read is still pending. That is why it waits for ended before finishing.
    std::function<void()> readNext = [&] {
        flow->readDatagrams([&](std::vector<Data> datagrams, std::vector<Endpoint> endpoints, std::optional<foundation::Error> e) {
            // An empty batch without an error is the end of the flow. No further read is started
            // after it, which stops the chain.
            if (e || datagrams.empty()) {
                ended = true;
                return;
            }
            // The echo is written before the next read starts. The other way round, the next
            // completion could run on another thread and its echo could overtake this one.
            flow->writeDatagramsNow(std::move(datagrams), std::move(endpoints), [&](std::optional<foundation::Error> e) {
                if (e) ++writeErrors;
            });
            readNext();
        });
    };
    readNext();
    const Endpoint server = Endpoint::host("192.0.2.53", "53");
    // Bursts and single datagrams with pauses, so that reads both find data waiting and wait for it.
    for (int round = 0; round < 40; ++round) {
        std::vector<std::string> sent;
        // Every third round, starting with round 0, sends five datagrams and the others one: 14 *
        // 5 + 26 = 96 in all.
        for (int i = 0; i < (round % 3 == 0 ? 5 : 1); ++i) {
            sent.push_back("r" + std::to_string(round) + "." + std::to_string(i));
            sendFramed(fds[1], sent.back(), server);
        }
        // Each round is read back completely before the next begins, so at most five datagrams are
        // under way and a lost or swapped one is reported under its own name.
        for (const auto &payload : sent) {
            auto echo = readFramed(fds[1]);
            ASSERT_TRUE(echo) << payload;
            EXPECT_EQ(echo->first, payload);
            EXPECT_EQ(echo->second, "192.0.2.53");
        }
        if (round % 7 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(writeErrors.load(), 0);

    // An immediate write goes out after writes still queued before it.
    std::atomic<int> done{0};
    // The sleeping completion keeps "queued-2" waiting when "now" is issued. Without it the queue
    // might already be empty, and the order would come out right by chance.
    flow->writeDatagrams({hostBytes("queued-1")}, {server}, [&](std::optional<foundation::Error>) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // holds the write queue
        ++done;
    });
    flow->writeDatagrams({hostBytes("queued-2")}, {server}, [&](std::optional<foundation::Error>) { ++done; });
    flow->writeDatagramsNow({hostBytes("now")}, {server}, [&](std::optional<foundation::Error>) { ++done; });
    for (const char *expected : {"queued-1", "queued-2", "now"}) {
        auto got = readFramed(fds[1]);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->first, expected);
    }
    // The completions use the local counter, so all three must have run before the test goes on.
    ASSERT_TRUE(netext::waitUntil([&] { return done.load() == 3; }, 5));

    // The source's end reaches the waiting read; closing both ways then closes the socket.
    ::shutdown(fds[1], SHUT_WR);
    ASSERT_TRUE(netext::waitUntil([&] { return ended.load(); }, 5));
    flow->closeReadWithError(std::nullopt);
    flow->closeWriteWithError(std::nullopt);
    EXPECT_TRUE(seesEnd(fds[1]));
    ::close(fds[1]);
    // Cleared only after ended was set, when no completion will call it any more.
    readNext = nullptr;
}

TEST(AppProxyFlowTest, AUDPFlowReadFromItsOwnCompletionSeesEveryDatagramAndItsImmediateWritesKeepOrder) {
    echoEveryDatagramAndKeepTheOrderOfImmediateWrites(false);
}

TEST(AppProxyFlowTest, ReadCompletionsOnTheWatchingThreadSeeEveryDatagramToo) {
    echoEveryDatagramAndKeepTheOrderOfImmediateWrites(true);
}

TEST(AppProxyFlowTest, AUDPReadTakesWaitingDatagramsInOrderDropsMalformedOnesAndSeesTheEndBehindThem) {
    int fds[2];
    auto flow = openedUDPFlowOnPair(fds);
    // Everything waits in the socket before the first read: seven messages, two of them not
    // frames, then the end.
    const Endpoint server = Endpoint::host("192.0.2.53", "53");
    const std::uint8_t notAFrame[] = {9, 'x'};
    for (int i = 0; i < 7; ++i) {
        // Numbers 2 and 5 are replaced by messages that do not decode, so "d2" and "d5" are never
        // sent and must leave no gap or placeholder in the result.
        if (i == 2 || i == 5) {
            ASSERT_EQ(::send(fds[1], notAFrame, sizeof notAFrame, 0), ssize_t(sizeof notAFrame));
            continue;
        }
        sendFramed(fds[1], "d" + std::to_string(i), server);
    }
    ::shutdown(fds[1], SHUT_WR);

    // Completions run on other threads than the test, so the list needs a lock even though only
    // one read is pending at a time.
    std::mutex mutex;
    std::vector<std::string> got;
    std::atomic<bool> ended{false};
    std::function<void()> readNext = [&] {
        flow->readDatagrams([&](std::vector<Data> datagrams, std::vector<Endpoint>, std::optional<foundation::Error> e) {
            // Because an empty batch counts as the end, a read that met only malformed messages
            // must not complete with an empty list; otherwise the datagrams behind them would be
            // missed.
            if (e || datagrams.empty()) {
                ended = true;
                return;
            }
            {
                std::lock_guard lock(mutex);
                for (const auto &d : datagrams) got.emplace_back(d.begin(), d.end());
            }
            readNext();
        });
    };
    readNext();
    ASSERT_TRUE(netext::waitUntil([&] { return ended.load(); }, 5));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(got, (std::vector<std::string>{"d0", "d1", "d3", "d4", "d6"}));
    }
    flow->closeReadWithError(std::nullopt);
    flow->closeWriteWithError(std::nullopt);
    ::close(fds[1]);
    readNext = nullptr;
}

TEST(AppProxyFlowTest, ATCPWriteMadeNowNeverWaitsAndNeverPassesAQueuedWrite) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // A small send buffer on the flow's end ensures that the 1 MiB writes below cannot go out in
    // one go.
    int small = 4096;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    auto flow = netext::AppProxyTCPFlow::make(fds[0], Endpoint::host("192.0.2.1", "53"), {});
    std::atomic<bool> opened{false};
    flow->open(std::nullopt, [&](std::optional<foundation::Error> e) { opened = !e; });
    ASSERT_TRUE(netext::waitUntil([&] { return opened.load(); }, 5));
    std::atomic<int> completions{0};
    auto count = [&](std::optional<foundation::Error> e) {
        EXPECT_FALSE(e);
        ++completions;
    };

    // Idle write side: written here and now; the completion is not needed.
    auto now = flow->writeDataNow(hostBytes("first"), count);
    ASSERT_TRUE(now);
    EXPECT_FALSE(*now);
    EXPECT_EQ(readBytes(fds[1], 5), "first");

    // A queued write still going out (more than the socket takes until the peer reads): this
    // one goes behind it, in order.
    std::string queued(1 << 20, 'q');
    flow->writeData(Data(queued.begin(), queued.end()), count);
    EXPECT_FALSE(flow->writeDataNow(hostBytes("-behind"), count));
    // The 7 is the length of "-behind". Reading starts only now, on the same thread, so the queued
    // write could not have finished earlier.
    EXPECT_EQ(readBytes(fds[1], queued.size() + 7), queued + "-behind");
    // Two, not three: the queued write and the one behind it. The first write finished during its
    // call and did not use its completion.
    ASSERT_TRUE(netext::waitUntil([&] { return completions.load() == 2; }, 5));

    // More than the socket takes: what fits goes now, the rest later, and the call returns at once.
    std::string big(1 << 20, 'b');
    auto start = std::chrono::steady_clock::now();
    // Nobody reads until this call has returned, so a call that waited for the whole write would
    // never come back.
    EXPECT_FALSE(flow->writeDataNow(Data(big.begin(), big.end()), count));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(readBytes(fds[1], big.size()), big);
    ASSERT_TRUE(netext::waitUntil([&] { return completions.load() == 3; }, 5));

    // After the write side closed, a write made now fails.
    flow->closeWriteWithError(std::nullopt);
    // The failure is in the returned value. The completion must not run as well, since count would
    // then report the error as a test failure.
    auto closed = flow->writeDataNow(hostBytes("late"), count);
    ASSERT_TRUE(closed);
    EXPECT_TRUE(*closed);
    EXPECT_TRUE(seesEnd(fds[1]));
    flow->closeReadWithError(std::nullopt);
    ::close(fds[1]);
}

TEST(AppProxyFlowTest, AUDPWriteMadeNowHandsWhatAFullSocketCannotTakeToTheWriteQueue) {
    int fds[2];
    auto flow = openedUDPFlowOnPair(fds);
    const Endpoint server = Endpoint::host("192.0.2.53", "53");
    // Enough datagrams to fill the socket many times over; nobody reads yet.
    std::vector<Data> datagrams;
    std::vector<Endpoint> endpoints;
    // 2000 payloads of just over 1000 bytes make about 2 MB. The number in front of the dots
    // identifies each one.
    for (int i = 0; i < 2000; ++i) {
        datagrams.push_back(hostBytes("d" + std::to_string(i) + std::string(1000, '.')));
        endpoints.push_back(server);
    }
    std::atomic<bool> done{false};
    std::thread::id completedOn;
    auto start = std::chrono::steady_clock::now();
    flow->writeDatagramsNow(datagrams, endpoints, [&](std::optional<foundation::Error> e) {
        EXPECT_FALSE(e);
        completedOn = std::this_thread::get_id();
        done = true;
    });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    // With no reader the socket stays full, so the write cannot have completed yet.
    EXPECT_FALSE(done.load());
    for (int i = 0; i < 2000; ++i) {
        auto got = readFramed(fds[1]);
        ASSERT_TRUE(got) << i;
        // Cuts at the first dot, so "d17....." becomes "d17". Checking every number in order shows
        // that none is lost, doubled or swapped where the direct write hands over to the queue.
        EXPECT_EQ(got->first.substr(0, got->first.find('.')), "d" + std::to_string(i));
    }
    ASSERT_TRUE(netext::waitUntil([&] { return done.load(); }, 5));
    // completedOn is set before the atomic done and read only after done was seen, so it needs no
    // lock. A different thread shows that the completion came from the queue.
    EXPECT_NE(completedOn, std::this_thread::get_id());

    // After the write side closed, the write fails before the call returns.
    flow->closeWriteWithError(std::nullopt);
    // A plain bool is enough because the completion has to run before the call returns. Here the
    // error comes through the completion, unlike writeDataNow, which returns it.
    bool failedNow = false;
    flow->writeDatagramsNow({hostBytes("late")}, {server}, [&](std::optional<foundation::Error> e) { failedNow = e.has_value(); });
    EXPECT_TRUE(failedNow);
    flow->closeReadWithError(std::nullopt);
    ::close(fds[1]);
}

TEST(NetworkTypesTest, HostPortParsing) {
    // The host and port of a row with ok false are never compared. Those rows cover a missing
    // port, ports outside 1 to 65535, an empty host, and IPv6 text without proper brackets, where
    // the last colon would be ambiguous.
    struct Case { const char *text; bool ok; const char *host; const char *port; };
    const Case cases[] = {
        {"127.0.0.1:8080", true, "127.0.0.1", "8080"},
        {"example.com:443", true, "example.com", "443"},
        {"[::1]:53", true, "::1", "53"},
        {"example.com", false, "", ""},
        {"example.com:0", false, "", ""},
        {"example.com:70000", false, "", ""},
        {":80", false, "", ""},
        {"::1:53", false, "", ""},
        {"[::1]53", false, "", ""},
    };
    for (const auto &c : cases) {
        auto e = netext::parseHostPort(c.text);
        EXPECT_EQ(e.has_value(), c.ok) << c.text;
        if (e && c.ok) {
            EXPECT_EQ(e->hostname(), c.host);
            EXPECT_EQ(e->port(), c.port);
        }
    }
    // The brackets taken off by parsing are put back in the description, so an IPv6 host and its
    // port stay distinguishable.
    EXPECT_EQ(Endpoint::host("::1", "53").description(), "[::1]:53");
    EXPECT_FALSE(Endpoint::other("https://example.com").isHostEndpoint());
}

TEST(NetworkTypesTest, SettingsClaimOnlyIncludedProtocolsAndNotExcludedHosts) {
    netext::TransparentProxyNetworkSettings s;
    netext::NetworkRule tcp;
    // Only the protocol is set, so the rule covers every remote address for TCP; UDP has no rule
    // and must not be claimed.
    tcp.protocol = netext::NetworkRuleProtocol::TCP;
    s.includedNetworkRules = {tcp};
    netext::NetworkRule excluded;
    excluded.remoteNetwork = Endpoint::host("10.0.0.1", "0");
    excluded.remotePrefix = 32;
    s.excludedNetworkRules = {excluded};
    // The checks run on a copy that went through the dictionary form, so a rule field lost in the
    // conversion shows up too.
    auto round = netext::TransparentProxyNetworkSettings::fromDictionary(s.dictionary());
    EXPECT_TRUE(round.claims(netext::NetworkRuleProtocol::TCP, Endpoint::host("10.0.0.2", "80")));
    EXPECT_FALSE(round.claims(netext::NetworkRuleProtocol::UDP, Endpoint::host("10.0.0.2", "80")));
    // This flow matches both rules, and the exclusion has to win.
    EXPECT_FALSE(round.claims(netext::NetworkRuleProtocol::TCP, Endpoint::host("10.0.0.1", "80")));
}

TEST(NetworkTypesTest, ResolvConfListsNameServersInOrder) {
    // A writable array, not a pointer to a literal, because mkstemp replaces the X characters in
    // place.
    char path[] = "/tmp/netext-resolv-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    // Only the two nameserver lines may count; the comment, search and options lines must be
    // passed over, and IPv4 and IPv6 addresses are both kept.
    std::string text = "# comment\nsearch example.com\nnameserver 192.0.2.10\nnameserver ::1\noptions ndots:1\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
    ::close(fd);
    EXPECT_EQ(netext::readResolvConf(path), (std::vector<std::string>{"192.0.2.10", "::1"}));
    ::unlink(path);
}

}  // namespace
