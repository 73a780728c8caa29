#pragma once
// Scripting commands from other processes of this user. A request is one line of JSON,
// {"command": name, "parameter": value}; the reply is one line, {"result": text or list} or
// {"error": {"number": n, "message": text}}. The scripting definition (a JSON resource) maps
// each command name to the class the application runs it with.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace sys {

// Error number of requests that never reach a command: unknown names and malformed lines.
inline constexpr int kScriptRequestErrorNumber = -1;
inline constexpr const char *kScriptUnknownCommandMessage = "Unknown command.";
inline constexpr const char *kScriptMalformedRequestMessage = "Malformed request.";

enum class ScriptResultType { None, Text, List };

struct ScriptCommandDescription {
    std::string name;
    std::string className;
    bool takesParameter = false;
    ScriptResultType resultType = ScriptResultType::Text;
};

class ScriptingDefinition {
public:
    // {"commands": [{"name": ..., "class": ..., "parameter": "text" (optional),
    //                "result": "text" | "list"}]}
    static foundation::Expected<ScriptingDefinition> parse(std::string_view json);
    // The "scripting.json" resource of the main bundle.
    static foundation::Expected<ScriptingDefinition> loadDefault();

    const ScriptCommandDescription *find(std::string_view name) const;
    const std::vector<ScriptCommandDescription> &commands() const { return commands_; }

private:
    std::vector<ScriptCommandDescription> commands_;
};

// Nothing, a text or a list of texts.
using ScriptResult = std::variant<std::monostate, std::string, std::vector<std::string>>;

struct ScriptRequest {
    std::string command;
    // Null when the request carries no parameter.
    foundation::Value parameter;
};

// Decodes one request line (without its line break). A line that is not a JSON object with a
// text "command" fails with kScriptRequestErrorNumber and kScriptMalformedRequestMessage.
foundation::Expected<ScriptRequest> decodeScriptRequest(std::string_view line);

// One reply line, without its line break.
std::string encodeScriptResult(const ScriptResult &result);
std::string encodeScriptError(int number, const std::string &message);

// One incoming command. It is answered once: with the value its handler returns, or, when the
// handler suspended it, by resumeExecution. Used on the command queue (the main queue).
class ScriptCommand {
public:
    using Completion = std::function<void(const std::string &replyLine)>;

    ScriptCommand(const ScriptCommandDescription &description, foundation::Value directParameter,
                  Completion completion);

    const std::string &commandName() const { return description_.name; }
    const std::string &className() const { return description_.className; }
    const foundation::Value &directParameter() const { return directParameter_; }

    void setScriptErrorNumber(int number) { errorNumber_ = number; }
    void setScriptErrorString(std::string text) { errorString_ = std::move(text); }
    int scriptErrorNumber() const { return errorNumber_; }
    const std::string &scriptErrorString() const { return errorString_; }

    // The caller waits; the reply goes out when resumeExecution is called.
    void suspendExecution() { suspended_ = true; }
    bool isSuspended() const { return suspended_; }
    // Answers a suspended command with result (or with its script error, when one is set).
    void resumeExecution(ScriptResult result);
    bool isAnswered() const { return answered_; }

    // Called by the dispatcher with the handler's return value: answers at once unless suspended.
    void finishPerforming(ScriptResult result);

private:
    void answer(const ScriptResult &result);

    ScriptCommandDescription description_;
    foundation::Value directParameter_;
    Completion completion_;
    int errorNumber_ = 0;
    std::string errorString_;
    bool suspended_ = false;
    bool answered_ = false;
};

// Runs one command on the command queue and returns its result; a handler that suspends the
// command answers it later through ScriptCommand::resumeExecution.
using ScriptCommandHandler = std::function<ScriptResult(const std::shared_ptr<ScriptCommand> &)>;

}  // namespace sys
