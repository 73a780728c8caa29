// The SFTP client against a real sshd with internal-sftp: requests, transfers of files and
// folders both ways, the partial-file discipline, cancellation, the loss of the session, and the
// order and throttling of what the browser is told. The "remote" side is a temp folder on this
// machine, which the tests also read directly.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "console/QMSSFTPClient.h"
#include "model/QMSLog.h"
#include "platform/crypto/Crypto.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Text.h"
#include "support/FileContents.h"
#include "support/PeerProcess.h"
#include "support/SSHServerFixture.h"
#include "tunnel/QMSLibSSH2AuthTestSupport.h"

using foundation::Error;
using foundation::RunLoop;

namespace {

using testsupport::readFile;

void writePlainFile(const std::string &path, const std::string &contents, mode_t mode = 0644) {
    { std::ofstream(path, std::ios::binary) << contents; }
    ::chmod(path.c_str(), mode);
}

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string out(size, '\0');
    for (auto &c : out) c = char(generator() & 0xFF);
    return out;
}

std::string sha256Hex(const std::string &bytes) {
    auto digest = crypto::sha256(crypto::bytesOf(bytes));
    std::string hex;
    char part[3];
    for (auto b : digest) {
        std::snprintf(part, sizeof part, "%02x", b);
        hex += part;
    }
    return hex;
}

// Every entry below root: relative path -> file contents, "<dir>" or "<link>".
std::map<std::string, std::string> treeOf(const std::string &root, const std::string &relative = "") {
    std::map<std::string, std::string> tree;
    const std::string folder = relative.empty() ? root : root + "/" + relative;
    DIR *dir = ::opendir(folder.c_str());
    if (!dir) return tree;
    while (dirent *entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string rel = relative.empty() ? name : relative + "/" + name;
        struct stat st;
        ::lstat((root + "/" + rel).c_str(), &st);
        if (S_ISLNK(st.st_mode)) {
            tree[rel] = "<link>";
        } else if (S_ISDIR(st.st_mode)) {
            tree[rel] = "<dir>";
            tree.merge(treeOf(root, rel));
        } else {
            tree[rel] = readFile(root + "/" + rel);
        }
    }
    ::closedir(dir);
    return tree;
}

// Names in folder (recursively) that are partial files of a transfer.
std::vector<std::string> partialFiles(const std::string &folder) {
    std::vector<std::string> found;
    for (const auto &[path, contents] : treeOf(folder))
        if (path.find(QMSSFTPPartialFileMarker) != std::string::npos) found.push_back(path);
    return found;
}

mode_t permissionsOf(const std::string &path) {
    struct stat st{};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

bool pathExists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool isFinal(const QMSSFTPTransferTask::Pointer &task) { return task->state() >= SFTPTransferStateCompleted; }

}  // namespace

class QMSSFTPClientPeerTest : public tunneltest::TransportSignInTest {
protected:
    void SetUp() override {
        TransportSignInTest::SetUp();
        ASSERT_TRUE(server.start());
        record = addRecord(ConnectionTypeLocalForward, endpoint(server, server.userName(), true));
    }
    void TearDown() override {
        if (client) {
            client->close();
            auto transport = client->transport();
            RunLoop::main().runUntil([&] { return !transport->isRunning(); }, 10);
            client.reset();
        }
        TransportSignInTest::TearDown();
    }

    // A started client whose session is ready.
    void startClient() {
        client = QMSSFTPClient::initWithConnection(record);
        client->setReadyHandler([this](const std::optional<Error> &error) { readyAnswers.push_back(error); });
        client->setEndHandler([this](const std::optional<Error> &error) { endAnswers.push_back(error); });
        client->setChangeHandler([this] { ++changes; });
        client->start();
        ASSERT_TRUE(RunLoop::main().runUntil([&] { return !readyAnswers.empty(); }, 60));
        ASSERT_EQ(readyAnswers[0], std::nullopt) << readyAnswers[0]->localizedDescription();
        ASSERT_TRUE(client->isReady());
    }
    bool waitForTask(const QMSSFTPTransferTask::Pointer &task, double seconds = 120) {
        return RunLoop::main().runUntil([&] { return isFinal(task); }, seconds);
    }
    void expectCompleted(const QMSSFTPTransferTask::Pointer &task) {
        ASSERT_TRUE(waitForTask(task));
        EXPECT_EQ(task->state(), SFTPTransferStateCompleted)
            << (task->error() ? task->error()->localizedDescription() : std::string("no error"));
    }
    void expectFailed(const QMSSFTPTransferTask::Pointer &task, const std::string &domain, long code,
                      const std::string &description = {}) {
        ASSERT_TRUE(waitForTask(task));
        EXPECT_EQ(task->state(), SFTPTransferStateFailed);
        ASSERT_TRUE(task->error());
        EXPECT_EQ(task->error()->domain, domain);
        EXPECT_EQ(task->error()->code, code) << task->error()->localizedDescription();
        if (!description.empty()) {
            EXPECT_EQ(task->error()->localizedDescription(), description);
        }
    }
    // Starts a big upload with a small one queued behind it, loses the session under it, and checks
    // what the tasks, the owner and later requests see.
    void loseSessionDuringATransfer(bool dropOurSide);
    // The sshd processes (started by the fixture) that hold the server's end of our connection fd.
    std::vector<pid_t> serverProcessesOf(int fd) const {
        sockaddr_in ours{};
        socklen_t length = sizeof ours;
        if (::getsockname(fd, reinterpret_cast<sockaddr *>(&ours), &length) != 0) return {};
        // /proc/net/tcp: the server's socket has the sshd port locally and our port remotely.
        char wantLocal[16], wantRemote[16];
        std::snprintf(wantLocal, sizeof wantLocal, ":%04X", unsigned(server.port()));
        std::snprintf(wantRemote, sizeof wantRemote, ":%04X", unsigned(ntohs(ours.sin_port)));
        std::ifstream table("/proc/net/tcp");
        std::string line, inode;
        std::getline(table, line);
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (local.ends_with(wantLocal) && remote.ends_with(wantRemote)) break;
            inode.clear();
        }
        std::vector<pid_t> pids;
        if (inode.empty()) return pids;
        const std::string target = "socket:[" + inode + "]";
        DIR *proc = ::opendir("/proc");
        while (dirent *entry = proc ? ::readdir(proc) : nullptr) {
            const pid_t pid = pid_t(std::atoi(entry->d_name));
            if (pid <= 0 || pid == ::getpid()) continue;
            const std::string fds = std::string("/proc/") + entry->d_name + "/fd";
            DIR *dir = ::opendir(fds.c_str());
            bool holds = false;
            while (dirent *fdEntry = dir ? ::readdir(dir) : nullptr) {
                char link[64] = {};
                if (::readlink((fds + "/" + fdEntry->d_name).c_str(), link, sizeof link - 1) > 0 && target == link)
                    holds = true;
            }
            if (dir) ::closedir(dir);
            if (holds) pids.push_back(pid);
        }
        if (proc) ::closedir(proc);
        return pids;
    }
    std::string remote(const std::string &name) const { return remoteRoot.file(name); }
    std::string local(const std::string &name) const { return localRoot.file(name); }

    testsupport::SSHServerFixture server;
    testsupport::TempFolder remoteRoot{"tallowgate-sftp-remote"};
    testsupport::TempFolder localRoot{"tallowgate-sftp-local"};
    QMSConnection::Pointer record;
    QMSSFTPClient::Pointer client;
    std::vector<std::optional<Error>> readyAnswers;
    std::vector<std::optional<Error>> endAnswers;
    int changes = 0;
};

