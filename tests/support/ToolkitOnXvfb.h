#pragma once
// The toolkit's display on a private X server, for suites that link appkit_display (header
// only, so the support library needs no X11): start it, show a window and wait until the server
// has it, pump the main loop with the display's events, run xdotool against it.
//
//     testsupport::ToolkitOnXvfb x;
//     ASSERT_TRUE(x.start());
//     std::uint32_t id = x.show(window);
//     x.xdotool("mousemove --window " + std::to_string(id) + " 10 10 click 1");
//     ASSERT_TRUE(x.pump([&] { return clicked; }));

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/appkit/Window.h"
#include "platform/appkit/display/DisplayBackend.h"
#include "platform/foundation/RunLoop.h"
#include "support/XvfbDisplay.h"

namespace testsupport {

class ToolkitOnXvfb {
public:
    ~ToolkitOnXvfb() {
        if (backend_) backend_->disconnect();
    }
    // Starts the server with a screen of width x height and connects the toolkit to it.
    bool start(int width = 1024, int height = 768) {
        if (!xvfb_.start(width, height)) return false;
        backend_ = appkit::display::connectDisplay(xvfb_.name());
        return backend_ != nullptr;
    }
    appkit::display::DisplayBackend &backend() { return *backend_; }
    // Runs the main loop with the display's events until pred holds or seconds pass.
    bool pump(const std::function<bool()> &pred, double seconds = 15) {
        return foundation::RunLoop::main().runUntil([&] {
            backend_->processEvents();
            return pred();
        }, seconds);
    }
    // Makes window key and front and waits until xdotool finds it by its title; its X id, 0 when
    // it did not show.
    std::uint32_t show(const std::shared_ptr<appkit::Window> &window) {
        window->makeKeyAndOrderFront();
        std::uint32_t id = 0;
        if (!pump([&] { return (id = backend_->nativeWindow(*window)) != 0; })) return 0;
        backend_->paintPending();
        if (!xdotool("search --sync --onlyvisible --maxdepth 1 --name '^" + window->title() + "$'")) return 0;
        return id;
    }
    // Runs xdotool with arguments (the caller quotes them) while the loop turns; false when it failed.
    bool xdotool(const std::string &arguments) {
        return runCommandPumping("timeout 20 xdotool " + arguments).has_value();
    }

private:
    XvfbDisplay xvfb_;
    std::shared_ptr<appkit::display::DisplayBackend> backend_;
};

}  // namespace testsupport
