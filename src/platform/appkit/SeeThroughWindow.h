#pragma once
// A window with see-through areas: the screen beneath shows there and takes the clicks.

#include <memory>
#include <vector>

#include "platform/appkit/Window.h"

namespace appkit {

// The areas are in window coordinates. There the window has no pixels of its own: what lies
// beneath it shows (to the eye and to a capture of the screen) and clicks go to it. On a display
// they are cut out of the window (the X Shape extension), so no compositing manager is needed;
// headless windows record them only (snapshots draw the window whole). Views that must stay
// visible inside an area are left out of it by whoever sets it.
class SeeThroughWindow : public Window {
public:
    using Window::Window;
    static std::shared_ptr<SeeThroughWindow> make(Rect contentRect = {0, 0, 480, 270}, unsigned styleMask = WindowStyle::Standard);

    const std::vector<Rect> &transparentRegion() const { return transparentRegion_; }
    // Setting the areas the window already has reports no change.
    void setTransparentRegion(std::vector<Rect> region);

    // Views drawn over the areas wherever they are drawn now, a view an animation moves
    // included: what they cover is left out of the areas, frame by frame (a display cuts the
    // areas again on every animation frame of the window). The same views again report no change.
    void setViewsOverTransparentRegion(std::vector<std::weak_ptr<View>> views);
    // The areas less where those views (shown ones only) are drawn now, in window coordinates.
    std::vector<Rect> effectiveTransparentRegion() const;

private:
    std::vector<Rect> transparentRegion_;
    std::vector<std::weak_ptr<View>> viewsOverRegion_;
};

}  // namespace appkit
