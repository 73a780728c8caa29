#include "platform/appkit/display/X11Display.h"

namespace appkit::display {

namespace {

// Presses this close in time (ms) and place (pixels) count as one multi-click.
constexpr std::uint32_t kDoubleClickMs = 500;
constexpr int kDoubleClickSlop = 4;
// A control's tool tip shows once the pointer rested on it this long (seconds), as GTK's do.
constexpr double kToolTipDelay = 0.5;

}  // namespace

bool X11Display::readEvents() {
    if (!checkConnection()) return false;
    bool any = false;
    while (xcb_generic_event_t *event = xcb_poll_for_event(connection_)) {
        pending_.emplace_back(event, &std::free);
        any = true;
    }
    // Reading events took in what the server sent, the answer about frames too.
    readFrameAnswer();
    return any;
}

void X11Display::handlePending() {
    // Handling an event may run a nested loop (a menu tracks, a modal window runs): events read
    // meanwhile are handled there, from the same queue.
    while (connection_) {
        // Requests answered meanwhile (the input method's) may have read events into xcb's queue,
        // where the socket no longer shows them.
        if (pending_.empty()) {
            xcb_generic_event_t *queued = xcb_poll_for_queued_event(connection_);
            if (!queued) break;
            pending_.emplace_back(queued, &std::free);
        }
        auto event = std::move(pending_.front());
        pending_.pop_front();
        handle(event.get());
    }
    if (connection_) {
        askForFrameAnswer();
        xcb_flush(connection_);
    }
    checkConnection();
}

void X11Display::processEvents() {
    readEvents();
    handlePending();
}

void X11Display::handle(xcb_generic_event_t *event) {
    std::uint8_t type = event->response_type & 0x7f;
    if (inputMethod_.filter(event)) return;
    if (xdnd_ && xdnd_->handle(event)) return;
    switch (trayIcons_->handle(event)) {
    case X11TrayIcons::Change::TrayAppeared: trayAppeared(); return;
    case X11TrayIcons::Change::TrayVanished: trayVanished(); return;
    case X11TrayIcons::Change::Handled: return;
    case X11TrayIcons::Change::None: break;
    }
    if (keyboard_.firstEvent() && type == keyboard_.firstEvent()) {
        keyboard_.handleXkbEvent(event);
        return;
    }
    if (xfixesEvent_ && type == xfixesEvent_ + XCB_XFIXES_SELECTION_NOTIFY) {
        // Events come in the server's order: the last one tells who owns the clipboard now.
        auto *e = reinterpret_cast<xcb_xfixes_selection_notify_event_t *>(event);
        if (e->selection != atom("CLIPBOARD")) return;
        ownsClipboard_ = e->owner == clipboardOwner_;
        if (e->owner != XCB_NONE && e->owner != clipboardOwner_) readForeignClipboard(e->selection_timestamp);
        return;
    }
    if (randrEvent_ && type == randrEvent_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY) {
        readScreens();
        if (auto d = Application::shared().delegate()) d->applicationDidChangeScreenParameters();
        return;
    }
    if (type == XCB_GE_GENERIC && xinputOpcode_ && reinterpret_cast<xcb_ge_generic_event_t *>(event)->extension == xinputOpcode_) {
        const auto xiType = reinterpret_cast<xcb_ge_generic_event_t *>(event)->event_type;
        if (xiType == XCB_INPUT_MOTION) handleSmoothMotion(reinterpret_cast<xcb_input_motion_event_t *>(event));
        if (xiType == XCB_INPUT_HIERARCHY) {
            // A pointer came or went: its valuators, and the windows' selection of them, anew.
            readScrollDevices();
            for (auto &[window, n] : windows_)
                if (n.id) selectSmoothScrolling(n.id);
        }
        return;
    }
    switch (type) {
    case 0: break;  // an error of a request on a window that went away: nothing to do
    case XCB_EXPOSE: {
        auto *e = reinterpret_cast<xcb_expose_event_t *>(event);
        if (popUp_ && e->window == popUp_->id) {
            if (e->count == 0) paintMenu();
        } else if (tip_.id && e->window == tip_.id) {
            if (e->count == 0) paintToolTip();
        } else if (auto *n = findNative(e->window)) {
            const bool first = !n->exposed;
            n->exposed = true;

            const Rect asked{double(e->x), double(e->y), double(e->width), double(e->height)};
            n->exposedArea = n->exposedArea ? n->exposedArea->unionWith(asked) : asked;
            if (e->count == 0) {
                const Rect area = *n->exposedArea;
                n->exposedArea.reset();
                // A window the server showed whole before gets back just what it lost (a band a
                // shape change uncovers, where another window was); the first expose, or one of
                // a window waiting for a whole paint anyway, draws it whole.
                auto w = n->window.lock();
                const bool waiting = allDirty_ || std::find(dirty_.begin(), dirty_.end(), w.get()) != dirty_.end();
                const bool drawnAlready = std::any_of(n->drawnAfterReshape.begin(), n->drawnAfterReshape.end(), [&](const Rect &r) {
                    return r.minX() <= area.minX() && r.minY() <= area.minY() && r.maxX() >= area.maxX() && r.maxY() >= area.maxY();
                });
                n->drawnAfterReshape.clear();
                if (first || waiting || !w)
                    paint(*n, true);
                else if (!drawnAlready)
                    paintArea(*n, {area.minX(), double(n->height) - area.maxY(), area.width(), area.height()});
            }
            // Viewable now: a key window waiting for the keyboard takes it.
            if (auto w = n->window.lock(); first && w && w == Application::shared().keyWindow() && focused_ != w.get() && !popUp_)
                focusWhenShown(*w);
        }
        break;
    }
    case XCB_BUTTON_PRESS: handleButton(reinterpret_cast<xcb_button_press_event_t *>(event), true); break;
    case XCB_BUTTON_RELEASE: handleButton(reinterpret_cast<xcb_button_press_event_t *>(event), false); break;
    case XCB_MOTION_NOTIFY: handleMotion(reinterpret_cast<xcb_motion_notify_event_t *>(event)); break;
    case XCB_ENTER_NOTIFY:
    case XCB_LEAVE_NOTIFY: {
        auto *e = reinterpret_cast<xcb_enter_notify_event_t *>(event);
        auto *n = findNative(e->event);
        if (!n) break;
        auto w = n->window.lock();
        Point p{double(e->event_x), double(n->height - e->event_y)};
        if (type == XCB_LEAVE_NOTIFY) hideToolTip();
        // The scroll valuators may have moved over other windows: their next positions start anew.
        if (type == XCB_ENTER_NOTIFY) smoothScroll_.resetPositions();
        Application::shared().sendEvent(Event::mouse(type == XCB_ENTER_NOTIFY ? EventType::MouseEntered : EventType::MouseExited,
                                                     p, w, 0, X11Keyboard::modifiersFromState(e->state)));
        break;
    }
    case XCB_KEY_PRESS: handleKey(reinterpret_cast<xcb_key_press_event_t *>(event)); break;
    case XCB_FOCUS_IN: {
        auto *e = reinterpret_cast<xcb_focus_in_event_t *>(event);
        if (e->mode == XCB_NOTIFY_MODE_GRAB || e->mode == XCB_NOTIFY_MODE_UNGRAB) break;
        if (auto *n = findNative(e->event)) {
            auto w = n->window.lock();
            // A focus that comes after the window was ordered out (its unmap still on the way)
            // neither makes it key again nor activates the application.
            if (!w || !w->isVisible() || !n->mapped) break;
            // A window under a sheet or an application-modal window passes the keyboard on to it.
            if (auto modal = blockedByModal(*w))
                if (auto *shown = shownNative(*modal)) {
                    xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_PARENT, shown->id, XCB_CURRENT_TIME);
                    break;
                }
            focused_ = w.get();
            inputMethod_.focusIn(n->id);
            if (!w->isKeyWindow() && w->canBecomeKeyWindow()) w->makeKeyWindow();
            // The window the user brought forward is the main one again: the dialogs it opens next
            // are its own, not those of a window above it that was main before (a scanner).
            if (!w->isMainWindow() && w->canBecomeMainWindow()) w->makeMainWindow();
            if (!Application::shared().isActive()) {
                handlingFocusIn_ = true;
                Application::shared().activate();
                handlingFocusIn_ = false;
            }
        }
        break;
    }
    case XCB_FOCUS_OUT: {
        auto *e = reinterpret_cast<xcb_focus_out_event_t *>(event);
        if (e->mode == XCB_NOTIFY_MODE_GRAB || e->mode == XCB_NOTIFY_MODE_UNGRAB || e->detail == XCB_NOTIFY_DETAIL_INFERIOR) break;
        if (findNative(e->event)) {
            inputMethod_.focusOut(e->event);
            focusLeftWindow();
        }
        break;
    }
    case XCB_CONFIGURE_NOTIFY: {
        auto *e = reinterpret_cast<xcb_configure_notify_event_t *>(event);
        // Only our own windows: the root's and other clients' configurations are not ours to take.
        if (auto *n = findNative(e->window); n && e->event == e->window) windowConfigured(*n, e);
        break;
    }
    case XCB_CLIENT_MESSAGE: handleClientMessage(reinterpret_cast<xcb_client_message_event_t *>(event)); break;
    case XCB_SELECTION_REQUEST: handleSelectionRequest(reinterpret_cast<xcb_selection_request_event_t *>(event)); break;
    case XCB_SELECTION_CLEAR: {
        auto *e = reinterpret_cast<xcb_selection_clear_event_t *>(event);
        if (e->selection == XCB_ATOM_PRIMARY)
            ownsPrimary_ = false;
        else
            ownsClipboard_ = false;
        break;
    }
    case XCB_SELECTION_NOTIFY: handleSelectionNotify(reinterpret_cast<xcb_selection_notify_event_t *>(event)); break;
    case XCB_PROPERTY_NOTIFY: {
        auto *e = reinterpret_cast<xcb_property_notify_event_t *>(event);
        if (e->window == screen_->root && e->atom == atom("_NET_WORKAREA")) {
            readScreens();
        } else if (e->window == screen_->root && e->atom == atom("_NET_CURRENT_DESKTOP")) {
            foundation::NotificationCenter::defaultCenter().post(kActiveSpaceDidChangeNotification, nullptr);
        } else if (auto *n = findNative(e->window); n && e->atom == atom("WM_STATE") && e->state == XCB_PROPERTY_NEW_VALUE) {
            windowManagerStateChanged(*n);
        } else if (auto *n = findNative(e->window); n && e->atom == atom("_NET_WM_STATE")) {
            windowManagerStatesChanged(*n);
        } else if (auto *n = findNative(e->window); n && e->atom == atom("_NET_FRAME_EXTENTS")) {
            // The decoration of a withdrawn window goes with it; the one it had comes back with it.
            if (!n->mapped) break;
            const bool first = !n->extents.known;
            n->extents = readFrameExtents(connection_, n->id, e->atom);
            if (auto w = n->window.lock()) {
                if (first && n->extents.known && !n->movedFromOutside) {
                    // The decoration's first size, as the window manager takes the window on: the
                    // frame stays where the application put it (a saved frame comes back where it
                    // was left) and the client moves inside it.
                    syncWindow(*w);
                } else {
                    // The decoration changed: the same client area now stands for another frame.
                    w->setFrame(frameForClientGeometry(*w, n->geometry, n->extents, screen_->height_in_pixels));
                }
            }
        }
        break;
    }
    default: break;  // events we do not use
    }
}

