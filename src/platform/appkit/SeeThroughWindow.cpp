#include "platform/appkit/SeeThroughWindow.h"

namespace appkit {

std::shared_ptr<SeeThroughWindow> SeeThroughWindow::make(Rect contentRect, unsigned styleMask) {
    auto window = std::make_shared<SeeThroughWindow>(contentRect, styleMask);
    window->registerWithApplication();
    return window;
}

void SeeThroughWindow::setTransparentRegion(std::vector<Rect> region) {
    if (region == transparentRegion_) return;
    transparentRegion_ = std::move(region);
    propertyDidChange("transparentRegion");
}

}  // namespace appkit
