#pragma once
// The remote script of a remote-forward connection: the text sent to a shell on the server each
// time the session comes up, and the rules that decide whether it runs. The transport sends the
// text through the standard input of an exec channel and logs the script's output through
// QMSScriptOutputLogger (see QMSLibSSH2Transport::serviceRemoteScript).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Largest user script, in UTF-8 bytes.
inline constexpr std::size_t QMSRemoteScriptMaximumLength = 4096;
// Window and packet size of the script's channel; size of one output read.
inline constexpr unsigned QMSRemoteScriptWindowSize = 2097152;
inline constexpr unsigned QMSRemoteScriptPacketSize = 32768;
inline constexpr std::size_t QMSRemoteScriptReadSize = 4096;

// Texts of the remote script (English keys of the localisation tables).
inline constexpr const char *QMSRemoteScriptInvalidText = "Remote script is empty or exceeds 4096 bytes.";
inline constexpr const char *QMSRemoteScriptName = "Remote Script";
inline constexpr const char *QMSRemoteScriptStartedText = "Remote script started";
inline constexpr const char *QMSRemoteScriptFailedText = "Remote script failed";
inline constexpr const char *QMSRemoteScriptCompletedText = "Remote script completed";

// The step a running script is in.
enum RemoteScriptPhase : std::int64_t {
    RemoteScriptPhaseIdle = 0,
    RemoteScriptPhaseOpenChannel = 1,
    RemoteScriptPhaseStartShell = 2,
    RemoteScriptPhaseSendScript = 3,
    RemoteScriptPhaseSendEnd = 4,
    RemoteScriptPhaseReadOutput = 5,
    RemoteScriptPhaseWaitExit = 6,
    RemoteScriptPhaseRelease = 7,
};

// The shell that runs the script: "powershell" selects PowerShell, anything else the POSIX shell.
enum class QMSRemoteScriptShell { POSIX, PowerShell };

// The shell a "remoteScriptShell" setting names.
QMSRemoteScriptShell QMSRemoteScriptShellForSetting(std::string_view setting);
// The name logged for a shell ("sh" or "powershell").
const char *QMSRemoteScriptShellName(QMSRemoteScriptShell shell);
// The command of the exec request; the shell reads the script from standard input.
std::string_view QMSRemoteScriptShellCommand(QMSRemoteScriptShell shell);
// The lines that make the script announce its output encoding on both streams.
std::string_view QMSRemoteScriptEncodingPreamble(QMSRemoteScriptShell shell);
// The line that stops the shell at the first failing command.
std::string_view QMSRemoteScriptStopOnErrorLine(QMSRemoteScriptShell shell);
// True when text may run: not empty after trimming white space and line ends, and at most
// QMSRemoteScriptMaximumLength bytes.
bool QMSRemoteScriptTextIsValid(std::string_view text);
// The complete text sent to the shell: preamble, the stop-on-error line when stopOnError, then
// text unchanged; nullopt when the text may not run.
std::optional<std::string> QMSRemoteScriptComposedText(std::string_view text, QMSRemoteScriptShell shell,
                                                       bool stopOnError);
