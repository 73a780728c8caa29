#pragma once
// The tab strip of the embedded console pane: the strip (it hands tab drops to the pane), the
// separator between tabs, the background that marks the selected tab, the draggable tab button,
// and the close button with the faint disc that fades in while the pointer is over it.

#include <memory>
#include <optional>

#include "platform/appkit/Button.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/View.h"

// The pasteboard type of a dragged tab.
inline constexpr const char *QMSEmbeddedTabPasteboardType = "net.quillmoor.tallowgate.embedded-tab";

// What handles drops of tabs on the strip (the connections pane).
class QMSEmbeddedTabDropTarget {
public:
    virtual ~QMSEmbeddedTabDropTarget() = default;
    virtual unsigned draggingEntered(appkit::DraggingInfo &info) = 0;
    virtual unsigned draggingUpdated(appkit::DraggingInfo &info) = 0;
    virtual bool prepareForDragOperation(appkit::DraggingInfo &info) = 0;
    virtual bool performDragOperation(appkit::DraggingInfo &info) = 0;
};

class QMSEmbeddedConsoleTabStripView : public appkit::View {
public:
    // Registers for the dragged-tab type.
    explicit QMSEmbeddedConsoleTabStripView(appkit::Rect frame = {});

    // Held weakly; without one every drop is refused.
    std::shared_ptr<QMSEmbeddedTabDropTarget> dropTarget() const { return dropTarget_.lock(); }
    void setDropTarget(std::weak_ptr<QMSEmbeddedTabDropTarget> target) { dropTarget_ = std::move(target); }

    unsigned draggingEntered(appkit::DraggingInfo &info) override;
    unsigned draggingUpdated(appkit::DraggingInfo &info) override;
    bool prepareForDragOperation(appkit::DraggingInfo &info) override;
    bool performDragOperation(appkit::DraggingInfo &info) override;

private:
    std::weak_ptr<QMSEmbeddedTabDropTarget> dropTarget_;
};

class QMSEmbeddedConsoleTabSeparatorView : public appkit::View {
public:
    using appkit::View::View;
    void drawRect(const appkit::Rect &dirty) override;
    void viewDidChangeEffectiveAppearance() override { setNeedsDisplay(); }
};

// Marks the selected tab: a light fill and an accent bar of 4 device pixels along the bottom.
class QMSEmbeddedConsoleTabBackgroundView : public appkit::View {
public:
    using appkit::View::View;
    // Setting it does not redraw by itself.
    bool isSelected() const { return selected_; }
    void setSelected(bool selected) { selected_ = selected; }
    void drawRect(const appkit::Rect &dirty) override;
    void viewDidChangeEffectiveAppearance() override { setNeedsDisplay(); }

private:
    bool selected_ = false;
};

// A tab button that shows the open hand: tabs can be dragged.
class QMSDraggableTabButton : public appkit::Button {
public:
    using appkit::Button::Button;
    void resetCursorRects() override;
};

// A faint disc behind a tab's close button.
class QMSEmbeddedTabHoverBackground : public appkit::View {
public:
    using appkit::View::View;
    void drawRect(const appkit::Rect &dirty) override;
    void viewDidChangeEffectiveAppearance() override { setNeedsDisplay(); }
};

// A tab's close button: fades its hover disc in while the pointer is over it (key window only).
class QMSEmbeddedTabCloseButton : public appkit::Button {
public:
    using appkit::Button::Button;

    std::shared_ptr<QMSEmbeddedTabHoverBackground> hoverBackground() const { return hoverBackground_.lock(); }
    void setHoverBackground(const std::shared_ptr<QMSEmbeddedTabHoverBackground> &background) { hoverBackground_ = background; }
    // The button's tracking area, when installed.
    const std::optional<appkit::TrackingArea> &hoverTrackingArea() const { return hoverTrackingArea_; }

    // Replaces the tracking area: entered and exited, in the key window, over the visible rect.
    void updateTrackingAreas() override;
    void mouseEntered(const appkit::Event &e) override { setHoverBackgroundVisible(true); }
    void mouseExited(const appkit::Event &e) override { setHoverBackgroundVisible(false); }
    // Fades the hover disc in or out over 0.15 s.
    void setHoverBackgroundVisible(bool visible);

private:
    std::weak_ptr<QMSEmbeddedTabHoverBackground> hoverBackground_;
    std::optional<appkit::TrackingArea> hoverTrackingArea_;
};
