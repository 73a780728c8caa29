// The ticket sheet over a window on a real X display: typed digits move from field to field and
// a click on the drawn Add button registers the ticket with the fixture server.

#include <gtest/gtest.h>

#include "ManagedTestSupport.h"
#include "TicketWindowFixture.h"
#include "support/ToolkitOnXvfb.h"

using foundation::Dictionary;
using foundation::Value;
using namespace managedtest;

namespace {

class TicketWindowDisplayPeerTest : public TicketServerTest {};

TEST_F(TicketWindowDisplayPeerTest, TypedTicketAndAddClickRegisterOnTheDisplay) {
    // The star stands where the ticket number goes, so the route answers for whichever number was
    // typed; the path check at the end is what ties the request to the typed digits.
    server.setRoute("GET /ticket/ticket/*/register",
                    Dictionary{{"body", body(Dictionary{{"sshServer", Value("ssh.example")}})}, {"echoUUID", true}});
    appkit_test::AppKitScope scope;
    scope.responder->deferKind(appkit::ModalKind::Sheet);
    testsupport::ToolkitOnXvfb x;
    ASSERT_TRUE(x.start());
    auto &backend = x.backend();
    auto pump = [&](const std::function<bool()> &pred) { return x.pump(pred, 30); };

    TicketWindow w;
    w.open(ticketServer(), {60, 60, 700, 500});
    auto sheet = w.controller->window();
    ASSERT_TRUE(pump([&] { return backend.nativeWindow(*sheet) != 0; }));
    backend.paintPending();
    // Key presses go to whatever has the focus, so typing must wait until the first segment holds
    // it.
    ASSERT_TRUE(pump([&] { return appkit_test::focusedField(sheet) == w.controller->ticketSegment1; }));

    // All sixteen digits come in one run with no Tab or click between them, so the split into
    // 1234, 5678, 9012 and 3456 shows that the window itself moves the focus on.
    ASSERT_TRUE(testsupport::runCommandPumping("timeout 30 xdotool sleep 0.3 type --delay 60 '1234567890123456'"));
    ASSERT_TRUE(pump([&] { return w.controller->addButton->isEnabled(); })) << ::testing::PrintToString(w.texts());
    EXPECT_EQ(w.texts(), (std::vector<std::string>{"1234", "5678", "9012", "3456"}));

    ASSERT_TRUE(x.clickView(*w.controller->addButton));
    // The answer arrives while events are pumped, and the handler fills responses and created
    // together, so created may be read once responses is not empty.
    ASSERT_TRUE(pump([&] { return !w.responses.empty(); }));
    EXPECT_EQ(w.responses, std::vector<EditorResponse>{EditorResponseStore});
    EXPECT_EQ(w.created.string("sshServer"), "ssh.example");
    ASSERT_FALSE(server.requests().empty());
    EXPECT_NE(server.requests().back().string("path").find("/ticket/ticket/1234-5678-9012-3456/"), std::string::npos);
}

}  // namespace
