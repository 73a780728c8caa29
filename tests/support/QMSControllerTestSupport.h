#pragma once
// Fixture of the suites that run a real status-menu controller (shell, connections): a manual
// clock, a scripted responder, a fake runner for every record, a recording notification centre,
// and a controller on a fresh tree and fresh settings. Only suites that link the shell include it.

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/QMSConnection.h"
#include "model/QMSConnections.h"
#include "model/QMSLog.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"
#include "platform/system/UserNotificationCenter.h"
#include "shell/QMSAppDelegate.h"
#include "shell/QMSController.h"
#include "shell/QMSRevealableSecretField.h"
#include "support/AppKitDriver.h"

namespace controller_test {

// The messages logged at level (empty: any level) that contain needle.
inline std::vector<std::string> logged(const std::string &level, const std::string &needle) {
    std::vector<std::string> out;
    for (const auto &e : QMSRecentLogEntries())
        if ((level.empty() || e.string("level") == level) && e.string("message").find(needle) != std::string::npos)
            out.push_back(e.string("message"));
    return out;
}

// Counts what the controller asks of the engine; never runs anything.
class FakeRunner : public QMSConnectionRunner {
public:
    void setConnection(const std::weak_ptr<QMSConnection> &c) override { connection_ = c; }
    std::shared_ptr<QMSConnection> connection() const override { return connection_.lock(); }
    void startConnection() override { ++starts; }
    // Like the real engines, a run that ends reports idle.
    void stopConnection(bool) override {
        ++stops;
        if (running.exchange(false))
            if (auto c = connection()) c->queueStatusUpdate(ConnectionStatusIdle, std::string());
    }
    void hardStopConnection() override {
        ++hardStops;
        running = false;
    }
    bool isRunning() const override { return running; }
    void setForwardingTrafficPaused(bool) override {}
    bool isForwardingTrafficPaused() const override { return false; }
    void setPasswd(std::optional<std::string> password) override { passwd = std::move(password); }

    std::atomic<int> starts{0}, stops{0}, hardStops{0};
    std::atomic<bool> running{false};
    std::optional<std::string> passwd;

private:
    std::weak_ptr<QMSConnection> connection_;
};

// The fake runner of c (every record of these suites has one for its whole life).
inline FakeRunner &runnerOf(const QMSConnection::Pointer &c) {
    auto *runner = dynamic_cast<FakeRunner *>(c->connectionProcess().get());
    if (!runner) std::abort();
    return *runner;
}

// The answer a host-key prompt got, when the modal responder answered it at once; nullopt while
// it stays open.
inline std::optional<bool> hostKeyAnswer(QMSController &controller, const QMSConnection::Pointer &host, const std::string &key,
                                         bool replace, bool jumpHost = false) {
    std::optional<bool> answer;
    controller.confirmHostKey(host, key, replace, jumpHost, [&answer](bool confirmed) { answer = confirmed; });
    return answer;
}

class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::error_code ignored;
        std::filesystem::remove(QMSConnections::connectionsFilePath(), ignored);
        std::filesystem::remove(QMSAppConfig::configFilePath(), ignored);
        QMSConnectionRunner::setFactory([](const std::shared_ptr<QMSConnection> &) { return std::make_shared<FakeRunner>(); });
        delegate = std::make_shared<QMSAppDelegate>();
        delegate->setPrefsWindowController(prefs);
        menu = delegate->makeStatusMenu();
        if (wantsStatusItem()) delegate->setupStatusItem();
        controller = QMSController::initWithDelegate(delegate);
        controller->setUserNotificationCenter(centre);
        controller->appConfig()->setConfigForKey("useNotificationCenter", false);
        tree = controller->connections();
    }
    void TearDown() override {
        pump();
        controller.reset();
        QMSConnectionRunner::setFactory(nullptr);
        appkit::StatusBar::system().reset();
    }

    // Suites that need the status item in the menu bar (made before the controller, as at launch).
    virtual bool wantsStatusItem() const { return false; }

    // Runs the main queue until pred holds (or briefly when none is given).
    bool pump(const std::function<bool()> &pred = nullptr, double seconds = 2) {
        if (!pred) return foundation::RunLoop::main().runUntil([] { return false; }, 0.02), true;
        return foundation::RunLoop::main().runUntil(pred, seconds);
    }

    // A record of type added to the tree (custom identity unless asked otherwise, so no password is looked up).
    QMSConnection::Pointer add(const std::string &name, ConnectionType type, foundation::Dictionary config = {},
                               bool customIdentity = true) {
        if (!config.contains(ConnectionConfigKey::useCustomIdentity))
            config[ConnectionConfigKey::useCustomIdentity] = customIdentity;
        if (!config.contains(ConnectionConfigKey::sshServer)) config[ConnectionConfigKey::sshServer] = "server.example";
        if (!config.contains(ConnectionConfigKey::sshUsername)) config[ConnectionConfigKey::sshUsername] = "alice";
        if (!config.contains(ConnectionConfigKey::localBindPort) && type != ConnectionTypeHost)
            config[ConnectionConfigKey::localBindPort] = "8080";
        auto record = QMSConnection::makeRecord(name, type, config);
        if (!tree->getContainerForConnectionType(record->type())) tree->addContainerForConnectionType(record->type());
        tree->addRootConnection(record);
        return record;
    }

    // Answers every "SSH Password Required" prompt from answers in order (nullopt: Cancel) and
    // records the informative texts.
    void answerPasswordPrompts(std::vector<std::optional<std::string>> answers) {
        passwordAnswers = std::move(answers);
        scope.responder->onRequest = [this](const appkit::ModalRequest &r) -> std::optional<appkit::ModalAnswer> {
            if (r.messageText != "SSH Password Required") return std::nullopt;
            passwordPrompts.push_back(r.informativeText);
            std::optional<std::string> answer;
            if (!passwordAnswers.empty()) {
                answer = passwordAnswers.front();
                passwordAnswers.erase(passwordAnswers.begin());
            }
            if (!answer) return appkit::ModalAnswer{appkit::Response::AlertFirstButton, {}, {}};
            auto field = std::dynamic_pointer_cast<QMSRevealableSecretField>(r.alert->accessoryView());
            if (field) field->secureField()->setStringValue(*answer);
            return appkit::ModalAnswer{appkit::Response::AlertSecondButton, {}, {}};
        };
    }

    // Messages of the alerts seen so far.
    std::vector<std::string> alertMessages() const {
        std::vector<std::string> out;
        for (const auto &seen : scope.responder->seen()) out.push_back(seen.message);
        return out;
    }

    foundation::ManualClockScope clock;
    appkit_test::AppKitScope scope;
    std::shared_ptr<sys::RecordingUserNotificationCenter> centre = std::make_shared<sys::RecordingUserNotificationCenter>();
    std::shared_ptr<QMSDefaultPrefsWindowController> prefs = std::make_shared<QMSDefaultPrefsWindowController>();
    std::shared_ptr<QMSAppDelegate> delegate;
    std::shared_ptr<appkit::Menu> menu;
    std::shared_ptr<QMSController> controller;
    std::shared_ptr<QMSConnections> tree;
    std::vector<std::optional<std::string>> passwordAnswers;
    std::vector<std::string> passwordPrompts;
};

}  // namespace controller_test
