#include "platform/appkit/Popover.h"

#include <algorithm>

#include "platform/appkit/Application.h"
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
    // when the preferred one has no room.
    Rect anchor = view->convertRectToScreen(rect);
    std::shared_ptr<Screen> screen = view->window()->screen();
    if (!screen) screen = Screen::forRect(anchor);
    const Rect placed = popoverFrame(anchor, size, preferredEdge, screen ? screen->visibleFrame() : Rect{});
    const Point origin = placed.origin;
    if (shown_) {
        window_->setFrame({origin, size});
        propertyDidChange("positioningRect");
        return true;
    }
    if (auto d = delegate()) d->popoverWillShow(*this);
    foundation::NotificationCenter::defaultCenter().post(kPopoverWillShowNotification, this);
    window_ = PopoverPanel::make({origin, size}, keep, view->window()->isVisible());
    window_->setAppearance(appearance());
    window_->setContentViewController(vc);
    window_->setFrame({origin, size});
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
