// A UDP flow whose reader never blocks is served on the threads that use it: its open completes,
// its reads complete and its close happens on the calling thread when its queues are idle, so
// that a burst of short flows (lookups) costs no worker and no wait for one.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/netext/AppProxyFlow.h"

namespace {

using foundation::Data;
using netext::Endpoint;

TEST(AppProxyFlowInPlaceTest, AFlowWhoseReadsNeverBlockOpensReadsAndClosesOnTheCallingThread) {
    for (bool neverBlock : {true, false}) {
        SCOPED_TRACE(neverBlock ? "reads never block" : "reads may block");
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
        // The query is there before the flow is opened, as the interceptor passes it on.
        const Data frame = netext::encodeDatagramFrame(Data{1, 2, 3}, Endpoint::host("198.18.0.2", "53"));
        ASSERT_EQ(::send(fds[1], frame.data(), frame.size(), 0), ssize_t(frame.size()));

        auto flow = netext::AppProxyUDPFlow::make(fds[0], {});
        flow->setReadCompletionsNeverBlock(neverBlock);
        const auto caller = std::this_thread::get_id();
        std::atomic<bool> opened{false}, openedHere{false}, read{false}, readHere{false};
        std::vector<Data> datagrams;
        flow->open(std::nullopt, [&](std::optional<foundation::Error> error) {
            EXPECT_FALSE(error);
            openedHere = std::this_thread::get_id() == caller;
            flow->readDatagrams([&](std::vector<Data> got, std::vector<Endpoint>, std::optional<foundation::Error> readError) {
                EXPECT_FALSE(readError);
                readHere = std::this_thread::get_id() == caller;
                datagrams = std::move(got);
                read = true;
            });
            opened = true;
        });
        if (neverBlock) {
            // Done before open returned, on this thread.
            EXPECT_TRUE(opened.load());
            EXPECT_TRUE(openedHere.load());
            EXPECT_TRUE(read.load());
            EXPECT_TRUE(readHere.load());
        } else {
            for (int i = 0; i < 500 && !read; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_FALSE(openedHere.load());
            ASSERT_TRUE(read.load());
        }
        ASSERT_EQ(datagrams.size(), 1u);
        EXPECT_EQ(datagrams[0], (Data{1, 2, 3}));

        flow->closeReadWithError(std::nullopt);
        flow->closeWriteWithError(std::nullopt);
        // The flow's socket is closed: the other end sees the end at once when it was closed
        // here, or soon after on a worker.
        pollfd p{fds[1], POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, neverBlock ? 0 : 5000), 1);
        char byte;
        EXPECT_EQ(::recv(fds[1], &byte, 1, MSG_DONTWAIT), 0);
        ::close(fds[1]);
    }
}

TEST(AppProxyFlowInPlaceTest, AFlowWhoseReadsNeverBlockStillClosesAfterTheWritesQueuedBeforeTheClose) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    int small = 4096;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    auto flow = netext::AppProxyUDPFlow::make(fds[0], {});
    flow->setReadCompletionsNeverBlock(true);
    flow->open(std::nullopt, nullptr);
    // More than the socket holds: the rest waits on the write queue until the other end reads.
    constexpr int kDatagrams = 64;
    std::atomic<int> written{0};
    for (int i = 0; i < kDatagrams; ++i)
        flow->writeDatagramsNow({Data(1000, std::uint8_t(i))}, {Endpoint::host("198.18.0.2", "53")},
                                [&](std::optional<foundation::Error> error) {
                                    EXPECT_FALSE(error);
                                    ++written;
                                });
    flow->closeReadWithError(std::nullopt);
    flow->closeWriteWithError(std::nullopt);
    int received = 0;
    for (;;) {
        pollfd p{fds[1], POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        std::uint8_t buf[2048];
        ssize_t n = ::recv(fds[1], buf, sizeof buf, 0);
        if (n <= 0) break;
        auto frame = netext::decodeDatagramFrame(buf, size_t(n));
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->first, Data(1000, std::uint8_t(received)));
        ++received;
    }
    EXPECT_EQ(received, kDatagrams);
    EXPECT_EQ(written.load(), kDatagrams);
    ::close(fds[1]);
}

