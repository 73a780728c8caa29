#pragma once
// What the log-fed pane benchmarks share: they run with logging prepared in a throw-away home
// (never the user's) under a manual clock, and remove that home afterwards.

#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "model/QMSLog.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/UserDefaults.h"

// Runs the registered benchmarks with HOME and the XDG data and config folders in a new folder
// /tmp/<prefix>-XXXXXX; the exit status of main.
inline int QMSRunBenchmarksInThrowAwayHome(int argc, char **argv, const std::string &prefix) {
    std::string folder = "/tmp/" + prefix + "-XXXXXX";
    if (!::mkdtemp(folder.data())) return 1;
    ::setenv("HOME", folder.c_str(), 1);
    ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    foundation::ManualClockScope clock;
    benchmark::Initialize(&argc, argv);
    QMSPrepareLogging();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Defaults the panes changed would otherwise be written at exit, into a folder made anew.
    (void)foundation::UserDefaults::standard().synchronize();
    const std::string cleanup = "rm -rf '" + folder + "'";
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
