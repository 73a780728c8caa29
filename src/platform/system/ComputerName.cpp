/*
 * Keeps process-wide name overrides in one mutex-guarded store and falls back to the system for
 * whatever is not overridden. The computer name is parsed out of the machine-info text at each
 * call, the host name comes from gethostname, and the local host name is just the last value
 * stored. Nothing read from the system is cached, so a later call sees a changed file. File
 * reading and the observer call happen after the lock is released.
 */
#include "platform/system/ComputerName.h"
#include "platform/foundation/FileWriting.h"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <sstream>

namespace sys {

namespace {

constexpr const char *kMachineInfoPath = "/etc/machine-info";
constexpr std::string_view kPrettyHostNameKey = "PRETTY_HOSTNAME=";

struct Overrides {
    std::mutex mutex;
    std::optional<std::string> computerName;
    std::optional<std::string> hostName;
    std::string localHostName;
    // Held by shared_ptr so that a setter can take its own reference under the lock and still call
    // the function after another thread has replaced it.
    std::shared_ptr<std::function<void(const std::string &)>> localHostNameObserver;
};

Overrides &overrides() {
    static Overrides o;
    return o;
}

// The value of one assignment line, unquoted and unescaped as a shell-style environment file
// writes it: '...' literally, "..." and bare text with backslash escapes.
std::string unquote(std::string_view raw) {
    std::string out;
    char quote = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        // Tested before the backslash case, because a backslash inside single quotes is an
        // ordinary character.
        if (quote == '\'') {
            if (c == '\'') quote = 0;
            else out += c;
        } else if (c == '\\' && i + 1 < raw.size()) {
            out += raw[++i];
        } else if (quote == '"') {
            if (c == '"') quote = 0;
            else out += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string ComputerName::prettyHostNameFromMachineInfo(std::string_view contents) {
    std::string value;
    std::istringstream lines{std::string(contents)};
    std::string line;
    while (std::getline(lines, line)) {
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos) continue;
        std::string_view text = std::string_view(line).substr(start);
        if (text.front() == '#' || text.front() == ';') continue;
        if (!text.starts_with(kPrettyHostNameKey)) continue;
        // Trailing blanks and a carriage return are cut before unquoting, so spaces inside the
        // quotes survive.
        std::string_view raw = text.substr(kPrettyHostNameKey.size());
        while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\r')) raw.remove_suffix(1);
        value = unquote(raw);  // a later assignment replaces an earlier one
    }
    return value;
}

std::string ComputerName::current() {
    {
        std::lock_guard lock(overrides().mutex);
        if (overrides().computerName) return *overrides().computerName;
    }
    auto contents = foundation::readFile(kMachineInfoPath);
    if (!contents) return {};
    return prettyHostNameFromMachineInfo(*contents);
}

std::string ComputerName::hostName() {
    {
        std::lock_guard lock(overrides().mutex);
        if (overrides().hostName) return *overrides().hostName;
    }
    char buffer[256] = {};
    // One byte less than the zeroed buffer is offered, so a name cut off without a terminator
    // still ends in a zero.
    if (::gethostname(buffer, sizeof(buffer) - 1) != 0) return {};
    return buffer;
}

std::string ComputerName::localHostName() {
    std::lock_guard lock(overrides().mutex);
    return overrides().localHostName;
}

void ComputerName::setLocalHostName(std::string name) {
    std::shared_ptr<std::function<void(const std::string &)>> observer;
    {
        std::lock_guard lock(overrides().mutex);
        // Storing the same name again does not call the observer.
        if (overrides().localHostName == name) return;
        overrides().localHostName = name;
        observer = overrides().localHostNameObserver;
    }
    if (observer && *observer) (*observer)(name);
}

void ComputerName::setLocalHostNameObserver(std::function<void(const std::string &name)> observer) {
    std::lock_guard lock(overrides().mutex);
    // An empty function is stored as a null pointer. Registering does not report the name already
    // stored; the observer hears of the next change.
    overrides().localHostNameObserver = observer ? std::make_shared<std::function<void(const std::string &)>>(std::move(observer)) : nullptr;
}

void ComputerName::setForTesting(std::optional<std::string> computerName, std::optional<std::string> hostName) {
    std::lock_guard lock(overrides().mutex);
    overrides().computerName = std::move(computerName);
    overrides().hostName = std::move(hostName);
}

}  // namespace sys
