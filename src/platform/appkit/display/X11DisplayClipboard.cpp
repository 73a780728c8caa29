#include "platform/appkit/display/X11Display.h"

namespace appkit::display {

// --- Clipboard

// Every change of the clipboard's owner is told by XFixes, also when an application that keeps
// one owner window copies again: each is read. Without XFixes the owner is polled, which sees
// only a change of the owner window.
void X11Display::watchClipboardOwner() {
    const xcb_query_extension_reply_t *xfixes = xcb_get_extension_data(connection_, &xcb_xfixes_id);
    if (!xfixes || !xfixes->present) return;
    auto version = xcb_xfixes_query_version_reply(connection_, xcb_xfixes_query_version(connection_, 4, 0), nullptr);
    if (!version) return;
    std::free(version);
    xfixesEvent_ = xfixes->first_event;
    xcb_xfixes_select_selection_input(connection_, clipboardOwner_, atom("CLIPBOARD"),
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
    // What was copied before we came is read once.
    auto owner = xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, atom("CLIPBOARD")), nullptr);
    if (owner && owner->owner != XCB_NONE && owner->owner != clipboardOwner_) readForeignClipboard(XCB_CURRENT_TIME);
    std::free(owner);
}

// Asks the foreign owner for the clipboard's text; the answer arrives as a selection notify.
void X11Display::readForeignClipboard(xcb_timestamp_t time) {
    ownsClipboard_ = false;
    xcb_convert_selection(connection_, clipboardOwner_, atom("CLIPBOARD"), atom("UTF8_STRING"),
                          atom("TALLOWGATE_SELECTION"), time);
    xcb_flush(connection_);
}

void X11Display::takeClipboardIfChanged() {
    auto board = Pasteboard::general();
    if (board->changeCount() == clipboardChange_) {
        if (xfixesEvent_) return;
        // Text another application copied is read into the general pasteboard.
        auto c = xcb_get_selection_owner(connection_, atom("CLIPBOARD"));
        xcb_get_selection_owner_reply_t *reply = xcb_get_selection_owner_reply(connection_, c, nullptr);
        xcb_window_t owner = reply ? reply->owner : XCB_NONE;
        std::free(reply);
        if (owner != XCB_NONE && owner != clipboardOwner_ && owner != lastForeignOwner_) {
            lastForeignOwner_ = owner;
            readForeignClipboard(XCB_CURRENT_TIME);
        } else if (owner == XCB_NONE || owner == clipboardOwner_) {
            lastForeignOwner_ = 0;
        }
        return;
    }
    clipboardChange_ = board->changeCount();
    if (board->types().empty()) return;
    xcb_set_selection_owner(connection_, clipboardOwner_, atom("CLIPBOARD"), XCB_CURRENT_TIME);
    ownsClipboard_ = true;
}

void X11Display::handleSelectionRequest(xcb_selection_request_event_t *e) {
    xcb_selection_notify_event_t reply = {};
    reply.response_type = XCB_SELECTION_NOTIFY;
    reply.time = e->time;
    reply.requestor = e->requestor;
    reply.selection = e->selection;
    reply.target = e->target;
    reply.property = XCB_NONE;
    xcb_atom_t property = e->property == XCB_NONE ? e->target : e->property;
    auto board = Pasteboard::general();
    auto text = board->stringForType(kPasteboardTypeString);
    auto png = board->dataForType(kPasteboardTypePNG);
    // One change_property carries the whole answer; one longer than the server takes in a request
    // would end our connection, so such an answer is refused (the requestor gets no property).
    const std::size_t mostBytes = std::size_t(xcb_get_maximum_request_length(connection_)) * 4 - 24;
    if (text && text->size() > mostBytes) text.reset();
    if (png && png->size() > mostBytes) png.reset();
    // PRIMARY answers with the text selected here last (never a password's: it is not offered).
    if (e->selection == XCB_ATOM_PRIMARY) {
        board = Pasteboard::selection();
        text = ownsPrimary_ ? board->stringForType(kPasteboardTypeString) : std::nullopt;
        if (text && text->size() > mostBytes) text.reset();
        png.reset();
    }
    if ((e->selection == atom("CLIPBOARD") && ownsClipboard_) || (e->selection == XCB_ATOM_PRIMARY && ownsPrimary_)) {
        if (e->target == atom("TARGETS")) {
            std::vector<xcb_atom_t> targets = {atom("TARGETS")};
            if (text)
                for (const char *t : {"UTF8_STRING", "text/plain", "text/plain;charset=utf-8", "STRING"}) targets.push_back(atom(t));
            if (png) targets.push_back(atom("image/png"));
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, e->requestor, property, XCB_ATOM_ATOM, 32,
                                std::uint32_t(targets.size()), targets.data());
            reply.property = property;
        } else if (text && (e->target == atom("UTF8_STRING") || e->target == atom("text/plain") ||
                            e->target == atom("text/plain;charset=utf-8") || e->target == XCB_ATOM_STRING)) {
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, e->requestor, property, e->target, 8,
                                std::uint32_t(text->size()), text->data());
            reply.property = property;
        } else if (png && e->target == atom("image/png")) {
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, e->requestor, property, e->target, 8,
                                std::uint32_t(png->size()), png->data());
            reply.property = property;
        }
    }
    xcb_send_event(connection_, 0, e->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&reply));
    xcb_flush(connection_);
}

