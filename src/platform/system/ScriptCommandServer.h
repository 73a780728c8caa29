#pragma once
// The endpoint that receives scripting commands: a Unix stream socket ("command.sock" in the
// runtime folder; 0700 folder, 0600 socket). Only peers of this user are served (SO_PEERCRED);
// others are closed unanswered. Each client sends request lines and gets one reply line per
// request, in request order; a client's next request runs once the previous one is answered.
// A line over kMaxLineLength bytes closes the client. A reply to a client that is gone is dropped.

#include <memory>
#include <string>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Error.h"
#include "platform/system/ScriptCommand.h"

namespace sys {

class ScriptCommandServer {
public:
    // Commands run through handler on commandQueue (the main queue in the application).
    ScriptCommandServer(ScriptingDefinition definition, ScriptCommandHandler handler,
                        foundation::DispatchQueue commandQueue = foundation::DispatchQueue::main());
    ~ScriptCommandServer();
    ScriptCommandServer(const ScriptCommandServer &) = delete;
    ScriptCommandServer &operator=(const ScriptCommandServer &) = delete;

    // Listens on socketPath (empty: defaultSocketPath()). A live socket of another copy is left
    // alone and reported as EADDRINUSE; a stale one is replaced.
    foundation::Expected<void> start(const std::string &socketPath = {});
    // Stops listening, closes every client and removes the socket (when it is still ours).
    void stop();
    bool isListening() const;
    std::string socketPath() const;

    static std::string defaultSocketPath();
    static constexpr size_t kMaxLineLength = 64 * 1024;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace sys
