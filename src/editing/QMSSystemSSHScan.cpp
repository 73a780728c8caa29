/*
 * Reads the user's ssh configuration with the files it includes and turns it into connection
 * items. QMSRunSystemSSHScan starts at the main file; QMSScanSSHConfig splits a file into lines,
 * and scanLine returns to it for each Include, so the two recurse over one shared
 * SystemSSHScanState. That state collects aliases with their source, folders to watch and a
 * reduced configuration text with the included files expanded in place. QMSSystemSSHConfigReader
 * parses this text once all files are read. From the result, QMSSystemSSHFolderChildren builds the
 * tree, and QMSSystemSSHPresetConfig later derives ordinary host settings from a single item.
 */
#include "editing/QMSSystemSSHScan.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <glob.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "model/QMSSystemSSHConfigReader.h"
#include "model/QMSUser.h"
#include "platform/crypto/Crypto.h"
#include "platform/foundation/Bookmark.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Text.h"

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;
namespace ConfigKey = ConnectionConfigKey;
namespace fs = std::filesystem;

namespace {

// The carriage return counts as blank, so a file with CRLF line ends leaves none in the last token
// of a line.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string lowercase(std::string text) {
    // The cast matters: std::tolower is undefined for negative values, which bytes of non-ASCII
    // characters have where char is signed.
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string joined(const std::vector<std::string> &parts) {
    std::string out;
    for (const auto &part : parts) out += (out.empty() ? "" : " ") + part;
    return out;
}

// The home folder of a login name from the user database, or nullopt.
std::optional<std::string> homeOfUser(const std::string &name) {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd *result = nullptr;
    // An unknown name is reported as success with a null result, hence the second test. A record
    // too large for the buffer also ends as nullopt.
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result || !result->pw_dir)
        return std::nullopt;
    return std::string(result->pw_dir);
}

// Resolves links. A path that cannot be resolved, such as a missing file, is returned unchanged,
// so callers always have a key to compare. With a null buffer realpath allocates the result, which
// is why it is freed here.
std::string realPathOf(const std::string &path) {
    char *real = ::realpath(path.c_str(), nullptr);
    if (!real) return path;
    std::string out(real);
    ::free(real);
    return out;
}

// A bare file name has an empty parent and gives ".".
std::string folderOf(const std::string &path) {
    std::string parent = fs::path(path).parent_path().string();
    return parent.empty() ? "." : parent;
}

// The text of a regular, UTF-8 file of at most limit bytes; nullopt for anything else.
std::optional<std::string> readConfigFile(const std::string &path, std::size_t limit) {
    // Non-blocking: a FIFO put in place of a file must not hold the scan.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> text;
    // The checks go to the open descriptor rather than the path, so they describe the very file
    // that is read below.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= limit) {
        std::string bytes;
        char buffer[65536];
        bool failed = false;
        // The size is checked again while reading because the file can grow after fstat. The loop
        // ends once the limit is passed, and the text is then dropped as a whole, never cut short.
        while (bytes.size() <= limit) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            // A signal interrupted the read before any data came, so it is simply repeated.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) failed = true;
            if (n <= 0) break;
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        if (!failed && bytes.size() <= limit && foundation::text::isValidUTF8(bytes)) text = std::move(bytes);
    }
    ::close(fd);
    return text;
}

// An Include argument as a path: "~/" under the home folder, another leading tilde by the user
// database, a relative one inside the ssh folder.
std::string includePath(const std::string &argument, const std::string &baseFolder, const std::string &home) {
    std::string path;
    if (argument.starts_with("~/")) path = home + argument.substr(1);
    else path = QMSStandardizedPath(argument);
    // A "~name" that the user database does not know keeps its tilde, so it too counts as relative
    // here.
    if (!path.starts_with("/")) path = baseFolder + "/" + path;
    return path;
}

// Opens a block in the reduced text. scanLine also uses it to reopen the surrounding block after
// an included file.
void appendHostBlock(SystemSSHScanState &state, const std::string &pattern) {
    state.sanitizedText += "Host " + pattern + "\nInclude /dev/null\n";
}

