// The toolkit on a real X server (Xvfb): windows shown and painted, input from xdotool, pop-up
// menus, the clipboard through xclip, the XEmbed tray request and a display that goes away.

#include <cairo.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "DisplayTestSupport.h"
#include "SampleWindow.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/ControlMetrics.h"
#include "platform/appkit/DraggingSession.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/appkit/Popover.h"
#include "platform/appkit/Screen.h"
#include "platform/appkit/SeeThroughWindow.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/Toolbar.h"
#include "platform/appkit/WindowRenderer.h"
#include "platform/appkit/display/DisplayBackend.h"
#include "platform/appkit/display/X11WindowPlacement.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/RunLoop.h"
#include "support/AppKitDriver.h"
#include "support/PeerProcess.h"
#include "support/SecretServiceFixture.h"
#include "support/TempHome.h"
#include "support/ToolkitOnXvfb.h"
#include "support/XvfbDisplay.h"

using namespace appkit;
using appkit::display::DisplayBackend;
using namespace displaytest;
using testsupport::runCommandPumping;

namespace {

std::string tempPath(const std::string &name) {
    return (std::filesystem::temp_directory_path() / ("tallowgate-display-" + std::to_string(::getpid()) + "-" + name)).string();
}

class DisplayPeerTest : public LoggingDisplayFixture {
protected:
    // Loads a keymap into the test's X server: a pc105 keyboard with layout's symbols, plus
    // extraKeys (XKB key statements). xdotool types a character missing from the map by
    // remapping a spare key for each keystroke and back, and a client that reads the map after
    // it changed back misreads the key: what a test types must be in the map. The run loop does
    // not turn meanwhile, so the backend meets the change among the events around it.
    bool loadKeymap(const std::string &layout, const std::string &extraKeys = "") {
        std::string xkbcomp = testsupport::requireProgram("xkbcomp", "x11-xkb-utils");
        if (xkbcomp.empty()) return false;
        std::string path = tempPath("keymap.xkb");
        std::ofstream(path) << "xkb_keymap {\n"
                               "  xkb_keycodes { include \"evdev+aliases(qwerty)\" };\n"
                               "  xkb_types { include \"complete\" };\n"
                               "  xkb_compat { include \"complete\" };\n"
                               "  xkb_symbols { include \"pc+" << layout << "+inet(evdev)\" " << extraKeys << " };\n"
                               "};\n";
        auto result = foundation::runProcess(xkbcomp, {"-w", "0", path, xvfb.name()}, std::nullopt, 20);
        std::filesystem::remove(path);
        EXPECT_TRUE(result && result->exitStatus == 0) << "xkbcomp " << layout << ": "
                                                       << (result ? result->standardError : result.error().localizedDescription());
        return result && result->exitStatus == 0;
    }

};

int channelDifference(std::uint32_t a, std::uint32_t b) {
    int d = 0;
    for (int shift : {0, 8, 16}) d = std::max(d, std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)));
    return d;
}

// Another application that keeps one window as the clipboard's owner (as GTK, Qt and xterm do)
// and answers requests for its text on a thread of its own.
class ForeignClipboardOwner {
public:
    explicit ForeignClipboardOwner(const std::string &display) : client_(display) {
        if (!client_.isConnected()) return;
        connection_ = client_.connection();
        window_ = client_.makeWindow(0, 0, 1, 1, true);
        clipboard_ = client_.atom("CLIPBOARD");
        utf8_ = client_.atom("UTF8_STRING");
        serving_ = std::thread([this] { serve(); });
    }
    ~ForeignClipboardOwner() {
        stop_ = true;
        if (serving_.joinable()) serving_.join();
    }
    // Copies text: the same window takes the clipboard again.
    void copy(const std::string &text) {
        {
            std::lock_guard lock(mutex_);
            text_ = text;
        }
        xcb_set_selection_owner(connection_, window_, clipboard_, XCB_CURRENT_TIME);
        xcb_flush(connection_);
    }
    std::size_t mostRequestBytes() { return std::size_t(xcb_get_maximum_request_length(connection_)) * 4; }

private:
    void serve() {
        while (!stop_) {
            xcb_generic_event_t *event = xcb_poll_for_event(connection_);
            if (!event) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            if ((event->response_type & 0x7f) == XCB_SELECTION_REQUEST) {
                auto *e = reinterpret_cast<xcb_selection_request_event_t *>(event);
                xcb_selection_notify_event_t reply = {};
                reply.response_type = XCB_SELECTION_NOTIFY;
                reply.time = e->time;
                reply.requestor = e->requestor;
                reply.selection = e->selection;
                reply.target = e->target;
                if (e->target == utf8_) {
                    std::lock_guard lock(mutex_);
                    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, e->requestor, e->property, utf8_, 8,
                                        std::uint32_t(text_.size()), text_.data());
                    reply.property = e->property;
                }
                xcb_send_event(connection_, 0, e->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&reply));
                xcb_flush(connection_);
            }
            std::free(event);
        }
    }

    XClient client_;
    xcb_connection_t *connection_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_atom_t clipboard_ = XCB_ATOM_NONE, utf8_ = XCB_ATOM_NONE;
    std::mutex mutex_;
    std::string text_;
    std::atomic<bool> stop_{false};
    std::thread serving_;
};

}  // namespace

TEST_F(DisplayPeerTest, SampleWindowOnTheDisplayMatchesItsSnapshotInTheClientArea) {
    ASSERT_TRUE(connect());
    auto sample = sample::makeSampleWindow();
    sample.window->setTitle("Sample");
    sample.window->setFrameOrigin({40, 40});
    std::uint32_t id = show(sample.window);
    ASSERT_NE(id, 0u);

    // The capture first: the display must have drawn everything by itself (the table's rows
    // too), not after the snapshot prepared the window.
    Pixels shot = captureWindow(id, tempPath("captured.png"));
    ASSERT_GT(shot.width, 0) << "no capture";
    std::string expected = tempPath("expected.png");
    ASSERT_TRUE(snapshot(*sample.window, expected));
    Pixels want = readPNG(expected);
    std::filesystem::remove(expected);

    Rect frame = sample.window->frame();
    Rect content = sample.window->contentRectForFrameRect(frame);
    int titlebar = int(frame.height() - content.height());
    ASSERT_EQ(shot.width, want.width);
    ASSERT_EQ(shot.height, want.height - titlebar);
    long differing = 0;
    for (int y = 0; y < shot.height; ++y)
        for (int x = 0; x < shot.width; ++x)
            if (channelDifference(shot.at(x, y), want.at(x, y + titlebar)) > 8) ++differing;
    EXPECT_LT(differing, long(shot.width) * shot.height / 1000) << differing << " pixels differ";
}

TEST_F(DisplayPeerTest, ClicksRunButtonActionsAndTypingFillsTheFocusedField) {
    // A German keyboard has "ü" and "ß"; "ë" and "✓" go on two spare keys.
    ASSERT_TRUE(loadKeymap("de", "override key <FK23> { [ ediaeresis, Ediaeresis ] }; override key <FK24> { [ U2713 ] };"));
    ASSERT_TRUE(connect());
    auto window = Window::make({100, 300, 320, 120}, WindowStyle::Titled | WindowStyle::Closable);
    window->setTitle("Input");
    int clicks = 0;
    auto button = Button::withTitle("Press", Action("press:", [&](Object *) { ++clicks; }));
    button->setFrame({20, 20, 100, 30});
    auto field = TextField::make({20, 70, 280, 24});
    auto content = View::make({0, 0, 320, 120});
    content->addSubview(button);
    content->addSubview(field);
    window->setContentView(content);
    std::uint32_t id = show(window);
    ASSERT_NE(id, 0u);

    // X coordinates are top-down inside the content area.
    xdotool("mousemove --window " + std::to_string(id) + " 70 " + std::to_string(120 - 35) + " click 1");
    EXPECT_TRUE(pumpUntil([&] { return clicks == 1; })) << "the button's action did not run";

    xdotool("mousemove --window " + std::to_string(id) + " 60 " + std::to_string(120 - 82) + " click 1");
    ASSERT_TRUE(pumpUntil([&] { return field->isBeingEdited(); })) << "the click did not focus the field";
    xdotool("type --delay 40 'Grüße, Zoë ✓'");
    EXPECT_TRUE(pumpUntil([&] {
        auto editor = field->currentEditor();
        return editor && editor->string() == "Grüße, Zoë ✓";
    })) << (field->currentEditor() ? field->currentEditor()->string() : std::string("not edited"));

    // Return ends editing through the field's own handling; the text stays.
    xdotool("key Return");
    pumpUntil([&] { return field->stringValue() == "Grüße, Zoë ✓"; }, 3);
    EXPECT_EQ(field->stringValue(), "Grüße, Zoë ✓");
}

