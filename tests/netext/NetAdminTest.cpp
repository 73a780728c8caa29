// The root helper refuses what it is not for, before it touches anything. (What it does as root
// runs in a private network namespace: tests/extension/InterceptionPeerTest.cpp.)

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Process.h"
#include "platform/netext/Broker.h"
#include "platform/netext/NetAdmin.h"
#include "platform/netext/NetworkTypes.h"
#include "platform/netext/SystemExtension.h"
#include "platform/netext/Wire.h"
#include "support/FileContents.h"
#include "support/TempHome.h"

namespace {

struct Case {
    bool asNobody;  // run as the unprivileged user "nobody" (only possible for root)
    std::vector<std::string> arguments;
    int status;
};

TEST(NetAdminTest, RefusesOtherUsersUnknownCommandsAndVariablesItDoesNotPassOn) {
    const std::string helper = foundation::Bundle::main().helperPath(netext::kNetAdminExecutableName);
    ASSERT_EQ(::access(helper.c_str(), X_OK), 0) << helper;
    const Case cases[] = {
        {false, {}, 64},
        {false, {"install"}, 64},
        {false, {"remove", "extra"}, 64},
        // Only the variables the extension needs: PATH or LD_PRELOAD would choose its programs.
        {false, {"run-extension", "--env", "LD_PRELOAD=/tmp/x.so"}, 64},
        {false, {"run-extension", "--env", "PATH=/tmp"}, 64},
        {false, {"run-extension", "--env"}, 64},
        {false, {"run-extension", "/bin/sh"}, 64},
        {true, {"run-extension"}, 77},
        {true, {"remove"}, 77},
        {true, {"grant"}, 77},
        {true, {"revoke"}, 77},
    };
    for (const auto &c : cases) {
        if (c.asNobody && ::geteuid() != 0) continue;
        std::vector<std::string> args = c.arguments;
        std::string program = helper;
        if (c.asNobody) {
            args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", helper});
            program = "/usr/bin/setpriv";
        }
        auto r = foundation::runProcess(program, args, std::nullopt, 20);
        ASSERT_TRUE(r.ok());
        std::string shown;
        for (auto &a : c.arguments) shown += a + " ";
        EXPECT_EQ(r->exitStatus, c.status) << shown << (c.asNobody ? "(as nobody) " : "") << r->standardError;
    }
}

}  // namespace