NativeWindow *X11Display::notePointerOver(xcb_window_t id, std::int16_t x, std::int16_t y, Point &inWindow) {
    auto *n = findNative(id);
    if (!n) return nullptr;
    inWindow = {double(x), double(n->height - y)};
    setMouseLocation(n->window.lock()->convertPointToScreen(inWindow));
    return n;
}

void X11Display::handleButton(xcb_button_press_event_t *e, bool press) {
    hideToolTip();
    lastInputTime_ = e->time;
    if (popUp_) {
        menuPointer(e->root_x, e->root_y, !press, press);
        return;
    }
    if (auto item = trayIcons_->itemFor(e->event)) {
        // A tray icon: a left click runs the item (its menu opens at the pointer), a right click
        // opens the menu.
        if (press || (e->detail != 1 && e->detail != 3)) return;
        nextMenuPosition_ = Point{double(e->root_x), double(e->root_y)};
        if (e->detail == 1 || item->menu()) item->click();
        nextMenuPosition_.reset();
        return;
    }
    Point p;
    auto *n = notePointerOver(e->event, e->event_x, e->event_y, p);
    if (!n) return;
    auto w = n->window.lock();
    if (auto modal = blockedByModal(*w)) {
        // The sheet or modal window keeps the input; a click elsewhere beeps and brings it forward.
        if (press && e->detail <= 3) bringModalForward(*modal);
        return;
    }
    if (backgroundMove_ || (press && e->detail == 1 && startsBackgroundMove(*w, p))) {
        if (press) backgroundMove_ = BackgroundMove{w, e->root_x, e->root_y, w->frame().origin};
        else if (e->detail == 1) backgroundMove_.reset();
        return;
    }
    unsigned modifiers = X11Keyboard::modifiersFromState(e->state);
    if (e->detail >= 4 && e->detail <= 7) {
        // A notch the server emulated from valuators already scrolled smoothly is dropped.
        if (!press || !smoothScroll_.takesWheelButton(e->detail)) return;
        double dx = e->detail == 6 ? 1 : e->detail == 7 ? -1 : 0, dy = e->detail == 4 ? 1 : e->detail == 5 ? -1 : 0;
        Application::shared().sendEvent(Event::scroll(p, dx, dy, w, false));
        return;
    }
    if (press) {
        bool again = e->detail == lastPressButton_ && e->event == lastPressWindow_ && e->time - lastPressTime_ <= kDoubleClickMs &&
                     std::abs(e->event_x - lastPressX_) <= kDoubleClickSlop && std::abs(e->event_y - lastPressY_) <= kDoubleClickSlop;
        clickCount_ = again ? clickCount_ + 1 : 1;
        lastPressButton_ = e->detail;
        lastPressWindow_ = e->event;
        lastPressTime_ = e->time;
        lastPressX_ = e->event_x;
        lastPressY_ = e->event_y;
        if (!w->isKeyWindow() && w->canBecomeKeyWindow()) w->makeKeyAndOrderFront();
    }
    EventType type;
    switch (e->detail) {
    case 1: type = press ? EventType::LeftMouseDown : EventType::LeftMouseUp; break;
    case 3: type = press ? EventType::RightMouseDown : EventType::RightMouseUp; break;
    default: type = press ? EventType::OtherMouseDown : EventType::OtherMouseUp; break;
    }
    Event event = Event::mouse(type, p, w, clickCount_, modifiers);
    // X numbers the buttons 1 left, 2 middle, 3 right, 8 back, 9 forward (4 to 7 scroll); the
    // toolkit's are 0 left, 1 right, 2 middle, then 3 and 4 for back and forward.
    event.buttonNumber = e->detail == 1 ? 0 : e->detail == 3 ? 1 : e->detail == 2 ? 2 : e->detail >= 8 ? e->detail - 5 : e->detail;
    // A middle click pastes PRIMARY: another program's text is asked for first.
    if (press && e->detail == 2 && !ownsPrimary_) {
        readForeignPrimary(event, e->time);
        return;
    }
    Application::shared().sendEvent(event);
}

