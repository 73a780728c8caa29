#pragma once
// Fixture of the detail-area suites: the pane in a window over the real status-menu controller's
// tree, whose records run on a counting runner that can be told to count traffic precisely;
// editing and console doubles; finding the detail area's views.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "connections/QMSConnectionViewController.h"
#include "model/QMSLog.h"
#include "model/QMSLogInternal.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/RunLoop.h"
#include "platform/system/UserNotificationCenter.h"
#include "shell/QMSAppDelegate.h"
#include "shell/QMSController.h"
#include "shell/QMSPrefsWindowControllerInterface.h"
#include "support/AppKitDriver.h"
#include "support/TempHome.h"

namespace detailtest {

// Counts starts and stops; a start runs (connecting) until it is stopped. Precise counting and the pause flag
// are plain settings.
class CountingRunner : public QMSConnectionRunner {
public:
    void setConnection(const std::weak_ptr<QMSConnection> &c) override { connection_ = c; }
    std::shared_ptr<QMSConnection> connection() const override { return connection_.lock(); }
    // Like the real engines, a start reports connecting.
    void startConnection() override {
        ++starts;
        running = true;
        if (auto c = connection()) c->queueStatusUpdate(ConnectionStatusConnecting);
    }
    void stopConnection(bool) override {
        ++stops;
        running = false;
    }
    void hardStopConnection() override { running = false; }
    bool isRunning() const override { return running; }
    void setForwardingTrafficPaused(bool p) override { paused = p; }
    bool isForwardingTrafficPaused() const override { return paused; }
    bool usesPreciseTrafficCounters() const override { return precise; }

