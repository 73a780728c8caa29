#pragma once
// Real clicks for the lock's display tests.

#include <cstdint>
#include <string>

#include "platform/appkit/View.h"
#include "platform/appkit/Window.h"
#include "support/ToolkitOnXvfb.h"

namespace applocktest {

// A left click by xdotool in the middle of view as drawn in window (X id id).
inline bool clickDrawn(testsupport::ToolkitOnXvfb &x, std::uint32_t id, const appkit::Window &window, appkit::View &view) {
    window.contentView()->layoutSubtreeIfNeeded();
    x.backend().paintPending();
    const appkit::Rect r = view.convertRectTo(view.bounds(), nullptr);
    const int px = int(r.midX()), py = int(window.contentView()->frame().height() - r.midY());
    return x.xdotool("mousemove --window " + std::to_string(id) + " " + std::to_string(px) + " " + std::to_string(py) + " click 1");
}

}  // namespace applocktest
