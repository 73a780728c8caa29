/*
 * Checks whole-file reading and atomic replacement against real files in a temporary home.
 * Replacement writes a temporary file and renames it over the destination, so the tests look at
 * the folder afterwards as well as at the contents. Failures must come back as errors that carry
 * the path the caller gave, with the old contents untouched.
 */
#include "platform/foundation/FileWriting.h"

#include <dirent.h>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/TempHome.h"

using foundation::readFile;
using foundation::writeFileAtomically;

namespace {

// A failed read looks like an empty file here, so this suits only comparisons with text that is
// not empty.
std::string readAll(const std::string &path) { return readFile(path).valueOr(""); }

// Names come in the order the system gives them, unsorted, so callers compare against folders with
// a single entry. A folder that can't be opened gives an empty list.
std::vector<std::string> folderNames(const std::string &folder) {
    std::vector<std::string> names;
    if (DIR *d = ::opendir(folder.c_str())) {
        while (auto *e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        ::closedir(d);
    }
    return names;
}

TEST(FileWritingTest, ReplacesTheFileWithTheModeAndLeavesNoTemporaryFile) {
    testsupport::TempHome home;
    // The old file starts as 0644, so 0600 afterwards can only come from the mode passed to the
    // call.
    const std::string path = home.writeFile("out/recovery.txt", "old contents", 0644);
    ASSERT_TRUE(writeFileAtomically(path, std::string_view("new\ncodes\n"), 0600));
    EXPECT_EQ(readAll(path), "new\ncodes\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(folderNames(home.root() + "/out"), std::vector<std::string>{"recovery.txt"});

    foundation::Data bytes{'\0', 'x', 0xff};
    ASSERT_TRUE(writeFileAtomically(path, bytes));
    // The explicit length 3 is needed because the literal starts with a zero byte, where
    // std::string would otherwise stop.
    EXPECT_EQ(readAll(path), std::string("\0x\xff", 3));
}

TEST(FileWritingTest, AFailedReplaceReportsTheErrorAndLeavesNoPartialFile) {
    testsupport::TempHome home;
    // The destination is a folder: the rename fails after the temporary file was written.
    home.writeFile("out/target/inside.txt", "kept");
    const std::string path = home.root() + "/out/target";
    auto result = writeFileAtomically(path, std::string_view("replacement"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().domain, "NSPOSIXErrorDomain");
    // The error names the destination, not the temporary file that the caller never saw.
    EXPECT_EQ(result.error().userInfo.string("NSFilePath"), path);
    EXPECT_EQ(folderNames(home.root() + "/out"), std::vector<std::string>{"target"});
    EXPECT_EQ(readAll(path + "/inside.txt"), "kept");
}

TEST(FileWritingTest, AMissingFolderOrAFolderPathFails) {
    testsupport::TempHome home;
    EXPECT_FALSE(writeFileAtomically(home.root() + "/absent/file", std::string_view("x")));
    // A path that ends in a slash has no file name to write to, even though the folder exists.
    EXPECT_FALSE(writeFileAtomically(home.root() + "/", std::string_view("x")));
}

TEST(FileWritingTest, ReadFileReturnsTheBytesAsStored) {
    testsupport::TempHome home;
    // The fallback differs from the expected text, so a failed read can't pass for an empty file.
    EXPECT_EQ(readFile(home.writeFile("empty", "")).valueOr("unread"), "");

    // Binary bytes, more than one read's worth.
    std::string bytes(200000, '\0');
    // 7 shares no factor with 256, so each run of 256 bytes holds every value once, zero included:
    // index 37 gives 259 % 256 = 3.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7 % 256);
    auto read = readFile(home.writeFile("blob.bin", bytes));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, bytes);

    // A file whose size the system reports as 0.
    auto stat = readFile("/proc/self/stat");
    ASSERT_TRUE(stat);
    // The file starts with the reader's own pid and a space, so for pid 1234 the first five
    // characters are compared with "1234 ".
    EXPECT_EQ(stat->substr(0, std::to_string(::getpid()).size() + 1), std::to_string(::getpid()) + " ");
}

TEST(FileWritingTest, ReadFileReportsAMissingFileOrAFolderWithItsPath) {
    testsupport::TempHome home;
    const std::string missing = home.root() + "/missing.txt";
    const std::string folder = home.root() + "/folder";
    home.writeFile("folder/inside.txt", "x");
    // On Linux a folder can be opened for reading and only the read fails with EISDIR, so checking
    // the open alone would miss it.
    for (const auto &[path, errnum] : {std::pair{missing, ENOENT}, std::pair{folder, EISDIR}}) {
        auto read = readFile(path);
        ASSERT_FALSE(read) << path;
        EXPECT_TRUE(read.error().is(foundation::kPOSIXErrorDomain, errnum)) << path << ": " << read.error().code;
        EXPECT_EQ(read.error().userInfo.string("NSFilePath"), path);
    }
}

}  // namespace
