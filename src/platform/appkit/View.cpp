/*
 * Keeps the tree of views and what hangs on it: geometry, window membership, focus, appearance,
 * constraints and layer animations. Adding or removing a view passes through insertSubviewAt and
 * removeSubviewAt, which call the hooks in a set order and push the window down the subtree with
 * setWindowRecursive. Coordinates are converted one superview at a time, with window coordinates
 * as the meeting point. Changes are reported through propertyDidChange, and a view must be owned
 * by a shared_ptr wherever sharedAs is used. Loops that run hooks often walk a copy of the
 * subviews, because a hook may change the list.
 */
#include "platform/appkit/View.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>

#include "platform/appkit/Accessibility.h"
#include "platform/appkit/AnimationClock.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/LayoutEngine.h"
#include "platform/appkit/ViewController.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/NotificationCenter.h"

namespace appkit {

namespace {
// One stack for the whole program, built on first use and shared by pushCursor, popCursor and
// pushedCursor.
std::vector<Cursor> &cursorStack() {
    static std::vector<Cursor> stack;
    return stack;
}
}  // namespace

void pushCursor(Cursor cursor) { cursorStack().push_back(cursor); }

// A pop without a matching push does nothing, since pop_back on an empty vector is undefined.
void popCursor() {
    if (!cursorStack().empty()) cursorStack().pop_back();
}

std::optional<Cursor> pushedCursor() { return cursorStack().empty() ? std::nullopt : std::optional<Cursor>(cursorStack().back()); }

// --- Layer

void Layer::changed(const char *name) { owner_.propertyDidChange(std::string("layer.") + name); }
void Layer::setCornerRadius(double r) { cornerRadius_ = r; changed("cornerRadius"); }
void Layer::setBorderWidth(double w) { borderWidth_ = w; changed("borderWidth"); }
void Layer::setBorderColor(std::optional<Color> c) { borderColor_ = std::move(c); changed("borderColor"); }
void Layer::setBackgroundColor(std::optional<Color> c) { backgroundColor_ = std::move(c); changed("backgroundColor"); }
void Layer::setMasksToBounds(bool m) { masksToBounds_ = m; changed("masksToBounds"); }
void Layer::setOpacity(double o) {
    // Runs before opacity_ is overwritten, because the old value is where an implicit animation
    // may have to start.
    implicitChange("opacity", opacity_, o);
    opacity_ = o;
    changed("opacity");
}
void Layer::setZPosition(double z) { zPosition_ = z; changed("zPosition"); }
void Layer::setOpaque(bool o) { opaque_ = o; changed("opaque"); }
void Layer::setShadowOpacity(double o) { shadowOpacity_ = o; changed("shadowOpacity"); }
void Layer::setShadowColor(std::optional<Color> c) { shadowColor_ = std::move(c); changed("shadowColor"); }
void Layer::setShadowOffset(Size offset) { shadowOffset_ = offset; changed("shadowOffset"); }
void Layer::setShadowRadius(double r) { shadowRadius_ = r; changed("shadowRadius"); }
void Layer::setShadowPath(std::optional<ShadowPath> path) { shadowPath_ = std::move(path); changed("shadowPath"); }

// Ended animations are not removed at the moment they end but when someone next asks for a key or
// the list of keys. One begun at 10 with an active duration of 0.25 goes at the first such call
// from 10.25 on; one with removedOnCompletion off stays until it is removed or replaced. No change
// is reported for this tidying, so reading the keys does not trigger a redraw request of its own.
void Layer::dropEndedAnimations() const {
    const double now = foundation::uptime();
    std::erase_if(animations_, [now](const auto &entry) {
        const BasicAnimation &a = entry.second;
        return a.removedOnCompletion && now >= a.beginTime + a.activeDuration();
    });
}

// The start time is set here, so whatever beginTime the caller filled in is replaced. A given key
// overwrites the animation already stored under it. An empty key gets a generated name,
// "animation-1" for the first, and the loop counts on while that name is taken.
void Layer::addAnimation(BasicAnimation animation, const std::string &key) {
    animation.beginTime = foundation::uptime();
    std::string name = key;
    while (name.empty() || (key.empty() && animations_.count(name)))
        name = "animation-" + std::to_string(++unnamedAnimations_);
    animations_[name] = std::move(animation);
    noteViewAnimates(owner_);
    changed("animations");
}

// Gives the value to show now, while the stored property already holds its final value. Ended
// animations are skipped rather than erased, so this can run during drawing without altering the
// list. An animation kept after completion goes on supplying its value, and with reduced motion
// the model value is returned at once.
double Layer::presentationValue(const std::string &keyPath, double model) const {
    if (animations_.empty() || Accessibility::shouldReduceMotion()) return model;
    const double now = foundation::uptime();
    for (const auto &[key, animation] : animations_)
        if (animation.keyPath == keyPath && (!animation.removedOnCompletion || !animation.hasEndedAt(now))) return animation.valueAt(now);
    return model;
}

// Called by setters before they store the new value. Inside an open AnimationContext group with a
// positive duration it adds an animation from the shown value to the new one; otherwise the change
// takes effect at once. The key path doubles as the key, so a property has one implicit animation
// at a time and a later change replaces it.
void Layer::implicitChange(const char *keyPath, double before, double after) {
    if (before == after) return;
    const AnimationContext *group = AnimationContext::openGroup();
    if (!group || group->duration() <= 0 || Accessibility::shouldReduceMotion()) {
        // An animation still running under this key would keep overriding the value just set,
        // because presentationValue prefers it to the model.
        if (!animations_.empty() && animations_.count(keyPath)) removeAnimation(keyPath);
        return;
    }
    auto animation = BasicAnimation::withKeyPath(keyPath);
    // Starts from what is on screen, not from the model. If a fade from 1 to 0 has reached 0.4 and
    // the opacity is set back to 1, before is 0 but the new animation runs from 0.4 to 1 without a
    // jump.
    animation.fromValue = presentationValue(keyPath, before);
    animation.toValue = after;
    animation.duration = group->duration();
    animation.timingFunction = group->timingFunction();
    addAnimation(animation, keyPath);
    AnimationContext::noteGroupAnimated();
}

// The pointer leads into the layer's own storage, so it must not be kept past the removal of that
// animation; a later query can remove it once it has ended.
const BasicAnimation *Layer::animationForKey(const std::string &key) const {
    dropEndedAnimations();
    auto it = animations_.find(key);
    return it == animations_.end() ? nullptr : &it->second;
}

std::vector<std::string> Layer::animationKeys() const {
    dropEndedAnimations();
    std::vector<std::string> keys;
    for (const auto &entry : animations_) keys.push_back(entry.first);
    return keys;
}

void Layer::removeAnimation(const std::string &key) {
    if (animations_.erase(key)) changed("animations");
}

void Layer::removeAllAnimations() {
    if (animations_.empty()) return;
    animations_.clear();
    changed("animations");
}

// --- View

View::View() : layer_(*this) {}
// Bounds start at the origin with the frame's size, so the view's coordinates are unscaled and
// unscrolled.
View::View(Rect frame) : frame_(frame), bounds_({0, 0}, frame.size), layer_(*this) {}
View::~View() = default;

std::shared_ptr<ScrollView> View::enclosingScrollView() const { return enclosing<ScrollView>(); }

std::shared_ptr<ViewController> View::viewController() const { return viewController_.lock(); }

// Events climb from a view to its controller, if it has one, before the superview; the window
// comes next for a view without a superview.
std::shared_ptr<Responder> View::nextResponder() const {
    if (auto vc = viewController_.lock()) return vc;
    if (auto s = superview()) return s;
    if (auto w = window()) return w;
    return Responder::nextResponder();
}

// A null view or the view itself is ignored. A view already here is just moved within the list,
// with no move hooks and no window change; one from another superview is removed there first. An
// index past the end means the end. The will hooks run before the links change and the did hooks
// after, so each sees the tree in the state its name promises.
void View::insertSubviewAt(std::shared_ptr<View> view, size_t index) {
    if (!view || view.get() == this) return;
    if (auto old = view->superview()) {
        if (old.get() == this) {
            auto it = std::find(subviews_.begin(), subviews_.end(), view);
            size_t at = size_t(it - subviews_.begin());
            subviews_.erase(it);
            // The index was counted with the view still in the list. Moving A in A, B, C to index
            // 2 erases slot 0, so the index drops to 1 and the result is B, A, C: A still lands
            // just before C.
            if (index > at) --index;
            subviews_.insert(subviews_.begin() + long(std::min(index, subviews_.size())), view);
            propertyDidChange("subviews");
            return;
        }
        view->removeFromSuperview();
    }
    auto newWindow = window();
    // Compared after the removal above, which clears the view's window. A view moved between two
    // superviews of one window therefore leaves and enters that window, with the hooks that go
    // with it.
    bool windowChanges = view->window() != newWindow;
    // Taken before the new superview is linked, since effectiveAppearance follows that link;
    // afterwards there would be nothing to compare with.
    Appearance appearanceBefore = view->effectiveAppearance();
    view->viewWillMoveToSuperview(this);
    if (windowChanges) view->viewWillMoveToWindow(newWindow.get());
    auto self = sharedAs<View>();
    view->superview_ = self;
    subviews_.insert(subviews_.begin() + long(std::min(index, subviews_.size())), view);
    if (newWindow) newWindow->noteViewAdded();
    if (windowChanges)
        view->setWindowRecursive(newWindow);
    view->viewDidMoveToSuperview();
    didAddSubview(*view);
    // A subtree entering a window takes that window's appearance afresh: while it was out of every
    // window it resolved against the default appearance, which may have changed under it without
    // a word, so the colours it picked then cannot be trusted.
    if (!view->appearance_ && ((windowChanges && newWindow) || view->effectiveAppearance() != appearanceBefore))
        view->notifyAppearanceChanged();
    propertyDidChange("subviews");
    // A controller's view placed into a shown window appears, once it is fully in place.
    if (windowChanges) view->setControllersAppeared(true);
}

void View::addSubview(std::shared_ptr<View> view) { insertSubviewAt(std::move(view), subviews_.size()); }

// When relativeTo is null or not a subview here, Above means in front of the others and Below
// means behind them. The index may count the view itself if it is already a subview;
// insertSubviewAt corrects for that.
void View::addSubview(std::shared_ptr<View> view, WindowOrderingMode place, const std::shared_ptr<View> &relativeTo) {
    auto it = relativeTo ? std::find(subviews_.begin(), subviews_.end(), relativeTo) : subviews_.end();
    size_t index;
    if (it == subviews_.end())
        index = place == WindowOrderingMode::Above ? subviews_.size() : 0;
    else
        index = size_t(it - subviews_.begin()) + (place == WindowOrderingMode::Above ? 1 : 0);
    insertSubviewAt(std::move(view), index);
}

void View::setSubviews(std::vector<std::shared_ptr<View>> views) {
    // A copy, because removeFromSuperview erases from subviews_ while this loop runs.
    auto old = subviews_;
    for (auto &v : old)
        if (std::find(views.begin(), views.end(), v) == views.end()) v->removeFromSuperview();
    // Fills the list from the front. Views that stay are moved in place, so they keep their window
    // and their controllers do not disappear and appear again.
    for (size_t i = 0; i < views.size(); ++i) insertSubviewAt(views[i], i);
}

// Does nothing when oldView is not a subview here. The new view takes the slot that the removal
// frees; a null newView leaves just the removal.
void View::replaceSubview(const std::shared_ptr<View> &oldView, std::shared_ptr<View> newView) {
    auto it = std::find(subviews_.begin(), subviews_.end(), oldView);
    if (it == subviews_.end()) return;
    size_t index = size_t(it - subviews_.begin());
    oldView->removeFromSuperview();
    insertSubviewAt(std::move(newView), index);
}

// The index must be below the number of subviews. The local shared_ptr keeps the view alive after
// it leaves the list. The order matters: controllers and focus are dealt with while the view is
// still in its window, then the links are cut, then constraints go, and the window is cleared last
// so that the did hook finds the view fully detached.
void View::removeSubviewAt(size_t index) {
    auto view = subviews_[index];
    // The controllers of the subtree disappear while it is still in place; their hooks may
    // rearrange the subviews, so the view is looked up again.
    if (auto w = view->window()) {
        view->setControllersAppeared(false);
        // The keyboard does not leave with the view: the window takes it back, so keys never go to
        // a view that is no longer in it (an editor's field moved back to its own, unseen window).
        if (auto focused = w->focusedView(); focused && focused->isDescendantOf(*view)) w->makeFirstResponder(nullptr);
        auto it = std::find(subviews_.begin(), subviews_.end(), view);
        if (it == subviews_.end()) return;
        index = size_t(it - subviews_.begin());
    }
    willRemoveSubview(*view);
    view->viewWillMoveToSuperview(nullptr);
    bool hadWindow = view->window() != nullptr;
    if (hadWindow) view->viewWillMoveToWindow(nullptr);
    subviews_.erase(subviews_.begin() + long(index));
    view->superview_.reset();
    // As in AppKit, the constraints that tie the removed view (or a view inside it) to views
    // that stay go with it: they are held by this view or one of its ancestors. The removed
    // views are ordered by owner, so the scan compares constraint items without locking them (a
    // table recycling a row removes views under a deep, heavily constrained tree). Where no
    // holder has constraints (frame-laid trees) nothing is collected.
    std::vector<View *> holders;
    // Constraints held inside the removed subtree are not looked at, so a view taken out and put
    // back keeps its inner layout.
    for (View *holder = this; holder; holder = holder->superview().get())
        if (!holder->constraints_.empty()) holders.push_back(holder);
    if (!holders.empty()) {
        std::vector<std::weak_ptr<View>> removed;
        std::function<void(const std::shared_ptr<View> &)> collect = [&](const std::shared_ptr<View> &v) {
            removed.push_back(v);
            for (auto &sub : v->subviews_) collect(sub);
        };
        collect(view);
        std::sort(removed.begin(), removed.end(), std::owner_less<>());
        // Compares ownership, not addresses, and an empty item matches no removed view. A
        // constraint with no second item is thus judged by its first item alone.
        auto inRemoved = [&](const std::weak_ptr<View> &item) {
            return std::binary_search(removed.begin(), removed.end(), item, std::owner_less<>());
        };
        for (View *holder : holders) {
            // Gathered first and deactivated after the loop, because taking a constraint away
            // changes the very list being walked.
            std::vector<std::shared_ptr<LayoutConstraint>> gone;
            for (auto &c : holder->constraints_)
                if (inRemoved(c->first_) || inRemoved(c->second_)) gone.push_back(c);
            LayoutConstraint::deactivate(gone);
        }
    }
    if (hadWindow) view->setWindowRecursive(nullptr);
    view->viewDidMoveToSuperview();
    propertyDidChange("subviews");
}

void View::removeFromSuperview() {
    auto s = superview();
    if (!s) return;
    auto self = sharedAs<View>();  // keep alive while the links are cut
    auto it = std::find_if(s->subviews_.begin(), s->subviews_.end(), [this](auto &v) { return v.get() == this; });
    if (it != s->subviews_.end()) s->removeSubviewAt(size_t(it - s->subviews_.begin()));
}

// Subviews that compare equal keep their order. The function must be a strict ordering, returning
// false for two equal views. No move hooks run, since the views keep their superview.
void View::sortSubviews(const std::function<bool(const View &, const View &)> &before) {
    std::stable_sort(subviews_.begin(), subviews_.end(), [&](auto &a, auto &b) { return before(*a, *b); });
    propertyDidChange("subviews");
}

// A view counts as its own descendant, which setHidden and removeSubviewAt rely on when the
// focused view is the very one that goes.
bool View::isDescendantOf(const View &view) const {
    for (const View *v = this; v; v = v->superview().get())
        if (v == &view) return true;
    return false;
}

// The nearest common view, which may be this view or the other one; null when the two are in
// separate trees.
std::shared_ptr<View> View::ancestorSharedWith(const View &view) const {
    for (auto v = const_cast<View *>(this)->sharedAs<View>(); v; v = v->superview())
        if (view.isDescendantOf(*v)) return v;
    return nullptr;
}

// Stores the window on the way down and calls viewDidMoveToWindow on the way up, so when a view
// hears of the move its subviews already have the new window. The will hook of the top view is
// left to the caller; the loop here calls it for the views below.
void View::setWindowRecursive(const std::shared_ptr<Window> &window) {
    bool changed = window_.lock() != window;
    window_ = window;
    for (auto &s : subviews_) {
        if (changed) s->viewWillMoveToWindow(window.get());
        s->setWindowRecursive(window);
    }
    if (changed) viewDidMoveToWindow();
    // A view in a new window sets up its tracking areas for that window, as the window asks.
    if (changed && window) updateTrackingAreas();
}

// Appearing needs a visible window, while disappearing goes through in any case. A view's
// controller is told before those of its subviews, in both directions.
void View::setControllersAppeared(bool appeared) {
    if (appeared) {
        auto w = window();
        if (!w || !w->isVisible()) return;
    }
    if (auto controller = viewController()) {
        if (appeared)
            controller->beginAppearance();
        else
            controller->endAppearance();
    }
    auto subs = subviews_;  // the hooks may add or remove views
    // A hook may have moved this subview elsewhere since the copy was made, so it is skipped
    // unless it still belongs here.
    for (auto &s : subs)
        if (s->superview().get() == this) s->setControllersAppeared(appeared);
}

void View::setAlphaValue(double alpha) {
    layer_.implicitChange("alphaValue", alphaValue_, alpha);
    alphaValue_ = alpha;
    propertyDidChange("alphaValue");
}

void View::setFrame(const Rect &frame) {
    Rect old = frame_;
    // The four parts animate under separate keys, so a view that just moves sideways gets an
    // animation for x and none for y or size.
    layer_.implicitChange("frame.origin.x", old.minX(), frame.minX());
    layer_.implicitChange("frame.origin.y", old.minY(), frame.minY());
    layer_.implicitChange("frame.size.width", old.width(), frame.width());
    layer_.implicitChange("frame.size.height", old.height(), frame.height());
    frame_ = frame;
    // Just the size follows the frame. The bounds origin stays, which keeps a scrolled view at its
    // scroll position.
    bounds_.size = frame.size;
    // Needs frame_ to hold the new size already, because resizeSubviewsWithOldSize takes the
    // difference between it and the old size.
    if (old.size != frame.size && autoresizesSubviews_) resizeSubviewsWithOldSize(old.size);
    if (old.size != frame.size) setNeedsLayout(true);
    // A document that shrank keeps its clip view's visible area inside it (a list reloaded with
    // fewer rows shows them, not the empty place below them).
    if (old.size != frame.size)
        if (auto clip = std::dynamic_pointer_cast<ClipView>(superview()); clip && clip->documentView().get() == this)
            clip->scrollToPoint(clip->bounds().origin);
    propertyDidChange("frame");
    if (postsFrameChanged_ && old != frame)
        foundation::NotificationCenter::defaultCenter().post(kViewFrameDidChangeNotification, this);
}

// Moves and stretches the subviews by their autoresizing masks. Subviews laid out by constraints
// are left alone, since the layout sets their frames. A changed subview goes through setFrame,
// which carries the resize on to its own subviews.
void View::resizeSubviewsWithOldSize(Size oldSize) {
    double dw = frame_.size.width - oldSize.width, dh = frame_.size.height - oldSize.height;
    for (auto &s : subviews_) {
        unsigned m = s->autoresizingMask_;
        if (m == Autoresizing::NotSizable || !s->translatesAutoresizingMaskIntoConstraints()) continue;
        Rect f = s->frame_;
        // Share the change among the flexible parts, as the framework does.
        auto distribute = [](double delta, bool minFlex, bool sizeFlex, bool maxFlex, double &origin, double &size) {
            int parts = int(minFlex) + int(sizeFlex) + int(maxFlex);
            if (parts == 0) return;
            // The change is split evenly, not in proportion to size. With the width growing by 30
            // and a mask of flexible width and right margin, the width gains 15, and the other 15
            // falls to the margin by leaving the origin alone.
            double share = delta / parts;
            if (minFlex) origin += share;
            if (sizeFlex) size += share;
        };
        distribute(dw, m & Autoresizing::MinXMargin, m & Autoresizing::WidthSizable, m & Autoresizing::MaxXMargin,
                   f.origin.x, f.size.width);
        // In a flipped view the min-Y margin is at the top.
        bool minY = m & Autoresizing::MinYMargin, maxY = m & Autoresizing::MaxYMargin;
        if (isFlipped()) std::swap(minY, maxY);
        distribute(dh, minY, m & Autoresizing::HeightSizable, maxY, f.origin.y, f.size.height);
        if (f != s->frame_) s->setFrame(f);
    }
}

void View::setBounds(const Rect &bounds) {
    Rect old = bounds_;
    bounds_ = bounds;
    propertyDidChange("bounds");
    // The property change is reported in any case, the notification just when the bounds really
    // differ.
    if (postsBoundsChanged_ && old != bounds)
        foundation::NotificationCenter::defaultCenter().post(kViewBoundsDidChangeNotification, this);
}

void View::setFlipped(bool flipped) {
    flipped_ = flipped;
    propertyDidChange("flipped");
}

// Takes off the bounds origin, then adds the frame origin, turning y over when this view and its
// superview disagree on direction. For a frame at y 10 and 100 high, a point at y 20 becomes 10 +
// 100 - 20 = 90. A view without a superview is treated as lying in an unflipped one, so the top of
// the climb gives unflipped window coordinates.
Point View::toSuperview(Point p) const {
    auto s = superview();
    bool superFlipped = s ? s->isFlipped() : false;
    double ux = p.x - bounds_.origin.x, uy = p.y - bounds_.origin.y;
    double y = isFlipped() == superFlipped ? frame_.origin.y + uy : frame_.origin.y + frame_.size.height - uy;
    return {frame_.origin.x + ux, y};
}

// The exact inverse of toSuperview: in the same frame 90 goes back to 10 + 100 - 90 = 20. A change
// to one has to be matched in the other.
Point View::fromSuperview(Point p) const {
    auto s = superview();
    bool superFlipped = s ? s->isFlipped() : false;
    double ux = p.x - frame_.origin.x;
    double uy = isFlipped() == superFlipped ? p.y - frame_.origin.y : frame_.origin.y + frame_.size.height - p.y;
    return {ux + bounds_.origin.x, uy + bounds_.origin.y};
}

// A null view asks for window coordinates. For the result to mean anything, both views must be
// under the same root.
Point View::convertPointTo(Point point, const View *view) const {
    // Up to the root (window coordinates), then down to view.
    Point p = point;
    for (const View *v = this; v; v = v->superview().get()) p = v->toSuperview(p);
    if (!view) return p;
    std::vector<const View *> chain;
    for (const View *v = view; v; v = v->superview().get()) chain.push_back(v);
    // The chain was collected from view upwards, so it is walked backwards to go down from the
    // root.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) p = (*it)->fromSuperview(p);
    return p;
}

Point View::convertPointFrom(Point point, const View *view) const {
    if (view) return view->convertPointTo(point, this);
    std::vector<const View *> chain;
    for (const View *v = this; v; v = v->superview().get()) chain.push_back(v);
    Point p = point;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) p = (*it)->fromSuperview(p);
    return p;
}

