#pragma once
// The connections pane in a window on a private X display (Xvfb), for the pane's one check per
// window on a real display: the pane shown in a titled window, and xdotool at a view's point.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "connections/QMSConnectionViewController.h"
#include "support/ToolkitOnXvfb.h"

namespace viewtest {

class PaneOnDisplay : public testsupport::ToolkitOnXvfb {
public:
    // The pane in a key window titled "Connections", mapped and found by xdotool; its X id
    // (0: it did not show).
    std::uint32_t show(const std::shared_ptr<QMSConnectionViewController> &pane, std::shared_ptr<appkit::Window> &window) {
        window = appkit::Window::make({50, 50, 900, 600});
        window->setTitle("Connections");
        pane->setPrefsWindow(window);
        window->setContentView(pane->view());
        return ToolkitOnXvfb::show(window);
    }
    // Moves the pointer to point (view's coordinates) in window id and runs xdotool's actions there.
    bool actAt(std::uint32_t id, const appkit::View &view, appkit::Point point, const std::string &actions) {
        std::string move = moveTo(id, view, point);
        return !move.empty() && xdotool(move + " " + actions);
    }
    // Right-clicks at point (view's coordinates) and types keys into the context menu once it shows.
    bool openMenuAt(std::uint32_t id, const appkit::View &view, appkit::Point point, const std::string &keys) {
        std::string move = moveTo(id, view, point);
        return !move.empty() && openMenuAndType(move + " click 3", keys);
    }

private:
    // xdotool's move to point in view, in window id; empty when view is in no window.
    static std::string moveTo(std::uint32_t id, const appkit::View &view, appkit::Point point) {
        auto window = view.window();
        if (!window) return {};
        appkit::Point p = view.convertPointTo(point, nullptr);
        int x = int(p.x), y = int(window->contentView()->frame().height() - p.y);
        return "mousemove --window " + std::to_string(id) + " " + std::to_string(x) + " " + std::to_string(y);
    }
};

}  // namespace viewtest
