/*
 * Generates keys with ssh-keygen and runs a private sshd on a loopback port. start() puts keys,
 * authorized-keys file, session home and configuration into the fixture's folder, launches the
 * server through process_ and waits for its port. restart() reuses the configuration file, port_
 * and program_ that start() left behind. The configuration file's path also marks the server's
 * processes in /proc, which is how pause(), resume() and killAll() find the pids to signal. stop()
 * wakes the processes, ends the server and then removes the PAM service file, and the destructor
 * calls it.
 */
#include "support/SSHServerFixture.h"

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/foundation/Process.h"
#include "support/FileContents.h"
#include "support/MachineLock.h"
#include "support/TempHome.h"

namespace testsupport {

std::vector<std::string> sshKeygenTypeArguments(SSHKeyType type) {
    switch (type) {
    case SSHKeyType::Ed25519: return {"-t", "ed25519"};
    case SSHKeyType::ECDSA256: return {"-t", "ecdsa", "-b", "256"};
    case SSHKeyType::ECDSA384: return {"-t", "ecdsa", "-b", "384"};
    case SSHKeyType::ECDSA521: return {"-t", "ecdsa", "-b", "521"};
    case SSHKeyType::RSA: return {"-t", "rsa", "-b", "2048"};
    }
    return {};
}

std::string sshKeyTypeName(SSHKeyType type) {
    switch (type) {
    case SSHKeyType::Ed25519: return "ed25519";
    case SSHKeyType::ECDSA256: return "ecdsa256";
    case SSHKeyType::ECDSA384: return "ecdsa384";
    case SSHKeyType::ECDSA521: return "ecdsa521";
    case SSHKeyType::RSA: return "rsa";
    }
    return "unknown";
}

std::optional<std::string> runSSHKeygen(const std::vector<std::string> &arguments, int *exitStatus) {
    std::string program = requireProgram("ssh-keygen", "openssh-client");
    if (program.empty()) return std::nullopt;
    auto result = foundation::runProcess(program, arguments, std::nullopt, 120);
    if (!result) {
        ADD_FAILURE() << "cannot run ssh-keygen: " << result.error().localizedDescription();
        return std::nullopt;
    }
    // A non-zero exit is not a failure here: the caller gets the status and the text and decides.
    // The status is left untouched when the program could not run.
    if (exitStatus) *exitStatus = result->exitStatus;
    return result->standardOutput + result->standardError;
}

bool generateSSHKey(const std::string &path, SSHKeyType type, const std::string &passphrase,
                    const std::vector<std::string> &extraArguments) {
    std::vector<std::string> arguments{"-q"};
    for (auto &a : sshKeygenTypeArguments(type)) arguments.push_back(a);
    for (auto &a : extraArguments) arguments.push_back(a);
    // An empty -N makes an unencrypted key and also keeps ssh-keygen from prompting for a
    // passphrase. Old files at the path are deleted next, because ssh-keygen would otherwise ask
    // before overwriting them.
    arguments.insert(arguments.end(), {"-N", passphrase, "-C", "", "-f", path});
    ::unlink(path.c_str());
    ::unlink((path + ".pub").c_str());
    int status = -1;
    auto output = runSSHKeygen(arguments, &status);
    // runSSHKeygen has already failed the test in this case, so nothing more is reported.
    if (!output) return false;
    if (status != 0) {
        ADD_FAILURE() << "ssh-keygen failed for " << path << ": " << *output;
        return false;
    }
    return true;
}

SSHServerFixture::SSHServerFixture(SSHServerOptions options) : options_(std::move(options)) {}

SSHServerFixture::~SSHServerFixture() { stop(); }

namespace {

constexpr const char *kPAMServicePrefix = "tallowgate-test-sshd-";

// Removes the PAM service files of test processes that ended without removing theirs (killed
// at a time-out ...). The pid in the name tells whose a file is.
void removeStalePAMServices() {
    namespace fs = std::filesystem;
    // With an error code, a missing /etc/pam.d gives an empty loop instead of an exception.
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator("/etc/pam.d", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(kPAMServicePrefix, 0) != 0) continue;
        const std::string rest = name.substr(std::strlen(kPAMServicePrefix));
        // For "tallowgate-test-sshd-4711-2" the rest is "4711-2": strtol yields 4711 and stops at
        // the hyphen. Names without a positive number followed by a hyphen are left alone; a
        // leftover "4711-2.new" qualifies too.
        char *end = nullptr;
        const long pid = std::strtol(rest.c_str(), &end, 10);
        if (pid <= 0 || !end || *end != '-') continue;
        // Signal 0 only asks whether the process exists. ESRCH alone proves that it is gone; EPERM
        // means it lives under another user, so its file stays.
        if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH) fs::remove(entry.path(), ec);
    }
}

}  // namespace