namespace {
// Converting between flipped and unflipped views swaps which corner has the smaller y, so the
// origin is taken as the minimum and the size as the distance. Corners at y 90 and 70 give y 70
// and height 20, not a negative height.
Rect rectFromCorners(Point a, Point b) {
    return {std::min(a.x, b.x), std::min(a.y, b.y), std::abs(a.x - b.x), std::abs(a.y - b.y)};
}
}  // namespace

Rect View::convertRectTo(const Rect &r, const View *view) const {
    return rectFromCorners(convertPointTo(r.origin, view), convertPointTo({r.maxX(), r.maxY()}, view));
}

Rect View::convertRectFrom(const Rect &r, const View *view) const {
    return rectFromCorners(convertPointFrom(r.origin, view), convertPointFrom({r.maxX(), r.maxY()}, view));
}

// Without a window there is no screen position, and the window coordinates are returned as they
// are.
Rect View::convertRectToScreen(const Rect &rect) const {
    Rect inWindow = convertRectTo(rect, nullptr);
    if (auto w = window()) return w->convertRectToScreen(inWindow);
    return inWindow;
}

// Starts from the bounds and cuts them by the bounds of each enclosing ClipView, brought into this
// view's coordinates. Ordinary superviews do not narrow the result, even where this view sticks
// out of them.
Rect View::visibleRect() const {
    Rect visible = bounds_;
    const View *child = this;
    for (auto s = superview(); s; child = s.get(), s = s->superview()) {
        if (!dynamic_cast<ClipView *>(s.get())) continue;
        Rect clip = convertRectFrom(s->bounds(), s.get());
        visible = visible.intersection(clip);
    }
    (void)child;
    return visible;
}

