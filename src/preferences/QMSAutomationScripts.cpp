/*
 * Turns loosely typed message bodies into checked requests, runs scripts as child processes and
 * builds the JavaScript that answers. A run goes from QMSAutomationRunRequestFromBody through
 * QMSAutomationPlanRun, which gives either a refusal or arguments and input, to
 * QMSRunAutomationScript. A save needs only its request read and a file name proposed. Values for
 * the page are encoded as JSON, so quotes and line breaks in a script's output stay inside their
 * string.
 */
#include "preferences/QMSAutomationScripts.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/Text.h"

using foundation::Value;
namespace text = foundation::text;

namespace {

// The text under key, or nothing when it is absent or not a text.
std::optional<std::string> textField(const foundation::Dictionary &body, std::string_view key) {
    const Value *v = body.find(key);
    if (!v || !v->asString()) return std::nullopt;
    return *v->asString();
}

// Empty text fails too. Units are not bytes: an emoji outside the basic plane counts as 2 units
// but takes 4 bytes in UTF-8.
bool hasLengthWithin(const std::string &s, std::size_t maxUnits) {
    const std::size_t units = text::utf16Length(s);
    return units >= 1 && units <= maxUnits;
}

// The request ID of body, when it is one the page may use.
std::optional<std::string> requestIDOf(const foundation::Dictionary &body) {
    auto id = textField(body, "requestID");
    if (!id || !hasLengthWithin(*id, QMSAutomationMaxRequestIDLength)) return std::nullopt;
    return id;
}

// The longest prefix of bytes that is whole UTF-8 when bytes were cut at an arbitrary place;
// nothing when even that is not UTF-8.
std::optional<std::string> validUTF8Prefix(std::string bytes, bool wasCut) {
    // A cut can leave at most three bytes of a four-byte character at the end. For "a" and the
    // first two bytes of "€", two bytes are popped and the third test returns "a".
    for (int dropped = 0; dropped <= (wasCut ? 3 : 0) && !bytes.empty(); ++dropped) {
        if (text::isValidUTF8(bytes)) return bytes;
        bytes.pop_back();
    }
    if (text::isValidUTF8(bytes)) return bytes;
    return std::nullopt;
}

// A JSON array is also a JavaScript array literal, so apply spreads it into the function's
// parameters: window.f.apply(null, ["7",true,"ok"]) calls f("7", true, "ok").
std::string replyCall(const char *function, const foundation::Array &arguments) {
    foundation::JSONWriteOptions options;
    options.escapeSlashes = true;
    return foundation::QMSFormat("window.%@.apply(null, %@)", function, foundation::toJSON(Value(arguments), options));
}

std::string jsonText(const std::string &s) {
    foundation::JSONWriteOptions options;
    options.escapeSlashes = true;
    return foundation::toJSON(Value(s), options);
}

}  // namespace

std::optional<AutomationRunRequest> QMSAutomationRunRequestFromBody(const Value &body) {
    const foundation::Dictionary *d = body.asDictionary();
    if (!d) return std::nullopt;
    auto id = requestIDOf(*d);
    if (!id) return std::nullopt;
    AutomationRunRequest request{*id, textField(*d, "source"), textField(*d, "filePath")};
    // The two flags are equal when both fields are given or neither is. An empty source still
    // counts as given and is refused later by QMSAutomationPlanRun, so the page gets a reason.
    if (request.source.has_value() == request.filePath.has_value()) return std::nullopt;
    return request;
}

std::optional<AutomationSaveRequest> QMSAutomationSaveRequestFromBody(const Value &body) {
    const foundation::Dictionary *d = body.asDictionary();
    if (!d) return std::nullopt;
    auto id = requestIDOf(*d);
    auto source = textField(*d, "source");
    if (!id || !source || !hasLengthWithin(*source, QMSAutomationMaxSourceLength)) return std::nullopt;
    // The filename is passed on unchecked; QMSAutomationProposedScriptName judges it when the
    // panel opens.
    return AutomationSaveRequest{*id, *source, textField(*d, "filename")};
}

AutomationRunPlan QMSAutomationPlanRun(const AutomationRunRequest &request) {
    AutomationRunPlan plan;
    if (request.filePath) {
        const std::string path = foundation::paths::expandTilde(*request.filePath);
        std::error_code ec;
        // status follows symbolic links, so a link to a script is judged by its target. The
        // error_code overload reports a failure in ec instead of throwing.
        const auto status = std::filesystem::status(path, ec);
        // A file named only ".sh" has no extension by the rules of std::filesystem and is refused.
        const bool isScript = text::lowercase(std::filesystem::path(path).extension().string()) == ".sh";
        if (!isScript || ec || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) {
            plan.refusal = QMSAutomationFileNotFoundText;
            return plan;
        }
        plan.arguments = {path};
        return plan;
    }
    const std::string &source = request.source.value_or(std::string());
    if (!hasLengthWithin(source, QMSAutomationMaxSourceLength)) {
        plan.refusal = QMSAutomationSourceRefusedText;
        return plan;
    }
    // With -s the shell reads its commands from standard input, so a long source does not run into
    // the system's limit on argument length.
    plan.arguments = {"-s"};
    plan.input = source;
    return plan;
}

