/*
 * Builds input events, keeps the last known pointer position and supplies the default behaviour of
 * responders. The factories fill in an event and stamp it with the uptime. A responder that does
 * not override a handler passes the event to its next responder, so it climbs until one handles
 * it. Named actions work differently: they are looked up in the responder's own table and are not
 * passed on.
 */
#include <mutex>
#include "platform/appkit/Event.h"

#include "platform/foundation/Clock.h"

namespace appkit {

namespace {
// Guards mousePoint, so a reader on another thread never sees the x of one position with the y of
// another.
std::mutex mouseLock;
Point mousePoint;
}  // namespace

Point mouseLocation() {
    std::lock_guard guard(mouseLock);
    return mousePoint;
}

void setMouseLocation(Point location) {
    std::lock_guard guard(mouseLock);
    mousePoint = location;
}

Event Event::mouse(EventType type, Point location, std::shared_ptr<Window> window, int clickCount, unsigned modifiers) {
    Event e;
    e.type = type;
    e.locationInWindow = location;
    e.window = window;
    e.clickCount = clickCount;
    e.modifierFlags = modifiers;
    e.timestamp = foundation::uptime();
    return e;
}

Event Event::key(EventType type, std::string characters, unsigned short keyCode, unsigned modifiers,
                 std::shared_ptr<Window> window, std::string ignoring) {
    Event e;
    e.type = type;
    e.characters = characters;
    // Without a separate text for the unmodified key, the typed characters serve for both.
    e.charactersIgnoringModifiers = ignoring.empty() ? characters : ignoring;
    e.keyCode = keyCode;
    e.modifierFlags = modifiers;
    e.window = window;
    e.timestamp = foundation::uptime();
    return e;
}

Event Event::scroll(Point location, double dx, double dy, std::shared_ptr<Window> window, bool precise) {
    // Starts as a mouse event with a click count of 0, which also sets the timestamp.
    Event e = mouse(EventType::ScrollWheel, location, window, 0);
    e.scrollingDeltaX = dx;
    e.scrollingDeltaY = dy;
    e.hasPreciseScrollingDeltas = precise;
    return e;
}

bool Event::isMouse() const {
    switch (type) {
    // Everything but the three keyboard types counts as mouse input, scrolling included; a new
    // type without a pointer needs its own case here.
    case EventType::KeyDown:
    case EventType::KeyUp:
    case EventType::FlagsChanged: return false;
    default: return true;
    }
}

// At the end of the chain, where there is no next responder, the event is silently dropped.
#define APPKIT_FORWARD(method)                                                                       \
    void Responder::method(const Event &e) {                                                         \
        if (auto n = nextResponder()) n->method(e);                                                  \
    }
APPKIT_FORWARD(mouseDown)
APPKIT_FORWARD(mouseUp)
APPKIT_FORWARD(mouseDragged)
APPKIT_FORWARD(mouseMoved)
APPKIT_FORWARD(mouseEntered)
APPKIT_FORWARD(mouseExited)
APPKIT_FORWARD(rightMouseDown)
APPKIT_FORWARD(keyDown)
APPKIT_FORWARD(keyUp)
APPKIT_FORWARD(scrollWheel)
APPKIT_FORWARD(flagsChanged)
#undef APPKIT_FORWARD

void Responder::registerAction(const std::string &name, std::function<void(Object *)> handler) {
    // An empty handler removes the action, so a name found in the table can be called without a
    // further check.
    if (handler)
        actions_[name] = std::move(handler);
    else
        actions_.erase(name);
}

bool Responder::respondsToAction(const std::string &name) const { return actions_.count(name) > 0; }

bool Responder::tryToPerform(const std::string &name, Object *sender) {
    auto it = actions_.find(name);
    if (it == actions_.end()) return false;
    auto handler = it->second;  // the handler may replace itself
    handler(sender);
    return true;
}

}  // namespace appkit
