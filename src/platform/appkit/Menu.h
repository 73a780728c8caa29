#pragma once
// Menus and menu items. Popping a menu up tracks it: the main run loop runs in event-tracking
// mode until the application's modal responder chooses an item or cancels.

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/AttributedString.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/Control.h"
#include "platform/appkit/Event.h"
#include "platform/appkit/Image.h"

namespace appkit {

class Menu;
class MenuItem;

// Posted on the main thread when a menu starts and stops tracking; object the menu.
inline constexpr const char *MenuDidBeginTrackingNotification = "NSMenuDidBeginTrackingNotification";
inline constexpr const char *MenuDidEndTrackingNotification = "NSMenuDidEndTrackingNotification";
class View;

// Every method is optional.
class MenuDelegate {
public:
    virtual ~MenuDelegate() = default;
    // Called before the menu opens, so the delegate can rebuild the items.
    virtual void menuNeedsUpdate(Menu &menu) {}
    virtual void menuWillOpen(Menu &menu) {}
    virtual void menuDidClose(Menu &menu) {}
    virtual void willHighlightItem(Menu &menu, MenuItem *item) {}
};

class MenuItem : public Object {
public:
    MenuItem() = default;
    // An item; key equivalents default to Command as modifier.
    static std::shared_ptr<MenuItem> make(const std::string &title, Action action = {}, const std::string &keyEquivalent = {});
    static std::shared_ptr<MenuItem> separator();

    APPKIT_PROPERTY(std::string, title, setTitle)
    APPKIT_PROPERTY(std::optional<AttributedString>, attributedTitle, setAttributedTitle)
    APPKIT_PROPERTY(Action, action, setAction)
    APPKIT_PROPERTY(long, tag, setTag, 0)
    APPKIT_PROPERTY(std::any, representedObject, setRepresentedObject)
    APPKIT_PROPERTY(std::string, keyEquivalent, setKeyEquivalent)
    APPKIT_PROPERTY(unsigned, keyEquivalentModifierMask, setKeyEquivalentModifierMask, Modifier::Command)
    APPKIT_PROPERTY(ControlStateValue, state, setState, ControlStateValue::Off)
    APPKIT_PROPERTY_EX(bool, enabled_, isEnabled, setEnabled, "enabled", true)
    APPKIT_PROPERTY_EX(bool, hidden_, isHidden, setHidden, "hidden", false)
    APPKIT_PROPERTY(int, indentationLevel, setIndentationLevel, 0)
    APPKIT_PROPERTY(std::shared_ptr<Image>, image, setImage)
    APPKIT_PROPERTY(std::shared_ptr<Image>, onStateImage, setOnStateImage)
    APPKIT_PROPERTY(std::shared_ptr<Image>, offStateImage, setOffStateImage)
    APPKIT_PROPERTY(std::shared_ptr<Image>, mixedStateImage, setMixedStateImage)
    APPKIT_PROPERTY(std::shared_ptr<View>, view, setView)
    APPKIT_PROPERTY_EX(bool, alternate_, isAlternate, setAlternate, "alternate", false)
    APPKIT_PROPERTY(std::string, toolTip, setToolTip)
    APPKIT_PROPERTY(std::string, identifier, setIdentifier)
public:
    std::shared_ptr<Responder> target() const { return target_.lock(); }
    void setTarget(std::weak_ptr<Responder> target);
    bool isSeparatorItem() const { return separator_; }
    std::shared_ptr<Menu> submenu() const { return submenu_; }
    void setSubmenu(std::shared_ptr<Menu> submenu);
    bool hasSubmenu() const { return submenu_ != nullptr; }
    std::shared_ptr<Menu> menu() const { return menu_.lock(); }
    bool isHighlighted() const;
    // The title with its attributed form's text when one is set.
    std::string displayTitle() const;
    // What a row shows of the title in font, in order: runs of text and the images of the
    // attributed title's attachments, each with its width.
    struct TitlePiece {
        std::string text;
        std::shared_ptr<TextAttachment> attachment;
        double width = 0;
    };
    std::vector<TitlePiece> titlePieces(const Font &font) const;
    // The key equivalent as a menu shows it on this desktop ("Ctrl+Shift+Z": Command is the Ctrl
    // key); empty without one.
    std::string keyEquivalentText() const;
    // Sends the item's action with the item as sender; returns whether something ran.
    bool performAction();
    // A new item with the same properties, target and a copy of the submenu (in no menu).
    std::shared_ptr<MenuItem> copy() const;

private:
    friend class Menu;
    std::weak_ptr<Responder> target_;
    std::shared_ptr<Menu> submenu_;
    std::weak_ptr<Menu> menu_;
    bool separator_ = false;
};

class Menu : public Object {
public:
    explicit Menu(std::string title = {}) : title_(std::move(title)) {}
    static std::shared_ptr<Menu> make(const std::string &title = {}) { return std::make_shared<Menu>(title); }

