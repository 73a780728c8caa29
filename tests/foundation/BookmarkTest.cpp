// Bookmarks of chosen folders: found again at their path, stale when another item stands there.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/foundation/Bookmark.h"
#include "support/TempHome.h"

using foundation::Bookmark;
namespace fs = std::filesystem;

class BookmarkTest : public testsupport::TempHomeTest {};

TEST_F(BookmarkTest, AFolderIsFoundAgainUntilAnotherItemTakesItsPlace) {
    std::string folder = tempHome().root() + "/granted";
    fs::create_directories(folder);
    auto bookmark = Bookmark::create(folder + "/./");
    ASSERT_TRUE(bookmark.ok());

    auto resolved = Bookmark::resolve(*bookmark);
    ASSERT_TRUE(resolved.ok());
    EXPECT_EQ(resolved->path, folder);
    EXPECT_FALSE(resolved->stale);

    // Made again, the folder has another inode; gone, the bookmark cannot be resolved.
    fs::create_directories(tempHome().root() + "/keep");  // the new folder must not reuse the old inode
    fs::rename(folder, tempHome().root() + "/old");
    fs::create_directories(folder);
    resolved = Bookmark::resolve(*bookmark);
    ASSERT_TRUE(resolved.ok());
    EXPECT_TRUE(resolved->stale);

    fs::remove_all(folder);
    EXPECT_FALSE(Bookmark::resolve(*bookmark).ok());
}

TEST_F(BookmarkTest, MissingItemsAndForeignDataAreRefused) {
    EXPECT_FALSE(Bookmark::create(tempHome().root() + "/missing").ok());
    EXPECT_FALSE(Bookmark::create("").ok());
    EXPECT_FALSE(Bookmark::resolve(foundation::Data{'x', 'y'}).ok());
    EXPECT_FALSE(Bookmark::resolve({}).ok());
}