void View::scrollRectToVisible(const Rect &rect) {
    // The nearest clip view shows rect; each clip view further out shows what of it the inner
    // one shows, so a field inside a scrolled list inside a scrolled form comes into sight.
    const View *inner = this;
    Rect wanted = rect;
    for (auto s = superview(); s; s = s->superview()) {
        auto clip = std::dynamic_pointer_cast<ClipView>(s);
        if (!clip) continue;
        const Rect inClip = inner->convertRectTo(wanted, clip.get());
        clip->scrollRectToVisible(inClip);
        wanted = inClip.intersection(clip->bounds());
        // The inner clip view shows none of it, so there is nothing for the outer ones to bring
        // into sight.
        if (wanted.isEmpty()) return;
        inner = clip.get();
    }
}

void View::setAutoresizingMask(unsigned mask) {
    autoresizingMask_ = mask;
    propertyDidChange("autoresizingMask");
}

void View::setAutoresizesSubviews(bool on) {
    autoresizesSubviews_ = on;
    propertyDidChange("autoresizesSubviews");
}

void View::setHidden(bool hidden) {
    if (hidden && window()) {
        // A hidden view gives up first responder, as the framework does.
        auto w = window();
        auto fr = w->firstResponder();
        if (auto frv = std::dynamic_pointer_cast<View>(fr); frv && frv->isDescendantOf(*this)) w->makeFirstResponder(nullptr);
    }
    hidden_ = hidden;
    propertyDidChange("hidden");
}

