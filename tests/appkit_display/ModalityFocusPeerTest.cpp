// Modality and focus under a window manager (openbox on Xvfb): a sheet keeps the clicks and keys
// of the window it is attached to, an application-modal window those of every window and opens
// above them all; a window, panel or sheet that opens takes the keyboard at once; a window shown
// again keeps its place and its window manager states.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "DisplayTestSupport.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/SavePanel.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextView.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/View.h"
#include "platform/appkit/Window.h"
#include "platform/appkit/display/DisplayBackend.h"
#include "platform/foundation/RunLoop.h"
#include "support/TempHome.h"
#include "support/ToolkitOnXvfb.h"

using namespace appkit;
using namespace displaytest;

namespace {

struct Placement {
    int x, y;
    bool operator==(const Placement &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Placement &p) { return out << p.x << "," << p.y; }

// Acts as a user at an application-modal window: as soon as it shows its latest frame, act runs
// on a thread of its own (xdotool waits for answers of the loop that runs the modal window) with
// the window's id, and sets acted when it returns true. Should the act never end the modal run,
// it ends after 40 s all the same. The thread is joined by finish() or when the object goes.
class WhenModalWindowShows {
public:
    WhenModalWindowShows(display::DisplayBackend &backend, std::function<bool(std::uint32_t)> act) {
        watch_ = foundation::Timer::scheduled(0.05, true, [this, &backend, act](foundation::Timer &timer) {
            auto window = Application::shared().modalWindow();
            const std::uint32_t id = window ? backend.nativeWindow(*window) : 0;
            if (!id || !backend.isShowingLatestFrame(*window)) return;
            timer.invalidate();
            thread_ = std::thread([this, act, id] { acted = act(id); });
        }, foundation::commonModes());
        failsafe_ = foundation::Timer::scheduled(40, false, [](foundation::Timer &) { Application::shared().abortModal(); },
                                                 foundation::commonModes());
    }
    ~WhenModalWindowShows() { finish(); }
    // Stops watching and waits for the act; whether it was done.
    bool finish() {
        failsafe_->invalidate();
        watch_->invalidate();
        if (thread_.joinable()) thread_.join();
        return acted;
    }
    std::atomic<bool> acted{false};

private:
    std::shared_ptr<foundation::Timer> watch_, failsafe_;
    std::thread thread_;
};

// xdotool with arguments, from a thread that is not the one running the windows.
bool xdotoolFromThread(const std::string &arguments) { return std::system(("timeout 20 xdotool " + arguments).c_str()) == 0; }

class ModalityFocusPeerTest : public OpenboxDisplayFixture {
protected:
    void SetUp() override {
        OpenboxDisplayFixture::SetUp();
        ASSERT_TRUE(startOpenbox());
        ASSERT_TRUE(connect());
    }
    static Placement placementOf(std::uint32_t id) {
        return {windowInfo(id, "Absolute upper-left X"), windowInfo(id, "Absolute upper-left Y")};
    }
    // The X window that has the keyboard.
    std::uint32_t focusedWindow() { return std::uint32_t(std::strtoul(xdotool("getwindowfocus").c_str(), nullptr, 10)); }
    void clickAt(std::uint32_t id, int x, int y) {
        xdotool("mousemove --window " + std::to_string(id) + " " + std::to_string(x) + " " + std::to_string(y) + " click 1");
    }
    // Lets the display and the window manager answer what was just done.
    void settle(double seconds = 0.4) { pumpUntil([] { return false; }, seconds); }

