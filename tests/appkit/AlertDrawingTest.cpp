// An alert's panel holds what the alert shows: the message, the informative text, the accessory
// view, the suppression check box and the buttons, laid out top-down with the buttons in a row
// at the bottom right, so a snapshot of the panel shows them.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "platform/appkit/Alert.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Screen.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/WindowRenderer.h"
#include "platform/foundation/Dispatch.h"
#include "support/AppKitDriver.h"

using namespace appkit;

namespace {

bool inPanel(Alert &alert, const std::shared_ptr<View> &v) {
    auto &subs = alert.window()->contentView()->subviews();
    return std::find(subs.begin(), subs.end(), v) != subs.end();
}

std::string drawn(Window &window) {
    RecordingGraphicsContext ctx;
    window.layoutIfNeeded();
    drawWindow(window, ctx);
    return ctx.dump();
}

}  // namespace

TEST(AlertDrawingTest, ThePanelDrawsTextsAccessoryCheckBoxAndButtons) {
    appkit_test::AppKitScope scope;
    auto alert = Alert::make();
    alert->setMessageText("Remove the tunnel?");
    alert->setInformativeText("Its forwards stop at once.");
    auto field = TextField::textFieldWithString("typed value");
    field->setFrame({0, 0, 200, 22});
    alert->setAccessoryView(field);
    alert->setShowsSuppressionButton(true);
    auto remove = alert->addButtonWithTitle("Remove");
    auto cancel = alert->addButtonWithTitle("Cancel");
    alert->window()->setFrameTopLeftPoint({100, 700});

    std::string before = drawn(*alert->window());
    EXPECT_EQ(before.find("Remove the tunnel?"), std::string::npos) << "nothing is in the panel before layout";

    alert->layout();
    std::string dump = drawn(*alert->window());
    for (const char *text : {"Remove the tunnel?", "Its forwards stop at once.", "typed value", "Do not show this message again",
                             "\"Remove\"", "\"Cancel\""})
        EXPECT_NE(dump.find(text), std::string::npos) << text << "\n" << dump;

    // Top-down in a y-up content view: message above informative text above the accessory above
    // the check box above the buttons; the first button rightmost; the top-left corner kept.
    auto panel = alert->window();
    EXPECT_EQ(panel->frame().minX(), 100);
    EXPECT_EQ(panel->frame().maxY(), 700);
    double contentHeight = panel->contentView()->bounds().height();
    EXPECT_GT(alert->messageLabel()->frame().minY(), alert->informativeLabel()->frame().maxY());
    EXPECT_GT(alert->informativeLabel()->frame().minY(), field->frame().maxY());
    EXPECT_GT(field->frame().minY(), alert->suppressionButton()->frame().maxY());
    EXPECT_GT(alert->suppressionButton()->frame().minY(), remove->frame().maxY());
    EXPECT_EQ(remove->frame().minY(), cancel->frame().minY());
    EXPECT_GT(remove->frame().minX(), cancel->frame().maxX());
    EXPECT_LE(remove->frame().maxX(), panel->contentView()->bounds().width() - 19);
    EXPECT_LT(alert->messageLabel()->frame().maxY(), contentHeight);
    EXPECT_GT(remove->frame().minY(), 0);
    EXPECT_EQ(field->frame().size.width, 200);
}

TEST(AlertDrawingTest, RelayoutKeepsFocusAndDropsWhatTheAlertNoLongerShows) {
    appkit_test::AppKitScope scope;
    auto alert = Alert::make();
    alert->setMessageText("Password");
    auto first = TextField::textFieldWithString("");
    first->setFrame({0, 0, 240, 22});
    alert->setAccessoryView(first);
    alert->addButtonWithTitle("OK");
    alert->layout();
    double shortHeight = alert->window()->frame().height();
    ASSERT_TRUE(alert->window()->makeFirstResponder(first));
    alert->layout();
    EXPECT_TRUE(inPanel(*alert, first));
    EXPECT_NE(alert->window()->firstResponder(), nullptr);
    EXPECT_TRUE(alert->window()->firstResponder() == first || first->currentEditor())
        << "laying out again keeps the field focused";

    // A longer informative text grows the panel; a new accessory replaces the old one; the
    // informative label goes when its text is cleared.
    std::string longText;
    for (int i = 0; i < 60; ++i) longText += "tunnel ";
    alert->setInformativeText(longText);
    auto second = TextField::textFieldWithString("");
    second->setFrame({0, 0, 240, 22});
    alert->setAccessoryView(second);
    alert->layout();
    EXPECT_GT(alert->window()->frame().height(), shortHeight);
    EXPECT_FALSE(inPanel(*alert, first));
    EXPECT_TRUE(inPanel(*alert, second));
    EXPECT_TRUE(inPanel(*alert, alert->informativeLabel()));
    alert->setInformativeText("");
    alert->layout();
    EXPECT_FALSE(inPanel(*alert, alert->informativeLabel()));
}

