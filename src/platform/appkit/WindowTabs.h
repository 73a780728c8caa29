#pragma once
// The tab strip of a window with tabs: where its tabs lie, and how it is drawn. The strip is a
// band of the frame under the title bar and toolbar, above the content; the renderer draws it,
// the window takes its clicks (Window::sendToTabStrip) and the accessibility tree shows it.

#include <memory>
#include <vector>

#include "platform/appkit/Geometry.h"

namespace appkit {

class GraphicsContext;
class Window;

inline constexpr double kTabStripHeight = 28;

// One tab as the strip places it, in the band's coordinates (x from the left, y down from the
// band's top).
struct TabStripTab {
    std::shared_ptr<Window> window;
    Rect tab, title, closeBox;
    bool selected = false;
};

// The tabs of window's group across a band width wide: each as wide as its title needs (96 to
// 190 points), all narrowed alike when they do not fit. Empty when the window has no tabs.
std::vector<TabStripTab> tabStripLayout(const Window &window, double width);

// The band of the strip in window coordinates (origin bottom-left); empty without tabs.
Rect tabStripRect(const Window &window);

// Draws window's tab strip into band (device space, y down).
void drawTabStrip(const Window &window, GraphicsContext &ctx, const Rect &band);

}  // namespace appkit