    // A window with a field at its top and a button below (clicks counted in clicks).
    std::shared_ptr<Window> formWindow(const std::string &title, Rect content, std::shared_ptr<TextField> &field, int &clicks) {
        auto w = Window::make(content, WindowStyle::Titled | WindowStyle::Closable);
        w->setTitle(title);
        auto root = View::make({0, 0, content.width(), content.height()});
        field = TextField::make({20, content.height() - 44, 200, 24});
        auto button = Button::withTitle("Press", Action("press:", [&clicks](Object *) { ++clicks; }));
        button->setFrame({20, 20, 100, 30});
        root->addSubview(field);
        root->addSubview(button);
        w->setContentView(root);
        return w;
    }
    // A titled sheet of 320 x 120 whose only control is a field (in field).
    static std::shared_ptr<Panel> fieldSheet(const std::string &title, std::shared_ptr<TextField> &field) {
        auto sheet = Panel::make({0, 0, 320, 120}, WindowStyle::Titled);
        sheet->setTitle(title);
        auto root = View::make({0, 0, 320, 120});
        field = TextField::make({20, 70, 280, 24});
        root->addSubview(field);
        sheet->setContentView(root);
        return sheet;
    }
};

}  // namespace

TEST_F(ModalityFocusPeerTest, ASheetTakesTheTypingAtOnceAndKeepsItsParentsClicksAndKeys) {
    std::shared_ptr<TextField> behindField;
    int clicks = 0;
    auto parent = formWindow("Preferences", {150, 200, 520, 360}, behindField, clicks);
    const std::uint32_t parentId = show(parent);
    ASSERT_NE(parentId, 0u);

    std::shared_ptr<TextField> nameField;
    auto sheet = fieldSheet("Rename", nameField);
    ModalResponse ended = 0;
    ASSERT_TRUE(parent->attachSheet(sheet, [&](ModalResponse code) { ended = code; }));
    const std::uint32_t sheetId = mappedAndShown(sheet);
    ASSERT_NE(sheetId, 0u);
    // Typed as soon as the sheet shows: it has the keyboard.
    xdotool("type --delay 30 abc");
    EXPECT_TRUE(pumpUntil([&] { return nameField->stringValue() == "abc"; }, 5)) << "\"" << nameField->stringValue() << "\"";
    const Placement first = placementOf(sheetId);

    // Clicks on the window behind: its button and its field take nothing; a beep, the sheet stays key.
    const int beeps = Application::shared().beepCount();
    clickAt(parentId, 70, 325);
    clickAt(parentId, 60, 32);
    xdotool("type --delay 30 9");
    settle();
    EXPECT_EQ(clicks, 0) << "the button behind the sheet was clicked";
    EXPECT_EQ(behindField->stringValue(), "");
    EXPECT_GT(Application::shared().beepCount(), beeps);
    EXPECT_TRUE(sheet->isKeyWindow());
    EXPECT_EQ(nameField->stringValue(), "abc9") << "keys typed behind the sheet are the sheet's";
    // Its close box does nothing either while the sheet is up.
    XClient other(xvfb.name());
    ASSERT_TRUE(other.isConnected());
    other.sendMessage(parentId, 0, parentId, other.atom("WM_PROTOCOLS"), {other.atom("WM_DELETE_WINDOW"), XCB_CURRENT_TIME});
    settle();
    EXPECT_TRUE(parent->isVisible());

    // Once the sheet ends, the window is the user's again.
    parent->endSheet(sheet, Response::OK);
    EXPECT_EQ(ended, Response::OK);
    settle();
    clickAt(parentId, 70, 325);
    EXPECT_TRUE(pumpUntil([&] { return clicks == 1; }, 5));

    // Shown a second time, the sheet opens where it did the first time, its field first again.
    ASSERT_TRUE(parent->attachSheet(sheet, nullptr));
    ASSERT_NE(mappedAndShown(sheet), 0u);
    settle();
    EXPECT_EQ(placementOf(sheetId), first);
    nameField->setStringValue("");
    xdotool("type --delay 30 xy");
    EXPECT_TRUE(pumpUntil([&] { return nameField->stringValue() == "xy"; }, 5)) << "\"" << nameField->stringValue() << "\"";
    parent->endSheet(sheet);
}

TEST_F(ModalityFocusPeerTest, APanelThatOpensForInputTakesTheKeyboard) {
    // A titled panel at the status level, the only window shown, as the lock opens one at
    // launch, with its field first.
    auto panel = Panel::make({300, 300, 420, 200}, WindowStyle::Titled);
    panel->setTitle("Locked");
    panel->setLevel(WindowLevel::Status);
    auto root = View::make({0, 0, 420, 200});
    auto password = TextField::make({24, 120, 372, 27});
    root->addSubview(password);
    panel->setContentView(root);
    panel->setInitialFirstResponder(password);
    panel->makeKeyAndOrderFront();
    const std::uint32_t id = mappedAndShown(panel);
    ASSERT_NE(id, 0u);
    // The keyboard comes to it by itself, with nothing clicked.
    EXPECT_TRUE(pumpUntil([&] { return focusedWindow() == id; }, 5)) << focusedWindow() << " has the focus, not " << id;
    xdotool("type --delay 30 secret");
    EXPECT_TRUE(pumpUntil([&] { return password->stringValue() == "secret"; }, 5)) << "\"" << password->stringValue() << "\"";

    // Hidden and shown again (a lock after "Later"), it takes the keyboard again.
    panel->orderOut();
    settle();
    password->setStringValue("");
    panel->makeKeyAndOrderFront();
    ASSERT_NE(mappedAndShown(panel), 0u);
    EXPECT_TRUE(pumpUntil([&] { return focusedWindow() == id; }, 5));
    xdotool("type --delay 30 again");
    EXPECT_TRUE(pumpUntil([&] { return password->stringValue() == "again"; }, 5)) << "\"" << password->stringValue() << "\"";

    // A window with the keyboard hidden as the panel shows (Lock Now in the main window): the
    // focus leaving the hidden window does not take the application's key window away.
    panel->orderOut();
    std::shared_ptr<TextField> mainField;
    int clicks = 0;
    auto main = formWindow("Main", {100, 250, 480, 300}, mainField, clicks);
    const std::uint32_t mainId = show(main);
    ASSERT_NE(mainId, 0u);
    ASSERT_TRUE(pumpUntil([&] { return focusedWindow() == mainId; }, 5));
    password->setStringValue("");
    main->orderOut();
    panel->makeKeyAndOrderFront();
    ASSERT_NE(mappedAndShown(panel), 0u);
    EXPECT_TRUE(pumpUntil([&] { return focusedWindow() == id; }, 5)) << focusedWindow() << " has the focus, not " << id;
    EXPECT_TRUE(panel->isKeyWindow());
}

TEST_F(ModalityFocusPeerTest, AWindowShownAgainKeepsItsPlaceAndStaysAbove) {
    std::shared_ptr<TextField> field;
    int clicks = 0;
    auto main = formWindow("Main", {80, 200, 480, 300}, field, clicks);
    const std::uint32_t mainId = show(main);
    ASSERT_NE(mainId, 0u);
    auto scanner = Window::make({600, 300, 300, 240}, WindowStyle::Titled | WindowStyle::Closable);
    scanner->setTitle("Scanner");
    scanner->setLevel(1000);
    scanner->setContentView(View::make({0, 0, 300, 240}));
    const std::uint32_t scannerId = show(scanner);
    ASSERT_NE(scannerId, 0u);
    settle();
    const Placement mainAt = placementOf(mainId), scannerAt = placementOf(scannerId);
    const Rect mainFrame = main->frame();
    EXPECT_NE(windowProperty(scannerId, "_NET_WM_STATE").find("_NET_WM_STATE_ABOVE"), std::string::npos);

    for (int round = 0; round < 2; ++round) {
        main->orderOut();
        scanner->orderOut();
        settle();
        main->makeKeyAndOrderFront();
        scanner->orderFront();
        ASSERT_NE(mappedAndShown(main), 0u);
        ASSERT_NE(mappedAndShown(scanner), 0u);
        settle();
        EXPECT_EQ(placementOf(mainId), mainAt) << "round " << round;
        EXPECT_EQ(placementOf(scannerId), scannerAt) << "round " << round;
        EXPECT_EQ(main->frame(), mainFrame) << "round " << round;
        EXPECT_NE(windowProperty(scannerId, "_NET_WM_STATE").find("_NET_WM_STATE_ABOVE"), std::string::npos)
            << "round " << round << ": " << windowProperty(scannerId, "_NET_WM_STATE");
    }
}

TEST_F(ModalityFocusPeerTest, AnApplicationModalAlertOpensAboveAndBlocksEveryWindow) {
    std::shared_ptr<TextField> mainField, scannerField;
    int mainClicks = 0, scannerClicks = 0;
    auto main = formWindow("Main", {80, 200, 480, 300}, mainField, mainClicks);
    ASSERT_NE(show(main), 0u);
    // A window above all others, in front of which the alert must still come.
    auto scanner = formWindow("Scanner", {400, 250, 420, 300}, scannerField, scannerClicks);
    scanner->setLevel(1000);
    const std::uint32_t scannerId = show(scanner);
    ASSERT_NE(scannerId, 0u);

    scope.responder->deferKind(ModalKind::Alert);
    scope.responder->deferKind(ModalKind::ModalWindow);
    auto alert = std::make_shared<Alert>();
    alert->setMessageText("The share password is wrong.");
    alert->addButtonWithTitle("OK");
    std::string alertState, focusedAtOpen;
    std::uint32_t alertId = 0;
    ModalResponse response = 0;
    {
        const std::string at = "mousemove --window " + std::to_string(scannerId) + " ";
        WhenModalWindowShows user(*backend, [&](std::uint32_t id) {
            alertId = id;
            alertState = testsupport::commandOutput("xprop -id " + std::to_string(id) + " _NET_WM_STATE");
            focusedAtOpen = testsupport::commandOutput("xdotool getwindowfocus");
            return xdotoolFromThread(at + "70 265 click 1 " + at + "60 32 click 1 type --delay 40 q") &&
                   xdotoolFromThread("sleep 0.3 key Return");
        });
        response = alert->runModal();
        EXPECT_TRUE(user.finish());
    }
    EXPECT_EQ(response, Response::AlertFirstButton);
    EXPECT_NE(alertState.find("_NET_WM_STATE_ABOVE"), std::string::npos) << alertState;
    EXPECT_EQ(focusedAtOpen, std::to_string(alertId)) << "the alert has the keyboard as it opens";
    EXPECT_EQ(scannerClicks, 0) << "the window above the others was clicked behind the alert";
    EXPECT_EQ(scannerField->stringValue(), "");
}

TEST_F(ModalityFocusPeerTest, AnAlertAskingForANameTakesTheTypingInItsField) {
    // A browser window whose button asks for a name in an application-modal alert (Rename, New
    // Folder): the field below the alert's selectable message has the keyboard as it opens, its
    // text selected, so what is typed at once replaces the name and Return alone keeps it.
    std::shared_ptr<TextField> mainField;
    int clicks = 0;
    auto main = formWindow("Browser", {100, 250, 480, 300}, mainField, clicks);
    const std::uint32_t mainId = show(main);
    ASSERT_NE(mainId, 0u);
    scope.responder->deferKind(ModalKind::Alert);
    scope.responder->deferKind(ModalKind::ModalWindow);
    std::vector<std::string> answers;
    auto rename = Button::withTitle("Rename", Action("rename:", [&](Object *) {
        auto field = TextField::make({0, 0, 300, 24});
        field->setStringValue("hello.txt");
        auto alert = Alert::make();
        alert->setMessageText("Rename");
        alert->addButtonWithTitle("Save");
        alert->addButtonWithTitle("Cancel");
        alert->setAccessoryView(field);
        const bool saved = alert->runModal() == Response::AlertFirstButton;
        answers.push_back(saved ? field->stringValue() : "(cancelled)");
    }));
    rename->setFrame({140, 20, 100, 30});
    main->contentView()->addSubview(rename);
    settle();

    for (const std::string keys : {"type --delay 40 renamed.txt", "sleep 0"}) {
        // As soon as the alert shows: the keys, then Return.
        WhenModalWindowShows user(*backend, [&](std::uint32_t) {
            return xdotoolFromThread(keys) && xdotoolFromThread("sleep 0.3 key Return");
        });
        clickAt(mainId, 190, 265);
        EXPECT_TRUE(pumpUntil([&] { return user.acted.load(); }, 30)) << keys;
        settle();
    }
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], "renamed.txt") << "typed as the alert opened, the name replaces the old one";
    EXPECT_EQ(answers[1], "hello.txt") << "Return alone keeps the name";
    EXPECT_EQ(mainField->stringValue(), "");
}

