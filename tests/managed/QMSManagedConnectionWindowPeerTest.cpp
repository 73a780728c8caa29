// Registering a ticket from the ticket window against the fixture ticket server.

#include <gtest/gtest.h>

#include "ManagedTestSupport.h"
#include "TicketWindowFixture.h"
#include "shell/QMSConfirmationDialogs.h"

using foundation::Dictionary;
using foundation::Value;
using namespace managedtest;

namespace {

// Leaves each test with an open ticket window whose four fields already hold a whole ticket, so
// that a click on Add is all it takes to send the request.
class TicketWindowPeerTest : public TicketServerTest {
protected:
    // The base class goes first because the window is opened with the address of its server.
    // Sheets are deferred before the window opens, so that they stay up until a test acts on them.
    void SetUp() override {
        TicketServerTest::SetUp();
        scope.responder->deferKind(appkit::ModalKind::Sheet);
        w.open(ticketServer());
        w.paste(*w.fields()[0], kTicket);
    }
    // The controller is released while the base fixture is still in place, since it may still be
    // tied to the server that the base tears down.
    void TearDown() override {
        w.controller.reset();
        TicketServerTest::TearDown();
    }
    // Declared before the window, so it is built earlier and destroyed later than the window that
    // uses the toolkit.
    appkit_test::AppKitScope scope;
    TicketWindow w;
};

TEST_F(TicketWindowPeerTest, ARegisteredTicketEndsTheSheetWithTheServersConfiguration) {
    server.setRoute("GET /ticket/ticket/*/register",
                    Dictionary{{"body", body(Dictionary{{"sshServer", Value("ssh.example")}, {"ticketNumber", Value(kTicket)},
                                                        {"localCommandScript", Value("x")}, {"revision", Value(1)}})},
                               {"echoUUID", true}});
    ASSERT_TRUE(appkit_test::click(*w.controller->addButton));
    // Checked before the run loop turns again, so the indicator has to appear in the click itself
    // and not with the answer.
    EXPECT_FALSE(w.controller->progressIndicator->isHidden());
    waitUntil([&] { return !w.responses.empty(); });
    EXPECT_EQ(w.responses, std::vector<EditorResponse>{EditorResponseStore});
    EXPECT_EQ(w.created.string("sshServer"), "ssh.example");
    // The configuration keeps the address the window was opened with. A managed record reads its
    // ticket server from this key when it is created.
    EXPECT_EQ(w.created.string("managedConnectionServer"), ticketServer());
    EXPECT_EQ(w.created.string("lastRevisionBy"), "INSTANCE-1");
    EXPECT_EQ(w.created.integer("revision"), 1);
    // The reply did carry this script, so its absence shows that the server's configuration is
    // filtered before it is handed over.
    EXPECT_FALSE(w.created.contains("localCommandScript"));
    // Success clears the fields, while the refusal below keeps them for another attempt.
    EXPECT_EQ(w.texts(), (std::vector<std::string>{"", "", "", ""}));
    EXPECT_EQ(w.parent->attachedSheet(), nullptr);
}

TEST_F(TicketWindowPeerTest, ARefusedTicketShowsTheServersTextAndKeepsTheFields) {
    server.setRoute("GET /ticket/ticket/*/register", Dictionary{{"body", R"({"statusCode": 500, "errorMessage": "used"})"}});
    ASSERT_TRUE(appkit_test::click(*w.controller->addButton));
    waitUntil([&] { return w.controller->window()->attachedSheet() != nullptr; });
    // The sheet is made only when there is something to say, so its existence is asserted before
    // it is used.
    ASSERT_TRUE(w.controller->confirmSheet);
    EXPECT_EQ(w.controller->confirmSheet->confirmationTextField()->stringValue(), QMSTicketErrorRegisterInUse);
    // There is nothing to decide about an error, so only the confirm button is offered.
    EXPECT_TRUE(w.controller->confirmSheet->cancelButton()->isHidden());
    EXPECT_FALSE(w.controller->confirmSheet->subImage()->isHidden());
    EXPECT_TRUE(w.controller->progressIndicator->isHidden());
    EXPECT_EQ(w.texts(), (std::vector<std::string>{"1234", "5678", "9012", "3456"}));
    // A refusal is not an outcome of the window: no response is sent until the user stores or
    // cancels.
    EXPECT_TRUE(w.responses.empty());
    // Dismissing the error leaves the ticket window open, ready for another attempt.
    appkit_test::click(*w.controller->confirmSheet->confirmButton());
    EXPECT_EQ(w.controller->window()->attachedSheet(), nullptr);
    EXPECT_EQ(w.parent->attachedSheet(), w.controller->window());
}

TEST_F(TicketWindowPeerTest, AddIsDisabledWhileTheTicketRegisters) {
    // The delay holds the answer back for half a second, which gives the steps below time to run
    // while the request is still open.
    server.setRoute("GET /ticket/ticket/*/register",
                    Dictionary{{"body", R"({"statusCode": 500, "errorMessage": "used"})"}, {"delay", 0.5}});
    ASSERT_TRUE(appkit_test::click(*w.controller->addButton));
    EXPECT_TRUE(w.controller->isRegistering());
    EXPECT_FALSE(w.controller->addButton->isEnabled());
    // A second press (Return is Add's key) and an edit of the ticket change nothing.
    EXPECT_FALSE(appkit_test::click(*w.controller->addButton));
    // Calls the action directly and so passes by the disabled button; the action itself must
    // refuse to start a second registration.
    w.controller->addConnection(nullptr);
    // Pasting a whole ticket normally enables Add. While a registration runs, that must not
    // happen.
    w.paste(*w.fields()[0], kTicket);
    EXPECT_FALSE(w.controller->addButton->isEnabled());
    waitUntil([&] { return w.controller->window()->attachedSheet() != nullptr; });
    // The click, the second press and the direct call together reached the server once.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_FALSE(w.controller->isRegistering());
    EXPECT_TRUE(w.controller->addButton->isEnabled());
}

TEST_F(TicketWindowPeerTest, AnAnswerAfterCancelOpensNothing) {
    server.setRoute("GET /ticket/ticket/*/register",
                    Dictionary{{"body", R"({"statusCode": 500, "errorMessage": "used"})"}, {"delay", 0.3}});
    ASSERT_TRUE(appkit_test::click(*w.controller->addButton));
    ASSERT_TRUE(appkit_test::click(*w.controller->cancelButton));
    EXPECT_EQ(w.responses, std::vector<EditorResponse>{EditorResponseDiscard});
    // The answer is held back for 0.3 seconds, so looking for a sheet right after the cancel would
    // prove nothing. The registration has to end first.
    waitUntil([&] { return !w.controller->isRegistering(); });
    EXPECT_EQ(w.controller->window()->attachedSheet(), nullptr);
    EXPECT_FALSE(w.controller->confirmSheet);
    EXPECT_TRUE(w.controller->progressIndicator->isHidden());
}

}  // namespace
