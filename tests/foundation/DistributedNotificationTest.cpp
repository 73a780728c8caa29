/*
 * Exercises a notification center that carries named messages with a dictionary between processes
 * through one Unix socket per listening process. Adding an observer makes the process listen, and
 * a post goes to the sockets found in a common folder as well as to the poster's own observers.
 * Delivery is seen by running the main run loop, so the tests post first, then run the loop until
 * something arrives. The center is shared by the whole process, so the fixture stops it around
 * each test. Tests between processes start a helper, whose exit status reports its own
 * expectations back to the parent.
 */
#include "platform/foundation/DistributedNotificationCenter.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/foundation/Paths.h"
#include "support/HelperProcess.h"
#include "support/TempHome.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"


using namespace foundation;
using testsupport::isHelperProcess;
using testsupport::spawnHelper;
using testsupport::waitForExit;

namespace {

// Shared by the observers in the parent and by the helper that posts, so both sides have to use
// the same text.
constexpr const char *kHandoff = "net.quillmoor.Tallowgate.instanceHandoff";

// The wire form of a notification, for tests that talk to the socket directly.
Data encodeMessage(const std::string &name, const Dictionary &userInfo) {
    // Neither a sender pid nor an object is written. The listener still has to accept such a
    // message, as "Valid" in the test of malformed messages shows.
    return writePropertyList(Value(Dictionary{{"name", Value(name)}, {"userInfo", Value(userInfo)}}),
                             PropertyListFormat::Binary)
        .value();
}

// Connects to path and sends bytes as one message; false when either fails.
// With closedCounts, a connection the listener accepted and closed before the bytes went out
// (it refuses the sender) counts as delivered to it.
bool sendRaw(const std::string &path, const Data &bytes, bool closedCounts = false) {
    // SOCK_SEQPACKET keeps message boundaries, so one send is one whole message and needs no
    // length prefix.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The structure is zeroed above and one byte is held back, so the path stays terminated even
    // if strncpy fills the rest.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
        // MSG_NOSIGNAL turns the SIGPIPE of a closed connection into the error EPIPE; without it
        // the signal would end the process. errno is looked at only after the send has failed, and
        // before close() could change it.
        ok = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size()) ||
             (closedCounts && (errno == EPIPE || errno == ECONNRESET));
    }
    ::close(fd);
    return ok;
}

// Each test listens in its own temp home's runtime folder.
class DistributedNotificationTest : public testsupport::TempHomeTest {
protected:
    // The temp home has to exist first. Stopping the center then drops a socket that earlier code
    // in this process may have left open, so the next observer listens in this test's folder.
    void SetUp() override {
        TempHomeTest::SetUp();
        center().stopListening();
    }
    // Reverse order of SetUp: the socket is removed while its folder is still the current one.
    void TearDown() override {
        center().stopListening();
        TempHomeTest::TearDown();
    }
    static DistributedNotificationCenter &center() { return DistributedNotificationCenter::defaultCenter(); }
};

// Adds only a suite name, by which the tests that start child processes can be selected or left
// out.
class DistributedNotificationPeerTest : public DistributedNotificationTest {};

}  // namespace

TEST_F(DistributedNotificationTest, ListeningCreatesAPrivateSocket) {
    std::vector<std::string> seen;
    // SetUp stopped the center, so this registration alone is what makes it listen.
    auto token = center().addObserver(kHandoff, "", [&](const DistributedNotification &n) { seen.push_back(n.name); });
    ASSERT_TRUE(center().isListening());
    std::string path = center().socketPath();
    EXPECT_EQ(path, DistributedNotificationCenter::socketFolder() + "/dn-" + std::to_string(::getpid()) + ".sock");
    EXPECT_EQ(DistributedNotificationCenter::socketFolder(), paths::runtime() + "/distributed");

    // Mode 0700 on the folder and 0600 on the socket keep other ordinary users from connecting.
    // lstat looks at the entry itself, so a link to a socket would not pass.
    struct stat st;
    ASSERT_EQ(::stat(DistributedNotificationCenter::socketFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The token is still held here: stopping removes the socket file whether or not observers
    // remain.
    center().stopListening();
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(DistributedNotificationTest, OwnObserversReceiveOwnPostsOnTheMainThread) {
    std::vector<DistributedNotification> seen;
    bool onMain = true;
    auto token = center().addObserver("Theme", "", [&](const DistributedNotification &n) {
        // Once false it stays false, so a single delivery on another thread is enough to fail the
        // test.
        onMain = onMain && isMainThread();
        seen.push_back(n);
    });
    // Both observers fill the same vector, so a delivery to the wrong one shows up as a second
    // entry.
    auto other = center().addObserver("Theme", "someone-else", [&](const DistributedNotification &n) { seen.push_back(n); });
    // The returned count covers other processes only: it is 0 here although the poster's own
    // observer is reached.
    auto reached = center().post("Theme", "me", Dictionary{{"style", Value("Dark")}});
    ASSERT_TRUE(reached);
    EXPECT_EQ(*reached, 0);  // no other process listens
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return !seen.empty(); }, 5));
    // The condition is never true, so the loop runs for the full 0.1 seconds and gives an unwanted
    // second delivery time to arrive before the size is checked.
    RunLoop::main().runUntil([] { return false; }, 0.1);
    ASSERT_EQ(seen.size(), 1u);  // the observer of another sender got nothing
    EXPECT_TRUE(onMain);
    EXPECT_EQ(seen[0].object, "me");
    EXPECT_EQ(seen[0].userInfo.string("style"), "Dark");
    EXPECT_EQ(seen[0].senderPid, ::getpid());
}

