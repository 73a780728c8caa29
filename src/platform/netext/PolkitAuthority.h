#pragma once
// What the broker asks of polkit: whether a process may do an action without anyone asked
// (pkcheck, run off the caller's queue), and the end of the temporary authorisations that polkit
// keeps of one action for a login session (its D-Bus API), leaving those of every other action,
// other programs' among them, in place.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace netext::polkit {

// What polkit answers, asking nobody: granted, would ask (authentication needed), refused
// outright (the action is not allowed from here) or unknown (polkit could not be asked).
enum class Standing { Granted, WouldAsk, Refused, Unknown };
using StandingDone = std::function<void(Standing, const std::string &said)>;

// Runs pkcheck (at pkcheckPath) for action and process pid on a global queue, ending it after
// timeoutSeconds; done runs on the main queue with the answer and, when unknown, why.
void checkStanding(const std::string &pkcheckPath, const std::string &action, pid_t pid, double timeoutSeconds, StandingDone done);

// The login session of process pid as logind records it (the "session-<id>.scope" of its
// control group); else the XDG_SESSION_ID of this process when pid is this process; empty when
// neither says.
std::string sessionOfProcess(pid_t pid);

// One temporary authorisation that polkit keeps for a session.
struct TemporaryAuthorization {
    std::string id;
    std::string action;
};
using Listed = std::function<void(std::optional<std::vector<TemporaryAuthorization>>, const std::string &error)>;
// The session's temporary authorisations, from the system bus's polkit; listed runs on the main
// queue (nullopt and why when polkit did not answer within timeoutSeconds or refused).
void listTemporaryAuthorizations(const std::string &session, double timeoutSeconds, Listed listed);

// Ends the session's temporary authorisations of action and no others; done runs on the main
// queue with how many ended, or nullopt and why some could not be ended.
using Revoked = std::function<void(std::optional<size_t> ended, const std::string &error)>;
void revokeTemporaryAuthorizations(const std::string &session, const std::string &action, double timeoutSeconds, Revoked done);

}  // namespace netext::polkit
