#include "platform/appkit/display/X11Display.h"

namespace appkit::display {

namespace {

// What the window manager shows in w's title bar: its title, or for a sheet without one the
// title bar of the window it belongs to (an empty bar says nothing about what the sheet is for).
// The window's own title stays empty for the code that reads it.
std::string titleBarText(const Window &w) {
    if (!w.title().empty()) return w.title();
    auto parent = w.sheetParent();
    return parent ? titleBarText(*parent) : std::string();
}

// The pixels of the rectangles in a that none in b covers, as rectangles that do not overlap
// one another where a's do not.
std::vector<xcb_rectangle_t> rectanglesLess(const std::vector<xcb_rectangle_t> &a, const std::vector<xcb_rectangle_t> &b) {
    std::vector<xcb_rectangle_t> rest(a.begin(), a.end()), next;
    for (const xcb_rectangle_t &cut : b) {
        next.clear();
        const int cx0 = cut.x, cy0 = cut.y, cx1 = cut.x + cut.width, cy1 = cut.y + cut.height;
        for (const xcb_rectangle_t &r : rest) {
            const int x0 = r.x, y0 = r.y, x1 = r.x + r.width, y1 = r.y + r.height;
            const int ix0 = std::max(x0, cx0), ix1 = std::min(x1, cx1), iy0 = std::max(y0, cy0), iy1 = std::min(y1, cy1);
            if (ix1 <= ix0 || iy1 <= iy0) {
                next.push_back(r);
                continue;
            }
            auto add = [&](int ax0, int ay0, int ax1, int ay1) {
                next.push_back({std::int16_t(ax0), std::int16_t(ay0), std::uint16_t(ax1 - ax0), std::uint16_t(ay1 - ay0)});
            };
            if (iy0 > y0) add(x0, y0, x1, iy0);  // the band above the cut
            if (iy1 < y1) add(x0, iy1, x1, y1);  // and below it
            if (ix0 > x0) add(x0, iy0, ix0, iy1);
            if (ix1 < x1) add(ix1, iy0, x1, iy1);
        }
        rest.swap(next);
    }
    return rest;
}

}  // namespace

void X11Display::syncWindows() {
    auto windows = Application::shared().windows();
    // Forget windows that are gone.
    for (auto it = windows_.begin(); it != windows_.end();) {
        if (it->second.window.expired()) {
            destroyNative(it->second);
            it = windows_.erase(it);
        } else {
            ++it;
        }
    }
    passFramesToSelectedTabs();
    // Parents before their sheets, so a sheet can name its parent.
    std::stable_sort(windows.begin(), windows.end(), [](auto &a, auto &b) { return !a->isSheet() && b->isSheet(); });
    for (auto &w : windows) syncWindow(*w);
    // A window made key takes the input focus (once: the user may click elsewhere afterwards),
    // as soon as the server shows it: a window not yet viewable cannot take it, so one just
    // mapped takes it at its first exposure.
    // So does the key window when the application asked to come forward (the user went to
    // another application meanwhile, and a second launch or the tray brings it back).
    auto key = Application::shared().keyWindow();
    if (!key) focused_ = nullptr;
    if (key && (key.get() != focused_ || activationRequested_) && !popUp_) focusWhenShown(*key);
}

void X11Display::passFramesToSelectedTabs() {
    for (auto it = windows_.begin(); it != windows_.end();) {
        auto w = it->second.window.lock();
        auto group = it->second.tabGroup.lock();
        if (!group && w) group = w->tabGroup();  // joined a group since it was last shown
        auto selected = group ? group->selectedWindow() : nullptr;
        // Another tab is shown now, this one is hidden or left the group (closed, torn off),
        // and the shown one has no native window yet: it takes this one's.
        if (!w || !selected || selected == w || !selected->isVisible() || windows_.count(selected.get()) ||
            (w->isVisible() && w->tabGroup() == group)) {
            ++it;
            continue;
        }
        auto node = windows_.extract(it++);
        node.key() = selected.get();
        node.mapped().window = selected;
        if (focused_ == w.get()) focused_ = selected.get();
        windows_.insert(std::move(node));
        // (Synced windows are all drawn in the same pass.)
    }
}

NativeWindow *X11Display::shownNative(const Window &w) {
    auto it = windows_.find(&w);
    // (A minimised window is no place for the keyboard: asking to focus it would show it again.)
    return it != windows_.end() && it->second.mapped && it->second.exposed && !it->second.iconic ? &it->second : nullptr;
}

bool X11Display::focusWhenShown(Window &w, bool raise) {
    auto *n = shownNative(w);
    if (!n) return false;
    if (raise) {
        // Above the window clicked (a window manager restacks it in its own layer).
        const std::uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(connection_, n->id, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    }
    activateNative(*n);
    focused_ = &w;
    return true;
}

void X11Display::activateNative(NativeWindow &n) {
    xcb_client_message_event_t m = {};
    m.response_type = XCB_CLIENT_MESSAGE;
    m.format = 32;
    m.window = n.id;
    m.type = atom("_NET_ACTIVE_WINDOW");
    if (activationRequested_) {
        lastInputTime_ = serverTimeNow();
        activationRequested_ = false;
    }
    m.data.data32[0] = 1;  // from an application
    m.data.data32[1] = lastInputTime_;
    m.data.data32[2] = focused_ ? nativeWindow(*focused_) : 0;
    xcb_send_event(connection_, 0, screen_->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&m));
    xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_PARENT, n.id, XCB_CURRENT_TIME);
}

