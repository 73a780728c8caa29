// The workspace's file requests against the real desktop plumbing: a default application found
// through mimeapps.list, GIO's Trash in the temp home, shared-mime-info's content types, and a
// file manager of the test's own on a private session bus.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/system/Workspace.h"
#include "support/FakeBusService.h"
#include "support/FakeDesktopApplications.h"
#include "support/PrivateBusFixture.h"

using sys::Workspace;
namespace fs = std::filesystem;

namespace {

// The signature must stay in step with the handler in the reveal test: one "as" and one "s" going
// in are what its "(as&s)" format unpacks.
constexpr const char *kFileManagerXML = R"(<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup" direction="in"/></method>
</interface></node>)";

// The run's temp home (TestMain): GIO reads the XDG folders once per process.
std::string env(const char *name) { return std::getenv(name) ? std::getenv(name) : ""; }

// The request record is static in Workspace, so it is cleared before and after each test;
// otherwise back() could return a request left by another one.
class WorkspaceFilesPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(folder);
        // Requests are recorded from here on (the program itself records none).
        Workspace::clearFileRequestsForTesting();
    }
    void TearDown() override {
        Workspace::clearFileRequestsForTesting();
        fs::remove_all(folder);
    }
    // The stream is a temporary, so it is flushed and closed at the end of its statement, before
    // the path is returned.
    std::string write(const std::string &name, const std::string &text = "x") {
        const std::string path = folder + "/" + name;
        std::ofstream(path) << text;
        return path;
    }
    const std::string folder = env("HOME") + "/workspace-files";
};

TEST_F(WorkspaceFilesPeerTest, OpenHandsTheFileToItsDefaultApplicationAsOneArgument) {
    testsupport::FakeDesktopApplications apps;
    apps.add("viewer.desktop", {}, {.extraLines = {"MimeType=text/plain;"}, .exec = {}});
    const std::string mimeapps = env("XDG_CONFIG_HOME") + "/mimeapps.list";
    // The test writes this file and its guard deletes it, so a file that was already there would
    // be lost.
    ASSERT_FALSE(fs::exists(mimeapps));
    std::ofstream(mimeapps) << "[Default Applications]\ntext/plain=viewer.desktop\n";
    // Runs on each way out, a failed ASSERT included, so the default application set here does not
    // leak into later tests.
    struct Remove {
        std::string path;
        ~Remove() { fs::remove(path); }
    } removeMimeapps{mimeapps};
    // A name a shell would split and expand.
    const std::string path = write("a b; $(touch pwned) *.txt");
    // Each poll sends the open request again until a launch has been seen. There can thus be
    // several launches and several records, which is why the checks below use front() and back()
    // and not counts.
    ASSERT_TRUE(testsupport::eventually([&] { return Workspace::openFile(path) && !apps.launches("viewer.desktop").empty(); }, 20));
    auto launch = apps.launches("viewer.desktop").front();
    // One argument shows that the spaces, ";", "$(...)" and "*" in the name were neither split nor
    // expanded.
    ASSERT_EQ(launch.size(), 1u);
    // The path itself or its file URI, whole.
    gchar *fromURI = g_filename_from_uri(launch[0].c_str(), nullptr, nullptr);
    // g_filename_from_uri gives null for a string that is not a file URI, and then the argument is
    // taken as a plain path. The copy is made before g_free, which accepts null.
    const std::string received = fromURI ? fromURI : launch[0];
    g_free(fromURI);
    EXPECT_EQ(received, path);
    EXPECT_EQ(Workspace::fileRequestsForTesting().back(), (Workspace::FileRequest{"open", {path}}));
}

