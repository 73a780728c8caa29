/*
 * Checks how installed applications are found, described, bookmarked and started, using desktop
 * entries that a fake application folder writes for each test. A test adds entries, waits with
 * eventually() until the lookup sees them, and then compares what Workspace reports with the files
 * and programs the fake made. Launches are read back from the fake as argument lists, while
 * activations come from a record inside Workspace that outlives a single test and is therefore
 * cleared before and after each one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/foundation/Identifiers.h"
#include "platform/system/Workspace.h"
#include "support/FakeDesktopApplications.h"

namespace {

using sys::Workspace;
using testsupport::eventually;

foundation::URL url(const std::string &text) {
    auto parsed = foundation::URL::parse(text);
    EXPECT_TRUE(parsed) << text;
    return *parsed;
}

// Keeps the order of the applications, so a comparison with the result checks the order as well as
// the members.
std::vector<std::string> ids(const std::vector<Workspace::ApplicationInfo> &apps) {
    std::vector<std::string> out;
    for (const auto &a : apps) out.push_back(a.bundleIdentifier);
    return out;
}

class WorkspaceApplicationsTest : public ::testing::Test {
protected:
    void SetUp() override { Workspace::clearActivatedApplicationsForTesting(); }
    void TearDown() override {
        // The fake applications go first and the activation record is cleared after them, so the
        // next test starts with neither.
        apps.reset();
        Workspace::clearActivatedApplicationsForTesting();
    }
    bool installed(const std::string &id) { return Workspace::applicationForBundleIdentifier(id).has_value(); }

    // Optional only so that TearDown can end it early; in_place builds it together with the
    // fixture, and tests can use it without a check.
    std::optional<testsupport::FakeDesktopApplications> apps{std::in_place};
};

TEST_F(WorkspaceApplicationsTest, DescribesADesktopEntryByItsID) {
    apps->add("tg-ws-viewer.desktop", {"vnc", "VNC-Connect"});
    // A new desktop file may be noticed with a delay, so its presence is polled for before
    // anything about it is compared.
    ASSERT_TRUE(eventually([&] { return installed("tg-ws-viewer.desktop"); }));
    auto info = Workspace::applicationForBundleIdentifier("tg-ws-viewer.desktop");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->path, (apps->applicationsFolder() / "tg-ws-viewer.desktop").string());
    EXPECT_EQ(info->executablePath, apps->executablePath("tg-ws-viewer.desktop"));
    // Each scheme becomes a URL type of its own, named after it: two schemes given, two types with
    // one scheme each.
    ASSERT_EQ(info->urlTypes.size(), 2u);
    EXPECT_EQ(info->urlTypes[0].name, "vnc");
    EXPECT_EQ(info->urlTypes[0].schemes, std::vector<std::string>{"vnc"});
    // Compared with its own scheme and not with a fixed text, so the check holds whichever letter
    // case is reported for "VNC-Connect".
    EXPECT_EQ(info->urlTypes[1].name, info->urlTypes[1].schemes.at(0));
    EXPECT_FALSE(Workspace::applicationForBundleIdentifier("tg-ws-missing.desktop"));
    EXPECT_FALSE(Workspace::applicationForBundleIdentifier(""));
}

TEST_F(WorkspaceApplicationsTest, ExecutableIsTryExecOrTheFirstExecWordFoundOnPath) {
    // Copied into a string at once, because the setenv below may invalidate the pointer that
    // getenv returned.
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Put back however the test ends.
    struct RestorePath {
        std::string path;
        ~RestorePath() { ::setenv("PATH", path.c_str(), 1); }
    } restore{oldPath};
    ::setenv("PATH", (apps->binFolder().string() + ":" + oldPath).c_str(), 1);
    apps->add("tg-ws-path.desktop", {"http"}, {.extraLines = {}, .exec = "tg-ws-path --flag %u"});
    // TryExec names the first entry's program and Exec names /bin/true. The path expected below is
    // the first entry's, so TryExec wins over Exec.
    apps->add("tg-ws-tryexec.desktop", {"http"},
              {.extraLines = {"TryExec=" + apps->executablePath("tg-ws-path.desktop")}, .exec = "/bin/true %u"});
    // Whose program is nowhere: not an application at all.
    apps->add("tg-ws-gone.desktop", {"http"}, {.extraLines = {}, .exec = "tg-ws-not-installed-anywhere %u"});
    // The entry without a program was added before this wait, so its absence is checked only after
    // its neighbours have been seen.
    ASSERT_TRUE(eventually([&] { return installed("tg-ws-path.desktop") && installed("tg-ws-tryexec.desktop"); }));
    EXPECT_EQ(Workspace::applicationForBundleIdentifier("tg-ws-path.desktop")->executablePath,
              apps->executablePath("tg-ws-path.desktop"));
    EXPECT_EQ(Workspace::applicationForBundleIdentifier("tg-ws-tryexec.desktop")->executablePath,
              apps->executablePath("tg-ws-path.desktop"));
    EXPECT_FALSE(installed("tg-ws-gone.desktop"));
}

TEST_F(WorkspaceApplicationsTest, HandlersOfASchemeInGIOsOrderAndTheDefaultOpensTheURL) {
    apps->add("tg-ws-a.desktop", {"tgws"});
    apps->add("tg-ws-b.desktop", {"tgws"});
    apps->add("tg-ws-other.desktop", {"tgother"});
    apps->setDefaults({{"tgws", "tg-ws-b.desktop"}});
    const auto target = url("tgws://host.example:77/p?q=1");
    // Waits for both facts together: the default may be known before the second handler is listed,
    // or the other way round.
    ASSERT_TRUE(eventually([&] {
        auto d = Workspace::applicationToOpenURL(target);
        return d && d->bundleIdentifier == "tg-ws-b.desktop" && Workspace::applicationsToOpenURL(target).size() == 2;
    }));
    auto handlers = ids(Workspace::applicationsToOpenURL(target));
    // The default, b, does not move to the front, and the entry for tgother is not listed.
    EXPECT_EQ(handlers, (std::vector<std::string>{"tg-ws-a.desktop", "tg-ws-b.desktop"}));

    EXPECT_TRUE(Workspace::openURL(target));
    ASSERT_TRUE(eventually([&] { return apps->launches("tg-ws-b.desktop").size() == 1; }));
    // Each launch is a list of arguments, so this also shows that port, path and query arrive in
    // one piece.
    EXPECT_EQ(apps->launches("tg-ws-b.desktop")[0], std::vector<std::string>{"tgws://host.example:77/p?q=1"});
    EXPECT_TRUE(apps->launches("tg-ws-a.desktop").empty());
    EXPECT_EQ(Workspace::activatedApplicationsForTesting(), std::vector<std::string>{"tg-ws-b.desktop"});

    // No entry handles this scheme, so the call reports false.
    EXPECT_FALSE(Workspace::openURL(url("tgnobody://x")));
}

TEST_F(WorkspaceApplicationsTest, OpensWithAChosenApplicationAsOneArgument) {
    apps->add("tg-ws-open.desktop", {"http"});
    ASSERT_TRUE(eventually([&] { return installed("tg-ws-open.desktop"); }));
    auto app = *Workspace::applicationForBundleIdentifier("tg-ws-open.desktop");
    // Characters a shell would act on stay inside the one argument.
    foundation::URLComponents c;
    // Put together from components, so the space and shell characters are handed over as a raw
    // path. The launch is compared with target->string(), whatever form the URL gives them.
    c.scheme = "http";
    c.host = "h.example";
    c.path = "/a b;$(touch x)`id`";
    auto target = foundation::URL::fromComponents(c);
    ASSERT_TRUE(target);
    std::optional<Workspace::RunningApplication> started;
    std::optional<foundation::Error> error;
    bool called = false;
    auto open = [&](bool activates) {
        // Reset for each attempt; otherwise the second one would pass on the first one's callback.
        called = false;
        Workspace::openURL(*target, app, activates, [&](const auto &running, const auto &err) {
            called = true;
            started = running;
            error = err;
        });
    };
    open(false);
    // Checked without waiting: the callback has already run when openURL returns. Only the
    // program's own record of its launch has to be polled for.
    ASSERT_TRUE(called);
    EXPECT_FALSE(error);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->bundleIdentifier, "tg-ws-open.desktop");
    EXPECT_TRUE(Workspace::activatedApplicationsForTesting().empty());
    ASSERT_TRUE(eventually([&] { return apps->launches("tg-ws-open.desktop").size() == 1; }));
    EXPECT_EQ(apps->launches("tg-ws-open.desktop")[0], std::vector<std::string>{target->string()});

    // A desktop file that went away opens nothing and says so.
    apps->remove("tg-ws-open.desktop");
    // app is still the description read before the removal, so the missing file has to be noticed
    // while opening. Activation is asked for this time, yet none is recorded because nothing
    // started.
    open(true);
    EXPECT_TRUE(called);
    EXPECT_FALSE(started);
    EXPECT_TRUE(error);
    EXPECT_TRUE(Workspace::activatedApplicationsForTesting().empty());
}

TEST_F(WorkspaceApplicationsTest, BookmarkResolvesWhileTheDesktopFileExists) {
    auto path = apps->add("tg-ws-mark.desktop", {"vnc"});
    auto app = Workspace::applicationAtPath(path);
    ASSERT_TRUE(app);
    const std::string bookmark = Workspace::bookmarkForApplication(*app);
    // The bookmark is just the file's path in base64 and holds no copy of the entry, which is why
    // it stops resolving once the file is removed.
    EXPECT_EQ(bookmark, foundation::base64Encode(std::string_view(path)));
    // Starts true, so the false expected below must have been written by the call.
    bool stale = true;
    auto resolved = Workspace::applicationForBookmark(bookmark, &stale);
    ASSERT_TRUE(resolved);
    EXPECT_FALSE(stale);
    EXPECT_EQ(resolved->path, path);
    EXPECT_EQ(resolved->bundleIdentifier, "tg-ws-mark.desktop");

    // Among these are text that is not base64, a path that is not absolute, and an absolute path
    // that exists but is a folder.
    for (const std::string &bad : {std::string("not base64!"), foundation::base64Encode(std::string_view("relative/x.desktop")),
                                  foundation::base64Encode(std::string_view("/etc")), std::string()})
        EXPECT_FALSE(Workspace::applicationForBookmark(bad)) << bad;
    apps->remove("tg-ws-mark.desktop");
    EXPECT_FALSE(Workspace::applicationForBookmark(bookmark));
}

}  // namespace

namespace {

TEST_F(WorkspaceApplicationsTest, IconIsTheEntrysPNGFileOrTheThemesFileOfItsName) {
    // XDG_DATA_HOME has to be set at this point, since a path cannot be built from a null pointer.
    const std::filesystem::path data = std::getenv("XDG_DATA_HOME");
    const auto themed = data / "icons/hicolor/48x48/apps/tg-ws-themed.png";
    const auto own = data / "tg-ws-own-icon.png";
    std::filesystem::create_directories(themed.parent_path());
    // A few bytes are enough, as only the paths of the icons are compared below.
    for (const auto &path : {themed, own}) std::ofstream(path) << "\x89PNG\r\n";
    apps->add("tg-ws-themed.desktop", {"vnc"}, {{"Icon=tg-ws-themed"}, {}});
    apps->add("tg-ws-own.desktop", {"vnc"}, {{"Icon=" + own.string()}, {}});
    // An icon that cannot be found does not disqualify the entry: it still counts as installed and
    // its iconPath is empty.
    apps->add("tg-ws-iconless.desktop", {"vnc"}, {{"Icon=tg-ws-not-in-any-theme"}, {}});
    ASSERT_TRUE(eventually([&] { return installed("tg-ws-themed.desktop") && installed("tg-ws-own.desktop") && installed("tg-ws-iconless.desktop"); }));
    EXPECT_EQ(Workspace::applicationForBundleIdentifier("tg-ws-themed.desktop")->iconPath, themed.string());
    EXPECT_EQ(Workspace::applicationForBundleIdentifier("tg-ws-own.desktop")->iconPath, own.string());
    EXPECT_EQ(Workspace::applicationForBundleIdentifier("tg-ws-iconless.desktop")->iconPath, "");
    std::filesystem::remove_all(data / "icons");
    std::filesystem::remove(own);
}

}  // namespace