void X11Display::bringModalForward(Window &modal) {
    Application::shared().beep();
    modal.makeKeyAndOrderFront();
    focusWhenShown(modal, true);
    xcb_flush(connection_);
}

xcb_window_t X11Display::ownerFor(Window &w) {
    // A sheet belongs to the window it was begun on, never to another window (one floating
    // over it, which may go away while the sheet is up).
    if (auto parent = w.sheetParent()) return nativeWindow(*parent);
    if (!dynamic_cast<Panel *>(&w) && w.level() != WindowLevel::ModalPanel && Application::shared().modalWindow().get() != &w)
        return 0;
    // Over the main window while it is shown, else over the window in front that can be main
    // (a modal window that made itself main goes over the window in front).
    auto main = Application::shared().mainWindow();
    if (!main || main.get() == &w || !main->isVisible()) {
        main = nullptr;
        for (auto &other : Application::shared().orderedWindows())
            if (other.get() != &w && nativeWindow(*other) && other->canBecomeMainWindow()) {
                main = other;
                break;
            }
    }
    return main ? nativeWindow(*main) : 0;
}

void X11Display::setOwner(NativeWindow &n, xcb_window_t owner) {
    n.owner = owner;
    if (owner)
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, n.id, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 32, 1, &owner);
    else
        xcb_delete_property(connection_, n.id, XCB_ATOM_WM_TRANSIENT_FOR);
}

bool X11Display::ownsNative(xcb_window_t id) const {
    for (auto &[w, n] : windows_)
        if (n.id == id && !n.window.expired()) return true;
    return false;
}