bool View::isHiddenOrHasHiddenAncestor() const {
    for (const View *v = this; v; v = v->superview().get())
        if (v->hidden_) return true;
    return false;
}

void View::setTag(long tag) {
    tag_ = tag;
    propertyDidChange("tag");
}

// Looks at this view first, then depth first through the subviews in order, so with duplicate tags
// the first one met wins.
std::shared_ptr<View> View::viewWithTag(long tag) {
    if (this->tag() == tag) return sharedAs<View>();
    for (auto &s : subviews_)
        if (auto v = s->viewWithTag(tag)) return v;
    return nullptr;
}

std::shared_ptr<View> View::viewWithIdentifier(const std::string &id) {
    if (identifier() == id) return sharedAs<View>();
    for (auto &s : subviews_)
        if (auto v = s->viewWithIdentifier(id)) return v;
    return nullptr;
}

void View::setWantsLayer(bool wants) {
    wantsLayer_ = wants;
    propertyDidChange("wantsLayer");
}

void View::setNeedsDisplay(bool needs) {
    needsDisplay_ = needs;
    propertyDidChange("needsDisplay");
}

// Draws itself, then its subviews from first to last, so later subviews lie on top. A hidden
// subview is skipped along with everything below it.
void View::display() {
    drawRect(bounds_);
    needsDisplay_ = false;
    for (auto &s : subviews_)
        if (!s->isHidden()) s->display();
}

