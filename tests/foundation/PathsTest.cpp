/*
 * Checks how the application's folders are derived from the environment, which modes they get when
 * created, and how the helpers for joining, tilde expansion and relative names treat edge cases.
 * The tests run on the TempHomeTest fixture, and the expected paths are built from the folders it
 * reports. ScopedEnv changes one variable on top of that and puts it back at the end of its scope,
 * in reverse order of declaration when several are in use.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/foundation/Paths.h"
#include "support/TempHome.h"

using namespace foundation;

namespace {

// Returns the permission bits including setuid, setgid and sticky, or -1 when lstat fails, which
// the tests take to mean that nothing is there. lstat does not follow a symbolic link, so a link
// would report its own mode and not its target's.
int modeOf(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Sets or unsets one variable for a scope.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : name_(name) {
        // The old value is copied because setenv or unsetenv may invalidate the pointer getenv
        // returned. An unset variable leaves old_ without a value, so the destructor unsets the
        // name again; a variable that was set but empty is restored as empty.
        if (const char *old = std::getenv(name))
            old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    // Not copied: the name must outlive this object, as a string literal does.
    const char *name_;
    std::optional<std::string> old_;
};

}  // namespace

class PathsTest : public testsupport::TempHomeTest {};

TEST_F(PathsTest, FoldersFollowTheXDGVariables) {
    EXPECT_EQ(paths::home(), tempHome().home());
    EXPECT_EQ(paths::applicationSupport(), tempHome().dataHome() + "/tallowgate");
    EXPECT_EQ(paths::preferences(), tempHome().configHome() + "/tallowgate");
    EXPECT_EQ(paths::caches(), tempHome().cacheHome() + "/tallowgate");
    EXPECT_EQ(paths::runtime(), tempHome().runtimeDir() + "/tallowgate");
    EXPECT_EQ(modeOf(paths::runtime()), -1) << "naming the runtime folder does not create it";
}

TEST_F(PathsTest, UnsetOrRelativeXDGVariablesFallBackUnderHome) {
    ScopedEnv data("XDG_DATA_HOME", nullptr);
    ScopedEnv config("XDG_CONFIG_HOME", "relative/config");  // relative values are ignored
    ScopedEnv cache("XDG_CACHE_HOME", "");
    EXPECT_EQ(paths::applicationSupport(), tempHome().home() + "/.local/share/tallowgate");
    EXPECT_EQ(paths::preferences(), tempHome().home() + "/.config/tallowgate");
    EXPECT_EQ(paths::caches(), tempHome().home() + "/.cache/tallowgate");
}

TEST_F(PathsTest, RuntimeWithoutXDGIsAPrivateFolderInTheTempFolder) {
    std::string tmp = tempHome().root() + "/tmp";
    ASSERT_EQ(::mkdir(tmp.c_str(), 0777), 0);
    ScopedEnv runtimeDir("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv tmpdir("TMPDIR", (tmp + "/").c_str());
    EXPECT_EQ(paths::temporary(), tmp);
    std::string expected = tmp + "/tallowgate-" + std::to_string(::getuid());
    EXPECT_EQ(paths::runtime(), expected);
    EXPECT_EQ(modeOf(expected), -1) << "naming the runtime folder does not create it";
    {
        // A runtime variable naming no folder counts as unset.
        ScopedEnv missing("XDG_RUNTIME_DIR", (tempHome().root() + "/gone").c_str());
        EXPECT_EQ(paths::runtime(), expected);
    }

    // A pre-made folder of ours open to others is tightened; a symbolic link in its place is refused.
    ASSERT_EQ(::mkdir(expected.c_str(), 0700), 0);
    // chmod sets exactly 0777, whereas a mode passed to mkdir is cut down by the umask.
    ASSERT_EQ(::chmod(expected.c_str(), 0777), 0);
    EXPECT_EQ(paths::runtime(), expected);
    EXPECT_EQ(modeOf(expected), 0700);
    ASSERT_EQ(::rmdir(expected.c_str()), 0);
    // The link leads to the fixture's home folder, so it is refused for being a link and not for a
    // missing target. The caller still gets a folder, under another name and with mode 0700.
    ASSERT_EQ(::symlink(tempHome().home().c_str(), expected.c_str()), 0);
    std::string fallback = paths::runtime();
    EXPECT_NE(fallback, expected);
    EXPECT_FALSE(fallback.empty());
    EXPECT_EQ(modeOf(fallback), 0700);
}

TEST_F(PathsTest, HomeFallsBackToThePasswordEntry) {
    ScopedEnv home("HOME", nullptr);
    EXPECT_FALSE(paths::home().empty());
    EXPECT_EQ(paths::home().front(), '/');
}

TEST_F(PathsTest, GroupContainerIsCreatedPrivateAndRejectsPathTricks) {
    std::string c = paths::groupContainer("group.net.quillmoor.tallowgate");
    // rfind with position 0 can match only at the start, which makes this a prefix test: the
    // container must lie below the application support folder.
    EXPECT_EQ(c.rfind(paths::applicationSupport() + "/", 0), 0u) << c;
    EXPECT_EQ(modeOf(c), 0700);
    for (const char *bad : {"", ".", "..", "../escape", "a/b"})
        EXPECT_EQ(paths::groupContainer(bad), "") << bad;
}

TEST_F(PathsTest, CreateDirectoriesAndJoin) {
    std::string deep = tempHome().root() + "/a/b/c";
    ASSERT_TRUE(paths::createDirectories(deep).ok());
    EXPECT_EQ(modeOf(deep), 0700);
    EXPECT_TRUE(paths::createDirectories(deep).ok());  // already there

    std::string file = tempHome().writeFile("plain", "x");
    auto blocked = paths::createDirectories(file + "/sub");
    ASSERT_FALSE(blocked.ok());
    EXPECT_TRUE(blocked.error().is(kPOSIXErrorDomain, ENOTDIR));

    // One separator stands at the seam however many the parts bring along, and an empty side adds
    // none: "/x//" and "y/z" give "/x/y/z", while "" and "y" stay the relative "y".
    struct Case { const char *a, *b, *joined; } cases[] = {
        {"/x", "y", "/x/y"}, {"/x/", "/y", "/x/y"}, {"/", "y", "/y"}, {"", "y", "y"}, {"/x", "", "/x"},
        {"/x//", "y/z", "/x/y/z"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(paths::join(c.a, c.b), c.joined) << c.a << " + " << c.b;
}

TEST_F(PathsTest, ExpandTildeReplacesOnlyALeadingTildeOfTheUsersOwnHome) {
    const std::string home = tempHome().home();
    struct Case { const char *path; std::string expanded; } cases[] = {
        {"~", home},
        {"~/", home},
        {"~/x", home + "/x"},
        {"~/.ssh/id_ed25519", home + "/.ssh/id_ed25519"},
        {"~user", "~user"},
        {"~user/x", "~user/x"},
        {"a~b", "a~b"},
        {"/abs/~/x", "/abs/~/x"},
        {"", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(paths::expandTilde(c.path), c.expanded) << c.path;
}

TEST_F(PathsTest, RelativeNameInsideAFolderElseTheLastComponent) {
    // The folder may end in a slash or not. It does not count as being inside itself, so asking
    // for its own name gives its last component.
    struct Case { const char *path, *folder, *name; } cases[] = {
        {"/d/tallowgate/keychain/login.keychain.plist", "/d/tallowgate", "keychain/login.keychain.plist"},
        {"/d/tallowgate/x.plist", "/d/tallowgate/", "x.plist"},
        {"/d/tallowgate-other/x.plist", "/d/tallowgate", "x.plist"},  // a sibling is not inside
        {"/elsewhere/y.corrupt", "/d/tallowgate", "y.corrupt"},
        {"/d/tallowgate", "/d/tallowgate", "tallowgate"},
        {"z", "", "z"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(paths::relativeName(c.path, c.folder), c.name) << c.path << " in " << c.folder;
}
