// Menus, windows, popovers and tool tips on a real X server (Xvfb): views held by menu rows,
// where menus, popovers and panels open, how transient popovers close, windows that keep their
// frame, modal input, tool tips, the menu key, windows above others that still move, views
// held by toolbar items, and what a closed menu uncovers while its item's action runs.

#include <gtest/gtest.h>

#include <set>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "DisplayTestSupport.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/GestureRecognizer.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/Popover.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/Screen.h"
#include "platform/appkit/SegmentedControl.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/appkit/Toolbar.h"
#include "platform/appkit/ViewController.h"
#include "platform/appkit/display/DisplayBackend.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"
#include "support/ToolkitOnXvfb.h"

using namespace appkit;
using namespace displaytest;

namespace {

// Where window id stands on the root and its size, as the server has it (all -1 when it has no
// such window). Asked directly: a program run meanwhile (xwininfo) turns the run loop, which
// inside a menu's own event handling lets the next click or key close the menu first.
struct ServerPlace {
    int x = -1, y = -1, width = -1, height = -1;
};
ServerPlace serverPlace(XClient &client, std::uint32_t id) {
    xcb_connection_t *c = client.connection();
    ServerPlace place;
    auto *geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr);
    auto *at = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, id, client.screen().root, 0, 0), nullptr);
    if (geometry && at) place = {at->dst_x, at->dst_y, geometry->width, geometry->height};
    std::free(geometry);
    std::free(at);
    return place;
}

class WindowsMenusPeerTest : public LoggingDisplayFixture {
protected:
    // A titled window with an empty content view, shown; its native window.
    std::uint32_t showWindow(const std::shared_ptr<Window> &window, const std::string &title) {
        window->setTitle(title);
        if (!window->contentView()) window->setContentView(View::make({0, 0, 10, 10}));
        return show(window);
    }
    // Clicks (button) at x, y of native window id (X coordinates, top-down).
    void clickAt(std::uint32_t id, int x, int y, int button = 1) {
        xdotool("mousemove --window " + std::to_string(id) + " " + std::to_string(x) + " " + std::to_string(y) + " click " +
                std::to_string(button));
    }
    // The root position of the open menu's top-left corner.
    std::pair<int, int> menuOrigin() {
        const std::uint32_t menu = backend->menuWindow();
        return {windowInfo(menu, "Absolute upper-left X"), windowInfo(menu, "Absolute upper-left Y")};
    }

    // Runs act, which opens a menu (and returns once it closed). Once the menu has been open for
    // settle seconds, inspect runs and the menu is cancelled. Whether it stayed open that long.
    bool whileMenuOpen(const std::function<void()> &act, const std::function<void()> &inspect, double settle = 0.5) {
        bool stayed = false, done = false;
        double openedAt = -1;
        auto watch = foundation::Timer::scheduled(0.05, true, [&](foundation::Timer &timer) {
            if (!backend->menuWindow()) {
                if (openedAt >= 0) done = true, timer.invalidate();
                return;
            }
            if (openedAt < 0) openedAt = foundation::uptime();
            if (foundation::uptime() - openedAt < settle) return;
            timer.invalidate();
            inspect();
            stayed = done = true;
            if (auto tracking = Menu::trackingMenu()) tracking->cancelTracking();
        }, foundation::commonModes());
        act();
        pumpUntil([&] { return done; });
        watch->invalidate();
        return stayed;
    }

};

// Rows of choices with a checkbox each, as a list held by a menu row.
class ChoiceList : public TableViewDataSource, public TableViewDelegate {
public:
    std::vector<std::string> names{"Alpha", "Bravo", "Charlie"};
    std::vector<std::string> ticked;  // every click on a box, in order
    std::set<std::string> on;         // the boxes ticked now
    int numberOfRows(TableView &) override { return int(names.size()); }
    std::shared_ptr<View> viewFor(TableView &, TableColumn *, int row) override {
        auto cell = View::make({0, 0, 200, 28});
        const std::string name = names[size_t(row)];
        auto box = Button::checkbox(name, Action("tick:", [this, name](Object *) {
            ticked.push_back(name);
            if (!on.erase(name)) on.insert(name);
        }));
        box->setOn(on.count(name) > 0);
        box->setFrame({8, 4, 150, 20});
        cell->addSubview(box);
        return cell;
    }
};

}  // namespace

