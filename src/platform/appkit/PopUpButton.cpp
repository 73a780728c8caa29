/*
 * Runs a button whose title and item check marks follow a choice in a menu. Edits to the items and
 * selections made through the button end in synchronizeTitleAndSelectedItem, which derives the
 * title from the menu again. The selection is a weak reference checked against the menu on each
 * read, so removing items needs no separate repair. User choices, tracked or by index, meet in
 * applyChoice, which records the item before it sends an action; programmatic selection stops
 * short of that.
 */
#include "platform/appkit/PopUpButton.h"

#include <algorithm>

namespace appkit {

// The menu has to exist before anything asks for items, since itemArray() dereferences it. The
// title is set through Button because this class's own setTitle would add an item with an empty
// title.
PopUpButton::PopUpButton(Rect frame, bool pullsDown) : Button(frame), pullsDown_(pullsDown) {
    View::setMenu(Menu::make());
    Button::setTitle("");
}

std::shared_ptr<PopUpButton> PopUpButton::withTitles(const std::vector<std::string> &titles, Action action) {
    auto p = make();
    p->addItemsWithTitles(titles);
    p->setAction(std::move(action));
    return p;
}

void PopUpButton::setPullsDown(bool pullsDown) {
    pullsDown_ = pullsDown;
    propertyDidChange("pullsDown");
    synchronizeTitleAndSelectedItem();
}

// A null menu is replaced by an empty one to keep itemMenu() non-null. The stored selection isn't
// touched: it holds if the item is in the new menu, otherwise the first item takes over.
void PopUpButton::setItemMenu(std::shared_ptr<Menu> menu) {
    View::setMenu(menu ? std::move(menu) : Menu::make());
    synchronizeTitleAndSelectedItem();
}

std::vector<std::string> PopUpButton::itemTitles() const {
    std::vector<std::string> out;
    for (auto &i : itemArray()) out.push_back(i->title());
    return out;
}

// Titles stay unique among items added this way, and a repeated title moves to the end: adding
// "A", "B", "A" leaves "B", "A".
std::shared_ptr<MenuItem> PopUpButton::addItemWithTitle(const std::string &title) {
    removeItemWithTitle(title);
    auto item = itemMenu()->addItemWithTitle(title);
    item->setKeyEquivalentModifierMask(0);
    synchronizeTitleAndSelectedItem();
    return item;
}

void PopUpButton::addItemsWithTitles(const std::vector<std::string> &titles) {
    for (auto &t : titles) addItemWithTitle(t);
}

// The index applies after an item of the same title has been removed: inserting "A" at 1 into "A",
// "B", "C" gives "B", "A", "C".
std::shared_ptr<MenuItem> PopUpButton::insertItemWithTitle(const std::string &title, int index) {
    removeItemWithTitle(title);
    auto item = MenuItem::make(title);
    item->setKeyEquivalentModifierMask(0);
    itemMenu()->insertItem(item, index);
    synchronizeTitleAndSelectedItem();
    return item;
}

void PopUpButton::removeItemWithTitle(const std::string &title) {
    int i = indexOfItemWithTitle(title);
    if (i >= 0) removeItemAtIndex(i);
}

void PopUpButton::removeItemAtIndex(int index) {
    itemMenu()->removeItemAt(index);
    synchronizeTitleAndSelectedItem();
}

void PopUpButton::removeAllItems() {
    itemMenu()->removeAllItems();
    // Forgets the item outright, so one that is still held elsewhere and added back later doesn't
    // become selected again.
    selected_.reset();
    synchronizeTitleAndSelectedItem();
}

std::string PopUpButton::itemTitleAtIndex(int index) const {
    auto i = itemAtIndex(index);
    return i ? i->title() : std::string();
}

std::shared_ptr<MenuItem> PopUpButton::lastItem() const {
    auto &items = itemArray();
    return items.empty() ? nullptr : items.back();
}

int PopUpButton::indexOfItemMatching(const std::function<bool(const MenuItem &)> &match) const {
    auto &items = itemArray();
    for (size_t i = 0; i < items.size(); ++i)
        if (match(*items[i])) return int(i);
    return -1;
}

std::shared_ptr<MenuItem> PopUpButton::selectedItem() const {
    auto s = selected_.lock();
    // The weak pointer can still lock when someone else holds a removed item, so membership in the
    // menu is tested as well.
    if (s && indexOfItem(s.get()) >= 0) return s;
    // A pop-up whose selection left the menu (or was never made) shows its first item.
    auto &items = itemArray();
    return items.empty() ? nullptr : items.front();
}

int PopUpButton::indexOfSelectedItem() const {
    auto s = selectedItem();
    return s ? indexOfItem(s.get()) : -1;
}

std::string PopUpButton::titleOfSelectedItem() const {
    auto s = selectedItem();
    return s ? s->title() : std::string();
}

// Gives -1 when there are no items, which can't be told apart from an item whose tag is -1.
long PopUpButton::selectedTag() const {
    auto s = selectedItem();
    return s ? s->tag() : -1;
}

void PopUpButton::selectItem(const std::shared_ptr<MenuItem> &item) {
    // An item from another menu is ignored. Null is let through and clears the stored choice,
    // after which selectedItem() falls back to the first item.
    if (item && indexOfItem(item.get()) < 0) return;
    // Turns the old item off here because it may have left the menu, where the loop in
    // synchronizeTitleAndSelectedItem would not reach it.
    if (altersStateOfSelectedItem() && !pullsDown_)
        if (auto old = selected_.lock(); old && old != item) old->setState(ControlStateValue::Off);
    selected_ = item;
    propertyDidChange("selectedItem");
    synchronizeTitleAndSelectedItem();
}

bool PopUpButton::selectItemWithTitle(const std::string &title) {
    int i = indexOfItemWithTitle(title);
    if (i < 0) return false;
    selectItemAtIndex(i);
    return true;
}

bool PopUpButton::selectItemWithTag(long tag) {
    int i = indexOfItemWithTag(tag);
    if (i < 0) return false;
    selectItemAtIndex(i);
    return true;
}

void PopUpButton::setTitle(std::string title) {
    // A pull-down's title is item 0's title, so the item is renamed, or created when the menu is
    // empty, and the button's text follows from it.
    if (pullsDown_) {
        if (auto first = itemAtIndex(0))
            first->setTitle(title);
        else
            itemMenu()->addItemWithTitle(title)->setKeyEquivalentModifierMask(0);
        synchronizeTitleAndSelectedItem();
        return;
    }
    if (!selectItemWithTitle(title)) {
        addItemWithTitle(title);
        selectItemWithTitle(title);
    }
}

// Brings the button's text and the item states in line with the menu; an empty menu gives an empty
// title. A pull-down's item states are left alone.
void PopUpButton::synchronizeTitleAndSelectedItem() {
    std::string shown;
    if (pullsDown_) {
        if (auto first = itemAtIndex(0)) shown = first->displayTitle();
    } else if (auto s = selectedItem()) {
        shown = s->displayTitle();
        if (altersStateOfSelectedItem()) {
            // States are written just where they differ, and of the other items those that are On
            // are turned off.
            for (auto &i : itemArray())
                if (i != s && i->state() == ControlStateValue::On) i->setState(ControlStateValue::Off);
            if (s->state() != ControlStateValue::On) s->setState(ControlStateValue::On);
        }
    }
    // Calls Button's version on purpose: the override selects an item, which would lead back into
    // this method.
    if (shown != title()) Button::setTitle(shown);
}

// Expects a non-null item. The local reference keeps the button alive if its action drops the last
// other one. The selection is stored first so that the action can read it.
void PopUpButton::applyChoice(const std::shared_ptr<MenuItem> &item) {
    auto keep = sharedAs<PopUpButton>();
    if (pullsDown_) {
        selected_ = item;  // what the action reads; the title stays item 0's
        propertyDidChange("selectedItem");
    } else {
        selectItem(item);
    }
    if (!item->action().empty())
        item->performAction();
    else
        sendAction();
}

namespace {
// Where a menu popped up from button goes (its top-left, in the button's coordinates): a
// pull-down below the button, a pop-up with row's item over the button, so the chosen item is
// under the pointer. The rows as the menu measures them (Menu::size): 22 points, separators 11,
// a 5-point margin at the top.
Point menuLocationOver(const View &button, const Menu &menu, const std::shared_ptr<MenuItem> &row) {
    const Rect b = button.bounds();
    // The sign of a downward step lets the row arithmetic below serve both flipped and unflipped
    // buttons.
    const double top = button.isFlipped() ? b.minY() : b.maxY(), down = button.isFlipped() ? 1 : -1;
    if (!row) return {b.minX(), top - down * b.height()};
    double offset = 5, height = 22;
    // Adds up the heights of the rows above the chosen one and leaves its own height in height.
    // With one plain row and a separator above it, offset is 5 + 22 + 11 = 38.
    for (auto &item : menu.visibleItems()) {
        height = item->isSeparatorItem() ? 11 : item->view() ? item->view()->frame().height() : 22;
        if (item == row) break;
        offset += height;
    }
    // The row's middle on the button's middle.
    const double rowTop = top + down * (b.height() - height) / 2;
    // For a flipped button 26 points high with its top at 0 and the third plain row chosen, offset
    // is 5 + 44 = 49 and rowTop is (26 - 22) / 2 = 2, so the menu starts at -47 and that row lands
    // at 2.
    return {b.minX(), rowTop - down * offset};
}
}  // namespace

bool PopUpButton::performClick() {
    if (!isEnabled() || isHiddenOrHasHiddenAncestor()) return false;
    auto keep = sharedAs<PopUpButton>();
    auto menu = itemMenu();
    // A pull-down's first item is its title, not a row of the open menu.
    auto titleItem = pullsDown_ ? itemAtIndex(0) : nullptr;
    const bool titleWasHidden = titleItem && titleItem->isHidden();
    // The hidden flag and the minimum width are changed just for the tracking. Both are put back
    // before the result is looked at, so a dismissed menu is restored too and an action sees the
    // menu as it was.
    if (titleItem) titleItem->setHidden(true);
    auto positioning = pullsDown_ ? nullptr : selectedItem();
    // The list is at least as wide as the button.
    const double minimumWidth = menu->minimumWidth();
    menu->setMinimumWidth(std::max(minimumWidth, bounds().width()));
    auto chosen = menu->track(positioning, menuLocationOver(*this, *menu, positioning), this);
    menu->setMinimumWidth(minimumWidth);
    if (titleItem) titleItem->setHidden(titleWasHidden);
    if (!chosen) return false;
    // A choice in a submenu is the submenu item's own business.
    if (indexOfItem(chosen.get()) < 0) {
        chosen->performAction();
        return true;
    }
    applyChoice(chosen);
    return true;
}

bool PopUpButton::chooseItemAt(int index) {
    auto item = itemAtIndex(index);
    // No menu is opened on this path, so the item's state is checked here. The null test must
    // precede the calls on item.
    if (!isEnabled() || !item || !item->isEnabled() || item->isHidden() || item->isSeparatorItem()) return false;
    applyChoice(item);
    return true;
}

// A disabled pull-down with three items and the title "Add" gives: pullDown title="Add" items=3
// disabled.
std::string PopUpButton::dumpAttributes() const {
    std::string s = std::string(pullsDown_ ? "pullDown " : "") + "title=\"" + title() + "\" items=" + std::to_string(numberOfItems());
    if (!isEnabled()) s += " disabled";
    return s;
}

}  // namespace appkit
