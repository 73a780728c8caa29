#include "platform/appkit/display/X11Display.h"

namespace appkit::display {

namespace {

std::weak_ptr<DisplayBackend> &current() {
    static std::weak_ptr<DisplayBackend> backend;
    return backend;
}

}  // namespace

std::string X11Display::atomName(xcb_atom_t a) {
    std::string name;
    if (auto *reply = xcb_get_atom_name_reply(connection_, xcb_get_atom_name(connection_, a), nullptr)) {
        name.assign(xcb_get_atom_name_name(reply), size_t(xcb_get_atom_name_name_length(reply)));
        std::free(reply);
    }
    return name;
}

xcb_atom_t X11Display::atom(const char *name) {
    auto it = atoms_.find(name);
    if (it != atoms_.end()) return it->second;
    auto cookie = xcb_intern_atom(connection_, 0, std::uint16_t(std::strlen(name)), name);
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(connection_, cookie, nullptr);
    xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    atoms_[name] = a;
    return a;
}

bool X11Display::open(const std::string &name) {
    int screenNumber = 0;
    connection_ = xcb_connect(name.empty() ? nullptr : name.c_str(), &screenNumber);
    if (!connection_ || xcb_connection_has_error(connection_)) {
        if (connection_) xcb_disconnect(connection_);
        connection_ = nullptr;
        return false;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    screen_ = it.data;
    for (auto d = xcb_screen_allowed_depths_iterator(screen_); d.rem; xcb_depth_next(&d))
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
            if (v.data->visual_id == screen_->root_visual) visual_ = v.data;
    if (!visual_) {
        xcb_disconnect(connection_);
        connection_ = nullptr;
        return false;
    }
    hasXkb_ = keyboard_.setUp(connection_);
    if (!hasXkb_) log("display: no XKB on the display; keys are not read");
    // The input method XMODIFIERS names ("@im=fcitx") composes the text typed into views that take text.
    inputMethod_.setUp(connection_, screenNumber, inputMethodName(std::getenv("XMODIFIERS")),
                       {[this](xcb_key_press_event_t *e) { handleKeyPress(e); },
                        [this](xcb_window_t id, const std::string &text) { commitInput(id, text); },
                        [this](xcb_window_t id, const std::string &text, size_t caret) { showComposition(id, text, caret); }});
    cursors_ = std::make_unique<X11Cursors>(connection_);

    const xcb_query_extension_reply_t *shape = xcb_get_extension_data(connection_, &xcb_shape_id);
    hasShape_ = shape && shape->present;
    if (!hasShape_) log("display: no Shape extension on the display; see-through areas of windows are drawn over");

    // Screens from RandR, kept up to date.
    const xcb_query_extension_reply_t *randr = xcb_get_extension_data(connection_, &xcb_randr_id);
    if (randr && randr->present) {
        randrEvent_ = randr->first_event;
        xcb_randr_select_input(connection_, screen_->root, XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE);
    }
    std::uint32_t rootEvents = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection_, screen_->root, XCB_CW_EVENT_MASK, &rootEvents);
    readScreens();
    setUpSmoothScrolling();

    // A window of our own owns the clipboard.
    clipboardOwner_ = xcb_generate_id(connection_);
    std::uint32_t ownerValues[] = {1u, std::uint32_t(XCB_EVENT_MASK_PROPERTY_CHANGE)};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, clipboardOwner_, screen_->root, -10, -10, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, ownerValues);

