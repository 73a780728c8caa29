// The silent-server check: a session's last inbound bytes against its keep-alive limits.

#include "tunnel/QMSSessionActivity.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/foundation/Clock.h"
#include "tunnel/QMSLibSSH2Handles.h"

namespace {

class SessionActivityTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        session = tunnel::makeSession().release();
        ASSERT_NE(session, nullptr);
        tunnel::trackInboundActivity(session);
    }
    void TearDown() override {
        tunnel::freeTrackedSession(session);
        ::close(pair[0]);
        ::close(pair[1]);
    }
    double now() const { return foundation::uptime(); }

    foundation::ManualClockScope clock;
    int pair[2] = {-1, -1};
    LIBSSH2_SESSION *session = nullptr;
};

TEST_F(SessionActivityTest, SilentOnlyAfterIntervalTimesCountWithoutBytes) {
    struct Case {
        double interval;
        long countMax;
        double elapsed;
        bool silent;
    };
    const Case cases[] = {
        {1, 3, 2.9, false}, {1, 3, 3.5, true}, {30, 5, 149, false}, {30, 5, 151, true},
        {1, 0, 1000, false},  // no count: never silent
        {0, 3, 1000, false},
    };
    const double start = now();
    for (const auto &c : cases) {
        EXPECT_EQ(tunnel::isServerSilent(session, pair[0], c.interval, c.countMax, start + c.elapsed), c.silent)
            << c.interval << " x " << c.countMax << " after " << c.elapsed;
    }
}

// Bytes waiting unread count as an answer once, when their amount changes.
TEST_F(SessionActivityTest, UnreadBytesThatArriveKeepTheServerAlive) {
    const double start = now();
    ASSERT_EQ(::write(pair[1], "x", 1), 1);
    EXPECT_FALSE(tunnel::isServerSilent(session, pair[0], 1, 3, start + 10));
    EXPECT_FALSE(tunnel::isServerSilent(session, pair[0], 1, 3, start + 12));
    EXPECT_TRUE(tunnel::isServerSilent(session, pair[0], 1, 3, start + 14));  // nothing new since
    ASSERT_EQ(::write(pair[1], "y", 1), 1);
    EXPECT_FALSE(tunnel::isServerSilent(session, pair[0], 1, 3, start + 15));
}

TEST_F(SessionActivityTest, ForgottenOrUntrackedSessionsAreNeverSilent) {
    LIBSSH2_SESSION *other = tunnel::makeSession().release();
    EXPECT_FALSE(tunnel::isServerSilent(other, pair[0], 1, 1, now() + 100));
    EXPECT_FALSE(tunnel::lastInboundActivity(other).has_value());
    tunnel::freeTrackedSession(other);
    EXPECT_TRUE(tunnel::lastInboundActivity(session).has_value());
}

}  // namespace