TEST_F(ModalityFocusPeerTest, AfterAnAlertClosesTheFieldThatHadTheKeyboardHasItAgain) {
    // A field being typed in; a button (Return in the field) asks an alert, application-modal or
    // as a sheet; Escape answers it, and what is typed next goes on into the field.
    std::shared_ptr<TextField> field;
    int clicks = 0;
    auto main = formWindow("Editor", {100, 250, 480, 300}, field, clicks);
    const std::uint32_t mainId = show(main);
    ASSERT_NE(mainId, 0u);
    scope.responder->deferKind(ModalKind::Alert);
    scope.responder->deferKind(ModalKind::ModalWindow);
    auto makeAlert = [] {
        auto alert = Alert::make();
        alert->setMessageText("The connection is currently active. You must reconnect for the changes to take effect.");
        alert->addButtonWithTitle("OK");
        alert->addButtonWithTitle("Cancel");
        return alert;
    };
    std::vector<ModalResponse> answers;
    auto modal = Button::withTitle("Modal", Action("modal:", [&](Object *) { answers.push_back(makeAlert()->runModal()); }));
    modal->setFrame({140, 20, 100, 30});
    auto sheet = Button::withTitle("Sheet", Action("sheet:", [&](Object *) {
        makeAlert()->beginSheetModal(main, [&](ModalResponse code) { answers.push_back(code); });
    }));
    sheet->setFrame({260, 20, 100, 30});
    main->contentView()->addSubview(modal);
    main->contentView()->addSubview(sheet);
    settle();

    clickAt(mainId, 60, 32);
    xdotool("type --delay 30 one");
    ASSERT_TRUE(pumpUntil([&] { return field->stringValue() == "one"; }, 5)) << field->stringValue();
    {
        WhenModalWindowShows user(*backend, [&](std::uint32_t) { return xdotoolFromThread("key Escape"); });
        modal->performClick();
        EXPECT_TRUE(user.finish());
    }
    ASSERT_EQ(answers.size(), 1u);
    xdotool("type --delay 30 two");
    EXPECT_TRUE(pumpUntil([&] { return field->stringValue() == "onetwo"; }, 5)) << "after the modal alert: \"" << field->stringValue() << "\"";

    sheet->performClick();
    ASSERT_TRUE(pumpUntil([&] { return main->attachedSheet() && backend->isShowingLatestFrame(*main->attachedSheet()); }, 10));
    settle();
    xdotool("key Escape");
    ASSERT_TRUE(pumpUntil([&] { return answers.size() == 2; }, 5));
    xdotool("type --delay 30 three");
    EXPECT_TRUE(pumpUntil([&] { return field->stringValue() == "onetwothree"; }, 5))
        << "after the sheet: \"" << field->stringValue() << "\"";

    // The same from a multi-line text (a script being written).
    auto scroll = TextView::scrollableTextView({260, 200, 200, 80});
    auto script = std::dynamic_pointer_cast<TextView>(scroll->documentView());
    main->contentView()->addSubview(scroll);
    settle();
    clickAt(mainId, 300, 60);
    ASSERT_TRUE(pumpUntil([&] { return main->firstResponder() == script; }, 5));
    xdotool("type --delay 30 four");
    ASSERT_TRUE(pumpUntil([&] { return script->string() == "four"; }, 5)) << script->string();
    {
        WhenModalWindowShows user(*backend, [&](std::uint32_t) { return xdotoolFromThread("key Escape"); });
        modal->performClick();
        EXPECT_TRUE(user.finish());
    }
    xdotool("type --delay 30 five");
    EXPECT_TRUE(pumpUntil([&] { return script->string() == "fourfive"; }, 5)) << "after the alert: \"" << script->string() << "\"";

    // The connection editor ends the editing to read its fields before it asks (Save while the
    // connection is up): the view that was typed in still has the keyboard after Escape, and
    // typing goes on where it stopped.
    for (bool asSheet : {true, false}) {
        SCOPED_TRACE(asSheet ? "sheet" : "application-modal");
        ASSERT_TRUE(main->endEditing());
        ASSERT_EQ(main->focusedView(), nullptr);
        const size_t before = answers.size();
        if (asSheet) {
            sheet->performClick();
            ASSERT_TRUE(pumpUntil([&] { return main->attachedSheet() && backend->isShowingLatestFrame(*main->attachedSheet()); }, 10));
            settle();
            xdotool("key Escape");
        } else {
            WhenModalWindowShows user(*backend, [&](std::uint32_t) { return xdotoolFromThread("key Escape"); });
            modal->performClick();
            EXPECT_TRUE(user.finish());
        }
        ASSERT_TRUE(pumpUntil([&] { return answers.size() == before + 1; }, 5));
        EXPECT_TRUE(pumpUntil([&] { return main->focusedView() == script; }, 5));
        const std::string expected = script->string() + (asSheet ? "six" : "seven");
        xdotool(asSheet ? "type --delay 30 six" : "type --delay 30 seven");
        EXPECT_TRUE(pumpUntil([&] { return script->string() == expected; }, 5)) << "after ending the editing: \"" << script->string() << "\"";
    }
}