// The application's loop never polls: a click reaches the button through the display's own
// wake-up of the loop, with nobody reading X events in a predicate.
TEST_F(DisplayPeerTest, AClickReachesASleepingLoop) {
    ASSERT_TRUE(connect());
    auto window = Window::make({100, 300, 200, 80}, WindowStyle::Titled);
    window->setTitle("Asleep");
    std::atomic<int> clicks{0};
    auto button = Button::withTitle("Press", Action("press:", [&](Object *) { ++clicks; }));
    button->setFrame({20, 20, 100, 30});
    auto content = View::make({0, 0, 200, 80});
    content->addSubview(button);
    window->setContentView(content);
    std::uint32_t id = show(window);
    ASSERT_NE(id, 0u);

    std::atomic<bool> clicked{false};
    std::thread clicker([id, &clicked] {
        auto run = foundation::runProcess("/bin/sh", {"-c", "timeout 15 xdotool mousemove --window " + std::to_string(id) +
                                                                " 70 " + std::to_string(80 - 35) + " click 1"},
                                          std::nullopt, 20);
        clicked = run && run->exitStatus == 0;
    });
    EXPECT_TRUE(foundation::RunLoop::main().runInMode(foundation::RunLoopMode::Default, [&] { return clicks == 1; }, 20));
    clicker.join();
    EXPECT_TRUE(clicked) << "xdotool failed";
}

// A layout changed between two presses of the same key: the backend reads the new keymap before
// it handles the key that follows the change.
TEST_F(DisplayPeerTest, AKeymapChangeAppliesToTheKeysAfterIt) {
    ASSERT_TRUE(loadKeymap("us"));
    ASSERT_TRUE(connect());
    auto window = Window::make({100, 300, 320, 80}, WindowStyle::Titled);
    window->setTitle("Layouts");
    auto field = TextField::make({20, 30, 280, 24});
    auto content = View::make({0, 0, 320, 80});
    content->addSubview(field);
    window->setContentView(content);
    std::uint32_t id = show(window);
    ASSERT_NE(id, 0u);
    xdotool("mousemove --window " + std::to_string(id) + " 60 " + std::to_string(80 - 42) + " click 1");
    ASSERT_TRUE(pumpUntil([&] { return field->isBeingEdited(); })) << "the click did not focus the field";

    // One key, two layouts: "y" on a US keyboard is "z" on a German one. The display is not
    // read between the change and the second press, so both come in one batch.
    auto key = [&](const char *keysym) {
        auto result = foundation::runProcess(testsupport::requireProgram("xdotool", "xdotool"), {"key", keysym}, std::nullopt, 15);
        EXPECT_TRUE(result && result->exitStatus == 0) << "xdotool key " << keysym;
    };
    auto typed = [&] {
        auto editor = field->currentEditor();
        return editor ? editor->string() : std::string();
    };
    key("y");
    ASSERT_TRUE(pumpUntil([&] { return typed() == "y"; })) << typed();
    ASSERT_TRUE(loadKeymap("de"));
    key("z");
    pumpUntil([&] { return typed().size() >= 2; });
    EXPECT_EQ(typed(), "yz");
}

TEST_F(DisplayPeerTest, ThePopUpMenuIsChosenWithTheKeyboard) {
    ASSERT_TRUE(connect());
    auto window = Window::make({100, 300, 300, 100});
    window->setTitle("Menus");
    window->setContentView(View::make({0, 0, 300, 100}));
    show(window);

    std::vector<std::string> ran;
    auto menu = Menu::make("Actions");
    menu->addItemWithTitle("Connect", Action("connect:", [&](Object *) { ran.push_back("Connect"); }));
    menu->addItem(MenuItem::separator());
    auto disabled = menu->addItemWithTitle("Disabled", Action("off:", [&](Object *) { ran.push_back("Disabled"); }));
    disabled->setEnabled(false);
    menu->addItemWithTitle("Disconnect", Action("disconnect:", [&](Object *) { ran.push_back("Disconnect"); }));

    // Once the menu is on the display, the keys go to it: down to Connect, down past the
    // separator and the disabled item to Disconnect, Return chooses.
    bool chosen = false;
    auto popUp = [&] {
        chosen = menu->popUp(nullptr, {20, 20}, window->contentView().get());
        return true;
    };
    ASSERT_TRUE(testsupport::typeIntoMenuOnceOpen(*backend, popUp, "--delay 60 Down Down Return"));
    EXPECT_TRUE(chosen);
    EXPECT_EQ(ran, std::vector<std::string>{"Disconnect"});
    EXPECT_EQ(backend->menuWindow(), 0u) << "the menu closed";

    // Escape closes without choosing.
    ASSERT_TRUE(testsupport::typeIntoMenuOnceOpen(*backend, popUp, "Down Escape"));
    EXPECT_FALSE(chosen);
    EXPECT_EQ(ran.size(), 1u);

    // A submenu opens in place with Right and is left with Left.
    auto more = Menu::make("More");
    more->addItemWithTitle("Copy Address", Action("copyAddress:", [&](Object *) { ran.push_back("Copy Address"); }));
    more->addItemWithTitle("Copy Command", Action("copyCommand:", [&](Object *) { ran.push_back("Copy Command"); }));
    menu->addItemWithTitle("More")->setSubmenu(more);
    ASSERT_TRUE(testsupport::typeIntoMenuOnceOpen(*backend, popUp, "--delay 60 Up Right Down Left Up Right Down Down Return"));
    EXPECT_TRUE(chosen);
    EXPECT_EQ(ran, (std::vector<std::string>{"Disconnect", "Copy Command"}));
}

TEST_F(DisplayPeerTest, AMenuItemWithAViewShowsItAndPassesClicksAndReturnToItsControls) {
    ASSERT_TRUE(connect());
    auto window = Window::make({100, 300, 300, 100});
    window->setTitle("Menu Views");
    window->setContentView(View::make({0, 0, 300, 100}));
    std::uint32_t id = show(window);
    ASSERT_NE(id, 0u);

    std::vector<std::string> ran;
    auto menu = Menu::make("Rows");
    menu->addItemWithTitle("Plain", Action("plain:", [&](Object *) { ran.push_back("Plain"); }));
    auto row = View::make({0, 0, 200, 30});
    auto pick = Button::withTitle("Pick", Action("pick:", [&](Object *) {
        ran.push_back("Pick");
        menu->cancelTracking();
    }));
    pick->setFrame({10, 0, 100, 30});
    auto remove = Button::withTitle("X", Action("remove:", [&](Object *) {
        ran.push_back("Remove");
        menu->cancelTracking();
    }));
    remove->setFrame({150, 0, 40, 30});
    row->addSubview(pick);
    row->addSubview(remove);
    menu->addItemWithTitle("row")->setView(row);

    // Return on the row clicks its first control; the menu closes as that control ended it.
    bool chosen = true;
    auto popUp = [&] {
        chosen = menu->popUp(nullptr, {20, 20}, window->contentView().get());
        return true;
    };
    ASSERT_TRUE(testsupport::typeIntoMenuOnceOpen(*backend, popUp, "--delay 60 Down Down Return"));
    EXPECT_FALSE(chosen);
    EXPECT_EQ(ran, std::vector<std::string>{"Pick"});
    EXPECT_EQ(backend->menuWindow(), 0u);

    // A click lands on the control under the pointer: the menu's top-left is at (20, 80) of the
    // window, the row starts 5 + 22 points down and is 30 high.
    const std::string click = "mousemove --window " + std::to_string(id) + " " + std::to_string(20 + 170) + " " +
                              std::to_string(80 + 27 + 15) + " click 1";
    chosen = true;
    ASSERT_TRUE(testsupport::xdotoolOnceMenuOpen(*backend, popUp, click));
    EXPECT_FALSE(chosen);
    EXPECT_EQ(ran, (std::vector<std::string>{"Pick", "Remove"}));
    EXPECT_EQ(backend->menuWindow(), 0u);
}

