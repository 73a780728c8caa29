/*
 * Works out which process is at the other end of a socket and decides whether it runs the
 * executable installed for a required identifier. Facts come from SO_PEERCRED and /proc, are
 * gathered into a PeerIdentity, and are then compared with our effective uid and the device and
 * inode of the expected file. Since a process can exit, exec or have its pid reused at any point,
 * start times are read around the other facts, and the live process is compared again before a
 * check succeeds. The identifier registry, the voucher and the refuse-all switch are process-wide
 * state, the first two each under its own mutex.
 */
#include "platform/security/PeerIdentity.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/ProcessParent.h"

namespace security {

namespace {

using foundation::Error;
using foundation::Expected;

std::string procPath(pid_t pid, const char *entry) { return "/proc/" + std::to_string(pid) + "/" + entry; }

// The start time (field 22 of /proc/<pid>/stat).
Expected<std::uint64_t> readStartTime(pid_t pid) {
    auto start = foundation::processStartTime(pid);
    if (!start) return Error::posix(ESRCH, "no process " + std::to_string(pid));
    return *start;
}

// The effective uid and gid from /proc/<pid>/status ("Uid:\treal\teffective\tsaved\tfs").
Expected<std::pair<uid_t, gid_t>> readCredentials(pid_t pid) {
    std::ifstream in(procPath(pid, "status"));
    if (!in) return Error::posix(ESRCH, "no process " + std::to_string(pid));
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key;
        unsigned long real = 0, effective = 0;
        // Lines whose second and third fields are not numbers, such as the process name, are
        // skipped here. For "Uid: 1000 0 0 0" real is 1000 and effective is 0, so uid becomes 0.
        if (!(fields >> key >> real >> effective)) continue;
        if (key == "Uid:") uid = uid_t(effective);
        if (key == "Gid:") gid = gid_t(effective);
    }
    // Both lines must have been found; a half-filled pair would otherwise pass for real
    // credentials.
    if (!uid || !gid) return Error::posix(EIO, "unreadable process credentials");
    return std::pair{*uid, *gid};
}

struct ExecutableFile {
    std::string path;
    dev_t device;
    ino_t inode;
};

// The running executable of pid. stat() through /proc/<pid>/exe reaches the file the process
// runs even when it was deleted or replaced at its path since.
Expected<ExecutableFile> readExecutable(pid_t pid) {
    std::string link = procPath(pid, "exe");
    struct stat st {};
    if (::stat(link.c_str(), &st) != 0) {
        // errno is saved first because building the message may allocate and change it.
        int err = errno;
        return Error::posix(err, "cannot inspect the executable of process " + std::to_string(pid));
    }
    std::vector<char> buffer(4096);
    ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) {
        int err = errno;
        return Error::posix(err, "cannot inspect the executable of process " + std::to_string(pid));
    }
    // readlink() does not terminate the buffer, so the length comes from n. The path is
    // informational: checks compare only the device and inode.
    return ExecutableFile{std::string(buffer.data(), std::size_t(n)), st.st_dev, st.st_ino};
}

// ---- The identifier registry and the test switch.

struct RequirementState {
    std::mutex mutex;
    // Identifier to executable path; an entry here takes precedence over defaultExecutableFor().
    std::map<std::string, std::string> registered;
};

RequirementState &requirementState() {
    static RequirementState s;
    return s;
}

// Atomic so that check() can read it on any thread without taking a lock.
std::atomic<bool> gRefuseAll{false};

struct VoucherState {
    std::mutex mutex;
    PeerVoucher voucher;
};

VoucherState &voucherState() {
    static VoucherState s;
    return s;
}

// The voucher is copied under the lock and called after its release, so one that blocks does not
// hold up setPeerVoucher(), and one that calls setPeerVoucher() itself does not deadlock. With no
// voucher installed the answer is false.
bool vouchedFor(const PeerIdentity &identity, const std::string &identifier) {
    PeerVoucher voucher;
    {
        auto &s = voucherState();
        std::lock_guard lock(s.mutex);
        voucher = s.voucher;
    }
    return voucher && voucher(identity, identifier);
}