TEST_F(ModalityFocusPeerTest, AWindowClickedBackToTheFrontOwnsTheDialogsThatOpenNext) {
    // A scanner above the main window was made key and main (shown again after a failed
    // restore); the user clicks the main window and asks it for a dialog: the dialog is the main
    // window's, opens over it and blocks it, not the scanner.
    std::shared_ptr<TextField> mainField, scannerField;
    int mainClicks = 0, scannerClicks = 0;
    auto main = formWindow("Main", {80, 200, 480, 300}, mainField, mainClicks);
    const std::uint32_t mainId = show(main);
    ASSERT_NE(mainId, 0u);
    auto scanner = formWindow("Scanner", {620, 250, 320, 300}, scannerField, scannerClicks);
    scanner->setLevel(1000);
    ASSERT_NE(show(scanner), 0u);
    ASSERT_TRUE(scanner->isMainWindow());

    clickAt(mainId, 300, 150);
    ASSERT_TRUE(pumpUntil([&] { return main->isKeyWindow(); }, 5));
    EXPECT_TRUE(main->isMainWindow()) << "the window the user clicked is the main window";

    scope.responder->deferKind(ModalKind::Alert);
    scope.responder->deferKind(ModalKind::ModalWindow);
    auto alert = std::make_shared<Alert>();
    alert->setMessageText("Share");
    alert->addButtonWithTitle("Close");
    std::string owner;
    WhenModalWindowShows user(*backend, [&](std::uint32_t id) {
        owner = testsupport::commandOutput("xprop -id " + std::to_string(id) + " WM_TRANSIENT_FOR");
        return xdotoolFromThread("key Return");
    });
    EXPECT_EQ(alert->runModal(), Response::AlertFirstButton);
    EXPECT_TRUE(user.finish());
    char expected[32];
    std::snprintf(expected, sizeof expected, "0x%x", unsigned(mainId));
    EXPECT_NE(owner.find(expected), std::string::npos) << owner << " is not " << expected;
}

