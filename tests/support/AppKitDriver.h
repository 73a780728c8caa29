#pragma once
// Test driver for the headless toolkit (header-only: tallowgate_test_support does not link the
// toolkit; suites that include this link it themselves). A scripted modal responder answers
// alerts, panels, sheets and menus; helpers click, press keys, choose, drag and pump.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/Alert.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/DragDestination.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/OutlineView.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/Popover.h"
#include "platform/appkit/SavePanel.h"
#include "platform/appkit/TableHeaderView.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/View.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/RunLoop.h"

namespace appkit_test {

// Answers modal requests by message text, by button title or by kind, and menus by item title.
class ScriptedResponder : public appkit::ModalResponder {
public:
    struct Seen {
        appkit::ModalKind kind;
        std::string message;
        bool asSheet;
    };

    // Answers the request whose message text is message.
    void answerMessage(const std::string &message, appkit::ModalAnswer answer) { byMessage_[message] = std::move(answer); }
    // Answers an alert with message by clicking the button titled buttonTitle.
    void clickButton(const std::string &message, const std::string &buttonTitle) { buttonByMessage_[message] = buttonTitle; }
    // Answers every request of kind (when no message rule matched).
    void answerKind(appkit::ModalKind kind, appkit::ModalAnswer answer) { byKind_[kind] = std::move(answer); }
    // Leaves requests of kind to the test (returns nullopt).
    void deferKind(appkit::ModalKind kind) { deferred_.push_back(kind); }
    // The next tracked menus choose these titles, in order (searching submenus too).
    void chooseMenuItems(std::vector<std::string> titles) { menuChoices_ = std::move(titles); }
    // The next tracked menu chooses its item at index (of the menu itself).
    void chooseMenuItemAt(int index) { menuIndexChoices_.push_back(index); }
    // Open and save panels are answered OK with paths (a save panel takes the first).
    void answerPanels(std::vector<std::string> paths) {
        answerKind(appkit::ModalKind::OpenPanel, {appkit::Response::OK, paths, {}});
        answerKind(appkit::ModalKind::SavePanel, {appkit::Response::OK, std::move(paths), {}});
    }
    // Open and save panels are cancelled again.
    void cancelPanels() {
        answerKind(appkit::ModalKind::OpenPanel, {appkit::Response::Cancel, {}, {}});
        answerKind(appkit::ModalKind::SavePanel, {appkit::Response::Cancel, {}, {}});
    }
    // The panels asked so far (the panel objects, while they live).
    const std::vector<appkit::SavePanel *> &panelsSeen() const { return panels_; }
    // The next tracked menus are left open (MenuAnswer::later) for the test to close.
    void deferMenus(bool defer = true) { deferMenus_ = defer; }
    // Called for each tracked menu before the answer (e.g. to observe the run-loop mode).
    std::function<void(appkit::Menu &)> onMenu;
    // Sees every modal request first (e.g. to type into an alert's accessory fields); an answer
    // it returns is used, nullopt falls through to the rules above.
    std::function<std::optional<appkit::ModalAnswer>(const appkit::ModalRequest &)> onRequest;

    const std::vector<Seen> &seen() const { return seen_; }
    const std::vector<std::string> &menusSeen() const { return menusSeen_; }

    std::optional<appkit::ModalAnswer> answer(const appkit::ModalRequest &r) override {
        seen_.push_back({r.kind, r.messageText, r.asSheet});
        if (r.panel) panels_.push_back(r.panel);
        if (onRequest)
            if (auto hooked = onRequest(r)) return hooked;
        if (auto it = byMessage_.find(r.messageText); it != byMessage_.end()) return it->second;
        if (auto it = buttonByMessage_.find(r.messageText); it != buttonByMessage_.end())
            for (size_t i = 0; i < r.buttonTitles.size(); ++i)
                if (r.buttonTitles[i] == it->second)
                    return appkit::ModalAnswer{appkit::Response::AlertFirstButton + long(i), {}, {}};
        if (auto it = byKind_.find(r.kind); it != byKind_.end()) return it->second;
        for (auto k : deferred_)
            if (k == r.kind) return std::nullopt;
        return appkit::ModalAnswer{appkit::Response::Cancel, {}, {}};
    }

