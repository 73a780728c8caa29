// The direct DNS exchange (UDP with TCP fallback) and the length-framed TCP exchange against the
// scripted responder in this process, and the idle-socket table of the proxied exchange.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "extension/QMSDNSDirectRound.h"
#include "extension/QMSDNSExchange.h"
#include "extension/QMSDNSExchangeViaProxy.h"
#include "extension/QMSDNSMessage.h"
#include "support/DNSResponderFixture.h"
#include "support/DNSTestMessages.h"

using foundation::Data;
using namespace testsupport;

namespace {

using SteadyClock = std::chrono::steady_clock;

// The steady clock does not jump when the system time is set, so the time limits checked in these
// tests hold on a machine whose clock is being adjusted.
double secondsSince(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// Records come before the code here, the other way round than in dnsReply, so that the usual
// successful answer can leave the code out. An empty list with a code gives a bare error reply.
DNSResponderReply responderAnswer(const Data &query, std::vector<DNSRecord> records, std::uint8_t rcode = 0) {
    return {dnsReply(query, rcode, records)};
}

// True when the far end of a socket pair sees end of stream (the near end was closed).
bool peerSeesClose(int fd) {
    // The limit keeps a test from hanging when the socket was kept open: recv then gives -1 after
    // two seconds and the function returns false.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    // Only 0 means end of stream. A time-out gives -1 and a stray byte gives 1, and both count as
    // not closed.
    return ::recv(fd, &c, 1, 0) == 0;
}

// The two ends are owned differently. The destructor closes only the far end; the near end is
// handed to the code under test and closed by the test itself. A test that closes the far end
// early must set it to -1, or the destructor would close that number a second time.
struct SocketPair {
    int near = -1, far = -1;
    SocketPair() {
        int fds[2];
        // EXPECT is used because ASSERT returns from the enclosing function in a way that a
        // constructor does not allow.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        near = fds[0];
        far = fds[1];
    }
    ~SocketPair() {
        if (far >= 0) ::close(far);
    }
};

}  // namespace

// ---- direct exchange ----------------------------------------------------------------------------

TEST(DNSExchangeTest, UDPAnswerIsTakenAsItCame) {
    DNSResponderFixture dns([](const Data &q, bool) { return responderAnswer(q, {aRecord("192.0.2.1", 0)}); });
    ASSERT_TRUE(dns.start());
    Data query = dnsQuery(0x4242, "zero.test", kDNSTypeA);
    auto reply = QMSDNSQueryDirectOnPort(query, "127.0.0.1", dns.port());
    ASSERT_TRUE(reply);
    // Comparing the whole message with the one the responder built would reveal a raised TTL, a
    // rewritten flag or a reordered record.
    EXPECT_EQ(*reply, dnsReply(query, 0, {aRecord("192.0.2.1", 0)})) << "TTL 0 and everything else unchanged";
    EXPECT_EQ(dns.udpQueries(), 1);
    EXPECT_EQ(dns.tcpQueries(), 0);
}

TEST(DNSExchangeTest, RefusedAndNXDomainAreAnswersToo) {
    // Each code gets a responder of its own, so the counters start from zero in every round.
    for (std::uint8_t rcode : {kQMSDNSRcodeRefused, kQMSDNSRcodeNXDomain, kQMSDNSRcodeServFail}) {
        DNSResponderFixture dns([rcode](const Data &q, bool) { return responderAnswer(q, {}, rcode); });
        ASSERT_TRUE(dns.start());
        Data query = dnsQuery(9, "no.test", kDNSTypeA);
        auto reply = QMSDNSQueryDirectOnPort(query, "127.0.0.1", dns.port());
        ASSERT_TRUE(reply) << int(rcode);
        // The low four bits of byte 3 hold the response code; the upper four carry flags and are
        // masked out.
        EXPECT_EQ((*reply)[3] & 0x0F, rcode);
        EXPECT_EQ(dns.tcpQueries(), 0) << "no retry over TCP for a matching UDP answer";
    }
}

TEST(DNSExchangeTest, UDPRepliesThatAreNotTakenAreAskedAgainOverTCP) {
    struct Case {
        const char *what;
        // Scripts only the UDP side. Over TCP every case gets the same good answer, so what
        // differs between cases is the reason for refusing the datagram.
        std::function<DNSResponderReply(const Data &)> udp;
    };
    Case cases[] = {
        {"truncated", [](const Data &q) {
             Data r = dnsReply(q, 0, {});
             // The truncation flag sits in byte 2, the first of the two flag bytes. ID and
             // question stay right, so this flag alone causes the repeat.
             r[2] |= kQMSDNSFlagTC;
             return DNSResponderReply{r};
         }},
        {"wrong ID", [](const Data &q) {
             Data r = dnsReply(q, 0, {aRecord("198.51.100.1")});
             // Only the high byte of the ID changes: 0x0102 comes back as 0xFE02.
             r[0] ^= 0xFF;
             return DNSResponderReply{r};
         }},
        {"other question", [](const Data &q) {
             Data other = q;
             // For "big.test" this turns 'b' (0x62) into 'B' (0x42). DNS names are equal
             // regardless of case, yet the exchange wants the question back exactly as it was
             // sent.
             other[13] ^= 0x20;  // letter case of the first character
             return DNSResponderReply{dnsReply(other, 0, {aRecord("198.51.100.1")})};
         }},
        {"11 bytes", [](const Data &q) { return DNSResponderReply{Data(q.begin(), q.begin() + 11)}; }},
    };
    // The last case is one byte shorter than the 12-byte DNS header, so not even the header can be
    // read from it.
    for (const auto &c : cases) {
        DNSResponderFixture dns([&](const Data &q, bool tcp) {
            return tcp ? responderAnswer(q, {aRecord("192.0.2.53")}) : c.udp(q);
        });
        ASSERT_TRUE(dns.start());
        Data query = dnsQuery(0x0102, "big.test", kDNSTypeA);
        auto reply = QMSDNSQueryDirectOnPort(query, "127.0.0.1", dns.port());
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ(QMSDNSAnswerSummary(*reply), "A:192.0.2.53") << c.what;
        EXPECT_EQ(dns.udpQueries(), 1) << c.what;
        EXPECT_EQ(dns.tcpQueries(), 1) << c.what;
    }
}

TEST(DNSExchangeTest, SilentUDPIsAskedOverTCPAfterTwoSeconds) {
    DNSResponderFixture dns([](const Data &q, bool tcp) {
        // An empty reply object stands for silence on UDP, so the client learns nothing until its
        // own time limit runs out.
        return tcp ? responderAnswer(q, {aRecord("192.0.2.7")}) : DNSResponderReply{};
    });
    ASSERT_TRUE(dns.start());
    auto start = SteadyClock::now();
    auto reply = QMSDNSQueryDirectOnPort(dnsQuery(3, "slow.test", kDNSTypeA), "127.0.0.1", dns.port());
    double elapsed = secondsSince(start);
    ASSERT_TRUE(reply);
    // The lower bound lies slightly under the two seconds to allow for timer rounding. The upper
    // one leaves room for the TCP exchange that follows.
    EXPECT_GE(elapsed, 1.9);
    EXPECT_LT(elapsed, 4.0);
    EXPECT_EQ(dns.tcpQueries(), 1);
}

TEST(DNSExchangeTest, NoRetryBeyondTCP) {
    // UDP truncated, TCP with a wrong ID: nothing, and exactly one query on each.
    DNSResponderFixture dns([](const Data &q, bool tcp) {
        Data r = dnsReply(q, 0, {aRecord("192.0.2.1")});
        // The ID 3 goes back as 2 over TCP, while the UDP reply keeps its ID and is marked
        // truncated. Each transport thus fails for a different reason and no third attempt may
        // follow.
        if (tcp) r[1] ^= 1;
        else r[2] |= kQMSDNSFlagTC;
        return DNSResponderReply{r};
    });
    ASSERT_TRUE(dns.start());
    EXPECT_FALSE(QMSDNSQueryDirectOnPort(dnsQuery(3, "bad.test", kDNSTypeA), "127.0.0.1", dns.port()));
    EXPECT_EQ(dns.udpQueries(), 1);
    EXPECT_EQ(dns.tcpQueries(), 1);
}

TEST(DNSExchangeTest, NothingIsSentForUnusableInput) {
    DNSResponderFixture dns([](const Data &q, bool) { return responderAnswer(q, {aRecord("192.0.2.1")}); });
    ASSERT_TRUE(dns.start());
    Data query = dnsQuery(3, "x.test", kDNSTypeA);
    // The server has to be given as an address. A name is refused rather than resolved, even one
    // that would lead to the running responder.
    EXPECT_FALSE(QMSDNSQueryDirectOnPort(query, "localhost", dns.port()));
    EXPECT_FALSE(QMSDNSQueryDirectOnPort(query, "", dns.port()));
    EXPECT_FALSE(QMSDNSQueryDirectOnPort(Data{}, "127.0.0.1", dns.port()));
    // The TCP framing has a two-byte length, so 65535 bytes is the most it can announce. This
    // query is one byte over that.
    EXPECT_FALSE(QMSDNSQueryDirectOnPort(Data(65536, 0), "127.0.0.1", dns.port()));
    // Connections are counted as well, so one opened and closed again without a query would also
    // fail the test.
    EXPECT_EQ(dns.udpQueries() + dns.tcpQueries() + dns.tcpConnections(), 0);
}

// ---- direct exchange without a waiting thread ----------------------------------------------------

namespace {

// What the handler was given, together with the thread it ran on, so that tests can check that the
// caller's thread was not used.
struct LaterResult {
    std::optional<Data> reply;
    size_t asked = 0;
    std::thread::id thread;
};

// QMSDNSQueryDirectLater to servers on port, waited for here.
std::optional<LaterResult> askLater(const Data &query, std::vector<std::string> servers, int port) {
    // The port is a setting for the whole process and is put back to 0 before returning. A caller
    // that still has another exchange under way must set it again afterwards.
    QMSSetDNSServerPortForTesting(port);
    // The promise is shared with the handler because the wait below can give up first. A handler
    // that runs after that still finds a live promise to fill, and the lambda stays copyable,
    // which a promise held by value would prevent.
    auto promise = std::make_shared<std::promise<LaterResult>>();
    auto future = promise->get_future();
    bool taken = QMSDNSQueryDirectLater(query, std::move(servers), [promise](std::optional<Data> reply, size_t asked) {
        promise->set_value({std::move(reply), asked, std::this_thread::get_id()});
    });
    std::optional<LaterResult> result;
    // An empty result means either that the query was refused, in which case there is no handler
    // to wait for, or that the handler did not run within 15 seconds. The limit turns a lost
    // handler into a failed test instead of a hang.
    if (taken && future.wait_for(std::chrono::seconds(15)) == std::future_status::ready) result = future.get();
    QMSSetDNSServerPortForTesting(0);
    return result;
}

}  // namespace

TEST(DNSExchangeTest, LaterExchangeGivesWhatTheBlockingOneGives) {
    // Per case: what the UDP side answers, and what the result must be.
    struct Case {
        const char *what;
        std::function<DNSResponderReply(const Data &)> udp;
        // The expected counts show the path taken: 1 and 0 for a datagram that was accepted, 1 and
        // 1 for one that was dropped and repeated over TCP.
        int udpQueries, tcpQueries;
    };
    Case cases[] = {
        {"taken as it came", [](const Data &q) { return responderAnswer(q, {aRecord("192.0.2.53")}); }, 1, 0},
        {"truncated", [](const Data &q) {
             Data r = dnsReply(q, 0, {});
             r[2] |= kQMSDNSFlagTC;
             return DNSResponderReply{r};
         }, 1, 1},
        {"wrong ID", [](const Data &q) {
             Data r = dnsReply(q, 0, {aRecord("198.51.100.1")});
             r[0] ^= 0xFF;
             return DNSResponderReply{r};
         }, 1, 1},
        {"11 bytes", [](const Data &q) { return DNSResponderReply{Data(q.begin(), q.begin() + 11)}; }, 1, 1},
    };
    for (const auto &c : cases) {
        DNSResponderFixture dns([&](const Data &q, bool tcp) { return tcp ? responderAnswer(q, {aRecord("192.0.2.53")}) : c.udp(q); });
        ASSERT_TRUE(dns.start());
        Data query = dnsQuery(0x0102, "later.test", kDNSTypeA);
        auto result = askLater(query, {"127.0.0.1"}, dns.port());
        ASSERT_TRUE(result) << c.what;
        ASSERT_TRUE(result->reply) << c.what;
        // The first two bytes are the message ID, which must be the one the caller chose, also
        // when the answer came over TCP.
        EXPECT_EQ(dnsField(*result->reply, 0), 0x0102) << c.what;
        EXPECT_EQ(QMSDNSAnswerSummary(*result->reply), "A:192.0.2.53") << c.what;
        EXPECT_EQ(result->asked, 1u) << c.what;
        EXPECT_NE(result->thread, std::this_thread::get_id()) << c.what;
        EXPECT_EQ(dns.udpQueries(), c.udpQueries) << c.what;
        EXPECT_EQ(dns.tcpQueries(), c.tcpQueries) << c.what;
    }
    // Every exchange has reported by now, so a number other than zero would be a round left behind
    // after its handler ran.
    EXPECT_EQ(QMSDNSDirectRoundsWaiting(), 0u);
}

TEST(DNSExchangeTest, LaterExchangeGoesOnToTheNextServerAndCountsTheAskedOnes) {
    DNSResponderFixture dns([](const Data &q, bool) { return responderAnswer(q, {aRecord("192.0.2.9")}); });
    ASSERT_TRUE(dns.start());
    Data query = dnsQuery(7, "next.test", kDNSTypeA);
    // A name is never asked but counts; nothing listens on 127.0.0.2 (UDP refused, then TCP refused).
    auto result = askLater(query, {"localhost", "127.0.0.2", "127.0.0.1", "127.0.0.3"}, dns.port());
    ASSERT_TRUE(result && result->reply);
    EXPECT_EQ(QMSDNSAnswerSummary(*result->reply), "A:192.0.2.9");
    EXPECT_EQ(result->asked, 3u);
    EXPECT_EQ(dns.udpQueries(), 1);

    // No server answers: nothing, every server asked.
    dns.stop();
    // The stopped responder's port number is still used, so the single server in the list refuses
    // both transports and the handler gets an empty reply.
    result = askLater(query, {"127.0.0.2"}, dns.port());
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->reply);
    EXPECT_EQ(result->asked, 1u);

