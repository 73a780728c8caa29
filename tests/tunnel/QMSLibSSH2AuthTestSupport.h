#pragma once
// The fixture of the sign-in and SFTP peer tests of the in-process transport: the runner tree,
// connection settings that point at an SSH server fixture, a host test run to its end, and an
// answering side for authentication prompts that records every prompt it saw.

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/Identifiers.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "support/SSHServerFixture.h"
#include "tunnel/QMSHostKeyVerification.h"
#include "tunnel/QMSLibSSH2Transport.h"
#include "tunnel/QMSSSHAuthenticationRequest.h"
#include "tunnel/RunnerTreeTest.h"

namespace tunneltest {

// One prompt as the user saw it: the instruction and the label of each field.
struct SeenPrompt {
    std::string instruction;
    std::vector<std::string> labels;
};

class TransportSignInTest : public RunnerTreeTest {
protected:
    // Answers a prompt with one value per field, or nullopt to cancel it.
    using Responder = std::function<std::optional<std::vector<std::string>>(const SeenPrompt &)>;

    void TearDown() override {
        promptObserver.reset();
        RunnerTreeTest::TearDown();
    }

    // Settings of an SSH endpoint on server for user; host keys are not checked.
    static foundation::Dictionary endpoint(const testsupport::SSHServerFixture &server, const std::string &user,
                                           bool keyFile = false) {
        namespace Key = ConnectionConfigKey;
        foundation::Dictionary d{{Key::sshServer, "127.0.0.1"},
                                 {Key::sshPort, std::to_string(server.port())},
                                 {Key::sshUsername, user},
                                 {Key::strictHostKeys, false},
                                 {Key::useCustomIdentity, keyFile}};
        if (keyFile) d.set(Key::sshIdentityFile, server.userKeyPath());
        return d;
    }

    // The server's (Ed25519) host-key fingerprint as a host preset stores it once confirmed.
    static std::string confirmedFingerprint(const testsupport::SSHServerFixture &server) {
        std::ifstream in(server.hostPublicKeyPath(testsupport::SSHKeyType::Ed25519));
        std::string type, base64;
        in >> type >> base64;
        auto blob = foundation::base64Decode(base64);
        return blob ? QMSHostKeyFingerprint(blob->data(), blob->size()) : std::string();
    }

    // Runs a host test to its end and returns its result (nullopt: verified).
    static std::optional<foundation::Error> hostTest(const std::shared_ptr<QMSLibSSH2Transport> &transport,
                                                     double timeout = 60) {
        bool done = false;
        std::optional<foundation::Error> result;
        transport->testHostWithCompletion([&](const std::optional<foundation::Error> &error) {
            result = error;
            done = true;
        });
        EXPECT_TRUE(foundation::RunLoop::main().runUntil([&] { return done; }, timeout)) << "host test did not end";
        return result;
    }

    // Every later prompt is recorded in prompts and answered by responder.
    void answerPrompts(Responder responder) {
        promptObserver.emplace(foundation::NotificationCenter::defaultCenter().addObserver(
            QMSSSHAuthenticationPromptNotification, nullptr,
            [this, responder = std::move(responder)](const foundation::Notification &n) {
                auto request = QMSSSHAuthenticationRequest::fromNotification(n);
                if (!request) return;
                SeenPrompt seen{request->instruction(), {}};
                for (const auto &field : request->prompts())
                    if (const auto *d = field.asDictionary())
                        seen.labels.push_back(d->string(QMSSSHAuthenticationPromptTextKey));
                prompts.push_back(seen);
                auto values = responder(seen);
                if (values) request->respondWithValues(*values);
                else request->cancel();
            }));
    }

    std::optional<foundation::ObserverToken> promptObserver;
    std::vector<SeenPrompt> prompts;
};

}  // namespace tunneltest
