#pragma once
// Screen capture: single frames of a rectangle of the screens, in the global display space whose
// origin is the top-left corner of the main display (y down, one pixel a point). An X11 backend
// reads the root window with xcb (through a shared-memory segment it keeps, when the server is
// local); under Wayland the desktop portal takes screenshots
// (PortalScreenCapture); an injected backend serves frames that tests put in. Without either
// there is no access and nothing is captured.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sys {

// A rectangle in global display coordinates (top-left origin, pixels).
struct ScreenRect {
    double x = 0, y = 0, width = 0, height = 0;
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    bool operator==(const ScreenRect &) const = default;
};

// One attached display and where it lies.
struct ScreenDisplay {
    std::uint32_t identifier = 0;
    ScreenRect frame;
    bool operator==(const ScreenDisplay &) const = default;
};

// A captured frame: RGBA, 8 bits per sample, opaque, rows from the top.
struct ScreenFrame {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

// A captured frame as 8-bit grey, rows from the top, packed: each pixel's luminance
// (299 R + 587 G + 114 B) / 1000, rounded down.
struct GreyFrame {
    int width = 0, height = 0;
    std::vector<std::uint8_t> grey;
};

// The grey of an RGBA frame into out (its buffer reused); false when the frame is empty or short.
bool ScreenFrameToGrey(const ScreenFrame &frame, GreyFrame &out);

class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;

    // Whether frames can be taken at all.
    virtual bool hasAccess() = 0;
    // The attached displays; empty without access.
    virtual std::vector<ScreenDisplay> displays() = 0;
    // The pixels under the rectangle (clipped to the screen); nothing without access, for an
    // empty rectangle, or when the system gives no image.
    virtual std::optional<ScreenFrame> capture(const ScreenRect &rect) = 0;
    // The same pixels as grey into out, whose buffer is reused from call to call; false when
    // capture gives nothing. Backends that read the pixels themselves convert them once, here.
    virtual bool captureGrey(const ScreenRect &rect, GreyFrame &out);
    // True when access ended because the user or the desktop refused it (it may be granted
    // again), false when this session has no way to capture at all.
    virtual bool accessWasRefused() const { return false; }

    // The process's capture backend: X11 when an X11 display is set and the session is not
    // Wayland; under Wayland the desktop portal (RandR of XWayland, when there, tells where the
    // displays lie); else one without access. Tests install their own.
    static std::shared_ptr<ScreenCapture> shared();
    static void setShared(std::shared_ptr<ScreenCapture> capture);
};

// An X11 display's root window (nothing when the display cannot be opened: no access).
std::shared_ptr<ScreenCapture> MakeX11ScreenCapture(const std::string &displayName);

// Frames put in by tests: one screen image laid out over the displays; capture crops it. Safe to
// use from any thread.
class InjectedScreenCapture : public ScreenCapture {
public:
    bool hasAccess() override;
    std::vector<ScreenDisplay> displays() override;
    std::optional<ScreenFrame> capture(const ScreenRect &rect) override;

    void setAccess(bool access);
    // Access ends as a refusal would end it (the next capture finds it so).
    void setRefused(bool refused);
    bool accessWasRefused() const override;
    void setDisplays(std::vector<ScreenDisplay> displays);
    // The whole screen image, its top-left pixel at global (0, 0); nothing: captures fail.
    void setScreen(std::optional<ScreenFrame> screen);
    // How many captures were asked for, and the last rectangle.
    int captureCount() const;
    ScreenRect lastRect() const;

private:
    mutable std::mutex mutex_;
    bool access_ = true;
    bool refused_ = false;
    std::vector<ScreenDisplay> displays_;
    std::optional<ScreenFrame> screen_;
    int captures_ = 0;
    ScreenRect last_;
};

// Crops a frame to the rectangle (global coordinates, clipped to the frame); nothing when
// nothing is left.
std::optional<ScreenFrame> ScreenFrameCrop(const ScreenFrame &frame, const ScreenRect &rect);

}  // namespace sys
