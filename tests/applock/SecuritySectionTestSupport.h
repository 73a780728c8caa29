#pragma once
// The security section in a pane on the lock's main window, with sheets and alerts left open for
// the test (it fills their fields and clicks their real buttons), a fixed computer name and a
// switch that makes saving the settings fail.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "AppLockTestSupport.h"
#include "applock/QMSSecuritySection.h"
#include "platform/system/ComputerName.h"
#include "shell/QMSToast.h"

namespace applocktest {

// The editable text fields under view, in the order they were added.
inline void collectFields(const std::shared_ptr<appkit::View> &view, std::vector<std::shared_ptr<appkit::TextField>> &out) {
    if (!view) return;
    if (auto field = std::dynamic_pointer_cast<appkit::TextField>(view); field && field->isEditable()) out.push_back(field);
    for (const auto &child : view->subviews()) collectFields(child, out);
}

class SecuritySectionTest : public AppLockTest {
protected:
    void SetUp() override {
        AppLockTest::SetUp();
        fake = std::make_shared<security::FakeAuthenticationBackend>();
        security::AuthenticationContext::setBackend(fake);
        sys::ComputerName::setForTesting(std::string("Test Mac"), std::string("testhost"));
        scope.responder->deferKind(appkit::ModalKind::Sheet);
        scope.responder->deferKind(appkit::ModalKind::Alert);
        clock->setWallTime(59);
        start();
        showMainWindow();
        pane = std::make_shared<appkit::View>(appkit::Rect{0, 0, 920, 553});
        mainWindow()->contentView()->addSubview(pane);
        section = QMSSecuritySection::make(host->config, lock);
        section->buildInPane(*pane);
        section->layoutInPane(*pane);
        changes = foundation::NotificationCenter::defaultCenter().addObserver(
            QMSAppSecurityDidChangeNotification, nullptr, [this](const foundation::Notification &) { ++changeCount; });
    }
    void TearDown() override {
        changes = {};
        section.reset();
        lock.reset();
        pump();
        sys::ComputerName::setForTesting(std::nullopt, std::nullopt);
        security::AuthenticationContext::setBackend(nullptr);
        AppLockTest::TearDown();
    }

    // The master password set as the section does it, with the lock told.
    void haveMasterPassword() {
        setMasterPassword();
        lock->securitySettingsDidChange();
        section->refreshSecurityControls();
    }
    void touchIDAvailable(bool available = true) {
        fake->setAvailable(security::AuthenticationPolicy::DeviceOwnerAuthenticationWithBiometrics, available);
    }
    // Saving the settings fails while a folder stands where the settings file goes.
    void breakSettingsSave(bool broken = true) {
        const std::string path = QMSAppConfig::configFilePath();
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        if (broken) std::filesystem::create_directories(path + "/blocked");
    }
    std::vector<std::shared_ptr<appkit::TextField>> alertFields() {
        std::vector<std::shared_ptr<appkit::TextField>> out;
        if (auto alert = section->activeSecurityAlert()) collectFields(alert->accessoryView(), out);
        return out;
    }
    // Fills the active alert's fields in order and clicks its first button.
    void submit(const std::vector<std::string> &values) {
        auto alert = section->activeSecurityAlert();
        ASSERT_TRUE(alert);
        auto fields = alertFields();
        ASSERT_EQ(fields.size(), values.size());
        for (size_t i = 0; i < values.size(); ++i) ASSERT_TRUE(appkit_test::replaceText(*fields[i], values[i]));
        appkit_test::click(*alert->buttons().front());
        pump();
    }
    std::string alertToast() {
        auto alert = section->activeSecurityAlert();
        return alert ? toastText(alert->window()) : std::string();
    }
    std::shared_ptr<appkit::Window> mainWindow() { return host->prefs->window(); }
    foundation::Value stored(const char *key) { return host->config->configForKey(key); }

    std::shared_ptr<security::FakeAuthenticationBackend> fake;
    std::shared_ptr<appkit::View> pane;
    std::shared_ptr<QMSSecuritySection> section;
    foundation::ObserverToken changes;
    int changeCount = 0;
};

}  // namespace applocktest
