#pragma once
// The related-logs panel's views: the table (right click selects, Command-C copies), its header
// drawn in the panes' table style, the row view with a light accent selection, the details text
// view whose menu leaves out "Create Rule from Log...", and the rounded border around the panel.

#include <memory>

#include "platform/appkit/Menu.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/TextView.h"
#include "shell/QMSTableStyleViews.h"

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

// The header, row and border in the panes' shared table look.
using QMSRelatedLogsTableHeaderView = QMSTableHeaderView;
using QMSRelatedLogRowView = QMSAccentSelectionRowView;

class QMSRelatedLogsTextView : public appkit::TextView {
public:
    using appkit::TextView::TextView;
    // A copy of the panel menu without its create-rule item and the separator after it.
    std::shared_ptr<appkit::Menu> menuForEvent(const appkit::Event &e) override;
};

// Lies over the panel, drawing its rounded border; clicks pass through.
using QMSRelatedLogsPanelBorderView = QMSRoundedBorderView;
