/*
 * Checks how alerts, sheets, menus and nested modal runs end, and who has the keyboard afterwards,
 * with a scripted responder in the user's place. A test scripts the answer before it opens
 * anything, or defers a kind so that it stays open until the test ends it. Modal runs and menu
 * tracking block the caller, so whatever must happen inside them is queued on the main queue
 * first. Sheets return at once, and the test pumps the run loop until the handler has been called.
 * The application, the status bar and the log handler are shared between tests, which is why they
 * are reset or cleared.
 */
#include <gtest/gtest.h>

#include "platform/appkit/Screen.h"
#include "platform/foundation/NotificationCenter.h"

#include "platform/appkit/Alert.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/TextField.h"
#include "platform/foundation/RunLoop.h"
#include "support/AppKitDriver.h"

using namespace appkit;

TEST(ModalTest, AlertAnsweredByTheResponderReturnsTheButtonsCode) {
    appkit_test::AppKitScope scope;
    // The answer is looked up by message text and button title. It has to be in place before
    // runModal(), which does not return until the alert is answered.
    scope.responder->clickButton("Delete the connection?", "Delete");
    auto alert = Alert::make();
    alert->setMessageText("Delete the connection?");
    alert->addButtonWithTitle("Keep");
    alert->addButtonWithTitle("Delete");
    alert->addButtonWithTitle("Cancel");
    // The test sets no key equivalents: the first button gets Return by its position, and the one
    // titled "Cancel" gets Escape.
    EXPECT_EQ(alert->buttons()[0]->keyEquivalent(), Key::Return);
    EXPECT_EQ(alert->buttons()[2]->keyEquivalent(), Key::Escape);
    // The code follows the order in which the buttons were added, so "Delete", added second, gives
    // the second code.
    EXPECT_EQ(alert->runModal(), Response::AlertSecondButton);
    // This answer gives a response code instead of a button title. Its last argument ticks the
    // suppression checkbox, which the final expectation reads back.
    scope.responder->answerMessage("Again?", {Response::AlertThirdButton, {}, true});
    alert->setMessageText("Again?");
    alert->setShowsSuppressionButton(true);
    // Button codes count up from 1000 for the first button, so the third gives 1002.
    EXPECT_EQ(alert->runModal(), 1002);
    EXPECT_TRUE(alert->suppressionButton()->isOn());
}

TEST(ModalTest, UnansweredModalsReturnCancelAndSayWhy) {
    // No AppKitScope here: the application is reset and no responder is scripted, so the runs
    // below have to end by themselves.
    Application::shared().resetForTesting();
    std::vector<std::string> logged;
    setLogHandler([&](const std::string &m) { logged.push_back(m); });
    auto alert = Alert::make();
    alert->setMessageText("Quit?");
    alert->addButtonWithTitle("Quit");
    EXPECT_EQ(alert->runModal(), Response::Cancel);
    // With "Quit" alone there was no Escape button and the run gave the general Cancel code. Now
    // the same alert has one in second place, and its button code is returned instead.
    alert->addButtonWithTitle("Cancel");
    EXPECT_EQ(alert->runModal(), Response::AlertSecondButton) << "the Escape button is the cancel answer";
    EXPECT_EQ(Application::shared().runModalForWindow(Window::make()), Response::Cancel);
    // The handler writes to a local vector, so it is removed before the ASSERT below, which can
    // leave the test early.
    setLogHandler(nullptr);
    // One line for each of the three runs above. The first names both the alert's message and the
    // answer that was given.
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_NE(logged[0].find("Quit?"), std::string::npos);
    EXPECT_NE(logged[0].find("Cancel"), std::string::npos);
}

