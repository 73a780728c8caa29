#pragma once
// A private temp folder that stands in for the user's home: HOME and the XDG folders point into
// it for the lifetime of the object (or of a test using TempHomeTest) and are restored afterwards.
// Also small helpers for tests that start real programs.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

class TempHome {
public:
    // Creates the folder (0700) with home/, data/, config/, cache/ and runtime/ inside and
    // points HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and XDG_RUNTIME_DIR at them;
    // DBUS_SESSION_BUS_ADDRESS is unset, so nothing reaches the user's session bus.
    TempHome();
    // Restores the variables as they were and removes the folder with everything in it.
    ~TempHome();
    TempHome(const TempHome &) = delete;
    TempHome &operator=(const TempHome &) = delete;

    // The temp folder itself (scratch files can go here too).
    const std::string &root() const { return root_; }
    // $HOME
    std::string home() const { return root_ + "/home"; }
    // $XDG_DATA_HOME
    std::string dataHome() const { return root_ + "/data"; }
    // $XDG_CONFIG_HOME
    std::string configHome() const { return root_ + "/config"; }
    // $XDG_CACHE_HOME
    std::string cacheHome() const { return root_ + "/cache"; }
    // $XDG_RUNTIME_DIR
    std::string runtimeDir() const { return root_ + "/runtime"; }
    // Writes contents to root()/relativePath (creating folders) and returns the full path.
    std::string writeFile(const std::string &relativePath, const std::string &contents, int mode = 0644) const;

private:
    std::string root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A test fixture that gives every test its own TempHome.
class TempHomeTest : public ::testing::Test {
protected:
    void SetUp() override { home_.emplace(); }
    void TearDown() override { home_.reset(); }
    TempHome &tempHome() { return *home_; }

private:
    std::optional<TempHome> home_;
};

// Removes a temp folder with everything in it, opening read-only folders and trying again when a
// first pass left something; false (test failed, naming the folder) when it stays.
bool removeTemporaryTree(const std::string &path);

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and released).
std::uint16_t freeTCPPort();
// A UDP port on 127.0.0.1 that was free a moment ago.
std::uint16_t freeUDPPort();

// The full path of program, looked up in PATH and then /usr/sbin and /sbin. When it is missing
// the current test FAILS (it is not skipped) with a message naming the Debian package to install,
// and the result is empty; use REQUIRE_PROGRAM to stop the test there.
std::string requireProgram(const std::string &name, const std::string &debianPackage);

}  // namespace testsupport

// Declares std::string var with the program's path, or fails the test and returns from the
// current (void) function when it is missing.
#define REQUIRE_PROGRAM(var, name, debianPackage)                                \
    std::string var = ::testsupport::requireProgram((name), (debianPackage));    \
    if (var.empty())                                                             \
    return
