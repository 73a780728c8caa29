#pragma once
// What the main window's checks on a real X display share: clicking a toolbar tab and finding a
// view's place in the client window, whose top holds the toolbar's band above the content.

#include <cstdint>
#include <string>

#include "platform/appkit/Toolbar.h"
#include "platform/appkit/View.h"
#include "platform/appkit/Window.h"
#include "support/ToolkitOnXvfb.h"

namespace prefstest {

// "x y" in X client coordinates (y downwards from the band's top) of point in window coordinates.
inline std::string xPoint(const appkit::Window &window, appkit::Point point) {
    const double band = window.toolbar() ? window.toolbar()->height() : 0;
    const double contentHeight = window.contentView()->frame().height();
    return std::to_string(int(point.x)) + " " + std::to_string(int(band + contentHeight - point.y));
}

// The middle of view as xPoint gives it.
inline std::string xCentre(const appkit::View &view) {
    const appkit::Rect b = view.bounds();
    return xPoint(*view.window(), view.convertPointTo({b.midX(), b.midY()}, nullptr));
}

// Clicks the toolbar item identifier of window (shown as X window id); false when the toolbar
// does not show it or xdotool failed.
inline bool clickToolbarItem(testsupport::ToolkitOnXvfb &x, appkit::Window &window, std::uint32_t id,
                             const std::string &identifier) {
    for (const auto &placed : window.toolbar()->layout(window.frame().width()).shown)
        if (placed.item->itemIdentifier() == identifier)  // band coordinates are X coordinates
            return x.xdotool("mousemove --window " + std::to_string(id) + " " + std::to_string(int(placed.frame.midX())) +
                             " " + std::to_string(int(placed.frame.midY())) + " click 1");
    return false;
}

}  // namespace prefstest
