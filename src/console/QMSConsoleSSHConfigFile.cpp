/*
 * Turns a connection and its jump hosts into ssh configuration text and stores that text in a new
 * private file. blockFor reads and checks the settings of one host, appendBlock writes them as a
 * Host block, and QMSConsoleSSHConfigText does this for each jump host before the target. The
 * whole text is built before the file is created, so a rejected setting leaves nothing on disk.
 * Failures travel back as Expected errors through every step.
 */
#include "console/QMSConsoleSSHConfigFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "model/QMSLocalization.h"
#include "model/QMSSSHConfig.h"
#include "platform/foundation/Identifiers.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Text.h"

using foundation::Array;
using foundation::Dictionary;
using foundation::Error;
using foundation::Expected;
using foundation::Value;

namespace {

// NSValidationErrorMinimum: a stored value that fails its check.
constexpr long kValidationError = 2048;

std::string text(const Value &value) { return value.isString() ? *value.asString() : value.isNull() ? std::string() : value.stringValue(); }

Error missingPreset(const char *message) { return Error::make(foundation::kCocoaErrorDomain, 4, QMSLocalizedString(message)); }

// The values of one Host block.
struct HostBlock {
    std::string alias, uuid, server, port, user, identity;
    bool customIdentity = false;
};

// The alias is written without quotes, which relies on blockFor having checked the UUID it comes
// from. Free text such as the server, user and paths goes through QMSQuotedSSHConfigValue.
void appendBlock(std::string &out, const HostBlock &b) {
    auto line = [&](const std::string &keyword, const std::string &value) { out += "  " + keyword + " " + value + "\n"; };
    out += "Host " + b.alias + "\n";
    line("HostName", QMSQuotedSSHConfigValue(b.server));
    line("Port", b.port);
    line("User", QMSQuotedSSHConfigValue(b.user));
    line("HostKeyAlias", b.alias);
    line("UserKnownHostsFile", QMSQuotedSSHConfigValue(QMSKnownHostsFilePath(b.uuid)));
    // These directives are the same for every host. Pointing the global known-hosts file at
    // /dev/null leaves the UserKnownHostsFile above as the file in which host keys are looked up.
    for (const char *fixed : {"GlobalKnownHostsFile /dev/null", "StrictHostKeyChecking ask", "IdentityAgent none", "IdentitiesOnly yes",
                              "ConnectTimeout 10", "ControlMaster no", "GSSAPIAuthentication no", "HostbasedAuthentication no",
                              "PasswordAuthentication yes", "KbdInteractiveAuthentication yes"})
        out += std::string("  ") + fixed + "\n";
    line("PubkeyAuthentication", b.customIdentity ? "yes" : "no");
    line("PreferredAuthentications", b.customIdentity ? "publickey,keyboard-interactive,password" : "keyboard-interactive,password");
    // "none" keeps ssh from falling back to its default identity files when no custom identity is
    // set or its path is empty.
    line("IdentityFile", b.customIdentity && !b.identity.empty() ? QMSQuotedSSHConfigValue(b.identity) : "none");
}

// The block of a host whose settings value(key) reads; unsafe UUIDs fail with missing, a bad port
// with the port message.
Expected<HostBlock> blockFor(const std::string &uuid, const std::function<Value(std::string_view)> &value, const char *missing) {
    if (!QMSSSHConfigIsSafeUUID(uuid)) return missingPreset(missing);
    auto port = QMSConsoleSSHPortText(value("sshPort"));
    if (!port) return Error::make(foundation::kCocoaErrorDomain, kValidationError, QMSLocalizedString("Enter a port from 1 to 65535."));
    HostBlock b;
    // The lowercased UUID names the host in Host, HostKeyAlias and ProxyJump, while b.uuid keeps
    // the stored spelling for the known-hosts path.
    b.alias = foundation::text::lowercase(uuid);
    b.uuid = uuid;
    b.server = text(value("sshServer"));
    b.port = *port;
    b.user = text(value("sshUsername"));
    b.customIdentity = value("useCustomIdentity").boolValue();
    b.identity = text(value("sshIdentityFile"));
    return b;
}

}  // namespace

// The value a"b\c becomes "a\"b\\c" with its surrounding quotes. A CR LF pair becomes two spaces,
// so the value stays on its directive's line.
std::string QMSQuotedSSHConfigValue(const std::optional<std::string> &value) {
    std::string out = "\"";
    for (char c : value.value_or(std::string())) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\r':
        case '\n': out += ' '; break;
        default: out += c;
        }
    }
    return out + "\"";
}

