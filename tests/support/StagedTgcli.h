#pragma once
// Runs the staged tgcli as a user at a shell would, for the tests that drive the staged program
// from outside.

#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Clock.h"
#include "platform/foundation/Process.h"

namespace testsupport {

struct StagedTgcliAnswer {
    int status = -1;      // -1 when it did not run or end in time
    std::string output;   // standard output without its last line breaks
    double seconds = 0;   // how long it took
};

// tgcli from the staged bin folder with args, given timeout seconds to end.
inline StagedTgcliAnswer runStagedTgcli(const std::string &stageBin, std::vector<std::string> args, double timeout = 40) {
    const double started = foundation::uptime();
    auto result = foundation::runProcess(stageBin + "/tgcli", std::move(args), std::nullopt, timeout);
    StagedTgcliAnswer answer;
    answer.seconds = foundation::uptime() - started;
    if (!result) {
        answer.output = "(tgcli failed to run)";
        return answer;
    }
    answer.status = result->exitStatus;
    answer.output = result->standardOutput;
    while (!answer.output.empty() && answer.output.back() == '\n') answer.output.pop_back();
    return answer;
}

}  // namespace testsupport