    for (const char *n : {"WM_PROTOCOLS", "WM_DELETE_WINDOW", "_NET_WM_NAME", "UTF8_STRING", "WM_TRANSIENT_FOR",
                          "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DIALOG", "_NET_WM_WINDOW_TYPE_UTILITY",
                          "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WORKAREA", "_NET_CURRENT_DESKTOP", "CLIPBOARD",
                          "TARGETS", "text/plain", "text/plain;charset=utf-8", "image/png", "TALLOWGATE_SELECTION",
                          "_NET_SYSTEM_TRAY_S0", "_NET_SYSTEM_TRAY_OPCODE", "MANAGER", "_XEMBED_INFO", "_NET_WM_PID"})
        atom(n);
    watchClipboardOwner();
    xdnd_ = std::make_shared<X11Xdnd>(
        connection_, *screen_, atomLookup(),
        X11Xdnd::Hooks{[this](xcb_window_t id) -> std::shared_ptr<Window> {
                           auto *n = findNative(id);
                           auto w = n ? n->window.lock() : nullptr;
                           return w && !blockedByModal(*w) ? w : nullptr;
                       },
                       [this](xcb_window_t id) { return findNative(id) != nullptr; },
                       [this] { return lastInputTime_; }});
    DraggingSession::setOutsideDropTargets(xdnd_);
    trayIcons_ = std::make_unique<X11TrayIcons>(connection_, *screen_, atomLookup(), [this](xcb_window_t id, int width, int height) {
        return surfaceFor(id, width, height);
    });

    // Tracked menus open on the display from now on; the user has as long as they like.
    responder_ = std::make_shared<DisplayResponder>(weak_from_this(), Application::shared().modalResponder());
    Application::shared().setModalResponder(responder_);
    Menu::setTrackingTimeout(24 * 3600);
    Application::shared().setModalTimeout(24 * 3600);

    addChangeObserver(this);
    Application::shared().setBellRinger([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->ringBell();
    });
    watchConnection();
    // What is copied here reaches the clipboard through the change hook; a copy in another
    // application through XFixes' notice. A server without XFixes is asked who owns it.
    std::weak_ptr<X11Display> weak = weak_from_this();
    if (!xfixesEvent_)
        clipboardTimer_ = foundation::Timer::scheduled(0.25, true, [weak](foundation::Timer &) {
            if (auto self = weak.lock(); self && self->isConnected()) {
                self->takeClipboardIfChanged();
                // Its round trip may have read events into xcb's queue, where the socket no
                // longer shows them: handle them now.
                self->processEvents();
            }
        }, foundation::commonModes());
    takeClipboardIfChanged();  // what was copied before the display came
    syncWindows();
    setUpStatusItems();
    xcb_flush(connection_);
    // Web views show their pages through engines plugged into windows over their frames.
    installWebViewHost(name, [weak](const Window &w) -> std::uint32_t {
        auto self = weak.lock();
        if (!self || !self->isConnected()) return 0;
        std::uint32_t id = self->nativeWindow(w);
        if (id) xcb_flush(self->connection_);
        return id;
    });
    return true;
}

void X11Display::watchConnection() {
    source_.emplace(xcb_get_file_descriptor(connection_), foundation::DispatchQueue::main());
    std::weak_ptr<X11Display> weak = weak_from_this();
    // The source only reads, so it keeps firing while an event's handler runs a nested loop; the
    // events are handled in a block of their own on the main queue.
    source_->setEventHandler([weak] {
        auto self = weak.lock();
        if (!self || !self->readEvents()) {
            if (self) self->checkConnection();
            return;
        }
        foundation::DispatchQueue::main().async([weak] {
            if (auto self = weak.lock()) self->handlePending();
        });
    });
    source_->resume();
}

bool X11Display::checkConnection() {
    if (!connection_) return false;
    if (!xcb_connection_has_error(connection_)) return true;
    if (!lostLogged_) {
        lostLogged_ = true;
        log("display: the X server went away; the application goes on without a display");
    }
    disconnect();
    return false;
}