    // Nothing to ask or nothing to send: refused at once, the handler never runs.
    bool called = false;
    EXPECT_FALSE(QMSDNSQueryDirectLater(query, {}, [&](std::optional<Data>, size_t) { called = true; }));
    EXPECT_FALSE(QMSDNSQueryDirectLater(Data{}, {"127.0.0.1"}, [&](std::optional<Data>, size_t) { called = true; }));
    EXPECT_FALSE(called);
}

TEST(DNSExchangeTest, EveryLaterExchangeGoesOutFromAPortOfItsOwn) {
    // Sockets are made ahead of the exchanges that use them; none is used twice, also when the
    // exchanges follow one another at once.
    DNSResponderFixture dns([](const Data &q, bool) { return responderAnswer(q, {aRecord("192.0.2.10")}); });
    ASSERT_TRUE(dns.start());
    // All six exchanges go to the same server port, so a socket prepared during one round would
    // fit the next. That is the situation in which a socket could wrongly be used twice.
    for (std::uint16_t id = 1; id <= 6; ++id) {
        auto result = askLater(dnsQuery(id, "port.test", kDNSTypeA), {"127.0.0.1"}, dns.port());
        ASSERT_TRUE(result && result->reply);
        EXPECT_EQ(dnsField(*result->reply, 0), id);
    }
    auto ports = dns.udpSourcePorts();
    ASSERT_EQ(ports.size(), 6u);
    // A set drops duplicates, so six source ports that are still six afterwards are all different.
    // One reused socket would leave five.
    EXPECT_EQ(std::set<std::uint16_t>(ports.begin(), ports.end()).size(), 6u);
    EXPECT_EQ(dns.tcpQueries(), 0);

    // A socket made ahead for one server port is not used for another.
    DNSResponderFixture other([](const Data &q, bool) { return responderAnswer(q, {aRecord("192.0.2.11")}); });
    ASSERT_TRUE(other.start());
    auto result = askLater(dnsQuery(7, "port.test", kDNSTypeA), {"127.0.0.1"}, other.port());
    ASSERT_TRUE(result && result->reply);
    EXPECT_EQ(QMSDNSAnswerSummary(*result->reply), "A:192.0.2.11");
    EXPECT_EQ(other.udpQueries(), 1);
    // The first responder still has its six queries. A prepared socket aimed at its port would
    // have brought a seventh here and none to the other responder.
    EXPECT_EQ(dns.udpQueries(), 6);
}

