// The folder a listening socket is published in: made private, narrowed, or refused.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/foundation/UnixSocket.h"
#include "support/PeerProcess.h"

namespace {

mode_t socketModeOf(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

TEST(UnixSocketTest, ASocketFolderIsMadePrivateOrRefused) {
    testsupport::TempFolder temp("tallowgate-socket-folder");
    ASSERT_FALSE(temp.path().empty());

    // Missing, with a missing parent: both made, the folder itself 0700.
    const std::string made = temp.file("a/b");
    EXPECT_TRUE(foundation::preparePrivateSocketFolder(made).ok());
    EXPECT_EQ(socketModeOf(made), 0700u);

    // There already, open to others: narrowed.
    const std::string wide = temp.file("wide");
    ASSERT_EQ(::mkdir(wide.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(wide.c_str(), 0755), 0);
    EXPECT_TRUE(foundation::preparePrivateSocketFolder(wide).ok());
    EXPECT_EQ(socketModeOf(wide), 0700u);

    // Not a folder: a file, or a link to a folder (which could lead anywhere). Left as they are.
    const std::string file = temp.write("file", "x", 0600);
    EXPECT_FALSE(foundation::preparePrivateSocketFolder(file).ok());
    const std::string link = temp.file("link");
    ASSERT_EQ(::symlink(wide.c_str(), link.c_str()), 0);
    EXPECT_FALSE(foundation::preparePrivateSocketFolder(link).ok());
    EXPECT_EQ(socketModeOf(file), 0600u);
}

TEST(UnixSocketTest, ASocketIsRemovedOnlyWhileItIsStillTheSameFile) {
    testsupport::TempFolder temp("tallowgate-socket-folder");
    const std::string path = temp.file("s.sock");
    auto first = foundation::publishListeningUnixSocket(path, temp.file("s.tmp"), SOCK_STREAM);
    ASSERT_TRUE(first.ok());
    // Another copy publishes its own at the same path: the first one's removal leaves it alone.
    auto second = foundation::publishListeningUnixSocket(path, temp.file("s2.tmp"), SOCK_STREAM);
    ASSERT_TRUE(second.ok());
    foundation::removeUnixSocketIfUnchanged(path, first->dev, first->ino);
    EXPECT_EQ(::access(path.c_str(), F_OK), 0);
    foundation::removeUnixSocketIfUnchanged(path, second->dev, second->ino);
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    ::close(first->fd);
    ::close(second->fd);
}
