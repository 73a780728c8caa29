#pragma once
// Small widgets the windows share: the table scroll view with thin scrollers that show only while
// the user is active, the plain colour view, the filter bar background, the connection row cell,
// the pin button of the traffic previews, and the delegates of the identity-file and hostname-
// script open panels.

#include <memory>
#include <optional>

#include "platform/appkit/Button.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/SavePanel.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/ValueControls.h"
#include "platform/foundation/RunLoop.h"

// The name under which the thin overlay scroller class (QMSThinScroller.h) is registered.
inline constexpr const char *QMSThinScrollerClassName = "QMSThinScroller";

class QMSTableHoverScrollView : public appkit::ScrollView {
public:
    // Scrollers on, hidden automatically, overlay style; thin scrollers of the class registered
    // under QMSThinScrollerClassName (QMSThinScroller unless another is registered).
    static std::shared_ptr<QMSTableHoverScrollView> make(appkit::Rect frame);
    using appkit::ScrollView::ScrollView;

    void updateTrackingAreas() override;
    void mouseEntered(const appkit::Event &e) override;
    void mouseMoved(const appkit::Event &e) override;
    void scrollWheel(const appkit::Event &e) override;

    // Notes pointer or scroll activity: shows the overflowing scrollers and restarts the 1.2 s
    // hide timer.
    void recordUserInteraction();
    // Each scroller shows only when the content overflows in its direction.
    void revealOverflowingScrollers();
    // Hides the scrollers when 1.2 s passed since the last interaction and no knob is held (held:
    // checks again in 0.3 s).
    void hideScrollersIfIdle();
    void scrollTableToLastRow(const std::shared_ptr<appkit::TableView> &table);
    // Scrolls the least distance that shows row; the last row ends flush with the bottom.
    void scrollTable(const std::shared_ptr<appkit::TableView> &table, int row);

    double lastScrollerFlashTime() const { return lastScrollerFlashTime_; }
    double lastUserInteractionTime() const { return lastUserInteractionTime_; }
    const std::shared_ptr<foundation::Timer> &hideScrollerTimer() const { return hideScrollerTimer_; }
    bool isHideAfterScrollQueued() const { return hideAfterScrollQueued_; }

private:
    void setUp();
    void scheduleHideCheck(double seconds);
    double lastScrollerFlashTime_ = 0;
    double lastUserInteractionTime_ = 0;
    std::shared_ptr<foundation::Timer> hideScrollerTimer_;
    bool hideAfterScrollQueued_ = false;
    bool hasTrackingArea_ = false;
};

// A view filled with one colour (white when none is set); never opaque.
class QMSEmptyView : public appkit::View {
public:
    using appkit::View::View;
    void drawRect(const appkit::Rect &dirtyRect) override;
    bool isOpaque() const override { return false; }
    const std::optional<appkit::Color> &fillColor() const { return fillColor_; }
    void setFillColor(std::optional<appkit::Color> color) { fillColor_ = std::move(color); }

private:
    std::optional<appkit::Color> fillColor_;
};

// The background of a filter bar: flat grey (208/255) with a line of white 0.65 at the bottom.
class FilterBarView : public appkit::View {
public:
    using appkit::View::View;
    bool mouseDownCanMoveWindow() const override { return false; }
    bool isOpaque() const override { return false; }
    void drawRect(const appkit::Rect &dirtyRect) override;
    static appkit::Color gradientColor();
};

// The table cell of a connection row: outlets that the owner fills.
class QMSConnectionCellView : public appkit::TableCellView {
public:
    using appkit::TableCellView::TableCellView;
    // Shows the server-name line under the name (YES) or the name alone, centred (NO).
    void setShowsSubtitle(bool shows);

    std::shared_ptr<appkit::ImageView> statusLight;
    std::shared_ptr<appkit::ProgressIndicator> busyIndicator;
    std::shared_ptr<appkit::TextField> connectionName, serverName;
    std::shared_ptr<appkit::LayoutConstraint> connectionNameTopConstraint, serverNameBottomConstraint;
    std::shared_ptr<appkit::Button> infoPopupButton, disconnectButton, trafficPauseButton;
    std::shared_ptr<appkit::LayoutConstraint> infoTrailingConstraint, connectionNameCenterYConstraint;
};

// The 18 × 18 pin button: secondary label colour at rest, label colour under the pointer, accent
// colour while pressed.
class QMSPinButton : public appkit::Button {
public:
    static std::shared_ptr<QMSPinButton> make(appkit::Rect frame = {0, 0, 18, 18});
    using appkit::Button::Button;

    void refreshVisualState();
    void updateTrackingAreas() override;
    void mouseEntered(const appkit::Event &e) override;
    void mouseExited(const appkit::Event &e) override;
    void setHighlighted(bool highlighted) override;
    void viewDidChangeEffectiveAppearance() override;
    bool isHovered() const { return hovered_; }

private:
    void commonPinSetup();
    bool hovered_ = false;
    bool hasTrackingArea_ = false;
};

// Open-panel delegates of the connection editor: every file may be chosen; navigation is logged.
class QMSSelectIdentityDelegate : public appkit::SavePanelDelegate {
public:
    bool shouldEnableURL(appkit::SavePanel &, const std::string &) override { return true; }
    std::optional<foundation::Error> validateURL(appkit::SavePanel &, const std::string &) override {
        return std::nullopt;
    }
    void didChangeToDirectoryURL(appkit::SavePanel &panel, const std::string &url) override;
    std::string userEnteredFilename(appkit::SavePanel &, const std::string &filename, bool) override { return filename; }
    void willExpand(appkit::SavePanel &panel, bool expanding) override;
    void panelSelectionDidChange(appkit::SavePanel &panel) override;
};

class QMSSelectHostnameScriptDelegate : public QMSSelectIdentityDelegate {};