void X11Display::handleMotion(xcb_motion_notify_event_t *e) {
    lastInputTime_ = e->time;
    if (popUp_) {
        menuPointer(e->root_x, e->root_y, false, false, e->state & XCB_BUTTON_MASK_1);
        return;
    }
    if (backgroundMove_) {
        if (auto moved = backgroundMove_->window.lock())
            moved->setFrameOrigin({backgroundMove_->origin.x + (e->root_x - backgroundMove_->rootX),
                                   backgroundMove_->origin.y - (e->root_y - backgroundMove_->rootY)});
        return;
    }
    Point p;
    auto *n = notePointerOver(e->event, e->event_x, e->event_y, p);
    if (!n) return;
    auto w = n->window.lock();
    if (blockedByModal(*w)) return;
    bool dragging = e->state & XCB_BUTTON_MASK_1;
    if (dragging) hideToolTip();
    else pointerRests(w, p, e->root_x, e->root_y);
    const xcb_window_t id = n->id;
    Application::shared().sendEvent(Event::mouse(dragging ? EventType::LeftMouseDragged : EventType::MouseMoved, p, w,
                                                 dragging ? clickCount_ : 0, X11Keyboard::modifiersFromState(e->state)));
    // The pointer's shape follows the views under it (a drag keeps the shape it started with).
    if (!dragging && cursors_ && findNative(id)) cursors_->show(id, cursorAtPoint(*w, p));
}

