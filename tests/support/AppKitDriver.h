#pragma once
// Test driver for the headless toolkit (header-only: tallowgate_test_support does not link the
// toolkit; suites that include this link it themselves). A scripted modal responder answers
// alerts, panels, sheets and menus; helpers click, press keys, choose, drag and pump.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/Alert.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/OutlineView.h"
#include "platform/appkit/TableView.h"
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
    // The next tracked menus are left open (MenuAnswer::later) for the test to close.
    void deferMenus(bool defer = true) { deferMenus_ = defer; }
    // Called for each tracked menu before the answer (e.g. to observe the run-loop mode).
    std::function<void(appkit::Menu &)> onMenu;

    const std::vector<Seen> &seen() const { return seen_; }
    const std::vector<std::string> &menusSeen() const { return menusSeen_; }

    std::optional<appkit::ModalAnswer> answer(const appkit::ModalRequest &r) override {
        seen_.push_back({r.kind, r.messageText, r.asSheet});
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

// Clicks a control as the user would (nothing happens when it is disabled).
inline bool click(appkit::Control &control) { return control.performClick(); }

// Sends a key-down through the application to window (the key window when null).
inline void pressKey(const std::string &characters, unsigned modifiers = 0,
                     std::shared_ptr<appkit::Window> window = nullptr, unsigned short keyCode = 0) {
    appkit::Application::shared().sendEvent(
        appkit::Event::key(appkit::EventType::KeyDown, characters, keyCode, modifiers, std::move(window)));
}

// Clicks at a point of window's content (window coordinates).
inline void clickAt(const std::shared_ptr<appkit::Window> &window, appkit::Point p, int clickCount = 1) {
    appkit::Application::shared().sendEvent(appkit::Event::mouse(appkit::EventType::LeftMouseDown, p, window, clickCount));
    appkit::Application::shared().sendEvent(appkit::Event::mouse(appkit::EventType::LeftMouseUp, p, window, clickCount));
}

// Drags one row onto another position of the same table.
inline appkit::DragResult dragRow(appkit::TableView &table, int from, int to,
                                  appkit::DropOperation op = appkit::DropOperation::Above) {
    return table.dragRows({from}, to, op);
}

// Opens a status item's menu and picks the item titled title (returns whether it was chosen).
inline bool openMenuAndPick(appkit::StatusItem &item, ScriptedResponder &responder, const std::string &title) {
    responder.chooseMenuItems({title});
    auto menu = item.menu();
    int before = menu ? menu->openCount() : 0;
    item.click();
    return menu && menu->openCount() > before;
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