TEST_F(DistributedNotificationTest, PostRemovesSocketsNobodyListensOn) {
    std::string folder = DistributedNotificationCenter::socketFolder();
    // No observer was added, so nothing has made the folder yet.
    ASSERT_TRUE(paths::createDirectories(folder, 0700));
    // Linux pids stop at 4194304, so no running process can own this number.
    std::string stale = folder + "/dn-999999999.sock";
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, stale.c_str(), sizeof addr.sun_path - 1);
    // bind() creates the file and close() does not remove it, so an entry stays behind that
    // refuses connections.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ::close(fd);  // bound, never listening: its owner is gone
    ASSERT_TRUE(std::filesystem::exists(stale));

    auto reached = center().post("Anything");
    ASSERT_TRUE(reached);
    EXPECT_EQ(*reached, 0);
    EXPECT_FALSE(std::filesystem::exists(stale));
}

TEST_F(DistributedNotificationTest, RejectsUnnamedAndOversizedPosts) {
    EXPECT_FALSE(center().post(""));
    // The blob alone is as long as the largest message allowed, so the name and the encoding
    // around it push the total over the limit.
    std::string big(DistributedNotificationCenter::kMaxMessageSize, 'x');
    auto r = center().post("Big", "", Dictionary{{"blob", Value(big)}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, EMSGSIZE);
}

TEST_F(DistributedNotificationTest, MalformedMessagesAreDropped) {
    std::vector<std::string> seen;
    // Empty name and object match everything, so a malformed message that got through would be
    // recorded too.
    auto token = center().addObserver("", "", [&](const DistributedNotification &n) { seen.push_back(n.name); });
    std::string path = center().socketPath();
    const Data garbage[] = {
        Data{'n', 'o', 'p', 'e'},
        writePropertyList(Value(Array{Value("x")}), PropertyListFormat::Binary).value(),  // not a dictionary
        encodeMessage("", {}),                                                            // no name
    };
    // A true result says only that the bytes were sent. Dropping them is the listener's work and
    // is checked below.
    for (const auto &bytes : garbage) EXPECT_TRUE(sendRaw(path, bytes));
    // Sent last as a marker: once it arrives, the garbage before it has had its chance, and the
    // extra 0.1 seconds below catches a straggler.
    EXPECT_TRUE(sendRaw(path, encodeMessage("Valid", {})));
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return !seen.empty(); }, 5));
    RunLoop::main().runUntil([] { return false; }, 0.1);
    EXPECT_EQ(seen, std::vector<std::string>{"Valid"});
}

// --- Between real processes ------------------------------------------------------------------

// Helper process: posts one notification with user information.
TEST(DistributedNotificationHelperPeerTest, DISABLED_HelperPosts) {
    // The DISABLED_ prefix keeps normal runs away from this test; the check also covers a run that
    // includes disabled tests.
    if (!isHelperProcess()) GTEST_SKIP() << "runs only as a helper process";
    auto reached = DistributedNotificationCenter::defaultCenter().post(
        kHandoff, "helper", Dictionary{{"pid", Value(long(::getpid()))}, {"words", Value(Array{Value("a"), Value("b")})}});
    ASSERT_TRUE(reached);
    // The one process reached is the parent. The helper has no observer of its own, and a failed
    // expectation makes its exit status nonzero, which the parent checks.
    EXPECT_EQ(*reached, 1);
}

