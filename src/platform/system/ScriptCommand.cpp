/*
 * Translates between JSON text and the values of the scripting commands, and makes sure that a
 * command is answered no more than once. A definition is parsed as a whole or refused with a
 * reason. A request line is decoded into a name and a parameter; the caller looks the name up with
 * find and builds a ScriptCommand from the description. The command's reply, a result or an error,
 * is encoded only when it is answered and goes out through the completion given at construction.
 */
#include "platform/system/ScriptCommand.h"

#include <variant>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileWriting.h"
#include "platform/foundation/JSON.h"

namespace sys {

using foundation::Error;
using foundation::Expected;
using foundation::Value;

namespace {

// Shared by two kinds of error: number 1 for a bad definition and kScriptRequestErrorNumber for a
// bad request.
constexpr const char *kScriptingErrorDomain = "net.quillmoor.tallowgate.scripting";

Error requestError(const char *message) { return Error::make(kScriptingErrorDomain, kScriptRequestErrorNumber, message); }

}  // namespace

Expected<ScriptingDefinition> ScriptingDefinition::parse(std::string_view json) {
    auto bad = [](const std::string &why) {
        return Error::make(kScriptingErrorDomain, 1, "Invalid scripting definition: " + why);
    };
    auto document = foundation::parseJSON(json);
    // A syntax error is passed on as the parser gave it; the errors made by bad concern
    // well-formed JSON with the wrong content.
    if (!document) return document.error();
    const foundation::Dictionary *root = document->asDictionary();
    const foundation::Array *list = root ? root->array("commands") : nullptr;
    if (!list) return bad("no command list");
    ScriptingDefinition definition;
    // The first bad entry ends the parse, so a definition never comes back with some commands left
    // out.
    for (const Value &entry : *list) {
        const foundation::Dictionary *command = entry.asDictionary();
        if (!command) return bad("a command is not an object");
        ScriptCommandDescription description;
        description.name = command->string("name");
        description.className = command->string("class");
        if (description.name.empty() || description.className.empty()) return bad("a command lacks its name or class");
        // Looks among the entries accepted so far, which catches the second use of a name. The
        // lookup by name relies on names being unique.
        if (definition.find(description.name)) return bad("\"" + description.name + "\" is defined twice");
        std::string parameter = command->string("parameter");
        if (!parameter.empty() && parameter != "text") return bad("unknown parameter type " + parameter);
        description.takesParameter = !parameter.empty();
        // Without a "result" the command returns text; without a "parameter" it takes none.
        std::string result = command->string("result", "text");
        if (result == "text") description.resultType = ScriptResultType::Text;
        else if (result == "list") description.resultType = ScriptResultType::List;
        else if (result == "none") description.resultType = ScriptResultType::None;
        else return bad("unknown result type " + result);
        definition.commands_.push_back(std::move(description));
    }
    return definition;
}

Expected<ScriptingDefinition> ScriptingDefinition::loadDefault() {
    std::string path = foundation::Bundle::main().pathForResource("scripting", "json");
    // A missing resource and an unreadable one get different codes, ENOENT and EIO, so the caller
    // can tell them apart.
    if (path.empty()) return Error::posix(ENOENT, "The scripting definition is missing");
    auto text = foundation::readFile(path);
    if (!text) return Error::posix(EIO, "Cannot read " + path);
    return parse(*text);
}

const ScriptCommandDescription *ScriptingDefinition::find(std::string_view name) const {
    // The returned pointer leads into commands_, so it is good only as long as this definition
    // lives and is not changed.
    for (const auto &command : commands_)
        if (command.name == name) return &command;
    return nullptr;
}

Expected<ScriptRequest> decodeScriptRequest(std::string_view line) {
    auto value = foundation::parseJSON(line);
    if (!value) return requestError(kScriptMalformedRequestMessage);
    const foundation::Dictionary *object = value->asDictionary();
    if (!object) return requestError(kScriptMalformedRequestMessage);
    const Value *command = object->find("command");
    // The type test comes first because asString is dereferenced below. A missing name and a name
    // that is a number, say, get the same error.
    if (!command || !command->isString()) return requestError(kScriptMalformedRequestMessage);
    ScriptRequest request;
    request.command = *command->asString();
    // Any JSON value is accepted here; the command's takesParameter is not consulted.
    if (const Value *parameter = object->find("parameter")) request.parameter = *parameter;
    return request;
}

std::string encodeScriptResult(const ScriptResult &result) {
    foundation::Dictionary reply;
    if (const auto *text = std::get_if<std::string>(&result)) {
        reply.set("result", Value(*text));
    } else if (const auto *list = std::get_if<std::vector<std::string>>(&result)) {
        foundation::Array items;
        for (const auto &item : *list) items.push_back(Value(item));
        reply.set("result", Value(std::move(items)));
    } else {
        // A command without a result still gets a reply with a null "result", so the caller is not
        // left waiting.
        reply.set("result", Value());
    }
    return foundation::toJSON(Value(std::move(reply)));
}

std::string encodeScriptError(int number, const std::string &message) {
    foundation::Dictionary error;
    error.set("number", Value(static_cast<std::int64_t>(number)));
    error.set("message", Value(message));
    foundation::Dictionary reply;
    reply.set("error", Value(std::move(error)));
    return foundation::toJSON(Value(std::move(reply)));
}

ScriptCommand::ScriptCommand(const ScriptCommandDescription &description, Value directParameter, Completion completion)
    : description_(description), directParameter_(std::move(directParameter)), completion_(std::move(completion)) {}

void ScriptCommand::answer(const ScriptResult &result) {
    if (answered_) return;
    // Set before the completion runs, so that a second answer, even one made from inside the
    // completion, does nothing.
    answered_ = true;
    // A script error number other than 0 wins over the result, which is then dropped; an error
    // text alone, with the number still 0, has no effect.
    std::string line = errorNumber_ != 0 ? encodeScriptError(errorNumber_, errorString_) : encodeScriptResult(result);
    // Moved into a local so that whatever the completion captured is released once the call is
    // over.
    if (auto completion = std::move(completion_)) completion(line);
}

void ScriptCommand::resumeExecution(ScriptResult result) { answer(result); }

void ScriptCommand::finishPerforming(ScriptResult result) {
    // suspended_ stays set after a resume, so a handler that suspends, resumes and then returns
    // does not answer twice; its return value is ignored.
    if (!suspended_) answer(result);
}

}  // namespace sys