void X11Display::createNative(Window &w, NativeWindow &n) {
    n.geometry = placeClient(w, n);
    n.width = n.geometry.width;
    n.height = n.geometry.height;
    Point origin{double(n.geometry.x), double(n.geometry.y)};
    n.id = xcb_generate_id(connection_);
    bool popUp = isOverrideRedirect(w);
    std::uint32_t events = XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_BUTTON_PRESS |
                           XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_ENTER_WINDOW |
                           XCB_EVENT_MASK_LEAVE_WINDOW | XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                           XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_PROPERTY_CHANGE;
    // The server keeps what a window shows while something lies over it (backing store): a
    // window beneath the QR scanner, whose see-through square a framing window manager (openbox)
    // shapes anew on every frame of the scan line, is not asked to draw and send that square
    // again each frame.
    std::uint32_t values[] = {screen_->white_pixel, XCB_BACKING_STORE_WHEN_MAPPED, popUp ? 1u : 0u, events};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, n.id, screen_->root, std::int16_t(origin.x), std::int16_t(origin.y),
                      std::uint16_t(n.width), std::uint16_t(n.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_BACKING_STORE | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    selectSmoothScrolling(n.id);
    xcb_atom_t protocols[] = {atom("WM_DELETE_WINDOW")};
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, n.id, atom("WM_PROTOCOLS"), XCB_ATOM_ATOM, 32, 1, protocols);
    const char wmClass[] = "tallowgate\0Tallowgate";
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, n.id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof wmClass, wmClass);
    std::uint32_t pid = std::uint32_t(::getpid());
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, n.id, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);

    // It takes the keyboard when focused (a window manager that reads no hint may not focus it).
    std::uint32_t wmHints[9] = {1 | 2, 1, 1};  // flags: input, state; input: yes; state: normal
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, n.id, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, wmHints);
    if (!popUp) {
        setWindowManagerHints(w, n);
        setWindowIcon(n);
    }
    n.states = statesForWindow(w);
    applyWindowStates(connection_, screen_->root, n.id, false, n.states, {}, atomLookup());
    // Files dragged from other programs may be dropped on it.
    if (!popUp) xdnd_->advertise(n.id);
    n.surface = surfaceFor(n.id, n.width, n.height);
    setSizeHints(w, n);
}

// What the window manager may do with the window and draws around it, as its style says: its
// type (sheets and application-modal windows are dialogs over their owner, other panels
// utilities) and the Motif hints, which most window managers follow for the buttons they offer
// (openbox keeps a minimise button on every window and takes the size hints for the rest).
void X11Display::setWindowManagerHints(Window &w, NativeWindow &n) {
    const unsigned style = w.styleMask();
    n.styleMask = style;
    xcb_atom_t type = atom("_NET_WM_WINDOW_TYPE_NORMAL");
    if (w.sheetParent() || w.level() == WindowLevel::ModalPanel || Application::shared().modalWindow().get() == &w)
        type = atom("_NET_WM_WINDOW_TYPE_DIALOG");
    else if (dynamic_cast<Panel *>(&w) && !(w.collectionBehavior() & CollectionBehavior::FullScreenPrimary))
        type = atom("_NET_WM_WINDOW_TYPE_UTILITY");  // (a panel that may fill the screen is a normal window)
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, n.id, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &type);
    enum : std::uint32_t { Functions = 1, Decorations = 2 };
    enum : std::uint32_t { Resize = 2, Move = 4, Minimize = 8, Maximize = 16, Close = 32 };
    enum : std::uint32_t { Border = 2, ResizeHandle = 4, Title = 8, Menu = 16, MinimizeButton = 32, MaximizeButton = 64 };
    std::uint32_t functions = Move, decorations = 0;
    // A window without a title bar (a popover's panel) gets no decoration from the window manager.
    if (style & WindowStyle::Titled) decorations = Border | Title | Menu;
    if (style & WindowStyle::Resizable) {
        functions |= Resize | Maximize;
        if (decorations) decorations |= ResizeHandle | MaximizeButton;
    }
    if (style & WindowStyle::Miniaturizable) {
        functions |= Minimize;
        if (decorations) decorations |= MinimizeButton;
    }
    if (style & WindowStyle::Closable) functions |= Close;
    std::uint32_t motif[5] = {Functions | Decorations, functions, decorations, 0, 0};
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, n.id, atom("_MOTIF_WM_HINTS"), atom("_MOTIF_WM_HINTS"), 32, 5, motif);
}