// Helper process: listens and exits once the notification from the parent arrived.
TEST(DistributedNotificationHelperPeerTest, DISABLED_HelperReceives) {
    if (!isHelperProcess()) GTEST_SKIP() << "runs only as a helper process";
    std::optional<DistributedNotification> got;
    auto token = DistributedNotificationCenter::defaultCenter().addObserver(
        "Theme", "", [&](const DistributedNotification &n) { got = n; });
    // The limit ends the helper with a failure if no post comes, so the parent's wait for it ends
    // too.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return got.has_value(); }, 20));
    EXPECT_EQ(got->userInfo.string("style"), "Dark");
    // The helper is started directly by the test process, so the sender must be its parent.
    EXPECT_EQ(got->senderPid, ::getppid());
}

TEST_F(DistributedNotificationPeerTest, NotificationFromAnotherProcessArrivesWithItsUserInfo) {
    std::optional<DistributedNotification> got;
    // Registered before the helper starts, because the helper expects to reach exactly one
    // process.
    auto token = center().addObserver(kHandoff, "", [&](const DistributedNotification &n) { got = n; });
    ASSERT_TRUE(center().isListening());
    pid_t child = spawnHelper("DistributedNotificationHelperPeerTest.DISABLED_HelperPosts", {});
    ASSERT_GT(child, 0);
    // The sender has already exited when the loop runs, so its message and pid must outlast it.
    EXPECT_EQ(waitForExit(child), 0);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return got.has_value(); }, 10));
    EXPECT_EQ(got->name, kHandoff);
    EXPECT_EQ(got->object, "helper");
    EXPECT_EQ(got->senderPid, child);
    // The pid is compared twice: as the center reports it, and as the helper wrote it into the
    // dictionary.
    EXPECT_EQ(got->userInfo.integer("pid"), child);
    EXPECT_EQ(got->userInfo["words"], Value(Array{Value("a"), Value("b")}));
}

TEST_F(DistributedNotificationPeerTest, PostReachesAnotherProcess) {
    pid_t child = spawnHelper("DistributedNotificationHelperPeerTest.DISABLED_HelperReceives", {});
    ASSERT_GT(child, 0);
    std::string childSocket = DistributedNotificationCenter::socketFolder() + "/dn-" + std::to_string(child) + ".sock";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // A post reaches only processes whose socket is already there, so posting before the helper
    // listens would count 0. The steady clock keeps the 20 second limit independent of changes to
    // the system time.
    while (!std::filesystem::exists(childSocket) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(childSocket));
    auto reached = center().post("Theme", "", Dictionary{{"style", Value("Dark")}});
    ASSERT_TRUE(reached);
    // The parent has no observer and does not listen, so the helper is the only process counted.
    EXPECT_EQ(*reached, 1);
    EXPECT_EQ(waitForExit(child), 0);
    // The helper removed its socket when it exited.
    EXPECT_FALSE(std::filesystem::exists(childSocket));
}

TEST_F(DistributedNotificationPeerTest, NotificationFromAnotherUserIsDropped) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
    std::vector<std::string> seen;
    auto token = center().addObserver("", "", [&](const DistributedNotification &n) { seen.push_back(n.name); });
    std::string path = center().socketPath();
    // Both messages are encoded before the forks, which leaves the children little more than
    // system calls to make.
    Data foreign = encodeMessage("FromOtherUser", {});
    Data marker = encodeMessage("FromSameUser", {});

    // The child keeps root's file-system identity (so it can reach the 0700 folder) but
    // connects with another effective uid, which is what the listener sees.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on each path, so it never runs the parent's remaining test
    // code, destructors or exit handlers on its copied state.
    if (child == 0) {
        // Only the effective uid changes; the real and saved ones stay 0. Linux moves the
        // file-system uid along with the effective one, which is why it is set back to 0 next.
        // Exit codes 2, 3 and 4 tell which step failed.
        if (::setresuid(0, 65534, 0) != 0) ::_exit(2);
        ::setfsuid(0);
        if (::setfsuid(0) != 0) ::_exit(3);  // returns the current one: 0 when the first call took
        ::_exit(sendRaw(path, foreign, true) ? 0 : 4);
    }
    ASSERT_EQ(waitForExit(child), 0);  // the message reached the listener

    pid_t second = ::fork();
    ASSERT_GE(second, 0);
    // Sent with unchanged identity: its arrival proves that the listener still works after
    // refusing the first message, so the missing one was dropped and not merely late.
    if (second == 0) ::_exit(sendRaw(path, marker) ? 0 : 1);
    EXPECT_EQ(waitForExit(second), 0);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return !seen.empty(); }, 10));
    RunLoop::main().runUntil([] { return false; }, 0.2);
    EXPECT_EQ(seen, std::vector<std::string>{"FromSameUser"});
}
