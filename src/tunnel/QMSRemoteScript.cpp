/*
 * Builds the text that is fed to a remote shell, for either a POSIX shell or PowerShell. A setting
 * string selects the shell, and that choice then selects the start command, the encoding preamble
 * and the stop-on-error line, which must all belong to the same shell. Composition validates the
 * user's text first and then joins preamble, optional stop line and text in that order.
 */
#include "tunnel/QMSRemoteScript.h"

namespace {

// The marker goes to stdout and stderr alike, so a reader of either stream learns the encoding. If
// locale fails, the marker is still printed with an empty value.
constexpr std::string_view kPOSIXPreamble =
    "_tgEncoding=$(locale charmap 2>/dev/null)\n"
    "printf '__TALLOWGATE_OUTPUT_ENCODING__=%s\\n' \"$_tgEncoding\"\n"
    "printf '__TALLOWGATE_OUTPUT_ENCODING__=%s\\n' \"$_tgEncoding\" >&2\n";

// The original code page is saved before the switch to UTF-8, as it could not be read afterwards.
// A console starting at 437 reports 65001 as output and 437 as fallback.
constexpr std::string_view kPowerShellPreamble =
    "$tgOriginalCodePage = [Console]::OutputEncoding.CodePage\n"
    "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding\n"
    "$OutputEncoding = [Console]::OutputEncoding\n"
    "$tgCodePage = [Console]::OutputEncoding.CodePage\n"
    "[Console]::Out.WriteLine('__TALLOWGATE_OUTPUT_ENCODING__=' + $tgCodePage)\n"
    "[Console]::Error.WriteLine('__TALLOWGATE_OUTPUT_ENCODING__=' + $tgCodePage)\n"
    "[Console]::Out.WriteLine('__TALLOWGATE_FALLBACK_ENCODING__=' + $tgOriginalCodePage)\n"
    "[Console]::Error.WriteLine('__TALLOWGATE_FALLBACK_ENCODING__=' + $tgOriginalCodePage)\n";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// The match is exact: "PowerShell" or an empty setting selects POSIX.
QMSRemoteScriptShell QMSRemoteScriptShellForSetting(std::string_view setting) {
    return setting == "powershell" ? QMSRemoteScriptShell::PowerShell : QMSRemoteScriptShell::POSIX;
}

const char *QMSRemoteScriptShellName(QMSRemoteScriptShell shell) {
    return shell == QMSRemoteScriptShell::PowerShell ? "powershell" : "sh";
}

// Both commands make the shell read its script from standard input.
std::string_view QMSRemoteScriptShellCommand(QMSRemoteScriptShell shell) {
    return shell == QMSRemoteScriptShell::PowerShell ? "powershell.exe -NoLogo -NoProfile -NonInteractive -Command -"
                                                     : "/bin/sh -s";
}

std::string_view QMSRemoteScriptEncodingPreamble(QMSRemoteScriptShell shell) {
    return shell == QMSRemoteScriptShell::PowerShell ? kPowerShellPreamble : kPOSIXPreamble;
}

std::string_view QMSRemoteScriptStopOnErrorLine(QMSRemoteScriptShell shell) {
    return shell == QMSRemoteScriptShell::PowerShell ? "$ErrorActionPreference = 'Stop'\n" : "set -e\n";
}

// The limit is inclusive and counts bytes. Empty or all-whitespace text is rejected.
bool QMSRemoteScriptTextIsValid(std::string_view text) {
    if (text.size() > QMSRemoteScriptMaximumLength) return false;
    for (char c : text)
        if (!isBlank(c)) return true;
    return false;
}

std::optional<std::string> QMSRemoteScriptComposedText(std::string_view text, QMSRemoteScriptShell shell,
                                                       bool stopOnError) {
    if (!QMSRemoteScriptTextIsValid(text)) return std::nullopt;
    std::string composed(QMSRemoteScriptEncodingPreamble(shell));
    // Must follow the preamble: under "set -e" a failing locale call would end the script before
    // any marker was printed.
    if (stopOnError) composed += QMSRemoteScriptStopOnErrorLine(shell);
    composed += text;
    return composed;
}