// The window manager minimised the window (its title-bar button, a task bar) or showed it again.
// A window its style does not let minimise, iconified all the same (openbox offers it on every
// window), comes back, unless it went with the window it belongs to; another is miniaturized
// as if the application had asked, and deminiaturized when it is shown again.
void X11Display::windowManagerStateChanged(NativeWindow &n) {
    auto w = n.window.lock();
    if (!w || !n.mapped) return;
    auto *reply = xcb_get_property_reply(connection_, xcb_get_property(connection_, 0, n.id, atom("WM_STATE"), atom("WM_STATE"), 0, 1),
                                         nullptr);
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply) < 4) {
        std::free(reply);
        return;
    }
    const bool iconic = *static_cast<std::uint32_t *>(xcb_get_property_value(reply)) == 3;  // IconicState
    std::free(reply);
    const bool minimisable = (w->styleMask() & WindowStyle::Miniaturizable) != 0;
    if (iconic && !minimisable && !ownerFor(*w)) {
        xcb_map_window(connection_, n.id);  // mapping an iconic window asks for it to be shown again
        return;
    }
    // A sheet or panel minimised with its window follows that window.
    if (!minimisable || iconic == n.iconic) return;
    n.iconic = iconic;
    if (iconic)
        w->miniaturize();
    else
        w->deminiaturize();
}

void X11Display::updateWindowStates(Window &w, NativeWindow &n) {
    const WindowStates states = statesForWindow(w);
    if (states == n.states) return;
    const std::uint32_t desktop = n.mapped && states.sticky != n.states.sticky ? currentDesktop() : 0;
    applyWindowStates(connection_, screen_->root, n.id, n.mapped, states, n.states, atomLookup(), desktop);
    if (n.mapped && states.fullScreen != n.states.fullScreen) n.fullScreenAsked = states.fullScreen;
    n.states = states;
}

void X11Display::windowManagerStatesChanged(NativeWindow &n) {
    auto w = n.window.lock();
    if (!w || !n.mapped) return;
    const bool fullScreen = hasWindowState(connection_, n.id, atomLookup(), "_NET_WM_STATE_FULLSCREEN");
    if (n.fullScreenAsked) {
        if (fullScreen == *n.fullScreenAsked) n.fullScreenAsked.reset();
        return;
    }
    if (fullScreen == n.states.fullScreen) return;
    // The user asked the window manager (a key, its window menu, a pager): the window hears of
    // it as of its own request. One that forbids full screen is taken out again.
    if (w->fullScreenChangedByWindowManager(fullScreen) || w->isFullScreen() == fullScreen) {
        n.states.fullScreen = fullScreen;
        return;
    }
    WindowStates shown = n.states;
    shown.fullScreen = fullScreen;
    applyWindowStates(connection_, screen_->root, n.id, true, n.states, shown, atomLookup());
    n.fullScreenAsked = n.states.fullScreen;
}

std::uint32_t X11Display::currentDesktop() {
    std::uint32_t desktop = 0;
    auto cookie = xcb_get_property(connection_, 0, screen_->root, atom("_NET_CURRENT_DESKTOP"), XCB_ATOM_CARDINAL, 0, 1);
    if (auto *reply = xcb_get_property_reply(connection_, cookie, nullptr)) {
        if (reply->format == 32 && xcb_get_property_value_length(reply) >= 4)
            desktop = *static_cast<const std::uint32_t *>(xcb_get_property_value(reply));
        std::free(reply);
    }
    return desktop;
}

xcb_timestamp_t X11Display::serverTimeNow() {
    const xcb_atom_t property = atom("_TALLOWGATE_TIME");
    xcb_change_property(connection_, XCB_PROP_MODE_APPEND, clipboardOwner_, property, XCB_ATOM_STRING, 8, 0, nullptr);
    // Once this request is answered, the change's notice has come in before the answer.
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    xcb_timestamp_t time = lastInputTime_;
    while (xcb_generic_event_t *event = xcb_poll_for_queued_event(connection_)) {
        auto *e = reinterpret_cast<xcb_property_notify_event_t *>(event);
        if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY && e->window == clipboardOwner_ && e->atom == property) {
            time = e->time;
            std::free(event);
        } else {
            pending_.emplace_back(event, &std::free);
        }
    }
    return time;
}