    APPKIT_PROPERTY(std::string, title, setTitle)
    APPKIT_PROPERTY(bool, autoenablesItems, setAutoenablesItems, true)
    APPKIT_PROPERTY(double, minimumWidth, setMinimumWidth, 0)
    APPKIT_PROPERTY(std::optional<Font>, font, setFont)
    APPKIT_PROPERTY(bool, showsStateColumn, setShowsStateColumn, true)
    APPKIT_PROPERTY(std::string, identifier, setIdentifier)
public:
    std::shared_ptr<MenuDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<MenuDelegate> delegate) { delegate_ = std::move(delegate); }
    std::shared_ptr<Menu> supermenu() const { return supermenu_.lock(); }

    const std::vector<std::shared_ptr<MenuItem>> &items() const { return items_; }
    int numberOfItems() const { return int(items_.size()); }
    void addItem(std::shared_ptr<MenuItem> item);
    std::shared_ptr<MenuItem> addItemWithTitle(const std::string &title, Action action = {}, const std::string &keyEquivalent = {});
    void insertItem(std::shared_ptr<MenuItem> item, int index);
    void removeItem(const std::shared_ptr<MenuItem> &item);
    void removeItemAt(int index);
    void removeAllItems();
    void setItems(std::vector<std::shared_ptr<MenuItem>> items);
    std::shared_ptr<MenuItem> itemAt(int index) const;
    std::shared_ptr<MenuItem> itemWithTitle(const std::string &title) const;
    std::shared_ptr<MenuItem> itemWithTag(long tag) const;
    int indexOfItem(const MenuItem *item) const;
    int indexOfItemWithTitle(const std::string &title) const;
    int indexOfItemWithTag(long tag) const;
    // The items as shown with modifierFlags held: hidden items left out, and an alternate item
    // (isAlternate) shown in place of the item before it when all of its key-equivalent
    // modifiers are held (Option for the usual alternates), else left out.
    std::vector<std::shared_ptr<MenuItem>> visibleItems(unsigned modifierFlags = 0) const;
    // Depth-first search through submenus for the first item whose title matches.
    std::shared_ptr<MenuItem> findItem(const std::string &title) const;
    // A new menu with the same properties and delegate and a copy of every item.
    std::shared_ptr<Menu> copy() const;

