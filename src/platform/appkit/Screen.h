#pragma once
// The display list. Headless there is one 1440x900 screen at scale 2 unless tests change it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/Geometry.h"

namespace appkit {

// Posted (object: none) when the desktop shown changes (on X11: the root's _NET_CURRENT_DESKTOP).
inline constexpr const char *kActiveSpaceDidChangeNotification = "NSWorkspaceActiveSpaceDidChangeNotification";

class Screen {
public:
    Screen(Rect frame, Rect visibleFrame, double backingScaleFactor, std::uint32_t displayID, std::string name = {})
        : frame_(frame), visibleFrame_(visibleFrame), scale_(backingScaleFactor), displayID_(displayID), name_(std::move(name)) {}

    // Every screen; the first holds the menu bar.
    static std::vector<std::shared_ptr<Screen>> screens();
    // The screen of the key window, else the first screen (nullptr when there is none).
    static std::shared_ptr<Screen> mainScreen();
    // The screen whose frame contains most of rect, else the first.
    static std::shared_ptr<Screen> forRect(const Rect &rect);
    // Tests: add a screen, remove one by display id, or restore the single default screen.
    static void addScreen(std::shared_ptr<Screen> screen);
    static void removeScreen(std::uint32_t displayID);
    static void resetScreens();

    Rect frame() const { return frame_; }
    // The frame without the menu bar and the Dock.
    Rect visibleFrame() const { return visibleFrame_; }
    double backingScaleFactor() const { return scale_; }
    std::uint32_t displayID() const { return displayID_; }
    const std::string &localizedName() const { return name_; }
    // A text that names the display across launches (on X11 the RandR monitor's name); empty
    // when unknown.
    const std::string &displayUUID() const { return uuid_; }
    void setDisplayUUID(std::string uuid) { uuid_ = std::move(uuid); }

private:
    Rect frame_, visibleFrame_;
    double scale_;
    std::uint32_t displayID_;
    std::string name_;
    std::string uuid_;
};

}  // namespace appkit