void X11Display::setSizeHints(Window &w, NativeWindow &n) {
    // WM_NORMAL_HINTS: flags, x, y, width, height, min, max, increments, aspects, base, gravity.
    std::uint32_t hints[18] = {};
    enum : std::uint32_t { USPosition = 1, PPosition = 4, PMinSize = 16, PMaxSize = 32, PWinGravity = 512 };
    Size min = w.contentMinSize(), max = w.contentMaxSize();
    if (!(w.styleMask() & WindowStyle::Resizable)) min = max = {double(n.width), double(n.height)};
    // Static gravity: the window manager puts the client where we ask and its decoration around it.
    hints[0] = USPosition | PPosition | PMinSize | PMaxSize | PWinGravity;
    hints[17] = 10;
    hints[5] = std::uint32_t(std::max(1.0, min.width));
    hints[6] = std::uint32_t(std::max(1.0, min.height));
    hints[7] = std::uint32_t(std::clamp(max.width, 1.0, 32767.0));
    hints[8] = std::uint32_t(std::clamp(max.height, 1.0, 32767.0));
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, n.id, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
}

// The window's see-through areas are cut out of what it shows and of where it takes the pointer:
// the windows beneath show there (to the eye and to a capture of the screen) and take the clicks.
void X11Display::cutHoles(Window &w, NativeWindow &n) {
    auto *seeThrough = dynamic_cast<SeeThroughWindow *>(&w);
    if (!hasShape_ || (!seeThrough && n.holes.empty())) return;
    std::vector<xcb_rectangle_t> holes;
    for (const Rect &r : seeThrough ? seeThrough->effectiveTransparentRegion() : std::vector<Rect>{}) {
        // Window coordinates (bottom-left origin) to the client's pixels (top-left, below the title bar).
        double x0 = std::max(0.0, std::round(r.minX())), x1 = std::min(double(n.width), std::round(r.maxX()));
        double y0 = std::max(0.0, std::round(n.height - r.maxY())), y1 = std::min(double(n.height), std::round(n.height - r.minY()));
        if (x1 > x0 && y1 > y0)
            holes.push_back({std::int16_t(x0), std::int16_t(y0), std::uint16_t(x1 - x0), std::uint16_t(y1 - y0)});
    }
    auto same = [](const xcb_rectangle_t &a, const xcb_rectangle_t &b) {
        return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
    };
    if (std::equal(holes.begin(), holes.end(), n.holes.begin(), n.holes.end(), same)) return;
    if (!holes.empty() && !n.holes.empty()) {
        // Only what changed is given back or cut (a view moving over an area: its old and new
        // rows). Cutting the whole shape again would cover the area for a moment and uncover
        // it again, and every window beneath would draw all of it anew on every frame.
        const std::vector<xcb_rectangle_t> closed = rectanglesLess(n.holes, holes), opened = rectanglesLess(holes, n.holes);
        for (xcb_shape_kind_t kind : {XCB_SHAPE_SK_BOUNDING, XCB_SHAPE_SK_INPUT}) {
            if (!closed.empty())
                xcb_shape_rectangles(connection_, XCB_SHAPE_SO_UNION, kind, XCB_CLIP_ORDERING_UNSORTED, n.id, 0, 0,
                                     std::uint32_t(closed.size()), closed.data());
            if (!opened.empty())
                xcb_shape_rectangles(connection_, XCB_SHAPE_SO_SUBTRACT, kind, XCB_CLIP_ORDERING_UNSORTED, n.id, 0, 0,
                                     std::uint32_t(opened.size()), opened.data());
        }
        n.holes = std::move(holes);
        return;
    }
    for (xcb_shape_kind_t kind : {XCB_SHAPE_SK_BOUNDING, XCB_SHAPE_SK_INPUT}) {
        if (holes.empty()) {
            xcb_shape_mask(connection_, XCB_SHAPE_SO_SET, kind, n.id, 0, 0, XCB_NONE);  // the plain rectangle again
            continue;
        }
        // Large enough for any size the window takes later; the holes are cut from it.
        xcb_rectangle_t whole{0, 0, 32767, 32767};
        xcb_shape_rectangles(connection_, XCB_SHAPE_SO_SET, kind, XCB_CLIP_ORDERING_UNSORTED, n.id, 0, 0, 1, &whole);
        xcb_shape_rectangles(connection_, XCB_SHAPE_SO_SUBTRACT, kind, XCB_CLIP_ORDERING_UNSORTED, n.id, 0, 0,
                             std::uint32_t(holes.size()), holes.data());
    }
    n.holes = std::move(holes);
}

