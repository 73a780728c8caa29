/*
 * Writes, reads and removes desktop entries in the autostart folder, and finds other entries there
 * that start the same program. Nothing is cached: status and the legacy lists go back to the files
 * on each call, so edits made by other programs show at once. The free functions at the end handle
 * the text in two layers, string escapes outside and Exec quoting inside. Writing quotes first and
 * then escapes; reading undoes them in the opposite order.
 */
#include "platform/system/LoginItems.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "platform/foundation/FileWriting.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Text.h"

namespace sys {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReservedInExec = " \t\n\"'\\><~|&;$*?#()`";

// The error is dropped, so a missing file and an unreadable one look the same to callers.
std::optional<std::string> readText(const std::string &path) {
    auto text = foundation::readFile(path);
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::string unescapeString(std::string_view value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        switch (value[++i]) {
        case 's': out += ' '; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        default:
            // An unknown escape keeps its backslash. A hand-written Exec with \$ inside quotes
            // thus reaches the argument parser intact, which then removes the backslash.
            out += '\\';
            out += value[i];
        }
    }
    return out;
}

// Whether the entry says it should not start (a settings tool or the user turned it off).
bool entryDisabled(const std::string &text) {
    const auto hidden = desktopEntryValue(text, "Hidden");
    if (hidden && *hidden == "true") return true;
    const auto enabled = desktopEntryValue(text, "X-GNOME-Autostart-enabled");
    return enabled && *enabled == "false";
}

// The entry's program as an absolute path with links resolved, or empty.
std::string entryProgram(const std::string &text) {
    const auto exec = desktopEntryValue(text, "Exec");
    if (!exec) return {};
    const auto arguments = desktopEntryExecArguments(*exec);
    // Only an absolute program can be compared with a path. An entry that runs a bare command name
    // gives an empty result, which pathInside never matches.
    if (arguments.empty() || arguments.front().empty() || arguments.front().front() != '/') return {};
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(arguments.front(), ec);
    return ec ? fs::path(arguments.front()).lexically_normal().string() : resolved.string();
}

bool pathInside(const std::string &path, const std::string &prefix) {
    if (path.empty() || prefix.empty()) return false;
    std::error_code ec;
    std::string root = fs::weakly_canonical(prefix, ec).string();
    if (ec) root = fs::path(prefix).lexically_normal().string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // The added slash stops matches on a mere name prefix: with root /opt/app, /opt/app/bin/x is
    // inside but /opt/application/x is not.
    return path == root || path.rfind(root + "/", 0) == 0;
}

}  // namespace

LoginItems::LoginItems(std::string identifier, std::string autostartFolder)
    : identifier_(std::move(identifier)), folder_(std::move(autostartFolder)) {}

std::string LoginItems::defaultAutostartFolder() {
    const char *config = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored like an unset one, since it would depend on the
    // working directory.
    const std::string base = config && *config == '/' ? std::string(config) : foundation::paths::home() + "/.config";
    return base + "/autostart";
}

std::string LoginItems::autostartFolder() const { return folder_.empty() ? defaultAutostartFolder() : folder_; }

std::string LoginItems::entryPath() const { return autostartFolder() + "/" + identifier_ + ".desktop"; }

long LoginItems::status() const {
    const auto text = readText(entryPath());
    return text && !entryDisabled(*text) ? kStatusEnabled : kStatusNotRegistered;
}

foundation::Expected<void> LoginItems::registerExecutable(const std::string &executable, const std::string &name,
                                                          const std::string &icon) {
    if (auto made = foundation::paths::createDirectories(autostartFolder(), 0700); !made) return made.error();
    std::string entry = "[Desktop Entry]\n"
                        "Type=Application\n";
    entry += "Name=" + desktopEntryEscapeString(name) + "\n";
    // Quoting must come before escaping. For example /opt/a$b becomes "/opt/a\$b" and is then
    // stored as "/opt/a\\$b"; desktopEntryValue and desktopEntryExecArguments take the layers off
    // again.
    entry += "Exec=" + desktopEntryEscapeString(desktopEntryExecArgument(executable)) + "\n";
    if (!icon.empty()) entry += "Icon=" + desktopEntryEscapeString(icon) + "\n";
    entry += "Terminal=false\n"
             "X-GNOME-Autostart-enabled=true\n";
    return foundation::writeFileAtomically(entryPath(), entry, 0644);
}

foundation::Expected<void> LoginItems::unregister() {
    // An entry that is already missing counts as success, so calling this twice does no harm.
    if (::unlink(entryPath().c_str()) != 0 && errno != ENOENT) return foundation::Error::posix(errno);
    return {};
}

