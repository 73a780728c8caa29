#pragma once
// The app lock on the headless toolkit: a host with a status item, its menu, the shell's stand-in
// main window, real settings and a real connection tree, and a fixture that starts the lock on
// the manual clock.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "AppSecurityTestSupport.h"
#include "applock/QMSAppLockController.h"
#include "model/QMSConnections.h"
#include "platform/appkit/Application.h"
#include "platform/crypto/Crypto.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/AuthenticationContext.h"
#include "shell/QMSAppKitPresentation.h"
#include "shell/QMSToast.h"
#include "support/AppKitDriver.h"

namespace applocktest {

// Shows the main window as the application delegate does: the unlock panel instead while locked.
class TestLockHost : public QMSAppLockHost {
public:
    TestLockHost() {
        item = appkit::StatusBar::system().statusItemWithLength(appkit::StatusItemLength::Square);
        menu = appkit::Menu::make("Status");
        menu->addItemWithTitle("Preferences...");
        item->setMenu(menu);
        prefs = std::make_shared<QMSDefaultPrefsWindowController>();
        // Content for the toasts the lock shows on the main window.
        prefs->window()->setContentView(std::make_shared<appkit::View>(appkit::Rect{0, 0, 720, 480}));
        config = std::make_shared<QMSAppConfig>();
        tree = QMSConnections::init();
        tree->loadConnections();
    }

    std::shared_ptr<appkit::StatusItem> statusItem() const override { return item; }
    std::shared_ptr<appkit::Menu> statusMenu() const override { return menu; }
    std::shared_ptr<QMSPrefsWindowControllerInterface> prefsWindowController() const override { return prefs; }
    void showPrefsWindow() override {
        ++showPrefsCalls;
        auto controller = lock.lock();
        if (controller && controller->appLocked()) {
            controller->setShowPreferencesAfterUnlock(true);
            controller->showUnlockPanel();
            return;
        }
        if (controller) controller->setWindowHiddenByUser(false);
        prefs->showWindow();
        if (controller) controller->applyDockVisibilityForLockState();
        appkit::Application::shared().activate(true);
        prefs->window()->makeKeyAndOrderFront();
    }
    void presentProxyVersionPromptIfNeeded() override { ++proxyPromptCalls; }
    void restoreProxyAfterLaunchIfNeeded() override { ++proxyRestoreCalls; }
    void refreshProxyStatusMenuItem() override { ++statusRefreshCalls; }
    std::shared_ptr<QMSAppConfig> appConfig() const override { return config; }
    QMSConnections::Pointer connections() const override { return tree; }
    void closeAllConsoleWindows() override { ++closeConsolesCalls; }
    void refreshAfterConnectionsReload() override { ++paneReloadCalls; }
    void refreshGeneralPane() override { ++generalRefreshCalls; }

    std::shared_ptr<appkit::StatusItem> item;
    std::shared_ptr<appkit::Menu> menu;
    std::shared_ptr<QMSDefaultPrefsWindowController> prefs;
    std::shared_ptr<QMSAppConfig> config;
    QMSConnections::Pointer tree;
    std::weak_ptr<QMSAppLockController> lock;
    int showPrefsCalls = 0, proxyPromptCalls = 0, proxyRestoreCalls = 0, statusRefreshCalls = 0;
    int closeConsolesCalls = 0, paneReloadCalls = 0, generalRefreshCalls = 0;
};

inline const char *kMasterPassword = "correct horse";

// The text of the toast now shown on window, or "".
inline std::string toastText(const std::shared_ptr<appkit::Window> &window) {
    if (!window || !window->contentView()) return {};
    auto toast = QMSCurrentToast(*window->contentView());
    return toast ? toast->accessibilityLabel() : std::string();
}

// The first view of type T under root (root included) that matches, depth first.
template <class T>
std::shared_ptr<T> findView(const std::shared_ptr<appkit::View> &root, const std::function<bool(T &)> &matches = {}) {
    if (!root) return nullptr;
    if (auto view = std::dynamic_pointer_cast<T>(root); view && (!matches || matches(*view))) return view;
    for (const auto &child : root->subviews())
        if (auto found = findView<T>(child, matches)) return found;
    return nullptr;
}
inline std::shared_ptr<appkit::Button> findButton(const appkit::Window &window, const std::string &title) {
    return findView<appkit::Button>(window.contentView(), [&](appkit::Button &b) { return b.title() == title; });
}

class AppLockTest : public AppSecurityTest {
protected:
    void SetUp() override {
        AppSecurityTest::SetUp();
        foundation::UserDefaults::resetForTesting();
        QMSAppKitPresentation::install();
        host = std::make_shared<TestLockHost>();
        lock = QMSAppLockController::make(host);
        host->lock = lock;
    }
    void TearDown() override {
        lock.reset();
        host.reset();
        appkit::StatusBar::system().reset();
        pump(0.02);
        QMSAppConfig::setApplicationPresentation(nullptr);
        foundation::UserDefaults::resetForTesting();
        AppSecurityTest::TearDown();
    }

