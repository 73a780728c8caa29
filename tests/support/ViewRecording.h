#pragma once
// Helpers of view tests (header-only, for suites that link the toolkit): records what a view
// draws, makes windows on screens of a chosen backing scale, and compares rectangles.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Screen.h"
#include "platform/appkit/View.h"
#include "platform/appkit/Window.h"

namespace viewtest {

// Runs draw with a recording context current and returns what it drew.
template <class F>
std::vector<appkit::DrawOperation> record(F draw, const appkit::Appearance &appearance = appkit::Appearance::aqua()) {
    appkit::RecordingGraphicsContext ctx;
    ctx.setAppearance(appearance);
    {
        appkit::GraphicsContext::CurrentScope scope(&ctx);
        appkit::Appearance::performAsCurrent(appearance, draw);
    }
    return ctx.operations();
}

// The recorded fills, in order.
inline std::vector<appkit::DrawOperation> fills(const std::vector<appkit::DrawOperation> &ops) {
    std::vector<appkit::DrawOperation> out;
    for (auto &op : ops)
        if (op.kind == appkit::DrawOperation::Kind::Fill) out.push_back(op);
    return out;
}

// Leaves screen the only screen (Screen::resetScreens() brings back the default one).
inline void useOnlyScreen(std::shared_ptr<appkit::Screen> screen) {
    appkit::Screen::resetScreens();
    for (auto &s : appkit::Screen::screens()) appkit::Screen::removeScreen(s->displayID());
    appkit::Screen::addScreen(std::move(screen));
}

// The only screen has scale for the scope (the default single screen afterwards).
class ScreenScale {
public:
    explicit ScreenScale(double scale) {
        useOnlyScreen(std::make_shared<appkit::Screen>(appkit::Rect{0, 0, 1440, 900}, appkit::Rect{0, 0, 1440, 875}, scale, 4242));
    }
    ~ScreenScale() { appkit::Screen::resetScreens(); }
};

// A window whose content view holds view (at its frame).
inline std::shared_ptr<appkit::Window> windowWith(const std::shared_ptr<appkit::View> &view, appkit::Rect content = {100, 100, 400, 300}) {
    auto window = appkit::Window::make(content);
    window->setContentView(appkit::View::make({0, 0, content.width(), content.height()}));
    window->contentView()->addSubview(view);
    return window;
}

inline void expectRect(const appkit::Rect &r, double x, double y, double w, double h) {
    EXPECT_NEAR(r.minX(), x, 1e-9) << r.minX() << " " << r.minY() << " " << r.width() << " " << r.height();
    EXPECT_NEAR(r.minY(), y, 1e-9);
    EXPECT_NEAR(r.width(), w, 1e-9);
    EXPECT_NEAR(r.height(), h, 1e-9);
}

}  // namespace viewtest
