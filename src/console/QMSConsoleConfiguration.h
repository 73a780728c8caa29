#pragma once
// What a console is built from: the ConsoleConfiguration dictionary read into typed fields, the
// password prompts it answers and rewrites, and the program it runs (ssh with its arguments, or
// the login shell). Pure functions; the known-hosts reader reads one file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/Value.h"

// Keys of a ConsoleConfiguration.
namespace ConsoleConfigurationKey {
inline constexpr const char *local = "local";
inline constexpr const char *systemSSHBookmarks = "systemSSHBookmarks";
inline constexpr const char *host = "host";
inline constexpr const char *port = "port";
inline constexpr const char *username = "username";
inline constexpr const char *identityPath = "identityPath";
inline constexpr const char *password = "password";
inline constexpr const char *sshConfigPath = "sshConfigPath";
inline constexpr const char *knownHostsPath = "knownHostsPath";
inline constexpr const char *hostKeyAlias = "hostKeyAlias";
inline constexpr const char *jumpHosts = "jumpHosts";
inline constexpr const char *consoleAppearance = "consoleAppearance";
inline constexpr const char *systemSSHConfigPath = "systemSSHConfigPath";
// Keys of one jump host.
inline constexpr const char *jumpAlias = "alias";
inline constexpr const char *jumpHost = "host";
inline constexpr const char *jumpUsername = "username";
inline constexpr const char *jumpName = "name";
}  // namespace ConsoleConfigurationKey

// The system ssh client every remote console runs.
inline constexpr const char *QMSConsoleSSHPath = "/usr/bin/ssh";
// The shell of a local console when the account's login shell is unusable.
inline constexpr const char *QMSConsoleFallbackShell = "/bin/sh";

struct QMSConsoleJumpHost {
    std::string alias, host, username, name;
};

// A ConsoleConfiguration read strictly: a value of another type than its key's counts as absent.
struct QMSConsoleConfiguration {
    bool local = false;
    std::vector<foundation::Data> systemSSHBookmarks;
    std::string host;
    std::int64_t port = 22;
    std::string username, identityPath, password;
    std::optional<std::string> sshConfigPath;
    std::string knownHostsPath, hostKeyAlias, title;
    std::vector<QMSConsoleJumpHost> jumpHosts;
    std::string consoleAppearance = "auto";
    std::optional<std::string> systemSSHConfigPath;

    static QMSConsoleConfiguration from(const foundation::Dictionary &configuration);
};

// One output rewrite: the bytes match are shown as display.
struct QMSConsolePromptReplacement {
    std::string match, display;
    bool operator==(const QMSConsolePromptReplacement &) const = default;
};

// Saved passwords by prompt text, in the order they were made (the first whose prompt ends the
// output is answered).
using QMSConsoleSavedPasswords = std::vector<std::pair<std::string, std::string>>;

struct QMSConsolePrompts {
    QMSConsoleSavedPasswords savedPasswords;
    std::vector<QMSConsolePromptReplacement> replacements;
};

// text without control and format characters.
std::string QMSConsoleCleanText(std::string_view text);
// The password prompts of a remote console: saved passwords for the host's own prompts, and
// rewrites that show the host's title and the jump hosts' names in place of internal aliases.
// A local console has none.
QMSConsolePrompts QMSConsolePromptTexts(const QMSConsoleConfiguration &configuration);

// The program a console runs.
struct QMSConsoleCommand {
    std::string executable;
    std::vector<std::string> arguments;  // after the program name
    std::optional<std::string> workingDirectory;
};
QMSConsoleCommand QMSConsoleCommandFor(const QMSConsoleConfiguration &configuration);

// The current account's login shell when it is an absolute path to an executable file, else
// QMSConsoleFallbackShell.
std::string QMSConsoleLoginShell();
// The folder HOME names when it is one, else the current account's home folder from the account
// database, else "/".
std::string QMSConsoleHomeFolder();

// The host-key algorithms of the known-hosts file's lines for alias (the alias named exactly in a
// line's host list; markers and hashed names never match), in order of first appearance; empty
// when the file cannot be read.
std::vector<std::string> QMSConsoleTrustedHostKeyAlgorithms(const std::string &knownHostsPath, const std::string &alias);