TEST(ModalTest, ASecondSheetIsRefused) {
    appkit_test::AppKitScope scope;
    // Keeps the first sheet up, so that the window is still occupied when the next two ask for it.
    scope.responder->deferKind(ModalKind::Sheet);
    std::vector<std::string> logged;
    setLogHandler([&](const std::string &m) { logged.push_back(m); });
    auto window = Window::make({0, 0, 400, 300});
    window->setTitle("Main");
    window->makeKeyAndOrderFront();
    auto first = Window::make({0, 0, 200, 100});
    auto second = Window::make({0, 0, 200, 100});
    std::optional<ModalResponse> firstResult, alertResult;
    EXPECT_TRUE(window->beginSheet(first, [&](ModalResponse r) { firstResult = r; }));
    // A refusal is told by the return value, and the refused window must not be left with a
    // parent.
    EXPECT_FALSE(window->beginSheet(second, {}));
    EXPECT_EQ(window->attachedSheet(), first);
    EXPECT_EQ(second->sheetParent(), nullptr);
    auto alert = Alert::make();
    alert->setMessageText("Sheet alert");
    // This call's result is not its return value: the refusal reaches the caller as Cancel through
    // the handler, so code waiting for an answer still gets one.
    alert->beginSheetModal(window, [&](ModalResponse r) { alertResult = r; });
    appkit_test::pump([&] { return alertResult.has_value(); });
    EXPECT_EQ(alertResult, Response::Cancel);
    // The handler runs inside endSheet(): the result is checked on the next line without pumping.
    window->endSheet(first, Response::OK);
    EXPECT_EQ(firstResult, Response::OK);
    EXPECT_EQ(window->attachedSheet(), nullptr);
    setLogHandler(nullptr);
    EXPECT_FALSE(logged.empty());
}

TEST(ModalTest, SheetAlertIsAnsweredAsynchronously) {
    appkit_test::AppKitScope scope;
    scope.responder->clickButton("Replace?", "Replace");
    auto window = Window::make({0, 0, 400, 300});
    window->makeKeyAndOrderFront();
    auto alert = Alert::make();
    alert->setMessageText("Replace?");
    alert->addButtonWithTitle("Cancel");
    alert->addButtonWithTitle("Replace");
    std::optional<ModalResponse> result;
    alert->beginSheetModal(window, [&](ModalResponse r) { result = r; });
    EXPECT_FALSE(result) << "a sheet never blocks";
    EXPECT_EQ(window->attachedSheet(), alert->window());
    // The answer is delivered only while the run loop turns, hence the pump. It is an ASSERT
    // because the next line dereferences the result.
    ASSERT_TRUE(appkit_test::pump([&] { return result.has_value(); }));
    EXPECT_EQ(*result, Response::AlertSecondButton);
    EXPECT_EQ(window->attachedSheet(), nullptr);
    // The responder was asked exactly once and was told that the alert was a sheet.
    ASSERT_EQ(scope.responder->seen().size(), 1u);
    EXPECT_TRUE(scope.responder->seen()[0].asSheet);
}

TEST(ModalTest, SheetAlertGivesTheKeyboardToItsAccessorysInitialFirstResponder) {
    appkit_test::AppKitScope scope;
    // Alerts are deferred under their own kind even when shown as a sheet. This one must stay up
    // while the focus is checked.
    scope.responder->deferKind(ModalKind::Alert);
    auto window = Window::make({0, 0, 400, 300});
    window->makeKeyAndOrderFront();
    auto alert = Alert::make();
    alert->setMessageText("Rename");
    auto accessory = View::make({0, 0, 300, 60});
    auto check = Button::checkbox("Option");
    // y grows upward, so at 34 the checkbox sits above the field at 0 and comes first in reading
    // order. Without the explicit choice below it would be the likely one to get the focus.
    check->setFrame({0, 34, 200, 22});
    auto field = TextField::make({0, 0, 300, 24});
    accessory->addSubview(check);
    accessory->addSubview(field);
    alert->setAccessoryView(accessory);
    alert->addButtonWithTitle("Save");
    // Set before the sheet begins, because the focus is given as it opens and is checked without
    // pumping.
    alert->window()->setInitialFirstResponder(field);
    alert->beginSheetModal(window, {});
    // The sheet is key at once and typing reaches the field, not the first view in reading order.
    EXPECT_EQ(Application::shared().keyWindow(), alert->window());
    EXPECT_EQ(alert->window()->focusedView(), field);
    // The deferred alert gets no answer from the responder, so the test takes the sheet down
    // itself.
    window->endSheet(alert->window(), Response::Cancel);
}

