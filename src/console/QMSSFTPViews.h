#pragma once
// The small views of the SFTP browser: its tables (a right click first adjusts the selection),
// the rounded frame drawn over a table's scroll view, and the cover of the remote table while
// the remote side is loading.

#include <memory>

#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/TableView.h"

class QMSSFTPTableView : public appkit::TableView {
public:
    using appkit::TableView::TableView;
    // A right click on a row that is not selected selects only that row; one below the rows
    // clears the selection; then the table's context menu.
    std::shared_ptr<appkit::Menu> menuForEvent(const appkit::Event &event) override;
};

class QMSSFTPTableBorderView : public appkit::View {
public:
    using appkit::View::View;
    // The scroll view whose corners this view rounds.
    std::weak_ptr<appkit::ScrollView> scrollView;
    // A 1-point separator frame with corners of radius 6; only 3-point strips along the edges are
    // painted, so the table shows through.
    void drawRect(const appkit::Rect &dirty) override;
    // Clicks and scrolling reach the table beneath.
    std::shared_ptr<appkit::View> hitTest(appkit::Point) override { return nullptr; }
    void viewDidChangeEffectiveAppearance() override { setNeedsDisplay(true); }
};

class QMSSFTPLoadingOverlayView : public appkit::View {
public:
    using appkit::View::View;
    // The control background colour at alpha 0.94.
    void drawRect(const appkit::Rect &dirty) override;
    void viewDidChangeEffectiveAppearance() override { setNeedsDisplay(true); }
};