TEST_F(QMSSFTPClientPeerTest, FilesArriveByteExactBothWays) {
    startClient();
    const std::size_t sizes[] = {0, 1, 32767, 32768, 32769, 5 * 1024 * 1024};
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string name = "file-" + std::to_string(size);
        const std::string contents = randomBytes(size, unsigned(size));
        writePlainFile(local(name), contents);
        auto up = client->enqueueUpload(local(name), remote(name));
        expectCompleted(up);
        EXPECT_EQ(sha256Hex(readFile(remote(name))), sha256Hex(contents));
        EXPECT_EQ(up->totalBytes(), size);
        EXPECT_EQ(up->transferredBytes(), size);
        EXPECT_EQ(up->error(), std::nullopt);

        auto down = client->enqueueDownload(remote(name), local(name + ".back"));
        expectCompleted(down);
        EXPECT_EQ(sha256Hex(readFile(local(name + ".back"))), sha256Hex(contents));
        EXPECT_EQ(down->transferredBytes(), size);
    }
    EXPECT_TRUE(partialFiles(remoteRoot.path()).empty());
    EXPECT_TRUE(partialFiles(localRoot.path()).empty());
}

TEST_F(QMSSFTPClientPeerTest, FolderTreesTravelWholeWithHiddenFiles) {
    startClient();
    const std::string source = local("tree");
    ::mkdir(source.c_str(), 0755);
    ::mkdir((source + "/.config").c_str(), 0755);
    ::mkdir((source + "/sub").c_str(), 0755);
    ::mkdir((source + "/sub/deeper").c_str(), 0755);
    ::mkdir((source + "/empty").c_str(), 0755);
    writePlainFile(source + "/.hidden", "dot file");
    writePlainFile(source + "/.config/settings", "a=1");
    writePlainFile(source + "/sub/one.txt", randomBytes(70000, 1));
    writePlainFile(source + "/sub/deeper/two.bin", randomBytes(5, 2));
    const auto expected = treeOf(source);
    ASSERT_EQ(expected.size(), 8u);

    // A trailing "/" on either path changes nothing: relative paths come from the walk.
    auto up = client->enqueueUpload(source + "/", remote("tree"));
    expectCompleted(up);
    EXPECT_EQ(treeOf(remote("tree")), expected);
    EXPECT_EQ(up->transferredBytes(), 70000u + 5 + 8 + 3);

    auto down = client->enqueueDownload(remote("tree") + "/", local("back"));
    expectCompleted(down);
    EXPECT_EQ(treeOf(local("back")), expected);
    EXPECT_TRUE(partialFiles(remoteRoot.path()).empty());
    EXPECT_TRUE(partialFiles(localRoot.path()).empty());
}

TEST_F(QMSSFTPClientPeerTest, UploadsKeepTheirModeAndDownloadsArePrivate) {
    startClient();
    writePlainFile(local("shared"), "group may read", 0640);
    expectCompleted(client->enqueueUpload(local("shared"), remote("shared")));
    EXPECT_EQ(permissionsOf(remote("shared")), 0640u);
    ::chmod(remote("shared").c_str(), 0644);
    expectCompleted(client->enqueueDownload(remote("shared"), local("fetched")));
    EXPECT_EQ(permissionsOf(local("fetched")), 0600u);
}