TEST(ModalTest, StatusMenuTracksInEventTrackingModeAndHoldsDefaultTimers) {
    appkit_test::AppKitScope scope;
    auto item = StatusBar::system().statusItemWithLength(StatusItemLength::Square);
    auto menu = Menu::make("Status");
    std::string picked;
    menu->addItemWithTitle("Connect", Action("connect:", [&](Object *) { picked = "Connect"; }));
    menu->addItem(MenuItem::separator());
    menu->addItemWithTitle("Quit", Action("quit:", [&](Object *) { picked = "Quit"; }));
    item->setMenu(menu);

    int timerFired = 0;
    bool firedWhileTracking = false;
    // Due after 0.01 s, while the menu is held open until 0.1 s, so the timer comes due during
    // tracking and has to be held back.
    auto timer = foundation::Timer::scheduled(0.01, false, [&](foundation::Timer &) {
        ++timerFired;
        if (menu->isTracking()) firedWhileTracking = true;
    });
    std::optional<foundation::RunLoopMode> modeSeen;
    scope.responder->deferMenus();
    // Records the mode from inside the tracking loop; after the click returns it could no longer
    // be seen.
    scope.responder->onMenu = [&](Menu &) { modeSeen = foundation::RunLoop::main().currentMode(); };
    // Choose only after the timer was due: it must still wait for the menu to close.
    foundation::DispatchQueue::main().asyncAfter(0.1, [&] { menu->performActionForItem(0); });
    // Blocks until the menu closes. The delayed block above ends it, so the main queue must be
    // served in event tracking mode even though default timers are not.
    EXPECT_TRUE(item->button()->performClick());
    EXPECT_EQ(modeSeen, foundation::RunLoopMode::EventTracking);
    EXPECT_EQ(picked, "Connect");
    EXPECT_FALSE(firedWhileTracking);
    EXPECT_EQ(timerFired, 0);
    // The held timer is late, not lost: it fires once as soon as the loop runs in the default mode
    // again.
    appkit_test::pump([&] { return timerFired > 0; });
    EXPECT_EQ(timerFired, 1);

    // Back to scripted menus: from here the responder picks the item, and the mode recorder is no
    // longer wanted.
    scope.responder->deferMenus(false);
    scope.responder->onMenu = nullptr;
    EXPECT_TRUE(appkit_test::openMenuAndPick(*item, *scope.responder, "Quit"));
    EXPECT_EQ(picked, "Quit");
    StatusBar::system().removeStatusItem(item);
}

