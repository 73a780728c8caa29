#pragma once
// Input events and the responder chain.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/appkit/Geometry.h"
#include "platform/appkit/Object.h"

namespace appkit {

class Window;
class Event;

enum class EventType {
    LeftMouseDown, LeftMouseUp, RightMouseDown, RightMouseUp, MouseMoved, LeftMouseDragged, MouseEntered,
    MouseExited, KeyDown, KeyUp, FlagsChanged, ScrollWheel, OtherMouseDown, OtherMouseUp,
};

// Bits of an event mask, one per EventType.
using EventMask = std::uint64_t;
inline constexpr EventMask eventMaskFor(EventType t) { return EventMask(1) << static_cast<int>(t); }
inline constexpr EventMask kEventMaskAny = ~EventMask(0);

// Modifier flags (the framework's bit values).
namespace Modifier {
inline constexpr unsigned CapsLock = 1u << 16, Shift = 1u << 17, Control = 1u << 18, Option = 1u << 19,
                          Command = 1u << 20, NumericPad = 1u << 21, Help = 1u << 22, Function = 1u << 23;
inline constexpr unsigned DeviceIndependentMask = 0xffff0000u;
}  // namespace Modifier

// Characters of special keys.
namespace Key {
inline constexpr const char *Return = "\r";
inline constexpr const char *Enter = "\x03";
inline constexpr const char *Escape = "\x1b";
inline constexpr const char *Tab = "\t";
inline constexpr const char *Delete = "\x7f";
inline constexpr const char *UpArrow = "\xEF\x9C\x80";
inline constexpr const char *DownArrow = "\xEF\x9C\x81";
inline constexpr const char *LeftArrow = "\xEF\x9C\x82";
inline constexpr const char *RightArrow = "\xEF\x9C\x83";
}  // namespace Key

// Hardware key codes used by the code above (ANSI layout).
namespace KeyCode {
inline constexpr unsigned short Return = 36, Tab = 48, Space = 49, Delete = 51, Escape = 53, Enter = 76,
                                LeftArrow = 123, RightArrow = 124, DownArrow = 125, UpArrow = 126;
}

class Event {
public:
    EventType type = EventType::LeftMouseDown;
    Point locationInWindow;
    unsigned modifierFlags = 0;
    double timestamp = 0;
    std::weak_ptr<Window> window;
    unsigned short keyCode = 0;
    std::string characters, charactersIgnoringModifiers;
    bool isARepeat = false;
    int clickCount = 0;
    int buttonNumber = 0;
    double scrollingDeltaX = 0, scrollingDeltaY = 0;
    bool hasPreciseScrollingDeltas = false;

    // A mouse event at a point in window coordinates (timestamp: now on the process clock).
    static Event mouse(EventType type, Point locationInWindow, std::shared_ptr<Window> window = nullptr,
                       int clickCount = 1, unsigned modifiers = 0);
    // A key event; charactersIgnoringModifiers defaults to characters.
    static Event key(EventType type, std::string characters, unsigned short keyCode = 0, unsigned modifiers = 0,
                     std::shared_ptr<Window> window = nullptr, std::string charactersIgnoringModifiers = {});
    // A scroll by points (precise: a touchpad's smooth deltas), or by wheel notches (not precise):
    // a scroll view turns a notch into a step of its own size.
    static Event scroll(Point locationInWindow, double deltaX, double deltaY, std::shared_ptr<Window> window = nullptr,
                        bool precise = true);

    // The event mask bit of this event's type.
    EventMask mask() const { return eventMaskFor(type); }
    bool isMouse() const;
    // Modifier flags restricted to the device-independent bits.
    unsigned modifiers() const { return modifierFlags & Modifier::DeviceIndependentMask; }
};

// The event being handled (set while Application::sendEvent runs), or nullptr.
const Event *currentEvent();

// The pointer's location in screen coordinates, process-wide (tests and the presenter set it).
Point mouseLocation();
void setMouseLocation(Point location);

// A callable action with a name that tests and menus can see ("connect:", "copy:").
struct Action {
    std::string name;
    std::function<void(Object *sender)> handler;

    Action() = default;
    Action(std::string n) : name(std::move(n)) {}
    Action(const char *n) : name(n) {}
    Action(std::string n, std::function<void(Object *sender)> h) : name(std::move(n)), handler(std::move(h)) {}
    bool empty() const { return name.empty() && !handler; }
};

class Responder : public Object {
public:
    // The next responder: a view's superview (or its view controller), a window's controller.
    virtual std::shared_ptr<Responder> nextResponder() const { return next_.lock(); }
    void setNextResponder(std::weak_ptr<Responder> next) { next_ = std::move(next); }

    virtual bool acceptsFirstResponder() const { return false; }
    virtual bool becomeFirstResponder() { return true; }
    virtual bool resignFirstResponder() { return true; }

    // Event methods pass the event up the chain unless overridden.
    virtual void mouseDown(const Event &e);
    virtual void mouseUp(const Event &e);
    virtual void mouseDragged(const Event &e);
    virtual void mouseMoved(const Event &e);
    virtual void mouseEntered(const Event &e);
    virtual void mouseExited(const Event &e);
    virtual void rightMouseDown(const Event &e);
    virtual void keyDown(const Event &e);
    virtual void keyUp(const Event &e);
    virtual void scrollWheel(const Event &e);
    virtual void flagsChanged(const Event &e);
    // Gives a key event with modifiers a chance before keyDown; true when handled.
    virtual bool performKeyEquivalent(const Event &e) { return false; }

    // Registers the handler this responder runs for a named action sent with a nil target.
    void registerAction(const std::string &name, std::function<void(Object *sender)> handler);
    bool respondsToAction(const std::string &name) const;
    // Runs a registered action; false when this responder has none of that name.
    virtual bool tryToPerform(const std::string &name, Object *sender);

private:
    std::weak_ptr<Responder> next_;
    std::map<std::string, std::function<void(Object *)>> actions_;
};

}  // namespace appkit