void X11Display::disconnect() {
    if (!connection_) return;
    accessibility::Bridge::stop();
    uninstallWebViewHost();
    removeChangeObserver(this);
    Application::shared().setBellRinger(nullptr);
    if (clipboardTimer_) clipboardTimer_->invalidate();
    clipboardTimer_.reset();
    if (primaryTimer_) primaryTimer_->invalidate();
    primaryTimer_.reset();
    pendingMiddleClick_.reset();
    if (frameTimer_) frameTimer_->invalidate();
    frameTimer_.reset();
    if (source_) {
        source_->cancel();
        source_.reset();
    }
    pending_.clear();
    frameAnswer_.reset();
    if (tip_.timer) tip_.timer->invalidate();
    tip_ = {};
    if (popUp_) {
        if (popUp_->surface) cairo_surface_destroy(popUp_->surface);
        auto menu = popUp_->menu.lock();
        unhostItemViews(*popUp_);
        popUp_.reset();
        if (menu && menu->isTracking()) menu->cancelTracking();
    }
    for (auto &[w, n] : windows_)
        if (n.surface) cairo_surface_destroy(n.surface);
    windows_.clear();
    trayIcons_.reset();
    cursors_.reset();
    dragImage_.reset();
    DraggingSession::setOutsideDropTargets(nullptr);
    xdnd_.reset();
    inputMethod_.close();
    if (auto view = composingView_.lock()) unmarkText(*view);
    notifierItems_.clear();
    if (responder_ && Application::shared().modalResponder() == responder_)
        Application::shared().setModalResponder(responder_->previous());
    responder_.reset();
    // cairo keeps per-connection state that must not outlive the connection.
    if (device_) {
        cairo_device_finish(device_);
        cairo_device_destroy(device_);
        device_ = nullptr;
    }
    xcb_disconnect(connection_);
    connection_ = nullptr;
    statusHost_.clear();
}

void X11Display::readScreens() {
    std::vector<std::shared_ptr<Screen>> screens;
    double rootHeight = screen_->height_in_pixels;
    // The work area (without panels) of the desktop, when the window manager says.
    std::optional<Rect> workArea;
    auto cookie = xcb_get_property(connection_, 0, screen_->root, atom("_NET_WORKAREA"), XCB_ATOM_CARDINAL, 0, 4);
    if (auto *reply = xcb_get_property_reply(connection_, cookie, nullptr)) {
        if (reply->format == 32 && xcb_get_property_value_length(reply) >= 16) {
            auto *v = static_cast<std::uint32_t *>(xcb_get_property_value(reply));
            workArea = Rect{double(v[0]), rootHeight - double(v[1]) - double(v[3]), double(v[2]), double(v[3])};
        }
        std::free(reply);
    }
    if (randrEvent_) {
        auto c = xcb_randr_get_monitors(connection_, screen_->root, 1);
        if (auto *reply = xcb_randr_get_monitors_reply(connection_, c, nullptr)) {
            for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem; xcb_randr_monitor_info_next(&it)) {
                auto *m = it.data;
                Rect frame{double(m->x), rootHeight - double(m->y) - double(m->height), double(m->width), double(m->height)};
                Rect visible = frame;
                if (workArea) visible = frame.intersection(*workArea);
                auto s = std::make_shared<Screen>(frame, visible, 1.0, std::uint32_t(m->name), "Display " + std::to_string(screens.size() + 1));
                s->setDisplayUUID(atomName(m->name));
                if (m->primary)
                    screens.insert(screens.begin(), s);
                else
                    screens.push_back(s);
            }
            std::free(reply);
        }
    }
    if (screens.empty()) {
        Rect frame{0, 0, double(screen_->width_in_pixels), rootHeight};
        screens.push_back(std::make_shared<Screen>(frame, workArea ? frame.intersection(*workArea) : frame, 1.0, 1, "Display"));
    }
    Screen::resetScreens();
    auto defaults = Screen::screens();
    for (auto &s : screens) Screen::addScreen(s);
    for (auto &d : defaults) {
        bool ours = std::any_of(screens.begin(), screens.end(), [&](auto &s) { return s->displayID() == d->displayID(); });
        if (!ours) Screen::removeScreen(d->displayID());
    }
}

cairo_surface_t *X11Display::surfaceFor(xcb_window_t id, int width, int height) {
    cairo_surface_t *surface = cairo_xcb_surface_create(connection_, id, visual_, width, height);
    if (!device_ && cairo_surface_get_device(surface)) device_ = cairo_device_reference(cairo_surface_get_device(surface));
    return surface;
}

Point X11Display::toXScreen(Point p, double height) const {
    return {p.x, double(screen_->height_in_pixels) - p.y - height};
}

NativeWindow *X11Display::findNative(xcb_window_t id) {
    for (auto &[w, n] : windows_)
        if (n.id == id) return n.window.expired() ? nullptr : &n;
    return nullptr;
}