TEST_F(QMSSFTPClientPeerTest, AnExistingDestinationFailsBeforeAnyDataMoves) {
    startClient();
    writePlainFile(local("new"), "new contents");
    writePlainFile(remote("old"), "old remote");
    writePlainFile(local("old"), "old local");
    ::mkdir(local("folder").c_str(), 0755);
    ::mkdir(remote("folder").c_str(), 0755);
    writePlainFile(remote("folder/inside"), "x");
    const auto remoteBefore = treeOf(remoteRoot.path());
    const auto localBefore = treeOf(localRoot.path());

    expectFailed(client->enqueueUpload(local("new"), remote("old")), foundation::kCocoaErrorDomain, 516,
                 "The destination already exists.");
    expectFailed(client->enqueueUpload(local("folder"), remote("folder")), foundation::kCocoaErrorDomain, 516,
                 "The destination already exists.");
    expectFailed(client->enqueueDownload(remote("old"), local("old")), foundation::kCocoaErrorDomain, 516,
                 "The destination already exists.");
    auto folderDown = client->enqueueDownload(remote("folder"), local("folder"));
    expectFailed(folderDown, foundation::kCocoaErrorDomain, 516, "The destination already exists.");
    EXPECT_EQ(folderDown->transferredBytes(), 0u);
    EXPECT_EQ(treeOf(remoteRoot.path()), remoteBefore);
    EXPECT_EQ(treeOf(localRoot.path()), localBefore);

    // A source that does not exist, and a download of a folder named as a file.
    expectFailed(client->enqueueUpload(local("missing"), remote("missing")), foundation::kCocoaErrorDomain, 260,
                 "The file to upload does not exist.");
    auto missing = client->enqueueDownload(remote("missing"), local("missing"));
    expectFailed(missing, QMSLibSSH2ErrorDomain, LIBSSH2_ERROR_SFTP_PROTOCOL,
                 "There is no such file or folder on the server.");
    EXPECT_EQ(missing->error()->userInfo.integer(QMSSFTPStatusKey), 2);
}

TEST_F(QMSSFTPClientPeerTest, ASymbolicLinkInsideAFolderStopsTheTransfer) {
    startClient();
    ::mkdir(local("up").c_str(), 0755);
    writePlainFile(local("up/a"), "a");
    ASSERT_EQ(::symlink("/etc/hostname", local("up/link").c_str()), 0);
    expectFailed(client->enqueueUpload(local("up"), remote("up")), foundation::kCocoaErrorDomain, 262,
                 "This file type cannot be transferred.");

    ::mkdir(remote("down").c_str(), 0755);
    ASSERT_EQ(::symlink("/etc", remote("down/link").c_str()), 0);
    expectFailed(client->enqueueDownload(remote("down"), local("down")), foundation::kCocoaErrorDomain, 262,
                 "This file type cannot be transferred.");
    EXPECT_TRUE(treeOf(local("down")).empty());
}

// A pipe without a writer, a device and a socket are no files to copy: each fails at once with
// EINVAL instead of holding the worker; inside a folder the other entries still arrive. Later
// requests go through.
TEST_F(QMSSFTPClientPeerTest, PipesDevicesAndSocketsFailWithoutBlockingTheWorker) {
    startClient();
    ASSERT_EQ(::mkfifo(local("pipe").c_str(), 0644), 0);
    const std::string socketPath = local("socket");
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    for (const std::string &source : {local("pipe"), std::string("/dev/null"), socketPath}) {
        SCOPED_TRACE(source);
        auto task = client->enqueueUpload(source, remote("special"));
        expectFailed(task, foundation::kPOSIXErrorDomain, EINVAL);
        EXPECT_FALSE(pathExists(remote("special")));
    }
    ::close(listener);

    ::mkdir(local("folder").c_str(), 0755);
    ::mkdir(local("folder/sub").c_str(), 0755);
    writePlainFile(local("folder/a.txt"), "first");
    ASSERT_EQ(::mkfifo(local("folder/sub/pipe").c_str(), 0644), 0);
    writePlainFile(local("folder/sub/b.txt"), "beside the pipe");
    writePlainFile(local("folder/z.txt"), randomBytes(70000, 3));
    auto folder = client->enqueueUpload(local("folder"), remote("folder"));
    expectFailed(folder, foundation::kPOSIXErrorDomain, EINVAL);
    const std::map<std::string, std::string> expected{{"a.txt", "first"},
                                                      {"sub", "<dir>"},
                                                      {"sub/b.txt", "beside the pipe"},
                                                      {"z.txt", randomBytes(70000, 3)}};
    EXPECT_EQ(treeOf(remote("folder")), expected);
    EXPECT_TRUE(partialFiles(remoteRoot.path()).empty());

    writePlainFile(local("after"), "still served");
    expectCompleted(client->enqueueUpload(local("after"), remote("after")));
    EXPECT_EQ(readFile(remote("after")), "still served");
}

// The destination checked free before the upload appears while the data moves: the upload fails
// at the final rename and neither replaces it nor leaves its partial file.
TEST_F(QMSSFTPClientPeerTest, ADestinationThatAppearsDuringAnUploadIsNotReplaced) {
    startClient();
    writePlainFile(local("big"), randomBytes(48 * 1024 * 1024, 9));
    auto task = client->enqueueUpload(local("big"), remote("target"));
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return task->transferredBytes() > 0; }, 60));
    ASSERT_LT(task->transferredBytes(), 48u * 1024 * 1024) << "the upload ended before the destination appeared";
    writePlainFile(remote("target"), "someone else's file");
    ASSERT_TRUE(waitForTask(task));
    EXPECT_EQ(task->state(), SFTPTransferStateFailed);
    ASSERT_TRUE(task->error());
    EXPECT_EQ(task->error()->domain, QMSLibSSH2ErrorDomain);
    EXPECT_EQ(readFile(remote("target")), "someone else's file");
    EXPECT_TRUE(partialFiles(remoteRoot.path()).empty());
}

