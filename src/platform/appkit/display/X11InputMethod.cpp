/*
 * Connects windows to an X input method server and turns its messages into commit, preedit and key
 * hook calls. setUp() starts a connection that is completed later, in opened(). A window's input
 * context is requested once the window has focus and the connection is open, so focusIn() and
 * opened() both lead to createContext(). Events given to filter() reach the static Callbacks,
 * which find the window by its context id. State per window lives in contexts_, where ic is 0
 * while the server has no context for it; entries outlast a lost connection, so opened() can
 * request contexts again.
 */
#include "platform/appkit/display/X11InputMethod.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <xcb-imdkit/encoding.h>
#include <xcb-imdkit/imclient.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "platform/appkit/Object.h"

namespace appkit::display {

namespace {

// The byte offset of the character (code point) at index in UTF-8 text, its end when shorter.
std::size_t byteOfCharacter(const std::string &text, std::size_t index) {
    std::size_t at = 0;
    // Each round steps over one lead byte and the continuation bytes (10xxxxxx) after it. In
    // "aéb", index 2 gives byte 3, as é takes two bytes. An index past the end stops at the text's
    // size.
    for (; at < text.size() && index > 0; --index) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return at;
}

// The input styles asked for, best first: the composition drawn by the toolkit in the field
// (on the spot), drawn by the server at the caret (over the spot), or in the server's own window.
constexpr std::uint32_t kStyles[] = {XCB_IM_PreeditCallbacks | XCB_IM_StatusNothing,
                                     XCB_IM_PreeditPosition | XCB_IM_StatusNothing,
                                     XCB_IM_PreeditNothing | XCB_IM_StatusNothing};

// XIM's XIMAbsolutePosition caret direction.
constexpr std::uint32_t kAbsolutePosition = 10;
// XIM's XIMPreeditDrawStatus bit: the frame carries no string (the changed part is deleted).
constexpr std::uint32_t kNoString = 1;

}  // namespace

// Takes what follows "@im=" up to the next "@" or the end: "@im=abc@x=y" gives "abc". A missing
// entry and "none" both give an empty name, which setUp() refuses.
std::string inputMethodName(const char *xmodifiers) {
    if (!xmodifiers) return {};
    const char *at = std::strstr(xmodifiers, "@im=");
    if (!at) return {};
    std::string name(at + 4);
    name = name.substr(0, name.find('@'));
    if (name == "none") return {};
    return name;
}

// first and length count characters, not bytes: "abcd" with first 1, length 2 and text "X" becomes
// "aXd". Both are cut off at the end of the text, so a range that is too long deletes up to the
// end.
std::string applyPreeditChange(const std::string &preedit, std::size_t first, std::size_t length, const std::string &text) {
    std::size_t from = byteOfCharacter(preedit, first);
    std::size_t to = from + byteOfCharacter(preedit.substr(from), length);
    return preedit.substr(0, from) + text + preedit.substr(to);
}

// Bridges the library's C callbacks to the object. data is the this pointer handed over in setUp()
// and createContext(), so the object must stay at its address until close().
struct X11InputMethod::Callbacks {
    static X11InputMethod &self(void *data) { return *static_cast<X11InputMethod *>(data); }
    static void open(xcb_xim_t *, void *data) { self(data).opened(); }
    static void created(xcb_xim_t *, xcb_xic_t ic, void *data) { self(data).contextCreated(ic); }
    static void forward(xcb_xim_t *, xcb_xic_t, xcb_key_press_event_t *event, void *data) {
        if (self(data).hooks_.key) self(data).hooks_.key(event);
    }
    static void commit(xcb_xim_t *, xcb_xic_t ic, std::uint32_t, char *text, std::uint32_t length, std::uint32_t *, std::size_t,
                       void *data) {
        auto &me = self(data);
        me.committed(ic, me.decode(text, length));
    }
    static void draw(xcb_xim_t *, xcb_xic_t ic, xcb_im_preedit_draw_fr_t *frame, void *data) {
        auto &me = self(data);
        std::optional<std::string> text;
        // Without a string the text stays unset, which preeditChanged() treats as an empty
        // replacement, so the range is only deleted.
        if (!(frame->status & kNoString))
            text = me.decode(reinterpret_cast<const char *>(frame->preedit_string), frame->length_of_preedit_string);
        me.preeditChanged(ic, text, frame->chg_first, frame->chg_length, frame->caret);
    }
    static void caret(xcb_xim_t *, xcb_xic_t ic, xcb_im_preedit_caret_fr_t *frame, void *data) {
        // Only in this direction is position the caret's place itself; other moves are ignored.
        if (frame->direction == kAbsolutePosition) self(data).caretMoved(ic, frame->position);
    }
    // SIZE_MAX characters from 0 covers the whole composition. When a commit has already cleared
    // it, preeditChanged() sees no difference and calls no hook.
    static void done(xcb_xim_t *, xcb_xic_t ic, void *data) { self(data).preeditChanged(ic, std::string(), 0, SIZE_MAX, 0); }
    static void disconnected(xcb_xim_t *, void *data) { self(data).disconnected(); }
    static void valuesSet(xcb_xim_t *, xcb_xic_t, void *) {}
};

// Contexts and pending requests belong to the client being destroyed, so they are dropped with it.
// A null im_ makes filter() return false and lets setUp() run again.
void X11InputMethod::close() {
    if (!im_) return;
    if (open_) xcb_xim_close(im_);
    xcb_xim_destroy(im_);
    im_ = nullptr;
    open_ = false;
    contexts_.clear();
    creating_.clear();
}

bool X11InputMethod::setUp(xcb_connection_t *connection, int screen, const std::string &name, Hooks hooks) {
    if (name.empty() || im_) return false;
    connection_ = connection;
    hooks_ = std::move(hooks);
    // Prepares the converter that decode() uses for compound text.
    xcb_compound_text_init();
    std::string modifiers = "@im=" + name;
    im_ = xcb_xim_create(connection, screen, modifiers.c_str());
    if (!im_) return false;
    static const xcb_xim_im_callback callbacks = [] {
        xcb_xim_im_callback c{};
        c.forward_event = &Callbacks::forward;
        c.commit_string = &Callbacks::commit;
        c.preedit_draw = &Callbacks::draw;
        c.preedit_caret = &Callbacks::caret;
        c.preedit_done = &Callbacks::done;
        c.disconnected = &Callbacks::disconnected;
        return c;
    }();
    xcb_xim_set_im_callback(im_, &callbacks, this);
    xcb_xim_set_use_compound_text(im_, true);
    // Both encodings are offered; decode() asks which one is in force.
    xcb_xim_set_use_utf8_string(im_, true);
    // With auto-connect the client waits for the server to announce itself when it is not there yet.
    if (!xcb_xim_open(im_, &Callbacks::open, true, this)) log("display: the input method \"" + name + "\" cannot be reached now");
    // True says that the client exists, not that the server has answered; open_ becomes true only
    // in opened().
    return true;
}

bool X11InputMethod::filter(xcb_generic_event_t *event) { return im_ && xcb_xim_filter_event(im_, event); }


// Runs for a later connection too. Windows without focus get their context at their next
// focusIn().
void X11InputMethod::opened() {
    open_ = true;
    for (auto &[window, context] : contexts_)
        if (context.focused && !context.ic) createContext(window);
}

// The context ids ended with the connection, so they are zeroed without telling the server, and
// the pending requests will get no answer. Each shown composition is cleared through the hook. The
// style index is kept, so a new request starts from the style reached before.
void X11InputMethod::disconnected() {
    open_ = false;
    creating_.clear();
    for (auto &[window, context] : contexts_) {
        context.ic = 0;
        if (!context.preedit.empty() && hooks_.preedit) hooks_.preedit(window, {}, 0);
        context.preedit.clear();
    }
}

void X11InputMethod::createContext(xcb_window_t window) {
    // A window already in creating_ has a request under way; a second one would give it two
    // contexts.
    if (!open_ || std::find(creating_.begin(), creating_.end(), window) != creating_.end()) return;
    Context &context = contexts_[window];
    // Every style has been refused, so this window goes without a context.
    if (context.style >= std::size(kStyles)) return;
    std::uint32_t style = kStyles[context.style];
    xcb_point_t spot{std::int16_t(context.spotX), std::int16_t(context.spotY)};
    xcb_xim_nested_list attributes = xcb_xim_create_nested_list(im_, XCB_XIM_XNSpotLocation, &spot, nullptr);
    if (xcb_xim_create_ic(im_, &Callbacks::created, this, XCB_XIM_XNInputStyle, &style, XCB_XIM_XNClientWindow, &window,
                          XCB_XIM_XNFocusWindow, &window, XCB_XIM_XNPreeditAttributes, &attributes, nullptr))
        creating_.push_back(window);
    // The library allocates the nested list and leaves it to the caller to free, whether or not
    // the request was sent.
    std::free(attributes.data);
}

// The answer names no window, so it is matched by order: the oldest entry of creating_ is the one
// answered. Each request that was sent must therefore have exactly one entry there.
void X11InputMethod::contextCreated(std::uint16_t ic) {
    if (creating_.empty()) return;
    xcb_window_t window = creating_.front();
    creating_.pop_front();
    auto it = contexts_.find(window);
    if (it == contexts_.end()) {
        // The window was forgotten while its request was pending, so the new context has no owner
        // and is given back.
        if (ic) xcb_xim_destroy_ic(im_, ic, nullptr, nullptr);
        return;
    }
    Context &context = it->second;
    if (!ic) {
        // The server does not take this style: the next one.
        ++context.style;
        // The window has just left creating_, so the request passes the duplicate check. The
        // retries end when style runs past the last entry of kStyles.
        createContext(window);
        return;
    }
    context.ic = ic;
    // Focus and spot may have changed while the request was under way, so their present state is
    // applied now.
    if (context.focused) xcb_xim_set_ic_focus(im_, ic);
    if (context.hasSpot) sendSpot(window, context);
}

// An ic of 0 must not match, because windows still without a context hold 0 as well.
X11InputMethod::Context *X11InputMethod::contextFor(std::uint16_t ic, xcb_window_t *window) {
    for (auto &[id, context] : contexts_)
        if (context.ic == ic && ic) {
            if (window) *window = id;
            return &context;
        }
    return nullptr;
}

std::string X11InputMethod::decode(const char *text, std::size_t length) const {
    if (!text || length == 0) return {};
    // The text is taken by its length and need not end in a null byte.
    if (xcb_xim_get_encoding(im_) == XCB_XIM_UTF8_STRING) return std::string(text, length);
    std::size_t converted = 0;
    char *utf8 = xcb_compound_text_to_utf8(text, length, &converted);
    if (!utf8) return {};
    std::string out(utf8, converted);
    std::free(utf8);
    return out;
}

// False means that the key was not sent: there is no open connection, or the window has no context
// yet.
bool X11InputMethod::forwardKey(xcb_key_press_event_t *event) {
    if (!open_) return false;
    auto it = contexts_.find(event->event);
    if (it == contexts_.end() || !it->second.ic) return false;
#if defined(__SANITIZE_ADDRESS__)
    // The request libxcb-imdkit allocates for each forwarded key (80 bytes) is the library's own:
    // once sent it is dropped from its queue without being freed (only requests that await a
    // reply are kept, and forwarded keys await none), and nothing in its interface hands it back
    // to be freed. Leak checks skip what this call allocates (a suppression would need the slow
    // unwinder: the library has no frame pointers).
    __lsan::ScopedDisabler libraryLeak;
#endif
    return xcb_xim_forward_event(im_, it->second.ic, event);
}

void X11InputMethod::committed(std::uint16_t ic, const std::string &text) {
    xcb_window_t window = 0;
    Context *context = contextFor(ic, &window);
    if (!context) return;
    // A commit ends the composition it came from (servers send the done notice after it, if at all).
    if (!context->preedit.empty()) {
        context->preedit.clear();
        context->caret = 0;
        if (hooks_.preedit) hooks_.preedit(window, {}, 0);
    }
    // The hook runs after the composition has been cleared, so the final text does not arrive
    // beside its own preedit.
    if (!text.empty() && hooks_.commit) hooks_.commit(window, text);
}

// Applies the server's edit to the stored composition. The caret is kept in characters, as the
// server counts, but the hook gets a byte offset: caret 1 in "éa" is reported as 2. An edit that
// changes neither text nor caret is not reported.
void X11InputMethod::preeditChanged(std::uint16_t ic, std::optional<std::string> text, std::size_t first, std::size_t length,
                                    std::size_t caret) {
    xcb_window_t window = 0;
    Context *context = contextFor(ic, &window);
    if (!context) return;
    std::string next = applyPreeditChange(context->preedit, first, length, text.value_or(std::string()));
    if (next == context->preedit && caret == context->caret) return;
    context->preedit = next;
    context->caret = caret;
    if (hooks_.preedit) hooks_.preedit(window, next, byteOfCharacter(next, caret));
}

void X11InputMethod::caretMoved(std::uint16_t ic, std::size_t caret) {
    xcb_window_t window = 0;
    Context *context = contextFor(ic, &window);
    if (!context || context->caret == caret) return;
    context->caret = caret;
    if (hooks_.preedit) hooks_.preedit(window, context->preedit, byteOfCharacter(context->preedit, caret));
}

void X11InputMethod::focusIn(xcb_window_t window) {
    if (!im_) return;
    // This creates the window's entry. Until its first focusIn(), setSpot(), focusOut() and
    // reset() find nothing and do nothing.
    Context &context = contexts_[window];
    context.focused = true;
    if (context.ic)
        xcb_xim_set_ic_focus(im_, context.ic);
    else
        createContext(window);
}

void X11InputMethod::focusOut(xcb_window_t window) {
    auto it = contexts_.find(window);
    if (it == contexts_.end()) return;
    // Recorded even while a request is pending, so that contextCreated() does not focus a window
    // that has lost the focus. The context itself is kept for the window's return.
    it->second.focused = false;
    if (it->second.ic && open_) xcb_xim_unset_ic_focus(im_, it->second.ic);
}

void X11InputMethod::forget(xcb_window_t window) {
    auto it = contexts_.find(window);
    if (it == contexts_.end()) return;
    if (it->second.ic && open_) xcb_xim_destroy_ic(im_, it->second.ic, nullptr, nullptr);
    // A pending request stays in creating_, since removing it would shift the later answers to the
    // wrong windows; contextCreated() discards its context.
    contexts_.erase(it);
}

void X11InputMethod::setSpot(xcb_window_t window, int x, int y) {
    auto it = contexts_.find(window);
    if (it == contexts_.end()) return;
    Context &context = it->second;
    // An unchanged spot is not sent again, which spares the server a message at each repeated
    // call.
    if (context.hasSpot && context.spotX == x && context.spotY == y) return;
    context.hasSpot = true;
    context.spotX = x;
    context.spotY = y;
    // Without a context the spot is only stored, and contextCreated() sends it later.
    if (context.ic && open_) sendSpot(window, context);
}

// Callers make sure that the context has an id and the connection is open. Coordinates are
// narrowed to the protocol's 16 bits.
void X11InputMethod::sendSpot(xcb_window_t, Context &context) {
    // The move extension asks for no answer; a set-values request holds back the requests after
    // it (typed keys too) until the server answers.
    if (xcb_xim_support_extension(im_, XCB_XIM_EXTENSION, XCB_XIM_EXT_MOVE)) {
        xcb_xim_ext_move(im_, context.ic, std::int16_t(context.spotX), std::int16_t(context.spotY));
        return;
    }
    xcb_point_t spot{std::int16_t(context.spotX), std::int16_t(context.spotY)};
    xcb_xim_nested_list attributes = xcb_xim_create_nested_list(im_, XCB_XIM_XNSpotLocation, &spot, nullptr);
    xcb_xim_set_ic_values(im_, context.ic, &Callbacks::valuesSet, nullptr, XCB_XIM_XNPreeditAttributes, &attributes, nullptr);
    std::free(attributes.data);
}

// Drops the composition on both sides. The stored copy is cleared first, and no preedit hook is
// called, so the caller must clear whatever it shows itself. With no composition nothing is sent.
void X11InputMethod::reset(xcb_window_t window) {
    auto it = contexts_.find(window);
    if (it == contexts_.end() || !it->second.ic || !open_) return;
    Context &context = it->second;
    if (context.preedit.empty()) return;
    context.preedit.clear();
    context.caret = 0;
    xcb_xim_reset_ic(im_, context.ic, nullptr, nullptr);
}

}  // namespace appkit::display
