#pragma once
// The look of the DNS cache table: the shared flat header with its sort chevron, the shared
// accent-tinted selected row, the rounded panel the table sits in and the border laid over its
// edges. Each redraws when the appearance changes.

#include <memory>

#include "platform/appkit/View.h"
#include "shell/QMSTableStyleViews.h"

class QMSDNSCacheTableHeaderView : public QMSTableHeaderView {
public:
    using QMSTableHeaderView::QMSTableHeaderView;
    static std::shared_ptr<QMSDNSCacheTableHeaderView> make(appkit::Rect frame = {}) {
        return std::make_shared<QMSDNSCacheTableHeaderView>(frame);
    }
};

class QMSDNSCacheRowView : public QMSAccentSelectionRowView {
public:
    using QMSAccentSelectionRowView::QMSAccentSelectionRowView;
};

// The panel behind the table: the control background in a rectangle rounded like the border,
// inset by half a device pixel so the border's stroke covers its edge.
class QMSDNSCachePanelView : public appkit::View {
public:
    using appkit::View::View;
    void drawRect(const appkit::Rect &dirty) override;
    void viewDidChangeEffectiveAppearance() override;
};

// Lies exactly over the panel's edges; clicks pass through.
class QMSDNSCachePanelBorderView : public QMSRoundedBorderView {
public:
    using QMSRoundedBorderView::QMSRoundedBorderView;
};