TEST_F(QMSSFTPClientPeerTest, CancellingMidFileLeavesNoPartialFile) {
    startClient();
    writePlainFile(local("big"), randomBytes(48 * 1024 * 1024, 7));
    writePlainFile(remote("big"), randomBytes(48 * 1024 * 1024, 8));
    for (bool upload : {true, false}) {
        SCOPED_TRACE(upload ? "upload" : "download");
        auto task = upload ? client->enqueueUpload(local("big"), remote("big-copy"))
                           : client->enqueueDownload(remote("big"), local("big-copy"));
        auto queued = client->enqueueUpload(local("big"), remote("never"));
        // A task already running is not removed; a queued one is, and never runs.
        ASSERT_TRUE(RunLoop::main().runUntil([&] { return task->transferredBytes() > 0; }, 60));
        client->removePendingTask(task);
        client->removePendingTask(queued);
        auto list = client->transfers();
        EXPECT_NE(std::find(list.begin(), list.end(), task), list.end());
        EXPECT_EQ(std::find(list.begin(), list.end(), queued), list.end());
        task->cancel();
        ASSERT_TRUE(waitForTask(task));
        EXPECT_EQ(task->state(), SFTPTransferStateCancelled);
        EXPECT_EQ(task->error(), std::nullopt);
        EXPECT_LT(task->transferredBytes(), 48u * 1024 * 1024);
        ASSERT_TRUE(RunLoop::main().runUntil([&] { return isFinal(queued); }, 30));
        EXPECT_EQ(queued->state(), SFTPTransferStateCancelled);
    }
    EXPECT_TRUE(partialFiles(remoteRoot.path()).empty());
    EXPECT_TRUE(partialFiles(localRoot.path()).empty());
    EXPECT_FALSE(pathExists(remote("big-copy")));
    EXPECT_FALSE(pathExists(local("big-copy")));
    EXPECT_FALSE(pathExists(remote("never")));
}

TEST_F(QMSSFTPClientPeerTest, ClearingKeepsFailedAndQueuedTasks) {
    startClient();
    writePlainFile(local("ok"), "fine");
    auto done = client->enqueueUpload(local("ok"), remote("ok"));
    auto failed = client->enqueueUpload(local("absent"), remote("absent"));
    expectCompleted(done);
    ASSERT_TRUE(waitForTask(failed));
    client->clearCompleted();
    EXPECT_EQ(client->transfers(), std::vector<QMSSFTPTransferTask::Pointer>{failed});
}

TEST_F(QMSSFTPClientPeerTest, ListingKeepsTheServersOrderAndSkipsWhatIsNoName) {
    startClient();
    const std::string folder = remote("list");
    ::mkdir(folder.c_str(), 0755);
    for (const char *name : {"b", ".hidden", "a", "Z", "\xff\xfe-not-utf8", "über"}) writePlainFile(folder + "/" + name, "x");
    ::mkdir((folder + "/dir").c_str(), 0750);
    ASSERT_EQ(::symlink("dir", (folder + "/link").c_str()), 0);

    // The server reads the same folder on this machine: its order is readdir's order here.
    std::vector<std::string> expected;
    DIR *dir = ::opendir(folder.c_str());
    while (dirent *entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != ".." && foundation::text::isValidUTF8(name)) expected.push_back(name);
    }
    ::closedir(dir);

    std::optional<std::vector<QMSSFTPFile>> listed;
    bool answered = false;
    client->listDirectory(folder, [&](const auto &files, const auto &error) {
        EXPECT_EQ(error, std::nullopt);
        listed = files;
        answered = true;
    });
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return answered; }, 30));
    ASSERT_TRUE(listed);
    std::vector<std::string> names;
    for (const auto &f : *listed) names.push_back(f.name);
    EXPECT_EQ(names, expected);
    for (const auto &f : *listed) {
        EXPECT_EQ(f.path, folder + "/" + f.name);
        if (f.name == "link") {
            EXPECT_TRUE(f.symbolicLink && !f.directory);
        }
        if (f.name == "dir") {
            EXPECT_TRUE(f.directory && !f.symbolicLink);
            EXPECT_EQ(f.permissions & 07777, 0750u);
        }
        if (f.name == "a") {
            EXPECT_EQ(f.size, 1u);
        }
    }

    // A stat follows the link: the same entry is a folder.
    std::optional<QMSSFTPFile> stated;
    answered = false;
    client->statPath(folder + "/link", [&](const auto &file, const auto &) {
        stated = file;
        answered = true;
    });
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return answered; }, 30));
    ASSERT_TRUE(stated);
    EXPECT_TRUE(stated->directory);
    EXPECT_FALSE(stated->symbolicLink);
    EXPECT_EQ(stated->name, "link");

    // The other requests, in the order they were asked.
    std::vector<std::string> order;
    std::optional<std::string> home;
    client->currentDirectory([&](const auto &path, const auto &) {
        home = path;
        order.push_back("cwd");
    });
    client->createDirectory(folder + "/made", [&](const auto &e) { order.push_back(e ? "mkdir failed" : "mkdir"); });
    client->createDirectory(folder + "/made", [&](const auto &e) {
        order.push_back(e ? "mkdir again failed" : "mkdir again");
        if (e) {
            // OpenSSH's server answers an existing name with its general failure.
            EXPECT_EQ(e->localizedDescription(), "The server could not carry out the request.");
        }
    });
    client->setPermissions(0700, folder + "/made", [&](const auto &e) { order.push_back(e ? "chmod failed" : "chmod"); });
    client->renamePath(folder + "/a", folder + "/b", [&](const auto &e) { order.push_back(e ? "rename failed" : "rename"); });
    client->renamePath(folder + "/a", folder + "/c", [&](const auto &e) { order.push_back(e ? "rename2 failed" : "rename2"); });
    client->removePath(folder + "/c", false, [&](const auto &e) { order.push_back(e ? "unlink failed" : "unlink"); });
    client->removePath(folder + "/made", true, [&](const auto &e) { order.push_back(e ? "rmdir failed" : "rmdir"); });
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return order.size() == 8; }, 30));
    EXPECT_EQ(order, (std::vector<std::string>{"cwd", "mkdir", "mkdir again failed", "chmod", "rename failed",
                                               "rename2", "unlink", "rmdir"}));
    ASSERT_TRUE(home);
    EXPECT_EQ(home->front(), '/');
    EXPECT_EQ(readFile(folder + "/b"), "x");  // the failed rename replaced nothing

    // A stat that finds nothing is an answer, logged below WARN, only where absence is the
    // question (the check before each upload); elsewhere it is a failure like a failing mkdir.
    auto levelOf = [](const std::string &operation) {
        const auto entries = QMSRecentLogEntries();
        for (auto it = entries.rbegin(); it != entries.rend(); ++it)
            if (it->string("message").find("event=sftp_failure operation=" + operation + " ") != std::string::npos)
                return it->string("level");
        return std::string("none");
    };
    EXPECT_EQ(levelOf("mkdir"), "WARN");
    using Stat = void (QMSSFTPClient::*)(const std::string &, QMSSFTPClient::StatCompletion);
    for (const auto &[stat, level] : {std::pair<Stat, std::string>{&QMSSFTPClient::statUploadDestination, "INFO"},
                                      std::pair<Stat, std::string>{&QMSSFTPClient::statPath, "WARN"}}) {
        SCOPED_TRACE(level);
        std::optional<foundation::Error> missing;
        answered = false;
        ((*client).*stat)(folder + "/not-there-yet", [&](const auto &, const auto &error) {
            missing = error;
            answered = true;
        });
        ASSERT_TRUE(RunLoop::main().runUntil([&] { return answered; }, 30));
        ASSERT_TRUE(missing);
        EXPECT_EQ(missing->userInfo.integer(QMSSFTPStatusKey), 2);
        EXPECT_EQ(levelOf("stat"), level);
    }
    // A download whose remote file is gone is a failure.
    auto vanished = client->enqueueDownload(folder + "/vanished", local("vanished"));
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return vanished->state() == SFTPTransferStateFailed; }, 30));
    EXPECT_EQ(levelOf("stat"), "WARN");
}

