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

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/appkit/Window.h"
#include "platform/appkit/display/DisplayBackend.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/RunLoop.h"
#include "support/XvfbDisplay.h"

namespace testsupport {

// Calls open, which opens a menu on backend's display (a right click by xdotool, a pop-up), and
// runs xdotool's actions (a key list, a pointer click) on the menu once it shows. Actions sent
// before it shows reach the window under it, and a busy machine can take longer than any fixed
// pause to open it.
inline bool xdotoolOnceMenuOpen(appkit::display::DisplayBackend &backend, const std::function<bool()> &open,
                                const std::string &actions) {
    std::thread acting;
    bool acted = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Looks for the menu in every mode: in the caller's loop while open runs, in the menu's own
    // loop once it tracks.
    auto watch = foundation::Timer::scheduled(
        0.02, true,
        [&](foundation::Timer &timer) {
            if (!backend.menuWindow() && std::chrono::steady_clock::now() < deadline) return;
            timer.invalidate();
            acting = std::thread([&acted, actions] { acted = std::system(("timeout 20 xdotool " + actions).c_str()) == 0; });
        },
        foundation::commonModes());
    bool opened = open();
    const bool started = foundation::RunLoop::main().runUntil([&] { return acting.joinable(); }, 40);
    watch->invalidate();
    if (!started) return false;
    acting.join();
    return opened && acted;
}

// Types keys (xdotool's key arguments) into the menu open opens, once it shows.
inline bool typeIntoMenuOnceOpen(appkit::display::DisplayBackend &backend, const std::function<bool()> &open,
                                 const std::string &keys) {
    return xdotoolOnceMenuOpen(backend, open, "key " + keys);
}

// Runs a shell command line on a thread of the test (the main thread's loop answers the display
// meanwhile); its standard output without the final newlines.
inline std::string commandOutput(const std::string &commandLine) {
    std::string out;
    if (FILE *pipe = popen(commandLine.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// From a thread of the test while the main thread turns in a loop (a modal run): asks the main
// thread until pred holds there or seconds pass.
inline bool waitOnMain(const std::function<bool()> &pred, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        bool holds = false;
        foundation::DispatchQueue::main().sync([&] { holds = pred(); });
        if (holds) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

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
    // The server's display name (":57"), for other clients of it.
    const std::string &name() const { return xvfb_.name(); }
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

    // Clicks (xdotool) the middle of view where it is drawn in its window on the server; false
    // when the view is in no shown window or xdotool failed.
    bool clickView(appkit::View &view) {
        auto window = view.window();
        const std::uint32_t id = window ? backend_->nativeWindow(*window) : 0;
        if (!id) return false;
        window->contentView()->layoutSubtreeIfNeeded();
        backend_->paintPending();
        const appkit::Rect r = view.convertRectTo(view.bounds(), nullptr);
        const int px = int(r.midX()), py = int(window->contentView()->frame().height() - r.midY());
        return xdotool("mousemove --window " + std::to_string(id) + " " + std::to_string(px) + " " + std::to_string(py) +
                       " click 1");
    }

    // Runs xdotool's actions, which open a menu (a right click), and types keys into the menu
    // once it shows (see typeIntoMenuOnceOpen).
    bool openMenuAndType(const std::string &actions, const std::string &keys) {
        return typeIntoMenuOnceOpen(*backend_, [&] { return xdotool(actions); }, keys);
    }

private:
    XvfbDisplay xvfb_;
    std::shared_ptr<appkit::display::DisplayBackend> backend_;
};

}  // namespace testsupport
