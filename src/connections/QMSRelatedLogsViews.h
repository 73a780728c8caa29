#pragma once
// The related-logs panel's views: the table (right click selects, Command-C copies), its header
// drawn in the panes' table style, the row view with a light accent selection, the details text
// view whose menu leaves out "Create Rule from Log...", and the rounded border around the panel.

#include <memory>

#include "logviews/QMSLogViews.h"
#include "shell/QMSTableStyleViews.h"

// Sent to the table's delegate (when it is a responder) to copy the selected entry.
inline constexpr const char *QMSCopySelectedRelatedLogAction = "copySelectedRelatedLog:";
// The action of the panel menu's first item, "Create Rule from Log...".
inline constexpr const char *QMSCreateRuleFromSelectedRelatedLogAction = "createRuleFromSelectedRelatedLog:";

// The log table, Command-C sending copySelectedRelatedLog: to the delegate.
class QMSRelatedLogsTableView : public QMSLogTableView {
public:
    using QMSLogTableView::QMSLogTableView;
    static std::shared_ptr<QMSRelatedLogsTableView> make(appkit::Rect frame = {}) {
        return std::make_shared<QMSRelatedLogsTableView>(frame);
    }

protected:
    std::string copyActionName() const override { return QMSCopySelectedRelatedLogAction; }
};

// The header, row and border in the panes' shared table look.
using QMSRelatedLogsTableHeaderView = QMSTableHeaderView;
using QMSRelatedLogRowView = QMSAccentSelectionRowView;

// The log details view, whose menu leaves out the panel's createRuleFromSelectedRelatedLog: item.
class QMSRelatedLogsTextView : public QMSLogTextView {
public:
    using QMSLogTextView::QMSLogTextView;

protected:
    std::string createRuleActionName() const override { return QMSCreateRuleFromSelectedRelatedLogAction; }
};

// Lies over the panel, drawing its rounded border; clicks pass through.
using QMSRelatedLogsPanelBorderView = QMSRoundedBorderView;
