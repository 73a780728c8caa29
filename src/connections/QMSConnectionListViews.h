#pragma once
// The connection list's views: the section outline view and the Proxy Servers table with their
// click and menu behaviour, the thin overlay scroller, the list's scroll view and its rounded
// border; and the item and colour functions every view of the pane uses.

#include <functional>
#include <memory>

#include "model/QMSConnection.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/Color.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/OutlineView.h"
#include "shell/QMSThinScroller.h"

// A container (type 100) whose "folderID" is a string.
bool QMSIsConnectionFolder(const QMSConnection *item);
bool QMSIsConnectionFolder(const appkit::Item &item);
// The view's effective appearance (the application's for no view) is dark.
bool QMSUsesDarkAppearance(const appkit::View *view);
// Section titles, item counts, action-button tints and folder names.
appkit::Color QMSConnectionGroupTitleColor(const appkit::View *view);
// Grey 0.44 in a dark view, else 0.76 (also for no view).
appkit::Color QMSRoundedControlBorderColor(const appkit::View *view);
// Rounded (6 pt), bordered (1 pt, QMSRoundedControlBorderColor), clipped layer with background.
void QMSApplyRoundedControlLayerStyle(appkit::View &view, const appkit::Color &background);
// Gives the button an attributed title: its text, its font and color as the foreground colour.
void QMSSetActionButtonTitleColor(appkit::Button &button, const appkit::Color &color);

// The outline view of a list section; items are QMSConnection records.
class QMSConnectionOutlineView : public appkit::OutlineView {
public:
    using appkit::OutlineView::OutlineView;
    static std::shared_ptr<QMSConnectionOutlineView> make(appkit::Rect frame = {}) {
        return std::make_shared<QMSConnectionOutlineView>(frame);
    }

    // Called with a container (not a folder) clicked once beside its disclosure triangle. The
    // view keeps its blocks for its whole life: they capture their target weakly.
    std::function<void(const appkit::Item &)> groupRowClickHandler;
    // The context menu of an item (nullptr: none); captures its target weakly.
    std::function<std::shared_ptr<appkit::Menu>(const appkit::Item &)> contextMenuProvider;

    void viewDidChangeEffectiveAppearance() override;
    // Folders' triangles sit 12 points further right, other containers' 8.
    appkit::Rect frameOfOutlineCellAtRow(int row) const override;
    // Leaf rows reclaim up to 14 points of indentation (never closer than 4 to the column).
    appkit::Rect frameOfCellAtColumn(int column, int row) const override;
    void mouseDown(const appkit::Event &e) override;
    std::shared_ptr<appkit::Menu> menuForEvent(const appkit::Event &e) override;
};

// The Proxy Servers table: dictionary items whose "kind" is "category" or "proxy".
class QMSManualProxyTableView : public appkit::OutlineView {
public:
    using appkit::OutlineView::OutlineView;
    static std::shared_ptr<QMSManualProxyTableView> make(appkit::Rect frame = {}) {
        return std::make_shared<QMSManualProxyTableView>(frame);
    }

    // The context menu of a row (nullptr: none); captures its target weakly.
    std::function<std::shared_ptr<appkit::Menu>(int row)> contextMenuProvider;

    void mouseDown(const appkit::Event &e) override;
    appkit::Rect frameOfOutlineCellAtRow(int row) const override;
    appkit::Rect frameOfCellAtColumn(int column, int row) const override;
    std::shared_ptr<appkit::Menu> menuForEvent(const appkit::Event &e) override;
};

// The scroll view of a list: overlay thin scroller, rows running under it, the outline view as
// wide as the visible area.
class QMSConnectionScrollView : public appkit::ScrollView {
public:
    using appkit::ScrollView::ScrollView;
    static std::shared_ptr<QMSConnectionScrollView> make(appkit::Rect frame = {}) {
        return std::make_shared<QMSConnectionScrollView>(frame);
    }

    // The set-up of a list scroll view loaded from a layout: rounded clipped layer, then
    // configureOverlayScroller.
    void awakeFromNib();
    void configureOverlayScroller();
    void viewDidMoveToWindow() override;
    void tile() override;
    void layout() override;
    void syncOutlineWidth();
    void viewDidChangeEffectiveAppearance() override { setNeedsDisplay(); }

private:
    bool tiling_ = false;
};

// The rounded border laid over the list; clicks pass through it.
class QMSConnectionScrollBorderView : public appkit::View {
public:
    using appkit::View::View;
    std::shared_ptr<appkit::View> hitTest(appkit::Point) override { return nullptr; }
    void viewDidChangeEffectiveAppearance() override;
};