void X11Display::handleKey(xcb_key_press_event_t *e) {
    hideToolTip();
    lastInputTime_ = e->time;
    // Keys for a view that takes text go through the input method, which sends back what it
    // does not use.
    if (!popUp_) {
        auto *n = findNative(e->event);
        auto w = n ? n->window.lock() : nullptr;
        if (w && !blockedByModal(*w) && textInputView(*w) && inputMethod_.forwardKey(e)) return;
    }
    handleKeyPress(e);
}

void X11Display::commitInput(xcb_window_t id, const std::string &text) {
    auto *n = findNative(id);
    auto w = n ? n->window.lock() : nullptr;
    if (!w || blockedByModal(*w)) return;
    composingView_.reset();
    if (auto view = textInputView(*w)) {
        commitText(*view, text);
    } else {
        Application::shared().sendEvent(Event::key(EventType::KeyDown, text, 0, 0, w, text));
    }
}

void X11Display::showComposition(xcb_window_t id, const std::string &text, size_t caretByte) {
    auto *n = findNative(id);
    auto w = n ? n->window.lock() : nullptr;
    auto view = w ? textInputView(*w) : nullptr;
    if (auto old = composingView_.lock(); old && old != view) unmarkText(*old);
    composingView_.reset();
    if (!view) return;
    if (text.empty()) {
        unmarkText(*view);
        return;
    }
    setMarkedText(*view, text, foundation::text::utf16OffsetForUTF8(text, std::min(caretByte, text.size())));
    composingView_ = view;
}

