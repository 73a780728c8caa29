/*
 * Works out where a button's menu opens and runs one opening from click to chosen item. A mouse
 * press or performClick leads to showAnchoredMenu, which gathers the button, screen and content
 * rectangles, asks QMSAnchoredMenuOrigin for a top-left corner, tracks the menu there and then
 * sends the fitting action. The placement function is pure arithmetic on screen coordinates with y
 * upward, so it can be checked without a window. One flag marks an opening in progress and makes a
 * nested request return false.
 */
#include "shell/QMSAnchoredPopUpButton.h"

#include <algorithm>
#include <cmath>

#include "platform/appkit/Screen.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/NotificationCenter.h"

using namespace appkit;

namespace {

bool isFiniteValue(double v) { return std::isfinite(v); }

}  // namespace

std::optional<Point> QMSAnchoredMenuOrigin(const Rect &b, const Rect &v, const Rect &c, Size menuSize, int itemCount,
                                           bool pullsDown) {
    const double x = b.minX(), y = b.minY(), w = b.width(), h = b.height();
    if (!isFiniteValue(x) || !isFiniteValue(y) || !isFiniteValue(w) || !isFiniteValue(h) || !(w > 0) || !(h > 0)) return std::nullopt;
    if (!isFiniteValue(v.width()) || !isFiniteValue(v.height()) || !(v.width() > 0) || !(v.height() > 0)) return std::nullopt;

    double mh = menuSize.height, mw = menuSize.width;
    // A menu without a usable height is estimated at 28 points a row, with at least one row; one
    // without a usable width takes the button's.
    if (!(isFiniteValue(mh) && mh > 0)) mh = std::max(itemCount, 1) * 28.0;
    if (!(isFiniteValue(mw) && mw > 0)) mw = w;

    const Rect i = v.intersection(c);
    // Each axis separately uses the window's content area if the menu fits there with 4 points to
    // spare on both sides, otherwise the whole visible frame.
    const bool useWidth = !i.isEmpty() && i.width() >= mw + 8;
    const bool useHeight = !i.isEmpty() && i.height() >= mh + 8;
    const double hx = useWidth ? i.minX() : v.minX(), hw = useWidth ? i.width() : v.width();
    const double vy = useHeight ? i.minY() : v.minY(), vh = useHeight ? i.height() : v.height();

    const double below = y - vy, above = (vy + vh) - (y + h);
    // The menu hangs below if it fits there or if there is no more room above. With vy 0, vh 800,
    // y 100, h 20 and mh 200, below is 100 and above 680, so it stands on the button with its top
    // at 324.
    double top = std::min(mh + 4, above) <= below ? y - 4 : y + h + 4 + mh;
    // For a menu taller than the area, floor and ceiling meet, which pins its top 4 points under
    // the area's upper edge.
    const double floor = vy + std::min(mh, std::max(vh - 8, 1.0)) + 4, ceiling = vy + vh - 4;
    top = std::max(floor, std::min(top, ceiling));

    // A pull-down lines up with the button's right edge, a pop-up with its left. If the menu is
    // too wide for the area, the left margin wins.
    double left = pullsDown ? x + w - mw : x;
    left = std::max(hx + 4, std::min(left, hx + hw - mw - 4));
    return Point{left, top};
}

void QMSAnchoredPopUpButton::configureRegularSelection(QMSAnchoredPopUpButton &button) {
    button.setPullsDown(false);
    button.setControlSize(ControlSize::Regular);
    button.setFont(Font::systemFont(Font::systemFontSize()));
    button.setBezelStyle(BezelStyle::Rounded);
    button.setAlignment(TextAlignment::Center);
    button.setLineBreakMode(LineBreakMode::ByTruncatingTail);
    button.setTranslatesAutoresizingMaskIntoConstraints(false);
}

void QMSAnchoredPopUpButton::mouseDown(const Event &) {
    if (isEnabled()) showAnchoredMenu();
}

bool QMSAnchoredPopUpButton::performClick() { return isEnabled() && showAnchoredMenu(); }

bool QMSAnchoredPopUpButton::showAnchoredMenu() {
    auto menu = itemMenu();
    auto w = window();
    // An empty menu is refused before the notification goes out, so an observer that fills the
    // menu on demand still needs one item in it beforehand.
    if (!isEnabled() || trackingAnchoredMenu_ || !w || !menu || menu->numberOfItems() == 0) return false;
    trackingAnchoredMenu_ = true;
    setHighlighted(true);
    foundation::NotificationCenter::defaultCenter().post(QMSPopUpButtonWillPopUpNotification, this);

    std::shared_ptr<MenuItem> titleItem;
    bool titleWasHidden = false;
    // A pull-down's first item is the button's title, not a choice, so it stays hidden while the
    // list is open.
    if (pullsDown() && (titleItem = menu->itemAt(0))) {
        titleWasHidden = titleItem->isHidden();
        titleItem->setHidden(true);
    }
    menu->update();

    const Rect b = w->convertRectToScreen(convertRectTo(bounds(), nullptr));
    auto screen = w->screen();
    if (!screen) screen = Screen::mainScreen();
    const Rect v = screen ? screen->visibleFrame() : Rect{};
    Rect c;
    if (auto content = w->contentView()) c = w->convertRectToScreen(content->convertRectTo(content->bounds(), nullptr));

    bool chosen = false;
    if (b.width() > 0 && std::isfinite(b.width())) menu->setMinimumWidth(b.width());
    if (auto origin = QMSAnchoredMenuOrigin(b, v, c, menu->size(), menu->numberOfItems(), pullsDown())) {
        // The list hangs from the button; a pop-up's chosen row opens highlighted, so the arrow
        // keys move on from it (not from the last row).
        auto item = menu->track(pullsDown() ? nullptr : selectedItem(), *origin, nullptr);
        if (item) {
            // An item without its own action triggers the button's action; an item with one runs
            // that instead. Only a pop-up changes its selection.
            if (item->action().empty() && !pullsDown()) {
                selectItem(item);
                sendAction();
            } else if (item->action().empty()) {
                sendAction();
            } else {
                if (!pullsDown()) selectItem(item);
                item->performAction();
            }
            chosen = true;
        }
    }

    // Reached on every path past the first check, also when no origin was found. The flag drops
    // only after the item's action has returned.
    if (titleItem) titleItem->setHidden(titleWasHidden);
    setHighlighted(false);
    trackingAnchoredMenu_ = false;
    return chosen;
}