TEST_F(QMSSFTPClientPeerTest, ProgressIsThrottledButAlwaysReachesTheEnd) {
    foundation::ManualClockScope clock(foundation::uptime(), foundation::wallTime());  // time stands still: of the chunks only the first and the last are announced
    startClient();
    writePlainFile(local("mib"), randomBytes(1024 * 1024, 3));
    int announced = 0;
    client->setChangeHandler([&] { ++announced; });
    auto task = client->enqueueUpload(local("mib"), remote("mib"));
    expectCompleted(task);
    RunLoop::main().runUntil([] { return false; }, 0.2);
    // Enqueued, running, size known, first chunk, last chunk (100 %), completed.
    EXPECT_EQ(announced, 6);
    EXPECT_EQ(task->transferredBytes(), 1024u * 1024);

    // With the clock moving, progress shows while the upload runs, but never more often than
    // once per interval of clock time (besides the first bytes and the last). How many chunks one
    // write hands over (several are kept in flight) does not matter to either.
    writePlainFile(local("big"), randomBytes(16 * 1024 * 1024, 4));
    QMSSFTPTransferTask::Pointer second;
    std::vector<std::uint64_t> shown;  // the bytes done at each announcement
    client->setChangeHandler([&] {
        if (second) shown.push_back(second->transferredBytes());
    });
    std::atomic<bool> moving{true};
    std::thread mover([&] {
        while (moving) {
            clock->advance(kSFTPProgressInterval / 3);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    const double begun = clock->uptime();
    second = client->enqueueUpload(local("big"), remote("big"));
    expectCompleted(second);
    const double elapsed = clock->uptime() - begun;
    moving = false;
    mover.join();
    RunLoop::main().runUntil([] { return false; }, 0.2);
    const std::uint64_t total = 16u * 1024 * 1024;
    ASSERT_GE(shown.size(), 4u);
    EXPECT_EQ(shown.back(), total);
    // Enqueued, running, size known and completed are announced besides the progress.
    const std::size_t progress = shown.size() - 4;
    EXPECT_LE(double(progress), elapsed / kSFTPProgressInterval + 2) << "elapsed " << elapsed;
    // More than the first and the last bytes (all a standing clock lets through).
    EXPECT_GT(progress, 2u) << "elapsed " << elapsed;
    client->setChangeHandler(nullptr);
}

TEST_F(QMSSFTPClientPeerTest, NothingIsAnsweredAfterClose) {
    startClient();
    writePlainFile(local("big"), randomBytes(32 * 1024 * 1024, 9));
    auto running = client->enqueueUpload(local("big"), remote("big"));
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return running->transferredBytes() > 0; }, 60));
    bool answered = false;
    client->listDirectory(remoteRoot.path(), [&](const auto &, const auto &) { answered = true; });
    client->close();
    client->statPath(remoteRoot.path(), [&](const auto &, const auto &) { answered = true; });
    auto transport = client->transport();
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return !transport->isRunning(); }, 30));
    RunLoop::main().runUntil([] { return false; }, 0.5);
    EXPECT_FALSE(answered);
    EXPECT_EQ(running->state(), SFTPTransferStateCancelled);
    EXPECT_EQ(running->error(), std::nullopt);
    EXPECT_TRUE(endAnswers.empty());
    // The upload ended as a cancel does, over the session, before the session stopped.
    EXPECT_TRUE(partialFiles(remoteRoot.path()).empty());
    EXPECT_FALSE(pathExists(remote("big")));
}

