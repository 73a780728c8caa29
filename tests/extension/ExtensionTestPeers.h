#pragma once
// Peer programs the extension tests start: the test executable itself, run with a first
// argument that selects a role.

#include <optional>
#include <string>

namespace exttest {

// "--owner-server <directory>": runs an owner liveness server (the application's side) in
// directory and prints its endpoint on a line; runs until killed.
inline constexpr const char *kOwnerServerMode = "--owner-server";

// Runs the role selected by argv and returns its exit status; nothing for a normal test run.
std::optional<int> runPeerModeIfRequested(int argc, char **argv);

// This executable's path.
std::string selfExecutable();

}  // namespace exttest
