/*
 * Keeps the see-through areas of a window and works out what is left of them once the views drawn
 * on top are cut away. The setters only store their input and report a change. The cutting happens
 * on each call of effectiveTransparentRegion, so it follows views as they move, hide or disappear.
 */
#include "platform/appkit/SeeThroughWindow.h"

#include <algorithm>

#include "platform/appkit/AnimationClock.h"
#include "platform/appkit/View.h"

namespace appkit {

std::shared_ptr<SeeThroughWindow> SeeThroughWindow::make(Rect contentRect, unsigned styleMask) {
    auto window = std::make_shared<SeeThroughWindow>(contentRect, styleMask);
    window->registerWithApplication();
    return window;
}

void SeeThroughWindow::setTransparentRegion(std::vector<Rect> region) {
    if (region == transparentRegion_) return;
    transparentRegion_ = std::move(region);
    propertyDidChange("transparentRegion");
}

void SeeThroughWindow::setViewsOverTransparentRegion(std::vector<std::weak_ptr<View>> views) {
    // Weak pointers have no equality of their own, so the views they lock to are compared, in
    // order; two expired ones count as equal.
    auto same = [](const std::weak_ptr<View> &a, const std::weak_ptr<View> &b) { return a.lock() == b.lock(); };
    if (std::equal(views.begin(), views.end(), viewsOverRegion_.begin(), viewsOverRegion_.end(), same)) return;
    viewsOverRegion_ = std::move(views);
    // Reported under the region's name, because a change of views alters the effective region.
    propertyDidChange("transparentRegion");
}

namespace {

// The parts of r outside cut: up to four rects (the bands below and above, then the sides).
void subtract(const Rect &r, const Rect &cut, std::vector<Rect> &out) {
    // Cutting {20, 30, 40, 50} from {0, 0, 100, 100} leaves the bands {0, 0, 100, 30} and {0, 80,
    // 100, 20}, then the sides {0, 30, 20, 50} and {60, 30, 40, 50}. The sides span only the cut's
    // height, so the pieces do not overlap.
    const double x0 = std::max(r.minX(), cut.minX()), x1 = std::min(r.maxX(), cut.maxX());
    const double y0 = std::max(r.minY(), cut.minY()), y1 = std::min(r.maxY(), cut.maxY());
    if (x1 <= x0 || y1 <= y0) {
        out.push_back(r);
        return;
    }
    if (y0 > r.minY()) out.push_back({r.minX(), r.minY(), r.width(), y0 - r.minY()});
    if (y1 < r.maxY()) out.push_back({r.minX(), y1, r.width(), r.maxY() - y1});
    if (x0 > r.minX()) out.push_back({r.minX(), y0, x0 - r.minX(), y1 - y0});
    if (x1 < r.maxX()) out.push_back({x1, y0, r.maxX() - x1, y1 - y0});
}

bool shownIn(const View &view, const Window &window) {
    if (view.window().get() != &window) return false;
    // A hidden ancestor hides the view too, so the whole chain is checked.
    for (const View *v = &view; v; v = v->superview().get())
        if (v->isHidden()) return false;
    return true;
}

}  // namespace

std::vector<Rect> SeeThroughWindow::effectiveTransparentRegion() const {
    std::vector<Rect> region = transparentRegion_;
    for (const auto &weak : viewsOverRegion_) {
        auto view = weak.lock();
        auto superview = view ? view->superview() : nullptr;
        if (!superview || !shownIn(*view, *this)) continue;
        const Rect drawn = superview->convertRectTo(presentationFrame(*view), nullptr);
        if (drawn.isEmpty()) continue;
        std::vector<Rect> rest;
        // Each view is cut from what the earlier ones left, so overlapping views do no harm.
        for (const Rect &r : region) subtract(r, drawn, rest);
        region = std::move(rest);
    }
    return region;
}

}  // namespace appkit