void X11Display::handleSelectionNotify(xcb_selection_notify_event_t *e) {
    if (e->requestor != clipboardOwner_) return;
    if (e->selection == XCB_ATOM_PRIMARY) {
        // Another program's PRIMARY text: the waiting middle click pastes it. An answer for a
        // click already gone (after the wait ran out) pastes nothing later.
        if (!pendingMiddleClick_) return;
        std::optional<std::string> text;
        if (e->property != XCB_NONE) {
            auto c = xcb_get_property(connection_, 1, clipboardOwner_, e->property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20);
            if (auto *reply = xcb_get_property_reply(connection_, c, nullptr)) {
                if (reply->format == 8 && (reply->type == atom("UTF8_STRING") || reply->type == XCB_ATOM_STRING) && reply->bytes_after == 0)
                    text = std::string(static_cast<const char *>(xcb_get_property_value(reply)), size_t(xcb_get_property_value_length(reply)));
                std::free(reply);
            }
        }
        // No text (an owner that has gone or had nothing to give) pastes nothing, never what
        // PRIMARY held before.
        setForeignPrimary(text);
        deliverMiddleClick();
        return;
    }
    if (e->property == XCB_NONE) return;
    // At most 4 MB of text; larger (incremental) transfers are not read.
    auto c = xcb_get_property(connection_, 1, clipboardOwner_, e->property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20);
    xcb_get_property_reply_t *reply = xcb_get_property_reply(connection_, c, nullptr);
    if (!reply) return;
    if (reply->format == 8 && (reply->type == atom("UTF8_STRING") || reply->type == XCB_ATOM_STRING) && reply->bytes_after == 0) {
        std::string text(static_cast<const char *>(xcb_get_property_value(reply)), size_t(xcb_get_property_value_length(reply)));
        auto board = Pasteboard::general();
        board->clearContents();
        board->setString(text);
        clipboardChange_ = board->changeCount();
    }
    std::free(reply);
}

// --- PRIMARY

void X11Display::takePrimaryIfChanged() {
    auto board = Pasteboard::selection();
    if (board->changeCount() == primaryChange_) return;
    primaryChange_ = board->changeCount();
    if (!board->stringForType(kPasteboardTypeString)) return;
    xcb_set_selection_owner(connection_, clipboardOwner_, XCB_ATOM_PRIMARY, lastInputTime_);
    ownsPrimary_ = true;
}

void X11Display::readForeignPrimary(Event middleClick, xcb_timestamp_t time) {
    // A click that came before stops waiting: it goes as it is.
    if (pendingMiddleClick_) {
        setForeignPrimary(std::nullopt);
        deliverMiddleClick();
    }
    pendingMiddleClick_ = std::move(middleClick);
    xcb_convert_selection(connection_, clipboardOwner_, XCB_ATOM_PRIMARY, atom("UTF8_STRING"), atom("TALLOWGATE_PRIMARY"), time);
    xcb_flush(connection_);
    // An owner that never answers keeps the click no longer than a second.
    std::weak_ptr<X11Display> weak = weak_from_this();
    if (primaryTimer_) primaryTimer_->invalidate();
    primaryTimer_ = foundation::Timer::scheduled(1.0, false, [weak](foundation::Timer &) {
        auto self = weak.lock();
        if (!self || !self->isConnected()) return;
        // The owner did not answer: the click pastes nothing.
        self->setForeignPrimary(std::nullopt);
        self->deliverMiddleClick();
    }, foundation::commonModes());
}

void X11Display::setForeignPrimary(const std::optional<std::string> &text) {
    auto board = Pasteboard::selection();
    board->clearContents();
    if (text) board->setString(*text);
    primaryChange_ = board->changeCount();  // another program's: not ours to own
}

void X11Display::deliverMiddleClick() {
    if (primaryTimer_) primaryTimer_->invalidate();
    primaryTimer_.reset();
    if (!pendingMiddleClick_) return;
    Event event = std::move(*pendingMiddleClick_);
    pendingMiddleClick_.reset();
    auto w = event.window.lock();
    if (!w || !w->isVisible() || blockedByModal(*w)) return;
    Application::shared().sendEvent(event);
}

}  // namespace appkit::display