namespace {
// Records the click counts of its mouse-downs.
class ClickView : public View {
public:
    using View::View;
    void mouseDown(const Event &e) override { counts.push_back(e.clickCount); }
    std::vector<int> counts;
};
}  // namespace

TEST_F(DisplayPeerTest, RightClicksOpenTheContextMenuAndClickCountsFollowTheServersTimes) {
    ASSERT_TRUE(connect());
    auto window = Window::make({100, 300, 300, 100});
    window->setTitle("Context");
    auto view = std::make_shared<ClickView>(Rect{0, 0, 300, 100});
    std::vector<std::string> ran;
    auto menu = Menu::make("Context");
    menu->addItemWithTitle("Copy", Action("copy:", [&](Object *) { ran.push_back("Copy"); }));
    menu->addItemWithTitle("Paste", Action("paste:", [&](Object *) { ran.push_back("Paste"); }));
    view->setMenu(menu);
    window->setContentView(view);
    std::uint32_t id = show(window);
    ASSERT_NE(id, 0u);

    // The right click runs the menu's loop inside the event's handling; the keys still reach it.
    EXPECT_TRUE(testsupport::typeIntoMenuOnceOpen(
        *backend, [&] {
            xdotool("mousemove --window " + std::to_string(id) + " 50 50 click 3");
            return true;
        },
        "--delay 60 Down Down Return"));
    EXPECT_TRUE(pumpUntil([&] { return !ran.empty(); }));
    EXPECT_EQ(ran, std::vector<std::string>{"Paste"});

    xdotool("mousemove --window " + std::to_string(id) + " 60 50 click --repeat 2 --delay 80 1 sleep 0.7 click 1");
    EXPECT_TRUE(pumpUntil([&] { return view->counts.size() == 3; }));
    EXPECT_EQ(view->counts, (std::vector<int>{1, 2, 1}));
}

TEST_F(DisplayPeerTest, TheGeneralPasteboardIsTheClipboard) {
    // Copied while headless: offered once the display comes.
    Pasteboard::general()->clearContents();
    Pasteboard::general()->setString("copied before");
    ASSERT_TRUE(connect());
    EXPECT_EQ(runCommandPumping("timeout 10 xclip -o -selection clipboard -t UTF8_STRING").value_or(""), "copied before");

    // Copied in another application: the general pasteboard has it.
    ASSERT_TRUE(runCommandPumping("printf 'from xclip ✓' | timeout 10 xclip -i -selection clipboard -loops 1 &"));
    EXPECT_TRUE(pumpUntil([] { return Pasteboard::general()->stringForType().value_or("") == "from xclip ✓"; }))
        << Pasteboard::general()->stringForType().value_or("");

    // A copy here takes the clipboard back by itself, with nothing else to draw.
    Pasteboard::general()->clearContents();
    Pasteboard::general()->setString("ssh -L 8080:localhost:80 Zoë@host");
    auto text = runCommandPumping("timeout 10 xclip -o -selection clipboard -t UTF8_STRING");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "ssh -L 8080:localhost:80 Zoë@host");
    auto targets = runCommandPumping("timeout 10 xclip -o -selection clipboard -t TARGETS");
    ASSERT_TRUE(targets);
    EXPECT_NE(targets->find("text/plain"), std::string::npos) << *targets;
    EXPECT_EQ(targets->find("image/png"), std::string::npos) << "no image was copied";
}

// Text selected in a field is the PRIMARY selection, and a middle click in an editable field
// pastes PRIMARY where it clicks, as GTK's fields do (ours, or another program's); a password
// selected is never offered.
TEST_F(DisplayPeerTest, SelectedTextIsThePrimarySelectionThatAMiddleClickPastes) {
    ASSERT_TRUE(connect());
    auto window = flippedContentWindow("Edit Connection", {200, 200, 420, 160});
    auto host = TextField::textFieldWithString("alpha beta");
    host->setFrame({20, 20, 300, 24});
    auto user = TextField::textFieldWithString("");
    user->setFrame({20, 60, 300, 24});
    auto password = std::make_shared<SecureTextField>(Rect{20, 100, 300, 24});
    password->setStringValue("secret");
    for (auto &field : {host, user, std::static_pointer_cast<TextField>(password)}) window->contentView()->addSubview(field);
    window->setInitialFirstResponder(user);
    const std::uint32_t id = show(window);
    ASSERT_NE(id, 0u);
    const std::string at = "mousemove --window " + std::to_string(id) + " ";
    auto primary = [&] { return runCommandPumping("timeout 10 xclip -o -selection primary -t UTF8_STRING").value_or("(none)"); };

    xdotool(at + "32 32 click --repeat 2 --delay 80 1");
    ASSERT_TRUE(pumpUntil([&] { return window->focusedView() == host; }));
    EXPECT_EQ(primary(), "alpha");
    xdotool(at + "100 72 click 2");
    EXPECT_TRUE(pumpUntil([&] { return user->stringValue() == "alpha"; })) << "\"" << user->stringValue() << "\"";
    EXPECT_EQ(window->focusedView(), user) << "the field pasted into takes the keyboard";

    xdotool(at + "40 112 click --repeat 2 --delay 80 1");
    ASSERT_TRUE(pumpUntil([&] { return window->focusedView() == password; }));
    EXPECT_EQ(primary(), "alpha") << "a password is not offered";

    // Another program's PRIMARY goes in at the point clicked (the end of the text).
    XClient other(xvfb.name());
    auto owner = [&] {
        auto *reply = xcb_get_selection_owner_reply(other.connection(), xcb_get_selection_owner(other.connection(), XCB_ATOM_PRIMARY), nullptr);
        xcb_window_t id = reply ? reply->owner : XCB_NONE;
        std::free(reply);
        return id;
    };
    const xcb_window_t ours = owner();
    ASSERT_NE(ours, xcb_window_t(XCB_NONE));
    ASSERT_TRUE(runCommandPumping("printf 'from xclip' | timeout 10 xclip -i -selection primary -loops 1 >/dev/null 2>&1 &"));
    ASSERT_TRUE(pumpUntil([&] { return owner() != ours && owner() != XCB_NONE; }));
    xdotool(at + "280 72 click 2");
    EXPECT_TRUE(pumpUntil([&] { return user->stringValue() == "alphafrom xclip"; })) << "\"" << user->stringValue() << "\"";
    EXPECT_EQ(password->stringValue(), "secret");
    EXPECT_EQ(host->stringValue(), "alpha beta");
}

