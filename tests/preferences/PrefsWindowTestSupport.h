#pragma once
// What the main window's tests share: a temp home with its own settings and user defaults, two
// screens that tests may remove, recorded pages in place of the Rules, DNS and Info panes, and a
// controller made the way the application makes it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model/QMSAppConfig.h"
#include "model/QMSConnections.h"
#include "platform/appkit/Screen.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "preferences/QMSInfoViewController.h"
#include "preferences/QMSPrefsWindowController.h"
#include "support/AppKitDriver.h"
#include "support/TempHome.h"

namespace prefstest {

// A page whose calls are recorded in a shared log ("<name>.reload", "<name>.refresh", ...).
inline QMSPrefsPageFactory recordingPage(const std::string &name, std::shared_ptr<std::vector<std::string>> log) {
    return [name, log] {
        QMSPrefsPage page;
        page.controller = std::make_shared<appkit::ViewController>();
        page.reload = [name, log] { log->push_back(name + ".reload"); };
        page.refreshLocalizedContent = [name, log] { log->push_back(name + ".refresh"); };
        page.beginRule = [name, log](const std::string &app, const std::string &host, const std::string &port,
                                     const std::string &proxyReference, const std::shared_ptr<appkit::Window> &) {
            log->push_back(name + ".rule " + app + " " + host + ":" + port + (proxyReference.empty() ? "" : " " + proxyReference));
        };
        return page;
    };
}

// A factory of the real Info page; made receives each page it makes.
inline QMSPrefsPageFactory infoPageInto(std::shared_ptr<QMSInfoViewController> &made) {
    return [&made] {
        made = QMSInfoViewController::make();
        QMSPrefsPage page;
        page.controller = made;
        return page;
    };
}

class PrefsWindowTest : public testsupport::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        foundation::UserDefaults::resetForTesting();
        appkit::Screen::resetScreens();
        for (auto &s : appkit::Screen::screens()) appkit::Screen::removeScreen(s->displayID());
        auto first = std::make_shared<appkit::Screen>(appkit::Rect{0, 0, 1440, 900}, firstVisible, 1.0, 1, "Built-in");
        first->setDisplayUUID("UUID-FIRST");
        auto second = std::make_shared<appkit::Screen>(appkit::Rect{1440, 0, 1920, 1080}, secondVisible, 1.0, 2, "Side");
        second->setDisplayUUID("UUID-SECOND");
        appkit::Screen::addScreen(first);
        appkit::Screen::addScreen(second);
        QMSPrefsPageFactories pages;
        pages.dns = recordingPage("dns", log);
        pages.rules = recordingPage("rules", log);
        pages.info = recordingPage("info", log);
        pages.scrollRelatedLogsToLatest = [this](QMSConnectionViewController &) { log->push_back("relatedLogs.scroll"); };
        QMSPrefsWindowController::setPageFactories(pages);
        config = std::make_shared<QMSAppConfig>();
        tree = QMSConnections::init();
    }
    void TearDown() override {
        prefs.reset();
        foundation::RunLoop::main().runUntil([] { return false; }, 0.02);
        QMSPrefsWindowController::setPageFactories({});
        appkit::Screen::resetScreens();
        foundation::UserDefaults::resetForTesting();
        TempHomeTest::TearDown();
    }
    // A controller as the application makes it, with its window loaded.
    std::shared_ptr<QMSPrefsWindowController> makePrefs() {
        auto controller = QMSPrefsWindowController::make();
        controller->setConnectionList(tree);
        controller->setAppConfig(config);
        controller->window();
        return controller;
    }
    void pump() { foundation::RunLoop::main().runUntil([] { return false; }, 0.01); }

    const appkit::Rect firstVisible{0, 0, 1440, 875}, secondVisible{1440, 0, 1920, 1055};
    appkit_test::AppKitScope scope;
    std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<QMSAppConfig> config;
    QMSConnections::Pointer tree;
    std::shared_ptr<QMSPrefsWindowController> prefs;
};

}  // namespace prefstest