// Links a unique name to sshd in the fixture's folder, installs the stack as the service file of
// that name and returns the link for start() to launch. Each failure adds a test failure here or
// returns empty when the lock is not held.
std::string SSHServerFixture::preparePAMService(const std::string &sshd) {
    if (::geteuid() != 0) {
        ADD_FAILURE() << "an sshd with a PAM stack writes its service to /etc/pam.d and must run as root "
                         "(skip the test with SKIP_UNLESS_ROOT)";
        return {};
    }
    // The name is unique per process and fixture, so parallel tests never share a service file.
    static std::atomic<int> counter{0};
    const std::string name = kPAMServicePrefix + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    const std::string link = folder_.file(name);
    if (::symlink(sshd.c_str(), link.c_str()) != 0) {
        ADD_FAILURE() << "cannot link " << link << " to " << sshd;
        return {};
    }
    std::string stack;
    for (const auto &line : options_.pamServiceLines) stack += line + "\n";
    // Held until the function returns, so the clean-up and the write do not interleave with
    // another holder's.
    MachineLock lock("pam-services");
    if (!lock.held()) return {};
    removeStalePAMServices();
    // Written whole under another name and renamed, so PAM never reads half a stack.
    const std::string path = "/etc/pam.d/" + name;
    const std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << stack;
        out.close();
        // The stream is closed before good() is asked, so errors from the final flush count. The
        // mode is set before the rename, so the file appears under its real name already readable.
        if (!out.good() || ::chmod(temporary.c_str(), 0644) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
            ADD_FAILURE() << "cannot write the PAM service " << path;
            ::unlink(temporary.c_str());
            return {};
        }
    }
    // Set only once the file is in place; an empty path tells removePAMService() that there is
    // nothing to remove.
    pamServicePath_ = path;
    return link;
}

void SSHServerFixture::removePAMService() {
    // Makes repeated stops, and stops without PAM, return before taking the machine lock.
    if (pamServicePath_.empty()) return;
    MachineLock lock("pam-services");
    ::unlink(pamServicePath_.c_str());
    pamServicePath_.clear();
}

std::string SSHServerFixture::hostKeyPath(SSHKeyType type) const {
    return folder_.file("ssh_host_" + sshKeyTypeName(type) + "_key");
}

std::string SSHServerFixture::sessionHome() const { return folder_.file("home"); }

// Splits the extra lines into global SetEnv variables and the rest. {"SetEnv A=1", "X11Forwarding
// no"} becomes a SetEnv line with A=1 and then HOME, followed by the X11Forwarding line. The
// SetEnv line comes first so that it can't fall under a Match block.
std::string SSHServerFixture::sessionEnvironmentLines() const {
    // sshd keeps only the first SetEnv line, so the tests' variables and the session home share
    // one; the tests' come first, and a HOME of theirs wins. Lines under a Match block stay where
    // they are.
    std::string variables;
    std::string rest;
    bool inMatch = false;
    for (const auto &line : options_.extraConfigLines) {
        std::string keyword = line.substr(0, line.find_first_of(" \t"));
        // sshd keywords are case-insensitive, so "SETENV" and "setenv" must be recognised alike.
        std::transform(keyword.begin(), keyword.end(), keyword.begin(), [](unsigned char c) { return std::tolower(c); });
        // Never reset, because a Match block lasts until the next Match or the end of the file.
        if (keyword == "match") inMatch = true;
        if (!inMatch && keyword == "setenv") {
            variables += line.substr(keyword.size()) + " ";
            continue;
        }
        rest += line + "\n";
    }
    return "SetEnv " + variables + "HOME=" + sessionHome() + "\n" + rest;
}

