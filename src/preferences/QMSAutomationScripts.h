#pragma once
// What the Automation page asks of the application: running an example shell script with
// /bin/sh and saving one as a file. The page posts its requests as script messages; this file
// checks them (type, length, path) and runs them, and writes the JavaScript calls that carry the
// replies back to the page. Nothing here touches the web view.
//
// Lengths are in UTF-16 code units, as the page counts them.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

// Page-to-application message names.
inline constexpr const char *QMSAutomationRunMessageName = "runAppleScriptExample";
inline constexpr const char *QMSAutomationSaveMessageName = "saveAppleScriptExample";

inline constexpr std::size_t QMSAutomationMaxRequestIDLength = 80;
inline constexpr std::size_t QMSAutomationMaxSourceLength = 262144;
// A run keeps at most this much of its output; the rest is read and dropped.
inline constexpr std::size_t QMSAutomationOutputLimit = 4u << 20;

inline constexpr const char *QMSAutomationRunner = "/bin/sh";
inline constexpr const char *QMSAutomationDefaultScriptName = "Tallowgate-Script.sh";

inline constexpr const char *QMSAutomationFileNotFoundText = "Script file not found or not readable.";
inline constexpr const char *QMSAutomationSourceRefusedText = "The AppleScript example is empty or too large.";
// Starts the failure shown for a request the page made that was refused; the reason follows.
inline constexpr const char *QMSAutomationRequestRefusedText = "Tallowgate refused this request: ";
// Ends the output of a run that wrote more than the limit.
inline constexpr const char *QMSAutomationOutputCutText = "[Output cut: only the first 4 MiB are shown.]";

// Save outcomes.
inline constexpr const char *QMSAutomationSaved = "saved";
inline constexpr const char *QMSAutomationSaveFailed = "failed";
inline constexpr const char *QMSAutomationSaveCancelled = "cancelled";

// A run request: exactly one of source and filePath.
struct AutomationRunRequest {
    std::string requestID;
    std::optional<std::string> source, filePath;
};

struct AutomationSaveRequest {
    std::string requestID, source;
    std::optional<std::string> filename;
};

// The run request in a message body; nothing when it must be ignored (no dictionary, a
// requestID that is missing or longer than 80 units, neither or both of source and filePath).
// A field of another type than text counts as absent.
std::optional<AutomationRunRequest> QMSAutomationRunRequestFromBody(const foundation::Value &body);
// The save request in a message body; nothing when it must be ignored (requestID as above, a
// source that is missing, empty or longer than 262144 units).
std::optional<AutomationSaveRequest> QMSAutomationSaveRequestFromBody(const foundation::Value &body);

// How to run a request: the runner's arguments and its standard input (none for a file), or,
// when refusal is set, the text of the failed reply instead of a run.
struct AutomationRunPlan {
    std::vector<std::string> arguments;
    std::optional<std::string> input;
    std::optional<std::string> refusal;
};
// A file ("~" expanded) must end in ".sh" (any case) and exist as a non-folder; a source must
// have 1 to 262144 units and runs as "sh -s" with the source on standard input.
AutomationRunPlan QMSAutomationPlanRun(const AutomationRunRequest &request);

struct AutomationRunResult {
    bool succeeded = false;
    std::string output;
};
// The PATH a script runs with: programFolder (the folder of the application's own programs,
// tgcli among them) before inherited (a plain system PATH when that is empty).
std::string QMSAutomationScriptPath(const std::string &inherited, const std::string &programFolder);
// The same for this process: its PATH and the bundle's bin folder.
std::string QMSAutomationScriptPath();

// Runs runner with arguments and input, standard error joined to standard output, and waits for
// it and for the end of its output (no time limit: call it off the main thread). Succeeds when
// it launched, took all of its input, and exited with status 0. The output is read as UTF-8 (the
// empty text when it is not); past outputLimit bytes it is dropped and the reply ends with
// QMSAutomationOutputCutText on a line of its own. A launch failure is a failed run whose output
// is the error's description.
// It runs with QMSAutomationScriptPath() as its PATH.
AutomationRunResult QMSRunAutomationScript(const std::vector<std::string> &arguments, const std::optional<std::string> &input,
                                           const std::string &runner = QMSAutomationRunner,
                                           std::size_t outputLimit = QMSAutomationOutputLimit);

// filename when it is a plain script name (a letter or digit, then up to 63 letters, digits, "_"
// or "-", then ".sh", any case), else QMSAutomationDefaultScriptName.
std::string QMSAutomationProposedScriptName(const std::optional<std::string> &filename);

// The JavaScript calls that hand a reply to the page.
std::string QMSAutomationRunReplyScript(const std::string &requestID, bool succeeded, const std::string &output);
std::string QMSAutomationSaveReplyScript(const std::string &requestID, const std::string &outcome, const std::string &output);
// The call that sets the page's language and theme.
std::string QMSAutomationPreferencesScript(const std::string &language, const std::string &theme);