void X11Display::followCaret(NativeWindow &n) {
    auto w = n.window.lock();
    if (!w || w.get() != focused_) return;
    auto view = textInputView(*w);
    if (auto composing = composingView_.lock(); composing && composing != view) {
        inputMethod_.reset(n.id);
        composingView_.reset();
    }
    if (auto caret = textInputCaretRect(*w))
        inputMethod_.setSpot(n.id, int(std::lround(caret->minX())), int(std::lround(n.height - caret->minY())));
}

namespace {
double fromFixed(xcb_input_fp3232_t v) { return double(v.integral) + double(v.frac) / 4294967296.0; }
double fromFixed(xcb_input_fp1616_t v) { return double(v) / 65536.0; }
}  // namespace

void X11Display::setUpSmoothScrolling() {
    const xcb_query_extension_reply_t *xinput = xcb_get_extension_data(connection_, &xcb_input_id);
    if (!xinput || !xinput->present) return;
    auto *version = xcb_input_xi_query_version_reply(connection_, xcb_input_xi_query_version(connection_, 2, 2), nullptr);
    const bool smooth = version && (version->major_version > 2 || (version->major_version == 2 && version->minor_version >= 1));
    std::free(version);
    if (!smooth) return;
    xinputOpcode_ = xinput->major_opcode;
    // Pointers plugged in or out change the devices scrolled with.
    struct {
        xcb_input_event_mask_t head;
        std::uint32_t mask;
    } hierarchy{{XCB_INPUT_DEVICE_ALL, 1}, XCB_INPUT_XI_EVENT_MASK_HIERARCHY};
    xcb_input_xi_select_events(connection_, screen_->root, 1, &hierarchy.head);
    readScrollDevices();
}

void X11Display::readScrollDevices() {
    smoothScroll_.forgetDevices();
    auto *reply = xcb_input_xi_query_device_reply(connection_, xcb_input_xi_query_device(connection_, XCB_INPUT_DEVICE_ALL), nullptr);
    if (!reply) return;
    for (auto it = xcb_input_xi_query_device_infos_iterator(reply); it.rem; xcb_input_xi_device_info_next(&it)) {
        const xcb_input_xi_device_info_t *info = it.data;
        if (info->type != XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER || !info->enabled) continue;
        std::vector<ScrollAxis> axes;
        for (auto c = xcb_input_xi_device_info_classes_iterator(info); c.rem; xcb_input_device_class_next(&c)) {
            if (c.data->type != XCB_INPUT_DEVICE_CLASS_TYPE_SCROLL) continue;
            const auto *scroll = reinterpret_cast<const xcb_input_scroll_class_t *>(c.data);
            axes.push_back({scroll->number, scroll->scroll_type == XCB_INPUT_SCROLL_TYPE_HORIZONTAL, fromFixed(scroll->increment)});
        }
        smoothScroll_.setDevice(info->deviceid, std::move(axes));
    }
    std::free(reply);
}