TEST_F(WindowsMenusPeerTest, AListHeldByAMenuRowIsLaidOutAndTakesClicksAndKeys) {
    ASSERT_TRUE(connect());
    auto window = Window::make({100, 300, 300, 120});
    std::uint32_t id = showWindow(window, "Menu List");
    ASSERT_NE(id, 0u);

    auto choices = std::make_shared<ChoiceList>();
    auto table = std::make_shared<TableView>(Rect{0, 0, 200, 84});
    table->setHeaderView(nullptr);
    table->setRowHeight(28);
    table->setIntercellSpacing({0, 0});
    table->addTableColumn(TableColumn::make("choice", 200));
    table->setDataSource(choices);
    table->setDelegate(choices);
    table->reloadData();
    auto scroll = ScrollView::make({0, 0, 200, 84});
    scroll->setHasVerticalScroller(false);
    scroll->setDocumentView(table);
    auto menu = Menu::make("Choices");
    menu->addItemWithTitle("list")->setView(scroll);
    auto popUp = [&] {
        menu->popUp(nullptr, {20, 20}, window->contentView().get());
        return true;
    };

    // The menu's top-left is at (20, 100) of the window; the list starts 5 down. A click on the
    // second row's checkbox ticks it: the list was laid out and its rows made in the menu.
    ASSERT_TRUE(testsupport::xdotoolOnceMenuOpen(*backend, popUp,
                                                 "mousemove --window " + std::to_string(id) + " 50 " +
                                                     std::to_string(100 + 5 + 28 + 14) + " click 1 sleep 0.3 key Escape"));
    EXPECT_EQ(choices->ticked, std::vector<std::string>{"Bravo"});

    // Down enters the list at its first row, Down again moves to the next, Space toggles it and
    // Return closes the menu choosing the row: a ticked box stays ticked (Return never unticks,
    // nor clicks another control of the list), an unticked one is ticked.
    table->deselectAll();
    ASSERT_TRUE(testsupport::typeIntoMenuOnceOpen(*backend, popUp, "--delay 80 Down Down space space Return"));
    EXPECT_EQ(choices->ticked, (std::vector<std::string>{"Bravo", "Bravo", "Bravo"}));
    EXPECT_EQ(choices->on, (std::set<std::string>{"Bravo"}));
    EXPECT_EQ(backend->menuWindow(), 0u);
    table->reloadData();
    table->deselectAll();
    ASSERT_TRUE(testsupport::typeIntoMenuOnceOpen(*backend, popUp, "--delay 80 Down Return"));
    EXPECT_EQ(choices->on, (std::set<std::string>{"Alpha", "Bravo"})) << "Return on an unticked row ticks it";
    EXPECT_EQ(backend->menuWindow(), 0u);
    EXPECT_EQ(scroll->window(), nullptr) << "the view went back to its item";
}

TEST_F(WindowsMenusPeerTest, TheArrowKeysStopAtTheFirstAndTheLastItem) {
    ASSERT_TRUE(connect());
    auto window = Window::make({100, 300, 300, 120});
    ASSERT_NE(showWindow(window, "Arrows"), 0u);
    auto menu = Menu::make("Choices");
    std::vector<std::string> chosen;
    for (const char *title : {"Alpha", "Bravo", "Charlie"})
        menu->addItemWithTitle(title, Action("choose:", [&chosen, title](Object *) { chosen.push_back(title); }));
    auto popUp = [&] {
        menu->popUp(nullptr, {20, 20}, window->contentView().get());
        return true;
    };
    xdotool("mousemove 5 5");
    // Down to the first item, then Up: it stays there (it does not go round to the last).
    ASSERT_TRUE(testsupport::typeIntoMenuOnceOpen(*backend, popUp, "--delay 80 Down Up Up Return"));
    // Up from no item: the last; Down past it stays there.
    ASSERT_TRUE(testsupport::typeIntoMenuOnceOpen(*backend, popUp, "--delay 80 Up Down Return"));
    EXPECT_EQ(chosen, (std::vector<std::string>{"Alpha", "Charlie"}));
}

namespace {
// Counts the pointer entering and leaving it, as a history row that draws its hover does.
class HoverRow : public View {
public:
    using View::View;
    int entered = 0, exited = 0;
    void updateTrackingAreas() override {
        removeTrackingAreas(this);
        addTrackingArea({Rect{}, TrackingOption::MouseEnteredAndExited | TrackingOption::ActiveInKeyWindow | TrackingOption::InVisibleRect,
                         sharedAs<Responder>(), {}});
    }
    void mouseEntered(const Event &) override { ++entered; }
    void mouseExited(const Event &) override { ++exited; }
};
}  // namespace

