#pragma once
// The scan of the user's OpenSSH client configuration (~/.ssh/config and the files its Include
// lines name): which named hosts it defines and where, which files it includes, which folders to
// watch for changes, and a sanitised text that keeps only the keywords the ssh_config reader
// needs (Match blocks left out), which QMSSystemSSHConfigReader::parse then resolves per alias.
// Also the list items the pane builds from a scan.
//
// The files are outside input: only regular files are read, at most kMaxFileBytes each and
// kMaxFiles per scan; unreadable and non-UTF-8 files are skipped without a message. Include
// patterns are expanded with glob(3) and our own tilde handling, never by a shell. Aliases and
// values are only ever shown or handed to the reader.
//
// The scan functions touch only their state and the files; safe on any thread. The item
// builders make new records.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/QMSConnection.h"
#include "platform/foundation/Value.h"

// One named host found by the scan: the name as written after Host, the real path of its file
// and the 1-based line of the Host line.
struct SystemSSHHostEntry {
    std::string alias;
    std::string file;
    long line = 0;
    bool operator==(const SystemSSHHostEntry &) const = default;
};

// What a scan gathers while it walks the files.
struct SystemSSHScanState {
    static constexpr std::size_t kMaxFileBytes = 1024 * 1024;
    static constexpr std::size_t kMaxFiles = 256;

    // The home folder ("~/" in Include lines) and the real path of the main file.
    std::string home;
    std::string mainFile;
    std::set<std::string> visitedFiles;
    std::set<std::string> seenAliases;
    std::vector<SystemSSHHostEntry> hosts;
    std::vector<std::string> includeFiles;
    std::set<std::string> watchFolders;
    std::string sanitizedText = "Host *\nInclude /dev/null\n";
    bool inMatch = false;
    std::string hostPattern = "*";
    // Files read so far (the limit counts each file once).
    std::size_t filesRead = 0;
};

// The tokens of one configuration line: quotes group (and "" is an empty token), a backslash
// takes the next character literally, "#" outside quotes ends the line.
std::vector<std::string> QMSSSHConfigLineTokens(std::string_view line);

// Scans the file at path (Include paths relative to baseFolder) into state, following Include.
void QMSScanSSHConfig(const std::string &path, const std::string &baseFolder, SystemSSHScanState &state);

// The nearest existing folder at or above path (never "/"), or nullopt.
std::optional<std::string> QMSExistingSSHWatchDirectory(const std::string &path);
// "~", "~/...", "~user/..." expanded by the user database, "." and ".." folded, no trailing "/".
std::string QMSStandardizedPath(const std::string &path);
// An identity path made absolute: "~", "%d" and relative texts inside the home folder.
std::string QMSExpandedSystemSSHIdentityPath(const std::string &path);
// The readable identity files of a host's settings, in order, without repeats ("none" skipped;
// none at all when identities are disabled).
std::vector<std::string> QMSResolvedSystemSSHIdentities(const foundation::Dictionary &settings);
// "system-ssh-" and the lower-case hexadecimal SHA-256 of "<file>\n<alias>".
std::string QMSSystemSSHHostID(const std::string &file, const std::string &alias);

// The result of a whole scan, handed to the main queue.
struct SystemSSHScanResult {
    std::vector<std::string> scopedFolders;  // granted folders resolved for this scan
    std::set<std::string> watchFolders;
    std::string sshFolder;
    std::string mainFile;
    std::vector<SystemSSHHostEntry> hosts;
    std::vector<std::string> includeFiles;
    std::string sanitizedText;
    foundation::Dictionary resolved;  // SystemSSHHostSettings by alias
    // {hosts, includeFiles, resolved}: equal snapshots rebuild nothing.
    foundation::Dictionary snapshot;
};

// The home folder the user's ssh configuration lives in: the user database's home of the
// current user id, else $HOME. Tests replace where it comes from with
// QMSSetSystemSSHHomeFolderProvider (nullptr restores the user database).
std::string QMSSystemSSHHomeFolder();
void QMSSetSystemSSHHomeFolderProvider(std::function<std::string()> provider);
// The ssh folder of that home folder.
std::string QMSSystemSSHFolder();
// Resolves the granted bookmarks (stale and unresolvable ones skipped), scans sshFolder/config
// and resolves the aliases.
SystemSSHScanResult QMSRunSystemSSHScan(const std::string &sshFolder, const std::vector<foundation::Data> &bookmarks);

// The items of the "Local SSH Config" folder for a scan: one folder per include file that
// defines hosts (in include order), then the hosts of the main file; the hosts of included files
// go into their file's folder. Every item's parent is set (folder or systemFolder).
std::vector<QMSConnection::Pointer> QMSSystemSSHFolderChildren(const SystemSSHScanResult &scan,
                                                              const QMSConnection::Pointer &systemFolder);
// A host item for entry with the parser's settings (the data model of system hosts).
QMSConnection::Pointer QMSSystemSSHHostItem(const SystemSSHHostEntry &entry, const foundation::Dictionary &settings,
                                            const std::vector<SystemSSHHostEntry> &hosts, const std::string &mainFile);
// The settings of the host preset "Copy as Host Preset" makes of a system host (no name).
foundation::Dictionary QMSSystemSSHPresetConfig(const QMSConnection &host);