std::vector<Rect> X11Display::shownPartsOf(const NativeWindow &n, const Rect &area) const {
    if (n.holes.empty()) return {area};
    // Window coordinates (bottom-left origin) to the client's pixels and back, whole pixels
    // covering the area.
    const double x0 = std::max(0.0, std::floor(area.minX())), x1 = std::min(double(n.width), std::ceil(area.maxX()));
    const double y0 = std::max(0.0, std::floor(n.height - area.maxY())), y1 = std::min(double(n.height), std::ceil(n.height - area.minY()));
    if (x1 <= x0 || y1 <= y0) return {};
    const std::vector<xcb_rectangle_t> whole{{std::int16_t(x0), std::int16_t(y0), std::uint16_t(x1 - x0), std::uint16_t(y1 - y0)}};
    std::vector<Rect> parts;
    for (const xcb_rectangle_t &r : rectanglesLess(whole, n.holes))
        parts.push_back({double(r.x), double(n.height) - r.y - r.height, double(r.width), double(r.height)});
    return parts;
}

std::vector<Rect> X11Display::hiddenPartsOf(const NativeWindow &n, const Rect &area) const {
    std::vector<Rect> parts;
    const double x0 = std::max(0.0, std::floor(area.minX())), x1 = std::min(double(n.width), std::ceil(area.maxX()));
    const double y0 = std::max(0.0, std::floor(n.height - area.maxY())), y1 = std::min(double(n.height), std::ceil(n.height - area.minY()));
    if (x1 <= x0 || y1 <= y0) return parts;
    for (const xcb_rectangle_t &h : n.holes) {
        const double hx0 = std::max(x0, double(h.x)), hx1 = std::min(x1, double(h.x + h.width));
        const double hy0 = std::max(y0, double(h.y)), hy1 = std::min(y1, double(h.y + h.height));
        if (hx1 > hx0 && hy1 > hy0) parts.push_back({hx0, double(n.height) - hy1, hx1 - hx0, hy1 - hy0});
    }
    return parts;
}

void X11Display::setWindowIcon(const NativeWindow &n) {
    auto icon = Application::shared().applicationIconImage();
    if (icon != windowIconImage_) {
        windowIconImage_ = icon;
        windowIcon_ = icon ? windowIconProperty(*icon) : std::vector<std::uint32_t>{};
    }
    if (windowIcon_.empty())
        xcb_delete_property(connection_, n.id, atom("_NET_WM_ICON"));
    else
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, n.id, atom("_NET_WM_ICON"), XCB_ATOM_CARDINAL, 32,
                            std::uint32_t(windowIcon_.size()), windowIcon_.data());
}

void X11Display::setTitle(NativeWindow &n, const std::string &title) {
    n.title = title;
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, n.id, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                        std::uint32_t(title.size()), title.data());
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, n.id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        std::uint32_t(title.size()), title.data());
}

void X11Display::destroyNative(NativeWindow &n) {
    n.holes.clear();  // a window made again starts with its plain shape
    n.drawnShape.clear();
    if (n.surface) cairo_surface_destroy(n.surface);
    n.surface = nullptr;
    if (n.id) inputMethod_.forget(n.id);
    if (n.id) xcb_destroy_window(connection_, n.id);
    if (n.id && cursors_) cursors_->forget(n.id);
    n.id = 0;
    n.mapped = false;
}