TEST(ModalTest, StatusItemsSitInBarWindowsAndMenusPostTrackingNotifications) {
    appkit_test::AppKitScope scope;
    // The positions below are measured from the right edge of the screen, so items left by another
    // test would shift them.
    StatusBar::system().reset();
    auto first = StatusBar::system().statusItemWithLength(StatusItemLength::Square);
    auto second = StatusBar::system().statusItemWithLength(40);
    auto screen = Screen::screens().front()->frame();
    // Two steps: from the button's bounds to window coordinates, which is what the null view
    // stands for, then from the window to the screen.
    auto toScreen = [](const StatusItem &item) {
        auto button = item.button();
        return button->window()->convertRectToScreen(button->convertRectTo(button->bounds(), nullptr));
    };
    ASSERT_TRUE(first->button()->window());
    EXPECT_EQ(first->statusWindow(), first->button()->window());
    EXPECT_DOUBLE_EQ(toScreen(*first).maxX(), screen.maxX());
    // Items are placed from right to left. The first is 24 wide and touches the screen's edge, so
    // the second ends 24 to the left of it.
    EXPECT_DOUBLE_EQ(toScreen(*second).maxX(), screen.maxX() - 24);
    EXPECT_GE(toScreen(*first).minY(), screen.maxY() - StatusBar::system().thickness());

    setMouseLocation({12, 34});
    EXPECT_EQ(mouseLocation().x, 12);
    EXPECT_EQ(mouseLocation().y, 34);
    // The location is shared state, so it is put back for later tests.
    setMouseLocation({0, 0});

    auto menu = Menu::make("Status");
    menu->addItemWithTitle("Quit");
    first->setMenu(menu);
    std::vector<std::string> heard;
    auto &center = foundation::NotificationCenter::defaultCenter();
    auto record = [&](const foundation::Notification &n) {
        // The observers are registered for any sender, so other menus are filtered out here. The
        // suffix reads isTracking() at the moment of posting: already on at the begin, already off
        // at the end.
        if (n.object == menu.get()) heard.push_back(n.name + (menu->isTracking() ? " tracking" : " closed"));
    };
    auto begin = center.addObserver(MenuDidBeginTrackingNotification, nullptr, record);
    auto end = center.addObserver(MenuDidEndTrackingNotification, nullptr, record);
    // Menus are not deferred here, so the menu has opened and closed by the time this returns and
    // both notifications are in the list.
    first->click();
    EXPECT_EQ(heard, (std::vector<std::string>{"NSMenuDidBeginTrackingNotification tracking",
                                               "NSMenuDidEndTrackingNotification closed"}));
    StatusBar::system().reset();
}

TEST(ModalTest, MenuDelegateHearsOpenAndCloseAndCancelChoosesNothing) {
    appkit_test::AppKitScope scope;
    struct Delegate : MenuDelegate {
        std::vector<std::string> calls;
        // Called before the menu opens, so the items built here are the ones shown. Clearing first
        // keeps repeated openings from piling up copies.
        void menuNeedsUpdate(Menu &m) override {
            calls.push_back("update");
            m.removeAllItems();
            m.addItemWithTitle("Fresh");
        }
        void menuWillOpen(Menu &) override { calls.push_back("open"); }
        void menuDidClose(Menu &) override { calls.push_back("close"); }
    };
    auto delegate = std::make_shared<Delegate>();
    auto menu = Menu::make("Context");
    menu->setDelegate(delegate);
    EXPECT_FALSE(menu->popUp(nullptr, {10, 10}, nullptr));  // the responder cancels
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"update", "open", "close"}));
    // The menu was created empty, so its one item can only have come from the delegate's update.
    EXPECT_EQ(menu->items().size(), 1u);
    EXPECT_EQ(scope.responder->menusSeen(), (std::vector<std::string>{"Context"}));
}

