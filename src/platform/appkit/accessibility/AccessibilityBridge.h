#pragma once
// The toolkit on the desktop's accessibility bus (AT-SPI), so screen readers find the
// application, its windows and controls (the tree of AccessibleTree.h).
//
// Starting looks for the bus on a thread of its own: AT_SPI_BUS_ADDRESS, else the address that
// org.a11y.Bus on the session bus gives (without starting that service when the session has
// none; NO_AT_BRIDGE=1 turns the bridge off). Where there is no bus nothing else happens. With
// one, the application registers with the registry and the thread answers the bus; each
// question is answered on the main queue and the answer sent without waiting, so a bus that
// hangs never holds the main thread up. Events go out only when an assistive technology has
// asked the registry for them; while none listens, changes cost a look at one flag.

#include <cstdint>
#include <functional>
#include <string>

namespace appkit {
class View;
}

namespace appkit::accessibility {

class Bridge {
public:
    // Starts the bridge when it is not running (main thread). Returns at once.
    static void start();
    // Leaves the bus and ends the thread (main thread); start() may follow.
    static void stop();
    // Whether the application is registered with the registry (main thread).
    static bool isRegistered();
    // Whether the bridge looked for the bus and found none (or failed to register).
    static bool foundNoBus();
    // Whether an assistive technology listens for event ("object:state-changed:focused", as the
    // bus or pyatspi spells it), so the bridge sends it (main thread).
    static bool isListenedTo(const std::string &event);
    // The bus address the bridge joined (empty before that).
    static std::string busAddress();
    // The application's unique name on the accessibility bus (empty before it joined).
    static std::string busName();
    // Hangs the tree of the page that view shows (another program's, plugId "name:path" of its
    // root on the bus) under view, and tells that root its parent (main thread). An empty plugId
    // takes it away.
    static void embedPlug(const View &view, const std::string &plugId);
    // Called on the main thread whenever the bridge registered or gave up (tests wait on it).
    static void setStateHandler(std::function<void()> handler);
};

// Whether the desktop session runs an accessibility bus (AT_SPI_BUS_ADDRESS, or org.a11y.Bus
// owned on the session bus). Asks the session bus (up to a second); never starts a service.
bool sessionHasAccessibilityBus();

}  // namespace appkit::accessibility