std::vector<std::string> LoginItems::legacyItems(const std::vector<std::string> &ownPaths) const {
    std::vector<std::string> items;
    std::error_code ec;
    const std::string own = entryPath();
    // With ec passed, a folder that is missing or cannot be opened gives an empty range instead of
    // an exception, and so no items.
    for (const auto &file : fs::directory_iterator(autostartFolder(), ec)) {
        const std::string path = file.path().string();
        if (path == own || file.path().extension() != ".desktop") continue;
        const auto text = readText(path);
        if (!text) continue;
        const std::string program = entryProgram(*text);
        if (std::any_of(ownPaths.begin(), ownPaths.end(), [&](const std::string &own) { return pathInside(program, own); }))
            items.push_back(path);
    }
    // Directory order is unspecified; sorting gives callers a stable list.
    std::sort(items.begin(), items.end());
    return items;
}

std::vector<std::string> LoginItems::startingLegacyItems(const std::vector<std::string> &ownPaths) const {
    std::vector<std::string> items = legacyItems(ownPaths);
    std::erase_if(items, [](const std::string &path) {
        const auto text = readText(path);
        // The file is read a second time here, so one that vanished since legacyItems ran is
        // dropped as not starting.
        return !text || entryDisabled(*text);
    });
    return items;
}

void LoginItems::removeLegacyItems(const std::vector<std::string> &ownPaths) const {
    for (const auto &path : legacyItems(ownPaths)) ::unlink(path.c_str());
}

// ---- Desktop entry text

std::string desktopEntryExecArgument(const std::string &argument) {
    std::string body;
    for (char c : argument) {
        if (c == '%') body += "%%";
        else body += c;
    }
    // The test uses the original argument, and '%' alone needs no quotes: 50% becomes 50%%
    // unquoted. An empty argument must be quoted, or it would disappear when the line is split.
    if (!argument.empty() && argument.find_first_of(kReservedInExec) == std::string::npos) return body;
    std::string quoted = "\"";
    for (char c : body) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

std::vector<std::string> desktopEntryExecArguments(const std::string &value) {
    std::vector<std::string> arguments;
    std::string current;
    bool inWord = false, quoted = false;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quoted) {
            // Inside quotes a backslash makes the next character literal, whichever it is; outside
            // them it is an ordinary character.
            if (c == '\\' && i + 1 < value.size()) current += value[++i];
            else if (c == '"') quoted = false;
            else current += c;
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (inWord) arguments.push_back(current);
            current.clear();
            inWord = false;
            continue;
        } else if (c == '"') {
            quoted = true;
        } else {
            current += c;
        }
        // Reached by everything except a separator outside quotes, an opening or closing quote
        // included. So "" yields an empty argument, and a"b c"d yields the single argument ab cd.
        inWord = true;
    }
    // An unclosed quote discards the arguments already collected, so entryProgram finds no program
    // in such an entry.
    if (quoted) return {};
    if (inWord) arguments.push_back(current);
    // "%%" stands for '%', inside quotes as well.
    for (auto &argument : arguments)
        for (size_t at = argument.find("%%"); at != std::string::npos; at = argument.find("%%", at + 1)) argument.erase(at, 1);
    return arguments;
}

std::string desktopEntryEscapeString(const std::string &value) {
    std::string out;
    for (char c : value) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        // Line breaks must not reach the file raw: desktopEntryValue reads line by line, and the
        // rest of the value would be taken for another key or group.
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

std::optional<std::string> desktopEntryValue(const std::string &text, const std::string &key) {
    std::istringstream lines(text);
    std::string line;
    bool inGroup = false;
    while (std::getline(lines, line)) {
        const std::string t = foundation::text::trim(line);
        if (t.empty() || t.front() == '#') continue;
        if (t.front() == '[') {
            // Any other group header switches matching off, so an Exec in an action group is not
            // mistaken for the main one.
            inGroup = t == "[Desktop Entry]";
            continue;
        }
        if (!inGroup) continue;
        const auto equals = t.find('=');
        // The whole trimmed left side must equal key, so Name[de] does not answer for Name. The
        // first match wins over later duplicates.
        if (equals == std::string::npos || foundation::text::trim(std::string_view(t).substr(0, equals)) != key) continue;
        // Only the first '=' separates, so Exec=/bin/a --x=1 keeps its option whole. Trimming
        // comes before unescaping, which lets a leading space written as \s survive.
        return unescapeString(foundation::text::trim(std::string_view(t).substr(equals + 1)));
    }
    return std::nullopt;
}

}  // namespace sys