TEST(DNSExchangeTest, LaterExchangeWaitsTwoSecondsForSilentUDPWhileOthersAreAnswered) {
    DNSResponderFixture dns([](const Data &q, bool tcp) {
        if (tcp) return responderAnswer(q, {aRecord("192.0.2.7")});
        // Byte 13 is the first letter of the name, after the 12-byte header and the label length.
        // It is 's' for "silent.test" and 'q' for "quick.test".
        if (q[13] == 's') return DNSResponderReply{};  // "silent.test" gets no UDP answer
        return responderAnswer(q, {aRecord("192.0.2.8")});
    });
    ASSERT_TRUE(dns.start());
    QMSSetDNSServerPortForTesting(dns.port());
    auto start = SteadyClock::now();
    std::promise<double> silent;
    ASSERT_TRUE(QMSDNSQueryDirectLater(dnsQuery(3, "silent.test", kDNSTypeA), {"127.0.0.1"},
                                       [&](std::optional<Data> reply, size_t) {
                                           // EXPECT lets the handler go on after a failure. An
                                           // early return would leave the promise unfilled, and
                                           // the test would then wait its full ten seconds for
                                           // nothing.
                                           EXPECT_TRUE(reply && QMSDNSAnswerSummary(*reply) == "A:192.0.2.7");
                                           silent.set_value(secondsSince(start));
                                       }));
    // Answered while the silent one still waits: the watcher serves every socket at once.
    auto quick = askLater(dnsQuery(4, "quick.test", kDNSTypeA), {"127.0.0.1"}, dns.port());
    ASSERT_TRUE(quick && quick->reply);
    EXPECT_EQ(QMSDNSAnswerSummary(*quick->reply), "A:192.0.2.8");
    // The bound is below the two seconds that the silent query spends on UDP, so the quick answer
    // cannot have waited behind it.
    EXPECT_LT(secondsSince(start), 1.5);
    // askLater has just reset the port to 0 while the silent exchange still has its TCP attempt
    // ahead. Setting it again keeps the responder reachable for code that reads the port only
    // then.
    QMSSetDNSServerPortForTesting(dns.port());
    auto future = silent.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The time was taken inside the handler, so the quick exchange and the waiting in this thread
    // do not lengthen it.
    double elapsed = future.get();
    QMSSetDNSServerPortForTesting(0);
    EXPECT_GE(elapsed, 1.9);
    EXPECT_LT(elapsed, 4.0);
    EXPECT_EQ(dns.tcpQueries(), 1);
}

