/*
 * Builds menu trees, runs the modal tracking of an open menu, and computes the measures a display
 * needs to paint one. Menus own their items and items own their submenus, while links back up are
 * weak, so insertion and removal must keep both directions in step. popUp goes through track,
 * which spins the main run loop until chooseItem, cancelTracking or the timeout clears tracking_,
 * and performs the chosen item only after the menu has closed. One weak, process-wide record of
 * the tracking menu stops a second from opening. Status items reuse the same path from a button in
 * a small window.
 */
#include "platform/appkit/Menu.h"

#include "platform/appkit/Screen.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/NotificationCenter.h"

#include <algorithm>
#include <cmath>

#include "platform/appkit/Application.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/appkit/View.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/RunLoop.h"

namespace appkit {

namespace {
double &trackingTimeout() {
    static double t = 30;
    return t;
}
// Weak, so this record does not keep a menu alive.
std::weak_ptr<Menu> &currentTracking() {
    static std::weak_ptr<Menu> m;
    return m;
}
}  // namespace

// --- MenuItem

std::shared_ptr<MenuItem> MenuItem::make(const std::string &title, Action action, const std::string &keyEquivalent) {
    auto item = std::make_shared<MenuItem>();
    item->title_ = title;
    item->action_ = std::move(action);
    item->keyEquivalent_ = keyEquivalent;
    return item;
}

std::shared_ptr<MenuItem> MenuItem::separator() {
    auto item = std::make_shared<MenuItem>();
    item->separator_ = true;
    // Being disabled keeps a separator out of performKeyEquivalent and makes chooseItem reject it.
    item->enabled_ = false;
    return item;
}

void MenuItem::setTarget(std::weak_ptr<Responder> target) {
    target_ = std::move(target);
    propertyDidChange("target");
}

void MenuItem::setSubmenu(std::shared_ptr<Menu> submenu) {
    // The old submenu is detached first, so setting the same submenu again still ends with a valid
    // link. If this item is in no menu yet, menu_ is empty and insertItem fills in the link later.
    if (submenu_) submenu_->supermenu_.reset();
    submenu_ = std::move(submenu);
    if (submenu_) submenu_->supermenu_ = menu_;
    propertyDidChange("submenu");
}

bool MenuItem::isHighlighted() const {
    auto m = menu();
    return m && m->highlightedItem().get() == this;
}

std::string MenuItem::displayTitle() const { return attributedTitle() ? attributedTitle()->string() : title(); }

// Without an attributed title the result is one piece, even for an empty title. Otherwise each
// attachment is a piece of its own and neighbouring text runs are joined.
std::vector<MenuItem::TitlePiece> MenuItem::titlePieces(const Font &font) const {
    std::vector<TitlePiece> pieces;
    TextMetrics &metrics = TextMetrics::shared();
    if (!attributedTitle()) {
        pieces.push_back({title(), nullptr, metrics.lineWidth(title(), font)});
        return pieces;
    }
    const std::string &text = attributedTitle()->string();
    for (const auto &run : attributedTitle()->runs()) {
        if (const auto &attachment = run.attributes.attachment) {
            // Explicit bounds win over the image's own size; an attachment with neither takes no
            // width.
            const double width = !attachment->bounds.isEmpty() ? attachment->bounds.width()
                                 : attachment->image         ? attachment->image->size().width
                                                             : 0;
            pieces.push_back({{}, attachment, width});
            continue;
        }
        std::string part = text.substr(run.range.location, run.range.length);
        // Runs that differ only in style are joined and the whole is measured again: "Sa" and "ve"
        // become one piece "Save". An attachment between them keeps them apart.
        if (!pieces.empty() && !pieces.back().attachment) part = pieces.back().text + part, pieces.pop_back();
        pieces.push_back({part, nullptr, metrics.lineWidth(part, font)});
    }
    return pieces;
}

std::string MenuItem::keyEquivalentText() const {
    if (keyEquivalent_.empty()) return {};
    // The order of the prefixes is fixed by the code, not by the mask: "s" with Command and Option
    // gives "Ctrl+Alt+S".
    const unsigned mask = keyEquivalentModifierMask();
    std::string text;
    // Command is the Ctrl key of a PC keyboard, Control its Super key.
    if (mask & Modifier::Command) text += "Ctrl+";
    if (mask & Modifier::Control) text += "Super+";
    if (mask & Modifier::Option) text += "Alt+";
    if (mask & Modifier::Shift) text += "Shift+";
    std::string key = keyEquivalent_;
    // Named keys are spelled out and a lone a-z letter is raised to upper case. Other keys are
    // shown as stored, and an upper-case letter adds no "Shift+" by itself.
    if (key == Key::Return) key = "Return";
    else if (key == Key::Escape) key = "Esc";
    else if (key == Key::Tab) key = "Tab";
    else if (key == Key::Delete) key = "Backspace";
    else if (key.size() == 1 && key[0] >= 'a' && key[0] <= 'z') key[0] = char(key[0] - 'a' + 'A');
    return text + key;
}

bool MenuItem::performAction() {
    if (!isEnabled() || separator_) return false;
    // The handler may remove this item from its menu, so a reference is held until the call
    // returns.
    auto keep = sharedAs<MenuItem>();
    if (action().handler) {
        // Called through a copy, because the handler may set a new action on the item while it
        // runs. A handler counts as having run whatever it does; a named action reports what
        // sendAction returns.
        auto handler = action().handler;
        handler(this);
        return true;
    }
    if (action().name.empty()) return false;
    return Application::shared().sendAction(action().name, target().get(), this);
}

// --- Menu

void Menu::addItem(std::shared_ptr<MenuItem> item) { insertItem(std::move(item), int(items_.size())); }

std::shared_ptr<MenuItem> Menu::addItemWithTitle(const std::string &title, Action action, const std::string &keyEquivalent) {
    auto item = MenuItem::make(title, std::move(action), keyEquivalent);
    addItem(item);
    return item;
}

void Menu::insertItem(std::shared_ptr<MenuItem> item, int index) {
    if (!item) return;
    // An item sits in one menu at a time, so it leaves its old one before the index is clamped.
    // Within one menu the index therefore counts the list without the item: moving A to 1 in A, B,
    // C gives B, A, C.
    if (auto old = item->menu()) old->removeItem(item);
    index = std::clamp(index, 0, int(items_.size()));
    items_.insert(items_.begin() + index, item);
    item->menu_ = sharedAs<Menu>();
    // A submenu attached before the item had a menu gets its parent here.
    if (item->submenu_) item->submenu_->supermenu_ = item->menu_;
    propertyDidChange("items");
}

void Menu::removeItem(const std::shared_ptr<MenuItem> &item) {
    int i = indexOfItem(item.get());
    if (i >= 0) removeItemAt(i);
}

void Menu::removeItemAt(int index) {
    if (index < 0 || index >= int(items_.size())) return;
    // The back link is cleared while the vector still holds the item, since erasing may destroy
    // it.
    items_[size_t(index)]->menu_.reset();
    items_.erase(items_.begin() + index);
    propertyDidChange("items");
}

void Menu::removeAllItems() {
    for (auto &i : items_) i->menu_.reset();
    items_.clear();
    propertyDidChange("items");
}

void Menu::setItems(std::vector<std::shared_ptr<MenuItem>> items) {
    // The list was taken by value, so items that are already in this menu survive the clearing and
    // can be added again.
    removeAllItems();
    for (auto &i : items) addItem(i);
}

std::shared_ptr<MenuItem> Menu::itemAt(int index) const {
    return index >= 0 && index < int(items_.size()) ? items_[size_t(index)] : nullptr;
}

std::shared_ptr<MenuItem> Menu::itemWithTitle(const std::string &title) const {
    int i = indexOfItemWithTitle(title);
    return i >= 0 ? items_[size_t(i)] : nullptr;
}

std::shared_ptr<MenuItem> Menu::itemWithTag(long tag) const {
    int i = indexOfItemWithTag(tag);
    return i >= 0 ? items_[size_t(i)] : nullptr;
}

int Menu::indexOfItem(const MenuItem *item) const {
    for (size_t i = 0; i < items_.size(); ++i)
        if (items_[i].get() == item) return int(i);
    return -1;
}

// Compares the displayed text, so an attributed title hides the plain one. Separators are skipped,
// otherwise an empty title would find them.
int Menu::indexOfItemWithTitle(const std::string &title) const {
    for (size_t i = 0; i < items_.size(); ++i)
        if (!items_[i]->isSeparatorItem() && items_[i]->displayTitle() == title) return int(i);
    return -1;
}

// Separators are not skipped and tags default to 0, so searching for 0 finds the first untagged
// item of either kind.
int Menu::indexOfItemWithTag(long tag) const {
    for (size_t i = 0; i < items_.size(); ++i)
        if (items_[i]->tag() == tag) return int(i);
    return -1;
}

// An item is tested before its submenu, and that submenu before the next item. A match inside the
// first submenu thus wins over a later item at the top level.
std::shared_ptr<MenuItem> Menu::findItem(const std::string &title) const {
    for (auto &i : items_) {
        if (!i->isSeparatorItem() && i->displayTitle() == title) return i;
        if (i->submenu())
            if (auto found = i->submenu()->findItem(title)) return found;
    }
    return nullptr;
}

bool Menu::containsItem(const MenuItem *item) const {
    for (auto &i : items_) {
        if (i.get() == item) return true;
        if (i->submenu() && i->submenu()->containsItem(item)) return true;
    }
    return false;
}

void Menu::update() {
    if (auto d = delegate()) d->menuNeedsUpdate(*this);
}

// The action runs after track has finished closing, so it may open another menu. The result tells
// that an item was chosen, even if its action found nobody to perform it.
bool Menu::popUp(const std::shared_ptr<MenuItem> &positioningItem, Point location, View *inView) {
    auto chosen = track(positioningItem, location, inView);
    if (!chosen) return false;
    chosen->performAction();
    return true;
}

std::vector<std::shared_ptr<MenuItem>> Menu::visibleItems(unsigned modifierFlags) const {
    std::vector<std::shared_ptr<MenuItem>> out;
    unsigned held = modifierFlags & Modifier::DeviceIndependentMask;
    bool baseOut = false;  // whether the item the next alternate would replace is in out
    for (auto &item : items_) {
        if (item->isHidden()) {
            baseOut = false;
            continue;
        }
        if (item->isAlternate()) {
            unsigned mask = item->keyEquivalentModifierMask() & Modifier::DeviceIndependentMask;
            // An alternate with no modifiers in its mask is not shown. Extra held keys do no harm:
            // Option and Shift together still activate an Option alternate.
            bool active = mask != 0 && (held & mask) == mask;
            // baseOut stays set after a replacement, so of several active alternates in a row the
            // last one takes the slot. When the base is hidden there is nothing to replace, and
            // the alternate gets its own row.
            if (active && baseOut) out.back() = item;
            else if (active) out.push_back(item);
            continue;
        }
        out.push_back(item);
        baseOut = true;
    }
    return out;
}

std::shared_ptr<MenuItem> Menu::track(const std::shared_ptr<MenuItem> &positioningItem, Point location, View *inView) {
    if (tracking_ || currentTracking().lock()) {
        log("a menu is already tracking; \"" + title() + "\" was not opened");
        return nullptr;
    }
    // Keeps the menu alive while the nested run loop runs, as callbacks may drop the caller's last
    // reference.
    auto self = sharedAs<Menu>();
    lastLocation_ = location;
    lastView_ = inView ? inView->sharedAs<View>() : nullptr;
    positioning_ = positioningItem;
    // The delegate rebuilds the items before it hears that the menu will open and before the
    // responder sees them.
    update();
    if (auto d = delegate()) d->menuWillOpen(*this);
    ++openCount_;
    tracking_ = true;
    chosen_.reset();
    currentTracking() = self;
    propertyDidChange("tracking");
    foundation::NotificationCenter::defaultCenter().post({MenuDidBeginTrackingNotification, this, {}});

    auto responder = Application::shared().modalResponder();
    if (!responder) {
        log("menu \"" + title() + "\" opened without a modal responder; tracking cancelled");
        // Falls through to the common closing steps, so observers and the delegate still get an
        // end for the begin they were sent.
        tracking_ = false;
    } else {
        std::weak_ptr<Menu> weak = self;
        // Queued rather than called here, so the question is asked from the main queue after the
        // wait is set up. The weak reference and the tracking_ test make a late block harmless
        // once the menu has closed or gone.
        foundation::DispatchQueue::main().async([weak, responder] {
            auto menu = weak.lock();
            if (!menu || !menu->tracking_) return;
            MenuAnswer answer = responder->trackMenu(*menu);
            switch (answer.kind) {
            case MenuAnswer::Kind::Cancel: menu->cancelTracking(); break;
            case MenuAnswer::Kind::Choose: menu->chooseItem(answer.item); break;
            // Tracking stays on, and a later chooseItem or cancelTracking must end it before the
            // timeout does.
            case MenuAnswer::Kind::Later: break;
            }
        });
        // Blocks here while other main-loop work goes on. chooseItem and cancelTracking clear
        // tracking_ and wake the loop so that it tests the condition again.
        bool closed = foundation::RunLoop::main().runInMode(foundation::RunLoopMode::EventTracking,
                                                            [this] { return !tracking_; }, trackingTimeout());
        if (!closed) {
            log("menu \"" + title() + "\" was not answered in time; tracking cancelled");
            tracking_ = false;
        }
    }
    // The shared state is cleared before the end notification and menuDidClose, so those callbacks
    // already see no menu tracking.
    currentTracking().reset();
    highlighted_.reset();
    positioning_.reset();
    frameOnScreen_ = {};
    propertyDidChange("tracking");
    foundation::NotificationCenter::defaultCenter().post({MenuDidEndTrackingNotification, this, {}});
    if (auto d = delegate()) d->menuDidClose(*this);
    // chosen_ owns its item, so the choice survives even if menuDidClose rebuilds the list.
    auto chosen = std::move(chosen_);
    chosen_.reset();
    return chosen;
}

bool Menu::popUpContextMenu(const Event &event, const std::shared_ptr<View> &view) {
    // The event's point is in window coordinates and is converted to the view's; without a view it
    // is passed on unchanged.
    Point p = view ? view->convertPointFrom(event.locationInWindow, nullptr) : event.locationInWindow;
    return popUp(nullptr, p, view.get());
}

void Menu::cancelTracking() {
    if (!tracking_) return;
    // Clearing the choice makes track return nullptr.
    chosen_.reset();
    tracking_ = false;
    foundation::RunLoop::main().wakeUp();
}

void Menu::chooseItem(const std::shared_ptr<MenuItem> &item) {
    if (!tracking_) return;
    // The item is checked against the tree as it is now, since the items may have changed since
    // the menu was shown. A bad choice closes the menu with no result instead of leaving the loop
    // waiting.
    if (!item || !containsItem(item.get()) || !item->isEnabled() || item->isHidden() || item->isSeparatorItem()) {
        log("menu \"" + title() + "\": the chosen item is not an enabled item of the menu; tracking cancelled");
        cancelTracking();
        return;
    }
    chosen_ = item;
    tracking_ = false;
    foundation::RunLoop::main().wakeUp();
}

void Menu::performActionForItem(int index) {
    auto item = itemAt(index);
    if (!item) return;
    if (tracking_)
        chooseItem(item);
    else
        item->performAction();
}

void Menu::highlightItem(const std::shared_ptr<MenuItem> &item) {
    // The delegate is told first, so highlightedItem still gives the previous item during the
    // call.
    if (auto d = delegate()) d->willHighlightItem(*this, item.get());
    highlighted_ = item;
    propertyDidChange("highlightedItem");
}

bool Menu::performKeyEquivalent(const Event &event) {
    if (event.type != EventType::KeyDown) return false;
    unsigned relevant = Modifier::Command | Modifier::Option | Modifier::Control | Modifier::Shift;
    for (auto &i : items_) {
        // A submenu is searched before its own parent item is tested, so a disabled or hidden
        // parent does not block the keys inside it. Delegates are not asked to update first.
        if (i->submenu() && i->submenu()->performKeyEquivalent(event)) return true;
        if (i->keyEquivalent().empty() || !i->isEnabled() || i->isHidden()) continue;
        // The four modifiers must match exactly: an item for Command alone does not fire while
        // Option is also held. Other modifier bits are ignored.
        if (i->keyEquivalent() == event.charactersIgnoringModifiers &&
            (event.modifiers() & relevant) == (i->keyEquivalentModifierMask() & relevant)) {
            // An item whose action nothing performs (no responder takes "copy:" here) leaves the
            // key to the window, where the first responder may handle it as a key press.
            if (i->performAction()) return true;
        }
    }
    return false;
}

void Menu::setTrackingTimeout(double seconds) { trackingTimeout() = seconds; }
std::shared_ptr<Menu> Menu::trackingMenu() { return currentTracking().lock(); }

// --- Status items

bool StatusBarButton::performClick() {
    if (auto item = item_.lock(); item && item->menu()) {
        // The enabled test is made here because StatusItem::click opens a menu without one.
        if (!isEnabled()) return false;
        return item->click();
    }
    return Button::performClick();
}

// Lengths of zero or less, which include Variable and Square, start as a button 24 points wide.
StatusItem::StatusItem(double length) : length_(length), button_(std::make_shared<StatusBarButton>(Rect{0, 0, length > 0 ? length : 24, 22})) {
    button_->setTitle("");
    button_->setBordered(false);
}

bool StatusItem::click() {
    if (auto m = menu()) {
        // Returns once the menu has closed, and counts as a click even when nothing was chosen.
        m->popUp(nullptr, {0, 0}, button_.get());
        return true;
    }
    // The qualified call goes straight to the base class and skips the override that leads back
    // here.
    return button_->Button::performClick();
}

StatusBar &StatusBar::system() {
    static StatusBar bar;
    return bar;
}

std::shared_ptr<StatusItem> StatusBar::statusItemWithLength(double length) {
    auto item = std::make_shared<StatusItem>(length);
    // Set after construction because it needs the shared pointer. It is weak, since the item
    // already owns the button.
    item->button_->item_ = item;
    // Items sit right to left from the first screen's right edge, in a bar at its top.
    double x = 0;
    auto screens = Screen::screens();
    Rect screen = screens.empty() ? Rect{0, 0, 1440, 900} : screens.front()->frame();
    x = screen.maxX();
    // On a 1440-point screen with buttons of 24 and 60 points in place, a new 24-point one starts
    // at 1440 - 24 - 60 - 24 = 1332.
    for (const auto &other : items_) x -= other->button_->frame().width();
    Size size = item->button_->frame().size;
    x -= size.width;
    item->window_ = Window::make({x, screen.maxY() - thickness(), size.width, thickness()}, WindowStyle::Borderless);
    // Centres the button in the bar: a height of 22 in a thickness of 24 leaves 1 point below and
    // above.
    item->button_->setFrame({0, (thickness() - size.height) / 2, size.width, size.height});
    if (!item->window_->contentView()) item->window_->setContentView(View::make({0, 0, size.width, thickness()}));
    item->window_->contentView()->addSubview(item->button_);
    items_.push_back(item);
    return item;
}

void StatusBar::removeStatusItem(const std::shared_ptr<StatusItem> &item) { std::erase(items_, item); }

}  // namespace appkit

