#pragma once
// Test programs that run one of their own disabled tests as a second process (a helper), so a
// behaviour between two processes can be tested against the real thing.

#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

// Runs the disabled test `test` (e.g. "Suite.DISABLED_Helper") of this executable in a new process
// with extraEnv added to ours. The helper inherits HOME and the XDG variables, so it works in the
// calling test's temp home. -1 when it could not be started.
pid_t spawnHelper(const std::string &test, const std::vector<std::string> &extraEnv = {});
// True in a process started by spawnHelper (helpers never run against the real home).
bool isHelperProcess();
// The helper's exit status (128 + signal when killed), or -1 when it did not finish within
// seconds (it is then killed).
int waitForExit(pid_t pid, double seconds = 30);
// The full path of this executable (from /proc/self/exe), or empty when it cannot be read.
std::string selfExecutable();
// The contents of a file of a process under /proc (cmdline, environ); empty when the process is
// gone or ends while it is read (the read fails with ESRCH), never an exception.
std::string readProcessFile(const std::string &path);
// Processes other than this one whose environment holds entry ("NAME=value") and whose command
// line contains text (any command line when empty): the programs a test started, and theirs.
std::vector<pid_t> processesWithEnvironmentEntry(const std::string &entry, const std::string &text = {});
// Kills (SIGKILL) every process processesWithEnvironmentEntry(entry, text) finds and waits up to
// seconds until none is left; false when some stayed.
bool killProcessesWithEnvironmentEntry(const std::string &entry, const std::string &text = {}, double seconds = 10);
// Ends the process group led by leader (a program started in a group of its own, such as the
// extension broker, and what it started: its extension processes) with SIGTERM, SIGKILL for what
// is left after seconds, and waits until no member is left, so that none of them writes into a
// test's folders after the test removed them. False when some stayed.
bool endProcessGroup(pid_t leader, double seconds = 5);

}  // namespace testsupport
