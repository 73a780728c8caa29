/*
 * Creates and removes the machine's test accounts and keeps each one's password in a root-only
 * file, so later test processes reuse it. ensureTestAccount() holds the accounts lock while it
 * first has the system sshd deny such accounts, then reads or makes the password file, and only
 * then adds the account and sets its password if the shadow hash differs. The command-line tools
 * run through runTool(). ensureSSHTestUser() does all this for one shared account and leaves its
 * password in sharedPassword, which sshTestUserPassword() reads under the same mutex.
 */
#include "support/SSHTestUser.h"

#include <cerrno>
#include <crypt.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <shadow.h>
#include <sstream>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/Process.h"
#include "support/FileContents.h"
#include "support/MachineLock.h"
#include "support/TempHome.h"

namespace testsupport {

namespace {

constexpr const char *kStateFolder = "/var/lib/tallowgate-tests";
constexpr const char *kPasswordFolder = "/var/lib/tallowgate-tests/accounts";
constexpr const char *kSystemSSHD = "/usr/sbin/sshd";
// Compared with the installed file as a whole, so any change to this text makes the next run
// rewrite the drop-in and reload a running system sshd.
constexpr const char *kDropInText =
    "# Written by Tallowgate's test suite. Its test accounts (tallowgate-*) have passwords that only\n"
    "# root can read and are for the tests' own sshd; they never sign in through this server.\n"
    "DenyUsers tallowgate-*\n";

// Guards sharedPassword, which stays empty until ensureSSHTestUser() has succeeded in this
// process.
std::mutex passwordMutex;
std::string sharedPassword;

// Accepts the prefix plus at least one character, up to 32 in all, from a-z, 0-9 and the hyphen.
// The name later goes into a file path, a comma-separated sshd -C list and a "name:password" line,
// so a slash, comma, colon or newline would change their meaning. The prefix also keeps
// removeTestAccount() away from other accounts.
bool validAccountName(const std::string &name) {
    const std::string prefix = kTestAccountPrefix;
    if (name.size() <= prefix.size() || name.size() > 32 || name.compare(0, prefix.size(), prefix) != 0) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

bool accountExists(const std::string &name) {
    passwd entry{};
    passwd *found = nullptr;
    std::vector<char> buffer(16384);
    // getpwnam_r returns 0 for an unknown name too and only leaves the result null, so both are
    // checked.
    return ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found;
}

// True when the account's shadow entry is the hash of password.
bool passwordMatches(const std::string &name, const std::string &password) {
    spwd entry{};
    spwd *found = nullptr;
    std::vector<char> buffer(16384);
    if (::getspnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->sp_pwdp)
        return false;
    const std::string hash = found->sp_pwdp;
    // Hashes in the modular crypt format start with "$". Locked or empty entries do not and count
    // as a mismatch, which makes ensureTestAccount() set the password.
    if (hash.empty() || hash[0] != '$') return false;
    // The structure is large, so it lives on the heap; make_unique also zeroes it, as crypt_r
    // needs before its first use.
    auto data = std::make_unique<crypt_data>();
    // The stored hash doubles as the setting: crypt_r takes the method and salt from its start, so
    // the right password reproduces the whole string.
    const char *computed = ::crypt_r(password.c_str(), hash.c_str(), data.get());
    return computed && hash == computed;
}

std::string randomPassword() {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string password;
    while (password.size() < 32) {
        unsigned char bytes[64];
        if (::getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) return {};
        // Bytes 0 to 247 cover the 62 characters exactly four times: 200 gives 200 % 62 = 14, the
        // letter O. Bytes from 248 up are dropped, so another block is drawn if fewer than 32
        // characters result.
        for (unsigned char b : bytes)
            if (b < 248 && password.size() < 32) password += alphabet[b % 62];  // 248 = 4 * 62: no bias
    }
    return password;
}

// Reads the account's password file, or makes it with a new random password. Empty (test
// failed) when the file is not root's own 0600 file or cannot be written.
std::string machinePassword(const std::string &name) {
    // The parent must be made first, as mkdir creates one level only. It is open to all for
    // reading, while the password folder is root's alone.
    if ((::mkdir(kStateFolder, 0755) != 0 && errno != EEXIST) || (::mkdir(kPasswordFolder, 0700) != 0 && errno != EEXIST)) {
        ADD_FAILURE() << "cannot create " << kPasswordFolder << ": " << std::strerror(errno);
        return {};
    }
    struct stat folder {};
    // lstat does not follow a symbolic link, so a link in the folder's place is refused. The mask
    // 077 covers group and others: 0700 passes, 0750 leaves 050 and fails.
    if (::lstat(kPasswordFolder, &folder) != 0 || !S_ISDIR(folder.st_mode) || folder.st_uid != 0 ||
        (folder.st_mode & 077) != 0) {
        ADD_FAILURE() << kPasswordFolder << " must be a folder of root's that nobody else can open";
        return {};
    }
    const std::string path = std::string(kPasswordFolder) + "/" + name + ".password";
    // O_NOFOLLOW makes a symbolic link fail with an error other than ENOENT, so it is reported
    // below and not replaced.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        struct stat st {};
        std::string password;
        char buffer[128];
        ssize_t n = 0;
        // The checks use the open descriptor, so they concern the very file that is read. If one
        // fails, n stays 0 and the empty password is caught by the length test.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 077) == 0)
            n = ::read(fd, buffer, sizeof buffer);
        ::close(fd);
        if (n > 0) password.assign(buffer, size_t(n));
        while (!password.empty() && password.back() == '\n') password.pop_back();
        // chpasswd takes one "name:password" line per account, so a newline inside the password
        // would cut it short.
        if (password.size() < 16 || password.find_first_of(":\n") != std::string::npos) {
            ADD_FAILURE() << path << " is not root's own 0600 file with a password in it; remove it to make a new one";
            return {};
        }
        return password;
    }
    if (errno != ENOENT) {
        ADD_FAILURE() << "cannot read " << path << ": " << std::strerror(errno);
        return {};
    }
    std::string password = randomPassword();
    // O_EXCL creates the file or fails, so an existing password is never overwritten.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    const std::string line = password + "\n";
    // An empty password from a failed randomPassword() stops the chain before anything is written.
    // The fsync puts the password on disk before the account is given it.
    bool written = fd >= 0 && !password.empty() && ::write(fd, line.data(), line.size()) == ssize_t(line.size()) &&
                   ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    // A partly written file is deleted, or the next run would find it and reject it instead of
    // making a new one.
    if (!written) {
        ADD_FAILURE() << "cannot write the password file " << path;
        ::unlink(path.c_str());
        return {};
    }
    return password;
}

// Runs program with arguments, input on its standard input; the exit status (-1 when it could
// not run or did not end in time) and its error output.
int runTool(const std::string &program, const std::vector<std::string> &arguments, const std::string &input,
            std::string *errorOutput) {
    foundation::Process process(program, arguments);
    // Without input the tool reads the null device and sees the end at once, rather than waiting
    // on an inherited terminal.
    process.setStandardInput(input.empty() ? foundation::ProcessStream::nullDevice() : foundation::ProcessStream::pipe());
    process.setStandardOutput(foundation::ProcessStream::pipe());
    process.setStandardError(foundation::ProcessStream::pipe());
    process.setCreatesProcessGroup(true);
    auto launched = process.launch();
    if (!launched) {
        if (errorOutput) *errorOutput = launched.error().localizedDescription();
        return -1;
    }
    if (!input.empty()) {
        (void)process.writeStandardInput(input);
        // Signals end of input; chpasswd reads lines until then.
        process.closeStandardInput();
    }
    if (!process.waitUntilExit(60)) {
        process.kill();
        process.waitUntilExit(5);
        if (errorOutput) *errorOutput = program + " did not finish within 60 s";
        return -1;
    }
    process.waitForOutput(5);
    // Standard output is joined in as well: denyOnSystemSSHD() searches the configuration that
    // sshd -T prints there.
    if (errorOutput) *errorOutput = process.standardErrorText() + process.standardOutputText();
    // A tool ended by a signal gives -1, so its signal number cannot pass for an exit status.
    return process.terminationReason() == foundation::ProcessTerminationReason::Exit ? process.terminationStatus() : -1;
}

// The system sshd's process id from its pid file, when that process is running /usr/sbin/sshd.
pid_t runningSystemSSHD() {
    std::ifstream in("/run/sshd.pid");
    long pid = 0;
    // A pid file can outlive its server and the number be reused, so the process's executable is
    // compared below. 0 means no running system sshd.
    if (!(in >> pid) || pid <= 1) return 0;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return !ec && exe == kSystemSSHD ? pid_t(pid) : 0;
}

// Writes the drop-in that denies test accounts on the system sshd (when it differs), tells a
// running system sshd to reread its configuration, and checks that sshd's effective
// configuration for the account denies it. Called with the accounts lock held.
bool denyOnSystemSSHD(const std::string &name) {
    namespace fs = std::filesystem;
    const fs::path dropIn = kSystemSSHDDropIn;
    std::error_code ec;
    fs::create_directories(dropIn.parent_path(), ec);
    const std::string current = readFile(dropIn);
    if (current != kDropInText) {
        // The rename below replaces the drop-in in one step, so sshd reads either the old text or
        // the new, never a part.
        const std::string temporary = dropIn.string() + ".new";
        {
            std::ofstream out(temporary, std::ios::trunc);
            out << kDropInText;
            out.close();
            if (!out.good()) {
                ADD_FAILURE() << "cannot write " << temporary;
                return false;
            }
        }
        ::chmod(temporary.c_str(), 0644);
        if (::rename(temporary.c_str(), dropIn.c_str()) != 0) {
            ADD_FAILURE() << "cannot write " << dropIn << ": " << std::strerror(errno);
            ::unlink(temporary.c_str());
            return false;
        }
        // A running system sshd reads its configuration at start and on SIGHUP only; reload it
        // when the whole configuration (the drop-in included) passes sshd's own check.
        if (pid_t pid = runningSystemSSHD(); pid > 0 && ensureSSHDPrivilegeSeparationFolder()) {
            std::string output;
            // On SIGHUP sshd executes itself again, and a configuration it rejects would leave the
            // machine without its SSH server. A failed check fails the test, but the effective
            // configuration is still examined below.
            if (runTool(kSystemSSHD, {"-t"}, "", &output) == 0)
                ::kill(pid, SIGHUP);
            else
                ADD_FAILURE() << "the system sshd's configuration does not pass sshd -t; not reloading it: " << output;
        }
    }
    // Without the server program there is no system sshd to keep the account from.
    struct stat st {};
    if (::stat(kSystemSSHD, &st) != 0 || ::stat("/etc/ssh/sshd_config", &st) != 0) return true;
    if (!ensureSSHDPrivilegeSeparationFolder()) return false;
    std::string output;
    // -T prints the effective configuration, and -C supplies the connection that Match blocks are
    // evaluated against.
    const int status =
        runTool(kSystemSSHD, {"-T", "-C", "user=" + name + ",host=localhost,addr=127.0.0.1"}, "", &output);
    // A configuration sshd cannot load (no host keys yet ...) starts no server either.
    if (status != 0) return true;
    // sshd -T prints keywords in lower case, so the drop-in's DenyUsers shows up as a line
    // starting with "denyusers ".
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("denyusers ", 0) == 0 && line.find(std::string(kTestAccountPrefix) + "*") != std::string::npos)
            return true;
    ADD_FAILURE() << "the system sshd does not read " << kSystemSSHDDropIn
                  << " (no Include of /etc/ssh/sshd_config.d/*.conf in /etc/ssh/sshd_config?): a test account "
                     "would be open to it, so none is made";
    return false;
}

}  // namespace