TEST_F(ModalityFocusPeerTest, ASheetHiddenWithItsWindowComesBackWithIt) {
    // The app lock hides every window, sheets too, and shows the window again after the unlock:
    // its sheet comes back over it with the keyboard, instead of staying attached unseen (the
    // window then waited for it and refused every other sheet).
    std::shared_ptr<TextField> behindField;
    int clicks = 0;
    auto parent = formWindow("Main", {150, 200, 520, 360}, behindField, clicks);
    ASSERT_NE(show(parent), 0u);
    std::shared_ptr<TextField> nameField;
    auto sheet = fieldSheet("Local Forward", nameField);
    ModalResponse ended = 0;
    ASSERT_TRUE(parent->attachSheet(sheet, [&](ModalResponse code) { ended = code; }));
    const std::uint32_t sheetId = mappedAndShown(sheet);
    ASSERT_NE(sheetId, 0u);
    const Placement first = placementOf(sheetId);

    parent->orderOut();
    sheet->orderOut();
    settle();
    parent->makeKeyAndOrderFront();
    EXPECT_TRUE(sheet->isVisible());
    ASSERT_NE(mappedAndShown(sheet), 0u);
    EXPECT_EQ(placementOf(sheetId), first);
    EXPECT_TRUE(pumpUntil([&] { return sheet->isKeyWindow() && focusedWindow() == sheetId; }, 5));
    xdotool("type --delay 30 abc");
    EXPECT_TRUE(pumpUntil([&] { return nameField->stringValue() == "abc"; }, 5)) << "\"" << nameField->stringValue() << "\"";
    EXPECT_EQ(behindField->stringValue(), "");

    parent->endSheet(sheet, Response::OK);
    EXPECT_EQ(ended, Response::OK);
    auto next = Panel::make({0, 0, 300, 100}, WindowStyle::Titled);
    next->setContentView(View::make({0, 0, 300, 100}));
    EXPECT_TRUE(parent->attachSheet(next, nullptr)) << "the window takes its next sheet";
    parent->endSheet(next);
}