void X11Display::objectDidChange(Object &object, std::string_view property) {
    if (!connection_) return;
    if (auto *w = dynamic_cast<Window *>(&object)) {
        if (property == "visible" || property == "frame" || property == "title" || property == "keyWindow" ||
            property == "attachedSheet" || property == "styleMask" || property == "minSize" || property == "maxSize" ||
            property == "contentMinSize" || property == "contentMaxSize" || property == "miniaturized" ||
            property == "level" || property == "transparentRegion" || property == "collectionBehavior" ||
            property == "tabbedWindows")
            allDirty_ = true;  // windows are synced in the same pass
        dirty_.push_back(w);
    } else if (auto *v = dynamic_cast<View *>(&object)) {
        if (dynamic_cast<StatusBarButton *>(v)) statusDirty_ = true;
        if (auto w = v->window()) dirty_.push_back(w.get());
    } else if (dynamic_cast<Menu *>(&object) || dynamic_cast<MenuItem *>(&object)) {
        if (!popUp_) return;  // an open pop-up is painted in every pass
    } else if (dynamic_cast<StatusItem *>(&object)) {
        statusDirty_ = true;
    } else if (dynamic_cast<Application *>(&object) && property == "active") {
        // Activated by a request of its own (a second launch, the tray's menu), not by the user
        // clicking one of its windows.
        activationRequested_ = Application::shared().isActive() && !handlingFocusIn_;
        allDirty_ = true;
    } else if (dynamic_cast<Application *>(&object) && property == "applicationIconImage") {
        for (auto &[w, n] : windows_)
            if (n.id && !n.window.expired() && !isOverrideRedirect(*n.window.lock())) setWindowIcon(n);
        xcb_flush(connection_);
        return;
    } else if (dynamic_cast<Pasteboard *>(&object)) {
        // Taken in the pass after this turn, once the copy has written its items.
        if (&object != Pasteboard::general().get() && &object != Pasteboard::selection().get()) return;
    } else if (auto *drag = dynamic_cast<DraggingSession *>(&object)) {
        // The image follows the pointer at once, not with the next paint.
        if (!dragImage_)
            dragImage_ = std::make_unique<X11DragImage>(connection_, *screen_, [this](xcb_window_t id, int width, int height) {
                return surfaceFor(id, width, height);
            });
        dragImage_->update(*drag);
        return;
    } else {
        allDirty_ = true;  // the application's appearance, activation, hiding ...
    }
    scheduleWork();
}

void X11Display::ringBell() {
    if (!checkConnection()) return;
    // The bell belongs to the key window, so a desktop's visual bell flashes that one.
    xcb_window_t window = XCB_NONE;
    if (auto key = Application::shared().keyWindow()) window = nativeWindow(*key);
    if (hasXkb_)
        xcb_xkb_bell(connection_, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_ID_DFLT_XI_CLASS, XCB_XKB_ID_DFLT_XI_ID, 0, 0, 0, 0, 0,
                     XCB_NONE, window);
    else
        xcb_bell(connection_, 0);
    xcb_flush(connection_);
}

void X11Display::scheduleWork() {
    if (workScheduled_) return;
    workScheduled_ = true;
    std::weak_ptr<X11Display> weak = weak_from_this();
    // Damage is coalesced: one pass per run-loop turn.
    foundation::DispatchQueue::main().async([weak] {
        if (auto self = weak.lock()) self->paintPending();
    });
}

void X11Display::paintPending() {
    workScheduled_ = false;
    if (!checkConnection()) return;
    bool all = allDirty_;
    allDirty_ = false;
    auto dirty = std::move(dirty_);
    dirty_.clear();
    if (all) syncWindows();
    for (auto &[w, n] : windows_) {
        if (!n.mapped) continue;
        bool wanted = all || std::find(dirty.begin(), dirty.end(), w) != dirty.end();
        if (wanted) paint(n);
    }
    if (all || statusDirty_) {
        statusDirty_ = false;
        setUpStatusItems();
        for (auto &sni : notifierItems_) sni->refresh();
        trayIcons_->paintAll();
    }
    takeClipboardIfChanged();
    takePrimaryIfChanged();
    if (popUp_) paintMenu();
    askForFrameAnswer();
    xcb_flush(connection_);
    processEvents();
    scheduleAnimationFrame();
}

