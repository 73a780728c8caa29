#pragma once
// The "app" mode of the test program: it stands in for the application in a child process.

#include <string>

namespace proxytest {

// The first argument that selects the mode: "--proxy-service-app <start|restore> <marker file>".
inline constexpr const char *kServiceAppArgument = "--proxy-service-app";

// Runs a proxy service that checks the extension, then starts the proxy ("start") or restores
// the running state of the last shutdown ("restore"). The marker file gets "running" once the
// status says so, or "error <description>"; then it waits to be killed. Returns the exit status.
int runServiceApp(const std::string &mode, const std::string &markerPath);

}  // namespace proxytest
