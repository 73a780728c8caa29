#pragma once
// Tests against the real kernel's network (nftables, TPROXY, routes) in a private network
// namespace: a wrapper test runs this test executable again under `unshare -n -m` (a network and a mount
// namespace of its own) with the tests a filter names, which skip anywhere else, and checks that the machine's own ruleset is as it was.
// Header-only: the suites that use it link gtest and foundation themselves.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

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

// Runs the tests that filter names in a private network namespace, with insideVariable set in
// their environment, and checks that all ran and passed and that the machine's own rules are as
// they were. Skips without root or nf_tables, and inside the namespace itself. Call from a TEST.
inline void runTestsInPrivateNetworkNamespace(const std::string &filter, const char *insideVariable, int seconds) {
    if (std::getenv(insideVariable)) GTEST_SKIP() << "this is the namespace run itself";
    if (::geteuid() != 0) GTEST_SKIP() << "a private network namespace and nftables need root";
    const std::string nft = systemProgram("nft"), unshare = systemProgram("unshare");
    if (nft.empty()) GTEST_SKIP() << "nft is not installed (Debian package nftables)";
    ASSERT_FALSE(unshare.empty());
    auto probe = foundation::runProcess(unshare, {"-n", nft, "add", "table", "inet", "tallowgate_probe"}, std::nullopt, 20);
    if (!probe || probe->exitStatus != 0)
        GTEST_SKIP() << "no private network namespace with nf_tables here: " << (probe ? probe->standardError : std::string("unshare failed"));
    const std::string before = hostRuleset();
    foundation::Environment environment;
    for (char **e = environ; *e; ++e) {
        std::string entry = *e;
        size_t eq = entry.find('=');
        if (eq != std::string::npos) environment[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    environment[insideVariable] = "1";
    auto run = foundation::runProcess(unshare, {"-n", "-m", selfExecutable(), "--gtest_filter=" + filter}, environment, seconds);
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run->exitStatus, 0) << run->standardOutput << run->standardError;
    EXPECT_NE(run->standardOutput.find("[  PASSED  ]"), std::string::npos) << run->standardOutput;
    EXPECT_EQ(run->standardOutput.find("[  SKIPPED ]"), std::string::npos) << run->standardOutput;
    EXPECT_EQ(hostRuleset(), before);
}

}  // namespace testsupport