// In a window the request goes to the window, which may lay out more than this subtree; the direct
// walk serves views outside one.
void View::layoutSubtreeIfNeeded() {
    if (auto w = window()) {
        w->layoutIfNeeded();
        return;
    }
    layoutSubtreeCallbacks();
}

// Goes from the superview down, so a subview lays itself out in the frame its superview has just
// given it. The flag is cleared after layout(), which also covers requests that this view's own
// layout made.
void View::layoutSubtreeCallbacks() {
    layout();
    needsLayout_ = false;
    auto subs = subviews_;
    for (auto &s : subs) s->layoutSubtreeCallbacks();
}

void View::setAppearance(std::optional<Appearance> appearance) {
    // Kept for comparison: setting an appearance equal to the inherited one changes nothing
    // visible and sends no notice.
    Appearance before = effectiveAppearance();
    appearance_ = std::move(appearance);
    propertyDidChange("appearance");
    if (effectiveAppearance() != before) notifyAppearanceChanged();
}

// The nearest appearance set on the way up wins, then the window's, then the default.
Appearance View::effectiveAppearance() const {
    for (const View *v = this; v; v = v->superview().get()) {
        if (v->appearance_) return *v->appearance_;
        if (!v->superview())
            if (auto w = v->window()) return w->effectiveAppearance();
    }
    return Appearance::defaultAppearance();
}

