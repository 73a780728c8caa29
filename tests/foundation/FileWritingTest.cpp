#include "platform/foundation/FileWriting.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/TempHome.h"

using foundation::writeFileAtomically;

namespace {

std::string readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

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
    const std::string path = home.writeFile("out/recovery.txt", "old contents", 0644);
    ASSERT_TRUE(writeFileAtomically(path, std::string_view("new\ncodes\n"), 0600));
    EXPECT_EQ(readAll(path), "new\ncodes\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(folderNames(home.root() + "/out"), std::vector<std::string>{"recovery.txt"});

    foundation::Data bytes{'\0', 'x', 0xff};
    ASSERT_TRUE(writeFileAtomically(path, bytes));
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
    EXPECT_EQ(result.error().userInfo.string("NSFilePath"), path);
    EXPECT_EQ(folderNames(home.root() + "/out"), std::vector<std::string>{"target"});
    EXPECT_EQ(readAll(path + "/inside.txt"), "kept");
}

TEST(FileWritingTest, AMissingFolderOrAFolderPathFails) {
    testsupport::TempHome home;
    EXPECT_FALSE(writeFileAtomically(home.root() + "/absent/file", std::string_view("x")));
    EXPECT_FALSE(writeFileAtomically(home.root() + "/", std::string_view("x")));
}

}  // namespace
