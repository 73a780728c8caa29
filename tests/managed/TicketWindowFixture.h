/*
 * Builds a ticket sheet over a key parent window and keeps what the sheet answers. open() makes
 * the settings owner, an empty connection tree and the pane, then hands the pane to the window
 * controller before the sheet begins. The sheet's handler writes into responses and created, which
 * tests poll after driving the fields through paste() or real input. open() must run before the
 * other methods, since they read the controller it makes.
 */
#pragma once
// The ticket window as the connections pane shows it: a sheet on a key parent window, the pane
// handing out the application settings and the connection tree.

#include <gtest/gtest.h>

#include "connections/QMSConnectionViewController.h"
#include "managed/QMSManagedConnectionWindowController.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/foundation/Paths.h"
#include "support/AppKitDriver.h"

namespace managedtest {

class PaneOwner : public QMSConnectionPaneOwner {
public:
    std::shared_ptr<QMSConnectionManagerInterface> connectionManager() override { return nullptr; }
    std::shared_ptr<QMSController> controller() override { return nullptr; }
    std::shared_ptr<QMSAppConfig> appConfig() override { return config; }
    std::shared_ptr<QMSAppConfig> config = std::make_shared<QMSAppConfig>();
};

struct TicketWindow {
    // An ASSERT in here ends only this method, not the calling test, so after a failure the
    // members below may still be null.
    void open(const std::string &defaultServer, appkit::Rect parentFrame = {0, 0, 700, 500}) {
        ASSERT_TRUE(foundation::paths::createDirectories(foundation::paths::preferences()).ok());
        owner = std::make_shared<PaneOwner>();
        root = QMSConnections::init();
        pane = QMSConnectionViewController::make();
        pane->setRootContents(root);
        pane->setPrefsController(owner);
        owner->config->setConfigForKey("defaultManagedConnectionServer", defaultServer);
        owner->config->setConfigForKey("instanceUUID", "INSTANCE-1");
        parent = appkit::Window::make(parentFrame);
        parent->setTitle("Tallowgate");
        parent->makeKeyAndOrderFront();
        controller = QMSManagedConnectionWindowController::make();
        controller->connectionController = pane;
        controller->communicator->setApplicationVersion("2.0.0");
        controller->communicator->setAdministratorCheck([] { return true; });
        // The handler captures this, so the struct must stay at its address, neither moved nor
        // destroyed, for as long as the controller can still answer.
        controller->beginSheetForNewTicket(parent, [this](EditorResponse response, const foundation::Dictionary &config) {
            responses.push_back(response);
            created = config;
        });
    }
    std::array<std::shared_ptr<appkit::TextField>, 4> fields() const {
        return {controller->ticketSegment1, controller->ticketSegment2, controller->ticketSegment3, controller->ticketSegment4};
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        // While a field is being edited its current text is in the field editor, so that is
        // preferred; stringValue() serves the fields without one.
        for (const auto &f : fields()) out.push_back(f->currentEditor() ? f->currentEditor()->string() : f->stringValue());
        return out;
    }
    // Pastes text into field (focused, its text all selected) through the user-input path.
    void paste(appkit::TextField &field, const std::string &text) {
        appkit::Pasteboard::general()->clearContents();
        appkit::Pasteboard::general()->setString(text);
        ASSERT_TRUE(appkit_test::focus(field));
        // With everything selected the paste replaces the old text instead of being inserted into
        // it. The focus must come first, because the field editor is used without a null check.
        field.currentEditor()->selectAll();
        ASSERT_TRUE(field.currentEditor()->paste());
    }

    // Made by open(), under the test's home: the settings it holds are read and written there.
    std::shared_ptr<PaneOwner> owner;
    QMSConnections::Pointer root;
    std::shared_ptr<QMSConnectionViewController> pane;
    std::shared_ptr<appkit::Window> parent;
    std::shared_ptr<QMSManagedConnectionWindowController> controller;
    // One entry per answer in order of arrival; empty means the sheet has not answered yet.
    // created holds only the latest answer's configuration.
    std::vector<EditorResponse> responses;
    foundation::Dictionary created;
};

}  // namespace managedtest
