#pragma once
// A security key for tests: the fake OpenSSH security-key middleware (fake_sk_provider) copied
// into a temp folder that holds its state, with one ECDSA P-256 credential enrolled in it by
// ssh-keygen. ssh and ssh-keygen use it through provider(); the fake libfido2 can sign with the
// same credential (privateKeyPath()).

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/foundation/FileWriting.h"
#include "support/PeerProcess.h"
#include "support/SSHServerFixture.h"

namespace tunneltest {

// The key's state files are described in fake_sk_provider/FakeSKProvider.c.
class FakeSecurityKey {
public:
    // Copies the middleware, enrolls the credential and, when pin is not empty, sets the key's PIN.
    bool enroll(const std::string &pin) {
        std::error_code error;
        std::filesystem::copy_file(TALLOWGATE_FAKE_SK_PROVIDER_PATH, provider(), error);
        if (error) {
            ADD_FAILURE() << "cannot copy the security-key middleware: " << error.message();
            return false;
        }
        int status = -1;
        auto output = testsupport::runSSHKeygen(
            {"-q", "-t", "ecdsa-sk", "-w", provider(), "-N", "", "-C", "", "-f", identity()}, &status);
        if (!output || status != 0) {
            ADD_FAILURE() << "ssh-keygen could not enroll a key with the middleware: " << output.value_or("");
            return false;
        }
        if (!pin.empty()) folder_.write("pin", pin, 0600);
        return true;
    }
    // Lets the credential sign in to server.
    void authorizeOn(const testsupport::SSHServerFixture &server) const {
        std::ofstream(server.authorizedKeysPath(), std::ios::app) << publicKeyLine();
    }
    std::string provider() const { return folder_.file("fake_sk_provider.so"); }
    std::string identity() const { return folder_.file("id_ecdsa_sk"); }
    // The credential's private key (PEM) and key handle as the key keeps them.
    std::string privateKeyPath() const { return folder_.file("key.pem"); }
    foundation::Data keyHandle() const {
        const std::string handle = readFile("handle");
        return foundation::Data(handle.begin(), handle.end());
    }
    // The public key's line ("sk-ecdsa-sha2-nistp256@openssh.com AAAA...").
    std::string publicKeyLine() const { return readFile("id_ecdsa_sk.pub"); }
    // A state file of the key ("pin-received" ...): its contents, or nullopt when it is missing.
    std::optional<std::string> state(const std::string &name) const {
        if (::access(folder_.file(name).c_str(), F_OK) != 0) return std::nullopt;
        return readFile(name);
    }
    // True while a process of the key waits for the touch (a process killed while it waited
    // leaves the file behind).
    bool isWaitingForTouch() const {
        const long pid = std::atol(state("waiting").value_or("0").c_str());
        return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
    }
    void touch() const { folder_.write("touched", ""); }

private:
    std::string readFile(const std::string &name) const { return foundation::readFile(folder_.file(name)).valueOr(""); }
    testsupport::TempFolder folder_{"tallowgate-sk-key"};
};

}  // namespace tunneltest