TEST_F(WindowsMenusPeerTest, RowsWithViewsHearThePointerAndNestedControlsTakeTheClick) {
    ASSERT_TRUE(connect());
    auto window = Window::make({100, 300, 300, 120});
    std::uint32_t id = showWindow(window, "Hover Rows");
    ASSERT_NE(id, 0u);
    auto menu = Menu::make("History");
    menu->addItemWithTitle("Plain", Action("plain:", [](Object *) {}));
    auto row = std::make_shared<HoverRow>(Rect{0, 0, 200, 30});
    auto inner = View::make({100, 0, 100, 30});
    int removed = 0;
    auto remove = Button::withTitle("X", Action("remove:", [&](Object *) {
        ++removed;
        menu->cancelTracking();
    }));
    remove->setFrame({60, 0, 40, 30});
    inner->addSubview(remove);
    row->addSubview(inner);
    menu->addItemWithTitle("row")->setView(row);
    auto popUp = [&] {
        menu->popUp(nullptr, {20, 20}, window->contentView().get());
        return true;
    };
    // Over the row, back over the plain item, then a click on the button two views down.
    const std::string at = "mousemove --window " + std::to_string(id) + " ";
    ASSERT_TRUE(testsupport::xdotoolOnceMenuOpen(*backend, popUp,
                                                 at + "60 " + std::to_string(100 + 27 + 15) + " sleep 0.2 " + at + "60 " +
                                                     std::to_string(100 + 16) + " sleep 0.2 " + at + std::to_string(20 + 180) +
                                                     " " + std::to_string(100 + 27 + 15) + " sleep 0.2 click 1"));
    EXPECT_EQ(removed, 1);
    EXPECT_GE(row->entered, 2);
    EXPECT_GE(row->exited, 1);
}

TEST_F(WindowsMenusPeerTest, PopUpButtonsOpenOverThemselvesAndViewlessMenusWhereAsked) {
    ASSERT_TRUE(connect());
    auto window = Window::make({100, 300, 300, 120});
    auto content = View::make({0, 0, 300, 120});
    auto popUpButton = PopUpButton::withTitles({"One", "Two", "Three"});
    popUpButton->setFrame({40, 40, 160, 26});
    popUpButton->selectItemAtIndex(2);
    content->addSubview(popUpButton);
    window->setContentView(content);
    std::uint32_t id = showWindow(window, "Pop-Ups");
    ASSERT_NE(id, 0u);
    const int windowX = windowInfo(id, "Absolute upper-left X"), windowY = windowInfo(id, "Absolute upper-left Y");

    // A click on the button: the chosen item's row (the third: 5 + 2 rows down) lies over the
    // button, its left edge on the button's, and the click's release chooses nothing.
    // The chosen row is highlighted and the list is as wide as the button at least.
    std::pair<int, int> origin{-1, -1};
    int width = -1;
    std::shared_ptr<MenuItem> highlighted;
    EXPECT_TRUE(whileMenuOpen([&] { clickAt(id, 60, 120 - 53); }, [&] {
        origin = menuOrigin();
        width = windowInfo(backend->menuWindow(), "Width");
        highlighted = popUpButton->itemMenu()->highlightedItem();
    }));
    const int buttonMiddle = windowY + 120 - 40 - 13;
    EXPECT_EQ(origin.first, windowX + 40);
    EXPECT_NEAR(origin.second + 5 + 2 * 22 + 11, buttonMiddle, 1) << "the third row's middle is the button's middle";
    EXPECT_EQ(popUpButton->indexOfSelectedItem(), 2);
    EXPECT_GE(width, 160);
    EXPECT_EQ(highlighted, popUpButton->itemAtIndex(2));
    EXPECT_EQ(popUpButton->itemMenu()->minimumWidth(), 0) << "the button's width held only while open";

    // A menu popped up without a view opens with its top-left at the asked screen point.
    auto menu = Menu::make("Paths");
    menu->addItemWithTitle("/tmp", Action("tmp:", [](Object *) {}));
    const double rootHeight = Screen::screens().front()->frame().height();
    EXPECT_TRUE(whileMenuOpen([&] { menu->popUp(nullptr, {300, rootHeight - 200}, nullptr); }, [&] { origin = menuOrigin(); }));
    EXPECT_EQ(origin, (std::pair<int, int>{300, 200}));
}

