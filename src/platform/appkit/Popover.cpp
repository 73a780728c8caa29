#include "platform/appkit/Popover.h"

#include <algorithm>

#include "platform/appkit/Application.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Screen.h"
#include "platform/appkit/View.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"

namespace appkit {

namespace {
std::vector<std::weak_ptr<Popover>> &shownList() {
    static std::vector<std::weak_ptr<Popover>> list;
    return list;
}

// The origin of a popover of size beside anchor on edge (screen coordinates).
Point originBeside(const Rect &anchor, Size size, RectEdge edge) {
    switch (edge) {
    case RectEdge::MaxY: return {anchor.midX() - size.width / 2, anchor.maxY()};
    case RectEdge::MinY: return {anchor.midX() - size.width / 2, anchor.minY() - size.height};
    case RectEdge::MaxX: return {anchor.maxX(), anchor.midY() - size.height / 2};
    case RectEdge::MinX: return {anchor.minX() - size.width, anchor.midY() - size.height / 2};
    }
    return anchor.origin;
}

RectEdge oppositeEdge(RectEdge edge) {
    switch (edge) {
    case RectEdge::MaxY: return RectEdge::MinY;
    case RectEdge::MinY: return RectEdge::MaxY;
    case RectEdge::MaxX: return RectEdge::MinX;
    case RectEdge::MinX: return RectEdge::MaxX;
    }
    return edge;
}

// Room beside anchor on edge inside area, along the axis the popover leaves the anchor on.
double roomBeside(const Rect &anchor, const Rect &area, RectEdge edge) {
    switch (edge) {
    case RectEdge::MaxY: return area.maxY() - anchor.maxY();
    case RectEdge::MinY: return anchor.minY() - area.minY();
    case RectEdge::MaxX: return area.maxX() - anchor.maxX();
    case RectEdge::MinX: return anchor.minX() - area.minX();
    }
    return 0;
}
}  // namespace

Rect popoverFrame(const Rect &anchor, Size size, RectEdge preferredEdge, const Rect &area) {
    if (area.isEmpty()) return {originBeside(anchor, size, preferredEdge), size};
    // On the preferred side when it has the room, else on the other side when that has it (or
    // more of it than the preferred side).
    const bool horizontal = preferredEdge == RectEdge::MaxX || preferredEdge == RectEdge::MinX;
    const double needed = horizontal ? size.width : size.height;
    RectEdge edge = preferredEdge;
    const double room = roomBeside(anchor, area, edge), otherRoom = roomBeside(anchor, area, oppositeEdge(edge));
    if (room < needed && otherRoom > room) edge = oppositeEdge(edge);
    Point origin = originBeside(anchor, size, edge);
    // Whole inside area; one larger than area keeps its leading edge and its top in sight.
    origin.x = std::max(area.minX(), std::min(origin.x, area.maxX() - size.width));
    origin.y = std::min(area.maxY() - size.height, std::max(origin.y, area.minY()));
    return {origin, size};
}

namespace {
// The chrome round a popover's content: a rounded bubble with a one-pixel border, an arrow on
// the side facing the anchor with its tip on the window's edge, and a soft shadow in the margin
// of the other sides (the panel is not opaque: a display without a compositor keeps only the
// bubble, the arrow and the darker part of the shadow).
constexpr double kChromeBorder = 1, kChromeRadius = 6, kArrowHeight = 9, kArrowHalfWidth = 9, kShadowMargin = 8;

// The margins round the content on each side: shadow, or the arrow on the side facing the anchor.
struct ChromeInsets {
    double left, right, bottom, top;
};
ChromeInsets chromeInsets(RectEdge edge) {
    ChromeInsets in{kShadowMargin, kShadowMargin, kShadowMargin, kShadowMargin};
    switch (edge) {
    case RectEdge::MaxY: in.bottom = kArrowHeight; break;  // above the anchor: the arrow points down
    case RectEdge::MinY: in.top = kArrowHeight; break;
    case RectEdge::MaxX: in.left = kArrowHeight; break;
    case RectEdge::MinX: in.right = kArrowHeight; break;
    }
    in.left += kChromeBorder;
    in.right += kChromeBorder;
    in.bottom += kChromeBorder;
    in.top += kChromeBorder;
    return in;
}

// The side of anchor the popover at frame ended on (popoverFrame may have flipped it).
RectEdge edgeShownOn(const Rect &anchor, const Rect &frame, RectEdge preferred) {
    const bool horizontal = preferred == RectEdge::MaxX || preferred == RectEdge::MinX;
    if (horizontal) return frame.midX() >= anchor.midX() ? RectEdge::MaxX : RectEdge::MinX;
    return frame.midY() >= anchor.midY() ? RectEdge::MaxY : RectEdge::MinY;
}

class PopoverChromeView : public View {
public:
    using View::View;
    RectEdge edge = RectEdge::MaxY;
    double arrowAt = 0;  // along the arrow's side, in the view's coordinates

