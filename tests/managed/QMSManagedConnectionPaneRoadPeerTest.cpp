// The managed-connection road through the connections pane as the application installs it: the
// add menu's "New Managed Connection..." shows the ticket sheet, a registered ticket becomes a
// stored managed record, and a newer configuration from the server replaces it in place.

#include <gtest/gtest.h>

#include "ManagedTestSupport.h"
#include "TicketWindowFixture.h"
#include "editing/QMSConnectionEditors.h"
#include "managed/QMSManagedConnectionsInstall.h"

using foundation::Dictionary;
using foundation::Value;
using namespace managedtest;

namespace {

// Builds a real pane in a window, with connections loaded from the test's own home and the
// installed ticket controller attached. Tests drive it through the menu and the sheet, then check
// three places: the window's attached sheet, the connections in root, and a second load from
// storage.
class ManagedPaneRoadPeerTest : public TicketServerTest {
protected:
    void SetUp() override {
        TicketServerTest::SetUp();
        ASSERT_TRUE(foundation::paths::createDirectories(foundation::paths::preferences()).ok());
        // Showing a sheet must not end it at once; the tests need it to stay attached so they can
        // fill it in or cancel it.
        scope.responder->deferKind(appkit::ModalKind::Sheet);
        owner = std::make_shared<PaneOwner>();
        owner->config->setConfigForKey("defaultManagedConnectionServer", ticketServer());
        owner->config->setConfigForKey("instanceUUID", "INSTANCE-1");
        root = QMSConnections::init();
        ASSERT_TRUE(root->loadConnections());
        // The installs must come before the pane is made, because the pane picks up its ticket
        // controller from what they registered.
        QMSInstallManagedConnections();
        QMSConnectionEditors::install();
        pane = QMSConnectionViewController::make();
        pane->setRootContents(root);
        pane->setPrefsController(owner);
        window = appkit::Window::make({0, 0, 1000, 640});
        pane->setPrefsWindow(window);
        window->setContentView(pane->view());
        window->makeKeyAndOrderFront();
        // The factories are static and would outlive this test. They can be cleared now because
        // the finished pane already holds its controller, which the cast below confirms.
        QMSConnectionViewController::setConnectionEditingFactory(nullptr);
        QMSConnectionViewController::setManagedConnectionControllerFactory(nullptr);
        ticket = std::dynamic_pointer_cast<QMSManagedConnectionWindowController>(pane->managedConnectionController);
        ASSERT_TRUE(ticket);
        // This is the controller the pane itself uses, so these settings apply to the registration
        // started from the add menu.
        ticket->communicator->setApplicationVersion("2.0.0");
        ticket->communicator->setAdministratorCheck([] { return true; });
    }
    void TearDown() override {
        // A test that stops early may leave its sheet open, so it is closed before the pane goes
        // away.
        if (window->attachedSheet()) window->endSheet(window->attachedSheet(), appkit::Response::Cancel);
        pane.reset();
        TicketServerTest::TearDown();
    }

    appkit_test::AppKitScope scope;
    std::shared_ptr<PaneOwner> owner;  // made in SetUp, under the test's home
    QMSConnections::Pointer root;
    std::shared_ptr<QMSConnectionViewController> pane;
    std::shared_ptr<appkit::Window> window;
    std::shared_ptr<QMSManagedConnectionWindowController> ticket;
};

TEST_F(ManagedPaneRoadPeerTest, ATicketFromTheAddMenuBecomesAStoredManagedConnectionThatUpdatesInPlace) {
    // The name and managedType in this reply decide how the record is stored: "Office" as a
    // ConnectionTypeManagedSOCKSProxy, the pair the test looks up later.
    server.setRoute("GET /ticket/ticket/*/register",
                    Dictionary{{"body", body(Dictionary{{"name", Value("Office")},
                                                        {"managedType", Value("SOCKS Proxy")},
                                                        {"sshServer", Value("ssh.example")},
                                                        {"ticketNumber", Value(kTicket)},
                                                        {"revision", Value(1)}})},
                               {"echoUUID", true}});
    auto item = pane->addButton->itemMenu()->findItem("New Managed Connection...");
    ASSERT_TRUE(item);
    ASSERT_TRUE(item->performAction());
    ASSERT_EQ(window->attachedSheet(), ticket->window()) << "the ticket sheet is shown on the main window";

    TicketWindow input;
    input.controller = ticket;
    // The whole ticket is pasted into the first segment; the test fills in no other segment before
    // pressing Add.
    input.paste(*ticket->ticketSegment1, kTicket);
    ASSERT_TRUE(appkit_test::click(*ticket->addButton));
    // Registration finishes asynchronously after the click, so the test waits for the stored
    // record itself rather than for the sheet to close.
    waitUntil([&] { return root->getConnectionByName("Office", ConnectionTypeManagedSOCKSProxy) != nullptr; });
    EXPECT_EQ(window->attachedSheet(), nullptr);

    auto record = root->getConnectionByName("Office", ConnectionTypeManagedSOCKSProxy);
    // The cast checks the object's class as well as its presence: a plain connection under the
    // same name and type would not do.
    ASSERT_TRUE(std::dynamic_pointer_cast<QMSManagedConnection>(record)) << "a managed record, kept in step with its server";
    EXPECT_TRUE(pane->lastConnectionWriteSucceeded);
    EXPECT_EQ(pane->selectedConnection, record);
    const std::string uuid = record->connectionConfig().string("UUID");
    {
        // A second, independent load shows that the record reached storage and isn't just held in
        // root's memory.
        auto reread = QMSConnections::init();
        ASSERT_TRUE(reread->loadConnections());
        EXPECT_TRUE(reread->findConnectionWithUUID(uuid));
    }
    drainStatus(*record);

    // A newer configuration from the server replaces the record under its UUID and queues the
    // network-change event.
    Dictionary newer = record->connectionConfig();
    newer.set("sshServer", "ssh2.example");
    // Delivered by hand, so this part tests the replacement alone, without a status request to the
    // server.
    pane->managedUpdateDidArrive(newer);
    auto updated = root->findConnectionWithUUID(uuid);
    ASSERT_TRUE(updated);
    // The replacement is a new object, so a pointer kept from before the update still refers to
    // the old record. Code that needs the current one has to look it up by UUID again.
    EXPECT_NE(updated, record);
    EXPECT_EQ(updated->connectionConfig().string("sshServer"), "ssh2.example");
    auto events = drainStatus(*updated);
    ASSERT_FALSE(events.empty());
    // Only the last event is checked, leaving room for others queued before it.
    EXPECT_EQ(events.back().first, ConnectionStatusNetworkConfigChanged);
    auto reread = QMSConnections::init();
    ASSERT_TRUE(reread->loadConnections());
    EXPECT_EQ(reread->findConnectionWithUUID(uuid)->connectionConfig().string("sshServer"), "ssh2.example");
}

// Cancelling must leave no managed connection in root and must not report a successful write.
TEST_F(ManagedPaneRoadPeerTest, CancellingTheTicketSheetStoresNothing) {
    auto item = pane->addButton->itemMenu()->findItem("New Managed Connection...");
    ASSERT_TRUE(item && item->performAction());
    ASSERT_EQ(window->attachedSheet(), ticket->window());
    ticket->cancelWindow(nullptr);
    EXPECT_EQ(window->attachedSheet(), nullptr);
    EXPECT_FALSE(root->hasManagedConnections());
    EXPECT_FALSE(pane->lastConnectionWriteSucceeded);
}

}  // namespace