    // --- Tracking
    // Opens the menu (needs-update, will-open), tracks it until an item is chosen or tracking is
    // cancelled, closes it (did-close), then sends the chosen item's action. Returns whether an
    // item was chosen. While tracking, the main run loop runs in event-tracking mode.
    bool popUp(const std::shared_ptr<MenuItem> &positioningItem, Point location, View *inView);
    // The same tracking, but the chosen item (or nullptr) is returned instead of performed.
    std::shared_ptr<MenuItem> track(const std::shared_ptr<MenuItem> &positioningItem, Point location, View *inView);
    // A context menu for event in view (the same tracking).
    bool popUpContextMenu(const Event &event, const std::shared_ptr<View> &view);
    bool isTracking() const { return tracking_; }
    // Where the last popUp was asked to show (in the view's coordinates) and its view.
    Point lastPopUpLocation() const { return lastLocation_; }
    std::shared_ptr<View> lastPopUpView() const { return lastView_.lock(); }
    // Where the open menu shows, in screen coordinates, as the display that shows it reported;
    // empty while it is closed or shown nowhere (headless).
    Rect frameOnScreen() const { return frameOnScreen_; }
    // Called by the display that shows the open menu whenever it places or resizes it.
    void setFrameOnScreen(Rect frame) { frameOnScreen_ = frame; }
    // Closes a tracking menu without choosing.
    void cancelTracking();
    void cancelTrackingWithoutAnimation() { cancelTracking(); }
    // While tracking: chooses item index and closes; otherwise sends its action at once.
    void performActionForItem(int index);
    // Chooses item (of this menu or a submenu) while tracking; ignored otherwise.
    void chooseItem(const std::shared_ptr<MenuItem> &item);
    // Highlights item (nullptr: none), telling the delegate first.
    void highlightItem(const std::shared_ptr<MenuItem> &item);
    std::shared_ptr<MenuItem> highlightedItem() const { return highlighted_.lock(); }
    // While tracking: the item placed at the asked location (a pop-up button's chosen item).
    std::shared_ptr<MenuItem> positioningItem() const { return positioning_.lock(); }
    // Runs the first enabled item (submenus included) whose key equivalent matches and whose
    // action something performs; false when none did.
    bool performKeyEquivalent(const Event &event);
    // Asks the delegate to update the items (menuNeedsUpdate), as opening does.
    void update();
    // The size of the open menu from its visible items' titles in the menu's font (text
    // metrics): rows of 22 points, separators of 11, a 5-point margin above and below; the width
    // fits the widest title with room for the state column, image and key equivalent, and is at
    // least minimumWidth.
    Size size() const;
    // Where a plain row (no view of its own) puts its parts, x from the row's left edge, for a
    // menu width: the state column, the image, the title (its full width), the key equivalent
    // and the submenu arrow. size() and the display's painter share it, so a title the width
    // counted is never cut off.
    struct RowLayout {
        double stateX = 8, imageX = 0, titleX = 0, titleWidth = 0, keyX = 0, keyWidth = 0;
    };
    RowLayout rowLayout(const MenuItem &item, double menuWidth) const;
    // How many times the menu was opened (tests).
    int openCount() const { return openCount_; }
    // Real seconds a tracking menu waits for an answer before it cancels itself (default 30).
    static void setTrackingTimeout(double seconds);
    // The menu being tracked, if any.
    static std::shared_ptr<Menu> trackingMenu();

private:
    bool containsItem(const MenuItem *item) const;
    std::weak_ptr<MenuDelegate> delegate_;
    std::weak_ptr<Menu> supermenu_;
    std::vector<std::shared_ptr<MenuItem>> items_;
    std::weak_ptr<MenuItem> highlighted_, positioning_;
    bool tracking_ = false;
    std::shared_ptr<MenuItem> chosen_;
    Point lastLocation_;
    Rect frameOnScreen_;
    std::weak_ptr<View> lastView_;
    int openCount_ = 0;
    friend class MenuItem;
};

class StatusItem;

// The button of a status item.
class StatusBarButton : public Button {
public:
    using Button::Button;
    // Opens the item's menu when it has one, else sends the action.
    bool performClick() override;
    void mouseDown(const Event &e) override { performClick(); }

private:
    friend class StatusItem;
    friend class StatusBar;
    std::weak_ptr<StatusItem> item_;
};

namespace StatusItemLength {
inline constexpr double Variable = -1, Square = -2;
}

class StatusItem : public Object {
public:
    explicit StatusItem(double length);
    std::shared_ptr<StatusBarButton> button() const { return button_; }
    APPKIT_PROPERTY(std::shared_ptr<Menu>, menu, setMenu)
    APPKIT_PROPERTY_EX(bool, visible_, isVisible, setVisible, "visible", true)
    APPKIT_PROPERTY(double, length, setLength, StatusItemLength::Variable)
    APPKIT_PROPERTY(std::string, autosaveName, setAutosaveName)
public:
    // Clicks the button: pops up the menu when set, else the button's action.
    bool click();
    // The status-bar window the button sits in (at the top of the first screen).
    std::shared_ptr<Window> statusWindow() const { return window_; }

private:
    friend class StatusBar;
    std::shared_ptr<StatusBarButton> button_;
    std::shared_ptr<Window> window_;
};

class StatusBar {
public:
    static StatusBar &system();
    std::shared_ptr<StatusItem> statusItemWithLength(double length);
    void removeStatusItem(const std::shared_ptr<StatusItem> &item);
    const std::vector<std::shared_ptr<StatusItem>> &items() const { return items_; }
    double thickness() const { return 24; }
    // Tests: removes every item.
    void reset() { items_.clear(); }

private:
    std::vector<std::shared_ptr<StatusItem>> items_;
};

}  // namespace appkit