TEST(DNSExchangeTest, ServerPortCanBeChosenForTests) {
    // This holds only if tests that ran earlier put the port back with 0, which is why each of
    // them ends with that call.
    EXPECT_EQ(QMSDNSServerPort(), 53);
    DNSResponderFixture dns([](const Data &q, bool) { return responderAnswer(q, {aRecord("192.0.2.99")}); });
    ASSERT_TRUE(dns.start());
    QMSSetDNSServerPortForTesting(dns.port());
    auto reply = QMSDNSQueryDirect(dnsQuery(3, "x.test", kDNSTypeA), "127.0.0.1");
    // The reset comes before the assertions, so a failing one cannot leave later tests with this
    // responder's port.
    QMSSetDNSServerPortForTesting(0);
    EXPECT_EQ(QMSDNSServerPort(), 53);
    ASSERT_TRUE(reply);
    EXPECT_EQ(QMSDNSAnswerSummary(*reply), "A:192.0.2.99");
}

// ---- framed exchange on a stream ------------------------------------------------------------------

TEST(DNSExchangeTest, FramedExchangeWritesLengthThenQuery) {
    SocketPair pair;
    Data query = dnsQuery(0x7777, "frame.test", kDNSTypeAAAA);
    Data reply = dnsReply(query, 0, {aaaaRecord("2001:db8::1")});
    // The far end needs a thread of its own because QMSDNSExchange blocks the test's thread until
    // the reply is complete.
    std::thread server([&] {
        std::uint8_t prefix[2];
        ASSERT_TRUE(QMSReadExact(pair.far, prefix, 2));
        // The length is sent high byte first and does not count its own two bytes. A 28-byte
        // query, for instance, has the prefix 0x00 0x1C.
        EXPECT_EQ(size_t(prefix[0] << 8 | prefix[1]), query.size());
        Data got(query.size());
        ASSERT_TRUE(QMSReadExact(pair.far, got.data(), got.size()));
        EXPECT_EQ(got, query);
        // The reply in small pieces: the reader must put them together.
        Data framed{std::uint8_t(reply.size() >> 8), std::uint8_t(reply.size())};
        framed.insert(framed.end(), reply.begin(), reply.end());
        // The first piece of seven bytes holds the two length bytes and the first five of the
        // reply. The reader must neither lose those five nor take a short read for the end.
        for (size_t i = 0; i < framed.size(); i += 7) {
            ::send(pair.far, framed.data() + i, std::min<size_t>(7, framed.size() - i), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    auto got = QMSDNSExchange(pair.near, query);
    // The thread uses the socket pair and the local messages by reference, so it has to be
    // finished before an ASSERT may leave the test.
    server.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, reply);
    ::close(pair.near);
}

// Length and query leave in one segment: sent apart, the query waits on a reused connection
// for the peer's delayed acknowledgement (Nagle), some 40 ms per exchange.
TEST(DNSExchangeTest, FramedQueryArrivesInOneSegmentOnAReusedConnection) {
    // A real TCP connection is needed here, as Nagle's algorithm and segments do not exist on a
    // Unix socket pair.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    // The port was left at 0 for bind, so the kernel picked one. Reading the address back fills it
    // in for the connect below.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // This returns before accept is called because the kernel completes the connection into the
    // listener's queue, so one thread can set up both ends.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr *>(&address), length), 0);
    int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(server, 0);
    ::close(listener);

    constexpr int kRounds = 3;
    std::vector<size_t> firstReads;
    std::thread peer([&] {
        for (int round = 0; round < kRounds; ++round) {
            std::uint8_t buffer[1024];
            // The first read returns whatever arrived with the first segment.
            ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
            if (n < 2) return;
            firstReads.push_back(size_t(n));
            // The total expected is the announced length plus the two bytes of the prefix, which
            // are also in the buffer.
            size_t want = size_t(buffer[0] << 8 | buffer[1]) + 2;
            Data got(buffer, buffer + n);
            // A query that arrives in parts is still read to its end and answered. A split then
            // shows as a short first read in the check below and not as a stalled exchange.
            while (got.size() < want) {
                ssize_t more = ::recv(server, buffer, sizeof buffer, 0);
                if (more <= 0) return;
                got.insert(got.end(), buffer, buffer + more);
            }
            // The prefix is cut off so that the reply repeats the query's own ID and question,
            // without which the client would refuse it.
            Data reply = dnsReply(Data(got.begin() + 2, got.end()), 0, {aRecord("192.0.2.9")});
            Data framed{std::uint8_t(reply.size() >> 8), std::uint8_t(reply.size())};
            framed.insert(framed.end(), reply.begin(), reply.end());
            ::send(server, framed.data(), framed.size(), MSG_NOSIGNAL);
        }
    });
    for (int round = 0; round < kRounds; ++round) {
        Data query = dnsQuery(std::uint16_t(0x4100 + round), "segment.test", kDNSTypeA);
        EXPECT_TRUE(QMSDNSExchange(client, query)) << "round " << round;
    }
    // The vector has no lock. It may be read only after the thread that fills it has ended.
    peer.join();
    ::close(client);
    ::close(server);
    // The rounds differ only in the ID, which has a fixed size, so this query has the length of
    // each one sent.
    Data query = dnsQuery(0x4100, "segment.test", kDNSTypeA);
    ASSERT_EQ(firstReads.size(), size_t(kRounds));
    // If the length went out by itself, the first read could return just its 2 bytes instead of
    // the whole frame.
    for (size_t n : firstReads) EXPECT_EQ(n, query.size() + 2);
}

TEST(DNSExchangeTest, FramedExchangeRefusesBadReplies) {
    Data query = dnsQuery(0x7777, "frame.test", kDNSTypeA);
    Data good = dnsReply(query, 0, {aRecord("192.0.2.1")});
    // The announced length is separate from the body so that a case can announce more than it
    // delivers.
    auto framed = [](const Data &body, size_t declared) {
        Data out{std::uint8_t(declared >> 8), std::uint8_t(declared)};
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    Data wrongID = good;
    // One changed bit in the ID is enough: the framing is intact and the message complete, but it
    // answers another query.
    wrongID[0] ^= 1;
    struct Case {
        const char *what;
        Data wire;
    } cases[] = {
        {"length 11", framed(Data(11, 0), 11)},
        {"length 0", framed({}, 0)},
        {"reply cut short", framed(Data(good.begin(), good.end() - 3), good.size())},
        {"length byte only", Data{0}},
        {"wrong ID", framed(wrongID, wrongID.size())},
        {"nothing", Data{}},
    };
    for (const auto &c : cases) {
        SocketPair pair;
        // The bytes are written before the exchange starts and wait in the socket's buffer.
        // Closing the sending direction afterwards makes a missing byte appear as end of stream,
        // so the short cases fail at once without a time limit.
        if (!c.wire.empty()) ::send(pair.far, c.wire.data(), c.wire.size(), 0);
        ::shutdown(pair.far, SHUT_WR);
        EXPECT_FALSE(QMSDNSExchange(pair.near, query)) << c.what;
        ::close(pair.near);
    }
    // A good reply on the same kind of stream is taken.
    SocketPair pair;
    Data wire = framed(good, good.size());
    ::send(pair.far, wire.data(), wire.size(), 0);
    // The far end stays open for writing this time, so the reader has to stop at the announced
    // length and not wait for the stream to end.
    EXPECT_TRUE(QMSDNSExchange(pair.near, query));
    ::close(pair.near);

    // A bad descriptor or an unusable query gives an empty result. The pair below never gets a
    // reply written to it, so the refusal has to come from the query itself.
    EXPECT_FALSE(QMSDNSExchange(-1, query));
    SocketPair unused;
    EXPECT_FALSE(QMSDNSExchange(unused.near, Data{}));
    EXPECT_FALSE(QMSDNSExchange(unused.near, Data(65536, 0)));
    ::close(unused.near);
}

TEST(DNSExchangeTest, ReadExactFailsAtEndOfStreamAndOnTimeOut) {
    SocketPair pair;
    ::send(pair.far, "abc", 3, 0);
    std::uint8_t buffer[4];
    // The limit is 200000 microseconds, or 0.2 seconds, and applies to each receive on the near
    // end.
    timeval tv{0, 200000};
    ::setsockopt(pair.near, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_FALSE(QMSReadExact(pair.near, buffer, 4)) << "time-out with 3 of 4 bytes";
    ::send(pair.far, "defg", 4, 0);
    // The failed read had already taken "abc" off the stream, so these four bytes are "defg" and
    // not "abcd". After a failure the stream position is lost, which is why such a connection
    // cannot be used further.
    EXPECT_TRUE(QMSReadExact(pair.near, buffer, 4));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), 4), "defg");
    ::close(pair.far);
    // Tells the destructor that this end is already closed.
    pair.far = -1;
    EXPECT_FALSE(QMSReadExact(pair.near, buffer, 1));
    // Asking for nothing succeeds even at the end of the stream, since no byte is missing.
    EXPECT_TRUE(QMSReadExact(pair.near, buffer, 0));
    ::close(pair.near);
}

// ---- idle-socket table ----------------------------------------------------------------------------

class DNSIdleSocketTest : public ::testing::Test {
protected:
    // The table is shared by the whole process, so it is emptied on both sides of a test: before,
    // for exact counts, and after, so that no socket of a pair stays parked.
    void SetUp() override { QMSDNSCloseIdleSockets(); }
    void TearDown() override { QMSDNSCloseIdleSockets(); }

    // The key takes the generation current at the time of the call. A key kept across an advance
    // is therefore stale, while a new call with the same id gives a usable one.
    foundation::Array keyFor(const std::string &id) {
        foundation::Dictionary proxy{{"id", id}, {"host", "127.0.0.1"}, {"port", 1080}, {"type", "SOCKS5"}};
        return QMSDNSIdleSocketKey(proxy, "127.0.0.1", "192.0.2.53", QMSDNSOptimizationGeneration());
    }
    // Parks the near end of a new pair and keeps the far end to watch it.
    int park(const std::optional<foundation::Array> &key) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // From here the near end belongs to the table, which either keeps it or closes it. The
        // test must not close it and can learn its fate only from the far end.
        QMSDNSReturnIdleSocket(fds[0], key);
        fars_.push_back(fds[1]);
        return fds[1];
    }
    // The far ends are closed only when the fixture goes, after TearDown has emptied the table, so
    // a test can still watch them at any time.
    ~DNSIdleSocketTest() override {
        for (int fd : fars_) ::close(fd);
    }
    std::vector<int> fars_;
};

TEST_F(DNSIdleSocketTest, KeyHoldsTheEightItemsWithDefaults) {
    foundation::Dictionary bare;
    foundation::Array key = QMSDNSIdleSocketKey(bare, "10.0.0.1", "10.0.0.53", 7);
    // In order: generation, proxy id, host, port, proxy address, upstream address, username and
    // whether a login is used. Missing strings become "", a missing port 0 and a missing flag
    // false.
    foundation::Array expected{7, "", "", 0, "10.0.0.1", "10.0.0.53", "", false};
    EXPECT_EQ(key, expected);
    foundation::Dictionary full{{"id", "p"}, {"host", "h"}, {"port", 1080}, {"username", "u"}, {"authEnabled", true},
                                {"type", "SOCKS5"}, {"name", "ignored"}};
    foundation::Array fullKey = QMSDNSIdleSocketKey(full, "10.0.0.1", "10.0.0.53", 7);
    // The type and the name are in the dictionary but not in the key, so renaming a proxy does not
    // separate it from its parked connections.
    foundation::Array fullExpected{7, "p", "h", 1080, "10.0.0.1", "10.0.0.53", "u", true};
    EXPECT_EQ(fullKey, fullExpected);
}

TEST_F(DNSIdleSocketTest, AtMostEightPerKeyAndTwentyFourInAll) {
    auto a = keyFor("a");
    for (int i = 0; i < 8; ++i) park(a);
    EXPECT_EQ(QMSDNSIdleSocketCountForKey(a), 8u);
    int ninth = park(a);
    EXPECT_TRUE(peerSeesClose(ninth)) << "a ninth socket under one key is closed";
    EXPECT_EQ(QMSDNSIdleSocketCountForKey(a), 8u);

    // Two more keys at their own limit give 8 + 8 + 8 = 24, the limit for the whole table.
    for (int i = 0; i < 8; ++i) park(keyFor("b"));
    for (int i = 0; i < 8; ++i) park(keyFor("c"));
    EXPECT_EQ(QMSDNSIdleSocketCount(), 24u);
    // Nothing is parked under "d" yet, so only the overall limit can turn this socket away. It is
    // the newcomer that is closed; the parked ones stay.
    int extra = park(keyFor("d"));
    EXPECT_TRUE(peerSeesClose(extra)) << "a 25th socket is closed";
    EXPECT_EQ(QMSDNSIdleSocketCount(), 24u);
    EXPECT_EQ(QMSDNSIdleSocketCountForKey(keyFor("d")), 0u);
}

TEST_F(DNSIdleSocketTest, NoKeyOrAStaleGenerationCloses) {
    int withoutKey = park(std::nullopt);
    EXPECT_TRUE(peerSeesClose(withoutKey));
    auto key = keyFor("a");
    int parked = park(key);
    std::uint64_t before = QMSDNSOptimizationGeneration();
    EXPECT_EQ(QMSDNSAdvanceOptimizationGeneration(), before + 1);
    EXPECT_TRUE(peerSeesClose(parked)) << "advancing the generation closes every parked socket";
    EXPECT_EQ(QMSDNSIdleSocketCount(), 0u);
    // The key was made before the advance and still holds the old generation, although the table
    // is now empty and has room.
    int stale = park(key);
    EXPECT_TRUE(peerSeesClose(stale)) << "a socket of an exchange that began before is not parked";
    EXPECT_EQ(QMSDNSIdleSocketCount(), 0u);
    // A key made now carries the new generation and is accepted, so the advance rejects old keys
    // without shutting the table.
    park(keyFor("a"));
    EXPECT_EQ(QMSDNSIdleSocketCount(), 1u);
}

// ---- proxied exchange: the failures that need no proxy -------------------------------------------

TEST(DNSExchangeViaProxyTest, InvalidInputFailsAtOnce) {
    foundation::Dictionary proxy{{"id", "p"}, {"host", "127.0.0.1"}, {"port", 1}, {"type", "SOCKS5"}};
    Data query = dnsQuery(1, "x.test", kDNSTypeA);
    struct Case {
        const char *what;
        Data query;
        const foundation::Dictionary *proxy;
        std::string address, upstream, stage;
    } cases[] = {
        {"empty query", Data{}, &proxy, "127.0.0.1", "127.0.0.1", "invalid_dns_query"},
        {"query over 65535 bytes", Data(65536, 0), &proxy, "127.0.0.1", "127.0.0.1", "invalid_dns_query"},
        {"no proxy", query, nullptr, "127.0.0.1", "127.0.0.1", "invalid_proxy_dns_endpoint"},
        {"proxy address is a name", query, &proxy, "localhost", "127.0.0.1", "invalid_proxy_dns_endpoint"},
        {"upstream is a name", query, &proxy, "127.0.0.1", "dns.test", "invalid_proxy_dns_endpoint"},
        {"empty upstream", query, &proxy, "127.0.0.1", "", "invalid_proxy_dns_endpoint"},
    };
    for (const auto &c : cases) {
        // Both strings start with a value that the exchange does not use, so the comparisons below
        // also prove that they were written on failure.
        std::string stage = "x", alive = "x";
        auto start = SteadyClock::now();
        EXPECT_FALSE(QMSDNSQueryViaProxyUncached(c.query, c.proxy, std::nullopt, c.address, c.upstream, 0, &stage, &alive));
        // Half a second leaves no room for a connection attempt that has to time out or for
        // waiting on a slot.
        EXPECT_LT(secondsSince(start), 0.5) << c.what;
        EXPECT_EQ(stage, c.stage) << c.what;
        EXPECT_EQ(alive, "unknown") << c.what;
    }
}

TEST(DNSExchangeViaProxyTest, SixtyFifthExchangeWaitsForASlotAndGivesUp) {
    // A "proxy" that lets connections in but never answers the SOCKS5 greeting: each exchange
    // holds its slot for the 12 s handshake limit.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // No connection is ever accepted here. The kernel completes them into the queue, which is long
    // enough for all holders, so each of them connects and then waits for an answer.
    ASSERT_EQ(::listen(listener, 256), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len), 0);
    foundation::Dictionary proxy{{"id", "silent"}, {"host", "127.0.0.1"}, {"port", int(ntohs(a.sin_port))}, {"type", "SOCKS5"}};
    Data query = dnsQuery(1, "x.test", kDNSTypeA);

    std::vector<std::thread> holders;
    // The vector has its full size before the threads start. Each thread writes only its own
    // element, so nothing moves and no lock is needed.
    std::vector<std::string> holderStages(kQMSDNSProxyQuerySlots);
    for (int i = 0; i < kQMSDNSProxyQuerySlots; ++i)
        holders.emplace_back([&, i] {
            // The last argument may be null when the caller does not want to know whether the
            // proxy is alive.
            QMSDNSQueryViaProxyUncached(query, &proxy, std::nullopt, "127.0.0.1", "127.0.0.1", 0, &holderStages[i], nullptr);
        });
    // Gives the holders time to take all slots. If one were still free, the exchange below would
    // end up in the SOCKS handshake instead of at the limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    std::string stage, alive;
    auto start = SteadyClock::now();
    EXPECT_FALSE(QMSDNSQueryViaProxyUncached(query, &proxy, std::nullopt, "127.0.0.1", "127.0.0.1", 0, &stage, &alive));
    double waited = secondsSince(start);
    EXPECT_EQ(stage, "dns_capacity_timeout");
    EXPECT_EQ(alive, "unknown");
    // The wait for a slot is about ten seconds. Starting some 0.7 s after the holders, it ends
    // near 10.7 s, before their 12 s limit frees the first slot.
    EXPECT_GE(waited, 9.5);
    EXPECT_LT(waited, 11.5);
    for (auto &t : holders) t.join();
    ::close(listener);
    // Searching backwards from position 0 can match only at the very start, so this tests the
    // prefix. A holder that had itself run out of slots would show dns_capacity_timeout instead.
    for (const auto &s : holderStages) EXPECT_TRUE(s.rfind("socks_", 0) == 0) << s;
    // Every slot came back: a new exchange gets one at once and fails only at the proxy.
    start = SteadyClock::now();
    EXPECT_FALSE(QMSDNSQueryViaProxyUncached(query, &proxy, std::nullopt, "127.0.0.1", "127.0.0.1", 0, &stage, &alive));
    // The listener is closed by now, so the connection is refused. Getting as far as this stage
    // proves that a slot was granted.
    EXPECT_EQ(stage, "proxy_connect_failed");
    // The bound is well under the ten-second wait, so a slot that had not been given back would
    // show here.
    EXPECT_LT(secondsSince(start), 5.0);
}