std::optional<std::string> QMSConsoleSSHPortText(const Value &port) {
    if (port.isNull()) return "22";
    if (port.isInteger()) {
        const long long number = port.integerValue();
        if (number < 1 || number > 65535) return std::nullopt;
        return std::to_string(number);
    }
    if (!port.isString()) return std::nullopt;
    const std::string trimmed = foundation::text::trim(*port.asString());
    // The length and digit checks come before std::stol, so it can neither throw nor overflow.
    // "00022" passes and is returned as "22"; "000022" has six characters and is refused, as are
    // "+22" and "2a".
    if (trimmed.empty() || trimmed.size() > 5 || !std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const long number = std::stol(trimmed);
    if (number < 1 || number > 65535) return std::nullopt;
    return std::to_string(number);
}

// Stops at the first host that fails and returns its error without any partial result. Jump hosts
// are handled in the order given, and that order decides the block order, the entries in
// result.jumpHosts and the ProxyJump chain.
Expected<QMSConsoleSSHConfig> QMSConsoleSSHConfigText(const QMSConnection &connection, const std::vector<QMSConnection::Pointer> &jumpHosts) {
    constexpr const char *kPresetGone =
        "The selected host preset no longer exists. Edit this connection and choose another host or use custom SSH settings.";
    constexpr const char *kJumpHostGone = "A selected jump host is unavailable. Edit this connection and choose the host again.";
    auto preset = connection.resolvedHostProfile();
    // The target's UUID comes from the resolved preset when there is one, otherwise from the
    // connection itself. Its other settings are read further down through the connection's
    // effectiveSSHConfigForKey, whereas a jump host is read through its own configForKey.
    const std::string targetUUID = text((preset ? *preset : connection).storedConfigForKey("UUID"));

    QMSConsoleSSHConfig result;
    std::vector<std::string> aliases;
    for (const auto &jump : jumpHosts) {
        if (!jump) return missingPreset(kJumpHostGone);
        auto block = blockFor(text(jump->storedConfigForKey("UUID")), [&](std::string_view key) { return jump->configForKey(key); },
                              kJumpHostGone);
        if (!block) return block.error();
        appendBlock(result.text, *block);
        aliases.push_back(block->alias);
        Dictionary entry;
        entry.set("alias", block->alias);
        entry.set("host", block->server);
        entry.set("username", block->user);
        entry.set("name", jump->name().empty() ? block->alias : jump->name());
        result.jumpHosts.push_back(Value(std::move(entry)));
    }
    auto target = blockFor(targetUUID, [&](std::string_view key) { return connection.effectiveSSHConfigForKey(key); }, kPresetGone);
    if (!target) return target.error();
    appendBlock(result.text, *target);
    if (!aliases.empty()) {
        std::string chain;
        for (const auto &alias : aliases) chain += (chain.empty() ? "" : ",") + alias;
        // A directive belongs to the Host block before it, so this line must directly follow the
        // target's block. Two jump hosts with aliases a and b give "ProxyJump a,b", and ssh passes
        // through a first.
        result.text += "  ProxyJump " + chain + "\n";
    }
    return result;
}

Expected<void> QMSWriteNewPrivateFile(const std::string &path, const std::string &text) {
    // O_EXCL guarantees that this call created the file, which is what entitles the later failure
    // paths to unlink it. When the open itself fails, the function returns without unlinking,
    // because the path may belong to something else.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Error::posix(errno);
    // errno is passed by value, so the close and unlink in here cannot replace the error that is
    // reported.
    auto fail = [&](int error) -> Expected<void> {
        ::close(fd);
        ::unlink(path.c_str());
        return Error::posix(error);
    };
    // The creation mode is filtered by the umask; make it 0600 whatever that is.
    if (::fchmod(fd, 0600) != 0) return fail(errno);
    for (size_t written = 0; written < text.size();) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 makes no progress and sets no errno; it is reported as EIO
        // instead of looping forever.
        if (n <= 0) return fail(n < 0 ? errno : EIO);
        written += size_t(n);
    }
    if (::close(fd) != 0) {
        // Saved first because unlink may overwrite errno. The descriptor is not closed a second
        // time, so this path does not go through fail.
        const int error = errno;
        ::unlink(path.c_str());
        return Error::posix(error);
    }
    return {};
}

Expected<QMSConsoleSSHConfigFile> QMSWriteConsoleSSHConfigFile(const QMSConnection &connection,
                                                              const std::vector<QMSConnection::Pointer> &jumpHosts) {
    auto config = QMSConsoleSSHConfigText(connection, jumpHosts);
    if (!config) return config.error();
    const std::string folder = foundation::paths::runtime();
    if (auto made = foundation::paths::createDirectories(folder, 0700); !made) return made.error();
    // A fresh UUID gives each call its own file name; if the name did exist, the exclusive create
    // would fail rather than reuse the file. After success nothing here deletes the file, so the
    // returned path is what a caller needs to remove it.
    const std::string path = foundation::paths::join(folder, "Tallowgate-" + foundation::makeUUID() + ".ssh_config");
    if (auto written = QMSWriteNewPrivateFile(path, config->text); !written) return written.error();
    return QMSConsoleSSHConfigFile{path, std::move(config->jumpHosts)};
}
