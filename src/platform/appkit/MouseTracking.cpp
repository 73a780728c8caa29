/*
 * Turns the pointer's position into enter and exit messages for tracking areas, and into a cursor
 * shape. For tracking, an event walks the view tree into a fresh set of areas that hold the
 * pointer, and its difference from the set stored under the window's number decides who is told.
 * For cursors the search runs the other way, from the hit view up through its superviews until one
 * yields a shape. Both halves keep static maps that outlive single events and refer to owners and
 * views weakly, so they keep none of them alive.
 */
#include "platform/appkit/MouseTracking.h"

#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "platform/appkit/Button.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/TableHeaderView.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/View.h"
#include "platform/appkit/Window.h"

namespace appkit {

namespace {

// An area is known by its view and its owner (a view keeps one area per owner).
using AreaKey = std::pair<const View *, const Responder *>;
using Inside = std::map<AreaKey, std::weak_ptr<Responder>>;

std::map<int, Inside> &insideByWindow() {
    static std::map<int, Inside> inside;
    return inside;
}

bool isActive(const TrackingArea &area, const View &view, const Window &window) {
    unsigned o = area.options;
    // The activity options are alternatives: an area that carries several of them is active as
    // soon as one holds.
    if (o & (TrackingOption::ActiveAlways | TrackingOption::ActiveInActiveApp)) return true;
    // A menu's views (rows of an open menu) follow the pointer as the key window's do.
    if ((o & TrackingOption::ActiveInKeyWindow) && (window.isKeyWindow() || window.level() == WindowLevel::PopUpMenu)) return true;
    if ((o & TrackingOption::ActiveWhenFirstResponder) && window.firstResponder().get() == &view) return true;
    return false;
}

// Walks depth first and fills now. A hidden view ends its branch, so areas in it that held the
// pointer before are missing from now and their owners hear an exit.
void collect(const View &view, const Window &window, const Event &event, const Inside &before, Inside &now) {
    if (view.isHidden()) return;
    for (auto &area : view.trackingAreas()) {
        if (!(area.options & TrackingOption::MouseEnteredAndExited)) continue;
        auto owner = area.owner.lock();
        if (!owner) continue;
        // The raw pointers in the key serve only for comparison; messages go through the weak_ptr
        // stored beside them.
        AreaKey key{&view, owner.get()};
        if (!isActive(area, view, window)) {
            // An inactive area hears nothing: it neither enters nor leaves.
            if (before.count(key)) now[key] = owner;
            continue;
        }
        Rect rect = (area.options & TrackingOption::InVisibleRect) ? view.visibleRect() : area.rect;
        if (rect.contains(view.convertPointFrom(event.locationInWindow, nullptr))) now[key] = owner;
    }
    for (auto &sub : view.subviews()) collect(*sub, window, event, before, now);
}

}  // namespace

void dispatchMouseTracking(Window &window, const Event &event) {
    // The first event over a window creates an empty set here, so all active areas already under
    // the pointer count as entered.
    Inside &inside = insideByWindow()[window.windowNumber()];
    Inside now;
    if (auto root = window.contentView()) collect(*root, window, event, inside, now);
    // The new state is stored before an owner is told, and the loops run over local sets, so a
    // handler may cause another dispatch or forget the window without disturbing them.
    Inside before = std::move(inside);
    inside = now;
    Event exited = event, entered = event;
    exited.type = EventType::MouseExited;
    entered.type = EventType::MouseEntered;
    // Exits go out before enters. With {A, B} before and {B, C} now, A hears mouseExited, then C
    // hears mouseEntered, and B hears nothing.
    for (auto &[key, owner] : before)
        if (!now.count(key))
            if (auto o = owner.lock()) o->mouseExited(exited);
    for (auto &[key, owner] : now)
        if (!before.count(key))
            if (auto o = owner.lock()) o->mouseEntered(entered);
}

void leaveMouseTracking(Window &window, const Event &event) {
    auto it = insideByWindow().find(window.windowNumber());
    if (it == insideByWindow().end()) return;
    // The set is taken out of the map before the owners are told, so a handler that dispatches
    // again starts from an empty one.
    Inside before = std::move(it->second);
    insideByWindow().erase(it);
    Event exited = event;
    exited.type = EventType::MouseExited;
    for (auto &[key, owner] : before)
        if (auto o = owner.lock()) o->mouseExited(exited);
}

void forgetMouseTracking(const Window &window) { insideByWindow().erase(window.windowNumber()); }

// --- Cursors

namespace {

// The size each view's cursor rects were last made for: they are made again when it changes.
std::map<const View *, std::pair<std::weak_ptr<View>, Size>> &cursorRectSizes() {
    static std::map<const View *, std::pair<std::weak_ptr<View>, Size>> sizes;
    return sizes;
}

const std::vector<CursorRect> &currentCursorRects(View &view) {
    auto &sizes = cursorRectSizes();
    auto it = sizes.find(&view);
    const Size size = view.bounds().size;
    // The map is keyed by address, and a new view can be allocated where a dead one was. The
    // expired test catches that even when both have the same size.
    if (it == sizes.end() || it->second.first.expired() || it->second.second != size) {
        // Dead entries are swept only when rects are being made again and the map has passed 512
        // entries. The sweep may erase the entry it points to, so it must not be used after this.
        if (sizes.size() > 512) std::erase_if(sizes, [](auto &entry) { return entry.second.first.expired(); });
        if (!view.cursorRects().empty()) view.discardCursorRects();
        view.resetCursorRects();
        // A view that no shared_ptr owns is stored with an empty weak_ptr, counts as expired and
        // has its rects made again on each call.
        sizes[&view] = {view.sharedAs<View>(), size};
    }
    return view.cursorRects();
}

bool isLinkButton(const Button &button) {
    if (button.isBordered() || !button.isEnabled() || !button.hasAttributedTitle()) return false;
    for (const auto &run : button.attributedTitle().runs())
        if (run.attributes.link || run.attributes.foregroundColor == Color::linkColor()) return true;
    return false;
}

// The toolkit's own cursor of view at p (view coordinates), if it has one there.
std::optional<Cursor> standardCursor(View &view, Point p) {
    // Returning nullopt, as for a disabled field, lets cursorAtPoint go on to the superview. Over
    // editable text the I-beam stays even on a link.
    if (auto field = dynamic_cast<TextField *>(&view)) {
        if (!field->isEnabled() || !(field->isEditable() || field->isSelectable())) return std::nullopt;
        if (!field->isEditable() && field->linkAtPoint(p)) return Cursor::PointingHand;
        return Cursor::IBeam;
    }
    if (auto text = dynamic_cast<TextView *>(&view)) {
        if (!text->isEditable() && text->isSelectable() && text->linkAtPoint(p)) return Cursor::PointingHand;
        return text->isSelectable() || text->isEditable() ? std::optional(Cursor::IBeam) : std::nullopt;
    }
    if (auto split = dynamic_cast<SplitView *>(&view); split && split->dividerAtPoint(p) >= 0)
        return split->isVertical() ? Cursor::ResizeLeftRight : Cursor::ResizeUpDown;
    if (auto header = dynamic_cast<TableHeaderView *>(&view); header && header->columnEdgeAtPoint(p) >= 0)
        return Cursor::ResizeLeftRight;
    if (auto button = dynamic_cast<Button *>(&view); button && isLinkButton(*button)) return Cursor::PointingHand;
    return std::nullopt;
}

}  // namespace

Cursor cursorAtPoint(Window &window, Point point) {
    if (auto pushed = pushedCursor()) return *pushed;
    auto content = window.contentView();
    if (!content) return Cursor::Arrow;
    auto hit = content->hitTest(point);
    // A view's rects come before its standard cursor, and both before anything of its superview.
    // Without a hit view the loop does not run and the arrow is returned.
    for (auto v = hit; v; v = v->superview()) {
        Point p = v->convertPointFrom(point, nullptr);
        const auto &rects = currentCursorRects(*v);
        // The last rect added wins where rects overlap (a button over a field's I-beam rect).
        for (auto it = rects.rbegin(); it != rects.rend(); ++it)
            if (it->rect.contains(p)) return it->cursor;
        if (auto own = standardCursor(*v, p)) return *own;
    }
    return Cursor::Arrow;
}

}  // namespace appkit