// Expects the keyword in lower case. Options outside this list do not reach the reduced text, so
// the parser never sees them.
bool isKeptKeyword(const std::string &keyword) {
    static const std::set<std::string> kept = {"hostname",      "user",          "port",           "identityfile",
                                               "proxyjump",     "proxycommand",  "localforward",   "remoteforward",
                                               "dynamicforward", "clearallforwardings"};
    return kept.contains(keyword);
}

// Handles one line: Host, Include and Match steer the state, a kept option is copied to the
// reduced text, and everything else is ignored.
void scanLine(std::string_view line, long lineNumber, const std::string &realPath, const std::string &baseFolder,
              SystemSSHScanState &state) {
    std::vector<std::string> tokens = QMSSSHConfigLineTokens(line);
    if (tokens.empty()) return;
    // "Keyword=value" is a keyword and a value.
    if (std::size_t equals = tokens[0].find('='); equals != std::string::npos && equals > 0) {
        std::string value = tokens[0].substr(equals + 1);
        tokens[0].resize(equals);
        if (!value.empty()) tokens.insert(tokens.begin() + 1, std::move(value));
    }
    // A keyword without a value is skipped, as is "Port=" with nothing after it.
    if (tokens.size() < 2) return;
    std::string keyword = tokens[0];
    // For a keyword made only of "=" both searches find nothing. This line then empties it, npos +
    // 1 wraps to 0 in the next, and the empty keyword matches no branch below.
    keyword.erase(0, keyword.find_first_not_of('='));
    keyword.erase(keyword.find_last_not_of('=') + 1);
    keyword = lowercase(keyword);
    std::vector<std::string> arguments(tokens.begin() + 1, tokens.end());
    // "Port = 22" arrives as three tokens, so the lone "=" has to go before the value is used.
    if (!arguments.empty() && arguments.front() == "=") arguments.erase(arguments.begin());

    if (keyword == "host") {
        state.inMatch = false;
        state.hostPattern = joined(arguments);
        // Written for pure patterns too: "Host *" yields no entry in the list, but its options
        // must still reach the parser.
        appendHostBlock(state, state.hostPattern);
        for (const auto &alias : arguments) {
            // Patterns and negations are no names to connect to. "Host web !old *.lan" lists only
            // web.
            if (alias.empty() || alias.starts_with("!") || alias.find_first_of("*?") != std::string::npos) continue;
            // The first Host line naming an alias decides its file and line. Later ones still
            // contribute options through the reduced text.
            if (!state.seenAliases.insert(alias).second) continue;
            state.hosts.push_back({alias, realPath, lineNumber});
        }
    } else if (keyword == "include") {
        for (const auto &argument : arguments) {
            std::string pattern = includePath(argument, baseFolder, state.home);
            if (auto watch = QMSExistingSSHWatchDirectory(folderOf(pattern))) state.watchFolders.insert(*watch);
            glob_t matches{};
            // Sorted matches; no tilde or brace expansion and nothing is run. No match is no error.
            if (::glob(pattern.c_str(), 0, nullptr, &matches) == 0) {
                for (std::size_t i = 0; i < matches.gl_pathc && state.filesRead < SystemSSHScanState::kMaxFiles; ++i) {
                    // The included file changes pattern and Match state with its own lines, so
                    // both are restored after each match.
                    const std::string savedPattern = state.hostPattern;
                    const bool savedInMatch = state.inMatch;
                    QMSScanSSHConfig(matches.gl_pathv[i], baseFolder, state);
                    state.hostPattern = savedPattern;
                    state.inMatch = savedInMatch;
                    // Without this, options after the Include would fall to the included file's
                    // last host. With "Host web", an Include of a file holding "Host db", then
                    // "User dev", the text reads web, db, web again, and the user belongs to web.
                    if (!savedInMatch && !savedPattern.empty()) appendHostBlock(state, savedPattern);
                }
            }
            ::globfree(&matches);
        }
    } else if (keyword == "match") {
        // Conditions are not evaluated: options are left out from here to the next Host line.
        state.inMatch = true;
    } else if (isKeptKeyword(keyword) && !state.inMatch) {
        state.sanitizedText += keyword + " " + joined(arguments) + "\n";
    }
}

}  // namespace