// A middle click pastes another program's PRIMARY only as that program gives it: nothing when the
// owner has gone since it last answered, nothing when it does not answer within the wait, and the
// back and forward buttons (8 and 9) paste nothing at all.
TEST_F(DisplayPeerTest, AMiddleClickPastesNothingWhenThePrimaryOwnerDoesNotAnswer) {
    ASSERT_TRUE(connect());
    auto window = flippedContentWindow("Edit Connection", {200, 200, 420, 100});
    auto user = TextField::textFieldWithString("");
    user->setFrame({20, 20, 300, 24});
    window->contentView()->addSubview(user);
    window->setInitialFirstResponder(user);
    const std::uint32_t id = show(window);
    ASSERT_NE(id, 0u);
    const std::string at = "mousemove --window " + std::to_string(id) + " ";
    XClient other(xvfb.name());
    auto owner = [&] {
        auto *reply = xcb_get_selection_owner_reply(other.connection(), xcb_get_selection_owner(other.connection(), XCB_ATOM_PRIMARY), nullptr);
        xcb_window_t id = reply ? reply->owner : XCB_NONE;
        std::free(reply);
        return id;
    };
    // Pumps for a while and says whether the field's text stayed as it was.
    auto staysAsItIs = [&](const std::string &text) { return !pumpUntil([&] { return user->stringValue() != text; }, 2.5); };

    // xclip gives its text once and leaves: the first click pastes it, the next finds no owner.
    ASSERT_TRUE(runCommandPumping("printf 'once' | timeout 10 xclip -i -selection primary -loops 1 >/dev/null 2>&1 &"));
    ASSERT_TRUE(pumpUntil([&] { return owner() != XCB_NONE; }));
    xdotool(at + "280 32 click 2");
    ASSERT_TRUE(pumpUntil([&] { return user->stringValue() == "once"; })) << "\"" << user->stringValue() << "\"";
    ASSERT_TRUE(pumpUntil([&] { return owner() == XCB_NONE; }));
    xdotool(at + "280 32 click 2");
    EXPECT_TRUE(staysAsItIs("once")) << "\"" << user->stringValue() << "\"";

    // An owner that never answers: the wait runs out and nothing is pasted.
    const xcb_window_t silent = other.makeWindow(0, 0, 1, 1, true);
    xcb_set_selection_owner(other.connection(), silent, XCB_ATOM_PRIMARY, XCB_CURRENT_TIME);
    xcb_flush(other.connection());
    ASSERT_TRUE(pumpUntil([&] { return owner() == silent; }));
    xdotool(at + "280 32 click 2");
    EXPECT_TRUE(staysAsItIs("once")) << "\"" << user->stringValue() << "\"";

    // Back and forward with text in PRIMARY: no paste.
    ASSERT_TRUE(runCommandPumping("printf 'again' | timeout 10 xclip -i -selection primary -loops 3 >/dev/null 2>&1 &"));
    ASSERT_TRUE(pumpUntil([&] { return owner() != silent && owner() != XCB_NONE; }));
    xdotool(at + "280 32 click 8 click 9");
    EXPECT_TRUE(staysAsItIs("once")) << "\"" << user->stringValue() << "\"";
    xdotool(at + "280 32 click 2");
    EXPECT_TRUE(pumpUntil([&] { return user->stringValue() == "onceagain"; })) << "\"" << user->stringValue() << "\"";
}

// Each copy of an application that keeps its owner window reaches the general pasteboard.
TEST_F(DisplayPeerTest, EveryCopyFromOneOwnerWindowIsRead) {
    ASSERT_TRUE(connect());
    ForeignClipboardOwner other(xvfb.name());
    for (const char *text : {"first copy", "second copy", "third copy"}) {
        other.copy(text);
        EXPECT_TRUE(pumpUntil([&] { return Pasteboard::general()->stringForType().value_or("") == text; }))
            << text << ": " << Pasteboard::general()->stringForType().value_or("");
    }
}

// Text too long for one request of the server is not offered; the display stays connected.
TEST_F(DisplayPeerTest, ClipboardTextLongerThanOneRequestIsRefused) {
    ASSERT_TRUE(connect());
    std::size_t most = ForeignClipboardOwner(xvfb.name()).mostRequestBytes();
    ASSERT_GT(most, 0u);
    Pasteboard::general()->clearContents();
    Pasteboard::general()->setString(std::string(most, 'x'));
    backend->paintPending();
    auto text = runCommandPumping("timeout 20 xclip -o -selection clipboard -t UTF8_STRING 2>/dev/null | wc -c", 30);
    ASSERT_TRUE(text);
    EXPECT_EQ(std::stoul(*text), 0u);
    auto targets = runCommandPumping("timeout 10 xclip -o -selection clipboard -t TARGETS");
    ASSERT_TRUE(targets);
    EXPECT_EQ(targets->find("UTF8_STRING"), std::string::npos) << *targets;
    backend->processEvents();
    EXPECT_TRUE(backend->isConnected());

    Pasteboard::general()->clearContents();
    Pasteboard::general()->setString("short again");
    backend->paintPending();
    EXPECT_EQ(runCommandPumping("timeout 10 xclip -o -selection clipboard -t UTF8_STRING").value_or(""), "short again");
}

TEST_F(DisplayPeerTest, TheCloseBoxClosesTheWindowAndGoneWindowsAreIgnored) {
    ASSERT_TRUE(connect());
    auto screens = Screen::screens();
    ASSERT_FALSE(screens.empty());
    EXPECT_EQ(screens[0]->frame().size, (Size{1024, 768})) << "screens come from the server";

    auto window = Window::make({100, 300, 200, 100});
    window->setTitle("Closing");
    window->setReleasedWhenClosed(false);
    std::uint32_t id = show(window);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(runCommandPumping("timeout 10 xdotool getwindowname " + std::to_string(id)).value_or(""), "Closing\n");

    // What a window manager sends for the close box.
    XClient wm(xvfb.name());
    ASSERT_TRUE(wm.isConnected());
    auto sendDelete = [&](xcb_window_t target) {
        wm.sendMessage(target, XCB_EVENT_MASK_NO_EVENT, target, wm.atom("WM_PROTOCOLS"), {wm.atom("WM_DELETE_WINDOW")});
    };
    sendDelete(id);
    EXPECT_TRUE(pumpUntil([&] { return !window->isVisible(); })) << "the close box did not close the window";

    // Another window is destroyed behind the toolkit's back, and messages reach ids it never had.
    auto other = Window::make({100, 300, 200, 100});
    other->setTitle("Destroyed");
    std::uint32_t otherId = show(other);
    xcb_destroy_window(wm.connection(), otherId);
    sendDelete(otherId);
    sendDelete(0x7fffff);
    other->setTitle("Changed after");
    other->setContentSize({220, 120});
    backend->paintPending();
    pumpUntil([] { return false; }, 0.3);
    EXPECT_TRUE(backend->isConnected());
    EXPECT_TRUE(other->isVisible());
}

TEST_F(DisplayPeerTest, ADisplayThatGoesAwayLeavesTheApplicationHeadless) {
    ASSERT_TRUE(connect());
    auto window = Window::make({100, 300, 200, 100});
    window->setTitle("Lasting");
    show(window);
    xvfb.stop();
    EXPECT_TRUE(pumpUntil([&] { return !backend->isConnected(); }));
    int lines = 0;
    for (auto &l : logged) lines += l.find("went away") != std::string::npos;
    EXPECT_EQ(lines, 1);
    // The toolkit goes on: the window still takes changes and events.
    window->setTitle("Headless now");
    appkit_test::pressKey("x", 0, window);
    EXPECT_TRUE(window->isVisible());
    backend->paintPending();
    backend->processEvents();
    lines = 0;
    for (auto &l : logged) lines += l.find("went away") != std::string::npos;
    EXPECT_EQ(lines, 1) << "logged once";
}

