#pragma once
// The small views of the connections pane's toolbar and navigation: icon buttons with their
// hover and selected backdrops, the invisible add pull-down, the capsule with its selection
// indicators, the drawn capsule, rail and backdrop surfaces, the rounded detail panel and the
// tag-group pane's buttons; and the functions that make toolbar buttons and menu items.

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "logviews/QMSLogViews.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/View.h"

// A copy of the application image name as a template image; nullptr when there is none.
std::shared_ptr<appkit::Image> QMSToolbarIcon(const std::string &name);

// Gives a menu item with a non-empty title (not a separator) the pane's create-menu typography:
// menu font 13 pt, 26-point lines, baseline offset 6.
void QMSApplyCreateMenuItemTypography(const std::shared_ptr<appkit::MenuItem> &item);

// An icon button of the toolbar or the rail: a soft oval backdrop while hovered or pressed, and
// for rail buttons also while selected.
class QMSConnectionIconButton : public appkit::Button {
public:
    using appkit::Button::Button;
    APPKIT_PROPERTY(bool, hovering, setHovering, false)
    APPKIT_PROPERTY(bool, selectedForToolbar, setSelectedForToolbar, false)
    APPKIT_PROPERTY(bool, navigationRailButton, setNavigationRailButton, false)
public:
    // Replaces the previous hover tracking area with one following the visible rectangle.
    void updateTrackingAreas() override;
    void mouseEntered(const appkit::Event &e) override;
    void mouseExited(const appkit::Event &e) override;
    // The backdrop's alpha of the label colour now (0: no backdrop).
    double backdropAlpha() const;
    void drawBeneathStandardLook(const appkit::Rect &dirty) override;
};

// The add pull-down: no title, image or arrow of its own (the icon button over it shows the
// icon); draws only a hover or pressed oval.
class QMSConnectionAddButton : public appkit::PopUpButton {
public:
    using appkit::PopUpButton::PopUpButton;
    static std::shared_ptr<QMSConnectionAddButton> make(appkit::Rect frame = {}) {
        return std::make_shared<QMSConnectionAddButton>(frame, true);
    }
    APPKIT_PROPERTY(bool, hovering, setHovering, false)
public:
    void updateTrackingAreas() override;
    void mouseEntered(const appkit::Event &e) override;
    void mouseExited(const appkit::Event &e) override;
    // The oval's alpha now (0: nothing drawn).
    double bezelAlpha() const;
    bool drawBezelWithFrame(const appkit::Rect &frame) override;
};

// The content of the toolbar capsule: two round selection indicators (behind the group button
// and the right-console button); never takes a click.
class QMSConnectionCapsuleContentView : public appkit::View {
public:
    explicit QMSConnectionCapsuleContentView(appkit::Rect frame = {});
    static std::shared_ptr<QMSConnectionCapsuleContentView> make(appkit::Rect frame = {});

    const std::vector<std::shared_ptr<appkit::View>> &selectionViews() const { return selectionViews_; }
    long selectedIndex() const { return selectedIndex_; }
    void updateSelectionColor();
    // Centres indicator 0 on groupButton and 1 on rightConsoleButton (26 x 26 each).
    void alignSelectionWithGroupButton(appkit::View &groupButton, appkit::View &rightConsoleButton);
    // Fades to the indicator of index (-1: none) in 0.18 s when animated and in a window; the
    // same index again, animated, pulses it (0.72 in 0.09 s, back to 1 in 0.14 s).
    void setSelectedIndex(long index, bool animated);
    std::shared_ptr<appkit::View> hitTest(appkit::Point) override { return nullptr; }
    void viewDidChangeEffectiveAppearance() override;

private:
    void installSelectionViews();
    std::vector<std::shared_ptr<appkit::View>> selectionViews_;
    long selectedIndex_ = -1;
};

// The drawn toolbar capsule: a stadium in the control background with a hairline border.
class QMSConnectionToolbarCapsuleView : public appkit::View {
public:
    using appkit::View::View;
    void drawRect(const appkit::Rect &dirty) override;
    std::shared_ptr<appkit::View> hitTest(appkit::Point) override { return nullptr; }
    void viewDidChangeEffectiveAppearance() override { setNeedsDisplay(); }
};

// The rounded background of detail panels: the log panel's fill.
class QMSRoundedPanelView : public QMSLogPanelView {
public:
    using QMSLogPanelView::QMSLogPanelView;
};

// A button of the tag-group pane standing for a connection (its represented object).
class QMSGroupButton : public appkit::Button {
public:
    using appkit::Button::Button;
};

// A tag-group pane button that acts only on a double click; a single click only focuses it.
class QMSGroupNavigationButton : public QMSGroupButton {
public:
    using QMSGroupButton::QMSGroupButton;
    void mouseDown(const appkit::Event &e) override;
    bool acceptsFirstResponder() const override { return true; }
};

// The surface of the navigation: the overlay behind the floating sidebar (neither flag), the
// rail (rounded, bordered) or a backdrop (plain fill).
class QMSNavigationSurfaceView : public appkit::View {
public:
    using appkit::View::View;
    APPKIT_PROPERTY(bool, rail, setRail, false)
    APPKIT_PROPERTY(bool, backdrop, setBackdrop, false)
public:
    void drawRect(const appkit::Rect &dirty) override;
    void viewDidChangeEffectiveAppearance() override { setNeedsDisplay(); }
};

// A toolbar icon button: image only, no bezel or focus ring, no highlight or state look of the
// standard drawing, the toolbar icon of iconName.
std::shared_ptr<QMSConnectionIconButton> QMSSectionButton(const std::string &iconName, long tag, appkit::Action action,
                                                          std::weak_ptr<appkit::Responder> target);
