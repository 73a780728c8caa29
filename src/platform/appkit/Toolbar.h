#pragma once
// Window toolbars and their items (identifiers, labels, images, views, actions).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/Control.h"
#include "platform/appkit/Image.h"

namespace appkit {

class Window;

class Toolbar;

inline constexpr const char *kToolbarFlexibleSpaceItemIdentifier = "NSToolbarFlexibleSpaceItem";
inline constexpr const char *kToolbarSpaceItemIdentifier = "NSToolbarSpaceItem";
inline constexpr const char *kToolbarToggleSidebarItemIdentifier = "NSToolbarToggleSidebarItem";

enum class ToolbarDisplayMode { Default, IconAndLabel, IconOnly, LabelOnly };
enum class ToolbarSizeMode { Default, Regular, Small };

class ToolbarItem : public Object {
public:
    explicit ToolbarItem(std::string identifier) : itemIdentifier_(std::move(identifier)) {}
    static std::shared_ptr<ToolbarItem> make(const std::string &identifier) { return std::make_shared<ToolbarItem>(identifier); }
    const std::string &itemIdentifier() const { return itemIdentifier_; }
    APPKIT_PROPERTY(std::string, label, setLabel)
    APPKIT_PROPERTY(std::string, paletteLabel, setPaletteLabel)
    // Labels the item may show over time: it is as wide as the widest of them and its label.
    APPKIT_PROPERTY(std::vector<std::string>, possibleLabels, setPossibleLabels)
    APPKIT_PROPERTY(std::string, toolTip, setToolTip)
    APPKIT_PROPERTY(std::shared_ptr<Image>, image, setImage)
    APPKIT_PROPERTY(std::shared_ptr<View>, view, setView)
    APPKIT_PROPERTY(Action, action, setAction)
    APPKIT_PROPERTY_EX(bool, enabled_, isEnabled, setEnabled, "enabled", true)
    APPKIT_PROPERTY_EX(bool, bordered_, isBordered, setBordered, "bordered", false)
    APPKIT_PROPERTY(int, visibilityPriority, setVisibilityPriority, 0)
    APPKIT_PROPERTY(long, tag, setTag, 0)
public:
    std::shared_ptr<Responder> target() const { return target_.lock(); }
    void setTarget(std::weak_ptr<Responder> target) { target_ = std::move(target); }
    std::shared_ptr<Toolbar> toolbar() const { return toolbar_.lock(); }
    // Sends the item's action (does nothing when disabled); returns whether it ran.
    bool performAction();
    // Updates the enabled state: the validator when set, else the target (or the responder that
    // would take the action) when it is a ToolbarItemValidation. Subclasses may override.
    virtual void validate();
    // A validation hook for this item alone (returns the enabled state).
    void setValidator(std::function<bool(ToolbarItem &)> validator) { validator_ = std::move(validator); }
    APPKIT_PROPERTY(bool, autovalidates, setAutovalidates, true)
public:

private:
    friend class Toolbar;
    std::string itemIdentifier_;
    std::weak_ptr<Responder> target_;
    std::weak_ptr<Toolbar> toolbar_;
    std::function<bool(ToolbarItem &)> validator_;
};

// Implemented by targets that decide whether toolbar items are enabled.
class ToolbarItemValidation {
public:
    virtual ~ToolbarItemValidation() = default;
    virtual bool validateToolbarItem(ToolbarItem &item) = 0;
};

class ToolbarDelegate {
public:
    virtual ~ToolbarDelegate() = default;
    virtual std::shared_ptr<ToolbarItem> itemForItemIdentifier(Toolbar &toolbar, const std::string &identifier, bool willBeInserted) = 0;
    virtual std::vector<std::string> defaultItemIdentifiers(Toolbar &toolbar) = 0;
    virtual std::vector<std::string> allowedItemIdentifiers(Toolbar &toolbar) { return defaultItemIdentifiers(toolbar); }
    // Items that stay marked once clicked (tabs); the selected one is drawn marked.
    virtual std::vector<std::string> selectableItemIdentifiers(Toolbar &toolbar) { return {}; }
};

// Where the items of a toolbar go in its band (band coordinates: top-left origin, y down).
struct ToolbarLayout {
    struct Placed {
        std::shared_ptr<ToolbarItem> item;
        Rect frame;
    };
    std::vector<Placed> shown;
    // Items that do not fit; they are offered by the overflow button's menu.
    std::vector<std::shared_ptr<ToolbarItem>> overflow;
    Rect overflowButton;  // empty when everything fits
};

class Toolbar : public Object {
public:
    explicit Toolbar(std::string identifier = {}) : identifier_(std::move(identifier)) {}
    const std::string &identifier() const { return identifier_; }
    std::shared_ptr<ToolbarDelegate> delegate() const { return delegate_.lock(); }
    // Sets the delegate and builds the default items from it.
    void setDelegate(std::weak_ptr<ToolbarDelegate> delegate);
    const std::vector<std::shared_ptr<ToolbarItem>> &items() const { return items_; }
    // Inserts the delegate's item for identifier (standard spaces are made here).
    void insertItemWithItemIdentifier(const std::string &identifier, int index);
    void removeItemAt(int index);
    std::shared_ptr<ToolbarItem> itemWithIdentifier(const std::string &identifier) const;
    // The items shown (all of them while the toolbar is visible, headless).
    std::vector<std::shared_ptr<ToolbarItem>> visibleItems() const;
    // Validates every visible item that autovalidates (the framework does this after events).
    void validateVisibleItems();
    APPKIT_PROPERTY(ToolbarDisplayMode, displayMode, setDisplayMode, ToolbarDisplayMode::Default)
    APPKIT_PROPERTY_EX(bool, visible_, isVisible, setVisible, "visible", true)
    APPKIT_PROPERTY(bool, allowsUserCustomization, setAllowsUserCustomization, false)
    APPKIT_PROPERTY(bool, autosavesConfiguration, setAutosavesConfiguration, false)
    APPKIT_PROPERTY(std::string, selectedItemIdentifier, setSelectedItemIdentifier)
    APPKIT_PROPERTY(bool, showsBaselineSeparator, setShowsBaselineSeparator, true)
    APPKIT_PROPERTY(ToolbarSizeMode, sizeMode, setSizeMode, ToolbarSizeMode::Default)
    // The toolbar's name for screen readers.
    APPKIT_PROPERTY(std::string, accessibilityLabel, setAccessibilityLabel)
public:
    // Whether the delegate names item as selectable.
    bool isSelectable(const ToolbarItem &item);
    // The height of the band the toolbar takes under the title bar.
    double height() const;
    // The side of an item's image.
    double imageSide() const;
    // The font of item labels, and the gap between an item's image and its label.
    static Font labelFont() { return Font::systemFont(11); }
    static constexpr double kImageLabelGap = 2;
    // Places the items in a band width wide: fixed items from the left, flexible spaces share
    // what is left; when the items do not fit, those of the lowest visibility priority (the
    // last first among equals) go to the overflow menu.
    ToolbarLayout layout(double width) const;
    // The mouse in the band of a window width wide (band coordinates). A press marks the item
    // under it; the release over the same item selects it (when selectable) and sends its
    // action; a click on the overflow button opens the menu of the items that do not fit.
    // The overflow menu opens below its button on the screen of window (the band's window).
    void mouseDown(Point point, double width);
    void mouseUp(Point point, double width, const Window *window = nullptr);
    // The item the mouse went down on and has not come up yet (drawn pressed).
    const std::string &pressedItemIdentifier() const { return pressed_; }
    // A press, drag or release at point of the band (as mouseDown) on an item that holds a view
    // (a search field, a segmented control): the view under it takes the event, the drags and
    // the release going to the view that took the press. Returns whether a view took it.
    bool sendToItemView(const Event &event, Point point, double width);

    // Selects item when it is selectable, then sends its action (a click on it, or a press through
    // the accessibility bus).
    void clickItem(const std::shared_ptr<ToolbarItem> &item);

private:
    // Where point of the band is in the space view's frame is in, for item placed at placed.
    static Point pointForItemView(const Rect &placed, const View &view, Point point);
    std::weak_ptr<View> pressedView_;
    std::weak_ptr<ToolbarItem> pressedViewItem_;
    std::string pressed_;
    bool overflowPressed_ = false;

    std::string identifier_;
    std::weak_ptr<ToolbarDelegate> delegate_;
    std::vector<std::shared_ptr<ToolbarItem>> items_;
};

}  // namespace appkit
