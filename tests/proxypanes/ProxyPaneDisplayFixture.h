#pragma once
// The proxy panes on a real X display: a private Xvfb server, the toolkit's display on it, and
// clicks through xdotool on views of a shown window. Suites using it are named *PeerTest.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ProxyPaneFixture.h"
#include "platform/appkit/display/DisplayBackend.h"
#include "support/XvfbDisplay.h"

namespace panetest {

class ProxyPaneDisplayTest : public ProxyPaneTest {
protected:
    void SetUp() override {
        ProxyPaneTest::SetUp();
        ASSERT_TRUE(xvfb.start());
        backend = appkit::display::connectDisplay(xvfb.name());
        ASSERT_TRUE(backend);
    }
    void TearDown() override {
        if (backend) backend->disconnect();
        backend.reset();
        ProxyPaneTest::TearDown();
    }
    // Turns the run loop, reading the display's events, until pred holds.
    bool pump(const std::function<bool()> &pred, double seconds = 15) {
        return foundation::RunLoop::main().runUntil([&] {
            backend->processEvents();
            return pred();
        }, seconds);
    }
    // Shows window (titled title) on the display and waits until the server has it; its native id.
    std::uint32_t showOnDisplay(const std::shared_ptr<appkit::Window> &shown, const std::string &title) {
        shown->setTitle(title);
        shown->makeKeyAndOrderFront();
        std::uint32_t id = 0;
        if (!pump([&] { return (id = backend->nativeWindow(*shown)) != 0; })) return 0;
        backend->paintPending();
        testsupport::runCommandPumping("timeout 10 xdotool search --sync --onlyvisible --maxdepth 1 --name '^" + title + "$'");
        return id;
    }
    // A real click (xdotool) on the middle of rect of view, in window id.
    bool clickOnDisplay(std::uint32_t id, const std::shared_ptr<appkit::View> &view, const appkit::Rect &rect) {
        auto shown = view->window();
        if (!shown) return false;
        appkit::Rect inWindow = view->convertRectTo(rect, nullptr);
        const double contentHeight = shown->contentView()->frame().height();
        return testsupport::runCommandPumping("timeout 20 xdotool mousemove --window " + std::to_string(id) + " " +
                                              std::to_string(int(inWindow.midX())) + " " +
                                              std::to_string(int(contentHeight - inWindow.midY())) + " click 1")
            .has_value();
    }

    testsupport::XvfbDisplay xvfb;
    std::shared_ptr<appkit::display::DisplayBackend> backend;
};

}  // namespace panetest