// An empty result means there is no known program for the identifier, or no installed prefix;
// check() turns it into errSecCSReqFailed.
std::string defaultExecutableFor(const std::string &identifier) {
    foundation::Bundle main = foundation::Bundle::main();
    if (main.prefix().empty()) return {};
    if (identifier == kApplicationIdentifier || identifier == foundation::kMainBundleIdentifier)
        return foundation::paths::join(main.binPath(), "tallowgate");
    if (identifier == kCommandLineToolIdentifier) return foundation::paths::join(main.binPath(), "tgcli");
    if (identifier == kTransparentProxyIdentifier) {
        std::string folder = foundation::paths::join(main.extensionsPath(), identifier);
        return foundation::paths::join(folder, "tallowgate-proxy-extension");
    }
    return {};
}

Error statusError(OSStatus status, const std::string &description) {
    return Error::make(kOSStatusErrorDomain, status, description);
}

}  // namespace

Expected<PeerIdentity> PeerIdentity::ofProcess(pid_t pid) {
    if (pid <= 0) return Error::posix(ESRCH, "no process " + std::to_string(pid));
    // First of two start-time reads that bracket the others. If it gives 5000 here and 9000 at the
    // end, the pid passed to another process in between and the call fails with ESRCH.
    auto before = readStartTime(pid);
    if (!before) return before.error();
    auto credentials = readCredentials(pid);
    if (!credentials) return credentials.error();
    auto executable = readExecutable(pid);
    // A process that holds capabilities we lack keeps its executable from us: it is known by
    // its credentials and start time alone.
    const bool hidden = !executable && executable.error().domain == foundation::kPOSIXErrorDomain &&
                        (executable.error().code == EACCES || executable.error().code == EPERM);
    // Only EACCES and EPERM count as hidden. Other failures, such as ENOENT, end the call, so they
    // can't lead to the voucher path.
    if (!executable && !hidden) return executable.error();
    // The pid may have been reused while it was read; then the facts above are a mixture.
    auto after = readStartTime(pid);
    if (!after) return after.error();
    if (*after != *before) return Error::posix(ESRCH, "process " + std::to_string(pid) + " changed while read");

    PeerIdentity identity;
    identity.pid = pid;
    identity.uid = credentials->first;
    identity.gid = credentials->second;
    identity.startTime = *before;
    if (hidden) {
        identity.executableHidden = true;
    } else {
        identity.executablePath = executable->path;
        identity.executableDevice = executable->device;
        identity.executableInode = executable->inode;
    }
    return identity;
}

// The kernel supplies the pid, and ofProcess() looks up the rest as it is now. The uid and gid it
// finds are then overwritten, because the peer may have changed them since connecting.
Expected<PeerIdentity> PeerIdentity::ofSocket(int fd) {
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        int err = errno;
        return Error::posix(err, "cannot read the socket peer's credentials");
    }
    // pid 0: the peer lives in another pid namespace, or the socket has no peer.
    if (length != sizeof credentials || credentials.pid <= 0)
        return Error::posix(ENOTCONN, "the socket peer has no process in our view");
    auto identity = ofProcess(credentials.pid);
    if (!identity) return identity.error();
    // The socket's credentials (as of connect) are what the peer connected as.
    identity->uid = credentials.uid;
    identity->gid = credentials.gid;
    return identity;
}

// Compares the start time, then the executable, then the start time again. An identity that was
// never filled in has pid 0 and is never the same.
bool peerStillSame(const PeerIdentity &identity) {
    if (identity.pid <= 0) return false;
    auto start = readStartTime(identity.pid);
    if (!start || *start != identity.startTime) return false;
    // A hidden executable stays hidden: the start time is all there is to compare (the voucher
    // spoke for this instance).
    if (identity.executableHidden) return true;
    // exec() keeps the pid and start time but changes the program.
    auto executable = readExecutable(identity.pid);
    if (!executable || executable->device != identity.executableDevice ||
        executable->inode != identity.executableInode)
        return false;
    // The pid could have been reused between the first start-time read and the executable read,
    // even by another run of the same program, which the inode alone would not show.
    auto again = readStartTime(identity.pid);
    return again && *again == identity.startTime;
}

