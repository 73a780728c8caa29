// A provider started a second time without a stop in between (the configuration applied again)
// keeps the relays of the first start: stop still ends them, each with its closed event.

#include <gtest/gtest.h>

#include <poll.h>

#include "ProviderTestSupport.h"
#include "support/SOCKSServerFixture.h"

namespace {

using namespace exttest;

class ProviderReapplyPeerTest : public ProviderTestBase {};

TEST_F(ProviderReapplyPeerTest, RelaysOfTheFirstApplyAreStillEndedByStop) {
    testsupport::MicrosocksFixture socks;
    ASSERT_TRUE(socks.start());
    EchoServer echo;
    Dictionary settings = document(Array{Value(socksProxy("p1", socks.port()))}, {"p1"});
    ASSERT_FALSE(startProvider(settings));
    auto first = offer("127.0.0.1", echo.port());
    ASSERT_TRUE(first.accepted);
    EXPECT_EQ(roundTrip(first.peerFd, "before"), "before");
    ASSERT_EQ(provider_->bridges().size(), 1u);

    ASSERT_FALSE(host_->start(Dictionary{{"preferProtocolConfiguration", true}}, 10));
    EXPECT_EQ(provider_->bridges().size(), 1u) << "the running relay is still tracked";
    EXPECT_EQ(roundTrip(first.peerFd, "after"), "after");
    auto second = offer("127.0.0.1", echo.port());
    ASSERT_TRUE(second.accepted);
    EXPECT_EQ(roundTrip(second.peerFd, "second"), "second");
    ASSERT_EQ(provider_->bridges().size(), 2u);
    takeEvents();

    ASSERT_TRUE(host_->stop());
    EXPECT_TRUE(provider_->bridges().empty());
    int closed = 0;
    for (auto &e : takeEvents())
        if (e.string("type") == "closed") ++closed;
    EXPECT_EQ(closed, 2);
    for (int fd : {first.peerFd, second.peerFd}) {
        pollfd p{fd, POLLIN, 0};
        char c;
        EXPECT_TRUE(::poll(&p, 1, 5000) == 1 && ::recv(fd, &c, 1, 0) <= 0) << "the application sees the end";
        ::close(fd);
    }
}

}  // namespace
