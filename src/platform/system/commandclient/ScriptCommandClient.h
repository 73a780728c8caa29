#pragma once
// Sends one scripting command to the running application's command endpoint and waits for
// its reply line. The endpoint must belong to this user (SO_PEERCRED), else it counts as not
// running.

#include <optional>
#include <string>
#include <vector>

namespace sys {

enum class ScriptCallOutcome {
    Result,       // a text (one line) or a list (one line per item)
    ScriptError,  // the command failed: errorNumber and errorMessage
    NotRunning,   // no endpoint, nobody listening, or one of another user
    TimedOut,     // no reply within the time-out
    BadReply,     // the connection broke or the reply was no reply line
};

struct ScriptCallResult {
    ScriptCallOutcome outcome = ScriptCallOutcome::BadReply;
    std::vector<std::string> lines;
    bool isList = false;
    int errorNumber = 0;
    std::string errorMessage;
    std::string detail;  // why, for NotRunning, TimedOut and BadReply
};

// The endpoint of the running application in this user's runtime folder.
std::string defaultCommandSocketPath();

ScriptCallResult callScriptCommand(const std::string &socketPath, const std::string &command,
                                   const std::optional<std::string> &parameter, double timeoutSeconds);

// Reads one reply line, as sent by the endpoint.
ScriptCallResult decodeScriptReply(const std::string &line);

}  // namespace sys
