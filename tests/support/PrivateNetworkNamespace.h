#pragma once
// Tests against the real kernel's network (nftables, TPROXY, routes) in a private network
// namespace: a wrapper test runs this test executable again under `unshare -n -m` (a network and a mount
// namespace of its own) with the tests a filter names, which skip anywhere else, and checks that the machine's own ruleset is as it was.
// Header-only: the suites that use it link gtest and foundation themselves.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Process.h"
#include "support/HelperProcess.h"

namespace testsupport {

// The path of a system program, or empty.
inline std::string systemProgram(const std::string &name) {
    for (const char *dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
        if (::access((dir + name).c_str(), X_OK) == 0) return dir + name;
    return {};
}

// The machine's ruleset as text (with nft's exit status), to compare before and after.
inline std::string hostRuleset() {
    auto r = foundation::runProcess(systemProgram("nft"), {"list", "ruleset"}, std::nullopt, 20);
    return r ? r->standardOutput + "|" + std::to_string(r->exitStatus) : "unreadable";
}

// Whether path and every folder above it belong to root and no one else can write them: where
// root trusts a program as it trusts an installed one.
inline bool ownedByRootAloneUpwards(const std::string &path) {
    for (std::filesystem::path p = path; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) return false;
        if (p == p.root_path()) break;
    }
    return true;
}

// A folder of the machine that a tmpfs of a private mount namespace may cover: it exists, only
// root can change it or a folder above it, and no test mounts over it (they use /mnt). Empty
// when there is none.
inline std::string rootOwnedMountPoint() {
    for (const char *folder : {"/srv", "/opt", "/media", "/var/opt"}) {
        std::error_code ec;
        if (std::filesystem::is_directory(folder, ec) && ownedByRootAloneUpwards(folder)) return folder;
    }
    return {};
}

// The command that runs this test program, with arguments, in a new network and mount namespace.
// With rootOwnedPrograms the namespace first covers a root-owned folder (rootOwnedMountPoint())
// with a tmpfs of its own and runs a copy of this program and of the staged tree there, in the
// build tree's layout (<folder>/tallowgate-tests/build/tests and .../build/stage), so that the
// staged programs are root's alone wherever the clone lies (/tmp, a user's home): the broker
// trusts a helper only there, as it would an installed one, and another account can run them.
// The application (bin/tallowgate, the largest program) is left out: these tests stand this
// program in for it.
inline std::vector<std::string> privateNamespaceCommand(const std::string &unshare, const std::vector<std::string> &arguments,
                                                         bool rootOwnedPrograms) {
    const std::string self = selfExecutable();
    const std::string folder = rootOwnedPrograms ? rootOwnedMountPoint() : std::string();
    std::vector<std::string> command{unshare, "-n", "-m"};
    if (folder.empty()) {
        command.push_back(self);
    } else {
        // Copied by root with umask 022: every file and folder root's, writable by root alone.
        static const char *const script =
            "set -eu\n"
            "umask 022\n"
            "folder=$1 stage=$2 self=$3\n"
            "shift 3\n"
            "mount -t tmpfs -o mode=0755 tallowgate-test-programs \"$folder\"\n"
            "build=$folder/tallowgate-tests/build\n"
            "mkdir -p \"$build/tests\" \"$build/stage/bin\"\n"
            "for part in lib libexec share; do\n"
            "  if [ -e \"$stage/$part\" ]; then cp -R \"$stage/$part\" \"$build/stage/\"; fi\n"
            "done\n"
            "for program in \"$stage\"/bin/*; do\n"
            "  if [ \"${program##*/}\" != tallowgate ]; then cp \"$program\" \"$build/stage/bin/\"; fi\n"
            "done\n"
            "cp \"$self\" \"$build/tests/\"\n"
            "exec \"$build/tests/${self##*/}\" \"$@\"\n";
        command.insert(command.end(), {"/bin/sh", "-c", script, "sh", folder, foundation::Bundle::main().prefix(), self});
    }
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

// Runs the tests that filter names in a private network namespace, with insideVariable set in
// their environment, and checks that all ran and passed and that the machine's own rules are as
// they were. Skips without root or nf_tables, and inside the namespace itself. Call from a TEST.
// rootOwnedPrograms: run them from a root-owned copy (privateNamespaceCommand).
inline void runTestsInPrivateNetworkNamespace(const std::string &filter, const char *insideVariable, int seconds,
                                              bool rootOwnedPrograms = false) {
    if (std::getenv(insideVariable)) GTEST_SKIP() << "this is the namespace run itself";
    if (::geteuid() != 0) GTEST_SKIP() << "a private network namespace and nftables need root";
    const std::string nft = systemProgram("nft"), unshare = systemProgram("unshare");
    if (nft.empty()) GTEST_SKIP() << "nft is not installed (Debian package nftables)";
    ASSERT_FALSE(unshare.empty());
    auto probe = foundation::runProcess(unshare, {"-n", nft, "add", "table", "inet", "tallowgate_probe"}, std::nullopt, 20);
    if (!probe || probe->exitStatus != 0)
        GTEST_SKIP() << "no private network namespace with nf_tables here: " << (probe ? probe->standardError : std::string("unshare failed"));
    if (rootOwnedPrograms && rootOwnedMountPoint().empty())
        FAIL() << "no folder owned by root alone (/srv, /opt, /media or /var/opt) to hold this program's root-owned copy";
    const std::string before = hostRuleset();
    foundation::Environment environment;
    for (char **e = environ; *e; ++e) {
        std::string entry = *e;
        size_t eq = entry.find('=');
        if (eq != std::string::npos) environment[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    environment[insideVariable] = "1";
    auto command = privateNamespaceCommand(unshare, {"--gtest_filter=" + filter}, rootOwnedPrograms);
    auto run = foundation::runProcess(command[0], std::vector<std::string>(command.begin() + 1, command.end()), environment, seconds);
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run->exitStatus, 0) << run->standardOutput << run->standardError;
    EXPECT_NE(run->standardOutput.find("[  PASSED  ]"), std::string::npos) << run->standardOutput;
    EXPECT_EQ(run->standardOutput.find("[  SKIPPED ]"), std::string::npos) << run->standardOutput;
    EXPECT_EQ(hostRuleset(), before);
}

}  // namespace testsupport