// A row whose attributed title holds an image shows the image beside its text (as the lock of
// "Open Console" does), not the attachment's placeholder character.
TEST_F(WindowsMenusPeerTest, AnAttributedTitleShowsItsImages) {
    ASSERT_TRUE(connect());
    auto red = Image::withSize({14, 14}, false, [](const Rect &r) {
        auto *ctx = GraphicsContext::current();
        ctx->setFillColor(Color::sRGB(1, 0, 0, 1));
        ctx->fillRect(r);
        return true;
    });
    auto attachment = std::make_shared<TextAttachment>();
    attachment->image = red;
    attachment->bounds = {0, -2, 14, 14};
    AttributedString title("Open Console ");
    title.append(AttributedString::withAttachment(attachment));
    auto menu = Menu::make("Consoles");
    auto item = menu->addItemWithTitle("Open Console", Action("open:", [](Object *) {}));
    item->setAttributedTitle(title);
    const double plainWidth = TextMetrics::shared().lineWidth("Open Console ", Font::menuFont());

    Pixels shot;
    const double rootHeight = Screen::screens().front()->frame().height();
    EXPECT_TRUE(whileMenuOpen([&] { menu->popUp(nullptr, {300, rootHeight - 200}, nullptr); },
                              [&] { shot = captureWindow(backend->menuWindow(), "/tmp/tallowgate-menu-" + std::to_string(::getpid()) + ".png"); }));
    std::filesystem::remove("/tmp/tallowgate-menu-" + std::to_string(::getpid()) + ".png");
    ASSERT_GT(shot.width, 0);
    int redPixels = 0, redFrom = shot.width;
    for (int y = 0; y < shot.height; ++y)
        for (int x = 0; x < shot.width; ++x) {
            const std::uint32_t p = shot.at(x, y);
            if (((p >> 16) & 0xff) > 200 && ((p >> 8) & 0xff) < 60 && (p & 0xff) < 60) ++redPixels, redFrom = std::min(redFrom, x);
        }
    EXPECT_GT(redPixels, 120) << "the image is drawn";
    EXPECT_GE(redFrom, int(plainWidth)) << "after the text";
    EXPECT_GE(menu->size().width, plainWidth + 14) << "the menu is wide enough for both";
}

TEST_F(WindowsMenusPeerTest, AnOpenMenuKnowsWhereItShowsAndItsDelegateHearsEachHighlight) {
    ASSERT_TRUE(connect());
    // What the delegate heard, with where the menu said it was and the server's geometry of its
    // window at that moment.
    struct Highlights : MenuDelegate {
        display::DisplayBackend *backend = nullptr;
        XClient *probe = nullptr;
        std::vector<std::string> titles;
        Rect frame;
        ServerPlace server;
        void willHighlightItem(Menu &menu, MenuItem *item) override {
            titles.push_back(item ? item->title() : "-");
            if (server.x >= 0) return;
            frame = menu.frameOnScreen();
            server = serverPlace(*probe, backend->menuWindow());
        }
    };
    XClient probe(xvfb.name());
    ASSERT_TRUE(probe.isConnected());
    auto heard = std::make_shared<Highlights>();
    heard->backend = backend.get();
    heard->probe = &probe;
    auto menu = Menu::make("Hosts");
    for (const char *title : {"alpha", "beta", "gamma"}) menu->addItemWithTitle(title, Action("pick:", [](Object *) {}));
    menu->setDelegate(heard);
    EXPECT_TRUE(menu->frameOnScreen().isEmpty()) << "a closed menu shows nowhere";

    // The pointer rests on the second row (5 + 22 + 11 below the top), then Down moves on and
    // Escape closes the menu.
    const double rootHeight = Screen::screens().front()->frame().height();
    ASSERT_TRUE(testsupport::xdotoolOnceMenuOpen(
        *backend, [&] { return !menu->popUp(nullptr, {300, rootHeight - 200}, nullptr); }, "mousemove 330 238 key Down key Escape"));
    ASSERT_GE(heard->titles.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(heard->titles.begin(), heard->titles.begin() + 2), (std::vector<std::string>{"beta", "gamma"}));
    EXPECT_EQ(heard->server.x, 300);
    EXPECT_EQ(heard->server.y, 200);
    EXPECT_EQ(heard->frame, (Rect{300, rootHeight - 200 - heard->server.height, double(heard->server.width), double(heard->server.height)}))
        << "screen coordinates, the bottom-left corner as origin";
    EXPECT_TRUE(menu->frameOnScreen().isEmpty()) << "closed again";
}