// The hook runs with the new appearance current, so colours resolved inside it come out right. A
// subview with an appearance of its own is skipped with its whole subtree, because a change up
// here does not reach it.
void View::notifyAppearanceChanged() {
    Appearance::performAsCurrent(effectiveAppearance(), [this] { viewDidChangeEffectiveAppearance(); });
    auto subs = subviews_;
    for (auto &s : subs)
        if (!s->appearance_) s->notifyAppearanceChanged();
}

LayoutAnchor View::anchor(LayoutAttribute attribute) { return LayoutAnchor(sharedAs<View>(), attribute); }

void View::addConstraint(std::shared_ptr<LayoutConstraint> c) {
    if (!c) return;
    // A constraint has one holder at a time, so it leaves the previous one before this view takes
    // it. Adding it again to the same view does not list it twice.
    if (auto owner = c->owner_.lock(); owner && owner.get() != this) owner->removeConstraint(c);
    if (std::find(constraints_.begin(), constraints_.end(), c) == constraints_.end()) constraints_.push_back(c);
    c->owner_ = sharedAs<View>();
    c->active_ = true;
    if (auto w = window()) w->noteConstraintsChanged();
    propertyDidChange("constraints");
}

void View::addConstraints(const std::vector<std::shared_ptr<LayoutConstraint>> &cs) {
    for (auto &c : cs) addConstraint(c);
}