void X11Display::syncWindow(Window &w) {
    auto it = windows_.find(&w);
    bool show = w.isVisible() && !w.isMiniaturized() && !Application::shared().isHidden();
    if (it == windows_.end()) {
        if (!show) return;
        // A window shown where it was made, at the screen's corner (no place of its own): a panel
        // or modal window over the window it belongs to, another centred on the pointer's screen.
        if (w.frame().origin == Point{0, 0} && !w.isSheet() && !isOverrideRedirect(w)) placeOverOwningWindow(w);
        NativeWindow n;
        n.window = w.sharedAs<Window>();
        createNative(w, n);
        it = windows_.emplace(&w, n).first;
    }
    NativeWindow &n = it->second;
    n.tabGroup = w.tabGroup();
    if (const std::string title = titleBarText(w); n.title != title) setTitle(n, title);
    // A frame set by the application moves and resizes the client window; in full screen (and
    // on the way in or out) the window manager places it.
    const bool fullScreen = n.states.fullScreen || w.isFullScreen();
    ClientGeometry g = clientGeometryForFrame(w, w.frame(), n.extents, screen_->height_in_pixels);
    if (fullScreen) {
        g = n.geometry;
    } else if (g != n.geometry) {
        g = placeClient(w, n);
        n.geometry = g;
        std::uint32_t values[] = {std::uint32_t(std::int32_t(g.x)), std::uint32_t(std::int32_t(g.y)), std::uint32_t(g.width),
                                  std::uint32_t(g.height)};
        xcb_configure_window(connection_, n.id,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
    }
    if (g.width != n.width || g.height != n.height) {
        n.width = g.width;
        n.height = g.height;
        cairo_xcb_surface_set_size(n.surface, n.width, n.height);
        setSizeHints(w, n);
    } else if (w.styleMask() != n.styleMask && !isOverrideRedirect(w)) {
        setSizeHints(w, n);  // resizable or not from now on
    }
    if (w.styleMask() != n.styleMask && !isOverrideRedirect(w)) setWindowManagerHints(w, n);
    cutHoles(w, n);
    updateWindowStates(w, n);
    // The window it was shown over went away (a panel's main window closed): it belongs to the
    // one it would be shown over now, not to a window the server no longer has.
    if (n.mapped && n.owner && !ownsNative(n.owner)) setOwner(n, ownerFor(w));
    if (show && !n.mapped) {
        // A window manager forgets a withdrawn window's states, owner and place: every map
        // says them again, so a window shown again is as above and as placed as the first time.
        setOwner(n, ownerFor(w));
        n.states = statesForWindow(w);
        n.fullScreenAsked.reset();
        applyWindowStates(connection_, screen_->root, n.id, false, n.states, {}, atomLookup());
        // The time of the input (or request) it is shown for: a window manager that prevents
        // focus stealing puts a window shown for older input below the one the user works in.
        if (activationRequested_) {
            lastInputTime_ = serverTimeNow();
            activationRequested_ = false;
        }
        if (lastInputTime_ != XCB_CURRENT_TIME)
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, n.id, atom("_NET_WM_USER_TIME"), XCB_ATOM_CARDINAL, 32, 1,
                                &lastInputTime_);
        if (!isOverrideRedirect(w)) setWindowManagerHints(w, n);  // a sheet or a modal run now, maybe not before
        std::uint32_t place[] = {std::uint32_t(std::int32_t(n.geometry.x)), std::uint32_t(std::int32_t(n.geometry.y)),
                                 std::uint32_t(n.geometry.width), std::uint32_t(n.geometry.height)};
        xcb_configure_window(connection_, n.id,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, place);
        xcb_map_window(connection_, n.id);
        n.mapped = true;
    } else if (show && n.mapped && n.iconic) {
        // Deminiaturized or ordered front while the window manager shows it minimised: mapping
        // it again asks for it to be shown.
        xcb_map_window(connection_, n.id);
    } else if (!show && n.mapped && !(n.iconic && w.isVisible() && w.isMiniaturized() && !Application::shared().isHidden())) {
        // (One the window manager minimised stays its icon.)
        xcb_unmap_window(connection_, n.id);
        n.mapped = false;
        n.exposed = false;
        n.sent.forget();
        n.iconic = false;
    }
}