TEST_F(DisplayPeerTest, WithoutAWatcherTheStatusItemAsksTheTrayToDockIt) {
    // A tiny tray host: owns _NET_SYSTEM_TRAY_S0 and waits for the dock request.
    XClient tray(xvfb.name());
    ASSERT_TRUE(tray.isConnected());
    xcb_window_t host = tray.makeWindow(0, 0, 1, 1, true);
    xcb_atom_t selection = tray.atom("_NET_SYSTEM_TRAY_S0"), opcode = tray.atom("_NET_SYSTEM_TRAY_OPCODE");
    xcb_set_selection_owner(tray.connection(), host, selection, XCB_CURRENT_TIME);
    xcb_flush(tray.connection());

    // Without a session bus the tray is asked at once; on a bus without a watcher, once the bus
    // has said there is none.
    testsupport::SecretServiceFixture bus;
    for (bool withBus : {false, true}) {
        SCOPED_TRACE(withBus ? "bus without a watcher" : "no bus");
        if (withBus) {
            ASSERT_TRUE(bus.start([] { return true; }));
            ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
        } else {
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
        auto item = StatusBar::system().statusItemWithLength(StatusItemLength::Square);
        ASSERT_TRUE(connect());
        EXPECT_TRUE(pumpUntil([&] { return backend->statusItemHost() == "XEmbed"; }));

        xcb_window_t docked = 0;
        for (int i = 0; i < 200 && !docked; ++i) {
            tray.takeEvents([&](xcb_generic_event_t &e) {
                auto &m = reinterpret_cast<xcb_client_message_event_t &>(e);
                if ((e.response_type & 0x7f) == XCB_CLIENT_MESSAGE && m.type == opcode && m.data.data32[1] == 0) docked = m.data.data32[2];
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_NE(docked, 0u) << "no SYSTEM_TRAY_REQUEST_DOCK";
        StatusBar::system().removeStatusItem(item);
        backend->disconnect();
        backend.reset();
    }
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    bus.stop();
}

TEST_F(DisplayPeerTest, WithNeitherWatcherNorTrayOneLineSaysTheStatusItemIsNotVisible) {
    auto item = StatusBar::system().statusItemWithLength(StatusItemLength::Square);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(connect());
    EXPECT_EQ(backend->statusItemHost(), "");
    int lines = 0;
    for (auto &l : logged) lines += l.find("status item is not visible") != std::string::npos;
    EXPECT_EQ(lines, 1);
    StatusBar::system().removeStatusItem(item);
}

TEST(DisplayTest, WithoutADisplayTheToolkitStaysHeadless) {
    const char *saved = std::getenv("DISPLAY");
    std::string keep = saved ? saved : "";
    ::unsetenv("DISPLAY");
    EXPECT_EQ(display::connectDisplay(), nullptr);
    EXPECT_EQ(display::connectDisplay(":987"), nullptr) << "no server there";
    if (saved) ::setenv("DISPLAY", keep.c_str(), 1);
}

// Tabs in a toolbar, as the main window has them.
class TabBar : public ToolbarDelegate {
public:
    std::vector<std::string> clicked;
    std::shared_ptr<ToolbarItem> itemForItemIdentifier(Toolbar &, const std::string &id, bool) override {
        auto item = ToolbarItem::make(id);
        item->setLabel(id);
        item->setImage(Image::blank({32, 32}));
        item->setAction(Action("tab", [this, id](Object *) { clicked.push_back(id); }));
        return item;
    }
    std::vector<std::string> defaultItemIdentifiers(Toolbar &) override { return {"Proxy", "Connections", "General"}; }
    std::vector<std::string> selectableItemIdentifiers(Toolbar &) override { return {"Proxy", "Connections", "General"}; }
};

TEST_F(DisplayPeerTest, AToolbarsBandIsPartOfTheClientAreaAndItsItemsTakeClicks) {
    ASSERT_TRUE(connect());
    auto window = Window::make({100, 200, 500, 300});
    window->setTitle("Tabs");
    window->setContentView(View::make());
    auto tabs = std::make_shared<TabBar>();
    auto toolbar = std::make_shared<Toolbar>("Tabs");
    toolbar->setDelegate(tabs);
    window->setToolbar(toolbar);
    std::uint32_t id = show(window);
    ASSERT_NE(id, 0u);
    const int band = int(window->toolbarHeight());
    EXPECT_EQ(windowInfo(id, "Height"), 300 + band);

    // The band is at the top of the client window: band coordinates are X coordinates.
    Rect general = toolbar->layout(500).shown[2].frame;
    xdotool("mousemove --window " + std::to_string(id) + " " + std::to_string(int(general.midX())) + " " +
            std::to_string(int(general.midY())) + " click 1");
    EXPECT_TRUE(pumpUntil([&] { return !tabs->clicked.empty(); }));
    EXPECT_EQ(tabs->clicked, std::vector<std::string>{"General"});
    EXPECT_EQ(toolbar->selectedItemIdentifier(), "General");
}

TEST_F(DisplayPeerTest, FramesSetByTheApplicationAndMovesByTheWindowManagerMeetOnTheDisplay) {
    ASSERT_TRUE(connect());
    auto window = Window::make({100, 200, 400, 300});
    window->setTitle("Placed");
    window->setContentView(View::make());
    int moves = 0, resizes = 0;
    auto &centre = foundation::NotificationCenter::defaultCenter();
    auto moved = centre.addObserver(kWindowDidMoveNotification, window.get(), [&](const foundation::Notification &) { ++moves; });
    auto resized = centre.addObserver(kWindowDidResizeNotification, window.get(), [&](const foundation::Notification &) { ++resizes; });
    std::uint32_t id = show(window);
    ASSERT_NE(id, 0u);
    const int rootHeight = 768, title = int(window->titlebarHeight());

    // A frame set while mapped moves and resizes the client window.
    window->setFrame({200, 150, 500, 400.0 + title});
    EXPECT_TRUE(pumpUntil([&] { return windowInfo(id, "Width") == 500; }));
    EXPECT_EQ(windowInfo(id, "Height"), 400);
    EXPECT_EQ(windowInfo(id, "Absolute upper-left X"), 200);
    EXPECT_EQ(windowInfo(id, "Absolute upper-left Y"), rootHeight - (150 + 400 + title) + title);

    // Moved and resized from outside (as a window manager does): the frame follows, with the
    // notifications.
    moves = resizes = 0;
    xdotool("windowmove --sync " + std::to_string(id) + " 60 80");
    xdotool("windowsize --sync " + std::to_string(id) + " 640 360");
    EXPECT_TRUE(pumpUntil([&] { return window->frame().width() == 640 && window->frame().minX() == 60; }));
    EXPECT_EQ(window->contentRectForFrameRect(window->frame()).height(), 360);
    EXPECT_DOUBLE_EQ(window->frame().maxY(), rootHeight - 80 + title);
    EXPECT_GE(moves, 1);
    EXPECT_GE(resizes, 1);

    // A decoration of 40 pixels above the client: the frame's top is its top.
    runCommandPumping("xprop -id " + std::to_string(id) + " -f _NET_FRAME_EXTENTS 32c -set _NET_FRAME_EXTENTS 3,3,40,3");
    EXPECT_TRUE(pumpUntil([&] { return window->frame().maxY() == rootHeight - 80 + 40; })) << window->frame().maxY();
    EXPECT_DOUBLE_EQ(window->frame().minX(), 57);
    EXPECT_EQ(windowInfo(id, "Absolute upper-left Y"), 80) << "the client stays where it is";

    // A work area without a 30-pixel panel at the top: centring lands below it, wholly on screen.
    runCommandPumping("xprop -root -f _NET_WORKAREA 32c -set _NET_WORKAREA 0,30,1024,738");
    ASSERT_TRUE(pumpUntil([&] { return Screen::mainScreen() && Screen::mainScreen()->visibleFrame().height() == 738; }));
    window->setFrame({0, 0, 600, 760});
    window->center();
    EXPECT_TRUE(pumpUntil([&] { return windowInfo(id, "Absolute upper-left Y") == 30 + 40; }))
        << windowInfo(id, "Absolute upper-left Y");
    EXPECT_LE(windowInfo(id, "Absolute upper-left Y") + windowInfo(id, "Height"), rootHeight);
}

TEST(DisplayPlacementTest, GeometryFromTheWindowManagerIsClampedToSaneFrames) {
    appkit_test::AppKitScope scope;
    auto window = Window::make({0, 0, 400, 300});
    const display::FrameExtents none;
    for (auto [w, h] : {std::pair{0, 0}, {-5, 20}, {100000, 100000}}) {
        Rect f = display::frameForClientGeometry(*window, {10, 10, w, h}, none, 768);
        EXPECT_GE(f.width(), 1);
        EXPECT_GE(window->contentRectForFrameRect(f).height(), 1);
        EXPECT_LE(f.width(), display::kMostWindowPixels);
    }
    // There and back: the client of a frame is the client it came from.
    display::FrameExtents extents{4, 4, 30, 4, true};
    display::ClientGeometry client{50, 60, 300, 200};
    EXPECT_EQ(display::clientGeometryForFrame(*window, display::frameForClientGeometry(*window, client, extents, 768), extents, 768),
              client);
}

TEST_F(DisplayPeerTest, FloatingWindowsStayAboveAndModalPanelsAreTransientForTheirParent) {
    ASSERT_TRUE(connect());
    auto main = Window::make({100, 300, 300, 200});
    main->setTitle("Main");
    std::uint32_t mainId = show(main);
    ASSERT_NE(mainId, 0u);

    auto floating = Panel::make({450, 300, 200, 100});
    floating->setTitle("Floating");
    floating->setLevel(WindowLevel::Floating);
    std::uint32_t floatingId = show(floating);
    EXPECT_NE(windowProperty(floatingId, "_NET_WM_STATE").find("_NET_WM_STATE_ABOVE"), std::string::npos);

    auto modal = Window::make({150, 250, 200, 100});
    modal->setTitle("Modal");
    modal->setLevel(WindowLevel::ModalPanel);
    std::uint32_t modalId = show(modal);
    char mainHex[16];
    std::snprintf(mainHex, sizeof mainHex, "0x%x", mainId);
    EXPECT_NE(windowProperty(modalId, "WM_TRANSIENT_FOR").find(mainHex), std::string::npos)
        << windowProperty(modalId, "WM_TRANSIENT_FOR");
    EXPECT_NE(windowProperty(modalId, "_NET_WM_STATE").find("_NET_WM_STATE_MODAL"), std::string::npos);

    // A level changed while mapped is asked of the window manager (a client message to the root).
    XClient wm(xvfb.name());
    ASSERT_TRUE(wm.isConnected());
    std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
    xcb_change_window_attributes(wm.connection(), wm.screen().root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(wm.connection());
    xcb_atom_t state = wm.atom("_NET_WM_STATE"), above = wm.atom("_NET_WM_STATE_ABOVE");
    main->setLevel(WindowLevel::Floating);
    bool asked = false;
    pumpUntil([&] {
        wm.takeEvents([&](xcb_generic_event_t &e) {
            auto &m = reinterpret_cast<xcb_client_message_event_t &>(e);
            if ((e.response_type & 0x7f) == XCB_CLIENT_MESSAGE && m.window == mainId && m.type == state && m.data.data32[0] == 1 &&
                m.data.data32[1] == above)
                asked = true;
        });
        return asked;
    });
    EXPECT_TRUE(asked);
}

TEST_F(DisplayPeerTest, AnAccessoryApplicationKeepsItsWindowsOutOfTheTaskBar) {
    ASSERT_TRUE(connect());
    Application::shared().setActivationPolicy(ActivationPolicy::Accessory);
    auto window = Window::make({100, 300, 300, 200});
    window->setTitle("Accessory");
    std::uint32_t id = show(window);
    ASSERT_NE(id, 0u);
    EXPECT_NE(windowProperty(id, "_NET_WM_STATE").find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos);

    // Back to a regular application while the window shows: the window manager is asked to list it.
    XClient wm(xvfb.name());
    ASSERT_TRUE(wm.isConnected());
    std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
    xcb_change_window_attributes(wm.connection(), wm.screen().root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(wm.connection());
    xcb_atom_t state = wm.atom("_NET_WM_STATE"), skip = wm.atom("_NET_WM_STATE_SKIP_TASKBAR");
    Application::shared().setActivationPolicy(ActivationPolicy::Regular);
    bool asked = false;
    pumpUntil([&] {
        wm.takeEvents([&](xcb_generic_event_t &e) {
            auto &m = reinterpret_cast<xcb_client_message_event_t &>(e);
            if ((e.response_type & 0x7f) == XCB_CLIENT_MESSAGE && m.window == id && m.type == state && m.data.data32[0] == 0 &&
                m.data.data32[1] == skip)
                asked = true;
        });
        return asked;
    });
    EXPECT_TRUE(asked);
}

TEST_F(DisplayPeerTest, AWindowWhoseMinimumIsTallerThanTheScreenSettlesInsteadOfRepaintingForever) {
    ASSERT_TRUE(connect());
    auto window = Window::make({50, 0, 600, 760});
    window->setTitle("Tall");
    window->setContentView(View::make());
    window->setContentMinSize({600, 760});
    std::uint32_t id = show(window);
    ASSERT_NE(id, 0u);
    // The display keeps it on the 768-pixel screen; the window keeps its minimum. Once each has
    // said so the frame stops changing and the display is idle.
    int changes = 0;
    auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        kWindowDidResizeNotification, window.get(), [&](const foundation::Notification &) { ++changes; });
    EXPECT_TRUE(pumpUntil([&] { return backend->isShowingLatestFrame(*window); }));
    pumpUntil([] { return false; }, 0.5);
    EXPECT_TRUE(backend->isShowingLatestFrame(*window));
    EXPECT_LE(changes, 1);
}

TEST_F(DisplayPeerTest, ScreensAreNamedByTheirMonitorAndADesktopSwitchIsAnActiveSpaceChange) {
    ASSERT_TRUE(connect());
    ASSERT_FALSE(Screen::screens().empty());
    // Xvfb's one RandR monitor has a name; the UUID is that name, the same on every read.
    const std::string uuid = Screen::screens().front()->displayUUID();
    EXPECT_FALSE(uuid.empty());
    runCommandPumping("xprop -root -f _NET_WORKAREA 32c -set _NET_WORKAREA 0,20,1024,748");
    ASSERT_TRUE(pumpUntil([&] { return Screen::mainScreen() && Screen::mainScreen()->visibleFrame().height() == 748; }));
    EXPECT_EQ(Screen::screens().front()->displayUUID(), uuid);

    int changes = 0;
    auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        kActiveSpaceDidChangeNotification, nullptr, [&](const foundation::Notification &) { ++changes; });
    runCommandPumping("xprop -root -f _NET_CURRENT_DESKTOP 32c -set _NET_CURRENT_DESKTOP 1");
    EXPECT_TRUE(pumpUntil([&] { return changes == 1; }));
}

TEST_F(DisplayPeerTest, TheApplicationResignsWhenTheFocusGoesToAnotherClientAndBecomesActiveWhenItComesBack) {
    ASSERT_TRUE(connect());
    auto first = Window::make({100, 300, 300, 200});
    first->setTitle("First");
    auto second = Window::make({450, 300, 300, 200});
    second->setTitle("Second");
    std::uint32_t firstId = show(first), secondId = show(second);
    ASSERT_NE(firstId, 0u);
    Application::shared().activate();
    int became = 0, resigned = 0;
    auto &centre = foundation::NotificationCenter::defaultCenter();
    auto b = centre.addObserver(kApplicationDidBecomeActiveNotification, nullptr, [&](const foundation::Notification &) { ++became; });
    auto r = centre.addObserver(kApplicationDidResignActiveNotification, nullptr, [&](const foundation::Notification &) { ++resigned; });

    // Between our own windows the application stays active.
    xdotool("windowfocus --sync " + std::to_string(firstId));
    xdotool("windowfocus --sync " + std::to_string(secondId));
    pumpUntil([&] { return second->isKeyWindow(); }, 5);
    EXPECT_EQ(resigned, 0);

    // Another client's window.
    XClient other(xvfb.name());
    ASSERT_TRUE(other.isConnected());
    xcb_window_t foreign = other.makeWindow(700, 50, 100, 100, false, true);
    xdotool("windowfocus --sync " + std::to_string(foreign));
    EXPECT_TRUE(pumpUntil([&] { return !Application::shared().isActive(); }));
    EXPECT_EQ(resigned, 1);

    xdotool("windowfocus --sync " + std::to_string(firstId));
    EXPECT_TRUE(pumpUntil([&] { return Application::shared().isActive(); }));
    pumpUntil([] { return false; }, 0.3);
    EXPECT_EQ(became, 1);
    EXPECT_EQ(resigned, 1);
}

namespace {
// Rows of a table that can be dragged; the ends of their drags are kept.
struct DraggableRows : TableViewDataSource, TableViewDelegate {
    std::vector<unsigned> ended;
    int numberOfRows(TableView &) override { return 8; }
    std::shared_ptr<View> viewFor(TableView &, TableColumn *, int) override { return std::make_shared<TableCellView>(); }
    std::optional<PasteboardItem> pasteboardWriterForRow(TableView &, int row) override {
        PasteboardItem item;
        item.setString(std::to_string(row), "test.row");
        return item;
    }
    void draggingSessionEnded(TableView &, unsigned operation) override { ended.push_back(operation); }
};

// A one-column table of rows in a scroll view of frame (with or without a header).
std::pair<std::shared_ptr<TableView>, std::shared_ptr<ScrollView>> rowsTable(const std::shared_ptr<DraggableRows> &rows, Rect frame,
                                                                             bool header) {
    auto table = std::make_shared<TableView>(Rect{{0, 0}, frame.size});
    table->addTableColumn(TableColumn::make("name", 180));
    if (!header) table->setHeaderView(nullptr);
    table->setDataSource(rows);
    table->setDelegate(rows);
    auto scroll = ScrollView::make(frame);
    scroll->setDocumentView(table);
    return {table, scroll};
}
}  // namespace

TEST_F(DisplayPeerTest, AClickOnRowThreeUnderATableHeaderSelectsRowThree) {
    ASSERT_TRUE(connect());
    auto rows = std::make_shared<DraggableRows>();
    auto [table, scroll] = rowsTable(rows, {0, 0, 300, 200}, true);
    auto window = Window::make({100, 300, 300, 200});
    window->setTitle("Table");
    window->setContentView(scroll);
    table->reloadData();
    std::uint32_t id = show(window);
    ASSERT_NE(id, 0u);
    // The scroll view fills the client window: the header at its top, the rows below.
    Rect row = table->rectOfRow(3);
    int y = int(ControlMetrics::TableHeaderHeight + row.midY());
    xdotool("mousemove --window " + std::to_string(id) + " 50 " + std::to_string(y) + " click 1");
    EXPECT_TRUE(pumpUntil([&, table = table] { return table->selectedRow() >= 0; }));
    EXPECT_EQ(table->selectedRow(), 3);
}

TEST_F(DisplayPeerTest, ATrayStartedAfterTheApplicationGetsTheStatusItemAndAClickOpensItsMenu) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    auto item = StatusBar::system().statusItemWithLength(StatusItemLength::Square);
    item->button()->setImage(appkit_test::dotTemplateImage());
    auto menu = Menu::make();
    menu->addItemWithTitle("Quit");
    item->setMenu(menu);
    // The lines with their levels, as the application's log takes them.
    std::vector<LogLevel> levels;
    setLogHandler([&](LogLevel level, const std::string &line) {
        logged.push_back(line);
        levels.push_back(level);
    });
    ASSERT_TRUE(connect());
    EXPECT_EQ(backend->statusItemHost(), "");
    auto countLines = [&](const std::string &text, std::optional<LogLevel> level = std::nullopt) {
        long n = 0;
        for (size_t i = 0; i < logged.size(); ++i) n += logged[i].find(text) != std::string::npos && (!level || levels[i] == *level);
        return n;
    };
    EXPECT_EQ(countLines("status item is not visible", LogLevel::Warning), 1);

    // The icon window: the one window of ours inside the tray, at the size the tray gave it.
    auto dockedIcon = [&]() -> std::uint32_t {
        auto out = runCommandPumping("timeout 10 xdotool search --classname '^tallowgate$'").value_or("");
        for (std::size_t at = 0; at < out.size();) {
            std::size_t end = out.find('\n', at);
            std::uint32_t id = std::uint32_t(std::strtoul(out.substr(at, end - at).c_str(), nullptr, 10));
            at = end == std::string::npos ? out.size() : end + 1;
            auto tree = runCommandPumping("timeout 10 xwininfo -children -id " + std::to_string(id)).value_or("");
            auto parent = tree.find("Parent window id:");
            bool inTray = parent != std::string::npos && tree.find("(the root window)", parent) > tree.find('\n', parent);
            if (id && inTray && windowInfo(id, "Width") >= 16) return id;
        }
        return 0;
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first tray" : "the tray restarted");
        testsupport::PeerProcess tray;
        ASSERT_TRUE(tray.launch("/usr/bin/trayer", {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
                                           "--SetDockType", "false", "--transparent", "false", "--expand", "false"}))
            << "the Debian package trayer is needed";
        ASSERT_TRUE(pumpUntil([&] { return backend->statusItemHost() == "XEmbed"; }, 20)) << tray.output();
        EXPECT_EQ(countLines("status item is visible now", LogLevel::Info), round + 1);
        std::uint32_t icon = 0;
        ASSERT_TRUE(pumpUntil([&] { return (icon = dockedIcon()) != 0; }, 20)) << "not docked at 16 pixels or more";
        EXPECT_EQ(windowInfo(icon, "Width"), windowInfo(icon, "Height")) << "a square icon";

        // The menu tracks in a loop of its own: a timer sees it open, a thread closes it then.
        std::atomic<bool> opened{false};
        auto poll = foundation::Timer::scheduled(0.05, true, [&](foundation::Timer &) {
            if (backend->menuWindow() != 0) opened = true;
        }, foundation::commonModes());
        std::thread input([&opened, icon] {
            std::system(("timeout 10 xdotool mousemove --window " + std::to_string(icon) + " 8 8 click 1").c_str());
            for (int i = 0; i < 400 && !opened; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::system("timeout 10 xdotool key Escape");
        });
        pumpUntil([&] { return opened && backend->menuWindow() == 0; }, 30);
        input.join();
        poll->invalidate();
        EXPECT_TRUE(opened) << "the status menu did not open";
        EXPECT_EQ(backend->menuWindow(), 0u);

        // The panel goes away: the item waits for the next tray and says so once.
        tray.stop();
        EXPECT_TRUE(pumpUntil([&] { return backend->statusItemHost().empty(); }));
        EXPECT_EQ(countLines("status item is not visible"), round + 2);
    }
    StatusBar::system().removeStatusItem(item);
}

TEST_F(DisplayPeerTest, ARowDraggedWithThePointerIsDroppedOnTheViewUnderTheReleaseAndEscapeCancels) {
    struct Bin : View {
        using View::View;
        std::vector<std::string> dropped;
        unsigned draggingEntered(DraggingInfo &) override { return DragOperation::Copy; }
        unsigned draggingUpdated(DraggingInfo &) override { return DragOperation::Copy; }
        bool performDragOperation(DraggingInfo &info) override {
            dropped.push_back(info.pasteboard->stringForType("test.row").value_or("?"));
            return true;
        }
    };
    ASSERT_TRUE(connect());
    auto rows = std::make_shared<DraggableRows>();
    auto [table, scroll] = rowsTable(rows, {0, 0, 200, 200}, false);
    auto bin = std::make_shared<Bin>(Rect{250, 50, 100, 100});
    bin->registerForDraggedTypes({"test.row"});
    auto content = View::make({0, 0, 400, 200});
    content->addSubview(scroll);
    content->addSubview(bin);
    auto window = Window::make({100, 300, 400, 200});
    window->setTitle("Drag");
    window->setContentView(content);
    table->reloadData();
    std::uint32_t id = show(window);
    ASSERT_NE(id, 0u);
    const std::string win = std::to_string(id);
    const int rowY = int(table->rectOfRow(2).midY());  // the scroll view's top is the window's

    xdotool("mousemove --window " + win + " 50 " + std::to_string(rowY) + " mousedown 1 mousemove --window " + win + " 70 " +
            std::to_string(rowY) + " mousemove --window " + win + " 300 100");
    ASSERT_TRUE(pumpUntil([&] { return DraggingSession::current() && backend->dragImageWindow() != 0; }));
    // The image is near the pointer (it keeps where the row was grabbed).
    EXPECT_TRUE(pumpUntil([&] { return std::abs(windowInfo(backend->dragImageWindow(), "Absolute upper-left X") - (100 + 300 - 50)) <= 2; }))
        << windowInfo(backend->dragImageWindow(), "Absolute upper-left X");
    xdotool("mouseup 1");
    EXPECT_TRUE(pumpUntil([&] { return !bin->dropped.empty(); }));
    EXPECT_EQ(bin->dropped, std::vector<std::string>{"2"});
    EXPECT_EQ(rows->ended, std::vector<unsigned>{DragOperation::Copy});
    EXPECT_TRUE(pumpUntil([&] { return backend->dragImageWindow() == 0; })) << "the image went";

    xdotool("mousemove --window " + win + " 50 " + std::to_string(rowY) + " mousedown 1 mousemove --window " + win + " 70 " +
            std::to_string(rowY) + " mousemove --window " + win + " 300 100");
    ASSERT_TRUE(pumpUntil([&] { return DraggingSession::current() != nullptr; }));
    xdotool("key Escape");
    EXPECT_TRUE(pumpUntil([&] { return !DraggingSession::current(); }));
    xdotool("mouseup 1");
    pumpUntil([] { return false; }, 0.3);
    EXPECT_EQ(bin->dropped.size(), 1u) << "nothing dropped after Escape";
    EXPECT_EQ(rows->ended.back(), DragOperation::None);
}

namespace {

// A view that fills itself with one colour and counts the presses it gets.
class PressCountingView : public FilledView {
public:
    using FilledView::FilledView;
    void mouseDown(const Event &) override { ++presses; }
    int presses = 0;
};

}  // namespace

// A see-through area is cut out of the window on the server: the window beneath shows there
// (to a capture of the screen too) and takes the clicks, and the window is whole again once the
// area is gone.
TEST_F(DisplayPeerTest, ASeeThroughAreaShowsAndPassesClicksToTheWindowBeneath) {
    ASSERT_TRUE(connect());
    auto beneath = Window::make({100, 200, 300, 300}, WindowStyle::Titled);
    beneath->setTitle("Beneath");
    auto red = std::make_shared<PressCountingView>(Rect{0, 0, 300, 300}, Color::sRGB(1, 0, 0));
    beneath->setContentView(red);
    ASSERT_NE(show(beneath), 0u);
    auto holed = SeeThroughWindow::make({100, 200, 300, 300}, WindowStyle::Titled);
    holed->setTitle("Holed");
    holed->setLevel(WindowLevel::Floating);
    auto blue = std::make_shared<PressCountingView>(Rect{0, 0, 300, 300}, Color::sRGB(0, 0, 1));
    holed->setContentView(blue);
    // Window coordinates: 100 points from the left, 50 up from the bottom, 120 x 80.
    holed->setTransparentRegion({Rect{100, 50, 120, 80}});
    std::uint32_t id = show(holed);
    ASSERT_NE(id, 0u);
    XClient other(xvfb.name());
    ASSERT_TRUE(other.isConnected());
    const int left = windowInfo(id, "Absolute upper-left X"), top = windowInfo(id, "Absolute upper-left Y");
    // In the client's pixels the area spans x 100..220 and y 170..250 (300 - 50 - 80 from the top).
    const int holeX = left + 160, holeY = top + 210, solidX = left + 40, solidY = top + 40;
    EXPECT_TRUE(pumpUntil([&] { return other.rootPixel(holeX, holeY) == 0xff0000; }))
        << std::hex << other.rootPixel(holeX, holeY);
    EXPECT_EQ(other.rootPixel(solidX, solidY), 0x0000ffu);
    EXPECT_EQ(other.rootPixel(left + 99, holeY), 0x0000ffu) << "the area's edge";
    EXPECT_EQ(other.rootPixel(left + 100, holeY), 0xff0000u);

    xdotool("mousemove " + std::to_string(holeX) + " " + std::to_string(holeY) + " click 1");
    EXPECT_TRUE(pumpUntil([&] { return red->presses == 1; })) << "the click in the area did not reach the window beneath";
    EXPECT_EQ(blue->presses, 0);
    xdotool("mousemove " + std::to_string(solidX) + " " + std::to_string(solidY) + " click 1");
    EXPECT_TRUE(pumpUntil([&] { return blue->presses == 1; }));

    holed->setTransparentRegion({});
    EXPECT_TRUE(pumpUntil([&] { return other.rootPixel(holeX, holeY) == 0x0000ff; }))
        << std::hex << other.rootPixel(holeX, holeY);
}

// A popover on the server is its bubble, its arrow and its shadow: the panel's corners outside
// the rounded bubble, and the edge beside the arrow, show the window beneath; the arrow's tip
// reaches the view it was shown from.
TEST_F(DisplayPeerTest, APopoverShowsItsBubbleArrowAndShadowOverTheWindowBeneath) {
    ASSERT_TRUE(connect());
    auto beneath = Window::make({100, 200, 400, 300}, WindowStyle::Titled);
    beneath->setTitle("Beneath");
    beneath->setContentView(std::make_shared<FilledView>(Rect{0, 0, 400, 300}, Color::sRGB(1, 0, 0)));
    auto anchor = Button::withTitle("!");
    anchor->setFrame({180, 200, 24, 24});
    beneath->contentView()->addSubview(anchor);
    ASSERT_NE(show(beneath), 0u);
    auto content = std::make_shared<ViewController>();
    content->setView(View::make({0, 0, 200, 60}));
    auto popover = Popover::make();
    popover->setContentViewController(content);
    ASSERT_TRUE(popover->showRelativeTo(anchor->bounds(), anchor, RectEdge::MinY));
    const std::uint32_t id = shown(popover->window());
    ASSERT_NE(id, 0u);
    XClient other(xvfb.name());
    ASSERT_TRUE(other.isConnected());
    const int left = windowInfo(id, "Absolute upper-left X"), top = windowInfo(id, "Absolute upper-left Y");
    const int width = windowInfo(id, "Width"), height = windowInfo(id, "Height");
    ASSERT_GT(width, 200);
    // Where the anchor's middle is on the screen, and so the arrow's tip just below the panel's top.
    const Rect a = anchor->convertRectToScreen(anchor->bounds());
    const int tipX = int(a.midX()), rootHeight = int(Screen::mainScreen()->frame().height());
    EXPECT_EQ(top, rootHeight - int(a.minY())) << "the panel's top meets the anchor's bottom";
    const std::uint32_t red = 0xff0000;
    EXPECT_TRUE(pumpUntil([&] { return other.rootPixel(left, top + height - 1) == red; }))
        << "a corner of the panel shows the window beneath: " << std::hex << other.rootPixel(left, top + height - 1);
    EXPECT_EQ(other.rootPixel(left + width - 1, top), red) << "the top right corner too";
    EXPECT_NE(other.rootPixel(tipX, top + 3), red) << "the arrow at the anchor";
    EXPECT_EQ(other.rootPixel(tipX + 14, top + 3), red) << "beside the arrow, the window beneath";
    const std::uint32_t fill = other.rootPixel(left + width / 2, top + height / 2);
    EXPECT_NE(fill, red) << "the bubble";
    // The bubble's border on its left side is darker than its fill; the shadow below it lies
    // between the bubble's grey and the red beneath.
    const std::uint32_t border = other.rootPixel(left + 8, top + height / 2);
    EXPECT_LT(border & 0xff, (fill & 0xff) - 40) << std::hex << border << " vs " << fill;
    popover->close();
}
