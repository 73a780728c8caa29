// The silent-server check: a session's last inbound bytes against its keep-alive limits.

#include "tunnel/QMSSessionActivity.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/foundation/Clock.h"
#include "tunnel/QMSLibSSH2Handles.h"

namespace {

// Checks when a quiet server is given up and how its text is cleaned for display. The fixture
// pairs a tracked libssh2 session, which never performs a handshake, with one end of a local
// socket pair; writing to the other end plays the server. Tests pass the time to check as an
// argument, offset from the fixture's clock, so no test sleeps. A separate group feeds raw bytes
// to the text filter and needs neither session nor socket.
class SessionActivityTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        // release() hands ownership to the raw pointer, so TearDown has to free the session
        // itself.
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
    // The limit is interval times count: 30 x 5 gives 150 s, so 149 s is still alive and 151 s is
    // silent.
    const Case cases[] = {
        {1, 3, 2.9, false}, {1, 3, 3.5, true}, {30, 5, 149, false}, {30, 5, 151, true},
        {1, 0, 1000, false},  // no count: never silent
        {0, 3, 1000, false},
    };
    const double start = now();
    for (const auto &c : cases) {
        // All cases share one session, so a check that finds no new bytes must leave the recorded
        // activity time alone; otherwise the check at 149 s would hide the silence at 151 s.
        EXPECT_EQ(tunnel::isServerSilent(session, pair[0], c.interval, c.countMax, start + c.elapsed), c.silent)
            << c.interval << " x " << c.countMax << " after " << c.elapsed;
    }
}

// Bytes waiting unread count as an answer once, when their amount changes.
TEST_F(SessionActivityTest, UnreadBytesThatArriveKeepTheServerAlive) {
    const double start = now();
    ASSERT_EQ(::write(pair[1], "x", 1), 1);
    // The unread amount went from 0 to 1, so this check records activity at +10. With a 3 s limit,
    // +12 is 2 s later and still alive, while +14 is 4 s later and silent.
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
    // The limits here are interval 1 and count 0. Had the count stayed 5, the server would be
    // given up after 5 s.
    EXPECT_FALSE(tunnel::isServerSilent(session, pair[0], double(off.keepaliveInterval), off.silentCountMax, start + 60));
    const auto on = tunnel::serverAliveLimits(2, 5);
    // 2 x 5 gives a 10 s limit, which 11 s exceeds.
    EXPECT_TRUE(tunnel::isServerSilent(session, pair[0], double(on.keepaliveInterval), on.silentCountMax, start + 11));
}

TEST_F(SessionActivityTest, ForgottenOrUntrackedSessionsAreNeverSilent) {
    LIBSSH2_SESSION *other = tunnel::makeSession().release();
    EXPECT_FALSE(tunnel::isServerSilent(other, pair[0], 1, 1, now() + 100));
    EXPECT_FALSE(tunnel::lastInboundActivity(other).has_value());
    // Freeing a session that was never tracked must leave the fixture session's record in place.
    tunnel::freeTrackedSession(other);
    EXPECT_TRUE(tunnel::lastInboundActivity(session).has_value());
}

}  // namespace

// A server's disconnect words reach the user's screen: only printable text of bounded length.
TEST(ServerTextTest, KeepsPrintableTextOnly) {
    struct Case {
        const char *name;
        std::string in;
        std::string out;
    };
    const std::string longText(300, 'a');
    // Only the escape byte of a terminal sequence goes, so "[31m" stays as text. The invalid bytes
    // cover a stray 0xFF, an overlong form, a surrogate and a truncated character. Some literals
    // are split because a hex escape would otherwise swallow a following letter such as "c" or
    // "d".
    for (const Case &c : {
             Case{"plain", "Too many authentication failures", "Too many authentication failures"},
             Case{"line breaks and tabs become one space", "going down\r\n\tfor  maintenance\r\n",
                  "going down for maintenance"},
             Case{"controls dropped", "a\x1b[31mb\x07\x7f" "c\xc2\x9b" "d", "a[31mbcd"},
             Case{"direction overrides dropped", "abc\xe2\x80\xaetxt.exe\xe2\x81\xa6", "abctxt.exe"},
             Case{"other languages kept", "Wartung l\xc3\xa4uft \xe2\x80\x94 \xe4\xbf\x9d\xe5\xae\x88",
                  "Wartung l\xc3\xa4uft \xe2\x80\x94 \xe4\xbf\x9d\xe5\xae\x88"},
             Case{"invalid UTF-8 dropped", "a\xff\xc0\xafz\xed\xa0\x80!\xe4\xbf", "az!"},
             Case{"only controls", "\r\n\x01", ""},
             Case{"cut with an ellipsis", longText, std::string(200, 'a') + "\xe2\x80\xa6"},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tunnel::sanitizedServerText(c.in), c.out);
    }
    // The bound counts characters, not bytes, and never splits one.
    EXPECT_EQ(tunnel::sanitizedServerText("\xc3\xa4\xc3\xa4\xc3\xa4", 2), "\xc3\xa4\xc3\xa4\xe2\x80\xa6");
}
