/*
 * Checks how Bundle finds the program's folders, resources and version data from an installation
 * prefix. The prefix comes from the setter, else from TALLOWGATE_PREFIX, else from where the
 * executable sits. The first two are state of the whole process, so tests that change them must
 * put them back. Discovery cannot be seen from inside this executable, so one test copies it into
 * several folders and runs each copy as a child, which executes the probe test and prints the
 * prefix it found. The last test covers reading the bundle from threads while the process exits.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>
#include <unistd.h>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/PropertyList.h"
#include "support/TempHome.h"

using namespace foundation;

namespace {

// Resets the main bundle's override when a test ends.
struct PrefixOverride {
    // The destructor clears the override and does not bring back an earlier one, so two of these
    // must not be nested.
    explicit PrefixOverride(const std::string &prefix) { Bundle::setMainPrefix(prefix); }
    ~PrefixOverride() { Bundle::setMainPrefix({}); }
};

}  // namespace

// Run as a child by the discovery test below: prints what the copied program found.
TEST(BundleProbe, PrintsDiscoveredPrefix) {
    // An ordinary run of all tests reaches this one too; without the variable there is no parent
    // to read the output.
    if (!std::getenv("TALLOWGATE_BUNDLE_PROBE"))
        GTEST_SKIP() << "only meaningful when started by BundleTest";
    // The line end is part of what the parent searches for, so a longer path that merely starts
    // with the expected prefix does not match.
    std::cout << "PREFIX=" << Bundle::main().prefix() << "\n" << std::flush;
}

// Gives each test a temporary root, under which the prefixes below are built.
class BundleTest : public testsupport::TempHomeTest {};

TEST_F(BundleTest, LayoutUnderAnOverriddenPrefix) {
    std::string prefix = tempHome().root() + "/prefix";
    // Resources are looked up on disk, so these files must exist. The bin, libexec and lib paths
    // below are expected although nothing here creates them: they are put together from the prefix
    // alone.
    tempHome().writeFile("prefix/share/tallowgate/ssh_manager.exp", "spawn ssh\n");
    tempHome().writeFile("prefix/share/tallowgate/Localization/en.json", "{}");
    PrefixOverride o(prefix);

    Bundle b = Bundle::main();
    EXPECT_EQ(b.bundleIdentifier(), "net.quillmoor.tallowgate");
    EXPECT_EQ(b.prefix(), prefix);
    EXPECT_EQ(b.resourcePath(), prefix + "/share/tallowgate");
    EXPECT_EQ(b.binPath(), prefix + "/bin");
    EXPECT_EQ(b.helperPath("tallowgate-guardian"), prefix + "/libexec/tallowgate/tallowgate-guardian");
    EXPECT_EQ(b.libraryPath(), prefix + "/lib/tallowgate");
    EXPECT_EQ(b.extensionsPath(), prefix + "/lib/tallowgate/extensions");
    EXPECT_EQ(b.pathForResource("ssh_manager", "exp"), prefix + "/share/tallowgate/ssh_manager.exp");
    // The extension may be part of the name or given separately; both forms lead to the same file.
    EXPECT_EQ(b.pathForResource("ssh_manager.exp", ""), prefix + "/share/tallowgate/ssh_manager.exp");
    EXPECT_EQ(b.pathForResource("en", "json", "Localization"), prefix + "/share/tallowgate/Localization/en.json");
    EXPECT_EQ(b.pathForResource("missing", "exp"), "");
    EXPECT_EQ(b.pathForResource("Localization", ""), "");  // a folder is not a resource file
    EXPECT_EQ(b.pathForResource("../../../etc/passwd", ""), "");
    // readlink adds no terminating zero. The zeroed buffer and the size less one make sure there
    // is one.
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // The override moves the prefix but not the executable, which stays the program that is really
    // running.
    EXPECT_EQ(b.executablePath(), self);
}

TEST_F(BundleTest, EnvironmentVariableSetsThePrefixAndTheSetterWins) {
    std::string fromEnv = tempHome().root() + "/env-prefix";
    const char *old = std::getenv("TALLOWGATE_PREFIX");
    // Copied, because the pointer from getenv may no longer be valid once setenv has changed the
    // variable.
    std::string saved = old ? old : "";
    ::setenv("TALLOWGATE_PREFIX", fromEnv.c_str(), 1);
    // The variable is set while the process runs and takes effect at once, so main() must not hold
    // on to a prefix it found earlier.
    EXPECT_EQ(Bundle::main().prefix(), fromEnv);
    {
        PrefixOverride o(tempHome().root() + "/set");
        EXPECT_EQ(Bundle::main().prefix(), tempHome().root() + "/set");
    }
    // With the setter's value cleared, the variable counts again.
    EXPECT_EQ(Bundle::main().prefix(), fromEnv);
    // A variable that was not set before is removed and not left behind empty, so later tests and
    // child processes see the environment as it was.
    old ? ::setenv("TALLOWGATE_PREFIX", saved.c_str(), 1) : ::unsetenv("TALLOWGATE_PREFIX");
}

TEST_F(BundleTest, InfoDictionaryFromInfoPlistWithFallbacks) {
    std::string prefix = tempHome().root() + "/with-info";
    ASSERT_TRUE(std::filesystem::create_directories(prefix + "/share/tallowgate"));
    // Identifier and name are left out on purpose: the last two checks get them from the
    // fallbacks, while both versions come from the file.
    Dictionary info{{"CFBundleShortVersionString", "2.5.1"}, {"CFBundleVersion", "2501"}};
    ASSERT_TRUE(writePropertyListFile(prefix + "/share/tallowgate/Info.plist", Value(info)).ok());
    PrefixOverride o(prefix);
    Bundle b = Bundle::main();
    EXPECT_EQ(b.shortVersion(), "2.5.1");
    EXPECT_EQ(b.version(), "2501");
    EXPECT_EQ(b.infoDictionary().string("CFBundleIdentifier"), "net.quillmoor.tallowgate");
    EXPECT_EQ(b.infoDictionary().string("CFBundleName"), "Tallowgate");
}

TEST_F(BundleTest, ExtensionBundleLivesUnderTheExtensionsFolder) {
    std::string prefix = tempHome().root() + "/ext-prefix";
    // The identifier is also the folder's name, and this is how the bundle is found.
    const std::string id = "net.quillmoor.tallowgate.transparent-proxy";
    std::string folder = prefix + "/lib/tallowgate/extensions/" + id;
    ASSERT_TRUE(std::filesystem::create_directories(folder));
    // Has no CFBundleIdentifier, so the identifier checked below can only come from the id that
    // was asked for.
    Dictionary info{{"CFBundleExecutable", "tallowgate-proxy-extension"},
                    {"CFBundleShortVersionString", "1.2"},
                    {"CFBundleVersion", "12"}};
    ASSERT_TRUE(writePropertyListFile(folder + "/Info.plist", Value(info)).ok());
    PrefixOverride o(prefix);
    Bundle ext = Bundle::extension(id);
    EXPECT_EQ(ext.bundlePath(), folder);
    EXPECT_EQ(ext.bundleIdentifier(), id);
    EXPECT_EQ(ext.executablePath(), folder + "/tallowgate-proxy-extension");
    EXPECT_EQ(ext.shortVersion(), "1.2");
    EXPECT_EQ(ext.version(), "12");
    // An id is one folder name. Joined to the extensions folder, this one would lead to
    // <prefix>/lib/bin, outside it.
    EXPECT_EQ(Bundle::extension("../../bin").bundlePath(), "");
}

TEST_F(BundleTest, PrefixIsDiscoveredFromWhereTheProgramSits) {
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    std::string prefix = tempHome().root() + "/installed";
    // The folders lie one, two and four levels below the prefix, so going up a fixed number of
    // levels would not find it for each of them.
    struct Case { std::string folder; } cases[] = {
        {prefix + "/bin"},
        {prefix + "/libexec/tallowgate"},
        {prefix + "/lib/tallowgate/extensions/net.quillmoor.tallowgate.transparent-proxy"},
    };
    for (const auto &c : cases) {
        std::filesystem::create_directories(c.folder);
        std::string copy = c.folder + "/probe";
        // A real copy is needed: /proc/self/exe resolves symbolic links, so a link would report
        // the original place.
        std::filesystem::copy_file(self, copy, std::filesystem::copy_options::overwrite_existing);
        // The filter limits the child to the probe; without it the copy would run this test again.
        // The environment given here names no TALLOWGATE_PREFIX, which would take the place of
        // discovery.
        auto r = runProcess(copy, {"--gtest_filter=BundleProbe.PrintsDiscoveredPrefix"},
                            Environment{{"TALLOWGATE_BUNDLE_PROBE", "1"}, {"HOME", tempHome().home()}}, 60);
        ASSERT_TRUE(r.ok()) << r.error().localizedDescription();
        EXPECT_NE(r->standardOutput.find("PREFIX=" + prefix + "\n"), std::string::npos)
            << c.folder << ":\n" << r->standardOutput << r->standardError;
        std::filesystem::remove(copy);
    }

    // A build tree: a program in <build>/tests finds <build>/stage.
    std::string build = tempHome().root() + "/build";
    std::filesystem::create_directories(build + "/tests");
    // Here the expected prefix is not a parent of the program's folder but the stage folder beside
    // it.
    std::filesystem::create_directories(build + "/stage/share/tallowgate");
    std::filesystem::copy_file(self, build + "/tests/probe");
    auto r = runProcess(build + "/tests/probe", {"--gtest_filter=BundleProbe.PrintsDiscoveredPrefix"},
                        Environment{{"TALLOWGATE_BUNDLE_PROBE", "1"}, {"HOME", tempHome().home()}}, 60);
    ASSERT_TRUE(r.ok());
    EXPECT_NE(r->standardOutput.find("PREFIX=" + build + "/stage\n"), std::string::npos) << r->standardOutput;
}

// Exit runs the static destructors while detached worker threads (a broker request, a log
// writer) may still ask for the main bundle: what they read must still be there. The sanitizer
// build reports a read of freed memory here; any build may crash on it.
TEST(BundleExitTest, WorkerThreadsStillReadTheMainBundleWhileTheProcessExits) {
    // The block runs in a child process, so its exit does not end the test run. The bundle is read
    // once before the threads start, and the 20 ms pause lets them get into their loops before the
    // exit begins.
    EXPECT_EXIT(
        {
            foundation::Bundle::main().infoDictionary();
            for (int i = 0; i < 4; ++i)
                std::thread([] {
                    // The threads have no end of their own: they must still be reading while the
                    // destructors run.
                    for (;;) {
                        auto bundle = foundation::Bundle::main();
                        (void)bundle.infoDictionary();
                    }
                }).detach();
            usleep(20000);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