std::string SSHServerFixture::userName() const {
    struct passwd *entry = ::getpwuid(::getuid());
    return entry ? entry->pw_name : "root";
}

// Needs Ed25519 among the options' hostKeyTypes and a start() that has generated the key;
// otherwise there is no file to read and the test fails.
std::string SSHServerFixture::hostKeyFingerprint() const {
    auto keygen = runSSHKeygen({"-lf", hostPublicKeyPath(SSHKeyType::Ed25519)});
    if (!keygen) return "";
    std::istringstream words(*keygen);
    std::string bits, fingerprint;
    // ssh-keygen -l prints the bit count, the fingerprint and then the comment and type, as in
    // "256 SHA256:...", so the second word is the one wanted.
    words >> bits >> fingerprint;
    if (fingerprint.rfind("SHA256:", 0) != 0) {
        ADD_FAILURE() << "no SHA256 fingerprint in: " << *keygen;
        return "";
    }
    return fingerprint.substr(7);
}

// Call it after start(): before that the port is 0 and the key files do not exist.
foundation::Dictionary SSHServerFixture::loginSettings(std::uint16_t localPort) const {
    using foundation::Value;
    return foundation::Dictionary{{"sshServer", Value("127.0.0.1")},
                                  {"sshPort", Value(std::int64_t(port()))},
                                  {"sshUsername", Value(userName())},
                                  {"useCustomIdentity", Value(true)},
                                  {"sshIdentityFile", Value(userKeyPath())},
                                  {"hostKeyFingerPrint", Value(hostKeyFingerprint())},
                                  {"localBindAddress", Value("127.0.0.1")},
                                  {"localBindPort", Value(std::int64_t(localPort))}};
}

bool SSHServerFixture::start() {
    std::string sshd = requireProgram("/usr/sbin/sshd", "openssh-server");
    if (sshd.empty() || folder_.path().empty()) return false;
    const bool usePAM = !options_.pamServiceLines.empty();
    if (usePAM && pamServicePath_.empty()) {
        sshd = preparePAMService(sshd);
        if (sshd.empty()) return false;
    }
    // Every start() makes new keys, so fingerprints read earlier no longer match; restart() keeps
    // them.
    for (SSHKeyType type : options_.hostKeyTypes)
        if (!generateSSHKey(hostKeyPath(type), type)) return false;
    if (!generateSSHKey(userKeyPath(), options_.userKeyType)) return false;
    folder_.write("authorized_keys", readFile(userPublicKeyPath()), 0600);
    // An existing folder is fine, which lets start() run again in the same fixture.
    if (::mkdir(sessionHome().c_str(), 0700) != 0 && errno != EEXIST) {
        ADD_FAILURE() << "cannot make the sessions' home folder " << sessionHome() << ": " << std::strerror(errno);
        return false;
    }
    // sshd refuses to start as root without its privilege-separation folder.
    if (::geteuid() == 0 && !ensureSSHDPrivilegeSeparationFolder()) return false;

    // The port is only known to be free when it is picked; another process may take it before sshd
    // binds it. Each of the three tries therefore picks a port and rewrites the configuration.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = freeTCPPort();
        std::string config = "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\n";
        for (SSHKeyType type : options_.hostKeyTypes) config += "HostKey " + hostKeyPath(type) + "\n";
        config += "AuthorizedKeysFile " + authorizedKeysPath() + "\nStrictModes no\nUsePAM " +
                  std::string(usePAM ? "yes" : "no") +
                  "\nPidFile none\nPermitRootLogin yes\nPubkeyAuthentication yes\n"
                  "PasswordAuthentication " + std::string(options_.passwordAuthentication ? "yes" : "no") +
                  "\nKbdInteractiveAuthentication " +
                  std::string(options_.keyboardInteractiveAuthentication ? "yes" : "no") +
                  "\nAllowTcpForwarding yes\nAllowStreamLocalForwarding yes\nGatewayPorts no\nLogLevel " +
                  options_.logLevel + "\n";
        if (options_.sftpSubsystem) config += "Subsystem sftp internal-sftp\n";
        if (options_.acceptSHA1RSASignatures)
            config += "HostKeyAlgorithms +ssh-rsa\nPubkeyAcceptedAlgorithms +ssh-rsa\n";
        // Must stay last: the extra lines may open a Match block, which would swallow any global
        // option written after it.
        config += sessionEnvironmentLines();
        std::string configPath = folder_.write("sshd_config", config, 0600);
        // -D keeps sshd in the foreground as the process that process_ launched, and -e sends its
        // log to standard error instead of syslog.
        if (!process_.launch(sshd, {"-D", "-e", "-f", configPath})) return false;
        program_ = sshd;
        // An answering port is not enough: another program could be listening there while this
        // sshd has already exited.
        if (waitForTCPPort(port_, 10) && process_.isRunning()) return true;
        process_.stop();
    }
    ADD_FAILURE() << "sshd did not start listening:\n" << process_.output();
    // Makes restart() refuse after a failed start.
    port_ = 0;
    return false;
}

