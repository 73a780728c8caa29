/*
 * Builds a toolbar's items from its delegate, places them in the window's band and turns the mouse
 * there into actions. No placement is cached: layout() works it out again from the given width for
 * each press, drag and release, so callers pass the band's current width. A press only records
 * what lies under it, and the release acts if it lands on the same thing. Plain items and the
 * overflow button go through mouseDown and mouseUp, while views inside items get their events from
 * sendToItemView, which keeps its own press state. Item clicks and overflow menu entries both end
 * in clickItem.
 */
#include "platform/appkit/Toolbar.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "platform/appkit/Application.h"
#include "platform/appkit/ControlDrawing.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/appkit/View.h"
#include "platform/appkit/Window.h"

namespace appkit {

// Tries the action's handler first, then a click on the control the item holds, and last sends the
// action by name to the target through the application.
bool ToolbarItem::performAction() {
    if (!isEnabled()) return false;
    if (action().handler) {
        // The copy keeps the function alive while it runs, even if the handler gives the item a
        // new action.
        auto h = action().handler;
        h(this);
        return true;
    }
    if (auto c = std::dynamic_pointer_cast<Control>(view())) return c->performClick();
    return Application::shared().sendAction(action().name, target().get(), this);
}

void ToolbarItem::validate() {
    if (validator_) {
        setEnabled(validator_(*this));
        return;
    }
    std::shared_ptr<Responder> t = target();
    if (!t && !action().name.empty()) t = Application::shared().targetForAction(action().name);
    // A target that is not a ToolbarItemValidation leaves the enabled state as it was.
    if (auto v = std::dynamic_pointer_cast<ToolbarItemValidation>(t)) setEnabled(v->validateToolbarItem(*this));
}

std::vector<std::shared_ptr<ToolbarItem>> Toolbar::visibleItems() const {
    if (!isVisible()) return {};
    return items_;
}

void Toolbar::validateVisibleItems() {
    // Validators are outside code and may drop the last other reference to the toolbar, so it is
    // held until the loop ends.
    auto keep = sharedAs<Toolbar>();
    // visibleItems() returns a copy, so a validator may insert or remove items without upsetting
    // this loop.
    for (auto &item : visibleItems())
        if (item->autovalidates()) item->validate();
}

void Toolbar::setDelegate(std::weak_ptr<ToolbarDelegate> delegate) {
    delegate_ = std::move(delegate);
    items_.clear();
    if (auto d = delegate_.lock())
        for (auto &id : d->defaultItemIdentifiers(*this)) insertItemWithItemIdentifier(id, int(items_.size()));
    // Tells observers even when the delegate is gone or supplied nothing, as then no insertion has
    // done so.
    propertyDidChange("items");
}

void Toolbar::insertItemWithItemIdentifier(const std::string &identifier, int index) {
    std::shared_ptr<ToolbarItem> item;
    if (identifier == kToolbarFlexibleSpaceItemIdentifier || identifier == kToolbarSpaceItemIdentifier ||
        identifier == kToolbarToggleSidebarItemIdentifier)
        item = ToolbarItem::make(identifier);
    else if (auto d = delegate())
        item = d->itemForItemIdentifier(*this, identifier, true);
    // A delegate may return null for an identifier it does not know, and the item is then skipped.
    if (!item) return;
    item->toolbar_ = sharedAs<Toolbar>();
    // An index out of range is moved to the nearest end: with 3 items, 9 appends and -1 puts the
    // item first.
    index = std::clamp(index, 0, int(items_.size()));
    items_.insert(items_.begin() + index, item);
    propertyDidChange("items");
}

void Toolbar::removeItemAt(int index) {
    if (index < 0 || index >= int(items_.size())) return;
    items_.erase(items_.begin() + index);
    propertyDidChange("items");
}

// With duplicate identifiers the first item wins; null means there is none.
std::shared_ptr<ToolbarItem> Toolbar::itemWithIdentifier(const std::string &identifier) const {
    for (auto &i : items_)
        if (i->itemIdentifier() == identifier) return i;
    return nullptr;
}

namespace {
// Margins of the band and of an item around its image and label, and the overflow button.
constexpr double kBandMargin = 8, kItemPadding = 8, kFixedSpace = 32, kOverflowWidth = 22;

bool isSpace(const ToolbarItem &item) {
    return item.itemIdentifier() == kToolbarFlexibleSpaceItemIdentifier || item.itemIdentifier() == kToolbarSpaceItemIdentifier;
}

}  // namespace

bool Toolbar::isSelectable(const ToolbarItem &item) {
    auto d = delegate();
    if (!d) return false;
    auto ids = d->selectableItemIdentifiers(*this);
    return std::find(ids.begin(), ids.end(), item.itemIdentifier()) != ids.end();
}

double Toolbar::imageSide() const { return sizeMode() == ToolbarSizeMode::Small ? 24 : 32; }

double Toolbar::height() const {
    double label = control_drawing::lineHeight(labelFont());
    switch (displayMode()) {
    case ToolbarDisplayMode::IconOnly: return imageSide() + 2 * kItemPadding;
    case ToolbarDisplayMode::LabelOnly: return label + 2 * kItemPadding;
    default: return imageSide() + kImageLabelGap + label + kItemPadding + 4;
    }
}

// Measures the items, drops some until the rest fit, then places what is left from left to right.
// A hidden toolbar has nothing marked shown, so its result is empty.
ToolbarLayout Toolbar::layout(double width) const {
    ToolbarLayout out;
    const bool images = displayMode() != ToolbarDisplayMode::LabelOnly, labels = displayMode() != ToolbarDisplayMode::IconOnly;
    // The natural width of each item (0 for flexible spaces).
    std::vector<double> widths;
    for (auto &item : items_) {
        double w = 0;
        if (item->itemIdentifier() == kToolbarSpaceItemIdentifier) {
            w = kFixedSpace;
        } else if (item->itemIdentifier() != kToolbarFlexibleSpaceItemIdentifier) {
            if (auto view = item->view()) {
                w = view->frame().width();
            } else {
                if (images) w = imageSide();
                if (labels) {
                    w = std::max(w, TextMetrics::shared().lineWidth(item->label(), labelFont()));
                    for (auto &l : item->possibleLabels()) w = std::max(w, TextMetrics::shared().lineWidth(l, labelFont()));
                }
            }
            // Rounded up so the text is not cut: a label 41.3 wide gives 42 + 16 = 58.
            w = std::ceil(w) + 2 * kItemPadding;
        }
        widths.push_back(w);
    }
    std::vector<bool> shown(items_.size(), isVisible());
    auto fixedWidth = [&] {
        double total = 0;
        for (size_t i = 0; i < items_.size(); ++i)
            if (shown[i]) total += widths[i];
        return total;
    };
    double available = std::max(0.0, width - 2 * kBandMargin);
    if (fixedWidth() > available) {
        // The button takes its room before items are dropped. At width 300, three items of 100
        // exceed the 284 available; with 262 left, dropping one is enough, and the button starts
        // at 270.
        available = std::max(0.0, available - kOverflowWidth);
        while (fixedWidth() > available) {
            // The lowest visibility priority goes first, the last item first among equals.
            int drop = -1;
            for (size_t i = 0; i < items_.size(); ++i)
                if (shown[i] && widths[i] > 0 && (drop < 0 || items_[i]->visibilityPriority() <= items_[size_t(drop)]->visibilityPriority()))
                    drop = int(i);
            // Flexible spaces have width 0 and are never candidates, since dropping them frees
            // nothing.
            if (drop < 0) break;
            shown[size_t(drop)] = false;
        }
        for (size_t i = 0; i < items_.size(); ++i)
            if (isVisible() && !shown[i] && !isSpace(*items_[i])) out.overflow.push_back(items_[i]);
        out.overflowButton = {width - kBandMargin - kOverflowWidth, 0, kOverflowWidth, height()};
    }
    int flexible = 0;
    for (size_t i = 0; i < items_.size(); ++i)
        if (shown[i] && items_[i]->itemIdentifier() == kToolbarFlexibleSpaceItemIdentifier) ++flexible;
    // Rounding down keeps the shares within the free room: 284 available, 200 taken and two
    // flexible spaces give 42 each.
    double share = flexible ? std::floor(std::max(0.0, available - fixedWidth()) / flexible) : 0;
    double x = kBandMargin;
    const double bandHeight = height();
    for (size_t i = 0; i < items_.size(); ++i) {
        if (!shown[i]) continue;
        double w = items_[i]->itemIdentifier() == kToolbarFlexibleSpaceItemIdentifier ? share : widths[i];
        out.shown.push_back({items_[i], {x, 0, w, bandHeight}});
        x += w;
    }
    return out;
}

void Toolbar::mouseDown(Point point, double width) {
    pressed_.clear();
    overflowPressed_ = false;
    ToolbarLayout l = layout(width);
    if (l.overflowButton.contains(point)) {
        overflowPressed_ = true;
        return;
    }
    for (auto &p : l.shown)
        if (p.frame.contains(point) && !isSpace(*p.item) && p.item->isEnabled()) pressed_ = p.item->itemIdentifier();
    if (!pressed_.empty()) propertyDidChange("pressedItemIdentifier");
}

void Toolbar::mouseUp(Point point, double width, const Window *window) {
    auto keep = sharedAs<Toolbar>();
    // The press state is cleared before anything is run, so an action that comes back into the
    // toolbar finds no press pending.
    const std::string pressed = std::exchange(pressed_, {});
    const bool overflow = std::exchange(overflowPressed_, false);
    if (!pressed.empty()) propertyDidChange("pressedItemIdentifier");
    ToolbarLayout l = layout(width);
    if (overflow && l.overflowButton.contains(point)) {
        auto menu = Menu::make();
        // Keeps the menu from deciding the enabled states itself, as they are copied from the
        // items below.
        menu->setAutoenablesItems(false);
        for (auto &item : l.overflow) {
            // The entry holds weak references, so it keeps neither item nor toolbar alive and does
            // nothing once either is gone.
            std::weak_ptr<ToolbarItem> weak = item;
            std::weak_ptr<Toolbar> self = keep;
            auto entry = menu->addItemWithTitle(item->label().empty() ? item->paletteLabel() : item->label(),
                                                Action("toolbarOverflowItem", [weak, self](Object *) {
                                                    auto t = self.lock();
                                                    if (auto i = weak.lock(); t && i) t->clickItem(i);
                                                }));
            entry->setEnabled(item->isEnabled());
            if (auto image = item->image()) entry->setImage(image);
        }
        // The band lies above the window's content, top-down: the button's bottom-left on screen.
        Point at{l.overflowButton.minX(), l.overflowButton.maxY()};
        if (window) {
            const Rect frame = window->frame();
            // Screen y grows upwards, so the distance down the band is taken from the band's top.
            // With the content's top at 700, a band of 48 and the button's bottom at 48, the menu
            // opens at y 700.
            at = {frame.minX() + at.x, window->contentRectForFrameRect(frame).maxY() + height() - at.y};
        }
        menu->popUp(nullptr, at, nullptr);
        return;
    }
    for (auto &p : l.shown)
        if (p.item->itemIdentifier() == pressed && p.frame.contains(point)) {
            clickItem(p.item);
            return;
        }
}

Point Toolbar::pointForItemView(const Rect &placed, const View &view, Point point) {
    // The view is drawn centred in its item's place (the band is top-down, the view's space up).
    const Rect f = view.frame();
    const double left = std::round(placed.midX() - f.width() / 2), top = std::round(placed.midY() - f.height() / 2);
    // Undoes the centring and flips y. A 60 by 22 view with its frame at the origin, placed in an
    // 80 by 48 band frame at x 100, starts at left 110 and top 13, so band point (120, 20) becomes
    // (10, 15).
    return {f.minX() + point.x - left, f.minY() + (top + f.height() - point.y)};
}

bool Toolbar::sendToItemView(const Event &event, Point point, double width) {
    const ToolbarLayout l = layout(width);
    auto placedFrame = [&](const ToolbarItem *item) -> std::optional<Rect> {
        for (auto &p : l.shown)
            if (p.item.get() == item) return p.frame;
        return std::nullopt;
    };
    Event e = event;
    if (event.type == EventType::LeftMouseDown) {
        pressedView_.reset();
        pressedViewItem_.reset();
        for (auto &p : l.shown) {
            auto view = p.item->view();
            if (!view || !p.frame.contains(point) || !p.item->isEnabled()) continue;
            e.locationInWindow = pointForItemView(p.frame, *view, point);
            auto hit = view->hitTest(e.locationInWindow);
            if (!hit) return false;
            // Recorded before the view gets the press, so drags and the release reach this same
            // view even when the pointer has left it.
            pressedView_ = hit;
            pressedViewItem_ = p.item;
            hit->mouseDown(e);
            return true;
        }
        return false;
    }
    auto view = pressedView_.lock();
    auto item = pressedViewItem_.lock();
    if (!view || !item || !item->view()) return false;
    auto placed = placedFrame(item.get());
    // An item that was removed or moved to the overflow since the press has no place to convert
    // the point with, so the event is not taken.
    if (!placed) return false;
    // Converted through the item's own view, not the subview that was hit, because the item's view
    // is the one centred in the band.
    e.locationInWindow = pointForItemView(*placed, *item->view(), point);
    if (event.type == EventType::LeftMouseUp) {
        pressedView_.reset();
        pressedViewItem_.reset();
        view->mouseUp(e);
    } else {
        // Each type other than left down and left up ends here as a drag, so callers must pass
        // only presses, drags and releases.
        view->mouseDragged(e);
    }
    return true;
}

void Toolbar::clickItem(const std::shared_ptr<ToolbarItem> &item) {
    if (!item->isEnabled()) return;
    // Selection comes first, so the action already sees the new selected identifier.
    if (isSelectable(*item)) setSelectedItemIdentifier(item->itemIdentifier());
    item->performAction();
}

}  // namespace appkit