TEST_F(WindowsMenusPeerTest, ATransientPopoverOpensBesideItsViewAndClosesOnEscapeOutsideClicksCloseAndItsWindow) {
    ASSERT_TRUE(connect());
    XClient peer(xvfb.name());
    ASSERT_TRUE(peer.isConnected());
    auto window = Window::make({100, 300, 400, 300});
    auto content = View::make({0, 0, 400, 300});
    auto anchor = View::make({150, 100, 100, 30});
    content->addSubview(anchor);
    window->setContentView(content);
    std::uint32_t id = showWindow(window, "Anchor");
    ASSERT_NE(id, 0u);

    auto popover = Popover::make();
    auto controller = std::make_shared<ViewController>();
    controller->setView(View::make({0, 0, 120, 60}));
    popover->setContentViewController(controller);
    popover->setBehavior(PopoverBehavior::Transient);
    auto showIt = [&] {
        EXPECT_TRUE(popover->showRelativeTo(anchor->bounds(), anchor, RectEdge::MinY));
        return shown(popover->window());
    };

    // Below the anchor, centred on it; no decoration of the window manager.
    std::uint32_t panel = showIt();
    ASSERT_NE(panel, 0u);
    const int anchorLeft = windowInfo(id, "Absolute upper-left X") + 150;
    const int anchorBottom = windowInfo(id, "Absolute upper-left Y") + 300 - 100;
    // (The panel is wider than its content by the bubble's shadow on either side.)
    EXPECT_EQ(windowInfo(panel, "Absolute upper-left X") + windowInfo(panel, "Width") / 2, anchorLeft + 50);
    EXPECT_GT(windowInfo(panel, "Width"), 120);
    EXPECT_EQ(windowInfo(panel, "Absolute upper-left Y"), anchorBottom);
    // No decoration (the Motif hints' third value), moved only.
    EXPECT_NE(windowProperty(panel, "_MOTIF_WM_HINTS").find("= 0x3, 0x4, 0x0,"), std::string::npos) << windowProperty(panel, "_MOTIF_WM_HINTS");

    // Escape closes it.
    xdotool("key Escape");
    EXPECT_TRUE(pumpUntil([&] { return !popover->isShown(); })) << "Escape";

    // A click in its window outside it.
    showIt();
    clickAt(id, 20, 20);
    EXPECT_TRUE(pumpUntil([&] { return !popover->isShown(); })) << "click outside";

    // The window manager's close (WM_DELETE_WINDOW).
    panel = showIt();
    peer.sendMessage(panel, 0, panel, peer.atom("WM_PROTOCOLS"), {peer.atom("WM_DELETE_WINDOW"), 0});
    EXPECT_TRUE(pumpUntil([&] { return !popover->isShown(); })) << "the window manager's close";

    // The view it is shown relative to goes (its editor closed), then its window.
    showIt();
    anchor->removeFromSuperview();
    EXPECT_TRUE(pumpUntil([&] { return !popover->isShown(); })) << "the anchor left its window";
    content->addSubview(anchor);
    showIt();
    window->orderOut();
    EXPECT_TRUE(pumpUntil([&] { return !popover->isShown(); })) << "the window was ordered out";
    EXPECT_TRUE(pumpUntil([&] { return backend->nativeWindow(*window) == 0 || !window->isVisible(); }));
}

TEST_F(WindowsMenusPeerTest, AnAlertOpensOverItsWindowAndTakesTheInputUntilItEnds) {
    ASSERT_TRUE(connect());
    auto window = Window::make({500, 200, 400, 300});
    auto content = View::make({0, 0, 400, 300});
    auto field = TextField::make({20, 240, 200, 24});
    int clicks = 0;
    auto button = Button::withTitle("Press", Action("press:", [&](Object *) { ++clicks; }));
    button->setFrame({20, 20, 100, 30});
    content->addSubview(field);
    content->addSubview(button);
    window->setContentView(content);
    std::uint32_t id = showWindow(window, "Behind");
    ASSERT_NE(id, 0u);

    scope.responder->deferKind(ModalKind::Alert);
    scope.responder->deferKind(ModalKind::ModalWindow);
    auto alert = std::make_shared<Alert>();
    alert->setMessageText("The key file is read when the connection starts.");
    alert->addButtonWithTitle("OK");
    Rect alertFrame;
    bool acted = false;
    std::thread acting;
    auto watch = foundation::Timer::scheduled(0.05, true, [&](foundation::Timer &timer) {
        if (!backend->nativeWindow(*alert->window()) || !backend->isShowingLatestFrame(*alert->window())) return;
        timer.invalidate();
        alertFrame = alert->window()->frame();
        // Clicks and typing in the window behind, then Return for the alert.
        const std::string at = "mousemove --window " + std::to_string(id) + " ";
        acting = std::thread([&acted, at] {
            acted = std::system(("timeout 20 xdotool " + at + "70 265 click 1 " + at + "60 48 click 1 type --delay 40 abc").c_str()) == 0 &&
                    std::system("timeout 20 xdotool sleep 0.3 key Return") == 0;
        });
    }, foundation::commonModes());
    const ModalResponse response = alert->runModal();
    watch->invalidate();
    if (acting.joinable()) acting.join();
    EXPECT_TRUE(acted);
    EXPECT_EQ(response, Response::AlertFirstButton);
    EXPECT_EQ(clicks, 0) << "the button behind the alert was clicked";
    EXPECT_EQ(field->stringValue(), "");
    // Over the window it is about, not in the middle of the screen.
    const Rect behind = window->frame();
    EXPECT_NEAR(alertFrame.midX(), behind.midX(), 1);
    EXPECT_GE(alertFrame.minY(), behind.minY());
    EXPECT_LE(alertFrame.maxY(), behind.maxY());
}