// An accessory wider than the text column widens the panel: nothing of it is cut off, the
// buttons stay at the right edge and the texts wrap in the wider column.
TEST(AlertDrawingTest, AWideAccessoryWidensThePanel) {
    appkit_test::AppKitScope scope;
    auto alert = Alert::make();
    alert->setMessageText("Restore");
    alert->setInformativeText("Paste the text.");
    auto accessory = View::make({0, 0, 540, 150});
    auto rightmost = TextField::textFieldWithString("end");
    rightmost->setFrame({440, 0, 100, 22});
    accessory->addSubview(rightmost);
    alert->setAccessoryView(accessory);
    auto ok = alert->addButtonWithTitle("OK");
    alert->layout();
    const double width = alert->window()->contentView()->bounds().width();
    // Beside the application's icon (an alert without one of its own shows it).
    EXPECT_EQ(width, 20 + 64 + 16 + 540 + 20);
    EXPECT_EQ(accessory->frame().size.width, 540);
    EXPECT_EQ(accessory->frame().minX(), 20 + 64 + 16);
    EXPECT_EQ(ok->frame().maxX(), width - 20);
    EXPECT_EQ(alert->informativeLabel()->frame().size.width, 540);

    // A narrow accessory leaves the panel at its usual width.
    auto narrow = View::make({0, 0, 200, 30});
    alert->setAccessoryView(narrow);
    alert->layout();
    EXPECT_EQ(alert->window()->contentView()->bounds().width(), 420);
    EXPECT_EQ(narrow->frame().size.width, 200);
}

// An alert the user answers in its own modal run shows in the middle of the screen, wherever its
// panel was.
TEST(AlertDrawingTest, AnAlertRunInItsOwnLoopIsCentred) {
    appkit_test::AppKitScope scope;
    scope.responder->deferKind(ModalKind::Alert);
    scope.responder->deferKind(ModalKind::ModalWindow);
    auto alert = Alert::make();
    alert->setMessageText("Restore?");
    alert->addButtonWithTitle("Restore");
    Rect shown;
    foundation::DispatchQueue::main().async([&] {
        shown = alert->window()->frame();
        Application::shared().stopModalWithCode(Response::AlertFirstButton);
    });
    EXPECT_EQ(alert->runModal(), Response::AlertFirstButton);
    auto screen = alert->window()->screen();
    ASSERT_TRUE(screen);
    EXPECT_NEAR(shown.midX(), screen->visibleFrame().midX(), 1);
    EXPECT_GT(shown.minY(), screen->visibleFrame().minY());
}

TEST(AlertDrawingTest, RunningTheAlertLaysItOutBeforeTheResponderSeesIt) {
    appkit_test::AppKitScope scope;
    bool laidOut = false;
    scope.responder->onRequest = [&](const ModalRequest &r) -> std::optional<ModalAnswer> {
        laidOut = r.alert && inPanel(*r.alert, r.alert->messageLabel()) && r.alert->messageLabel()->stringValue() == "Quit?";
        return ModalAnswer{Response::AlertFirstButton, {}, {}};
    };
    auto alert = Alert::make();
    alert->setMessageText("Quit?");
    EXPECT_EQ(alert->runModal(), Response::AlertFirstButton);
    EXPECT_TRUE(laidOut);
    EXPECT_TRUE(inPanel(*alert, alert->buttons().at(0))) << "the OK added for an alert without buttons is shown";
}

// The keyboard starts on the first button, not on the message; Tab goes round the buttons (the
// message and the informative text are no stops) and Space clicks the one that has it. A quick
// sheet's selectable label is no stop either: Tab goes from its field to its other field.
TEST(AlertDrawingTest, TabGoesRoundTheButtonsAndSpaceClicksTheFocusedOne) {
    appkit_test::AppKitScope scope;
    auto alert = Alert::make();
    alert->setMessageText("The connection is currently active.");
    alert->setInformativeText("You must reconnect for the changes to take effect.");
    auto ok = alert->addButtonWithTitle("OK");
    auto cancel = alert->addButtonWithTitle("Cancel");
    alert->layout();
    auto window = alert->window();
    window->makeKeyAndOrderFront();
    EXPECT_EQ(window->focusedView(), ok) << "not the message";
    appkit_test::pressTab(false, window);
    EXPECT_EQ(window->focusedView(), cancel);
    appkit_test::pressTab(false, window);
    EXPECT_EQ(window->focusedView(), ok) << "round again, past the texts";
    appkit_test::pressTab(true, window);
    EXPECT_EQ(window->focusedView(), cancel);
    appkit_test::pressKey(" ", 0, window);
    EXPECT_EQ(alert->lastResponse(), Response::AlertSecondButton) << "Space clicked Cancel";

    auto sheet = Window::make({0, 0, 300, 120});
    sheet->setContentView(View::make({0, 0, 300, 120}));
    auto from = TextField::make({10, 80, 120, 22});
    auto address = TextField::labelWithString("127.0.0.1:2222");
    address->setSelectable(true);
    address->setFrame({140, 80, 120, 22});
    auto to = TextField::make({10, 40, 120, 22});
    for (auto &v : {from, address, to}) sheet->contentView()->addSubview(v);
    sheet->makeKeyAndOrderFront();
    ASSERT_TRUE(sheet->makeFirstResponder(from));
    appkit_test::pressTab(false, sheet);
    EXPECT_EQ(appkit_test::focusedField(sheet), to);
}