void X11Display::scheduleAnimationFrame() {
    if (!connection_) return;
    const double now = foundation::uptime();
    const auto next = nextAnimationFrame(now);
    if (!next) {
        if (frameTimer_) frameTimer_->invalidate();
        frameTimer_.reset();
        return;
    }
    const double due = std::max(*next, lastAnimationFrame_ + kAnimationFrameInterval * (lastFrameReshapedOnly_ ? 2 : 1));
    if (frameTimer_ && frameTimer_->isValid() && frameTimerDue_ <= due) return;
    if (frameTimer_) frameTimer_->invalidate();
    frameTimerDue_ = due;
    std::weak_ptr<X11Display> weak = weak_from_this();
    // Common modes: animations go on while a menu tracks or a modal window runs.
    frameTimer_ = foundation::Timer::scheduled(std::max(0.0, due - now), false, [weak](foundation::Timer &) {
        auto self = weak.lock();
        if (!self || !self->connection_) return;
        self->frameTimer_.reset();
        self->lastAnimationFrame_ = foundation::uptime();
        self->paintAnimationFrame(advanceAnimationFrame(self->lastAnimationFrame_));
        self->scheduleAnimationFrame();
    }, foundation::commonModes());
}

void X11Display::paintAnimationFrame(const std::vector<AnimationDamage> &damage) {
    if (!checkConnection()) return;
    lastFrameReshapedOnly_ = !damage.empty() && std::all_of(damage.begin(), damage.end(), [](const AnimationDamage &d) {
        return dynamic_cast<SeeThroughWindow *>(d.window.get()) != nullptr;
    });
    for (const auto &d : damage) {
        auto it = windows_.find(d.window.get());
        if (it == windows_.end() || !it->second.mapped) continue;
        // A window waiting for a whole paint gets it in the pass after this turn.
        if (allDirty_ || std::find(dirty_.begin(), dirty_.end(), d.window.get()) != dirty_.end()) continue;
        // A view moving over a see-through area takes its own pixels with it.
        NativeWindow &n = it->second;
        const bool seeThrough = dynamic_cast<SeeThroughWindow *>(d.window.get()) != nullptr;
        if (seeThrough) {
            // What the server shows of the area: the holes cut just now show the windows beneath,
            // so the pixels drawn there (a moving line's glow over the see-through square) are
            // not sent. They are kept all the same: a later paint sends what differs from them.
            cutHoles(*d.window, n);
            const std::vector<Rect> shown = shownPartsOf(n, d.rect);
            for (const Rect &part : shown) paintArea(n, part);
            for (const Rect &hidden : hiddenPartsOf(n, d.rect)) paintArea(n, hidden, false);
        } else {
            paintArea(n, d.rect);
        }
        if (seeThrough) {
            if (n.drawnAfterReshape.size() >= 8) n.drawnAfterReshape.erase(n.drawnAfterReshape.begin());
            n.drawnAfterReshape.push_back({std::floor(d.rect.minX()), std::floor(double(n.height) - d.rect.maxY()),
                                           std::ceil(d.rect.width()) + 1, std::ceil(d.rect.height()) + 1});
        }
    }
    askForFrameAnswer();
    xcb_flush(connection_);
}

