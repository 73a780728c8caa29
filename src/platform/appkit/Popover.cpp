#include "platform/appkit/Popover.h"

#include <algorithm>

#include "platform/appkit/View.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/NotificationCenter.h"

namespace appkit {

namespace {
std::vector<std::weak_ptr<Popover>> &shownList() {
    static std::vector<std::weak_ptr<Popover>> list;
    return list;
}
}  // namespace

Popover::Popover() = default;

Popover::~Popover() {
    if (window_) window_->orderOut();
}

bool Popover::showRelativeTo(const Rect &rect, const std::shared_ptr<View> &view, RectEdge preferredEdge) {
    auto vc = contentViewController();
    if (!vc) {
        log("popover: shown without a content view controller; refused");
        return false;
    }
    if (!view || !view->window()) {
        log("popover: the positioning view is not in a window; refused");
        return false;
    }
    auto keep = sharedAs<Popover>();
    positioningView_ = view;
    positioningRect_ = rect;
    edge_ = preferredEdge;
    Size size = contentSize();
    if (size.width <= 0 || size.height <= 0) {
        size = vc->preferredContentSize();
        if (size.width <= 0 || size.height <= 0) size = vc->view()->frame().size;
        setContentSize(size);
    }
    Rect anchor = view->convertRectToScreen(view->convertRectTo(rect, nullptr));
    Point origin;
    switch (preferredEdge) {
    case RectEdge::MaxY: origin = {anchor.midX() - size.width / 2, anchor.maxY()}; break;
    case RectEdge::MinY: origin = {anchor.midX() - size.width / 2, anchor.minY() - size.height}; break;
    case RectEdge::MaxX: origin = {anchor.maxX(), anchor.midY() - size.height / 2}; break;
    case RectEdge::MinX: origin = {anchor.minX() - size.width, anchor.midY() - size.height / 2}; break;
    }
    if (shown_) {
        window_->setFrame({origin, size});
        propertyDidChange("positioningRect");
        return true;
    }
    if (auto d = delegate()) d->popoverWillShow(*this);
    foundation::NotificationCenter::defaultCenter().post(kPopoverWillShowNotification, this);
    window_ = Panel::make({origin, size}, WindowStyle::Borderless);
    window_->setAppearance(appearance());
    window_->setContentViewController(vc);
    window_->setFrame({origin, size});
    window_->orderFront();
    shown_ = true;
    ++showCount_;
    shownList().push_back(keep);
    propertyDidChange("shown");
    if (auto d = delegate()) d->popoverDidShow(*this);
    foundation::NotificationCenter::defaultCenter().post(kPopoverDidShowNotification, this);
    return true;
}

void Popover::close() {
    if (!shown_) return;
    auto keep = sharedAs<Popover>();
    if (auto d = delegate()) d->popoverWillClose(*this);
    foundation::NotificationCenter::defaultCenter().post(kPopoverWillCloseNotification, this);
    shown_ = false;
    auto &list = shownList();
    list.erase(std::remove_if(list.begin(), list.end(),
                              [this](const std::weak_ptr<Popover> &w) {
                                  auto p = w.lock();
                                  return !p || p.get() == this;
                              }),
               list.end());
    if (window_) {
        window_->orderOut();
        window_->setContentViewController(nullptr);
        window_.reset();
    }
    propertyDidChange("shown");
    if (auto d = delegate()) d->popoverDidClose(*this);
    foundation::NotificationCenter::defaultCenter().post(kPopoverDidCloseNotification, this);
}

bool Popover::performClose() {
    if (!shown_) return false;
    if (auto d = delegate(); d && !d->popoverShouldClose(*this)) return false;
    close();
    return true;
}

std::vector<std::shared_ptr<Popover>> Popover::shownPopovers() {
    std::vector<std::shared_ptr<Popover>> out;
    for (auto &w : shownList())
        if (auto p = w.lock(); p && p->isShown()) out.push_back(p);
    return out;
}

int Popover::clickOutside(const std::shared_ptr<Window> &window) {
    int closed = 0;
    for (auto &p : shownPopovers()) {
        if (window && window == p->window_) continue;
        bool closes = p->behavior() == PopoverBehavior::Transient ||
                      (p->behavior() == PopoverBehavior::Semitransient && window != nullptr);
        if (closes && p->performClose()) ++closed;
    }
    return closed;
}

}  // namespace appkit