std::optional<std::string> ensureTestAccount(const std::string &name) {
    if (!runsAsRoot()) {
        ADD_FAILURE() << "making the test account " << name << " needs root (use SKIP_UNLESS_ROOT)";
        return std::nullopt;
    }
    if (!validAccountName(name)) {
        ADD_FAILURE() << "\"" << name << "\" is not a test account name (" << kTestAccountPrefix << "[a-z0-9-]+)";
        return std::nullopt;
    }
    MachineLock lock("accounts");
    if (!lock.held()) return std::nullopt;
    // Comes before the account is made, so no account with a working password exists while the
    // system sshd would still let it in.
    if (!denyOnSystemSSHD(name)) return std::nullopt;
    const std::string password = machinePassword(name);
    if (password.empty()) return std::nullopt;

    if (!accountExists(name)) {
        std::string useradd = requireProgram("useradd", "passwd");
        if (useradd.empty()) return std::nullopt;
        std::string output;
        // -M makes no home folder; the shell must be a real one for sessions to run commands.
        const int status = runTool(useradd, {"-M", "-s", "/bin/sh", "-c", "Tallowgate test account", name}, "", &output);
        // 9: the name is taken, by a test process that did not hold this lock (an older build).
        if (status != 0 && status != 9) {
            ADD_FAILURE() << "useradd " << name << " failed (" << status << "): " << output;
            return std::nullopt;
        }
    }
    // An account left by an earlier run normally matches already and is not touched. A new one has
    // no usable hash yet, so its password is set here.
    if (!passwordMatches(name, password)) {
        std::string chpasswd = requireProgram("chpasswd", "passwd");
        if (chpasswd.empty()) return std::nullopt;
        std::string output;
        // The password goes through standard input only: a command line is readable by everyone.
        const int status = runTool(chpasswd, {}, name + ":" + password + "\n", &output);
        if (status != 0) {
            ADD_FAILURE() << "chpasswd for " << name << " failed (" << status << "): " << output;
            return std::nullopt;
        }
    }
    // Reads the result back from the system instead of relying on exit statuses, which also covers
    // an account that useradd reported as taken.
    if (!accountExists(name) || !passwordMatches(name, password)) {
        ADD_FAILURE() << "the account " << name << " is missing or its password is not this machine's after setting it";
        return std::nullopt;
    }
    return password;
}