void X11Display::paintArea(NativeWindow &n, const Rect &area, bool send) {
    auto w = n.window.lock();
    if (!w || !n.surface) return;
    // The window was laid out for its last whole paint, and animations move nothing in the
    // layout: only the area is drawn, into an image of its size, and only it is sent.
    const Rect frame = w->frame();
    const double contentHeight = w->contentRectForFrameRect(frame).height();
    const double top = frame.height() - contentHeight;  // the title bar in the frame's image
    const int fw = std::max(1, int(std::lround(frame.width()))), fh = std::max(1, int(std::lround(frame.height())));
    const int x0 = std::clamp(int(std::floor(area.minX())), 0, fw), x1 = std::clamp(int(std::ceil(area.maxX())), 0, fw);
    const int y0 = std::clamp(int(std::floor(top + contentHeight - area.maxY())), 0, fh);
    const int y1 = std::clamp(int(std::ceil(top + contentHeight - area.minY())), 0, fh);
    if (x1 <= x0 || y1 <= y0) return;
    const Rect pixels{double(x0), double(y0), double(x1 - x0), double(y1 - y0)};
    CairoGraphicsContext image(x1 - x0, y1 - y0);
    image.translate(-x0, -y0);
    drawWindowArea(*w, image, pixels);
    // The client window shows the frame's image below the title bar the window manager draws.
    const double clientTop = frame.height() - w->clientRectForFrameRect(frame).height();
    if (send) showImage(n, *w, image, {pixels.minX(), pixels.minY() - clientTop, pixels.width(), pixels.height()});
    auto *surface = static_cast<cairo_surface_t *>(image.surface());
    cairo_surface_flush(surface);
    n.sent.keepArea(cairo_image_surface_get_data(surface), cairo_image_surface_get_stride(surface), {x0, y0, x1 - x0, y1 - y0});
    if (send && n.exposed) ++n.painted;
}

void X11Display::showImage(NativeWindow &n, Window &w, CairoGraphicsContext &image, const Rect &place) {
    cairo_t *cr = cairo_create(n.surface);
    cairo_rectangle(cr, place.minX(), place.minY(), place.width(), place.height());
    cairo_clip(cr);
    // The X window has no alpha: what the drawing left transparent or translucent shows the
    // window's background, opaque, not black.
    ColorComponents background = w.backgroundColor().resolved(w.effectiveAppearance());
    if (background.alpha < 1) background = Color::windowBackgroundColor().resolved(w.effectiveAppearance());
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgb(cr, background.red, background.green, background.blue);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_set_source_surface(cr, static_cast<cairo_surface_t *>(image.surface()), place.minX(), place.minY());
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(n.surface);
}

void X11Display::paint(NativeWindow &n, bool whole) {
    auto w = n.window.lock();
    if (!w || !n.surface) return;
    // What the preparation and the drawing change (layout, the table rows and scrollers they
    // place again each time) is drawn in this frame, so it leaves no damage behind.
    const size_t damaged = dirty_.size();
    prepareWindowForDrawing(*w);
    Rect frame = w->frame();
    Rect client = w->clientRectForFrameRect(frame);
    int fw = std::max(1, int(std::lround(frame.width()))), fh = std::max(1, int(std::lround(frame.height())));
    CairoGraphicsContext image(fw, fh);
    drawWindow(*w, image);
    dirty_.erase(std::remove(dirty_.begin() + std::ptrdiff_t(damaged), dirty_.end(), w.get()), dirty_.end());
    // The see-through areas are cut where the drawing placed the views kept over them (moved,
    // hidden, or where an animation frame skipped for this paint left them), before the image goes.
    cutHoles(*w, n);
    // The window manager draws the title bar: the content and the toolbar's band are shown.
    double titlebar = frame.height() - client.height();
    auto *surface = static_cast<cairo_surface_t *>(image.surface());
    cairo_surface_flush(surface);
    const unsigned char *pixels = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const int top = int(std::lround(titlebar));
    // Only what changed since the last frame, while the server still shows that frame whole
    // (exposed, and the native window no larger than the image).
    std::vector<display::PixelArea> areas;
    const bool partial = !whole && n.exposed && !n.sent.empty() && top >= 0 && n.width <= fw && n.height + top <= fh;
    if (partial) areas = n.sent.changes(pixels, stride, fw, fh);
    n.sent.keep(pixels, stride, fw, fh);
    if (!w->isOpaque() && !dynamic_cast<SeeThroughWindow *>(w.get())) shapeToDrawing(n, pixels, stride, fw, fh, top);
    if (!partial) {
        // All of the native window, should it be larger than the frame for a moment.
        showImage(n, *w, image, {0, -titlebar, double(std::max(fw, n.width)), std::max(double(fh), n.height + titlebar)});
    } else {
        for (auto area : areas) {
            // Rows of the title bar's band are not in the client window.
            const int from = std::max(area.y, top);
            if (from >= area.y + area.height) continue;
            area = {area.x, from, area.width, area.y + area.height - from};
            // The area alone goes to the server, in an image of its own size.
            CairoGraphicsContext piece(area.width, area.height);
            auto *target = static_cast<cairo_surface_t *>(piece.surface());
            cairo_t *cr = cairo_create(target);
            cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
            cairo_set_source_surface(cr, surface, -area.x, -area.y);
            cairo_paint(cr);
            cairo_destroy(cr);
            showImage(n, *w, piece, {double(area.x), double(area.y - top), double(area.width), double(area.height)});
        }
        if (areas.empty()) {
            noteWindowDrawn(*w);
            followCaret(n);
            return;
        }
    }
    // A paint before the server shows the window is lost: only later ones are frames.
    if (n.exposed) ++n.painted;
    noteWindowDrawn(*w);
    followCaret(n);
}