    // The bubble without its arrow.
    Rect bubble() const {
        const ChromeInsets in = chromeInsets(edge);
        const Rect b = bounds();
        return {b.minX() + in.left - kChromeBorder, b.minY() + in.bottom - kChromeBorder,
                b.width() - in.left - in.right + 2 * kChromeBorder, b.height() - in.bottom - in.top + 2 * kChromeBorder};
    }
    // The bubble and its arrow as one outline, grown by grow (the border's half-width inward
    // when negative).
    BezierPath outline(double grow = 0) const {
        const Rect r = bubble().insetBy(-grow, -grow);
        const double radius = kChromeRadius + grow;
        const double k = 0.4477 * radius;  // the control points' distance of a quarter circle
        const bool vertical = edge == RectEdge::MaxY || edge == RectEdge::MinY;
        const double lo = (vertical ? r.minX() : r.minY()) + radius + kArrowHalfWidth;
        const double hi = (vertical ? r.maxX() : r.maxY()) - radius - kArrowHalfWidth;
        const double at = lo <= hi ? std::clamp(arrowAt, lo, hi) : (lo + hi) / 2;
        const double tip = kArrowHeight + grow;
        BezierPath p;
        // Round counter-clockwise from the bottom edge's left end, each side with its arrow.
        p.moveTo({r.minX() + radius, r.minY()});
        if (edge == RectEdge::MaxY) {
            p.lineTo({at - kArrowHalfWidth, r.minY()});
            p.lineTo({at, r.minY() - tip});
            p.lineTo({at + kArrowHalfWidth, r.minY()});
        }
        p.lineTo({r.maxX() - radius, r.minY()});
        p.curveTo({r.maxX(), r.minY() + radius}, {r.maxX() - radius + k, r.minY()}, {r.maxX(), r.minY() + radius - k});
        if (edge == RectEdge::MinX) {
            p.lineTo({r.maxX(), at - kArrowHalfWidth});
            p.lineTo({r.maxX() + tip, at});
            p.lineTo({r.maxX(), at + kArrowHalfWidth});
        }
        p.lineTo({r.maxX(), r.maxY() - radius});
        p.curveTo({r.maxX() - radius, r.maxY()}, {r.maxX(), r.maxY() - radius + k}, {r.maxX() - radius + k, r.maxY()});
        if (edge == RectEdge::MinY) {
            p.lineTo({at + kArrowHalfWidth, r.maxY()});
            p.lineTo({at, r.maxY() + tip});
            p.lineTo({at - kArrowHalfWidth, r.maxY()});
        }
        p.lineTo({r.minX() + radius, r.maxY()});
        p.curveTo({r.minX(), r.maxY() - radius}, {r.minX() + radius - k, r.maxY()}, {r.minX(), r.maxY() - radius + k});
        if (edge == RectEdge::MaxX) {
            p.lineTo({r.minX(), at + kArrowHalfWidth});
            p.lineTo({r.minX() - tip, at});
            p.lineTo({r.minX(), at - kArrowHalfWidth});
        }
        p.lineTo({r.minX(), r.minY() + radius});
        p.curveTo({r.minX() + radius, r.minY()}, {r.minX(), r.minY() + radius - k}, {r.minX() + radius - k, r.minY()});
        p.close();
        return p;
    }
    void drawRect(const Rect &) override {
        GraphicsContext *ctx = GraphicsContext::current();
        if (!ctx) return;
        const bool dark = effectiveAppearance().isDark();
        // The shadow: the bubble's outline grown step by step, a little darker towards it, and
        // dropped a little below it.
        ctx->saveGState();
        ctx->translate(0, -2);
        for (int i = int(kShadowMargin) - 1; i >= 1; --i) {
            ctx->setFillColor(Color::white(0, dark ? 0.09 : 0.045));
            ctx->fillPath(outline(i));
        }
        ctx->restoreGState();
        ctx->setFillColor(Color::windowBackgroundColor());
        ctx->fillPath(outline(0));
        ctx->setStrokeColor(dark ? Color::white(1, 0.28) : Color::white(0, 0.3));
        ctx->setLineWidth(kChromeBorder);
        ctx->strokePath(outline(-kChromeBorder / 2));
    }
};

// The panel a popover shows in: the window manager's close (a key binding; the panel has no
// close box) closes the popover as its delegate allows, and so does Escape typed in it that
// nothing in its responder chain took (a field being edited there that cancels with Escape keeps
// it), whatever the popover's behaviour: the user is in the popover and sends it away.
class PopoverPanel : public Panel {
public:
    using Panel::Panel;
    static std::shared_ptr<PopoverPanel> make(const Rect &contentRect, const std::shared_ptr<Popover> &popover, bool anchorShown) {
        auto panel = std::make_shared<PopoverPanel>(contentRect, WindowStyle::Borderless);
        panel->popover = popover;
        panel->anchorShown = anchorShown;
        panel->registerWithApplication();
        return panel;
    }
    std::weak_ptr<Popover> popover;
    bool anchorShown = false;  // the positioning view's window was on screen when it showed
    void close() override {
        if (auto p = popover.lock(); p && p->isShown()) {
            p->performClose();
            return;
        }
        Panel::close();
    }
    void keyDown(const Event &e) override {
        const bool escape = e.characters == Key::Escape && (e.modifiers() & (Modifier::Command | Modifier::Option | Modifier::Control)) == 0;
        if (auto p = popover.lock(); escape && p && p->isShown()) {
            if (!cancelOperation()) p->performClose();
            return;
        }
        Panel::keyDown(e);
    }
};

// While popovers show: a click outside them closes the transient ones (semitransient ones when
// in one of our windows), Escape typed in another window the newest that is not
// application-defined (Escape typed in a popover is that popover's own: PopoverPanel), and every
// popover whose positioning view left its window, or whose window was ordered out or closed,
// closes.
class PopoverWatch : public ChangeObserver {
public:
    static PopoverWatch &shared() {
        static PopoverWatch watch;
        return watch;
    }
    void start() {
        if (monitor_ >= 0) return;
        addChangeObserver(this);
        monitor_ = Application::shared().addLocalMonitorForEvents(kEventMaskAny, [this](const Event &e) -> std::optional<Event> {
            scheduleCheck();
            if (e.type == EventType::LeftMouseDown || e.type == EventType::RightMouseDown || e.type == EventType::OtherMouseDown) {
                Popover::clickOutside(e.window.lock());
            } else if (e.type == EventType::KeyDown && e.characters == Key::Escape) {
                auto typedIn = e.window.lock();
                if (!typedIn) typedIn = Application::shared().keyWindow();
                if (std::dynamic_pointer_cast<PopoverPanel>(typedIn)) return e;
                auto shown = Popover::shownPopovers();
                for (auto it = shown.rbegin(); it != shown.rend(); ++it)
                    if ((*it)->behavior() != PopoverBehavior::ApplicationDefined) {
                        (*it)->performClose();
                        return std::nullopt;
                    }
            }
            return e;
        });
    }
    void stop() {
        if (monitor_ < 0) return;
        Application::shared().removeMonitor(monitor_);
        monitor_ = -1;
        removeChangeObserver(this);
    }
    void objectDidChange(Object &object, std::string_view property) override {
        // A window ordered out, or views removed (the positioning view may have gone with them).
        if ((property == "visible" && dynamic_cast<Window *>(&object)) || (property == "subviews" && dynamic_cast<View *>(&object)))
            scheduleCheck();
    }
    void scheduleCheck() {
        if (checkScheduled_) return;
        checkScheduled_ = true;
        foundation::DispatchQueue::main().async([] {
            PopoverWatch::shared().checkScheduled_ = false;
            for (auto &p : Popover::shownPopovers()) {
                auto view = p->positioningView();
                auto window = view ? view->window() : nullptr;
                auto panel = std::dynamic_pointer_cast<PopoverPanel>(p->window());
                const bool ordered = panel && panel->anchorShown;
                if (!window || (ordered && !window->isVisible()) || view->isHiddenOrHasHiddenAncestor()) p->close();
            }
        });
    }

private:
    int monitor_ = -1;
    bool checkScheduled_ = false;
};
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
    // rect is in the view's coordinates: converted once to the screen. The popover is a window
    // of its own: it stays whole on its anchor window's screen, on the other side of the anchor
    // when the preferred one has no room. The panel holds the content in its chrome, the arrow
    // on the side facing the anchor, its tip at the anchor's middle where the bubble reaches.
    Rect anchor = view->convertRectToScreen(rect);
    std::shared_ptr<Screen> screen = view->window()->screen();
    if (!screen) screen = Screen::forRect(anchor);
    const Rect area = screen ? screen->visibleFrame() : Rect{};
    auto outerSize = [&](RectEdge edge) {
        const ChromeInsets in = chromeInsets(edge);
        return Size{size.width + in.left + in.right, size.height + in.bottom + in.top};
    };
    Rect placed = popoverFrame(anchor, outerSize(preferredEdge), preferredEdge, area);
    RectEdge edge = edgeShownOn(anchor, placed, preferredEdge);
    if (edge != preferredEdge) placed = popoverFrame(anchor, outerSize(edge), edge, area);
    const ChromeInsets in = chromeInsets(edge);
    const double arrowAt = edge == RectEdge::MaxY || edge == RectEdge::MinY ? anchor.midX() - placed.minX() : anchor.midY() - placed.minY();
    auto content = vc->view();
    if (shown_) {
        if (auto chrome = std::dynamic_pointer_cast<PopoverChromeView>(window_->contentView())) {
            chrome->edge = edge;
            chrome->arrowAt = arrowAt;
            chrome->setNeedsDisplay();
        }
        window_->setFrame(placed);
        content->setFrame({in.left, in.bottom, size.width, size.height});
        propertyDidChange("positioningRect");
        return true;
    }
    if (auto d = delegate()) d->popoverWillShow(*this);
    foundation::NotificationCenter::defaultCenter().post(kPopoverWillShowNotification, this);
    window_ = PopoverPanel::make(placed, keep, view->window()->isVisible());
    window_->setAppearance(appearance());
    window_->setOpaque(false);
    window_->setBackgroundColor(Color::clear());
    window_->setHasShadow(false);  // the chrome draws its own
    auto chrome = std::make_shared<PopoverChromeView>(Rect{{0, 0}, placed.size});
    chrome->edge = edge;
    chrome->arrowAt = arrowAt;
    chrome->addSubview(content);
    window_->setContentView(chrome);
    window_->setFrame(placed);
    content->setFrame({in.left, in.bottom, size.width, size.height});
    window_->orderFront();
    shown_ = true;
    ++showCount_;
    shownList().push_back(keep);
    PopoverWatch::shared().start();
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
    if (list.empty()) PopoverWatch::shared().stop();
    if (window_) {
        window_->orderOut();
        window_->setContentView(nullptr);
        if (auto vc = contentViewController()) vc->view()->removeFromSuperview();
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
