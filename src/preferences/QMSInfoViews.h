#pragma once
// The views of the Info tab: the framed panel around the acknowledgements, the website QR code
// that reports the pointer entering and leaving it, the veil its enlarged preview sits on, and
// the page's own view, which tells its controller when it is laid out.

#include <functional>
#include <memory>

#include "platform/appkit/ValueControls.h"
#include "platform/appkit/View.h"

// A rounded rectangle (radius 6) in the control background colour, stroked one device pixel wide
// with the separator colour at 42 % opacity.
class QMSInfoPanelView : public appkit::View {
public:
    using appkit::View::View;
    void drawRect(const appkit::Rect &dirtyRect) override;
    void viewDidChangeEffectiveAppearance() override { setNeedsDisplay(true); }
};

// An image view that calls hoverChanged with true when the pointer enters it and false when it
// leaves, while its window is key.
class QMSWebsiteQRHoverImageView : public appkit::ImageView {
public:
    using appkit::ImageView::ImageView;
    std::function<void(bool hovered)> hoverChanged;

    void updateTrackingAreas() override;
    void mouseEntered(const appkit::Event &event) override;
    void mouseExited(const appkit::Event &event) override;
    bool hasHoverTrackingArea() const { return hasTrackingArea_; }

private:
    bool hasTrackingArea_ = false;
};

// The veil under the enlarged QR code: the window background at 96 % opacity. Clicks go through
// it to whatever lies below.
class QMSWebsiteQRPreviewView : public appkit::View {
public:
    using appkit::View::View;
    std::shared_ptr<appkit::View> hitTest(appkit::Point pointInSuperview) override { return nullptr; }
    void drawRect(const appkit::Rect &dirtyRect) override;
    void viewDidChangeEffectiveAppearance() override;
};

// The page's view. Its controller hears of every size change and layout pass.
class QMSInfoPageView : public appkit::View {
public:
    using appkit::View::View;
    std::function<void()> didLayout;

    void setFrame(const appkit::Rect &frame) override;
    void layout() override;
};