void X11Display::shapeToDrawing(NativeWindow &n, const unsigned char *pixels, int stride, int width, int height, int top) {
    // Without a compositor the window hides what lies under it: it keeps only the pixels its
    // drawing made (mostly) opaque, as runs of each line (a popover's bubble, its arrow and the
    // darker part of its shadow), and takes clicks only there.
    if (!hasShape_) return;
    std::vector<xcb_rectangle_t> runs;
    for (int y = std::max(0, top); y < height; ++y) {
        const auto *line = reinterpret_cast<const std::uint32_t *>(pixels + std::ptrdiff_t(y) * stride);
        for (int x = 0; x < width;) {
            if ((line[x] >> 24) < kShapeOpaqueAlpha) {
                ++x;
                continue;
            }
            int end = x;
            while (end < width && (line[end] >> 24) >= kShapeOpaqueAlpha) ++end;
            runs.push_back({std::int16_t(x), std::int16_t(y - top), std::uint16_t(end - x), 1});
            x = end;
        }
    }
    const bool same = runs.size() == n.drawnShape.size() && std::equal(runs.begin(), runs.end(), n.drawnShape.begin(), [](auto &a, auto &b) {
        return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
    });
    if (same) return;
    n.drawnShape = std::move(runs);
    for (xcb_shape_kind_t kind : {XCB_SHAPE_SK_BOUNDING, XCB_SHAPE_SK_INPUT})
        xcb_shape_rectangles(connection_, XCB_SHAPE_SO_SET, kind, XCB_CLIP_ORDERING_Y_SORTED, n.id, 0, 0,
                             std::uint32_t(n.drawnShape.size()), n.drawnShape.data());
}

void X11Display::askForFrameAnswer() {
    // One question at a time: frames painted meanwhile are asked about once it is answered.
    if (frameAnswer_ || !connection_) return;
    bool unasked = false;
    for (auto &[w, n] : windows_)
        if (n.asked != n.painted) {
            n.asked = n.painted;
            unasked = true;
        }
    // The server handles a client's requests in order: its answer comes after the paints.
    if (unasked) frameAnswer_ = xcb_get_input_focus(connection_).sequence;
}

void X11Display::readFrameAnswer() {
    if (!frameAnswer_) return;
    void *reply = nullptr;
    xcb_generic_error_t *error = nullptr;
    if (!xcb_poll_for_reply(connection_, *frameAnswer_, &reply, &error)) return;
    std::free(reply);
    std::free(error);
    frameAnswer_.reset();
    for (auto &[w, n] : windows_) n.shown = n.asked;
    askForFrameAnswer();
    if (frameAnswer_) xcb_flush(connection_);
}

bool X11Display::isShowingLatestFrame(const Window &window) const {
    auto it = windows_.find(&window);
    if (it == windows_.end()) return false;
    const NativeWindow &n = it->second;
    bool damaged = allDirty_ || std::find(dirty_.begin(), dirty_.end(), &window) != dirty_.end();
    return n.exposed && n.painted > 0 && n.shown == n.painted && !damaged;
}

