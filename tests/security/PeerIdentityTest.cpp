// Peer identity and the check that stands in for code signing. The unit tests use this test
// program itself as the "installed" binary; the PeerTest suite connects a different real program.

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/foundation/Bundle.h"
#include "platform/security/PeerIdentity.h"
#include "support/TempHome.h"

// Checks how a process at the other end of a local socket is identified and whether it counts as
// the program registered under an identifier. PeerIdentity takes a snapshot from a socket or a
// pid; CodeRequirement and the verify functions compare that snapshot with the file at the
// identifier's path. Registrations, the refuse-all switch and the bundle prefix are process-wide,
// so the fixture sets up one registration before each test and puts these settings back
// afterwards. Most cases pass this process off as its own peer, one forks a child, and the last
// spawns an interpreter that connects over a real socket.
extern char **environ;

namespace security {
namespace {

constexpr const char *kTestIdentifier = "net.quillmoor.tallowgate.security-tests";

// The kernel's link names the file this process really runs, whatever argv[0] or the working
// directory say, so it can be compared with the path in an identity.
std::string selfExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Closes both ends of a socket pair on scope exit.
struct SocketPair {
    // -1 marks an end that was never opened; the destructor skips it if socketpair failed.
    int fds[2] = {-1, -1};
    // Both ends belong to this process, so the peer seen from either one is the test program
    // itself.
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
    ~SocketPair() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
};

class PeerIdentityTest : public testsupport::TempHomeTest {
protected:
    // The temp home comes first; the registration then makes this binary the one kTestIdentifier
    // stands for.
    void SetUp() override {
        TempHomeTest::SetUp();
        CodeRequirement::registerExecutable(kTestIdentifier, selfExecutable());
    }
    // Runs also after a test that stopped at a failed ASSERT or a skip, so a refuse-all switch or
    // prefix left set there does not reach the next test. The base class goes last, mirroring
    // SetUp.
    void TearDown() override {
        CodeRequirement::unregisterExecutable(kTestIdentifier);
        CodeRequirement::setRefuseAll(false);
        foundation::Bundle::setMainPrefix({});
        TempHomeTest::TearDown();
    }
    // Takes a fresh snapshot at each call. If that fails, the test is marked failed and goes on
    // with a default identity, which the check answers with errSecCSNoSuchCode.
    PeerIdentity self() {
        auto identity = PeerIdentity::ofProcess(::getpid());
        EXPECT_TRUE(identity.ok());
        return identity.ok() ? *identity : PeerIdentity{};
    }
};

TEST_F(PeerIdentityTest, SocketPeerIsThisProcess) {
    SocketPair pair;
    auto identity = PeerIdentity::ofSocket(pair.fds[0]);
    ASSERT_TRUE(identity.ok()) << identity.error().localizedDescription();
    EXPECT_EQ(identity->pid, ::getpid());
    EXPECT_EQ(identity->uid, ::geteuid());
    EXPECT_EQ(identity->gid, ::getegid());
    EXPECT_EQ(identity->executablePath, selfExecutable());
    // Device and inode together name a file independently of its path, which is what tells the
    // installed binary from a copy.
    struct stat st {};
    ASSERT_EQ(::stat(selfExecutable().c_str(), &st), 0);
    EXPECT_EQ(identity->executableDevice, st.st_dev);
    EXPECT_EQ(identity->executableInode, st.st_ino);
    EXPECT_GT(identity->startTime, 0u);
    // One snapshot came through the socket and the other by pid; both routes have to yield the
    // same process.
    EXPECT_TRUE(identity->isSameProcess(self()));
    EXPECT_TRUE(peerStillSame(*identity));
}

TEST_F(PeerIdentityTest, NotASocketOrNoProcessIsAnError) {
    EXPECT_FALSE(PeerIdentity::ofSocket(-1).ok());
    // A valid descriptor that is no socket, unlike the -1 above, which is no descriptor at all.
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_FALSE(PeerIdentity::ofSocket(fd).ok());
    ::close(fd);
    EXPECT_FALSE(PeerIdentity::ofProcess(0).ok());
    // Linux keeps pids far below INT_MAX, so no running process can have this one.
    EXPECT_FALSE(PeerIdentity::ofProcess(INT_MAX).ok());
}

TEST_F(PeerIdentityTest, AcceptsTheRegisteredBinary) {
    SocketPair pair;
    auto verified = verifySocketPeer(pair.fds[1], kTestIdentifier);
    ASSERT_TRUE(verified.ok()) << verified.error().localizedDescription();
    EXPECT_EQ(verified->pid, ::getpid());
    EXPECT_EQ(CodeRequirement(kTestIdentifier).check(self()), errSecSuccess);
}

TEST_F(PeerIdentityTest, RefusesEverythingElse) {
    // A byte-identical copy is a different file: only the installed binary itself passes.
    const std::string copy = tempHome().root() + "/copy-of-tests";
    std::filesystem::copy_file(selfExecutable(), copy);
    CodeRequirement::registerExecutable("test.copy", copy);
    CodeRequirement::registerExecutable("test.shell", "/bin/sh");
    CodeRequirement::registerExecutable("test.missing", tempHome().root() + "/no-such-binary");

    // One field is changed in an otherwise matching identity, so the refusal can only come from
    // that field: a uid of 1000, say, becomes 1001.
    PeerIdentity otherUser = self();
    otherUser.uid += 1;
    PeerIdentity otherFile = self();
    otherFile.executableInode += 1;

    struct Case { const char *name; PeerIdentity identity; std::string identifier; OSStatus status; };
    const std::vector<Case> cases = {
        {"unknown identifier", self(), "net.quillmoor.unknown", errSecCSReqFailed},
        {"empty identifier", self(), "", errSecCSReqFailed},
        {"copy of the binary", self(), "test.copy", errSecCSReqFailed},
        {"another program", self(), "test.shell", errSecCSReqFailed},
        {"installed binary missing", self(), "test.missing", errSecCSReqFailed},
        {"another user", otherUser, kTestIdentifier, errSecCSReqFailed},
        {"another executable file", otherFile, kTestIdentifier, errSecCSReqFailed},
        {"no process", PeerIdentity{}, kTestIdentifier, errSecCSNoSuchCode},
    };
    // The status must be the same by both routes: returned directly by check, and as the code of
    // the error from verifyPeer. The ASSERT guards the error() call after it, which needs a failed
    // result.
    for (const auto &c : cases) {
        EXPECT_EQ(CodeRequirement(c.identifier).check(c.identity), c.status) << c.name;
        auto verified = verifyPeer(c.identity, c.identifier);
        ASSERT_FALSE(verified.ok()) << c.name;
        EXPECT_TRUE(verified.error().is(kOSStatusErrorDomain, c.status)) << c.name;
    }
}

TEST_F(PeerIdentityTest, ReplacingTheInstalledBinaryRevokesARunningPeer) {
    // The "installed" binary is a hard link to this program; replacing it at its path (an update)
    // means the running process no longer runs what is installed.
    const std::string installed = tempHome().root() + "/installed";
    // A hard link shares the inode of the running program, so it counts as the same file under
    // another path. Links cannot cross file systems, hence the skip.
    if (::link(selfExecutable().c_str(), installed.c_str()) != 0)
        GTEST_SKIP() << "the temp folder is on another file system than the test binary";
    CodeRequirement::registerExecutable("test.installed", installed);
    EXPECT_EQ(CodeRequirement("test.installed").check(self()), errSecSuccess);

    const std::string replacement = installed + ".new";
    // The copy gets its own name first and therefore its own inode. Copying straight onto the
    // installed path would write to the inode this process runs from and leave the identity
    // unchanged.
    std::filesystem::copy_file(selfExecutable(), replacement);
    ASSERT_EQ(::rename(replacement.c_str(), installed.c_str()), 0);
    // Nothing was registered anew since the check that passed: the answer follows the file now at
    // the path, not the one that was there at registration.
    EXPECT_EQ(CodeRequirement("test.installed").check(self()), errSecCSReqFailed);
    CodeRequirement::unregisterExecutable("test.installed");
}

TEST_F(PeerIdentityTest, RefuseAllSwitchRefusesTheRegisteredBinary) {
    // The registration from SetUp stays in place, so the switch alone turns a passing check into a
    // refusal, and clearing it is enough to pass again.
    CodeRequirement::setRefuseAll(true);
    EXPECT_TRUE(CodeRequirement::refusesAll());
    EXPECT_EQ(CodeRequirement(kTestIdentifier).check(self()), errSecCSReqFailed);
    SocketPair pair;
    EXPECT_FALSE(verifySocketPeer(pair.fds[0], kTestIdentifier).ok());
    CodeRequirement::setRefuseAll(false);
    EXPECT_EQ(CodeRequirement(kTestIdentifier).check(self()), errSecSuccess);
}

TEST_F(PeerIdentityTest, DefaultIdentifiersMapIntoTheInstalledPrefix) {
    const std::string prefix = tempHome().root() + "/prefix";
    foundation::Bundle::setMainPrefix(prefix);
    EXPECT_EQ(CodeRequirement::executableFor(kApplicationIdentifier), prefix + "/bin/tallowgate");
    EXPECT_EQ(CodeRequirement::executableFor(kCommandLineToolIdentifier), prefix + "/bin/tgcli");
    EXPECT_EQ(CodeRequirement::executableFor(kTransparentProxyIdentifier),
              prefix + "/lib/tallowgate/extensions/net.quillmoor.tallowgate.transparent-proxy/"
                       "tallowgate-proxy-extension");
    // An identifier with neither a registration nor a default gives an empty path, not an error.
    EXPECT_EQ(CodeRequirement::executableFor("net.quillmoor.unknown"), "");

    // This process passes as the application only once the application's path is this binary.
    EXPECT_EQ(CodeRequirement(kApplicationIdentifier).check(self()), errSecCSReqFailed);
    // Until here the prefix was only a string with nothing on disk, which is why the check before
    // this failed.
    std::filesystem::create_directories(prefix + "/bin");
    if (::link(selfExecutable().c_str(), (prefix + "/bin/tallowgate").c_str()) != 0)
        GTEST_SKIP() << "the temp folder is on another file system than the test binary";
    EXPECT_EQ(CodeRequirement(kApplicationIdentifier).check(self()), errSecSuccess);

    // A registration overrides the default.
    CodeRequirement::registerExecutable(kApplicationIdentifier, "/bin/sh");
    EXPECT_EQ(CodeRequirement(kApplicationIdentifier).check(self()), errSecCSReqFailed);
    // Removing the registration brings the default path back, and with it the link made above.
    CodeRequirement::unregisterExecutable(kApplicationIdentifier);
    EXPECT_EQ(CodeRequirement(kApplicationIdentifier).check(self()), errSecSuccess);
}

TEST_F(PeerIdentityTest, ExitedOrReusedProcessIsNoLongerTheSame) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must not return into the test runner. It sleeps until the SIGKILL below; _exit
    // would end it without running the exit handlers inherited from the parent.
    if (child == 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    auto identity = PeerIdentity::ofProcess(child);
    ASSERT_TRUE(identity.ok()) << identity.error().localizedDescription();
    EXPECT_EQ(identity->pid, child);
    EXPECT_TRUE(peerStillSame(*identity));

    // Same pid, another start time: what a reused pid looks like.
    PeerIdentity reused = *identity;
    reused.startTime += 1;
    EXPECT_FALSE(peerStillSame(reused));
    EXPECT_FALSE(reused.isSameProcess(*identity));

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    // The child has to be reaped by waitpid first, since a killed but unreaped process still holds
    // its pid.
    EXPECT_FALSE(peerStillSame(*identity));
    // The forked child ran the registered binary, so its file and user match; the refusal is for
    // the process being gone, and has a status of its own.
    EXPECT_EQ(CodeRequirement(kTestIdentifier).check(*identity), errSecCSGuestInvalid);
}

// ---- A different real program on the other end of a listening socket.

class PeerIdentityPeerTest : public PeerIdentityTest {};

TEST_F(PeerIdentityPeerTest, AnotherProgramIsIdentifiedAndRefused) {
    // Debian's interpreter itself, not a wrapper earlier in PATH that would exec it as a child.
    std::string python = "/usr/bin/python3";
    if (::access(python.c_str(), X_OK) != 0) {
        FAIL() << "/usr/bin/python3 is missing: install the Debian package python3";
    }
    const std::string socketPath = tempHome().runtimeDir() + "/peer.sock";

    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less leaves room for the terminating null that the copy below includes: with the
    // 108 bytes Linux has here, a path of 107 characters fits and one of 108 does not.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);

    // The client connects, then waits until we close our end.
    const std::string script =
        "import socket,sys\n"
        "s=socket.socket(socket.AF_UNIX,socket.SOCK_STREAM)\n"
        "s.connect(sys.argv[1])\n"
        "s.recv(1)\n";
    // With -c, Python's sys.argv[0] is "-c" itself, so the socket path arrives as sys.argv[1].
    const char *argv[] = {python.c_str(), "-c", script.c_str(), socketPath.c_str(), nullptr};
    pid_t child = 0;
    // The listener is already listening, so the client's connect cannot come too early.
    ASSERT_EQ(::posix_spawn(&child, python.c_str(), nullptr, nullptr, const_cast<char **>(argv), environ), 0);

    // Blocks until the script connects. By then the child is running the interpreter, so the
    // identity taken next shows that program and not this one.
    int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(connection, 0);
    auto identity = PeerIdentity::ofSocket(connection);
    ASSERT_TRUE(identity.ok()) << identity.error().localizedDescription();
    EXPECT_EQ(identity->pid, child);
    EXPECT_EQ(identity->uid, ::geteuid());
    // python3 is usually a symbolic link to a versioned binary; the identity holds the resolved
    // path, so the expected one is resolved too.
    const std::string pythonBinary = std::filesystem::canonical(python).string();
    EXPECT_EQ(identity->executablePath, pythonBinary);

    // Not the binary of our identifier, although it runs as our user.
    auto refused = verifySocketPeer(connection, kTestIdentifier);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().is(kOSStatusErrorDomain, errSecCSReqFailed));
    EXPECT_FALSE(verifySocketPeer(connection, kApplicationIdentifier).ok());

    // Registered as the installed binary of an identifier, the same peer passes that check only.
    CodeRequirement::registerExecutable("test.python", pythonBinary);
    EXPECT_TRUE(verifySocketPeer(connection, "test.python").ok());
    CodeRequirement::setRefuseAll(true);
    EXPECT_FALSE(verifySocketPeer(connection, "test.python").ok());
    CodeRequirement::setRefuseAll(false);
    CodeRequirement::unregisterExecutable("test.python");

    ::close(connection);
    // Closing the connection lets the script's recv return with no data, so it ends with status 0.
    // Waiting before that close would hang, each side waiting for the other.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(peerStillSame(*identity));
    ::close(listener);
}

}  // namespace
}  // namespace security