TEST_F(WindowsMenusPeerTest, AControlsToolTipShowsAfterTheHoverDelayAndGoesWithThePointer) {
    ASSERT_TRUE(connect());
    auto window = Window::make({100, 300, 300, 100});
    auto content = View::make({0, 0, 300, 100});
    auto button = Button::withTitle("Test", Action("test:", [](Object *) {}));
    button->setFrame({20, 20, 100, 30});
    button->setToolTip("Connects through the proxy to example.com:443");
    content->addSubview(button);
    window->setContentView(content);
    std::uint32_t id = showWindow(window, "Tips");
    ASSERT_NE(id, 0u);

    xdotool("mousemove --window " + std::to_string(id) + " 60 65");
    ASSERT_TRUE(pumpUntil([&] { return backend->toolTipWindow() != 0; })) << "no tool tip";
    EXPECT_EQ(backend->toolTipText(), "Connects through the proxy to example.com:443");
    const int pointerY = windowInfo(id, "Absolute upper-left Y") + 65;
    EXPECT_GT(windowInfo(backend->toolTipWindow(), "Absolute upper-left Y"), pointerY) << "below the pointer";
    Pixels tip = captureWindow(backend->toolTipWindow(), "/tmp/tallowgate-tip-" + std::to_string(::getpid()) + ".png");
    ASSERT_GT(tip.width, 0);
    int dark = 0;
    for (auto pixel : tip.data)
        if ((pixel & 0xff) < 0x80) ++dark;
    EXPECT_GT(dark, 20) << "the text is drawn";

    // Off the control: the tip goes and none comes over the empty area.
    xdotool("mousemove --window " + std::to_string(id) + " 250 20");
    EXPECT_TRUE(pumpUntil([&] { return backend->toolTipWindow() == 0; }));
    pumpUntil([] { return false; }, 0.8);
    EXPECT_EQ(backend->toolTipWindow(), 0u);
}

namespace {
// A list whose rows are section headers and entries; its context menu names the row it is for.
class SectionList : public TableViewDataSource, public TableViewDelegate {
public:
    int numberOfRows(TableView &) override { return 3; }
    std::shared_ptr<View> viewFor(TableView &, TableColumn *, int) override { return View::make({0, 0, 200, 24}); }
    bool isGroupRow(TableView &, int row) override { return row == 0; }
};
class SectionTable : public TableView {
public:
    using TableView::TableView;
    std::vector<int> menuRows;
    std::shared_ptr<Menu> menuForEvent(const Event &e) override {
        const int row = rowAtPoint(convertPointFrom(e.locationInWindow, nullptr));
        if (row < 0) return nullptr;
        menuRows.push_back(row);
        auto menu = Menu::make();
        menu->addItemWithTitle(row == 0 ? "Restore Connection Share..." : "Edit", Action("x:", [](Object *) {}));
        return menu;
    }
};
}  // namespace

TEST_F(WindowsMenusPeerTest, TheMenuKeyOpensTheContextMenuOfTheSelectedRow) {
    ASSERT_TRUE(connect());
    auto window = Window::make({100, 300, 300, 120});
    auto list = std::make_shared<SectionList>();
    auto table = std::make_shared<SectionTable>(Rect{0, 0, 300, 120});
    table->setHeaderView(nullptr);
    table->setRowHeight(24);
    table->addTableColumn(TableColumn::make("name", 300));
    table->setDataSource(list);
    table->setDelegate(list);
    table->reloadData();
    auto scroll = ScrollView::make({0, 0, 300, 120});
    scroll->setDocumentView(table);
    window->setContentView(scroll);
    std::uint32_t id = showWindow(window, "Sections");
    ASSERT_NE(id, 0u);
    window->makeFirstResponder(table);
    table->selectRowIndexes({2});

    // The key opens the menu of row 2 (the selected one); a right click on the header row its own.
    EXPECT_TRUE(whileMenuOpen([&] { xdotool("key Menu"); }, [] {}));
    EXPECT_TRUE(whileMenuOpen([&] { clickAt(id, 40, 10, 3); }, [] {}));
    EXPECT_EQ(table->menuRows, (std::vector<int>{2, 0}));
}