    appkit::MenuAnswer trackMenu(appkit::Menu &menu) override {
        menusSeen_.push_back(menu.title());
        if (onMenu) onMenu(menu);
        if (deferMenus_) return appkit::MenuAnswer::later();
        if (!menuIndexChoices_.empty()) {
            int index = menuIndexChoices_.front();
            menuIndexChoices_.erase(menuIndexChoices_.begin());
            auto item = menu.itemAt(index);
            return item ? appkit::MenuAnswer::choose(item) : appkit::MenuAnswer::cancel();
        }
        if (menuChoices_.empty()) return appkit::MenuAnswer::cancel();
        std::string title = menuChoices_.front();
        menuChoices_.erase(menuChoices_.begin());
        auto item = menu.findItem(title);
        return item ? appkit::MenuAnswer::choose(item) : appkit::MenuAnswer::cancel();
    }

private:
    std::map<std::string, appkit::ModalAnswer> byMessage_;
    std::map<std::string, std::string> buttonByMessage_;
    std::map<appkit::ModalKind, appkit::ModalAnswer> byKind_;
    std::vector<appkit::ModalKind> deferred_;
    std::vector<std::string> menuChoices_;
    std::vector<int> menuIndexChoices_;
    std::vector<appkit::SavePanel *> panels_;
    bool deferMenus_ = false;
    std::vector<Seen> seen_;
    std::vector<std::string> menusSeen_;
};

// Installs a fresh ScriptedResponder for the scope and resets the application around it.
class AppKitScope {
public:
    AppKitScope() : responder(std::make_shared<ScriptedResponder>()) {
        appkit::Application::shared().resetForTesting();
        appkit::Application::shared().setModalResponder(responder);
    }
    ~AppKitScope() { appkit::Application::shared().resetForTesting(); }
    std::shared_ptr<ScriptedResponder> responder;
};

// A status-bar image as a tray shows it: a black dot of size x size points, a template image.
inline std::shared_ptr<appkit::Image> dotTemplateImage(double size = 18) {
    auto image = appkit::Image::withSize({size, size}, false, [](const appkit::Rect &r) {
        appkit::GraphicsContext::current()->setFillColor(appkit::Color::black());
        appkit::GraphicsContext::current()->fillOval(r);
        return true;
    });
    image->setTemplate(true);
    return image;
}

// Clicks a control as the user would (nothing happens when it is disabled).
inline bool click(appkit::Control &control) { return control.performClick(); }

// Sends a key-down through the application to window (the key window when null).
inline void pressKey(const std::string &characters, unsigned modifiers = 0,
                     std::shared_ptr<appkit::Window> window = nullptr, unsigned short keyCode = 0) {
    appkit::Application::shared().sendEvent(
        appkit::Event::key(appkit::EventType::KeyDown, characters, keyCode, modifiers, std::move(window)));
}

// The field being edited in window (the key window when null), or nullptr.
inline std::shared_ptr<appkit::TextField> focusedField(std::shared_ptr<appkit::Window> window = nullptr) {
    if (!window) window = appkit::Application::shared().keyWindow();
    if (!window) return nullptr;
    auto editor = std::dynamic_pointer_cast<appkit::FieldEditor>(window->firstResponder());
    return editor ? editor->editedField() : nullptr;
}

// Focuses field in its window (editing starts; its text is all selected). False when it cannot.
inline bool focus(appkit::TextField &field) {
    auto window = field.window();
    if (!window) return false;
    if (!field.isBeingEdited()) window->makeFirstResponder(field.sharedAs<appkit::Responder>());
    return field.isBeingEdited();
}

// Types text one character (code point) per key-down into the focused field or text view of the
// key window, as the user would.
inline void typeText(const std::string &text, std::shared_ptr<appkit::Window> window = nullptr) {
    if (!window) window = appkit::Application::shared().keyWindow();
    for (size_t i = 0; i < text.size();) {
        size_t n = 1;
        while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
        pressKey(text.substr(i, n), 0, window);
        i += n;
    }
}

// Focuses field (when it is not already edited), puts the caret at the end and types text.
inline bool typeText(appkit::TextField &field, const std::string &text) {
    if (!focus(field)) return false;
    auto editor = field.currentEditor();
    editor->setSelectedRange({editor->length(), 0});
    typeText(text, field.window());
    return true;
}

// Replaces the whole text of field as if the user selected all and typed text.
inline bool replaceText(appkit::TextField &field, const std::string &text) {
    if (!focus(field)) return false;
    field.currentEditor()->selectAll();
    if (text.empty())
        pressKey(appkit::Key::Delete, 0, field.window());
    else
        typeText(text, field.window());
    return true;
}

// Presses Tab (Shift-Tab with backwards), Return or Escape in the key window (in field first
// when given: it is focused).
inline void pressTab(bool backwards = false, std::shared_ptr<appkit::Window> window = nullptr) {
    pressKey(appkit::Key::Tab, backwards ? appkit::Modifier::Shift : 0, std::move(window), appkit::KeyCode::Tab);
}
inline void pressReturn(std::shared_ptr<appkit::Window> window = nullptr) {
    pressKey(appkit::Key::Return, 0, std::move(window), appkit::KeyCode::Return);
}
inline void pressEscape(std::shared_ptr<appkit::Window> window = nullptr) {
    pressKey(appkit::Key::Escape, 0, std::move(window), appkit::KeyCode::Escape);
}
inline void pressTab(appkit::TextField &field, bool backwards = false) {
    focus(field);
    pressTab(backwards, field.window());
}
inline void pressReturn(appkit::TextField &field) {
    focus(field);
    pressReturn(field.window());
}
inline void pressEscape(appkit::TextField &field) {
    focus(field);
    pressEscape(field.window());
}

// Clicks at a point of window's content (window coordinates).
inline void clickAt(const std::shared_ptr<appkit::Window> &window, appkit::Point p, int clickCount = 1) {
    appkit::Application::shared().sendEvent(appkit::Event::mouse(appkit::EventType::LeftMouseDown, p, window, clickCount));
    appkit::Application::shared().sendEvent(appkit::Event::mouse(appkit::EventType::LeftMouseUp, p, window, clickCount));
}

// Presses the left button at from, drags through each point of path and releases at the last one
// (from when path is empty), all in screen coordinates (y upward), through window as the mouse
// would: the view under from takes the press, and the drags and the release follow it.
inline void dragMouse(const std::shared_ptr<appkit::Window> &window, appkit::Point from, const std::vector<appkit::Point> &path,
                      unsigned modifiers = 0) {
    auto send = [&](appkit::EventType type, appkit::Point screen) {
        appkit::setMouseLocation(screen);
        appkit::Application::shared().sendEvent(
            appkit::Event::mouse(type, window->convertPointFromScreen(screen), window, 1, modifiers));
    };
    send(appkit::EventType::LeftMouseDown, from);
    for (const auto &p : path) send(appkit::EventType::LeftMouseDragged, p);
    send(appkit::EventType::LeftMouseUp, path.empty() ? from : path.back());
}

// Drags pasteboard from elsewhere onto view, dropping it at point (view coordinates; the middle
// of its bounds when not given).
inline appkit::ViewDropResult dragOnto(appkit::View &view, const std::shared_ptr<appkit::Pasteboard> &pasteboard,
                                       std::optional<appkit::Point> point = std::nullopt,
                                       unsigned sourceMask = appkit::DragOperation::Every) {
    appkit::Rect b = view.bounds();
    return appkit::dropPasteboardOnView(view, pasteboard, point.value_or(appkit::Point{b.midX(), b.midY()}), sourceMask);
}

// Moves the pointer to point of window's content (window coordinates), as the mouse would:
// tracking areas entered or left hear of it.
inline void moveMouse(const std::shared_ptr<appkit::Window> &window, appkit::Point p) {
    appkit::Application::shared().sendEvent(appkit::Event::mouse(appkit::EventType::MouseMoved, p, window, 0));
}

// Moves the pointer over the middle of view's visible part (false when view has no window).
inline bool hover(appkit::View &view) {
    auto window = view.window();
    if (!window) return false;
    appkit::Rect v = view.visibleRect();
    moveMouse(window, view.convertPointTo({v.midX(), v.midY()}, nullptr));
    return true;
}

// Clicks the middle of the header of table's column with identifier, through its window as the
// mouse would (false when the table has no header in a window or no such visible column).
inline bool clickColumnHeader(appkit::TableView &table, const std::string &identifier) {
    auto header = table.headerView();
    auto window = header ? header->window() : nullptr;
    appkit::Rect r = header ? header->headerRectOfColumn(table.columnWithIdentifier(identifier)) : appkit::Rect{};
    if (!window || r.isEmpty()) return false;
    clickAt(window, header->convertPointTo({r.midX(), r.midY()}, nullptr));
    return true;
}

// Drags one row onto another position of the same table.
inline appkit::DragResult dragRow(appkit::TableView &table, int from, int to,
                                  appkit::DropOperation op = appkit::DropOperation::Above) {
    return table.dragRows({from}, to, op);
}

// Right-clicks the middle of table's row through its window, as the mouse would, and picks the
// item titled title in the context menu (returns whether a menu opened and the item was chosen).
inline bool rightClickRowAndPick(appkit::TableView &table, int row, ScriptedResponder &responder, const std::string &title) {
    auto window = table.window();
    auto menu = table.menu();
    appkit::Rect r = table.rectOfRow(row);
    if (!window || !menu || r.isEmpty()) return false;
    responder.chooseMenuItems({title});
    const int before = menu->openCount();
    appkit::Application::shared().sendEvent(
        appkit::Event::mouse(appkit::EventType::RightMouseDown, table.convertPointTo({r.midX(), r.midY()}, nullptr), window, 1));
    return menu->openCount() > before;
}

// Opens a status item's menu and picks the item titled title (returns whether it was chosen).
inline bool openMenuAndPick(appkit::StatusItem &item, ScriptedResponder &responder, const std::string &title) {
    responder.chooseMenuItems({title});
    auto menu = item.menu();
    int before = menu ? menu->openCount() : 0;
    item.click();
    return menu && menu->openCount() > before;
}

// Clicks a pop-up button and picks the item titled title in its menu, as the user would (the
// scope's responder answers the tracking). Returns whether an item was chosen.
inline bool choosePopUpItem(appkit::PopUpButton &popUp, ScriptedResponder &responder, const std::string &title) {
    responder.chooseMenuItems({title});
    return popUp.performClick();
}
inline bool choosePopUpItem(appkit::PopUpButton &popUp, ScriptedResponder &responder, int index) {
    responder.chooseMenuItemAt(index);
    return popUp.performClick();
}

// Shows popover below view's bounds.
inline bool showPopover(appkit::Popover &popover, const std::shared_ptr<appkit::View> &view,
                        appkit::RectEdge edge = appkit::RectEdge::MinY) {
    return popover.showRelativeTo(view->bounds(), view, edge);
}
// A click outside every popover, in window (null: outside the application); returns how many closed.
inline int clickOutsidePopovers(const std::shared_ptr<appkit::Window> &window = nullptr) {
    return appkit::Popover::clickOutside(window);
}
// Closes every shown popover as its close button would (performClose).
inline void closeAllPopovers() {
    for (auto &p : appkit::Popover::shownPopovers()) p->performClose();
}

// Switches the system appearance (windows and views are told).
inline void setDarkAppearance(bool dark) {
    appkit::Application::shared().setSystemAppearance(dark ? appkit::Appearance::darkAqua() : appkit::Appearance::aqua());
}

// Runs the main run loop until pred holds or seconds pass.
inline bool pump(const std::function<bool()> &pred, double seconds = 2) {
    return foundation::RunLoop::main().runUntil(pred, seconds);
}
// Runs whatever is queued on the main queue now.
inline void pumpOnce() {
    while (foundation::RunLoop::main().runOnce()) {
    }
}

// The window's view tree as indented text.
inline std::string dump(const appkit::Window &window) {
    return window.contentView() ? appkit::dumpViewTree(*window.contentView()) : std::string("(no content view)\n");
}

}  // namespace appkit_test
