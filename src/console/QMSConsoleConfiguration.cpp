/*
 * Turns a loosely typed dictionary into a console configuration and derives from it what a console
 * needs: the program with its arguments, and the password prompts to recognise or reword. The
 * dictionary is read first, and the command and prompt builders each work from that result
 * independently of each other. A local console gets a login shell in the home folder, any other an
 * ssh command line. The saved password goes into the prompt data and never into the arguments. No
 * state is kept between calls, so the environment, the account database and the known-hosts file
 * are read afresh each time.
 */
#include "console/QMSConsoleConfiguration.h"

#include <algorithm>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/foundation/FileWriting.h"
#include "platform/foundation/Text.h"

namespace {

namespace K = ConsoleConfigurationKey;
using foundation::Dictionary;

// A value of another type counts as absent. A present but empty string is returned as such, so an
// optional path can be set and still be empty.
std::optional<std::string> stringOf(const Dictionary &d, const char *key) {
    const foundation::Value *v = d.find(key);
    if (v && v->isString()) return *v->asString();
    return std::nullopt;
}

// Must match ssh's own wording exactly, since the result serves as the text to look for as well as
// the text to show.
std::string passwordPrompt(const std::string &user, const std::string &name) { return user + "@" + name + "'s password:"; }
// The form ssh puts in front of keyboard-interactive prompts.
std::string bracketed(const std::string &user, const std::string &name) { return "(" + user + "@" + name + ")"; }

// The distinct non-empty names among a and b, in that order.
std::vector<std::string> distinctNames(const std::string &a, const std::string &b) {
    std::vector<std::string> names;
    if (!a.empty()) names.push_back(a);
    if (!b.empty() && b != a) names.push_back(b);
    return names;
}

// The regular-file test is needed because access() with X_OK also succeeds on a folder that may be
// searched.
bool isExecutableFile(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// Never fails: a missing or mistyped entry leaves an empty string or the member's default, and
// list elements of the wrong type are skipped.
QMSConsoleConfiguration QMSConsoleConfiguration::from(const Dictionary &d) {
    QMSConsoleConfiguration c;
    if (const foundation::Value *v = d.find(K::local); v && v->isBool()) c.local = *v->asBool();
    if (const foundation::Array *bookmarks = d.array(K::systemSSHBookmarks))
        for (const auto &b : *bookmarks)
            if (b.isData()) c.systemSSHBookmarks.push_back(*b.asData());
    c.host = stringOf(d, K::host).value_or("");
    if (const foundation::Value *v = d.find(K::port); v && v->isInteger()) c.port = *v->asInteger();
    c.username = stringOf(d, K::username).value_or("");
    c.identityPath = stringOf(d, K::identityPath).value_or("");
    c.password = stringOf(d, K::password).value_or("");
    c.sshConfigPath = stringOf(d, K::sshConfigPath);
    c.knownHostsPath = stringOf(d, K::knownHostsPath).value_or("");
    c.hostKeyAlias = stringOf(d, K::hostKeyAlias).value_or("");
    // Must follow the reading of host. Only a missing title falls back to it; an empty one stays
    // empty.
    c.title = stringOf(d, "title").value_or(c.host);
    if (const foundation::Array *jumps = d.array(K::jumpHosts))
        for (const auto &j : *jumps) {
            const Dictionary *jd = j.asDictionary();
            if (!jd) continue;
            QMSConsoleJumpHost h;
            h.alias = stringOf(*jd, K::jumpAlias).value_or("");
            h.host = stringOf(*jd, K::jumpHost).value_or("");
            h.username = stringOf(*jd, K::jumpUsername).value_or("");
            // Falls back to the alias, so alias has to be read before name.
            h.name = stringOf(*jd, K::jumpName).value_or(h.alias);
            c.jumpHosts.push_back(std::move(h));
        }
    std::string appearance = stringOf(d, K::consoleAppearance).value_or("auto");
    // Any other word leaves the member's default in place.
    if (appearance == "auto" || appearance == "light" || appearance == "dark") c.consoleAppearance = appearance;
    c.systemSSHConfigPath = stringOf(d, K::systemSSHConfigPath);
    return c;
}

// Repair comes first, so that the control characters are removed from well-formed UTF-8.
std::string QMSConsoleCleanText(std::string_view text) {
    return foundation::text::removingControlCharacters(foundation::text::repairUTF8(text));
}

// For user "ann", host "db1", alias "k7" and title "Sales", both "ann@db1's password:" and
// "ann@k7's password:" are reworded to "ann@Sales's password:". Local consoles get no entries.
QMSConsolePrompts QMSConsolePromptTexts(const QMSConsoleConfiguration &c) {
    QMSConsolePrompts prompts;
    if (c.local) return prompts;
    auto add = [&](std::string match, std::string display) {
        // A pair that would change nothing is dropped, for instance when the title equals the
        // host.
        if (match != display) prompts.replacements.push_back({std::move(match), std::move(display)});
    };
    const std::string title = QMSConsoleCleanText(c.title);
    for (const auto &name : distinctNames(c.host, c.hostKeyAlias)) {
        std::string match = passwordPrompt(c.username, name);
        if (!c.password.empty() && std::none_of(prompts.savedPasswords.begin(), prompts.savedPasswords.end(),
                                                [&](const auto &p) { return p.first == match; }))
            prompts.savedPasswords.emplace_back(match, c.password);
        // Moves match away, so the saved password has to be stored under it before this.
        add(std::move(match), passwordPrompt(c.username, title));
    }
    // Jump hosts get rewordings only; no saved password is recorded for their prompts.
    for (const auto &jump : c.jumpHosts) {
        const std::string name = QMSConsoleCleanText(jump.name);
        for (const auto &x : distinctNames(jump.alias, jump.host)) {
            add(passwordPrompt(jump.username, x), passwordPrompt(jump.username, name));
            add(bracketed(jump.username, x), bracketed(jump.username, name));
        }
    }
    // The cleaned title may be empty, and then the host is shown in the brackets.
    if (!c.hostKeyAlias.empty())
        add(bracketed(c.username, c.hostKeyAlias), bracketed(c.username, title.empty() ? c.host : title));
    return prompts;
}

// Takes the shell from the account database, not from the SHELL variable, and accepts only an
// absolute path to an executable file.
std::string QMSConsoleLoginShell() {
    if (const passwd *pw = ::getpwuid(::getuid()); pw && pw->pw_shell) {
        std::string shell = pw->pw_shell;
        if (!shell.empty() && shell.front() == '/' && isExecutableFile(shell)) return shell;
    }
    return QMSConsoleFallbackShell;
}

std::string QMSConsoleHomeFolder() {
    // HOME is where the user's shells start, also when it differs from the account database's
    // entry (a home moved for a session, a service started with its own); a HOME that names no
    // folder would leave the shell in "/", so the database's entry stands in for it.
    struct stat st;
    if (const char *home = std::getenv("HOME"); home && *home == '/' && ::stat(home, &st) == 0 && S_ISDIR(st.st_mode))
        return home;
    if (const passwd *pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
    return "/";
}

// The first matching case wins: local, system config file, own config file with an alias, then a
// command line that spells out everything. In both config file cases port, user and identity are
// not passed, so ssh takes them from that file or its defaults.
QMSConsoleCommand QMSConsoleCommandFor(const QMSConsoleConfiguration &c) {
    QMSConsoleCommand command;
    if (c.local) {
        command.executable = QMSConsoleLoginShell();
        command.arguments = {"-l"};
        command.workingDirectory = QMSConsoleHomeFolder();
        return command;
    }
    command.executable = QMSConsoleSSHPath;
    if (c.systemSSHConfigPath) {
        command.arguments = {"-tt", "-F", *c.systemSSHConfigPath, "--", c.host};
        return command;
    }
    // The alias is the name ssh looks up in the file, so without one the spelled-out form below is
    // used.
    if (c.sshConfigPath && !c.hostKeyAlias.empty()) {
        command.arguments = {"-tt", "-F", *c.sshConfigPath, "--", c.hostKeyAlias};
        return command;
    }
    auto &a = command.arguments;
    // "-F /dev/null" keeps the user's and the system's ssh settings out, so the options here
    // decide. "-tt" forces a terminal on the remote side.
    a = {"-tt", "-F", "/dev/null", "-p", std::to_string(c.port), "-o", "StrictHostKeyChecking=ask",
         "-o", "GlobalKnownHostsFile=/dev/null"};
    // ssh refuses to start at all on an empty value of these two options: without a value they
    // are left to ssh's own defaults.
    if (!c.knownHostsPath.empty()) a.insert(a.end(), {"-o", "UserKnownHostsFile=\"" + c.knownHostsPath + "\""});
    if (!c.hostKeyAlias.empty()) a.insert(a.end(), {"-o", "HostKeyAlias=" + c.hostKeyAlias});
    // With the agent off and IdentitiesOnly on, ssh offers no keys beyond the identity chosen
    // below.
    a.insert(a.end(), {"-o", "ConnectTimeout=10", "-o", "IdentityAgent=none", "-o", "IdentitiesOnly=yes",
                       "-o", "KbdInteractiveAuthentication=yes", "-o", "PasswordAuthentication=yes",
                       "-o", "GSSAPIAuthentication=no", "-o", "HostbasedAuthentication=no", "-o", "ControlMaster=no"});
    // Limits ssh to key types already on record for the alias. Otherwise the server might present
    // a key of another type, and ssh would ask about it as unknown. With none on record the option
    // is left out and ssh's defaults apply.
    std::vector<std::string> algorithms = QMSConsoleTrustedHostKeyAlgorithms(c.knownHostsPath, c.hostKeyAlias);
    if (!algorithms.empty()) {
        std::string joined;
        for (const auto &name : algorithms) joined += (joined.empty() ? "" : ",") + name;
        a.insert(a.end(), {"-o", "HostKeyAlgorithms=" + joined});
    }
    // Without an identity, public key login is switched off altogether, so ssh doesn't try the
    // default key files.
    const bool identity = !c.identityPath.empty();
    if (identity)
        a.insert(a.end(), {"-i", c.identityPath});
    else
        a.insert(a.end(), {"-o", "IdentityFile=none", "-o", "PubkeyAuthentication=no"});
    a.insert(a.end(), {"-o", std::string("PreferredAuthentications=") +
                                 (identity ? "publickey,keyboard-interactive,password" : "keyboard-interactive,password")});
    // "--" keeps a host that starts with "-" from being read as an option.
    a.insert(a.end(), {"-l", c.username, "--", c.host});
    return command;
}

// The result follows the order of the file's lines, which becomes ssh's order of preference. An
// empty argument or an unreadable file gives an empty list. The alias is compared literally, so
// hashed names and wildcard patterns don't match.
std::vector<std::string> QMSConsoleTrustedHostKeyAlgorithms(const std::string &knownHostsPath, const std::string &alias) {
    std::vector<std::string> result;
    if (knownHostsPath.empty() || alias.empty()) return result;
    auto contents = foundation::readFile(knownHostsPath);
    if (!contents) return result;
    const std::string text = foundation::text::repairUTF8(*contents);
    // Maps the key type in the file to signature algorithms. One ssh-rsa key can sign with three
    // of them, so all three are listed, SHA-2 first; a type not in the table adds nothing.
    static const std::vector<std::pair<std::string, std::vector<std::string>>> kNames = {
        {"ssh-ed25519", {"ssh-ed25519"}},
        {"ecdsa-sha2-nistp256", {"ecdsa-sha2-nistp256"}},
        {"ecdsa-sha2-nistp384", {"ecdsa-sha2-nistp384"}},
        {"ecdsa-sha2-nistp521", {"ecdsa-sha2-nistp521"}},
        {"ssh-rsa", {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"}},
        {"ssh-dss", {"ssh-dss"}},
    };
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of("\n\r\v\f", pos);
        if (end == std::string::npos) end = text.size();
        // The line and its fields are views into text, which must stay unchanged while they are in
        // use.
        std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        std::vector<std::string_view> fields;
        size_t i = 0;
        while (i < line.size()) {
            size_t start = line.find_first_not_of(" \t", i);
            if (start == std::string_view::npos) break;
            size_t stop = line.find_first_of(" \t", start);
            if (stop == std::string_view::npos) stop = line.size();
            fields.push_back(line.substr(start, stop - start));
            i = stop;
        }
        // An entry needs names, type and key. This also drops blank lines, including the empty one
        // between "\r" and "\n".
        if (fields.size() < 3) continue;
        bool named = false;
        std::string_view hosts = fields[0];
        // For "a,k7" the pieces start at 0 and 2; then s becomes 5, past the size of 4, and the
        // loop ends. Lines opening with a marker such as "@revoked" have that as their first
        // field, so they don't match an ordinary alias.
        for (size_t s = 0; s <= hosts.size();) {
            size_t comma = hosts.find(',', s);
            if (comma == std::string_view::npos) comma = hosts.size();
            if (hosts.substr(s, comma - s) == alias) named = true;
            s = comma + 1;
        }
        if (!named) continue;
        // Several lines of one type add its names once.
        for (const auto &[type, names] : kNames)
            if (fields[1] == type)
                for (const auto &n : names)
                    if (std::find(result.begin(), result.end(), n) == result.end()) result.push_back(n);
    }
    return result;
}