void X11Display::selectSmoothScrolling(xcb_window_t id) {
    if (!xinputOpcode_) return;
    // Motions of each pointer that scrolls smoothly, from the device itself: the core pointer's
    // own events (the core motion and buttons this display reads) stay as they are.
    const std::vector<int> devices = smoothScroll_.devices();
    if (devices.empty()) return;
    struct Mask {
        xcb_input_event_mask_t head;
        std::uint32_t mask;
    };
    std::vector<Mask> masks;
    for (int device : devices) masks.push_back({{xcb_input_device_id_t(device), 1}, XCB_INPUT_XI_EVENT_MASK_MOTION});
    xcb_input_xi_select_events(connection_, id, std::uint16_t(masks.size()), &masks.front().head);
}

void X11Display::handleSmoothMotion(const xcb_input_motion_event_t *e) {
    auto *event = const_cast<xcb_input_motion_event_t *>(e);
    const std::uint32_t *mask = xcb_input_button_press_valuator_mask(event);
    const int words = xcb_input_button_press_valuator_mask_length(event);
    const xcb_input_fp3232_t *value = xcb_input_button_press_axisvalues(event);
    const int count = xcb_input_button_press_axisvalues_length(event);
    std::vector<std::pair<int, double>> values;
    for (int bit = 0; bit < words * 32 && int(values.size()) < count; ++bit)
        if (mask[bit / 32] & (1u << (bit % 32))) values.emplace_back(bit, fromFixed(value[values.size()]));
    // The positions are followed even while the scroll goes nowhere, so the next one is a change.
    auto notches = smoothScroll_.motion(e->sourceid, values);
    if (!notches || popUp_ || backgroundMove_) return;
    auto *n = findNative(e->event);
    auto w = n ? n->window.lock() : nullptr;
    if (!w || blockedByModal(*w)) return;
    lastInputTime_ = e->time;
    hideToolTip();
    const Point p{fromFixed(e->event_x), n->height - fromFixed(e->event_y)};
    Application::shared().sendEvent(Event::scroll(p, notches->dx, notches->dy, w, false));
}

void X11Display::handleKeyPress(xcb_key_press_event_t *e) {
    auto input = keyboard_.press(e->detail, e->state);
    if (!input) return;
    if (popUp_) {
        menuKey(*input);
        return;
    }
    auto *n = findNative(e->event);
    std::shared_ptr<Window> w = n ? n->window.lock() : Application::shared().keyWindow();
    if (!w) return;
    // Keys typed while a modal window runs are its keys, wherever the focus went.
    if (auto modal = blockedByModal(*w)) w = modal;
    Application::shared().sendEvent(Event::key(EventType::KeyDown, input->characters, input->keyCode, input->modifiers, w,
                                               input->charactersIgnoringModifiers));
}

bool X11Display::startsBackgroundMove(Window &w, Point p) const {
    if (!w.isMovableByWindowBackground() || !w.contentView() || w.standardWindowButtonAt(p) || tabStripRect(w).contains(p)) return false;
    auto hit = w.contentView()->hitTest(p);
    if (!hit) return true;
    // A label that cannot be selected is part of the background.
    const auto field = std::dynamic_pointer_cast<TextField>(hit);
    const bool label = field && !field->isEditable() && !field->isSelectable();
    if (!label && (std::dynamic_pointer_cast<Control>(hit) || hit->acceptsFirstResponder())) return false;
    // A view that recognises clicks or drags, or sits in one that does, takes the press.
    for (auto v = hit; v; v = v->superview())
        if (!gestureRecognizers(*v).empty()) return false;
    return true;
}

void X11Display::handleClientMessage(xcb_client_message_event_t *e) {
    if (e->format != 32) return;
    if (e->type == atom("WM_PROTOCOLS") && e->data.data32[0] == atom("WM_DELETE_WINDOW")) {
        if (auto *n = findNative(e->window)) {
            auto w = n->window.lock();
            if (auto modal = blockedByModal(*w)) {
                bringModalForward(*modal);
                return;
            }
            // The close box: the window asks its delegate and closes (or stays). A window shown
            // without a title bar (a popover's panel) closes as its owner says.
            if (w->styleMask() & WindowStyle::Closable)
                w->performClose();
            else if (!(w->styleMask() & WindowStyle::Titled))
                w->close();
        }
    }
}

// --- Tool tips