TEST_F(WorkspaceFilesPeerTest, TrashMovesIntoTheUsersTrashAndReportsAMissingFile) {
    const std::string path = write("old.log", "bytes");
    auto moved = Workspace::moveToTrash(path);
    // nullopt means success. The message after << is evaluated only when the check fails, so moved
    // is dereferenced only when it holds an error.
    EXPECT_EQ(moved, std::nullopt) << moved->localizedDescription();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::exists(env("XDG_DATA_HOME") + "/Trash/files/old.log"));
    // The same path again, now gone: the failure must come back as an errno value.
    auto error = Workspace::moveToTrash(path);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ENOENT);
    // Recording only: nothing moves.
    Workspace::setPerformsFileRequestsForTesting(false);
    const std::string kept = write("kept.txt");
    EXPECT_EQ(Workspace::moveToTrash(kept), std::nullopt);
    // The switch is static, so it goes back on before the last checks; left off, later tests would
    // record requests without performing them.
    Workspace::setPerformsFileRequestsForTesting(true);
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_EQ(Workspace::fileRequestsForTesting().back(), (Workspace::FileRequest{"trash", {kept}}));
}

TEST_F(WorkspaceFilesPeerTest, ContentTypesComeFromTheExtension) {
    struct Case {
        const char *name;
        const char *type;
    } cases[] = {{"notes.txt", "text/plain"}, {"photo.PNG", "image/png"}, {"archive.tar.gz", "application/x-compressed-tar"},
                 {"blob", "application/octet-stream"}, {"data.unknownext", "application/octet-stream"}};
    // No such files exist, so the name alone decides. "photo.PNG" shows that case is ignored, and
    // "archive.tar.gz" that the double extension wins over plain "gz"; a missing or unknown
    // extension falls back to application/octet-stream.
    for (const auto &c : cases) EXPECT_EQ(Workspace::contentTypeForFileName(c.name), c.type) << c.name;
    auto icons = Workspace::iconNamesForContentType("image/png");
    ASSERT_FALSE(icons.empty());
    EXPECT_EQ(icons.front(), "image-png");
    EXPECT_FALSE(Workspace::iconNamesForContentType(sys::kContentTypeDirectory).empty());
}

TEST_F(WorkspaceFilesPeerTest, RevealAsksTheFileManagerOnTheSessionBus) {
    testsupport::PrivateBusFixture bus;
    ASSERT_TRUE(bus.start());
    std::mutex lock;
    std::vector<std::string> shown;
    // The handler and the test both use shown, so each takes lock first.
    testsupport::FakeBusService manager(bus.address(), kFileManagerXML, "/org/freedesktop/FileManager1",
                                        [&](const std::string &, GVariant *parameters, GDBusMethodInvocation *invocation) {
                                            GVariantIter *uris = nullptr;
                                            const gchar *startup = nullptr;
                                            // "as" yields an iterator that must be freed, while
                                            // "&s" only borrows a string inside parameters;
                                            // emplace_back copies each URI before parameters goes
                                            // away.
                                            g_variant_get(parameters, "(as&s)", &uris, &startup);
                                            const gchar *uri = nullptr;
                                            std::lock_guard guard(lock);
                                            while (g_variant_iter_next(uris, "&s", &uri)) shown.emplace_back(uri);
                                            g_variant_iter_free(uris);
                                            // The null value sends an empty reply; without a reply
                                            // the caller would wait until its call times out.
                                            g_dbus_method_invocation_return_value(invocation, nullptr);
                                        });
    // The name must be owned before the reveal, or the call would find no file manager on this
    // bus.
    ASSERT_TRUE(manager.own("org.freedesktop.FileManager1"));
    const std::string path = write("report 1.txt");
    Workspace::revealFiles({path});
    ASSERT_TRUE(testsupport::eventually([&] {
        std::lock_guard guard(lock);
        return !shown.empty();
    }, 20));
    std::lock_guard guard(lock);
    // The space in "report 1.txt" arrives as %20. The folder is inserted unescaped, so the temp
    // home's path must hold no character that a URI escapes.
    EXPECT_EQ(shown, (std::vector<std::string>{"file://" + folder + "/report%201.txt"}));
}

}  // namespace