namespace {

// What pkexec's end means for the user: each way it fails has its own reason (and words).
TEST(NetAdminTest, EachWayPkexecFailsHasItsOwnReason) {
    namespace why = netext::interception_reason;
    struct PkexecCase {
        int status;
        std::string output;
        std::string reason, detail;
    };
    const PkexecCase cases[] = {
        {126, "Error executing command as another user: Request dismissed\n", why::kCancelled, ""},
        {127, "Error executing command as another user: Not authorized\n\nThis incident has been reported.\n", why::kRefused, ""},
        {127, "Error executing command as another user: No authentication agent found.\n", why::kNoAgent, ""},
        {127,
         "Error creating textual authentication agent: Error opening current controlling terminal for the process (`/dev/tty'): "
         "No such device or address\n",
         why::kNoAgent, ""},
        {127,
         "Error checking for authorization net.quillmoor.tallowgate.netadmin: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: "
         "The name org.freedesktop.PolicyKit1 was not provided by any .service files\n",
         why::kNoPolkit,
         "Error checking for authorization net.quillmoor.tallowgate.netadmin: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: "
         "The name org.freedesktop.PolicyKit1 was not provided by any .service files"},
        {1, "pkexec must be setuid root\n", why::kPkexecFailed, "status 1: pkexec must be setuid root"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.output);
        foundation::Error e = netext::pkexecFailureError(c.status, c.output);
        EXPECT_EQ(e.domain, netext::kSystemExtensionErrorDomain);
        EXPECT_EQ(e.userInfo.string(netext::kInterceptionReasonKey), c.reason);
        EXPECT_EQ(e.userInfo.string(netext::kInterceptionDetailKey), c.detail);
        EXPECT_EQ(e.localizedDescription().rfind("Interception was not approved: ", 0), 0u) << e.localizedDescription();
        // The reason survives the way to the application.
        EXPECT_EQ(netext::wire::errorFromDictionary(netext::wire::errorDictionary(e)), e);
    }
}

// `cmake --install` with DESTDIR lays out the programs as the staged tree does, the polkit
// action naming the helper where this prefix puts it, the desktop entry and the icon.
TEST(NetAdminTest, TheInstallPutsTheHelperAndItsPolicyWhereTheyBelong) {
    testsupport::TempHome home;
    const std::string destdir = home.root() + "/dest", prefix = "/opt/tallowgate-test";
    foundation::Environment environment{{"DESTDIR", destdir}, {"PATH", "/usr/bin:/bin"}};
    auto installed = foundation::runProcess(CMAKE_PROGRAM, {"--install", TALLOWGATE_BUILD_DIR, "--prefix", prefix}, environment, 120);
    ASSERT_TRUE(installed.ok());
    ASSERT_EQ(installed->exitStatus, 0) << installed->standardError;
    const std::string root = destdir + prefix;
    for (const char *file : {"/bin/tallowgate", "/bin/tgcli", "/libexec/tallowgate/tallowgate-netext-broker",
                             "/libexec/tallowgate/tallowgate-netadmin",
                             "/lib/tallowgate/extensions/net.quillmoor.tallowgate.transparent-proxy/tallowgate-proxy-extension"})
        EXPECT_EQ(::access((root + file).c_str(), X_OK), 0) << file;
    for (const char *file : {"/lib/tallowgate/extensions/net.quillmoor.tallowgate.transparent-proxy/Info.plist",
                             "/share/tallowgate/localization/en.json", "/share/icons/hicolor/256x256/apps/net.quillmoor.tallowgate.png"})
        EXPECT_EQ(::access((root + file).c_str(), R_OK), 0) << file;
    // The action's exec.path is configured for the build's prefix (CMAKE_INSTALL_PREFIX), the
    // folder polkitd reads by TALLOWGATE_POLKIT_ACTIONS_DIR.
    std::string policy, desktop;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(destdir)) {
        if (entry.path().filename() == "net.quillmoor.tallowgate.netadmin.policy") policy = testsupport::readFile(entry.path());
        if (entry.path().filename() == "net.quillmoor.tallowgate.desktop") desktop = testsupport::readFile(entry.path());
    }
    EXPECT_NE(policy.find("<annotate key=\"org.freedesktop.policykit.exec.path\">/"), std::string::npos) << policy;
    EXPECT_NE(policy.find("/libexec/tallowgate/tallowgate-netadmin</annotate>"), std::string::npos) << policy;
    EXPECT_EQ(policy.find("@"), std::string::npos) << policy;
    EXPECT_NE(desktop.find("Icon=net.quillmoor.tallowgate\n"), std::string::npos) << desktop;
    EXPECT_NE(desktop.find("Exec=/"), std::string::npos) << desktop;
}

}  // namespace

namespace {

// The helper's revoke succeeds only when the user's rule file is gone: one that stays (here a
// folder in its place, which unlink cannot remove) fails the revoke, naming the file and why.
// As root in a mount namespace of its own, with a rules folder of its own.
TEST(NetAdminTest, ARevokeThatLeavesTheRuleFileFailsNamingItAndWhy) {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper's revoke runs as root (through pkexec for others)";
    ASSERT_TRUE(std::filesystem::is_directory("/etc/polkit-1/rules.d")) << "polkit's rules folder is missing (Debian package polkitd)";
    const std::string helper = foundation::Bundle::main().helperPath(netext::kNetAdminExecutableName);
    const std::string rule = netext::netAdminGrantRuleFile("root");
    const std::string script =
        "mount -t tmpfs tallowgate-test-rules /etc/polkit-1/rules.d || exit 99\n"
        "\"$0\" revoke 2>/dev/null; echo \"absent $?\"\n"
        "echo '// granted' > '" + rule + "'; \"$0\" revoke 2>/dev/null; echo \"present $?\"\n"
        "[ -e '" + rule + "' ] || echo gone\n"
        "mkdir -p '" + rule + "/kept'; \"$0\" revoke 2>&1; echo \"stays $?\"\n";
    auto run = foundation::runProcess("/usr/bin/unshare", {"-m", "--propagation", "private", "/bin/sh", "-c", script, helper},
                                      std::nullopt, 30);
    ASSERT_TRUE(run.ok());
    ASSERT_EQ(run->exitStatus, 0) << run->standardOutput << run->standardError;
    const std::string &said = run->standardOutput;
    EXPECT_NE(said.find("absent 0\n"), std::string::npos) << said;
    EXPECT_NE(said.find("present 0\ngone\n"), std::string::npos) << said;
    EXPECT_NE(said.find("cannot remove " + rule + ": Is a directory\nstays 1\n"), std::string::npos) << said;
    EXPECT_TRUE(std::filesystem::exists("/etc/polkit-1/rules.d")) << "the machine's rules folder was left as it was";
    EXPECT_FALSE(std::filesystem::exists(rule)) << "the test's files stayed in its own namespace";
}

}  // namespace