    void setMasterPassword() { ASSERT_TRUE(QMSAppSecurity::setMasterPassword(kMasterPassword, std::nullopt)); }
    // Starts the lock, with the application in front.
    void start(bool active = true) {
        if (active) appkit::Application::shared().activate(true);
        lock->installSecurityMonitoring();
    }
    // Moves the manual clock and runs what fell due.
    void advance(double seconds) {
        clock->advance(seconds);
        pump(0.02);
    }
    // Runs the main loop for seconds, after the scripted fingerprint answers already asked for
    // have reached it (a worker thread brings them, late on a busy machine).
    static void pump(double seconds = 0.02) {
        if (auto fake = std::dynamic_pointer_cast<security::FakeAuthenticationBackend>(security::AuthenticationContext::backend()))
            appkit_test::pump([&] { return fake->repliesUnderway() == 0; }, 20);
        appkit_test::pump([] { return false; }, seconds);
    }
    std::shared_ptr<appkit::Window> mainWindow() { return host->prefs->window(); }
    void showMainWindow() {
        host->showPrefsWindow();
        pump();
    }
    // Opens the panel and waits out the 250 ms before its inputs open.
    void openPanel() {
        lock->showUnlockPanel();
        advance(QMSAppLockController::kInputOpenDelay + 0.01);
    }
    void typePassword(const std::string &password) {
        ASSERT_TRUE(appkit_test::typeText(*lock->unlockPasswordField(), password));
    }
    bool panelVisible() const { return lock->unlockPanel() && lock->unlockPanel()->isVisible(); }

    appkit_test::AppKitScope scope;
    std::shared_ptr<TestLockHost> host;
    std::shared_ptr<QMSAppLockController> lock;
};

// The secret of RFC 6238's test vectors; at wall time 59 its code is "287082".
inline const char *kOTPSecret = "12345678901234567890";
inline const char *kCurrentCode = "287082";

class UnlockPanelTest : public AppLockTest {
protected:
    void SetUp() override {
        AppLockTest::SetUp();
        fake = std::make_shared<security::FakeAuthenticationBackend>();
        security::AuthenticationContext::setBackend(fake);
        setMasterPassword();
        clock->setWallTime(59);
    }
    void TearDown() override {
        lock.reset();
        pump();
        security::AuthenticationContext::setBackend(nullptr);
        AppLockTest::TearDown();
    }
    // One-time codes on; the 8 recovery codes.
    std::vector<std::string> enableCodes() {
        auto codes = QMSAppSecurity::storeOTPWithSecret(crypto::dataOf(kOTPSecret), kCurrentCode);
        EXPECT_TRUE(codes);
        return codes.value_or(std::vector<std::string>{});
    }
    void setCodesOn(bool on) {
        if (on) {
            ASSERT_TRUE(QMSAppSecurity::setData(crypto::dataOf(kOTPSecret), QMSOTPSecretAccount));
        } else {
            ASSERT_TRUE(QMSAppSecurity::removeAccount(QMSOTPSecretAccount));
        }
    }
    void enableTouchID() {
        fake->setAvailable(security::AuthenticationPolicy::DeviceOwnerAuthenticationWithBiometrics, true);
        const bool codes = QMSAppSecurity::isOTPEnabled();
        ASSERT_TRUE(QMSAppSecurity::setBiometricEnabled(true, kMasterPassword, codes ? std::optional<std::string>(kCurrentCode) : std::nullopt,
                                                        nullptr));
    }
    void typeDigits(const std::string &digits) {
        for (char c : digits) appkit_test::pressKey(std::string(1, c), 0, lock->unlockPanel());
    }
    std::string errorText() const { return lock->unlockErrorLabel()->stringValue(); }

    std::shared_ptr<security::FakeAuthenticationBackend> fake;
};

}  // namespace applocktest