TEST_F(QMSSFTPClientPeerTest, ALostSessionFailsTheTransfersAndEveryLaterRequest) {
    for (const char *how : {"our side drops the connection", "the server's session process is killed"}) {
        SCOPED_TRACE(how);
        loseSessionDuringATransfer(how[0] == 'o');
        if (HasFatalFailure()) return;
        client->close();
        client.reset();
        endAnswers.clear();
        readyAnswers.clear();
    }
}

void QMSSFTPClientPeerTest::loseSessionDuringATransfer(bool dropOurSide) {
    foundation::ManualClockScope clock(foundation::uptime(), foundation::wallTime());
    // libssh2 sends a keepalive only once this many real seconds have passed since its last one.
    foundation::Dictionary settings = endpoint(server, server.userName(), true);
    settings.set(ConnectionConfigKey::sshServerAliveInterval, 1);
    record = addRecord(ConnectionTypeLocalForward, settings);
    startClient();
    writePlainFile(local("big"), randomBytes(32 * 1024 * 1024, 11));
    writePlainFile(local("small"), "small");
    auto running = client->enqueueUpload(local("big"), remote("big"));
    auto queued = client->enqueueUpload(local("small"), remote("small"));
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return running->transferredBytes() > 0; }, 60));
    // The connection drops under the session.
    const int fd = client->transport()->sshSocket();
    if (dropOurSide) {
        ::shutdown(fd, SHUT_RDWR);
    } else {
        auto pids = serverProcessesOf(fd);
        ASSERT_FALSE(pids.empty());
        for (pid_t pid : pids) ::kill(pid, SIGKILL);
    }
    ASSERT_TRUE(waitForTask(running, 30));
    ASSERT_TRUE(waitForTask(queued, 30));
    EXPECT_EQ(running->state(), SFTPTransferStateFailed);
    EXPECT_EQ(queued->state(), SFTPTransferStateFailed);
    ASSERT_TRUE(running->error());
    EXPECT_EQ(running->error()->domain, QMSLibSSH2ErrorDomain);
    // The request that broke off ends the session at once, with its error: a session left up
    // would fail every later request.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return !endAnswers.empty(); }, 10));
    ASSERT_TRUE(endAnswers[0]);
    EXPECT_EQ(endAnswers[0]->domain, QMSLibSSH2ErrorDomain);
    EXPECT_TRUE(client->isEnded());
    EXPECT_FALSE(client->isReady());
    // The partial file that could no longer be removed is named.
    const std::string left = running->error()->userInfo.string(QMSSFTPLeftPartialFileKey);
    EXPECT_EQ(left, remote("big") + QMSSFTPPartialFileMarker + running->identifier());
    EXPECT_NE(QMSSFTPTransferErrorText(*running->error()).find("“" + left + "”"), std::string::npos)
        << QMSSFTPTransferErrorText(*running->error());
    ::unlink(left.c_str());

    // From now on, requests and new tasks fail at once.
    std::optional<Error> listError;
    client->listDirectory(remoteRoot.path(), [&](const auto &files, const auto &error) {
        EXPECT_FALSE(files);
        listError = error;
    });
    auto later = client->enqueueUpload(local("small"), remote("later"));
    ::unlink(remote("big").c_str());
    ::unlink(remote("small").c_str());
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return listError.has_value(); }, 5));
    EXPECT_EQ(listError->localizedDescription(), "SFTP connection closed.");
    EXPECT_EQ(listError->code, -1);
    expectFailed(later, QMSLibSSH2ErrorDomain, -1, "SFTP connection closed.");
    EXPECT_TRUE(partialFiles(localRoot.path()).empty());
}

TEST_F(QMSSFTPClientPeerTest, TasksQueuedAcrossAReconnectRunOnTheNewSession) {
    startClient();
    writePlainFile(local("big"), randomBytes(32 * 1024 * 1024, 13));
    writePlainFile(local("small"), "small");
    auto running = client->enqueueUpload(local("big"), remote("big"));
    auto before = client->enqueueUpload(local("small"), remote("before"));
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return running->transferredBytes() > 0; }, 60));
    client->reconnect();
    auto after = client->enqueueUpload(local("small"), remote("after"));
    ASSERT_TRUE(waitForTask(running));
    EXPECT_EQ(running->state(), SFTPTransferStateFailed);  // stopped under it
    expectCompleted(before);
    expectCompleted(after);
    EXPECT_EQ(readFile(remote("before")), "small");
    EXPECT_EQ(readFile(remote("after")), "small");
    // The new session's ready answer reaches the main queue on its own, maybe after the tasks' ends.
    RunLoop::main().runUntil([&] { return readyAnswers.size() >= 2; }, 10);
    EXPECT_EQ(readyAnswers.size(), 2u);
    EXPECT_TRUE(endAnswers.empty());
    EXPECT_TRUE(client->isReady());
}