bool removeTestAccount(const std::string &name) {
    if (!runsAsRoot() || !validAccountName(name)) {
        ADD_FAILURE() << "cannot remove \"" << name << "\": not root or not a test account name";
        return false;
    }
    MachineLock lock("accounts");
    if (!lock.held()) return false;
    // A missing account is not an error: its password file is still deleted and the result is
    // true. When userdel fails, the function returns before that, so the surviving account keeps
    // its known password.
    if (accountExists(name)) {
        std::string userdel = requireProgram("userdel", "passwd");
        if (userdel.empty()) return false;
        std::string output;
        const int status = runTool(userdel, {name}, "", &output);
        // 6: the account is gone already.
        if (status != 0 && status != 6) {
            ADD_FAILURE() << "userdel " << name << " failed (" << status << "): " << output;
            return false;
        }
    }
    ::unlink((std::string(kPasswordFolder) + "/" + name + ".password").c_str());
    if (accountExists(name)) {
        ADD_FAILURE() << "the account " << name << " still exists after userdel";
        return false;
    }
    return true;
}

bool ensureSSHTestUser() {
    auto password = ensureTestAccount(kSSHTestUserName);
    if (!password) return false;
    // Locked only after the account work, so readers of the password never wait for the tools to
    // finish.
    std::lock_guard guard(passwordMutex);
    sharedPassword = *password;
    return true;
}

std::string sshTestUserPassword() {
    std::lock_guard guard(passwordMutex);
    return sharedPassword;
}

}  // namespace testsupport
