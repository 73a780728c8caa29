#pragma once
// The connections pane in a window on a private X display (Xvfb), for the pane's one check per
// window on a real display: the server, the backend, pumping, and xdotool at a view's point.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "connections/QMSConnectionViewController.h"
#include "platform/appkit/display/DisplayBackend.h"
#include "platform/foundation/RunLoop.h"
#include "support/XvfbDisplay.h"

namespace viewtest {

class PaneOnDisplay {
public:
    // Starts the server and connects the toolkit to it; false (test failed) otherwise.
    bool start() {
        if (!xvfb_.start()) return false;
        backend_ = appkit::display::connectDisplay(xvfb_.name());
        return backend_ != nullptr;
    }
    ~PaneOnDisplay() {
        if (backend_) backend_->disconnect();
    }
    appkit::display::DisplayBackend &backend() { return *backend_; }
    // Runs the main loop with the display's events until pred holds or seconds pass.
    bool pump(const std::function<bool()> &pred, double seconds = 15) {
        return foundation::RunLoop::main().runUntil([&] {
            backend_->processEvents();
            return pred();
        }, seconds);
    }
    // The pane in a key window titled "Connections", mapped and found by xdotool; its X id
    // (0: it did not show).
    std::uint32_t show(const std::shared_ptr<QMSConnectionViewController> &pane, std::shared_ptr<appkit::Window> &window) {
        window = appkit::Window::make({50, 50, 900, 600});
        window->setTitle("Connections");
        pane->setPrefsWindow(window);
        window->setContentView(pane->view());
        window->makeKeyAndOrderFront();
        std::uint32_t id = 0;
        if (!pump([&] { return (id = backend_->nativeWindow(*window)) != 0; })) return 0;
        backend_->paintPending();
        testsupport::runCommandPumping("timeout 10 xdotool search --sync --onlyvisible --maxdepth 1 --name '^Connections$'");
        return id;
    }
    // Moves the pointer to point (view's coordinates) in window id and runs xdotool's actions there.
    bool actAt(std::uint32_t id, const appkit::View &view, appkit::Point point, const std::string &actions) {
        auto window = view.window();
        if (!window) return false;
        appkit::Point p = view.convertPointTo(point, nullptr);
        int x = int(p.x), y = int(window->contentView()->frame().height() - p.y);
        return testsupport::runCommandPumping("timeout 20 xdotool mousemove --window " + std::to_string(id) + " " + std::to_string(x) + " " +
                                              std::to_string(y) + " " + actions)
            .has_value();
    }

private:
    testsupport::XvfbDisplay xvfb_;
    std::shared_ptr<appkit::display::DisplayBackend> backend_;
};

}  // namespace viewtest