// Two modal runs nest. Stopping the outer one leaves the inner one running; the outer returns
// its own code once the inner has returned. stopModal ends only the innermost.
TEST(ModalTest, NestedRunsEndByWindowAndTheOuterWaitsForTheInner) {
    appkit_test::AppKitScope scope;
    scope.responder->deferKind(ModalKind::ModalWindow);
    auto &app = Application::shared();
    auto outer = Window::make({0, 0, 200, 100});
    auto inner = Window::make({0, 0, 200, 100});
    std::vector<std::string> steps;
    std::optional<ModalResponse> innerResult;
    // Queued before the outer run starts, because that call blocks; the block then runs inside the
    // outer run's loop, where the count is 1.
    foundation::DispatchQueue::main().async([&] {
        EXPECT_EQ(app.modalRunCount(), 1u);
        // Queued before the inner run for the same reason. It runs inside the inner loop, with
        // both runs on the stack.
        foundation::DispatchQueue::main().async([&] {
            EXPECT_EQ(app.modalRunCount(), 2u);
            // Accepted although the outer run is not the innermost. The 7 is kept for it until the
            // inner run has returned.
            EXPECT_TRUE(app.stopModalForWindow(outer.get(), 7));
            foundation::DispatchQueue::main().async([&] {
                steps.push_back("inner still runs");
                EXPECT_EQ(app.modalWindow(), inner);
                // Names no window, so it ends the innermost run: the inner one returns 8, and only
                // then can the outer return its 7.
                app.stopModalWithCode(8);
            });
        });
        innerResult = app.runModalForWindow(inner);
        steps.push_back("inner returned");
    });
    EXPECT_EQ(app.runModalForWindow(outer), 7);
    EXPECT_EQ(innerResult, 8);
    EXPECT_EQ(steps, (std::vector<std::string>{"inner still runs", "inner returned"}));
    EXPECT_EQ(app.modalRunCount(), 0u);
    EXPECT_FALSE(app.stopModalForWindow(outer.get(), 1)) << "no run left for the window";

    // A click in an alert that is not the innermost ends that alert, once the inner run returns.
    scope.responder->deferKind(ModalKind::Alert);
    auto lower = Alert::make();
    lower->setMessageText("Lower");
    lower->addButtonWithTitle("Connect");
    lower->addButtonWithTitle("Cancel");
    auto upper = Alert::make();
    upper->setMessageText("Upper");
    upper->addButtonWithTitle("Continue");
    upper->addButtonWithTitle("Cancel");
    std::optional<ModalResponse> upperResult;
    foundation::DispatchQueue::main().async([&] {
        foundation::DispatchQueue::main().async([&] {
            // The lower alert's "Cancel" is clicked while the upper alert is the innermost. The
            // upper one still runs afterwards, and needs its own click from the next block to end.
            lower->buttons()[1]->performClick();
            foundation::DispatchQueue::main().async([&] { upper->buttons()[0]->performClick(); });
        });
        upperResult = upper->runModal();
    });
    // "Cancel" is the lower alert's second button, so its click survives the wait for the upper
    // alert.
    EXPECT_EQ(lower->runModal(), Response::AlertSecondButton);
    EXPECT_EQ(upperResult, Response::AlertFirstButton);
}

// Ending every run: each returns the code as the stack unwinds, and the work queued behind the
// runs starts only when none is left.
TEST(ModalTest, AllRunsEndAndQueuedWorkWaitsForTheLast) {
    appkit_test::AppKitScope scope;
    scope.responder->deferKind(ModalKind::ModalWindow);
    auto &app = Application::shared();
    int ranNow = 0;
    app.performAfterModalRuns([&] { ++ranNow; });
    EXPECT_EQ(ranNow, 1) << "without a modal run the work runs at once";

    auto outer = Window::make({0, 0, 200, 100});
    auto inner = Window::make({0, 0, 200, 100});
    std::optional<ModalResponse> innerResult;
    // Keeps the run count instead of a flag, so it shows both that the work ran and how many runs
    // were left at that moment.
    std::optional<size_t> runsWhenQueuedWorkRan;
    foundation::DispatchQueue::main().async([&] {
        foundation::DispatchQueue::main().async([&] {
            // This only marks the runs as ended. Both are still on the stack when the next line
            // queues its work, so the work has to wait.
            app.stopAllModalRunsWithCode(Response::Abort);
            app.performAfterModalRuns([&] { runsWhenQueuedWorkRan = app.modalRunCount(); });
        });
        innerResult = app.runModalForWindow(inner);
    });
    EXPECT_EQ(app.runModalForWindow(outer), Response::Abort);
    EXPECT_EQ(innerResult, Response::Abort);
    EXPECT_FALSE(runsWhenQueuedWorkRan.has_value()) << "queued behind the runs, not inside the outer one";
    ASSERT_TRUE(appkit_test::pump([&] { return runsWhenQueuedWorkRan.has_value(); }));
    EXPECT_EQ(*runsWhenQueuedWorkRan, 0u);
}

namespace {
// An editor: two fields, the second being typed in.
struct Editor {
    std::shared_ptr<Window> window = Window::make({100, 100, 400, 300});
    std::shared_ptr<TextField> name = TextField::make({20, 240, 300, 24});
    std::shared_ptr<TextField> host = TextField::make({20, 200, 300, 24});
    // The views go in before the focus is set, since a field must be in the window to become its
    // first responder. The second field is chosen so that a focus that merely falls back to the
    // first one is noticed.
    Editor() {
        window->setTitle("Edit Connection");
        window->setContentView(View::make({0, 0, 400, 300}));
        window->contentView()->addSubview(name);
        window->contentView()->addSubview(host);
        window->makeKeyAndOrderFront();
        window->makeFirstResponder(host);
    }
};
}  // namespace

