// tgcli: sends one scripting command to the running application and prints its reply.
//
//   tgcli [--timeout S] COMMAND [NAME|TAG]
//
// A text result is printed as one line, a list one item per line. Exit status: 0 done,
// 1 the command failed, 64 usage, 69 the application is not running, 75 no reply in time.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/system/commandclient/ScriptCommandClient.h"

namespace {

// Leading options are consumed first, and what remains must be a command with at most one
// parameter. These go with the timeout into a single callScriptCommand call, whose outcome picks
// the output stream and the exit status. Command names are not checked here, so a misspelt one is
// still passed on.
constexpr int kExitDone = 0;
constexpr int kExitScriptError = 1;
constexpr int kExitUsage = 64;
constexpr int kExitNotRunning = 69;
constexpr int kExitNoReply = 75;

int usage() {
    std::fputs("usage: tgcli [--timeout S] COMMAND [NAME|TAG]\n"
               "commands: list, groups, connect NAME, disconnect NAME, status NAME,\n"
               "          connect-group TAG, disconnect-group TAG, show, hide, quit, start-silently\n",
               stderr);
    // Returned so that a caller can print and fail in one statement; the help branch drops it and
    // exits 0.
    return kExitUsage;
}

}  // namespace

int main(int argc, char **argv) {
    double timeout = 30;
    int i = 1;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--timeout") {
            if (i + 1 >= argc) return usage();
            char *end = nullptr;
            timeout = std::strtod(argv[++i], &end);
            // Written as !(timeout > 0) so that NaN is refused too; an empty argument parses as 0
            // and fails here, and "inf" fails the upper bound.
            if (!end || *end != '\0' || !(timeout > 0) || timeout > 86400) return usage();
        } else if (arg == "-h" || arg == "--help") {
            usage();
            return kExitDone;
        } else if (arg == "--") {
            // Steps past the "--" itself, so the command after it may begin with a dash.
            ++i;
            break;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage();
        } else {
            break;
        }
    }
    // Options after the command count as operands: "list --timeout 5" leaves 3 and is refused.
    int left = argc - i;
    if (left < 1 || left > 2) return usage();
    std::string command = argv[i];
    std::optional<std::string> parameter;
    if (left == 2) parameter = argv[i + 1];

    auto result = sys::callScriptCommand(sys::defaultCommandSocketPath(), command, parameter, timeout);
    switch (result.outcome) {
    case sys::ScriptCallOutcome::Result:
        for (const auto &line : result.lines) std::printf("%s\n", line.c_str());
        // Buffered output may fail only when flushed, so status 0 waits for it.
        return std::fflush(stdout) == 0 ? kExitDone : kExitScriptError;
    case sys::ScriptCallOutcome::ScriptError:
        std::fprintf(stderr, "tgcli: %s (%d)\n", result.errorMessage.c_str(), result.errorNumber);
        return kExitScriptError;
    case sys::ScriptCallOutcome::NotRunning:
        std::fprintf(stderr, "tgcli: Tallowgate is not running (%s)\n", result.detail.c_str());
        return kExitNotRunning;
    case sys::ScriptCallOutcome::TimedOut:
        std::fprintf(stderr, "tgcli: Tallowgate did not reply in time\n");
        return kExitNoReply;
    case sys::ScriptCallOutcome::BadReply:
        break;
    }
    // Only a bad reply leaves the switch; it shares status 1 with a script error.
    std::fprintf(stderr, "tgcli: %s\n", result.detail.c_str());
    return kExitScriptError;
}
