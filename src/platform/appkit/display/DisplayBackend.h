#pragma once
// The toolkit on a user's display. Connecting shows every visible window as a native window
// painted by the toolkit's own renderer, feeds the display's input back as the toolkit's events,
// opens tracked menus as pop-up windows and puts the status item in the tray. Without a display
// nothing connects and the toolkit stays headless; code above the toolkit never knows which.

#include <cstdint>
#include <memory>
#include <string>

namespace appkit {
class Window;
}

namespace appkit::display {

class DisplayBackend {
public:
    virtual ~DisplayBackend() = default;
    // False once the display went away (the toolkit then runs headless again).
    virtual bool isConnected() const = 0;
    // Paints every window with pending damage now (otherwise done once per run-loop turn).
    virtual void paintPending() = 0;
    // Reads and handles whatever the display has sent (otherwise done when its socket is readable).
    virtual void processEvents() = 0;
    // The native window that shows window, 0 when it is not shown.
    virtual std::uint32_t nativeWindow(const Window &window) const = 0;
    // True once the display shows window as it stands now: the server has exposed its native
    // window, the last paint came after the window's last change, and the server has answered
    // a request sent after that paint (so another client's capture sees it).
    virtual bool isShowingLatestFrame(const Window &window) const = 0;
    // The native window of the open pop-up menu, 0 when none is open.
    virtual std::uint32_t menuWindow() const = 0;
    // The native window that shows the image of the drag under way, 0 when none runs.
    virtual std::uint32_t dragImageWindow() const { return 0; }
    // The window of the tool tip shown now (0: none), and its text.
    virtual std::uint32_t toolTipWindow() const { return 0; }
    virtual std::string toolTipText() const { return {}; }
    // Where the status item shows: "StatusNotifierItem", "XEmbed" or "" (not visible).
    virtual std::string statusItemHost() const = 0;
    // Leaves the display: native windows go, the toolkit is headless again.
    virtual void disconnect() = 0;
};

// Connects to displayName (empty: $DISPLAY). nullptr when there is none or it cannot be opened.
std::shared_ptr<DisplayBackend> connectDisplay(const std::string &displayName = {});

// The connected backend, if any.
std::shared_ptr<DisplayBackend> currentDisplay();

}  // namespace appkit::display