AutomationRunResult QMSRunAutomationScript(const std::vector<std::string> &arguments, const std::optional<std::string> &input,
                                           const std::string &runner, std::size_t outputLimit) {
    // Shared between the output handler and this function. The handler holds its own reference, so
    // the buffer lives as long as the handler may be called.
    struct Capture {
        std::mutex mutex;
        std::string bytes;
        bool cut = false;
    };
    auto capture = std::make_shared<Capture>();

    foundation::Process process(runner, arguments);
    process.setEnvironmentVariable("PATH", QMSAutomationScriptPath());
    process.setStandardInput(input ? foundation::ProcessStream::pipe() : foundation::ProcessStream::nullDevice());
    process.setStandardOutput(foundation::ProcessStream::pipe());
    process.setStandardError(foundation::ProcessStream::standardOutput());
    // A script may write far more than anyone reads: keep the first outputLimit bytes and drain
    // the rest, so the script is never blocked on a full pipe.
    process.setStandardOutputHandler([capture, outputLimit](std::string_view chunk) {
        std::lock_guard lock(capture->mutex);
        // With a limit of 10 and 8 bytes held, room is 2: a 5-byte chunk adds 2 bytes and sets
        // cut, while a 2-byte chunk fits exactly and does not. The min keeps the unsigned
        // subtraction from wrapping.
        const std::size_t room = outputLimit - std::min(outputLimit, capture->bytes.size());
        if (chunk.size() > room) capture->cut = true;
        capture->bytes.append(chunk.substr(0, room));
    });
    if (auto launched = process.launch(); !launched) return {false, launched.error().localizedDescription()};

    bool inputTaken = true;
    if (input) {
        // A script that ends without reading all of its input fails the run (EPIPE, never SIGPIPE).
        inputTaken = static_cast<bool>(process.writeStandardInput(*input));
        // Gives the script its end of input; "sh -s" would otherwise wait for more commands and
        // the waits below would not return.
        process.closeStandardInput();
    }
    // Both waits come before the capture is read, so the last chunks are in it and the exit status
    // is final.
    process.waitForOutput();
    process.waitUntilExit();

    std::string bytes;
    bool cut;
    {
        std::lock_guard lock(capture->mutex);
        bytes = std::move(capture->bytes);
        cut = capture->cut;
    }
    std::string output = validUTF8Prefix(std::move(bytes), cut).value_or(std::string());
    if (cut) {
        // The notice is added even when the kept bytes were no UTF-8 and output is empty; it then
        // stands alone.
        if (!output.empty() && output.back() != '\n') output += '\n';
        output += QMSAutomationOutputCutText;
    }
    const bool exited = process.terminationReason() == foundation::ProcessTerminationReason::Exit;
    // A script ended by a signal fails whatever its status says.
    return {inputTaken && exited && process.terminationStatus() == 0, std::move(output)};
}

std::string QMSAutomationScriptPath(const std::string &inherited, const std::string &programFolder) {
    // The page's examples call tgcli by name: the program's own folder comes first, so the
    // tool that belongs to this application answers, installed or not.
    std::string path = programFolder;
    const std::string rest = inherited.empty() ? "/usr/local/bin:/usr/bin:/bin" : inherited;
    // An empty PATH entry means the current folder, so no leading ":" may be written when there is
    // no program folder.
    if (path.empty()) return rest;
    return path + ":" + rest;
}

std::string QMSAutomationScriptPath() {
    const char *inherited = std::getenv("PATH");
    return QMSAutomationScriptPath(inherited ? inherited : "", foundation::Bundle::main().binPath());
}

std::string QMSAutomationProposedScriptName(const std::optional<std::string> &filename) {
    // Compiled once, on first use. The whole name must match and the pattern has no "/", so
    // "backup.SH" is kept while "../a.sh" gives the default name.
    static const auto pattern = foundation::Regex::compile("[A-Za-z0-9][A-Za-z0-9_-]{0,63}\\.[sS][hH]");
    if (filename && pattern && pattern->matchesEntirely(*filename)) return *filename;
    return QMSAutomationDefaultScriptName;
}

std::string QMSAutomationRunReplyScript(const std::string &requestID, bool succeeded, const std::string &output) {
    // The array's order is the order of the page function's parameters.
    return replyCall("tallowgateRunResult", foundation::Array{Value(requestID), Value(succeeded), Value(output)});
}

std::string QMSAutomationSaveReplyScript(const std::string &requestID, const std::string &outcome, const std::string &output) {
    return replyCall("tallowgateSaveResult", foundation::Array{Value(requestID), Value(outcome), Value(output)});
}

std::string QMSAutomationPreferencesScript(const std::string &language, const std::string &theme) {
    return "window.tallowgateSetLanguage(" + jsonText(language) + "); window.tallowgateSetTheme(" + jsonText(theme) + ")";
}
