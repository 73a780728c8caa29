// The kernel's socket tables through the shared SocketDiag: threads that look up and dump at the
// same time on its one netlink socket each get the answers to their own questions.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "platform/system/SocketDiag.h"
#include "support/LoopbackSocket.h"

namespace {

// Both addresses are the client's view, so an id built from them names the client end, and a
// lookup must yield inode rather than the accepted end's.
struct Connection {
    int client = -1, accepted = -1;
    sockaddr_in local{}, remote{};
    std::uint64_t inode = 0;  // the client end's
};

// Ports and addresses are copied as they stand, since sockaddr_in and inet_diag both use network
// byte order. An IPv4 address fills only the first word of each address array. The no-cookie value
// in both halves makes the kernel match on addresses and ports alone.
inet_diag_sockid idOf(const sockaddr_in &local, const sockaddr_in &remote) {
    inet_diag_sockid id{};
    id.idiag_sport = local.sin_port;
    id.idiag_dport = remote.sin_port;
    id.idiag_src[0] = local.sin_addr.s_addr;
    id.idiag_dst[0] = remote.sin_addr.s_addr;
    id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return id;
}

class SocketDiagTest : public ::testing::Test {
protected:
    void SetUp() override {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in any = testsupport::loopbackAddress(0);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
        ASSERT_EQ(::listen(listener, 64), 0);
        sockaddr_in server{};
        socklen_t length = sizeof server;
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&server), &length), 0);
        // Connecting and accepting one pair at a time works on a single thread, because the listen
        // backlog completes the connect before accept4 runs. It also ensures that the accepted
        // socket is the peer of this client.
        for (int i = 0; i < 12; ++i) {
            Connection c;
            c.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_EQ(::connect(c.client, reinterpret_cast<sockaddr *>(&server), sizeof server), 0);
            c.accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            ASSERT_GE(c.accepted, 0);
            length = sizeof c.local;
            ASSERT_EQ(::getsockname(c.client, reinterpret_cast<sockaddr *>(&c.local), &length), 0);
            c.remote = server;
            struct stat info {};
            // For a socket, fstat gives the same inode number that the kernel reports in
            // idiag_inode, so it serves as an independent expected value.
            ASSERT_EQ(::fstat(c.client, &info), 0);
            c.inode = info.st_ino;
            connections.push_back(c);
        }
    }
    void TearDown() override {
        for (const Connection &c : connections)
            for (int fd : {c.client, c.accepted})
                if (fd >= 0) ::close(fd);
        if (listener >= 0) ::close(listener);
    }

    int listener = -1;
    std::vector<Connection> connections;
};

TEST_F(SocketDiagTest, ThreadsSharingTheSocketEachGetTheirOwnAnswers) {
    sys::SocketDiag &diag = sys::SocketDiag::shared();
    ASSERT_TRUE(diag.isOpen());
    // Five threads write these counters. An answer meant for another query counts as wrong, an
    // absent one as missing.
    std::atomic<int> wrong{0}, missing{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 100; ++round) {
                // The offset by t makes the threads ask for different connections in the same
                // round: with 12 connections, round 11 sends thread 0 to index 11 and thread 1 to
                // index 0. A mixed-up answer then shows as a foreign inode.
                const Connection &c = connections[size_t(round + t) % connections.size()];
                std::uint64_t found = 0;
                bool ok = diag.lookup(AF_INET, IPPROTO_TCP, idOf(c.local, c.remote), 0,
                                      [&](const inet_diag_msg &m, const void *, int) { found = m.idiag_inode; });
                if (!ok || found == 0) ++missing;
                else if (found != c.inode) ++wrong;
                // A socket that does not exist: the kernel's error answer is taken by this query.
                sockaddr_in nowhere = testsupport::loopbackAddress(1);
                if (diag.lookup(AF_INET, IPPROTO_TCP, idOf(nowhere, c.remote), 0, [&](const inet_diag_msg &, const void *, int) { ++wrong; }))
                    ++wrong;
            }
        });
    // The dump competes with the lookups for the same socket. It may list unrelated sockets of the
    // machine, so the check is only that the 12 known inodes are among them.
    threads.emplace_back([&] {
        for (int round = 0; round < 20; ++round) {
            std::set<std::uint64_t> inodes;
            if (!diag.dump(AF_INET, IPPROTO_TCP, 0, [&](const inet_diag_msg &m, const void *, int) { inodes.insert(m.idiag_inode); }))
                ++missing;
            for (const Connection &c : connections)
                if (!inodes.count(c.inode)) ++missing;
        }
    });
    // The threads hold references to this function's locals, so they must end before the counters
    // are read and the locals go away.
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(missing, 0);
}

}  // namespace