// Only the current transport speaks for the session: the one a reconnect replaces may still have a
// ready answer on its way, and its news after the replacement is stale.
TEST_F(QMSSFTPClientPeerTest, ATransportBeingReplacedNoLongerSpeaksForTheSession) {
    startClient();
    auto old = client->transport();
    client->reconnect();
    EXPECT_FALSE(client->isReady());
    client->transportReady(old.get(), std::nullopt);  // a late answer of the stopping transport
    EXPECT_FALSE(client->isReady());
    EXPECT_EQ(readyAnswers.size(), 1u);

    ASSERT_TRUE(RunLoop::main().runUntil([&] { return readyAnswers.size() == 2; }, 60));
    ASSERT_EQ(readyAnswers[1], std::nullopt);
    ASSERT_NE(client->transport(), old);
    client->transportReady(old.get(), Error::posix(EIO));
    client->transportEnded(old.get(), Error::posix(EIO));
    EXPECT_TRUE(client->isReady());
    EXPECT_FALSE(client->isEnded());
    EXPECT_TRUE(endAnswers.empty());
    EXPECT_EQ(readyAnswers.size(), 2u);
}

// start is for the first session only: after an end it must not leave the client waiting for a
// ready answer that its spent transport can no longer give.
TEST_F(QMSSFTPClientPeerTest, StartAfterTheEndChangesNothingAndReconnectMakesANewSession) {
    startClient();
    auto first = client->transport();
    first->stopAndWait(false);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return !endAnswers.empty(); }, 30));
    ASSERT_TRUE(client->isEnded());
    client->start();
    EXPECT_FALSE(client->transport()->isRunning());
    EXPECT_TRUE(client->isEnded());
    client->reconnect();
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return readyAnswers.size() == 2; }, 60));
    EXPECT_EQ(readyAnswers[1], std::nullopt);
    EXPECT_NE(client->transport(), first);
    EXPECT_TRUE(client->isReady());
}

TEST_F(QMSSFTPClientPeerTest, WithoutHardLinksADownloadIsRenamedIntoPlaceWithoutReplacing) {
    startClient();
    writePlainFile(remote("source"), "payload");
    std::vector<std::string> linked;
    QMSSFTPClient::setLinkFunctionForTesting([&](const char *, const char *to) {
        linked.push_back(to);
        errno = EPERM;
        return -1;
    });
    expectCompleted(client->enqueueDownload(remote("source"), local("copy")));
    EXPECT_EQ(readFile(local("copy")), "payload");
    EXPECT_EQ(permissionsOf(local("copy")), 0600u);

    // The destination appears while the transfer runs: the rename refuses to replace it.
    QMSSFTPClient::setLinkFunctionForTesting([&](const char *, const char *to) {
        writePlainFile(to, "appeared");
        errno = EOPNOTSUPP;
        return -1;
    });
    auto task = client->enqueueDownload(remote("source"), local("raced"));
    expectFailed(task, foundation::kPOSIXErrorDomain, EEXIST);
    QMSSFTPClient::setLinkFunctionForTesting(nullptr);
    EXPECT_EQ(readFile(local("raced")), "appeared");
    EXPECT_EQ(linked.size(), 1u);
    EXPECT_TRUE(partialFiles(localRoot.path()).empty());
}

// ---- Through a jump host ----------------------------------------------------------------------------

// The session reaches the server through a second sshd over a direct-tcpip channel, as a host of
// the user's ssh configuration with a ProxyJump does; the relay between the two sessions hands the
// server's session its bytes through a socket pair.
class QMSSFTPJumpClientPeerTest : public QMSSFTPClientPeerTest {
protected:
    void SetUp() override {
        QMSSFTPClientPeerTest::SetUp();
        ASSERT_TRUE(jump.start());
        namespace Key = ConnectionConfigKey;
        const std::string config = remoteRoot.file("ssh_config");
        foundation::Dictionary hop{{"name", "bastion"},
                                   {"alias", "bastion"},
                                   {Key::sshServer, "127.0.0.1"},
                                   {Key::sshPort, std::to_string(jump.port())},
                                   {Key::sshUsername, jump.userName()},
                                   {Key::useCustomIdentity, 1},
                                   {Key::sshIdentityFile, jump.userKeyPath()},
                                   {Key::systemSSHSourceFile, config},
                                   {Key::UUID, "system-ssh-6a756d70636c69656e74000000000000000000000000000000000000000001"},
                                   {Key::hostKeyFingerPrint, confirmedFingerprint(jump)}};
        foundation::Dictionary d = endpoint(server, server.userName(), true);
        d.set(Key::systemSSHSourceFile, config);
        d.set(Key::systemSSHSourceLine, 1);
        d.set("proxyJump", "bastion");
        d.set(Key::systemSSHJumpHosts, foundation::Array{foundation::Value(hop)});
        record = addRecord(ConnectionTypeLocalForward, d);
    }
    testsupport::SSHServerFixture jump;
};