// --- Status items

void X11Display::setUpStatusItems() {
    auto &items = StatusBar::system().items();
    bool added = false;
    for (auto &item : items) {
        if (!item->isVisible()) continue;
        bool known = std::any_of(knownItems_.begin(), knownItems_.end(), [&](auto &k) { return k.lock() == item; });
        if (known) continue;
        knownItems_.push_back(item);
        added = true;
        std::string error;
        if (auto sni = StatusNotifierItem::create(item, {}, &error)) {
            std::weak_ptr<X11Display> weak = weak_from_this();
            sni->onMenuPosition = [weak](int x, int y) {
                if (auto self = weak.lock()) self->nextMenuPosition_ = Point{double(x), double(y)};
            };
            // The watcher answers later. Without one at first the item goes to the tray; a watcher
            // that comes (or comes back) later takes it as well.
            ++awaitingHost_;
            std::weak_ptr<StatusItem> weakItem = item;
            sni->onHostChange = [weak, weakItem, answered = false](bool registered) mutable {
                auto self = weak.lock();
                if (!self || !self->isConnected()) return;
                const bool first = !answered;
                answered = true;
                if (first) --self->awaitingHost_;
                if (registered) {
                    self->statusHost_ = "StatusNotifierItem";
                    self->noteStatusItemVisible();
                } else if (auto item = weakItem.lock(); item && first) {
                    self->dockInTray(*item);
                    self->trayIcons_->paintAll();
                    xcb_flush(self->connection_);
                }
                if (first) self->logIfStatusItemInvisible();
            };
            notifierItems_.push_back(std::move(sni));
            continue;
        }
        dockInTray(*item);
    }
    if (added) logIfStatusItemInvisible();
}

void X11Display::logIfStatusItemInvisible() {
    if (awaitingHost_ == 0 && statusHost_.empty() && !invisibleLogged_ && (invisibleLogged_ = true))
        log("display: no StatusNotifierWatcher and no system tray; the status item is not visible (tgcli still works)");
}

void X11Display::dockInTray(StatusItem &item) {
    if (!trayIcons_->dock(item)) return;
    statusHost_ = "XEmbed";
    noteStatusItemVisible();
}

void X11Display::trayAppeared() {
    // The watcher shows the item already, or is still to answer (it then says where it goes).
    if (statusHost_ == "StatusNotifierItem" || awaitingHost_ > 0) return;
    for (auto &weak : knownItems_)
        if (auto item = weak.lock(); item && item->isVisible() && !trayIcons_->isDocked(*item)) dockInTray(*item);
    trayIcons_->paintAll();
    xcb_flush(connection_);
}

void X11Display::trayVanished() {
    if (statusHost_ == "XEmbed") {
        statusHost_.clear();
        log("display: the system tray went away; the status item waits for the next one");
        invisibleLogged_ = false;
        logIfStatusItemInvisible();
    }
    // A tray that took over at once (a restarted panel) gets the item again.
    if (trayManager(connection_, atomLookup()) != XCB_NONE) trayAppeared();
    xcb_flush(connection_);
}

void X11Display::noteStatusItemVisible() {
    if (!invisibleLogged_) return;
    invisibleLogged_ = false;
    log(LogLevel::Info, "display: the status item is visible now (" +
                            std::string(statusHost_ == "XEmbed" ? "system tray" : "StatusNotifierWatcher") + ")");
}

std::shared_ptr<DisplayBackend> connectDisplay(const std::string &displayName) {
    std::string name = displayName;
    if (name.empty()) {
        const char *env = std::getenv("DISPLAY");
        if (!env || !*env) return nullptr;
        name = env;
    }
    if (auto existing = current().lock(); existing && existing->isConnected()) return existing;
    auto backend = std::make_shared<X11Display>();
    if (!backend->open(name)) return nullptr;
    current() = backend;
    // Screen readers see the windows the display shows (when the desktop runs an accessibility bus).
    accessibility::Bridge::start();
    return backend;
}

std::shared_ptr<DisplayBackend> currentDisplay() { return current().lock(); }

}  // namespace appkit::display
