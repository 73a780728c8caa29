#pragma once
// Fixture of the suites that run the status-menu controller with real engines (against sshd or a
// script): fresh saved files and settings, a memory keychain, the chosen engine installed, and a
// controller on a status menu; every connection added is stopped at the end and the engines'
// factories are cleared. Also a web server to forward to, and the waits and reads these suites share.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/QMSConnectionLifecycle.h"
#include "model/QMSLog.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"
#include "shell/QMSAppDelegate.h"
#include "shell/QMSController.h"
#include "support/AppKitDriver.h"
#include "support/PeerProcess.h"
#include "support/SSHServerFixture.h"
#include "support/TempHome.h"
#include "tunnel/QMSConnectionProcess.h"
#include "tunnel/QMSLibSSH2Transport.h"

namespace controller_peer {

// Which engine serves the connections.
enum class Runner {
    InProcess,       // libssh2 in the application
    OpenSSH,         // the external runner script with OpenSSH (libssh2 switched off)
    ExternalScript,  // the external runner only, as installed; the suite usually replaces its script
};

class ControllerPeerTest : public ::testing::Test {
protected:
    // keepConfig: the suite wrote the settings file itself (notifications included) before this.
    void startController(Runner runner, bool keepConfig = false) {
        std::error_code ignored;
        std::filesystem::remove(QMSConnections::connectionsFilePath(), ignored);
        if (!keepConfig) std::filesystem::remove(QMSAppConfig::configFilePath(), ignored);
        foundation::UserDefaults::resetForTesting();
        if (runner != Runner::ExternalScript)
            foundation::UserDefaults::standard().set(QMSLibSSH2TransportEnabled, runner == Runner::InProcess);
        security::Keychain::setBackend(std::make_shared<security::MemoryKeychainStore>());
        if (runner == Runner::ExternalScript) {
            QMSConnectionProcess::install();
        } else {
            QMSLibSSH2Transport::installWithConnectionRunner();
            // Host-key dialogs are confirmed.
            scope.responder->answerKind(appkit::ModalKind::ModalWindow, {1, {}, {}});
        }
        delegate = std::make_shared<QMSAppDelegate>();
        delegate->setPrefsWindowController(std::make_shared<QMSDefaultPrefsWindowController>());
        delegate->makeStatusMenu();
        controller = QMSController::initWithDelegate(delegate);
        if (!keepConfig) controller->appConfig()->setConfigForKey("useNotificationCenter", false);
    }

    void TearDown() override {
        stopController();
        resetEngines();
    }

    // Stops every connection added (and record), lets their reports settle, and drops the controller.
    void stopController() {
        if (record && std::find(records.begin(), records.end(), record) == records.end()) records.push_back(record);
        for (auto &c : records)
            if (c) QMSConnectionLifecycle::stopConnectionSynchronous(c);
        foundation::RunLoop::main().runUntil([] { return false; }, 0.3);
        record.reset();
        records.clear();
        controller.reset();
    }

    // Clears what startController installed process-wide.
    static void resetEngines() {
        QMSConnectionProcess::setTransportFactory(nullptr);
        QMSConnectionProcess::setScriptPathForTesting({});
        QMSConnectionRunner::setFactory(nullptr);
        QMSHostnameScriptRun::setFactory(nullptr);
        security::Keychain::setBackend(nullptr);
        foundation::UserDefaults::resetForTesting();
        appkit::StatusBar::system().reset();
    }

    // A root connection added to the controller's tree (and stopped at the end).
    QMSConnection::Pointer addConnection(const std::string &name, ConnectionType type,
                                         const foundation::Dictionary &config) {
        auto tree = controller->connections();
        if (!tree->getContainerForConnectionType(type)) tree->addContainerForConnectionType(type);
        auto made = QMSConnection::initWithName(name, type, config);
        EXPECT_TRUE(tree->addRootConnection(made).has_value());
        records.push_back(made);
        return made;
    }

    // Signing in to server as user with the fixture's key, plus more.
    static foundation::Dictionary signIn(const testsupport::SSHServerFixture &server, const std::string &user,
                                         const foundation::Dictionary &more = {}) {
        namespace Key = ConnectionConfigKey;
        using foundation::Value;
        foundation::Dictionary config{{Key::sshServer, Value("127.0.0.1")},
                                      {Key::sshPort, Value(std::to_string(server.port()))},
                                      {Key::sshUsername, Value(user)},
                                      {Key::useCustomIdentity, Value(1)},
                                      {Key::sshIdentityFile, Value(server.userKeyPath())}};
        config.merge(more);
        return config;
    }

    // A local forward through server from 127.0.0.1:localPort to the web server, plus more.
    foundation::Dictionary webForward(const testsupport::SSHServerFixture &server, std::uint16_t localPort,
                                      const foundation::Dictionary &more = {}) const {
        namespace Key = ConnectionConfigKey;
        using foundation::Value;
        auto config = signIn(server, server.userName(),
                             {{Key::localBindAddress, Value("127.0.0.1")},
                              {Key::localBindPort, Value(std::to_string(localPort))},
                              {Key::remoteHost, Value("127.0.0.1")},
                              {Key::remotePort, Value(std::to_string(httpPort))}});
        config.merge(more);
        return config;
    }

    // A web server on httpPort serving hello.txt.
    bool startHTTPServer() {
        web.write("hello.txt", "hello through the tunnel\n");
        httpPort = testsupport::freeTCPPort();
        if (!http.launch("/usr/bin/python3", {"-m", "http.server", std::to_string(httpPort), "--bind", "127.0.0.1",
                                              "--directory", web.path()}))
            return false;
        return testsupport::waitForTCPPort(httpPort);
    }

    // hello.txt fetched through a forward listening on port.
    static std::string curl(std::uint16_t port) {
        auto result = foundation::runProcess(
            "/usr/bin/curl", {"-s", "--max-time", "5", "http://127.0.0.1:" + std::to_string(port) + "/hello.txt"},
            std::nullopt, 10);
        return result.ok() ? result->standardOutput : std::string("(curl failed to run)");
    }

    static ConnectionStatus state(const QMSConnection::Pointer &c) { return c->status() & ConnectionStatusStateMask; }
    ConnectionStatus state() const { return state(record); }

    // Runs the main queue until every one of list is in wanted.
    static bool waitForState(std::initializer_list<QMSConnection::Pointer> list, ConnectionStatus wanted,
                             double seconds) {
        return foundation::RunLoop::main().runUntil(
            [&] {
                for (const auto &c : list)
                    if (state(c) != wanted) return false;
                return true;
            },
            seconds);
    }
    bool waitForState(ConnectionStatus wanted, double seconds) const { return waitForState({record}, wanted, seconds); }

    // The log lines of this run, for failure messages.
    static std::string recentLog() {
        std::string text;
        for (const auto &entry : QMSRecentLogEntries()) text += entry.string("message") + "\n";
        return text;
    }

    appkit_test::AppKitScope scope;
    std::shared_ptr<QMSAppDelegate> delegate;
    std::shared_ptr<QMSController> controller;
    QMSConnection::Pointer record;                // the suite's one connection, when it has one
    std::vector<QMSConnection::Pointer> records;  // every connection added
    testsupport::TempFolder web{"tallowgate-web"};
    testsupport::PeerProcess http;
    std::uint16_t httpPort = 0;
};

}  // namespace controller_peer
