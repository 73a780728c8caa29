#pragma once
// Peer programs the proxy configuration tests start: the test executable itself, run with a
// first argument that selects a role.

#include <optional>
#include <string>

#include "support/HelperProcess.h"

namespace proxytest {

// "--owner-server <directory>": runs an owner server and prints its endpoint on a line.
inline constexpr const char *kOwnerServerMode = "--owner-server";
// "--store-reader": prints what load() returns ("rules=<n> last=<id>") and whether an
// on-demand request for "p2" is visible ("autoConnect=yes").
inline constexpr const char *kStoreReaderMode = "--store-reader";
// Prints "matches=yes" or "matches=no": whether a name (the argument) is this machine's, as a
// process without a responder of its own (the extension) sees it.
inline constexpr const char *kComputerNameReaderMode = "--computer-name-reader";
// "--guardian-parent <own|other>": an owner that starts a guardian child for its own endpoint (or
// another process's), prints "p<guardian pid>" on a line and exits when its standard input ends.
inline constexpr const char *kGuardianParentMode = "--guardian-parent";
// Environment variable that selects the guardian's test double of the proxy preferences:
// "clean", "saveFails", "loadHangs", "unregistered" (the parent is not registered as the
// application), "failWatch" or "parentGone" (the parent is killed after its checks and before
// the watch).
inline constexpr const char *kGuardianScenarioVariable = "TALLOWGATE_TEST_GUARDIAN_SCENARIO";

// Runs the role selected by argv and returns its exit status; nothing for a normal test run.
std::optional<int> runPeerModeIfRequested(int argc, char **argv);

// This executable's path.
using testsupport::selfExecutable;

}  // namespace proxytest