namespace {
// A tip shows one line per line of its text, in the small system font.
Font toolTipFont() { return Font::systemFont(12); }
std::vector<std::string> toolTipLines(const std::string &text) {
    std::vector<std::string> lines;
    for (size_t start = 0;;) {
        size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return lines;
        start = end + 1;
    }
}
}  // namespace

std::string X11Display::toolTipAt(Window &w, Point point) {
    auto root = w.contentView();
    if (!root) return {};
    for (auto v = root->hitTest(point); v; v = v->superview())
        if (!v->toolTip().empty()) return v->toolTip();
    return {};
}

void X11Display::pointerRests(const std::shared_ptr<Window> &w, Point point, int rootX, int rootY) {
    if (tip_.id && toolTipAt(*w, point) != tip_.text) hideToolTip();
    if (tip_.id) return;
    tip_.window = w;
    tip_.point = point;
    tip_.rootX = rootX;
    tip_.rootY = rootY;
    if (tip_.timer) tip_.timer->invalidate();
    std::weak_ptr<X11Display> weak = weak_from_this();
    tip_.timer = foundation::Timer::scheduled(kToolTipDelay, false, [weak](foundation::Timer &) {
        if (auto self = weak.lock(); self && self->isConnected()) self->showToolTip();
    }, foundation::commonModes());
}

void X11Display::showToolTip() {
    auto w = tip_.window.lock();
    if (!w || !w->isVisible() || popUp_ || tip_.id) return;
    const std::string text = toolTipAt(*w, tip_.point);
    if (text.empty()) return;
    const Font font = toolTipFont();
    const std::vector<std::string> lines = toolTipLines(text);
    const double lh = std::ceil(TextMetrics::shared().lineHeight(font));
    double widest = 0;
    for (auto &line : lines) widest = std::max(widest, TextMetrics::shared().lineWidth(line, font));
    const int width = std::min(int(std::ceil(widest)) + 12, int(screen_->width_in_pixels));
    const int height = int(lh * double(lines.size())) + 8;
    // Below and right of the pointer, kept on the screen.
    const int x = std::clamp(tip_.rootX + 4, 0, std::max(0, screen_->width_in_pixels - width));
    int y = tip_.rootY + 20;
    if (y + height > screen_->height_in_pixels) y = std::max(0, tip_.rootY - 8 - height);
    tip_.id = xcb_generate_id(connection_);
    tip_.text = text;
    std::uint32_t values[] = {screen_->white_pixel, 1, XCB_EVENT_MASK_EXPOSURE};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, tip_.id, screen_->root, std::int16_t(x), std::int16_t(y),
                      std::uint16_t(width), std::uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_atom_t type = atom("_NET_WM_WINDOW_TYPE_TOOLTIP");
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, tip_.id, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &type);
    tip_.width = width;
    tip_.height = height;
    xcb_map_window(connection_, tip_.id);
    paintToolTip();
    xcb_flush(connection_);
}

void X11Display::paintToolTip() {
    if (!tip_.id) return;
    const Font font = toolTipFont();
    const double lh = std::ceil(TextMetrics::shared().lineHeight(font));
    const int width = tip_.width, height = tip_.height;
    const std::vector<std::string> lines = toolTipLines(tip_.text);
    CairoGraphicsContext ctx(width, height);
    const Appearance appearance = Application::shared().effectiveAppearance();
    ctx.setAppearance(appearance);
    ctx.setFillColor(appearance.isDark() ? Color::white(0.22) : Color::white(0.98));
    ctx.fillRect({0, 0, double(width), double(height)});
    ctx.setStrokeColor(Color::separatorColor());
    ctx.setLineWidth(1);
    ctx.strokeRect({0.5, 0.5, width - 1.0, height - 1.0});
    for (size_t i = 0; i < lines.size(); ++i)
        ctx.drawText(lines[i], {6, 4 + lh * double(i), width - 12.0, lh}, {font, Color::labelColor()});
    cairo_surface_t *surface = surfaceFor(tip_.id, width, height);
    cairo_t *cr = cairo_create(surface);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, static_cast<cairo_surface_t *>(ctx.surface()), 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
}

void X11Display::hideToolTip() {
    if (tip_.timer) tip_.timer->invalidate();
    tip_.timer.reset();
    if (!tip_.id) return;
    xcb_destroy_window(connection_, tip_.id);
    tip_.id = 0;
    tip_.text.clear();
    xcb_flush(connection_);
}

}  // namespace appkit::display