void X11Display::windowConfigured(NativeWindow &n, xcb_configure_notify_event_t *e) {
    auto w = n.window.lock();
    // A withdrawn window is moved about by the window manager letting it go; that is no move of
    // the window's: it shows where its frame says next time.
    if (!w || !n.mapped) return;
    // A window manager's synthetic notice has root coordinates; a real one those in the parent
    // (the decoration's frame once the client is reparented): ask the server where it is.
    ClientGeometry g{e->x, e->y, e->width, e->height};
    if (!(e->response_type & 0x80) && !rootPosition(connection_, n.id, screen_->root, g.x, g.y)) return;
    g.width = std::clamp(g.width, 1, kMostWindowPixels);
    g.height = std::clamp(g.height, 1, kMostWindowPixels);
    if (g == n.geometry) return;
    n.geometry = g;
    n.movedFromOutside = true;
    if (g.width != n.width || g.height != n.height) {
        n.width = g.width;
        n.height = g.height;
        cairo_xcb_surface_set_size(n.surface, n.width, n.height);
    }
    // Reports did-move and did-resize; the frame now matches, so nothing is sent back.
    w->setFrame(frameForClientGeometry(*w, g, n.extents, screen_->height_in_pixels));
    if (n.mapped) paint(n, true);
}

ClientGeometry X11Display::placeClient(Window &w, NativeWindow &n) {
    const int rootHeight = screen_->height_in_pixels;
    Rect frame = w.frame();
    ClientGeometry asked = clientGeometryForFrame(w, frame, n.extents, rootHeight);
    auto screen = Screen::forRect(frame);
    if (!screen || isOverrideRedirect(w)) return asked;
    Rect visible = screen->visibleFrame();
    Rect area{visible.minX(), rootHeight - visible.maxY(), visible.width(), visible.height()};
    ClientGeometry g = keepOnArea(asked, n.extents, int(std::lround(decorationTop(w, frame, n.extents))), area);
    if (g != asked) {
        n.geometry = g;  // what the frame now follows, so the change is not sent back
        w.setFrame(frameForClientGeometry(w, g, n.extents, rootHeight));
    }
    return g;
}

std::shared_ptr<Window> X11Display::blockedByModal(const Window &w) const {
    // A window with a sheet takes no input of its own: its innermost sheet has it.
    if (auto sheet = w.attachedSheet(); sheet && sheet->isVisible()) {
        while (auto inner = sheet->attachedSheet()) {
            if (!inner->isVisible()) break;
            sheet = inner;
        }
        return sheet;
    }
    auto modal = Application::shared().modalWindow();
    if (!modal || modal.get() == &w || !modal->isVisible()) return nullptr;
    // Every titled window waits for an application-modal one, whatever its level; lists, tips
    // and popovers without a title bar stay usable (the modal window's own open over it).
    if (!(w.styleMask() & WindowStyle::Titled)) return nullptr;
    for (auto parent = w.sheetParent(); parent; parent = parent->sheetParent())
        if (parent == modal) return nullptr;
    if (auto *panel = dynamic_cast<const Panel *>(&w); panel && panel->worksWhenModal()) return nullptr;
    return modal;
}

void X11Display::focusLeftWindow() {
    auto *reply = xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
    if (!reply) return;
    xcb_window_t focus = reply->focus;
    std::free(reply);
    if (findNative(focus) || (popUp_ && focus == popUp_->id)) return;
    // A window of ours just shown as key takes the focus once the server shows it: the focus
    // left the window it replaces (hidden as a lock hides it), not the application.
    if (auto key = Application::shared().keyWindow(); key && key.get() != focused_) {
        auto it = windows_.find(key.get());
        if (it != windows_.end() && it->second.mapped && !it->second.exposed) return;
    }
    // The user went to another application: transient popovers close as on a click outside.
    Popover::clickOutside(nullptr);
    if (Application::shared().isActive()) Application::shared().deactivate();
}

}  // namespace appkit::display
