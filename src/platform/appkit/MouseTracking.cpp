#include "platform/appkit/MouseTracking.h"

#include <map>
#include <memory>
#include <utility>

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
    if (o & (TrackingOption::ActiveAlways | TrackingOption::ActiveInActiveApp)) return true;
    // A menu's views (rows of an open menu) follow the pointer as the key window's do.
    if ((o & TrackingOption::ActiveInKeyWindow) && (window.isKeyWindow() || window.level() == WindowLevel::PopUpMenu)) return true;
    if ((o & TrackingOption::ActiveWhenFirstResponder) && window.firstResponder().get() == &view) return true;
    return false;
}

void collect(const View &view, const Window &window, const Event &event, const Inside &before, Inside &now) {
    if (view.isHidden()) return;
    for (auto &area : view.trackingAreas()) {
        if (!(area.options & TrackingOption::MouseEnteredAndExited)) continue;
        auto owner = area.owner.lock();
        if (!owner) continue;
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
    Inside &inside = insideByWindow()[window.windowNumber()];
    Inside now;
    if (auto root = window.contentView()) collect(*root, window, event, inside, now);
    Inside before = std::move(inside);
    inside = now;
    Event exited = event, entered = event;
    exited.type = EventType::MouseExited;
    entered.type = EventType::MouseEntered;
    for (auto &[key, owner] : before)
        if (!now.count(key))
            if (auto o = owner.lock()) o->mouseExited(exited);
    for (auto &[key, owner] : now)
        if (!before.count(key))
            if (auto o = owner.lock()) o->mouseEntered(entered);
}

void forgetMouseTracking(const Window &window) { insideByWindow().erase(window.windowNumber()); }

}  // namespace appkit