TEST_F(ModalityFocusPeerTest, TheOwnFilePanelsTakeTheTypingInTheirFieldAsTheyOpen) {
    testsupport::TempHome home;
    const std::string folder = home.root() + "/keys";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/id_work") << "key";
    std::shared_ptr<TextField> behindField;
    int clicks = 0;
    auto parent = formWindow("Host", {150, 150, 620, 520}, behindField, clicks);
    ASSERT_NE(show(parent), 0u);
    scope.responder->deferKind(ModalKind::OpenPanel);
    scope.responder->deferKind(ModalKind::SavePanel);
    scope.responder->deferKind(ModalKind::ModalWindow);

    // An open panel as a sheet, twice: the path typed at once, then Return, chooses the file.
    auto open = OpenPanel::openPanel();
    open->setDirectoryURL(folder);
    for (const std::string name : {"id_work", "missing"}) {
        std::optional<ModalResponse> response;
        open->beginSheetModal(parent, [&](ModalResponse r) { response = r; });
        ASSERT_TRUE(pumpUntil([&] { return open->nameField() && open->nameField()->window() == open; }));
        ASSERT_NE(mappedAndShown(open), 0u);
        xdotool("type --delay 30 " + name);
        EXPECT_TRUE(pumpUntil([&] { return open->nameField()->stringValue() == name; }, 5)) << "\"" << open->nameField()->stringValue() << "\"";
        if (name == "missing") {
            open->cancelOwnPanel();
            ASSERT_TRUE(pumpUntil([&] { return response.has_value(); }));
            break;
        }
        xdotool("key Return");
        ASSERT_TRUE(pumpUntil([&] { return response.has_value(); }));
        EXPECT_EQ(*response, Response::OK);
        EXPECT_EQ(open->URLs(), (std::vector<std::string>{folder + "/id_work"}));
    }

    // A modal save panel: the stem is selected, so typing replaces it and keeps the extension.
    auto save = SavePanel::savePanel();
    save->setDirectoryURL(folder);
    save->setNameFieldStringValue("Untitled.json");
    WhenModalWindowShows user(*backend, [&](std::uint32_t) {
        return xdotoolFromThread("type --delay 40 summary") && xdotoolFromThread("sleep 0.3 key Return");
    });
    EXPECT_EQ(save->runModal(), Response::OK);
    EXPECT_TRUE(user.finish());
    EXPECT_EQ(save->URL(), folder + "/summary.json");
    EXPECT_EQ(behindField->stringValue(), "");
}