// The jump host stops for four seconds in the middle of every upload, as a busy one may: the relay
// cannot pass on what the session sends, so the session's socket to it stays full with a packet half
// sent, for longer than libssh2 waits between keep-alives. The socket also takes only a few
// kilobytes at a time, so nearly every packet would block part way. Every upload still arrives
// whole and the session stays up.
TEST_F(QMSSFTPJumpClientPeerTest, UploadsWaitOutABusyJumpHostAndArriveWhole) {
    startClient();
    const int fd = client->transport()->sshSocket();
    ASSERT_GE(fd, 0);
    const int small = 4096;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    const std::string contents = randomBytes(16 * 1024 * 1024 + 4321, 17);
    writePlainFile(local("source"), contents);
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        const std::string destination = remote("copy-" + std::to_string(i));
        auto task = client->enqueueUpload(local("source"), destination);
        ASSERT_TRUE(RunLoop::main().runUntil([&] { return isFinal(task) || task->transferredBytes() > contents.size() / 4; }, 60));
        const auto paused = jump.processTree();
        for (pid_t pid : paused) ::kill(pid, SIGSTOP);
        RunLoop::main().runUntil([] { return false; }, 4);
        for (pid_t pid : paused) ::kill(pid, SIGCONT);
        expectCompleted(task);
        if (HasFailure()) break;
        const std::string arrived = readFile(destination);
        EXPECT_EQ(arrived.size(), contents.size());
        EXPECT_TRUE(arrived == contents) << "the uploaded file differs";
        ::unlink(destination.c_str());
    }
    EXPECT_TRUE(partialFiles(remoteRoot.path()).empty());
    EXPECT_TRUE(client->isReady());
    EXPECT_TRUE(endAnswers.empty());
}

// ---- Servers with a subsystem of their own --------------------------------------------------------

// A client of a server whose "sftp" subsystem is the given command (run by sshd through the user's
// shell), closed however the test ends.
class QMSSFTPSubsystemPeerTest : public tunneltest::TransportSignInTest {
protected:
    explicit QMSSFTPSubsystemPeerTest(const std::string &subsystem)
        : server({.sftpSubsystem = false, .extraConfigLines = {"Subsystem sftp " + subsystem}}) {}
    void TearDown() override {
        if (client) {
            client->close();
            auto transport = client->transport();
            RunLoop::main().runUntil([&] { return !transport->isRunning(); }, 10);
            client.reset();
        }
        TransportSignInTest::TearDown();
    }
    // Starts the server and the client; the answer of the client's ready handler.
    std::optional<Error> startClient() {
        EXPECT_TRUE(server.start());
        client = QMSSFTPClient::initWithConnection(
            addRecord(ConnectionTypeLocalForward, endpoint(server, server.userName(), true)));
        client->setReadyHandler([this](const std::optional<Error> &error) { ready.push_back(error); });
        client->start();
        // The user's shell may take long with its start-up files on a busy machine; the client
        // waits for the subsystem however long it takes.
        if (!RunLoop::main().runUntil([&] { return !ready.empty(); }, 180))
            return Error{"test", 1, {{"NSLocalizedDescription", "the client never became ready"}}};
        return ready[0];
    }
    testsupport::SSHServerFixture server;
    QMSSFTPClient::Pointer client;
    std::vector<std::optional<Error>> ready;
};

// A subsystem that starts after the session's 10 s time-out for a single request (a slow or busy
// server) is waited for, not reported as missing.
class QMSSFTPSlowSubsystemPeerTest : public QMSSFTPSubsystemPeerTest {
protected:
    QMSSFTPSlowSubsystemPeerTest() : QMSSFTPSubsystemPeerTest("sleep 12; exec /usr/lib/openssh/sftp-server") {}
};

TEST_F(QMSSFTPSlowSubsystemPeerTest, ASubsystemThatStartsLateIsWaitedFor) {
    auto ready = startClient();
    EXPECT_EQ(ready, std::nullopt) << ready->localizedDescription();
}

// ---- A hostile server -----------------------------------------------------------------------------

class QMSSFTPHostileServerPeerTest : public QMSSFTPSubsystemPeerTest {
protected:
    QMSSFTPHostileServerPeerTest()
        : QMSSFTPSubsystemPeerTest(std::string("/usr/bin/python3 ") + TALLOWGATE_SCRIPTED_SFTP_SERVER) {}
    testsupport::TempFolder localRoot{"tallowgate-sftp-local"};
};

TEST_F(QMSSFTPHostileServerPeerTest, NamesFromTheServerNeverLeadOutsideTheDestination) {
    auto ready = startClient();
    ASSERT_EQ(ready, std::nullopt) << ready->localizedDescription();

    // "/", ".", "..", names with "/" or NUL and names that are not UTF-8 are no entries.
    std::optional<std::vector<QMSSFTPFile>> listed;
    bool answered = false;
    client->listDirectory("/evil", [&](const auto &files, const auto &) {
        listed = files;
        answered = true;
    });
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return answered; }, 30));
    ASSERT_TRUE(listed);
    std::vector<std::string> names;
    for (const auto &f : *listed) names.push_back(f.name);
    EXPECT_EQ(names, (std::vector<std::string>{"ok.txt", "sub"}));

    // A download of the endless chain stays inside its destination, one listed name per component.
    const std::string destination = localRoot.file("dest");
    auto task = client->enqueueDownload("/evil", destination);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return task->transferredBytes() >= 200 || isFinal(task); }, 120));
    task->cancel();
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return isFinal(task); }, 60));
    EXPECT_EQ(task->state(), SFTPTransferStateCancelled)
        << (task->error() ? task->error()->localizedDescription() : std::string());
    auto tree = treeOf(localRoot.path());
    ASSERT_GT(tree.size(), 40u);
    for (const auto &[path, contents] : tree) {
        SCOPED_TRACE(path);
        std::stringstream parts(path);
        std::string part;
        std::getline(parts, part, '/');
        EXPECT_EQ(part, "dest");
        while (std::getline(parts, part, '/')) EXPECT_TRUE(part == "sub" || part == "ok.txt");
        if (path.ends_with("ok.txt")) {
            EXPECT_EQ(contents, "hello");
        }
    }
    EXPECT_TRUE(partialFiles(localRoot.path()).empty());
}
