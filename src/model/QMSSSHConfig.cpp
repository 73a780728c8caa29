/*
 * Builds the ssh client configuration for one connection and writes it to disk. QMSSSHConfigText
 * appends lines in a fixed order; text copied from single settings passes through a Reader, which
 * checks it against the Kind of place it lands in, while the user's extra options are appended as
 * they are. The Reader keeps the first refusal and the text goes on being built, but it is dropped
 * at the end if there was one. QMSWriteSSHConfigFile has the whole text in hand before it touches
 * the disk, so a refused setting leaves an existing file as it was.
 */
#include "model/QMSSSHConfig.h"

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Paths.h"

using foundation::Dictionary;
using foundation::Error;
using foundation::Expected;
using foundation::Value;

namespace {

namespace Key = ConnectionConfigKey;

// What a value may contain, by where it ends up.
enum class Kind {
    Host,         // ssh server and HTTP proxy host: also expanded into the ProxyCommand shell line
    ForwardHost,  // bind addresses and forward targets: one token of a forward specification
    Port,         // decimal 0 to 65535
    Number,       // a non-negative decimal integer
    Token,        // one unquoted word (user name, interface)
    QuotedPath,   // a path written inside double quotes
    SocketPath,   // an absolute Unix socket path, unquoted
};

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isASCIIAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Letters, digits, ".", "-", "_", ":" and non-ASCII (UTF-8) bytes: nothing a shell or the
// configuration parser treats specially.
bool isHostChar(char c) {
    return isASCIIAlnum(c) || c == '.' || c == '-' || c == '_' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

// An empty s passes, so a caller that needs at least one character must test for that itself.
bool allOf(std::string_view s, bool (*pred)(char)) {
    for (char c : s)
        if (!pred(c)) return false;
    return true;
}

// s must not be empty, because several kinds look at s.front(); Reader::checked lets empty text
// through before it gets here. Hosts may not begin with "-", since a program given the word could
// take it as an option.
bool isSafe(std::string_view s, Kind kind) {
    switch (kind) {
    case Kind::Host:
        return allOf(s, isHostChar) && s.front() != '-';
    case Kind::ForwardHost:
        return allOf(s, [](char c) { return isHostChar(c) || c == '*' || c == '[' || c == ']'; }) && s.front() != '-';
    case Kind::Port: {
        // Length and digits are tested first so that std::stol can neither throw nor overflow.
        // "65535" passes, "70000" fails the range test, and "000080" is refused for its six
        // characters.
        if (s.size() > 5 || !allOf(s, isDigit)) return false;
        return std::stol(std::string(s)) <= 65535;
    }
    case Kind::Number:
        // Nine digits reach at most 999999999, which still fits a 32-bit integer.
        return s.size() <= 9 && allOf(s, isDigit);
    case Kind::Token:
        // A "#" at the start could turn the rest of the line into a comment; inside the word, as
        // in "a#b", it is accepted.
        return s.front() != '#' && allOf(s, [](char c) {
                   return !isControl(static_cast<unsigned char>(c)) && c != ' ' && c != '"' && c != '\'' && c != '\\';
               });
    case Kind::QuotedPath:
        // Inside double quotes the parser still ends at a quote and takes a backslash as an escape.
        return allOf(s, [](char c) { return !isControl(static_cast<unsigned char>(c)) && c != '"' && c != '\\'; });
    case Kind::SocketPath:
        // The limit counts bytes, not characters, so a path with non-ASCII letters reaches it
        // sooner. Unlike in a Token, "#" is refused anywhere.
        return s.front() == '/' && s.size() <= 100 && allOf(s, [](char c) {
                   return !isControl(static_cast<unsigned char>(c)) && c != ' ' && c != '"' && c != '\'' &&
                          c != '\\' && c != '#';
               });
    }
    return false;
}

// A stored value as the text the file carries; nullopt for absent values and containers.
std::optional<std::string> valueText(const Value &v) {
    if (const std::string *s = v.asString()) return *s;
    if (const std::int64_t *i = v.asInteger()) return std::to_string(*i);
    if (const double *r = v.asReal()) {
        // Whole numbers in decimal; anything else keeps a form the numeric checks refuse.
        if (std::isfinite(*r) && std::fabs(*r) < 1e15) return std::to_string(static_cast<long long>(*r));
        // 1e15 becomes "1000000000000000.000000", whose dot fails the digit test; infinity and NaN
        // fail it by their letters.
        return std::to_string(*r);
    }
    if (const bool *b = v.asBool()) return std::string(*b ? "1" : "0");
    return std::nullopt;
}

Error refusal(std::string_view key) {
    std::string text = foundation::QMSFormat(
        QMSLocalizedString("The setting \"%@\" contains characters that cannot be used in the SSH configuration. "
                           "Edit the connection and correct it."),
        std::string(key));
    Error e = Error::make(QMSSSHConfigErrorDomain, QMSSSHConfigUnsafeValueError, text);
    // The bare key travels beside the localized message so that QMSWriteSSHConfigFile can log
    // which setting was refused without parsing the text.
    e.userInfo.set(QMSSSHConfigSettingKey, std::string(key));
    return e;
}

// Reads values for the file and remembers the first one that had to be refused.
class Reader {
public:
    // The text of dict[key] ("" when absent), checked against kind.
    std::string read(const Dictionary &dict, std::string_view key, Kind kind) {
        // Absent values, containers and empty strings give "" without an error, so the caller
        // leaves out an optional line. A refused value gives "" too; only error tells the two
        // apart.
        auto text = valueText(dict[key]);
        if (!text || text->empty()) return {};
        return checked(*text, key, kind);
    }
    // text itself when it is safe for kind; records a refusal naming key otherwise.
    std::string checked(const std::string &text, std::string_view key, Kind kind) {
        if (text.empty() || isSafe(text, kind)) return text;
        // Later refusals are ignored, so the user is told about one setting at a time.
        if (!error) error = refusal(key);
        return {};
    }
    std::optional<Error> error;
};

std::string lowercaseASCII(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The uuid must have passed QMSSSHConfigIsSafeUUID, because a "/" in it would make the path point
// somewhere else.
std::string perConnectionFile(std::string_view uuid, const char *suffix) {
    return foundation::paths::join(foundation::paths::applicationSupport(), std::string(uuid) + suffix);
}

}  // namespace

std::string QMSSSHConfigFilePath(std::string_view uuid) { return perConnectionFile(uuid, ".ssh_config"); }
std::string QMSKnownHostsFilePath(std::string_view uuid) { return perConnectionFile(uuid, ".known_hosts"); }
std::string QMSRunnerLogFilePath(std::string_view uuid) { return perConnectionFile(uuid, ".log"); }
std::string QMSCorkscrewPath() { return foundation::paths::join(foundation::Bundle::main().resourcePath(), "corkscrew"); }

bool QMSSSHConfigIsSafeUUID(std::string_view uuid) {
    // Stricter than isHostChar: in the Host line a "*" would act as a pattern and a blank would
    // separate two names. An empty uuid would leave a file named by its suffix alone.
    return !uuid.empty() && allOf(uuid, [](char c) { return isASCIIAlnum(c) || c == '-'; });
}

Expected<std::string> QMSSSHConfigText(const QMSSSHConfigSource &source) {
    const Dictionary &own = source.own;
    const Dictionary &eff = source.effective;
    Reader r;
    std::string out;
    // Nothing is escaped here, so a value must be checked before it is put into text.
    auto line = [&out](std::string_view text) {
        out += text;
        out += "\r\n";
    };

    // These two return at once instead of going through the Reader, as they name the alias and the
    // known-hosts file that the lines below rely on.
    if (!QMSSSHConfigIsSafeUUID(source.uuid)) return refusal(Key::UUID);
    if (!QMSSSHConfigIsSafeUUID(source.presetUUID)) return refusal(Key::hostProfileUUID);

    // 1: the interface between the first "(" and the ")" after it.
    if (const std::string *device = own[Key::bindToDevice].asString(); device && *device != "No") {
        // For "Wi-Fi (en0)" open is 6 and close is 10, so the three characters from 7 on give
        // "en0". When "(" is missing, close takes npos as well, because npos + 1 would wrap to 0
        // and start a search from the beginning. Without a pair of parentheses no line is written.
        const size_t open = device->find('(');
        const size_t close = open == std::string::npos ? open : device->find(')', open + 1);
        if (close != std::string::npos) {
            std::string interface = r.checked(device->substr(open + 1, close - open - 1), Key::bindToDevice, Kind::Token);
            if (!interface.empty()) line("BindInterface " + interface);
        }
    }

    // The directives from here on belong to this alias. BindInterface stands before the Host line,
    // so ssh applies it whatever the host.
    line("Host " + source.uuid);
    if (auto v = r.read(eff, Key::sshServer, Kind::Host); !v.empty()) line("HostName " + v);
    if (auto v = r.read(eff, Key::sshPort, Kind::Port); !v.empty()) line("Port " + v);
    // Host keys are filed under the preset's UUID instead of the server name, so connections that
    // share a preset find the same entry, and it still matches after the server name changes.
    line("HostKeyAlias " + lowercaseASCII(source.presetUUID));
    if (auto v = r.read(eff, Key::sshUsername, Kind::Token); !v.empty()) line("User " + v);
    // Without this ssh ignores the LocalCommand below, and "Connected" would not be printed.
    line("PermitLocalCommand yes");
    if (auto v = r.read(own, Key::sshServerAliveInterval, Kind::Number); !v.empty()) line("ServerAliveInterval " + v);
    if (auto v = r.read(own, Key::sshServerAliveCountMax, Kind::Number); !v.empty()) line("ServerAliveCountMax " + v);
    line("LocalCommand echo Connected");
    line("NumberOfPasswordPrompts 1");
    line("ConnectTimeout 10");
    // A port that cannot be forwarded ends ssh, instead of leaving a session that looks connected
    // but forwards nothing.
    line("ExitOnForwardFailure yes");
    line(std::string("Compression ") + (eff[Key::compressData].boolValue() ? "yes" : "no"));

    // A missing "strictHostKeys" counts as its default, true.
    const bool strict = source.presetIsHostPreset || own[Key::strictHostKeys].boolValue(true);
    // A connection that uses a host preset, or is one, gets "ask" whatever it has stored; "no"
    // takes a connection without a preset whose own setting is false.
    line(std::string("StrictHostKeyChecking ") + (strict ? "ask" : "no"));

    // "publickey" is listed only with a custom identity. In the other case ssh does not try keys
    // at all, so default keys cannot use up login attempts before the password.
    if (eff[Key::useCustomIdentity].integerValue() == 1) {
        line("PreferredAuthentications \"publickey,password,keyboard-interactive\"");
        if (auto v = r.read(eff, Key::sshIdentityFile, Kind::QuotedPath); !v.empty())
            line("IdentityFile \"" + v + "\"");
    } else {
        line("PreferredAuthentications password,keyboard-interactive");
    }

    if (own[Key::useHTTPProxy].integerValue() == 1) {
        // ssh runs this line with the shell after expanding its %-tokens (%h is the HostName
        // checked above); quotes, "$", "`" and "%" in the program path would change the command.
        std::string program = r.checked(source.corkscrewPath, "ProxyCommand", Kind::QuotedPath);
        // QuotedPath accepts these three characters, since the other quoted paths are not run by a
        // shell, so a program path such as "/opt/a%b/corkscrew" is caught only here. An earlier
        // refusal is kept.
        if (program.find_first_of("$`%") != std::string::npos && !r.error) r.error = refusal("ProxyCommand");
        const std::string host = r.read(own, Key::httpProxyHost, Kind::Host);
        const std::string port = r.read(own, Key::httpProxyPort, Kind::Port);
        // "%h" and "%p" stay in the file for ssh to fill in with the target; with proxy host
        // "proxy" and port "8080" the line ends in "proxy 8080 %h %p".
        line("ProxyCommand \"" + program + "\" " + host + " " + port + " %h %p");
    }

    // The types listed here add one forward line each, and other types add none. Bind address
    // "localhost", port 8080 and target db:5432 give "LocalForward localhost:8080 db:5432"; a
    // socket target puts its path, without a port, in the last place.
    switch (source.type) {
    case ConnectionTypeLocalForward:
        if (source.usesUnixSocketForwarding) {
            line("LocalForward " + r.read(own, Key::localBindAddress, Kind::ForwardHost) + ":" +
                 r.read(own, Key::localBindPort, Kind::Port) + " " +
                 r.read(own, Key::remoteTargetSocketPath, Kind::SocketPath));
        } else {
            line("LocalForward " + r.read(own, Key::localBindAddress, Kind::ForwardHost) + ":" +
                 r.read(own, Key::localBindPort, Kind::Port) + " " + r.read(own, Key::remoteHost, Kind::ForwardHost) +
                 ":" + r.read(own, Key::remotePort, Kind::Port));
        }
        break;
    // Here the bind side is on the server and the target is on this machine, so the keys swap
    // their local and remote roles.
    case ConnectionTypeRemoteForward:
        if (source.usesUnixSocketForwarding) {
            line("RemoteForward " + r.read(own, Key::remoteBindAddress, Kind::ForwardHost) + ":" +
                 r.read(own, Key::remoteBindPort, Kind::Port) + " " +
                 r.read(own, Key::localTargetSocketPath, Kind::SocketPath));
        } else {
            line("RemoteForward " + r.read(own, Key::remoteBindAddress, Kind::ForwardHost) + ":" +
                 r.read(own, Key::remoteBindPort, Kind::Port) + " " + r.read(own, Key::localHost, Kind::ForwardHost) +
                 ":" + r.read(own, Key::localHostPort, Kind::Port));
        }
        break;
    case ConnectionTypeSOCKSProxy:
    case ConnectionTypeManagedSOCKSProxy:
        line("DynamicForward " + r.read(own, Key::localBindAddress, Kind::ForwardHost) + ":" +
             r.read(own, Key::localBindPort, Kind::Port));
        break;
    default:
        break;
    }

    // The folder comes from the source, the same one the configuration is written to. The name
    // uses the preset's UUID, so connections sharing a preset share their accepted host keys.
    // Blanks in the path are fine because the line quotes it.
    const std::string knownHosts = r.checked(
        foundation::paths::join(source.supportFolder, source.presetUUID + ".known_hosts"), "UserKnownHostsFile",
        Kind::QuotedPath);
    line("UserKnownHostsFile \"" + knownHosts + "\"");

    if (own[Key::addSSHOptions].boolValue()) {
        line("# Additional options added by user:");
        // For a keyword such as Port ssh keeps the first value it reads, so one given here does
        // not replace the Port line above. The options also stay inside this Host block unless
        // they open another one.
        out += own[Key::customSSHOptions].stringValue();
    }

    // After a refusal out holds lines with gaps where the value belonged, so it must not be
    // returned.
    if (r.error) return *r.error;
    return out;
}

Expected<void> QMSWriteSSHConfigFile(const QMSSSHConfigSource &source) {
    auto text = QMSSSHConfigText(source);
    if (!text.ok()) {
        QMS_LOG_ERROR("%@ refused to write SSH configuration: unsafe value setting=%@", source.logContext,
                      text.error().userInfo.string(QMSSSHConfigSettingKey));
        return text.error();
    }

    // The error number comes in as an argument because logging or closing the file may change
    // errno.
    auto fail = [&](int err) -> Expected<void> {
        QMS_LOG_ERROR("%@ failed to write SSH configuration (error=%ld)", source.logContext, static_cast<long>(err));
        return Error::posix(err);
    };
    if (auto folder = foundation::paths::createDirectories(source.supportFolder); !folder.ok())
        return fail(static_cast<int>(folder.error().code));

    const std::string path = foundation::paths::join(source.supportFolder, source.uuid + ".ssh_config");
    // O_CLOEXEC keeps the descriptor from being inherited by programs the application starts
    // meanwhile.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(errno);
    std::string_view rest = *text;
    // write may take fewer bytes than offered: of 900 bytes it may take 600, and the next round
    // offers the other 300. An interrupted call is repeated with the same bytes.
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 sets no errno, so EIO stands in for it. The number is saved before close,
        // which could overwrite it.
        if (n <= 0) {
            int err = n < 0 ? errno : EIO;
            ::close(fd);
            return fail(err);
        }
        rest.remove_prefix(static_cast<size_t>(n));
    }
    // Some file systems report a failed write only on close, so its result counts as well.
    if (::close(fd) != 0) return fail(errno);
    return {};
}