// The cheap refusals come first and the comparison with the live process last. Nothing is cached,
// so each call looks up the expected file afresh.
OSStatus CodeRequirement::check(const PeerIdentity &identity) const {
    if (refusesAll()) return errSecCSReqFailed;
    if (identity.pid <= 0) return errSecCSNoSuchCode;
    // Equality is required, so a root peer is refused too unless we run as root.
    if (identity.uid != ::geteuid()) return errSecCSReqFailed;
    if (identity.executableHidden) {
        if (!vouchedFor(identity, identifier_)) return errSecCSReqFailed;
        // The voucher may block, so the process is compared after it answers, not before.
        return peerStillSame(identity) ? errSecSuccess : errSecCSGuestInvalid;
    }
    std::string expected = executableFor(identifier_);
    if (expected.empty()) return errSecCSReqFailed;
    struct stat st {};
    // stat() follows symbolic links, so a registered link stands for its target. A missing file or
    // a directory fails the requirement.
    if (::stat(expected.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return errSecCSReqFailed;
    // Identity is by file, not by path: if the installed file is replaced by a new one, a process
    // still running the old one has a different inode and is refused.
    if (st.st_dev != identity.executableDevice || st.st_ino != identity.executableInode) return errSecCSReqFailed;
    // Last: the facts checked above must still describe the live process.
    if (!peerStillSame(identity)) return errSecCSGuestInvalid;
    return errSecSuccess;
}

std::string CodeRequirement::executableFor(const std::string &identifier) {
    {
        auto &s = requirementState();
        std::lock_guard lock(s.mutex);
        auto it = s.registered.find(identifier);
        if (it != s.registered.end()) return it->second;
    }
    return defaultExecutableFor(identifier);
}

// Replaces any earlier path for the identifier. The path is not examined here; check() does that
// when it runs.
void CodeRequirement::registerExecutable(const std::string &identifier, const std::string &path) {
    auto &s = requirementState();
    std::lock_guard lock(s.mutex);
    s.registered[identifier] = path;
}

void CodeRequirement::unregisterExecutable(const std::string &identifier) {
    auto &s = requirementState();
    std::lock_guard lock(s.mutex);
    s.registered.erase(identifier);
}

void setPeerVoucher(PeerVoucher voucher) {
    auto &s = voucherState();
    std::lock_guard lock(s.mutex);
    s.voucher = std::move(voucher);
}

void CodeRequirement::setRefuseAll(bool refuse) { gRefuseAll = refuse; }

bool CodeRequirement::refusesAll() { return gRefuseAll; }

// The status stays available as the error's code, while the message differs by cause. Statuses
// other than the two named here, such as errSecCSNoSuchCode, read as "cannot be checked against".
Expected<void> verifyPeer(const PeerIdentity &identity, const std::string &requiredIdentifier) {
    OSStatus status = CodeRequirement(requiredIdentifier).check(identity);
    if (status == errSecSuccess) return {};
    std::string reason = status == errSecCSReqFailed ? "does not satisfy the requirement for "
                         : status == errSecCSGuestInvalid ? "changed while checked against "
                                                           : "cannot be checked against ";
    return statusError(status, "process " + std::to_string(identity.pid) + " " + reason + requiredIdentifier);
}

Expected<PeerIdentity> verifySocketPeer(int fd, const std::string &requiredIdentifier) {
    auto identity = PeerIdentity::ofSocket(fd);
    // A POSIX error from the lookup is recast as errSecCSNoSuchCode, keeping its description, so
    // callers handle failures in one error domain.
    if (!identity) return statusError(errSecCSNoSuchCode, identity.error().localizedDescription());
    if (auto verified = verifyPeer(*identity, requiredIdentifier); !verified) return verified.error();
    return identity;
}

}  // namespace security