    std::atomic<int> starts{0}, stops{0};
    std::atomic<bool> running{false}, paused{false}, precise{false};

private:
    std::weak_ptr<QMSConnection> connection_;
};

inline CountingRunner &runnerOf(const QMSConnection::Pointer &c) { return *std::dynamic_pointer_cast<CountingRunner>(c->connectionProcess()); }

class FakeEditing : public QMSNoConnectionEditing {
public:
    bool active = false;
    int edits = 0, duplicates = 0, deletes = 0, trustResets = 0;
    bool isDetailEditorActive() const override { return active; }
    void editSelectedConnection(appkit::Object *) override { ++edits; }
    void duplicateConnection(appkit::Object *) override { ++duplicates; }
    void minusClicked(appkit::Object *) override { ++deletes; }
    void resetHostTrust(appkit::Object *) override { ++trustResets; }
};

class FakeConsoles : public QMSNoConnectionConsoles {
public:
    int tabs = 0, paneShown = 0;
    int embeddedConsoleTabCount() const override { return tabs; }
    void showEmbeddedConsolePane() override { ++paneShown; }
};

class DetailPane : public QMSConnectionViewController {
public:
    std::vector<QMSConnection::Pointer> systemHostsShown;
    void showSystemSSHHostDetails(const QMSConnection::Pointer &host) override { systemHostsShown.push_back(host); }
    const void *proxyServiceObject() const override { return this; }
};

class Owner : public QMSConnectionPaneOwner {
public:
    std::shared_ptr<QMSController> owned;
    std::shared_ptr<QMSConnectionManagerInterface> connectionManager() override { return nullptr; }
    std::shared_ptr<QMSController> controller() override { return owned; }
    std::shared_ptr<QMSAppConfig> appConfig() override { return owned ? owned->appConfig() : nullptr; }
};

class DetailTest : public ::testing::Test {
protected:
    void SetUp() override {
        QMSConnectionRunner::setFactory([](const std::shared_ptr<QMSConnection> &) { return std::make_shared<CountingRunner>(); });
        delegate = std::make_shared<QMSAppDelegate>();
        delegate->setPrefsWindowController(prefs);
        menu = delegate->makeStatusMenu();
        owner->owned = QMSController::initWithDelegate(delegate);
        owner->owned->setUserNotificationCenter(std::make_shared<sys::RecordingUserNotificationCenter>());
        owner->owned->appConfig()->setConfigForKey("useNotificationCenter", false);
        tree = owner->owned->connections();
    }
    void TearDown() override {
        pane.reset();
        window.reset();
        foundation::RunLoop::main().runUntil([] { return false; }, 0.02);
        owner->owned.reset();
        QMSConnectionRunner::setFactory(nullptr);
    }
    // A record of type with exactly config (and a UUID) in the controller's tree.
    QMSConnection::Pointer add(const std::string &name, ConnectionType type, foundation::Dictionary config = {}) {
        auto record = QMSConnection::initWithName(name, type);
        if (!config.contains("UUID")) config.set("UUID", QMSConnection::generateConnectionUUID());
        record->setConnectionConfig(config);
        if (!tree->getContainerForConnectionType(type)) tree->addContainerForConnectionType(type);
        tree->addRootConnection(record);
        return record;
    }
    QMSConnection::Pointer addForward(const std::string &name) {
        return add(name, ConnectionTypeLocalForward,
                   {{"sshServer", "127.0.0.1"}, {"sshUsername", "alice"}, {"localBindPort", 8080}, {"remoteHost", "db"}, {"remotePort", 5432},
                    // No password to look up before a start.
                    {"useCustomIdentity", true}, {"sshIdentityFile", "/nonexistent/id"}});
    }
    // Runs the main queue until pred holds (or briefly when none is given).
    static bool pump(const std::function<bool()> &pred = nullptr, double seconds = 5) {
        if (!pred) return foundation::RunLoop::main().runUntil([] { return false; }, 0.05), true;
        return foundation::RunLoop::main().runUntil(pred, seconds);
    }
    static void setWord(const QMSConnection::Pointer &c, ConnectionStatus status) { c->connectionStatus()->setCurrentStatus(status); }
    // A new pane on the tree with the fakes, not in a window yet.
    void makePane() {
        pane = QMSConnectionViewController::make<DetailPane>();
        pane->editing = editing;
        pane->consoles = consoles;
        pane->setPrefsController(owner);
        pane->setRootContents(tree);
    }
    // A new pane in a key window.
    void load() {
        makePane();
        window = appkit::Window::make({0, 0, 1000, 700});
        pane->setPrefsWindow(window);
        window->setContentView(pane->view());
        window->makeKeyAndOrderFront();
        pane->view()->layoutSubtreeIfNeeded();
    }
    std::shared_ptr<appkit::Button> primary() const { return pane->detailPrimaryButton.lock(); }
    // A view of the detail area (at any depth) by identifier.
    std::shared_ptr<appkit::View> findView(const std::string &identifier) const {
        return find([&](appkit::View &v) { return v.identifier() == identifier; });
    }
    // A label of the detail area (at any depth) showing exactly text.
    std::shared_ptr<appkit::TextField> findLabel(const std::string &text) const {
        return std::dynamic_pointer_cast<appkit::TextField>(find([&](appkit::View &v) {
            auto *field = dynamic_cast<appkit::TextField *>(&v);
            return field && !field->isHiddenOrHasHiddenAncestor() && field->stringValue() == text;
        }));
    }
    std::shared_ptr<appkit::View> find(const std::function<bool(appkit::View &)> &pred) const {
        std::function<std::shared_ptr<appkit::View>(const std::shared_ptr<appkit::View> &)> walk = [&](const std::shared_ptr<appkit::View> &v) {
            if (pred(*v)) return v;
            for (auto &sub : v->subviews())
                if (auto found = walk(sub)) return found;
            return std::shared_ptr<appkit::View>();
        };
        return walk(pane->detailContainer);
    }
    // The titles of the shown pane's Actions menu ("" for the title item and separators).
    std::vector<std::string> actionTitles() const {
        std::vector<std::string> titles;
        auto button = std::dynamic_pointer_cast<appkit::PopUpButton>(findView("detailActionsButton"));
        if (button)
            for (auto &item : button->itemArray()) titles.push_back(item->title());
        return titles;
    }
    std::shared_ptr<appkit::MenuItem> actionItem(const std::string &title) const {
        auto button = std::dynamic_pointer_cast<appkit::PopUpButton>(findView("detailActionsButton"));
        return button ? button->itemWithTitle(title) : nullptr;
    }
    // The related logs show (the five constraints) or are hidden (the expanded one); never both.
    bool logsShown() const { return logsState(false); }
    bool logsHidden() const { return logsState(true); }
    bool logsState(bool hidden) const {
        auto panel = pane->relatedLogsPanel.lock();
        auto label = pane->relatedLogsLabel.lock();
        if (!panel || !label || panel->isHidden() != hidden || label->isHidden() != hidden) return false;
        for (auto &c : {pane->trafficDefaultHeightConstraint, pane->relatedLogsLabelTopConstraint, pane->relatedLogsPanelTopConstraint,
                        pane->relatedLogsPanelBottomConstraint, pane->relatedLogsPanelMinimumHeightConstraint})
            if (!c || c->isActive() == hidden) return false;
        return pane->trafficExpandedBottomConstraint && pane->trafficExpandedBottomConstraint->isActive() == hidden;
    }
    // The logged messages containing needle.
    static std::vector<std::string> logged(const std::string &needle) {
        std::vector<std::string> out;
        for (const auto &e : QMSRecentLogEntries())
            if (e.string("message").find(needle) != std::string::npos) out.push_back(e.string("message"));
        return out;
    }

    testsupport::TempHome home;
    appkit_test::AppKitScope scope;
    std::shared_ptr<QMSDefaultPrefsWindowController> prefs = std::make_shared<QMSDefaultPrefsWindowController>();
    std::shared_ptr<QMSAppDelegate> delegate;
    std::shared_ptr<appkit::Menu> menu;
    std::shared_ptr<Owner> owner = std::make_shared<Owner>();
    std::shared_ptr<QMSConnections> tree;
    std::shared_ptr<FakeEditing> editing = std::make_shared<FakeEditing>();
    std::shared_ptr<FakeConsoles> consoles = std::make_shared<FakeConsoles>();
    std::shared_ptr<DetailPane> pane;
    std::shared_ptr<appkit::Window> window;
};

// The detail fixture over an empty log ring (no lines of earlier tests), for the related logs.
class EmptyLogRingTest : public DetailTest {
protected:
    void SetUp() override {
        DetailTest::SetUp();
        QMSResetLoggingForTesting();
        QMSClearLogs();
        QMSWaitForLogFileQueueForTesting();
        pump();
    }
    void TearDown() override {
        DetailTest::TearDown();
        QMSResetLoggingForTesting();
    }
};

}  // namespace detailtest
