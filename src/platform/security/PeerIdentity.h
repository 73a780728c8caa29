#pragma once
// Who is on the other end of a Unix socket, and whether it is one of our own installed programs.
//
// A peer is identified by its credentials (SO_PEERCRED: pid, uid, gid), its start time (which
// tells a process apart from a later one that reuses its pid) and its executable file (device and
// inode of /proc/<pid>/exe). The code-signing check becomes: the peer runs as our user, and its
// executable is the very file installed for the required identifier. The one other ground: a
// process of our user that holds capabilities we lack hides its executable from us (the kernel's
// ptrace access rule), and such a peer passes only when the voucher this process installed (the
// party that started it, or one we trust that did) names it for the identifier. Tests can only
// make the check stricter (setRefuseAll).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

#include "platform/foundation/Error.h"
#include "platform/security/Keychain.h"

namespace security {

// Code-signing statuses a failed check reports, in kOSStatusErrorDomain.
inline constexpr OSStatus errSecCSReqFailed = -67050;    // the peer is not the required program
inline constexpr OSStatus errSecCSGuestInvalid = -67063; // the process changed while it was checked
inline constexpr OSStatus errSecCSNoSuchCode = -67065;   // no such process, or it cannot be inspected

inline constexpr const char *kOSStatusErrorDomain = "NSOSStatusErrorDomain";

// The identifiers of our own programs, with executables under the installed prefix.
inline constexpr const char *kApplicationIdentifier = "net.quillmoor.tallowgate";                    // bin/tallowgate
inline constexpr const char *kTransparentProxyIdentifier = "net.quillmoor.tallowgate.transparent-proxy";  // the extension
inline constexpr const char *kCommandLineToolIdentifier = "net.quillmoor.tallowgate.cli";            // bin/tgcli

struct PeerIdentity {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::uint64_t startTime = 0;        // clock ticks after boot (field 22 of /proc/<pid>/stat)
    std::string executablePath;         // where /proc/<pid>/exe points (may end in " (deleted)")
    dev_t executableDevice = 0;         // device and inode of the running executable
    ino_t executableInode = 0;
    // The kernel refused to show the executable (the process holds capabilities we lack): the
    // three fields above are empty, and only a voucher can tell what it runs.
    bool executableHidden = false;

    // The peer of a connected Unix socket: its credentials as of connect() plus its process facts.
    static foundation::Expected<PeerIdentity> ofSocket(int fd);
    // A process by pid, with its effective uid and gid.
    static foundation::Expected<PeerIdentity> ofProcess(pid_t pid);

    // Whether other names the same process instance (pid and start time).
    bool isSameProcess(const PeerIdentity &other) const { return pid == other.pid && startTime == other.startTime; }
};

// Whether the process of identity still exists as the same instance (pid, start time) running
// the same executable file.
bool peerStillSame(const PeerIdentity &identity);

// Whether a process whose executable is hidden from us runs the program installed for
// identifier, in the word of whoever started it. Called from any thread; may block briefly.
using PeerVoucher = std::function<bool(const PeerIdentity &identity, const std::string &identifier)>;
// Installs the voucher of this process (nullptr: none, and hidden executables never pass).
void setPeerVoucher(PeerVoucher voucher);

// A required identifier, checked against a peer.
class CodeRequirement {
public:
    explicit CodeRequirement(std::string identifier) : identifier_(std::move(identifier)) {}
    const std::string &identifier() const { return identifier_; }

    // errSecSuccess when identity runs as our effective uid, its executable is the file installed
    // for the identifier (same device and inode) or, hidden, the voucher names it, and it is
    // still the same process afterwards; otherwise the code-signing status of the failure.
    OSStatus check(const PeerIdentity &identity) const;

    // The executable installed for identifier: a registered path, else the default under the
    // main bundle's prefix; empty when the identifier is unknown.
    static std::string executableFor(const std::string &identifier);
    // Maps identifier to the executable at path (tests register their own binary).
    static void registerExecutable(const std::string &identifier, const std::string &path);
    // Removes a registration; the default mapping, if any, applies again.
    static void unregisterExecutable(const std::string &identifier);
    // Test support: while on, every check fails with errSecCSReqFailed.
    static void setRefuseAll(bool refuse);
    static bool refusesAll();

private:
    std::string identifier_;
};

// The check as an Expected: success, or an error of kOSStatusErrorDomain whose code is the status.
foundation::Expected<void> verifyPeer(const PeerIdentity &identity, const std::string &requiredIdentifier);
// The identity of a socket's peer when it passes the check for requiredIdentifier.
foundation::Expected<PeerIdentity> verifySocketPeer(int fd, const std::string &requiredIdentifier);

}  // namespace security
