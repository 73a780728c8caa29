#pragma once
// A real OpenSSH server (Debian's openssh-server) on a free 127.0.0.1 port, for tests of the SSH
// transport. Everything it needs lives in a temp folder of its own: generated host keys of the
// requested types, a generated user key pair whose public half is the only entry of the
// authorized-keys file, and the configuration. It runs in the foreground
// (/usr/sbin/sshd -D -e -f <config>) with StrictModes off and no pid file, and accepts the user
// running the tests (root in CI is fine). PAM is off unless the options give a PAM stack. It
// stops when the object goes.
//
// Its sessions run with HOME set to an empty folder of its own (sessionHome()), so the account's
// shell start-up files (~/.bashrc, which bash also reads for a command sent over SSH) stay out of
// the tests: a pyenv or conda set-up there costs seconds per command on a busy machine and puts
// its own interpreters first on PATH.
//
//     testsupport::SSHServerFixture server({.hostKeyTypes = {testsupport::SSHKeyType::ECDSA384}});
//     ASSERT_TRUE(server.start());
//     connect to 127.0.0.1:server.port() as server.userName() with server.userKeyPath() ...
//
// Also generates keys for other tests (generateKey) and reads fingerprints with ssh-keygen.
// Missing programs fail the test naming their package.

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/foundation/Value.h"
#include "support/PeerProcess.h"

namespace testsupport {

enum class SSHKeyType { Ed25519, ECDSA256, ECDSA384, ECDSA521, RSA };

// ssh-keygen's arguments for a key type ("-t", "ecdsa", "-b", "384" ...).
std::vector<std::string> sshKeygenTypeArguments(SSHKeyType type);
// A short name for file names and test names ("ed25519", "ecdsa384", "rsa").
std::string sshKeyTypeName(SSHKeyType type);

// Generates a key pair at path (private) and path + ".pub" with ssh-keygen. extraArguments are
// added as given (e.g. {"-m", "PEM"}). False (test failed) when ssh-keygen failed.
bool generateSSHKey(const std::string &path, SSHKeyType type, const std::string &passphrase = "",
                    const std::vector<std::string> &extraArguments = {});

// The output of ssh-keygen with arguments (standard output and error joined), or nullopt (test
// failed) when it could not run; exitStatus receives its exit status when given.
std::optional<std::string> runSSHKeygen(const std::vector<std::string> &arguments, int *exitStatus = nullptr);

struct SSHServerOptions {
    // One host key per entry. A client offered several picks by its own preference, so tests of
    // one key type should give exactly one.
    std::vector<SSHKeyType> hostKeyTypes{SSHKeyType::Ed25519};
    // Type of the generated user key.
    SSHKeyType userKeyType = SSHKeyType::Ed25519;
    bool passwordAuthentication = false;
    bool keyboardInteractiveAuthentication = false;
    // Accept RSA signatures with SHA-1 ("ssh-rsa") for host keys and user keys. Debian's
    // libssh2 1.10 offers nothing else for RSA, and OpenSSH 9 refuses it unless told to.
    bool acceptSHA1RSASignatures = true;
    // Offer the SFTP subsystem (internal-sftp).
    bool sftpSubsystem = true;
    // sshd's LogLevel ("DEBUG" logs the negotiated algorithms, compression included).
    std::string logLevel = "VERBOSE";
    // PAM stack lines ("auth required pam_unix.so" ...). Non-empty turns UsePAM on: sshd names
    // its PAM service after the program it runs as, and PAM reads services from /etc/pam.d only,
    // so the fixture runs sshd through a uniquely named link in its folder, writes the lines as
    // that name's service file in /etc/pam.d and removes it at stop. Needs root.
    std::vector<std::string> pamServiceLines = {};
    // Further sshd_config lines appended as written (sshd keeps the first value of an option
    // given twice, so these cannot override the fixture's own lines). SetEnv lines outside a
    // Match block are joined with the fixture's session HOME into one line; a HOME given there
    // replaces the fixture's.
    std::vector<std::string> extraConfigLines = {};
};

class SSHServerFixture {
public:
    explicit SSHServerFixture(SSHServerOptions options = {});
    ~SSHServerFixture();

    // Generates the keys, writes the configuration, starts sshd and waits until it accepts
    // connections; false (test failed, with sshd's output) otherwise.
    bool start();
    // Stops sshd (also done by the destructor).
    void stop();
    // The server's port on 127.0.0.1 (0 before start()).
    std::uint16_t port() const { return port_; }
    // The fixture's temp folder.
    const std::string &folder() const { return folder_.path(); }
    // Private and public host-key files of a type given in the options.
    std::string hostKeyPath(SSHKeyType type) const;
    std::string hostPublicKeyPath(SSHKeyType type) const { return hostKeyPath(type) + ".pub"; }
    // The generated user key (no passphrase) that the server accepts, and its public half.
    std::string userKeyPath() const { return folder_.file("user_key"); }
    std::string userPublicKeyPath() const { return userKeyPath() + ".pub"; }
    // The account to log in as: the user running the tests.
    std::string userName() const;
    // The Ed25519 host key's SHA256 fingerprint without its "SHA256:" prefix, as a connection's
    // "hostKeyFingerPrint" trusts it (empty, test failed, when ssh-keygen cannot read it).
    std::string hostKeyFingerprint() const;
    // A connection's settings that log in to this server as userName() with the user key and
    // trust its host key, bound locally to 127.0.0.1:localPort.
    foundation::Dictionary loginSettings(std::uint16_t localPort) const;
    // The folder the server's sessions get as HOME (empty unless a test writes to it).
    std::string sessionHome() const;
    // The authorized-keys file; tests may append further keys.
    std::string authorizedKeysPath() const { return folder_.file("authorized_keys"); }
    // sshd and every process it forked, parents first. Its session processes call setsid, so a
    // signal to the process group misses them; only their parent ids tie them to the server.
    std::vector<pid_t> processTree() const;
    // Kills sshd and all its session processes at once: clients see their connections cut.
    void killAll();
    // Starts sshd again on the same port with the same keys and configuration (after killAll or
    // stop); false (test failed) when it does not listen again.
    bool restart();
    // Stops (SIGSTOP) or continues (SIGCONT) sshd and its session processes: connections stay
    // open but nothing answers meanwhile.
    void pause();
    void resume();
    // sshd's log output so far.
    std::string log() const { return process_.output(); }
    // The PAM service file written for pamServiceLines (empty without PAM or before start()).
    const std::string &pamServicePath() const { return pamServicePath_; }

private:
    // Writes the PAM service and the link sshd runs as; the program to launch, or empty (failed).
    std::string preparePAMService(const std::string &sshd);
    void removePAMService();
    // The SetEnv line (the extra lines' variables and the session HOME), then the other extra
    // lines.
    std::string sessionEnvironmentLines() const;

    SSHServerOptions options_;
    TempFolder folder_{"tallowgate-sshd"};
    PeerProcess process_;
    std::uint16_t port_ = 0;
    std::string pamServicePath_;
    std::string program_;  // what start() launched (sshd or its PAM link)
};

}  // namespace testsupport