// Splits at blanks outside quotes. Either quote sign groups text, a backslash takes the next
// character literally even inside quotes, and an unquoted "#" ends the line, also in the middle of
// a token. The line IdentityFile "~/my key" # work gives IdentityFile and ~/my key.
std::vector<std::string> QMSSSHConfigLineTokens(std::string_view line) {
    std::vector<std::string> tokens;
    std::string current;
    // Kept apart from current because a pair of quotes with nothing between them is a token too,
    // though an empty one.
    bool inToken = false;
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '\\') {
            inToken = true;
            // A backslash at the very end has nothing to escape and stands for itself.
            if (i + 1 == line.size()) {
                current += '\\';
                break;
            }
            current += line[++i];
            continue;
        }
        if (quote) {
            if (c == quote) quote = 0;
            else current += c;
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
            inToken = true;
        } else if (c == '#') {
            break;
        } else if (isBlank(c)) {
            if (inToken) tokens.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it must be cleared before the next
            // token.
            current.clear();
            inToken = false;
        } else {
            current += c;
            inToken = true;
        }
    }
    // Takes the token that ended with the line or at a "#". An unclosed quote runs to the end of
    // the line and is kept as well.
    if (inToken) tokens.push_back(std::move(current));
    return tokens;
}

void QMSScanSSHConfig(const std::string &path, const std::string &baseFolder, SystemSSHScanState &state) {
    const std::string standardized = QMSStandardizedPath(path);
    const std::string realPath = realPathOf(standardized);
    // If the file is a link, both the folder holding the link and the one holding its target are
    // watched, so replacing the link and editing the target are both noticed. This precedes the
    // returns below and so also covers files that are missing or not read.
    if (auto watch = QMSExistingSSHWatchDirectory(folderOf(standardized))) state.watchFolders.insert(*watch);
    if (auto watch = QMSExistingSSHWatchDirectory(folderOf(realPath))) state.watchFolders.insert(*watch);
    // Keyed by the resolved path, so files that include each other end here, and a file reached
    // through two links is read once.
    if (!state.visitedFiles.insert(realPath).second) return;
    if (state.filesRead >= SystemSSHScanState::kMaxFiles) return;
    // Counted before reading, so files that turn out unreadable also use up the limit.
    ++state.filesRead;
    auto text = readConfigFile(realPath, SystemSSHScanState::kMaxFileBytes);
    if (!text) return;
    // Only files that could be read are listed, and the main file is never one of them.
    // QMSSystemSSHFolderChildren makes its folders from this list.
    if (realPath != state.mainFile) state.includeFiles.push_back(realPath);
    std::string_view rest = *text;
    long index = 0;
    while (!rest.empty() || index == 0) {
        std::size_t end = rest.find('\n');
        scanLine(rest.substr(0, end), index + 1, realPath, baseFolder, state);
        ++index;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
}

// Expands a leading tilde and tidies the path as text, without resolving links. With /home/dev as
// the home of dev, "~dev/a/../b/" becomes "/home/dev/b". An unknown user name leaves the tilde in
// place.
std::string QMSStandardizedPath(const std::string &path) {
    std::string expanded = path;
    if (path.starts_with("~")) {
        std::size_t slash = path.find('/');
        std::string name = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
        std::optional<std::string> home = name.empty() ? std::optional(QMSSystemSSHHomeFolder()) : homeOfUser(name);
        if (home) expanded = *home + (slash == std::string::npos ? "" : path.substr(slash));
    }
    if (expanded.empty()) return expanded;
    std::string normal = fs::path(expanded).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

// Climbs from the path to the nearest folder that exists: "/h/.ssh/conf.d/work" gives "/h/.ssh" if
// conf.d is missing. The root itself is never returned, and nullopt means there is nothing to
// watch.
std::optional<std::string> QMSExistingSSHWatchDirectory(const std::string &path) {
    std::string current = QMSStandardizedPath(path);
    if (current.size() < 2) return std::nullopt;
    while (current.size() > 1) {
        std::error_code ec;
        // With the error code, a missing or inaccessible path counts as no folder instead of
        // throwing.
        if (fs::is_directory(current, ec)) return current;
        std::string parent = fs::path(current).parent_path().string();
        if (parent == current) break;
        current = parent;
    }
    return std::nullopt;
}

// Relative names go below the home folder, unlike those of Include, which go below the ssh folder.
// With home /h, "%d/.ssh/id_work" becomes "/h/.ssh/id_work" and "keys/a" becomes "/h/keys/a". A
// "~name/" path is left to QMSStandardizedPath.
std::string QMSExpandedSystemSSHIdentityPath(const std::string &path) {
    if (path.empty()) return path;
    const std::string home = QMSSystemSSHHomeFolder();
    std::string out;
    if (path == "~" || path == "%d") out = home;
    else if (path.starts_with("~/")) out = home + path.substr(1);
    else if (path.starts_with("%d/")) out = home + path.substr(2);
    else if (!path.starts_with("/") && !path.starts_with("~")) out = home + "/" + path;
    else out = path;
    return QMSStandardizedPath(out);
}

// Gives the usable key files in order of preference. Order matters, since applyIdentities takes
// the first as the identity file.
std::vector<std::string> QMSResolvedSystemSSHIdentities(const Dictionary &settings) {
    if (settings.boolean(SystemSSHHostKey::sshIdentityDisabled)) return {};
    std::vector<std::string> candidates;
    for (const char *key : {SystemSSHHostKey::sshExplicitIdentityFiles, SystemSSHHostKey::sshIdentityFiles}) {
        const Array *values = settings.array(key);
        if (!values) continue;
        for (const Value &value : *values) {
            const std::string *text = value.asString();
            if (!text || text->empty() || lowercase(*text) == "none") continue;
            if (std::find(candidates.begin(), candidates.end(), *text) == candidates.end()) candidates.push_back(*text);
        }
    }
    std::vector<std::string> readable;
    for (const auto &candidate : candidates) {
        std::string path = QMSExpandedSystemSSHIdentityPath(candidate);
        // Files that are missing or not readable for this process are left out, so the result can
        // be empty although files are configured.
        if (::access(path.c_str(), R_OK) != 0) continue;
        // Compared again after expansion, because "~/.ssh/a" and "%d/.ssh/a" differ as text but
        // name one file.
        if (std::find(readable.begin(), readable.end(), path) == readable.end()) readable.push_back(path);
    }
    return readable;
}

// Depends only on file and alias, so a rescan gives a host the same ID, while moving it to another
// file gives a new one. The newline keeps pairs such as "ab", "c" and "a", "bc" apart.
std::string QMSSystemSSHHostID(const std::string &file, const std::string &alias) {
    return "system-ssh-" + crypto::hexEncode(crypto::sha256(crypto::bytesOf(file + "\n" + alias)));
}

namespace {
// Being local to the function, the static is created on first use and does not depend on
// initialization order between source files.
std::function<std::string()> &systemSSHHomeProvider() {
    static std::function<std::string()> provider;
    return provider;
}
}  // namespace

// Asks the provider if one is set, then the user database, and falls back to the foundation path
// when the record is missing or its folder is empty.
std::string QMSSystemSSHHomeFolder() {
    if (const auto &provider = systemSSHHomeProvider()) return provider();
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system names no limit, hence the fixed size.
    std::vector<char> buffer(size > 0 ? std::size_t(size) : 16384);
    struct passwd entry {};
    struct passwd *result = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir &&
        *result->pw_dir)
        return result->pw_dir;
    return foundation::paths::home();
}

// Set this before the first scan: no lock guards the provider, and scans call it from a background
// queue. An empty function restores the normal lookup.
void QMSSetSystemSSHHomeFolderProvider(std::function<std::string()> provider) { systemSSHHomeProvider() = std::move(provider); }

std::string QMSSystemSSHFolder() { return QMSSystemSSHHomeFolder() + "/.ssh"; }

SystemSSHScanResult QMSRunSystemSSHScan(const std::string &sshFolder, const std::vector<foundation::Data> &bookmarks) {
    SystemSSHScanResult result;
    result.sshFolder = sshFolder;
    for (const auto &bookmark : bookmarks) {
        auto resolved = foundation::Bookmark::resolve(bookmark);
        // Bookmarks that no longer resolve or are stale are passed over without failing the scan.
        if (resolved && !resolved->stale) result.scopedFolders.push_back(resolved->path);
    }
    SystemSSHScanState state;
    // "~/" in an Include follows the folder given to this scan: "/h/.ssh" gives "/h", whatever the
    // login's home is.
    state.home = folderOf(QMSStandardizedPath(sshFolder));
    const std::string mainFile = sshFolder + "/config";
    // Must be known before the scan starts, because QMSScanSSHConfig compares with it to tell
    // included files from the main one.
    state.mainFile = realPathOf(QMSStandardizedPath(mainFile));
    QMSScanSSHConfig(mainFile, sshFolder, state);

    std::vector<std::string> aliases;
    Array hosts;
    for (const auto &host : state.hosts) {
        aliases.push_back(host.alias);
        hosts.emplace_back(Dictionary{{"alias", host.alias}, {"file", host.file}, {"line", host.line}});
    }
    // Parsed only now because options for an alias may come from any block in any file. The result
    // is looked up by alias later.
    result.resolved = QMSSystemSSHConfigReader::parse(state.sanitizedText, aliases);
    Array includes(state.includeFiles.begin(), state.includeFiles.end());
    // The pane compares this to decide whether to rebuild its list. Line numbers are part of it,
    // so a line inserted above a host counts as a change and keeps the shown source correct.
    result.snapshot = Dictionary{{"hosts", std::move(hosts)}, {"includeFiles", std::move(includes)}, {"resolved", result.resolved}};
    // The moves come last, since the snapshot above still reads the hosts and included files.
    result.watchFolders = std::move(state.watchFolders);
    result.mainFile = state.mainFile;
    result.hosts = std::move(state.hosts);
    result.includeFiles = std::move(state.includeFiles);
    result.sanitizedText = std::move(state.sanitizedText);
    return result;
}

namespace {

// identities of settings into config: the list, the first as the identity file, and the switch.
void applyIdentities(Dictionary &config, const Dictionary &settings, bool dropParsedFile) {
    std::vector<std::string> identities = QMSResolvedSystemSSHIdentities(settings);
    // Makes sure a parsed file that is not readable does not remain as the identity. Jump hosts
    // pass false and keep theirs when no readable one replaces it.
    if (dropParsedFile) config.erase(ConfigKey::sshIdentityFile);
    config.set(SystemSSHHostKey::sshIdentityFiles, Array(identities.begin(), identities.end()));
    if (!identities.empty()) config.set(ConfigKey::sshIdentityFile, identities.front());
    config.set(ConfigKey::useCustomIdentity, identities.empty() ? 0 : 1);
}

// The first entry matching without regard to case wins. A jump host without a Host line of its own
// is attributed to the main file.
std::string fileDefiningAlias(const std::string &alias, const std::vector<SystemSSHHostEntry> &hosts, const std::string &mainFile) {
    for (const auto &host : hosts)
        if (foundation::text::caseInsensitiveCompare(host.alias, alias) == 0) return host.file;
    return mainFile;
}

}  // namespace

QMSConnection::Pointer QMSSystemSSHHostItem(const SystemSSHHostEntry &entry, const Dictionary &settings,
                                            const std::vector<SystemSSHHostEntry> &hosts, const std::string &mainFile) {
    Dictionary config = settings;
    // Without a HostName, ssh connects to the alias itself.
    if (config.string(ConfigKey::sshServer).empty()) config.set(ConfigKey::sshServer, entry.alias);
    if (config.string(ConfigKey::sshUsername).empty()) config.set(ConfigKey::sshUsername, QMSUser::currentUser()->userName());
    applyIdentities(config, settings, true);
    config.set(ConfigKey::UUID, QMSSystemSSHHostID(entry.file, entry.alias));
    config.set(ConfigKey::systemSSHSourceFile, entry.file);
    config.set(ConfigKey::systemSSHSourceLine, entry.line);
    Array jumpHosts;
    if (const Array *route = settings.array(SystemSSHHostKey::systemSSHJumpRoute)) {
        for (const Value &hop : *route) {
            const Dictionary *hopSettings = hop.asDictionary();
            if (!hopSettings) continue;
            Dictionary jump = *hopSettings;
            const std::string alias = jump.string(SystemSSHHostKey::alias);
            // Each hop gets its own identities from its own settings, independent of the host it
            // leads to.
            applyIdentities(jump, *hopSettings, false);
            const std::string file = fileDefiningAlias(alias, hosts, mainFile);
            jump.set(ConfigKey::systemSSHSourceFile, file);
            jump.set(ConfigKey::UUID, QMSSystemSSHHostID(file, alias));
            jump.set("name", alias);
            jumpHosts.emplace_back(std::move(jump));
        }
    }
    // The raw route gives way to the prepared jump hosts, so the item does not carry both. A host
    // without hops gets no list at all.
    config.erase(SystemSSHHostKey::systemSSHJumpRoute);
    if (!jumpHosts.empty()) config.set(ConfigKey::systemSSHJumpHosts, std::move(jumpHosts));
    auto item = QMSConnection::initWithName(entry.alias, ConnectionTypeHost);
    item->setConnectionConfig(config);
    return item;
}

// Works in two passes: folders for included files first, then the hosts sorted into them. Folders
// therefore precede the main file's hosts in the result.
std::vector<QMSConnection::Pointer> QMSSystemSSHFolderChildren(const SystemSSHScanResult &scan,
                                                              const QMSConnection::Pointer &systemFolder) {
    std::vector<QMSConnection::Pointer> children;
    std::map<std::string, QMSConnection::Pointer> folderByFile;
    for (const auto &file : scan.includeFiles) {
        if (file == scan.mainFile || folderByFile.contains(file)) continue;
        // An included file that holds only options, or only aliases already seen elsewhere, would
        // give an empty folder and is skipped.
        bool definesHosts = std::any_of(scan.hosts.begin(), scan.hosts.end(), [&](const SystemSSHHostEntry &h) { return h.file == file; });
        if (!definesHosts) continue;
        fs::path name = fs::path(file).filename();
        std::string title = name.stem().string();
        if (title.empty()) title = name.string();
        auto folder = QMSConnection::initWithName(title, ConnectionTypeContainer);
        // The ID uses the full path, so it stays the same between scans and keeps "a/work.conf"
        // and "b/work.conf" apart although both are titled "work".
        folder->setConnectionConfig(Dictionary{{"folderID", "system-ssh-file:" + file},
                                               {"folderConnectionType", static_cast<long>(ConnectionTypeHost)},
                                               {ConfigKey::systemSSHSourceFile, file}});
        folder->setChildren({});
        folder->setParent(systemFolder);
        folderByFile[file] = folder;
        children.push_back(folder);
    }
    std::map<std::string, std::vector<QMSConnection::Pointer>> members;
    for (const auto &entry : scan.hosts) {
        const Dictionary *settings = scan.resolved.dictionary(entry.alias);
        // An alias the parser gave no settings for still becomes an item, with the alias as server
        // and the current user's name.
        auto item = QMSSystemSSHHostItem(entry, settings ? *settings : Dictionary{}, scan.hosts, scan.mainFile);
        // Hosts of the main file, and those whose file has no folder, go directly under the system
        // folder.
        auto folder = entry.file != scan.mainFile ? folderByFile.find(entry.file) : folderByFile.end();
        if (folder != folderByFile.end()) {
            item->setParent(folder->second);
            members[entry.file].push_back(item);
        } else {
            item->setParent(systemFolder);
            children.push_back(item);
        }
    }
    // Children are set once per folder, after all hosts are sorted. Each folder has at least one,
    // because it was only created for a file that defines hosts.
    for (auto &[file, folder] : folderByFile) folder->setChildren(members[file]);
    return children;
}

// Starts from the default host settings and takes over only server, port, user and identity file.
// Jump hosts, proxy command and forwards are not copied, and the caller adds the name.
Dictionary QMSSystemSSHPresetConfig(const QMSConnection &host) {
    Dictionary config = QMSConnection::defaultConfigForType(ConnectionTypeHost);
    const Dictionary source = host.connectionConfig();
    for (const char *key : {ConfigKey::sshServer, ConfigKey::sshPort, ConfigKey::sshUsername})
        if (const Value *value = source.find(key)) config.set(key, *value);
    if (std::string identity = source.string(ConfigKey::sshIdentityFile); !identity.empty())
        config.set(ConfigKey::sshIdentityFile, QMSExpandedSystemSSHIdentityPath(identity));
    if (config.string(ConfigKey::sshUsername).empty()) config.set(ConfigKey::sshUsername, QMSUser::currentUser()->userName());
    // Derived from the finished settings, so the switch agrees with whatever identity file they
    // hold.
    config.set(ConfigKey::useCustomIdentity, config.string(ConfigKey::sshIdentityFile).empty() ? 0 : 1);
    return config;
}