namespace appkit {

namespace {
// Row measures: the state column, image, gaps and the margins at both ends.
constexpr double kStateColumn = 22, kIndent = 10, kImageSide = 16, kImageGap = 4, kKeyGap = 24, kSubmenuArrow = 16,
                 kTrailing = 12, kRow = 22, kSeparator = 11, kMargin = 5;
}  // namespace

// For a width of 160, no indent or image and a key 40 wide, titleX is 22, keyX is 160 - 12 - 40 =
// 108, and the title gets 108 - 24 - 22 = 62. An image moves the title right by 20.
Menu::RowLayout Menu::rowLayout(const MenuItem &item, double menuWidth) const {
    const Font f = font() ? *font() : Font::menuFont();
    RowLayout row;
    row.imageX = kStateColumn + item.indentationLevel() * kIndent;
    row.titleX = row.imageX + (item.image() ? kImageSide + kImageGap : 0);
    const std::string key = item.keyEquivalentText();
    row.keyWidth = key.empty() ? 0 : std::ceil(TextMetrics::shared().lineWidth(key, f));
    row.keyX = menuWidth - kTrailing - row.keyWidth;
    double end = menuWidth - kTrailing;
    // A key equivalent takes precedence over the submenu arrow when both are present.
    if (!key.empty()) end = row.keyX - kKeyGap;
    else if (item.hasSubmenu()) end = menuWidth - kTrailing - kSubmenuArrow;
    // A menu too narrow for its parts gives a zero title width, not a negative one.
    row.titleWidth = std::max(0.0, end - row.titleX);
    return row;
}

// Measures the rows shown with no modifier held. Three plain rows and a separator are 10 + 3 * 22
// + 11 = 87 high.
Size Menu::size() const {
    const Font f = font() ? *font() : Font::menuFont();
    double widest = 0, height = 2 * kMargin;
    for (const auto &item : visibleItems()) {
        if (item->isSeparatorItem()) {
            height += kSeparator;
            continue;
        }
        // An item with its own view takes that view's height and width, with no title columns
        // added.
        height += item->view() ? item->view()->frame().height() : kRow;
        if (item->view()) {
            widest = std::max(widest, item->view()->frame().width());
            continue;
        }
        // Everything but the title, as rowLayout places it, plus the title's whole width.
        const RowLayout row = rowLayout(*item, 0);
        // The width of 0 passed above makes keyX and titleWidth meaningless; only titleX and
        // keyWidth, which do not depend on it, are used. The order of cases must match rowLayout.
        const double afterTitle = row.keyWidth > 0 ? kKeyGap + row.keyWidth + kTrailing
                                  : item->hasSubmenu() ? kSubmenuArrow + kTrailing
                                                       : kTrailing;
        double titleWidth = 0;
        for (const auto &piece : item->titlePieces(f)) titleWidth += piece.width;
        // A title 60.3 wide with a 40-point key needs 22 + 61 + 1 + 24 + 40 + 12 = 160, and
        // rowLayout then gives it 62. Rounding up and the extra point leave it some slack.
        widest = std::max(widest, row.titleX + std::ceil(titleWidth) + 1 + afterTitle);
    }
    // The minimum is applied before the screen limit, so on a narrow screen the limit wins.
    double width = std::ceil(std::max(widest, minimumWidth()));
    // Never wider than the screen; titles beyond that are cut off.
    if (auto screen = Screen::mainScreen(); screen && screen->frame().width() > 0) width = std::min(width, screen->frame().width());
    return {width, height};
}

}  // namespace appkit