TEST(AppProxyFlowInPlaceTest, AnOfferLetsTheOpenCompletionsOfItsFlowsRunOnceItHasReturned) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    auto flow = netext::AppProxyUDPFlow::make(fds[0], {});
    flow->setReadCompletionsNeverBlock(true);
    const auto caller = std::this_thread::get_id();
    bool opened = false, openedHere = false;
    {
        netext::FlowWorkAfterOffer afterOffer;
        flow->open(std::nullopt, [&](std::optional<foundation::Error> error) {
            EXPECT_FALSE(error);
            openedHere = std::this_thread::get_id() == caller;
            opened = true;
        });
        EXPECT_FALSE(opened);  // the provider's queue would still be held here
    }
    EXPECT_TRUE(opened);
    EXPECT_TRUE(openedHere);
    // Without one, or for a flow whose reads may block, nothing waits for it.
    auto other = netext::AppProxyUDPFlow::make(fds[1], {});
    std::atomic<bool> otherOpened{false};
    {
        netext::FlowWorkAfterOffer afterOffer;
        other->open(std::nullopt, [&](std::optional<foundation::Error>) { otherOpened = true; });
    }
    for (int i = 0; i < 500 && !otherOpened; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(otherOpened.load());
}

// A flow made while its first datagrams are held for its descriptor reads them without asking
// the socket, then reads on from the socket; a flow on another descriptor leaves them, and they
// are handed out once only.
TEST(AppProxyFlowInPlaceTest, AFlowMadeWithItsFirstDatagramsReadsThemBeforeItsSocket) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    int others[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, others), 0);
    std::shared_ptr<netext::AppProxyUDPFlow> flow, other;
    {
        netext::FlowFirstDatagrams first(fds[0], {Data{1}, Data{2, 2}}, {Endpoint::host("198.18.0.2", "53"), Endpoint::host("::1", "53")});
        other = netext::AppProxyUDPFlow::make(others[0], {});
        EXPECT_FALSE(first.taken());
        flow = netext::AppProxyUDPFlow::make(fds[0], {});
        EXPECT_TRUE(first.taken());
        EXPECT_TRUE(netext::FlowFirstDatagrams::take(fds[0]).first.empty());
    }
    // Written after them, as the interceptor passes on what comes once the flow is made.
    const Data later = netext::encodeDatagramFrame(Data{3}, Endpoint::host("198.18.0.3", "53"));
    ASSERT_EQ(::send(fds[1], later.data(), later.size(), 0), ssize_t(later.size()));

    std::mutex mutex;
    std::vector<Data> got;
    std::vector<std::string> sentTo;
    std::atomic<int> reads{0};
    std::function<void()> readOn = [&] {
        flow->readDatagrams([&](std::vector<Data> datagrams, std::vector<Endpoint> endpoints, std::optional<foundation::Error> error) {
            EXPECT_FALSE(error);
            {
                std::lock_guard lock(mutex);
                for (size_t i = 0; i < datagrams.size(); ++i) {
                    got.push_back(datagrams[i]);
                    sentTo.push_back(endpoints[i].hostname());
                }
            }
            if (++reads < 2) readOn();
        });
    };
    flow->open(std::nullopt, [&](std::optional<foundation::Error> error) {
        EXPECT_FALSE(error);
        readOn();
    });
    for (int i = 0; i < 500 && reads < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard lock(mutex);
    EXPECT_EQ(got, (std::vector<Data>{Data{1}, Data{2, 2}, Data{3}}));
    EXPECT_EQ(sentTo, (std::vector<std::string>{"198.18.0.2", "::1", "198.18.0.3"}));
    // The other flow found nothing in memory: its socket is empty.
    std::atomic<bool> otherRead{false};
    other->open(std::nullopt, [&](std::optional<foundation::Error>) {
        other->readDatagrams([&](std::vector<Data>, std::vector<Endpoint>, std::optional<foundation::Error>) { otherRead = true; });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(otherRead.load());
    for (int fd : {fds[1], others[1]}) ::close(fd);
    flow.reset();
    other.reset();
}

}  // namespace