void View::removeConstraint(const std::shared_ptr<LayoutConstraint> &c) {
    auto it = std::find(constraints_.begin(), constraints_.end(), c);
    if (it == constraints_.end()) return;
    constraints_.erase(it);
    c->owner_.reset();
    c->active_ = false;
    if (auto w = window()) w->noteConstraintsChanged();
    propertyDidChange("constraints");
}

void View::removeConstraints(const std::vector<std::shared_ptr<LayoutConstraint>> &cs) {
    for (auto &c : cs) removeConstraint(c);
}

// Searches upwards from this view, as a constraint may be held by a common ancestor. It has to be
// the first item to match; a null secondItem accepts whatever is on the other side.
std::shared_ptr<LayoutConstraint> View::constraintFor(LayoutAttribute attribute, const View *secondItem) const {
    for (const View *v = this; v; v = v->superview().get())
        for (auto &c : v->constraints_)
            if (c->firstItem().get() == this && c->firstAttribute() == attribute &&
                (!secondItem || c->secondItem().get() == secondItem))
                return c;
    return nullptr;
}

// Visits the whole tree from the root, not just the ancestors, so it finds constraints wherever
// they are held and costs accordingly.
std::vector<std::shared_ptr<LayoutConstraint>> View::constraintsInvolving() const {
    std::vector<std::shared_ptr<LayoutConstraint>> out;
    auto visit = [&](const View *v) {
        for (auto &c : v->constraints_)
            if (c->firstItem().get() == this || c->secondItem().get() == this) out.push_back(c);
    };
    const View *root = this;
    for (const View *v = this; v; v = v->superview().get()) root = v;
    std::function<void(const View *)> walk = [&](const View *v) {
        visit(v);
        for (auto &s : v->subviews_) walk(s.get());
    };
    walk(root);
    return out;
}

void View::setContentHuggingPriority(float p, LayoutOrientation o) {
    hugging_[int(o)] = p;
    propertyDidChange("contentHuggingPriority");
}

void View::setContentCompressionResistancePriority(float p, LayoutOrientation o) {
    compression_[int(o)] = p;
    propertyDidChange("contentCompressionResistancePriority");
}

