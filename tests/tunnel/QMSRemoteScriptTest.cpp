// The text a remote script sends to the server's shell, and the rules that decide whether it runs.

#include <gtest/gtest.h>

#include "tunnel/QMSRemoteScript.h"

// Pins the exact text composed for a remote script and the shell command that goes with it. A
// setting string selects the shell, and the shell selects both the preamble and the command line.
// The composer puts that preamble and an optional stop-on-error line before the script, and yields
// no value for a text that the validity check rejects.
TEST(QMSRemoteScriptTest, POSIXTextIsPreambleThenSetEThenTheScriptUnchanged) {
    auto text = QMSRemoteScriptComposedText("  echo hi\n", QMSRemoteScriptShell::POSIX, true);
    ASSERT_TRUE(text);
    // The encoding marker goes to stdout and stderr, so each stream carries its own. "set -e" must
    // follow the preamble: with it first, a failing locale call would end the shell at the
    // assignment.
    EXPECT_EQ(*text,
              "_tgEncoding=$(locale charmap 2>/dev/null)\n"
              "printf '__TALLOWGATE_OUTPUT_ENCODING__=%s\\n' \"$_tgEncoding\"\n"
              "printf '__TALLOWGATE_OUTPUT_ENCODING__=%s\\n' \"$_tgEncoding\" >&2\n"
              "set -e\n"
              "  echo hi\n");
    auto lenient = QMSRemoteScriptComposedText("echo hi", QMSRemoteScriptShell::POSIX, false);
    ASSERT_TRUE(lenient);
    EXPECT_EQ(lenient->find("set -e"), std::string::npos);
    // Without the stop-on-error flag the script follows the preamble directly, and no newline is
    // added after it.
    EXPECT_TRUE(lenient->ends_with("\" >&2\necho hi"));
}

TEST(QMSRemoteScriptTest, PowerShellTextSwitchesToUTF8AndAnnouncesBothCodePages) {
    auto text = QMSRemoteScriptComposedText("Get-Date", QMSRemoteScriptShell::PowerShell, true);
    ASSERT_TRUE(text);
    // The original code page is read before the switch to UTF-8; read later, the fallback marker
    // would only repeat the new one.
    EXPECT_EQ(*text,
              "$tgOriginalCodePage = [Console]::OutputEncoding.CodePage\n"
              "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding\n"
              "$OutputEncoding = [Console]::OutputEncoding\n"
              "$tgCodePage = [Console]::OutputEncoding.CodePage\n"
              "[Console]::Out.WriteLine('__TALLOWGATE_OUTPUT_ENCODING__=' + $tgCodePage)\n"
              "[Console]::Error.WriteLine('__TALLOWGATE_OUTPUT_ENCODING__=' + $tgCodePage)\n"
              "[Console]::Out.WriteLine('__TALLOWGATE_FALLBACK_ENCODING__=' + $tgOriginalCodePage)\n"
              "[Console]::Error.WriteLine('__TALLOWGATE_FALLBACK_ENCODING__=' + $tgOriginalCodePage)\n"
              "$ErrorActionPreference = 'Stop'\n"
              "Get-Date");
}

TEST(QMSRemoteScriptTest, ShellSettingCommandAndName) {
    struct Case {
        const char *setting;
        QMSRemoteScriptShell shell;
        const char *name;
        std::string_view command;
    };
    // The match is exact and case-sensitive: "PowerShell" and an empty setting both fall back to
    // POSIX.
    for (const Case &c : {Case{"powershell", QMSRemoteScriptShell::PowerShell, "powershell",
                               "powershell.exe -NoLogo -NoProfile -NonInteractive -Command -"},
                          Case{"sh", QMSRemoteScriptShell::POSIX, "sh", "/bin/sh -s"},
                          Case{"", QMSRemoteScriptShell::POSIX, "sh", "/bin/sh -s"},
                          Case{"PowerShell", QMSRemoteScriptShell::POSIX, "sh", "/bin/sh -s"}}) {
        SCOPED_TRACE(c.setting);
        EXPECT_EQ(QMSRemoteScriptShellForSetting(c.setting), c.shell);
        EXPECT_STREQ(QMSRemoteScriptShellName(c.shell), c.name);
        EXPECT_EQ(QMSRemoteScriptShellCommand(c.shell), c.command);
    }
    // Sizes exclude a terminating NUL: 7 for "/bin/sh", a space and 2 for "-s" make 10.
    EXPECT_EQ(QMSRemoteScriptShellCommand(QMSRemoteScriptShell::POSIX).size(), 10u);
    EXPECT_EQ(QMSRemoteScriptShellCommand(QMSRemoteScriptShell::PowerShell).size(), 60u);
}

TEST(QMSRemoteScriptTest, TextMustHaveContentAndFitIn4096Bytes) {
    const std::string exact = "echo " + std::string(4096 - 5, 'x');
    // A multi-byte character counts with all its bytes.
    const std::string fitsWithUmlaut = std::string(4094, 'x') + "\303\274";
    // 4095 + 2 = 4097 bytes, one too many, although it is only 4096 characters.
    const std::string overWithUmlaut = std::string(4095, 'x') + "\303\274";
    struct Case {
        std::string text;
        bool valid;
    };
    // Whitespace alone is no content, but the shell's no-op ":" is.
    for (const Case &c : {Case{exact, true}, Case{exact + "x", false}, Case{fitsWithUmlaut, true},
                          Case{overWithUmlaut, false}, Case{"", false}, Case{" \t\r\n\n  ", false},
                          Case{"\n:\n", true}}) {
        SCOPED_TRACE(c.text.size());
        EXPECT_EQ(QMSRemoteScriptTextIsValid(c.text), c.valid);
        // The limit covers the script alone: the 4096-byte text still composes, though the
        // preamble makes the result longer.
        EXPECT_EQ(QMSRemoteScriptComposedText(c.text, QMSRemoteScriptShell::POSIX, true).has_value(), c.valid);
    }
}