TEST_F(WindowsMenusPeerTest, ATitledWindowAboveEverythingIsManagedAndMovesWhenItsBackgroundIsDragged) {
    ASSERT_TRUE(connect());
    auto scanner = Window::make({200, 200, 300, 200}, WindowStyle::Titled | WindowStyle::Closable);
    scanner->setLevel(WindowLevel::ScreenSaver);
    scanner->setMovableByWindowBackground(true);
    auto content = View::make({0, 0, 300, 200});
    int clicks = 0;
    auto button = Button::withTitle("1", Action("one:", [&](Object *) { ++clicks; }));
    button->setFrame({10, 10, 40, 30});
    content->addSubview(button);
    // A view that recognises double clicks takes them instead of moving the window.
    auto chart = View::make({100, 10, 80, 40});
    int doubleClicks = 0;
    addGestureRecognizer(*chart, std::make_shared<ClickGestureRecognizer>(
                                     std::weak_ptr<Responder>(), Action("chart:", [&](Object *) { ++doubleClicks; }), 2));
    content->addSubview(chart);
    // A hint label (not selectable) is background too.
    auto hint = TextField::labelWithString("Hold the code in front of the camera");
    hint->setFrame({10, 150, 280, 20});
    content->addSubview(hint);
    scanner->setContentView(content);
    std::uint32_t id = showWindow(scanner, "Scanner");
    ASSERT_NE(id, 0u);
    EXPECT_NE(windowProperty(id, "_NET_WM_STATE").find("_NET_WM_STATE_ABOVE"), std::string::npos);
    EXPECT_NE(testsupport::commandOutput("xwininfo -id " + std::to_string(id)).find("Override Redirect State: no"), std::string::npos);

    // A drag on the background moves the window by as much; a click on the button still clicks.
    const Point before = scanner->frame().origin;
    xdotool("mousemove --window " + std::to_string(id) + " 150 60 mousedown 1 mousemove_relative --sync 40 30 "
            "mousemove_relative --sync 20 10 mouseup 1");
    EXPECT_TRUE(pumpUntil([&] { return scanner->frame().origin.x == before.x + 60; })) << scanner->frame().origin.x;
    EXPECT_DOUBLE_EQ(scanner->frame().origin.y, before.y - 40);
    clickAt(id, 30, 200 - 25);
    EXPECT_TRUE(pumpUntil([&] { return clicks == 1; }));
    EXPECT_DOUBLE_EQ(scanner->frame().origin.x, before.x + 60);
    xdotool("mousemove --window " + std::to_string(id) + " 140 170 click --repeat 2 --delay 80 1");
    EXPECT_TRUE(pumpUntil([&] { return doubleClicks == 1; }));
    EXPECT_DOUBLE_EQ(scanner->frame().origin.x, before.x + 60);

    // A drag that starts on the hint moves the window as well.
    xdotool("mousemove --window " + std::to_string(id) + " 60 40 mousedown 1 mousemove_relative --sync 20 0 "
            "mousemove_relative --sync 10 0 mouseup 1");
    EXPECT_TRUE(pumpUntil([&] { return scanner->frame().origin.x == before.x + 90; })) << scanner->frame().origin.x;
}

namespace {
class SegmentsBar : public ToolbarDelegate {
public:
    std::shared_ptr<SegmentedControl> segments;
    std::shared_ptr<ToolbarItem> itemForItemIdentifier(Toolbar &, const std::string &id, bool) override {
        auto item = ToolbarItem::make(id);
        segments = SegmentedControl::make({0, 0, 120, 24});
        segments->setSegmentCount(3);
        for (int i = 0; i < 3; ++i) segments->setWidth(40, i);
        item->setView(segments);
        return item;
    }
    std::vector<std::string> defaultItemIdentifiers(Toolbar &) override { return {"Mode"}; }
};
}  // namespace