Size View::fittingSize() const {
    // One constraint or stack view anywhere in the subtree is enough to need the layout engine.
    std::function<bool(const View &)> constrained = [&](const View &v) {
        if (!v.constraints_.empty() || dynamic_cast<const StackView *>(&v)) return true;
        for (auto &sub : v.subviews_)
            if (constrained(*sub)) return true;
        return false;
    };
    if (constrained(*this)) return LayoutEngine::fittingSize(*this);
    Size s = intrinsicContentSize();
    // A negative dimension has no natural size and keeps the frame's: an intrinsic size of -1 by
    // 22 in a frame of 200 by 30 gives 200 by 22.
    return {s.width >= 0 ? s.width : frame_.size.width, s.height >= 0 ? s.height : frame_.size.height};
}

// The point is in the superview's coordinates. Subviews are tried from last to first, the reverse
// of drawing order, so the one on top gets the hit. A point outside this frame is refused before
// the subviews are asked, even where one of them sticks out.
std::shared_ptr<View> View::hitTest(Point pointInSuperview) {
    if (hidden_) return nullptr;
    if (!frame_.contains(pointInSuperview)) return nullptr;
    Point local = fromSuperview(pointInSuperview);
    // Subviews' frames are in this view's bounds coordinates.
    for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it)
        if (auto hit = (*it)->hitTest(local)) return hit;
    return sharedAs<View>();
}

void View::setMenu(std::shared_ptr<Menu> menu) {
    menu_ = std::move(menu);
    propertyDidChange("menu");
}

void View::rightMouseDown(const Event &e) {
    // Context menus are popped by the window's event dispatch (Window::sendEvent).
    Responder::rightMouseDown(e);
}

// The first visible subview that handles the key ends the search, so earlier subviews take
// precedence.
bool View::performKeyEquivalent(const Event &e) {
    auto subs = subviews_;
    for (auto &s : subs)
        if (!s->isHidden() && s->performKeyEquivalent(e)) return true;
    return false;
}

void View::addTrackingArea(TrackingArea area) {
    trackingAreas_.push_back(std::move(area));
    propertyDidChange("trackingAreas");
}

void View::removeTrackingAreas(const Responder *owner) {
    // A null owner removes every area.
    std::erase_if(trackingAreas_, [&](const TrackingArea &a) { return !owner || a.owner.lock().get() == owner; });
    propertyDidChange("trackingAreas");
}

void View::registerForDraggedTypes(std::vector<std::string> types) {
    draggedTypes_ = std::move(types);
    propertyDidChange("registeredDraggedTypes");
}

void View::unregisterDraggedTypes() {
    draggedTypes_.clear();
    propertyDidChange("registeredDraggedTypes");
}

void View::addCursorRect(const Rect &rect, Cursor cursor) {
    cursorRects_.push_back({rect, cursor});
    propertyDidChange("cursorRects");
}

void View::discardCursorRects() {
    cursorRects_.clear();
    propertyDidChange("cursorRects");
}

void View::setNextKeyView(const std::shared_ptr<View> &view) {
    nextKeyView_ = view;
    propertyDidChange("nextKeyView");
}

// There is no link backwards, so the tree is searched from its root for the first view whose
// nextKeyView is this one. Null means that none in this tree points here.
std::shared_ptr<View> View::previousKeyView() const {
    const View *root = this;
    for (const View *v = this; v; v = v->superview().get()) root = v;
    std::shared_ptr<View> found;
    std::function<void(const View &)> walk = [&](const View &v) {
        if (found) return;
        if (v.nextKeyView().get() == this) {
            found = const_cast<View &>(v).sharedAs<View>();
            return;
        }
        for (auto &s : v.subviews_) walk(*s);
    };
    walk(*root);
    return found;
}

bool View::canBecomeKeyView() const { return acceptsFirstResponder() && !isHiddenOrHasHiddenAncestor(); }

// --- Dump

namespace {
void dumpInto(std::ostringstream &out, const View &v, int depth) {
    out << std::string(size_t(depth) * 2, ' ') << v.className() << " " << toString(v.frame());
    if (v.isHidden()) out << " hidden";
    if (!v.identifier().empty()) out << " id=" << v.identifier();
    // Both 0 and -1 are taken as no tag and left out.
    if (v.tag() != -1 && v.tag() != 0) out << " tag=" << v.tag();
    std::string extra = v.dumpAttributes();
    if (!extra.empty()) out << " " << extra;
    out << "\n";
    // A subview is indented two spaces further than its superview, so the nesting can be read from
    // the text.
    for (auto &s : v.subviews()) dumpInto(out, *s, depth + 1);
}
}  // namespace

std::string dumpViewTree(const View &root) {
    std::ostringstream out;
    dumpInto(out, root, 0);
    return out.str();
}

}  // namespace appkit
