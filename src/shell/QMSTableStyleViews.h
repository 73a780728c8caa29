#pragma once
// The table look the panes share: a flat header (titles, an optional sort chevron, dividers
// between columns and a hairline along the bottom), a row view whose selection is a light accent
// tint over the row's own background, and a rounded border laid over a table's scroll view that
// lets clicks through. Panes derive their own views from these.

#include <memory>

#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/TableHeaderView.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/View.h"

class QMSTableHeaderView : public appkit::TableHeaderView {
public:
    using appkit::TableHeaderView::TableHeaderView;
    static std::shared_ptr<QMSTableHeaderView> make(appkit::Rect frame = {}) { return std::make_shared<QMSTableHeaderView>(frame); }
    // A column's width beyond its title's: plain, and with the sort chevron.
    static constexpr double kTitlePadding = 10, kSortedTitlePadding = 22;
    // Whether the column the table sorts by first gets a chevron (and its title room for it).
    APPKIT_PROPERTY(bool, showsSortIndicator, setShowsSortIndicator, true)
public:
    // Background, titles, the chevron, dividers between columns and a one-pixel bottom line, in
    // the table's appearance.
    void drawRect(const appkit::Rect &dirty) override;
    void viewDidChangeEffectiveAppearance() override;
};

class QMSAccentSelectionRowView : public appkit::TableRowView {
public:
    using appkit::TableRowView::TableRowView;
    // The accent colour at 0.18 over the dirty part of the row, composited over its background.
    void drawSelectionInRect(const appkit::Rect &dirty) override;
    // Cells keep their normal colours when the row is selected.
    appkit::BackgroundStyle interiorBackgroundStyle() const override { return appkit::BackgroundStyle::Normal; }
    void viewDidChangeEffectiveAppearance() override;
};

// Lies over a scroll view with the same edges, drawing a rounded border; clicks pass through.
class QMSRoundedBorderView : public appkit::View {
public:
    using appkit::View::View;
    static constexpr double kCornerRadius = 6;
    // The separator colour at 0.24, one point wide, on the bounds inset by half a point.
    void drawRect(const appkit::Rect &dirty) override;
    std::shared_ptr<appkit::View> hitTest(appkit::Point) override { return nullptr; }
    void viewDidChangeEffectiveAppearance() override;

protected:
    // The border's outline: the bounds inset by half a point, rounded.
    appkit::BezierPath outline() const;
};