TEST_F(WindowsMenusPeerTest, AViewHeldByAToolbarItemTakesTheClick) {
    ASSERT_TRUE(connect());
    auto window = Window::make({100, 200, 400, 200});
    auto bar = std::make_shared<SegmentsBar>();
    auto toolbar = std::make_shared<Toolbar>("Modes");
    toolbar->setDelegate(bar);
    window->setToolbar(toolbar);
    std::uint32_t id = showWindow(window, "Modes");
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(bar->segments);
    // The control is centred in its item's place: the third segment is its right third.
    const Rect placed = toolbar->layout(400).shown[0].frame;
    clickAt(id, int(placed.midX() + 40), int(placed.midY()));
    EXPECT_TRUE(pumpUntil([&] { return bar->segments->selectedSegment() == 2; })) << bar->segments->selectedSegment();
}

namespace {
// How many of the pixels the server shows in a root rectangle are the green of a FilledView
// (0, 0.6, 0); -1 when the server did not answer.
int greenPixels(XClient &client, int x, int y, int width, int height) {
    auto *reply = xcb_get_image_reply(client.connection(),
                                      xcb_get_image(client.connection(), XCB_IMAGE_FORMAT_Z_PIXMAP, client.screen().root, std::int16_t(x),
                                                    std::int16_t(y), std::uint16_t(width), std::uint16_t(height), ~0u),
                                      nullptr);
    if (!reply) return -1;
    int green = -1;
    if (xcb_get_image_data_length(reply) >= width * height * 4) {
        const auto *pixels = reinterpret_cast<const std::uint32_t *>(xcb_get_image_data(reply));
        green = int(std::count_if(pixels, pixels + width * height, [](std::uint32_t p) {
            const int r = int(p >> 16 & 0xff), g = int(p >> 8 & 0xff), b = int(p & 0xff);
            return r < 40 && b < 40 && g > 130 && g < 180;
        }));
    }
    std::free(reply);
    return green;
}
}  // namespace

// An item's action that keeps the main thread busy finds the window under the menu drawn where
// the menu was, not an empty patch until it ends.
TEST_F(WindowsMenusPeerTest, TheWindowUnderAMenuShowsWhereTheMenuWasWhileTheChosenActionRuns) {
    ASSERT_TRUE(connect());
    auto window = Window::make({100, 300, 400, 300});
    window->setContentView(std::make_shared<FilledView>(Rect{0, 0, 400, 300}, Color::sRGB(0, 0.6, 0)));
    std::uint32_t id = showWindow(window, "Under The Menu");
    ASSERT_NE(id, 0u);
    const int wx = windowInfo(id, "Absolute upper-left X"), wy = windowInfo(id, "Absolute upper-left Y");
    XClient probe(xvfb.name());
    ASSERT_TRUE(probe.isConnected());

    // Where the menu shows, as the server has it when the pointer highlights its first row.
    struct Place : MenuDelegate, ServerPlace {
        display::DisplayBackend *backend = nullptr;
        XClient *probe = nullptr;
        void willHighlightItem(Menu &, MenuItem *item) override {
            if (item && width <= 0) static_cast<ServerPlace &>(*this) = serverPlace(*probe, backend->menuWindow());
        }
    };
    auto place = std::make_shared<Place>();
    place->backend = backend.get();
    place->probe = &probe;
    // The action holds the main thread as a long one does, and meanwhile looks at the screen
    // until the server shows the window there (it has all it needs before the action starts; a
    // busy machine only makes it slower) or a generous bound passes.
    int greenUnder = -1, greenBeside = -1;
    auto menu = Menu::make("Share");
    menu->addItemWithTitle("Render", Action("render:", [&](Object *) {
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            greenUnder = greenPixels(probe, place->x, place->y, place->width, place->height);
        } while (greenUnder < place->width * place->height * 98 / 100 && std::chrono::steady_clock::now() < bound);
        greenBeside = greenPixels(probe, wx + 300, wy + 200, 50, 50);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }));
    menu->addItemWithTitle("Other", Action("other:", [](Object *) {}));
    menu->setDelegate(place);

    const double rootHeight = Screen::screens().front()->frame().height();
    ASSERT_TRUE(testsupport::xdotoolOnceMenuOpen(
        *backend, [&] { return menu->popUp(nullptr, {double(wx + 40), rootHeight - (wy + 40)}, nullptr); },
        "mousemove " + std::to_string(wx + 70) + " " + std::to_string(wy + 40 + 16) + " click 1"));
    ASSERT_TRUE(pumpUntil([&] { return greenUnder >= 0; }, 20)) << "the item was chosen and the screen read";
    ASSERT_GT(place->width, 0);
    EXPECT_EQ(greenBeside, 50 * 50) << "the window shows beside the menu";
    EXPECT_GE(greenUnder, place->width * place->height * 98 / 100) << "the window shows where the menu was";
}
