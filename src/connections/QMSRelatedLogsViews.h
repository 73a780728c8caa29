#pragma once
// The related-logs panel's views: the table (right click selects, Command-C copies), its header
// drawn in the pane's style, the row view with a light accent selection, the details text view
// whose menu leaves out "Create Rule from Log...", and the rounded border around the panel.

#include <memory>

#include "platform/appkit/Menu.h"
#include "platform/appkit/TableHeaderView.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/TextView.h"

// Sent to the table's delegate (when it is a responder) to copy the selected entry.
inline constexpr const char *QMSCopySelectedRelatedLogAction = "copySelectedRelatedLog:";
// The action of the panel menu's first item, "Create Rule from Log...".
inline constexpr const char *QMSCreateRuleFromSelectedRelatedLogAction = "createRuleFromSelectedRelatedLog:";

class QMSRelatedLogsTableView : public appkit::TableView {
public:
    using appkit::TableView::TableView;
    static std::shared_ptr<QMSRelatedLogsTableView> make(appkit::Rect frame = {}) {
        return std::make_shared<QMSRelatedLogsTableView>(frame);
    }
    // Selects exactly the row under the pointer (when there is one), then the table's menu.
    std::shared_ptr<appkit::Menu> menuForEvent(const appkit::Event &e) override;
    // Command-C (any other modifiers too) sends copySelectedRelatedLog: to the delegate.
    void keyDown(const appkit::Event &e) override;
};

class QMSRelatedLogsTableHeaderView : public appkit::TableHeaderView {
public:
    using appkit::TableHeaderView::TableHeaderView;
    static std::shared_ptr<QMSRelatedLogsTableHeaderView> make(appkit::Rect frame = {}) {
        return std::make_shared<QMSRelatedLogsTableHeaderView>(frame);
    }
    // Background, titles (room for the sort indicator in the sorted column), the chevron,
    // dividers between columns and a one-pixel line along the bottom.
    void drawRect(const appkit::Rect &dirty) override;
    void viewDidChangeEffectiveAppearance() override { setNeedsDisplay(); }
};

class QMSRelatedLogRowView : public appkit::TableRowView {
public:
    using appkit::TableRowView::TableRowView;
    void drawSelectionInRect(const appkit::Rect &dirty) override;
    appkit::BackgroundStyle interiorBackgroundStyle() const override { return appkit::BackgroundStyle::Normal; }
    void viewDidChangeEffectiveAppearance() override { setNeedsDisplay(); }
};

class QMSRelatedLogsTextView : public appkit::TextView {
public:
    using appkit::TextView::TextView;
    // A copy of the panel menu without its create-rule item and the separator after it.
    std::shared_ptr<appkit::Menu> menuForEvent(const appkit::Event &e) override;
};

// Lies over the panel, drawing its rounded border; clicks pass through.
class QMSRelatedLogsPanelBorderView : public appkit::View {
public:
    using appkit::View::View;
    void drawRect(const appkit::Rect &dirty) override;
    std::shared_ptr<appkit::View> hitTest(appkit::Point) override { return nullptr; }
    void viewDidChangeEffectiveAppearance() override { setNeedsDisplay(); }
};