void SSHServerFixture::stop() {
    resume();  // a stopped server could not end
    process_.stop();
    // Comes after the server has ended, since sshd's logins need the service file while it runs.
    removePAMService();
}

// Collects the processes whose command line names this fixture's configuration file, then adds
// their descendants by parent pid. Forked session processes may have rewritten their command
// lines, so the marker alone would miss them.
std::vector<pid_t> SSHServerFixture::processTree() const {
    std::vector<pid_t> tree;
    if (folder_.path().empty()) return tree;
    const std::string marker = folder_.file("sshd_config");
    std::vector<std::pair<pid_t, pid_t>> parents;
    if (DIR *dir = ::opendir("/proc")) {
        while (dirent *entry = ::readdir(dir)) {
            // atoi gives 0 for names such as "self" or "meminfo", which the next line skips.
            const pid_t pid = pid_t(std::atoi(entry->d_name));
            if (pid <= 0) continue;
            const std::string base = "/proc/" + std::string(entry->d_name);
            const std::string stat = readFile(base + "/stat");
            // The program name in parentheses may itself contain spaces or parentheses, so the
            // fields are read after the last one. In "812 (sshd) S 811 ..." the text from close +
            // 2 starts at "S 811", giving state S and parent 811.
            const auto close = stat.rfind(')');
            if (close == std::string::npos || close + 2 >= stat.size()) continue;
            std::istringstream rest(stat.substr(close + 2));
            char state = 0;
            pid_t ppid = 0;
            rest >> state >> ppid;
            parents.emplace_back(pid, ppid);
            if (readFile(base + "/cmdline").find(marker) != std::string::npos) tree.push_back(pid);
        }
        ::closedir(dir);
    }
    // The list grows while it is walked, so an index is used where iterators would be invalidated.
    // With 811 found and pairs 812 under 811 and 813 under 812, the first pass adds 812 and the
    // second 813. The search keeps a pid from being listed twice.
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (const auto &[pid, ppid] : parents)
            if (ppid == tree[i] && std::find(tree.begin(), tree.end(), pid) == tree.end()) tree.push_back(pid);
    return tree;
}

void SSHServerFixture::killAll() {
    // The tree is taken whole before the first signal. Once a parent dies its children get a new
    // parent id and could no longer be traced.
    for (pid_t pid : processTree()) ::kill(pid, SIGKILL);
    process_.stop();  // reaps the server
}

bool SSHServerFixture::restart() {
    if (port_ == 0 || program_.empty()) return false;
    process_.stop();
    if (!process_.launch(program_, {"-D", "-e", "-f", folder_.file("sshd_config")})) return false;
    if (waitForTCPPort(port_, 10) && process_.isRunning()) return true;
    ADD_FAILURE() << "sshd did not listen again on port " << port_ << ":\n" << process_.output();
    return false;
}

void SSHServerFixture::pause() {
    // SIGSTOP can be neither caught nor ignored, and the kernel keeps the sockets open meanwhile.
    for (pid_t pid : processTree()) ::kill(pid, SIGSTOP);
}

void SSHServerFixture::resume() {
    // SIGCONT does not disturb a running process, so stop() may call this without an earlier
    // pause().
    for (pid_t pid : processTree()) ::kill(pid, SIGCONT);
}

}  // namespace testsupport
