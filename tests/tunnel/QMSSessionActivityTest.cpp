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

// The configured interval sets the keep-alive (at least 1 s); 0 turns the silent check off rather
// than giving a dead-server limit of countMax seconds.
TEST_F(SessionActivityTest, ConfiguredAliveSettingsGiveTheLimitsOfBothChecks) {
    struct Case {
        long interval, countMax, keepalive, silentCountMax;
    };
    const Case cases[] = {
        {0, 5, 1, 0}, {-3, 5, 1, 0}, {0, 0, 1, 0}, {1, 3, 1, 3}, {30, 5, 30, 5}, {30, 0, 30, 0}, {30, -1, 30, 0},
    };
    const double start = now();
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.interval) + " x " + std::to_string(c.countMax));
        const tunnel::ServerAliveLimits limits = tunnel::serverAliveLimits(c.interval, c.countMax);
        EXPECT_EQ(limits.keepaliveInterval, c.keepalive);
        EXPECT_EQ(limits.silentCountMax, c.silentCountMax);
    }
    // A server quiet for a minute under interval 0 and count 5 is not given up.
    const auto off = tunnel::serverAliveLimits(0, 5);
    EXPECT_FALSE(tunnel::isServerSilent(session, pair[0], double(off.keepaliveInterval), off.silentCountMax, start + 60));
    const auto on = tunnel::serverAliveLimits(2, 5);
    EXPECT_TRUE(tunnel::isServerSilent(session, pair[0], double(on.keepaliveInterval), on.silentCountMax, start + 11));
}

TEST_F(SessionActivityTest, ForgottenOrUntrackedSessionsAreNeverSilent) {
    LIBSSH2_SESSION *other = tunnel::makeSession().release();
    EXPECT_FALSE(tunnel::isServerSilent(other, pair[0], 1, 1, now() + 100));
    EXPECT_FALSE(tunnel::lastInboundActivity(other).has_value());
    tunnel::freeTrackedSession(other);
    EXPECT_TRUE(tunnel::lastInboundActivity(session).has_value());
}

}  // namespace
