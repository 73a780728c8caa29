#pragma once
// Pop-up and pull-down buttons over a Menu of items.
//
// A pop-up shows its selected item; choosing an item (a click that tracks the menu, answered by
// the modal responder, or chooseItemAt) selects it and sends the item's own action when it has
// one, else the button's action. A pull-down shows item 0 as its title; a choice does not change
// what it shows, but selectedItem() is the chosen item while the action runs (as the framework
// reports it). Programmatic selection sends nothing.

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/Button.h"
#include "platform/appkit/Menu.h"

namespace appkit {

enum class PopUpArrowPosition { NoArrow, ArrowAtCenter, ArrowAtBottom };

class PopUpButton : public Button {
public:
    explicit PopUpButton(Rect frame = {}, bool pullsDown = false);
    static std::shared_ptr<PopUpButton> make(Rect frame = {}, bool pullsDown = false) { return std::make_shared<PopUpButton>(frame, pullsDown); }
    // A pop-up with items titled titles (the first selected) and an action.
    static std::shared_ptr<PopUpButton> withTitles(const std::vector<std::string> &titles, Action action = {});

    bool pullsDown() const { return pullsDown_; }
    void setPullsDown(bool pullsDown);
    APPKIT_PROPERTY(bool, autoenablesItems, setAutoenablesItems, true)
    APPKIT_PROPERTY(RectEdge, preferredEdge, setPreferredEdge, RectEdge::MaxY)
    // Whether the selected item's state is turned on (and the previous one's off).
    APPKIT_PROPERTY(bool, altersStateOfSelectedItem, setAltersStateOfSelectedItem, true)
    // NoArrow draws no arrow cap (the bezel and title stay).
    APPKIT_PROPERTY(PopUpArrowPosition, arrowPosition, setArrowPosition, PopUpArrowPosition::ArrowAtCenter)
public:
    // Draws the bezel in frame (the button's bounds, y down) with the drawing context current;
    // answers true when it drew its own, which replaces the standard bezel.
    virtual bool drawBezelWithFrame(const Rect &frame) { return false; }
    // The items' menu (never null; replacing it keeps the selection when the item is in the new one).
    std::shared_ptr<Menu> itemMenu() const { return View::menu(); }
    void setItemMenu(std::shared_ptr<Menu> menu);

    // --- Items
    const std::vector<std::shared_ptr<MenuItem>> &itemArray() const { return itemMenu()->items(); }
    int numberOfItems() const { return itemMenu()->numberOfItems(); }
    std::vector<std::string> itemTitles() const;
    // Adds an item (an existing item of that title is removed first, as the framework does).
    std::shared_ptr<MenuItem> addItemWithTitle(const std::string &title);
    void addItemsWithTitles(const std::vector<std::string> &titles);
    std::shared_ptr<MenuItem> insertItemWithTitle(const std::string &title, int index);
    void removeItemWithTitle(const std::string &title);
    void removeItemAtIndex(int index);
    void removeAllItems();
    std::shared_ptr<MenuItem> itemAtIndex(int index) const { return itemMenu()->itemAt(index); }
    std::shared_ptr<MenuItem> itemWithTitle(const std::string &title) const { return itemMenu()->itemWithTitle(title); }
    std::string itemTitleAtIndex(int index) const;
    std::shared_ptr<MenuItem> lastItem() const;
    int indexOfItem(const MenuItem *item) const { return itemMenu()->indexOfItem(item); }
    int indexOfItemWithTitle(const std::string &title) const { return itemMenu()->indexOfItemWithTitle(title); }
    int indexOfItemWithTag(long tag) const { return itemMenu()->indexOfItemWithTag(tag); }
    // The first item whose represented object satisfies match, or -1.
    int indexOfItemMatching(const std::function<bool(const MenuItem &)> &match) const;
    // The first item whose represented object holds a T equal to object, or -1 (a string literal
    // looks for a std::string).
    template <class T>
    int indexOfItemWithRepresentedObject(const T &object) const {
        return indexOfItemMatching([&](const MenuItem &item) {
            auto p = std::any_cast<T>(&item.representedObject());
            return p && *p == object;
        });
    }
    int indexOfItemWithRepresentedObject(const char *object) const { return indexOfItemWithRepresentedObject(std::string(object)); }

    // --- Selection (programmatic: no action)
    // The selected item; nullptr when there are no items.
    std::shared_ptr<MenuItem> selectedItem() const;
    int indexOfSelectedItem() const;
    std::string titleOfSelectedItem() const;
    long selectedTag() const;
    // Selects item (nullptr: none).
    void selectItem(const std::shared_ptr<MenuItem> &item);
    void selectItemAtIndex(int index) { selectItem(itemAtIndex(index)); }
    // Select the matching item; return false (selection unchanged) when none matches.
    bool selectItemWithTitle(const std::string &title);
    bool selectItemWithTag(long tag);
    template <class T>
    bool selectItemWithRepresentedObject(const T &object) {
        int i = indexOfItemWithRepresentedObject(object);
        if (i < 0) return false;
        selectItemAtIndex(i);
        return true;
    }
    // Sets the title: a pop-up selects the item of that title (adding one when there is none);
    // a pull-down renames item 0.
    void setTitle(std::string title) override;

    // --- User choice
    // Pops the menu up (tracked; the modal responder answers) and applies the choice. Returns
    // whether an item was chosen. Disabled buttons do nothing.
    bool performClick() override;
    void mouseDown(const Event &e) override { performClick(); }
    // Applies a user's choice of item index without tracking: selects it (pop-ups) and sends the
    // action. False for an index out of range, a disabled, hidden or separator item.
    bool chooseItemAt(int index);
    // Makes the menu's item titles and states match the selection and refreshes the title.
    void synchronizeTitleAndSelectedItem();
    std::string dumpAttributes() const override;
    // Wide enough for the longest item title and the arrows.
    Size intrinsicContentSize() const override;

private:
    void applyChoice(const std::shared_ptr<MenuItem> &item);
    bool pullsDown_;
    std::weak_ptr<MenuItem> selected_;
};

}  // namespace appkit