TEST(ModalTest, AfterASheetTheFieldThatWasTypedInGetsTheKeyboardBack) {
    // The editor ends the field's editing to read its value, then asks as a sheet: once the
    // sheet goes, typing goes on in the field where it stopped, not nowhere. (An application-
    // modal alert is a display's matter: the responder here answers it without a window.)
    appkit_test::AppKitScope scope;
    Editor editor;
    ASSERT_EQ(editor.window->focusedView(), editor.host);
    // While a field is being edited the first responder is a text view that edits on its behalf;
    // focusedView() still reports the field.
    auto editorText = std::dynamic_pointer_cast<TextView>(editor.window->firstResponder());
    ASSERT_TRUE(editorText);
    editorText->insertText("db.example");
    // A caret after "db" is neither at the start nor at the end, and selects nothing, so a
    // restored selection cannot be mistaken for a default one.
    editorText->setSelectedRange({2, 0});
    ASSERT_TRUE(editor.window->endEditing());
    // Nothing has the focus when the sheet opens, so the window must remember the field from
    // before endEditing().
    ASSERT_EQ(editor.window->focusedView(), nullptr);
    auto alert = Alert::make();
    alert->setMessageText("The connection is currently active.");
    alert->addButtonWithTitle("OK");
    alert->addButtonWithTitle("Cancel");
    scope.responder->clickButton("The connection is currently active.", "Cancel");
    std::optional<ModalResponse> result;
    alert->beginSheetModal(editor.window, [&](ModalResponse r) { result = r; });
    ASSERT_TRUE(appkit_test::pump([&] { return result.has_value(); }));
    EXPECT_TRUE(editor.window->isKeyWindow());
    ASSERT_EQ(editor.window->focusedView(), editor.host);
    // Fetched again from the window, since editing was ended and begun anew in between.
    auto text = std::dynamic_pointer_cast<TextView>(editor.window->firstResponder());
    ASSERT_TRUE(text);
    EXPECT_EQ(text->selectedRange().location, 2u) << "the caret where it was, not the whole text selected";
    EXPECT_EQ(text->selectedRange().length, 0u);
}

TEST(ModalTest, AWindowClosedWithItsSheetNeverTakesTheKeyboardAgain) {
    // Closing an editor ends its sheet: the editor, on its way out, is not made key again and
    // none of its views is focused (a screen reader heard of a field of a closed window).
    appkit_test::AppKitScope scope;
    scope.responder->deferKind(ModalKind::Alert);
    // Gives the keyboard somewhere to go once the editor is closed.
    auto main = Window::make({0, 0, 600, 400});
    main->setTitle("Main");
    main->makeKeyAndOrderFront();
    Editor editor;
    auto alert = Alert::make();
    alert->setMessageText("Delete?");
    alert->addButtonWithTitle("Delete");
    alert->beginSheetModal(editor.window, {});
    ASSERT_EQ(Application::shared().keyWindow(), alert->window());
    int becameKey = 0;
    // Registered only after the sheet is key, so the editor's becoming key when it was first shown
    // is not counted.
    auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        kWindowDidBecomeKeyNotification, editor.window.get(), [&](const foundation::Notification &) { ++becameKey; });
    // Ending a sheet normally hands the keyboard back to its parent. Here the parent is closing,
    // so it must pass over the editor and go to the main window.
    editor.window->close();
    // Dropping the token ends the observation, so the count covers the close and nothing later.
    token = {};
    EXPECT_EQ(becameKey, 0);
    EXPECT_NE(Application::shared().keyWindow(), editor.window);
    EXPECT_EQ(Application::shared().keyWindow(), main);
}
