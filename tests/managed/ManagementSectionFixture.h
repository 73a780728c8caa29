#pragma once
// The management section as the General pane hosts it: the pane's view in a key window, the
// section woken, built and placed, the client made as the status-menu controller makes it and
// the Socket.IO fixture server behind it.

#include <gtest/gtest.h>

#include "ManagementServerTestSupport.h"
#include "managed/QMSManagementSection.h"
#include "model/QMSKeychain.h"
#include "support/AppKitDriver.h"

namespace managedtest {

inline constexpr const char *kComputerName = "Build Host";

class ManagementSectionTest : public ManagementServerTest {
protected:
    void SetUp() override {
        ManagementServerTest::SetUp();
        config->setConfigForKey("managedInstanceName", "");
    }
    void TearDown() override {
        if (window) window->close();
        section.reset();
        ManagementServerTest::TearDown();
    }

    // Wakes the section on a fresh pane (the General tab shown for the first time).
    void openPane(bool withClient = true) {
        if (withClient && !client) client = makeClient();
        window = appkit::Window::make({100, 100, 920, 715});
        window->setContentView(appkit::View::make({0, 0, 920, 715}));
        window->setTitle("Tallowgate");
        QMSManagementSection::Host host;
        host.appConfig = config;
        host.client = client;
        host.defaultName = [] { return std::string(kComputerName); };
        host.window = [w = std::weak_ptr<appkit::Window>(window)] { return w.lock(); };
        section = QMSManagementSection::make(host);
        section->awakeFromNib();
        section->buildInPane(*window->contentView());
        section->layoutInPane(*window->contentView());
        section->refreshLocalizedContent();
        window->makeKeyAndOrderFront();
    }
    void setBox(bool on) {
        if (section->enableMangedConnectionsCheckBox->isOn() != on) {
            ASSERT_TRUE(appkit_test::click(*section->enableMangedConnectionsCheckBox));
        }
    }
    // Stores the account and its password as a registration from the sheet does.
    void storeCredentials(const std::string &password = kPassword) {
        config->setConfigForKey("managedConnectionAccount", kUser);
        ASSERT_TRUE(QMSKeychain::addKeyChainItem("Tallowgate Management Server", kUser, password, 0));
    }
    bool lightShows(const char *imageName) const {
        auto image = section->managedStatusLight->image();
        return !section->managedStatusLight->isHidden() && image && image->name() == imageName;
    }

    std::shared_ptr<appkit::Window> window;
    std::shared_ptr<QMSManagementSection> section;
};

}  // namespace managedtest
