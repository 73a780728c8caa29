#pragma once
// The look and keys of the rules pane's tables: the rules table (Command-D duplicates the
// selected rule), the editor's proxy choice list (Option-Up and Option-Down move the selected
// proxy), the shared header with its sort chevron, the row view of rule and monitor rows, and
// the rounded border over each table's scroll view. All follow the appearance by redrawing.

#include <memory>

#include "platform/appkit/Button.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/ValueControls.h"
#include "proxypanes/QMSProxyTableViews.h"
#include "shell/QMSTableStyleViews.h"

// The rules table. Its last row is the default rule, which cannot be duplicated.
class QMSRuleTableView : public appkit::TableView {
public:
    using appkit::TableView::TableView;
    // Command-D (no other modifier) on a selected rule other than the default sends
    // "duplicateSelectedRule:" to the target; consumed when a receiver ran it. Other keys, and
    // that key when nothing ran it, take the table's own handling.
    void keyDown(const appkit::Event &e) override;
};

// The rule editor's list of chosen and available proxies.
class QMSProxySelectionTableView : public appkit::TableView {
public:
    using appkit::TableView::TableView;
    // Option-Up (Option-Down) sends "moveSelectedProxyUp:" ("moveSelectedProxyDown:") to the
    // delegate; consumed when the delegate ran it, else the table's own handling.
    void keyDown(const appkit::Event &e) override;
};

// The shared flat header with the sort chevron on the column the table sorts by.
class QMSRuleTableHeaderView : public QMSTableHeaderView {
public:
    using QMSTableHeaderView::QMSTableHeaderView;
    static std::shared_ptr<QMSRuleTableHeaderView> make(appkit::Rect frame = {}) {
        return std::make_shared<QMSRuleTableHeaderView>(frame);
    }
};

// A row of the rules table or of the monitor.
class QMSRuleTableRowView : public QMSAccentSelectionRowView {
public:
    using QMSAccentSelectionRowView::QMSAccentSelectionRowView;
    // Set by the tables' row factory: the rules table's last row, every monitor row, odd monitor rows.
    APPKIT_PROPERTY(bool, defaultRule, setDefaultRule, false)
    APPKIT_PROPERTY(bool, monitorRow, setMonitorRow, false)
    APPKIT_PROPERTY(bool, alternateRow, setAlternateRow, false)
public:
    // Monitor rows: the control background, a faint band on alternate rows and, when selected, the
    // accent at 0.2. The default rule: the control background with a faint grey. Other rows: the
    // table's normal background.
    void drawBackgroundInRect(const appkit::Rect &dirty) override;
    // Monitor rows show their selection in the background; rule rows get the accent tint.
    void drawSelectionInRect(const appkit::Rect &dirty) override;
};

// The border over a rules pane table: the same drawing as the proxy servers table's.
using QMSRuleTableBorderView = QMSProxyTableBorderView;

// The rules table's "enabled" cell: the rule's checkbox, centred, with the drag handle before it.
class QMSRuleEnabledCellView : public appkit::TableCellView {
public:
    using appkit::TableCellView::TableCellView;
    static std::shared_ptr<QMSRuleEnabledCellView> make(const std::string &identifier);
    std::shared_ptr<appkit::Button> checkbox;
    std::shared_ptr<appkit::ImageView> dragHandle;
};

// A row of the rule editor's proxy choice list: checkbox, status image, name and drag handle.
class QMSProxyChoiceCellView : public appkit::TableCellView {
public:
    using appkit::TableCellView::TableCellView;
    static std::shared_ptr<QMSProxyChoiceCellView> make(const std::string &identifier);
    std::shared_ptr<appkit::Button> checkbox;
    std::shared_ptr<appkit::ImageView> dragHandle;
};

// A text cell of the rules table: a wrapping label inset 8 x 7; the action column's cell also
// has a 16-point status image in front of the first proxy name.
std::shared_ptr<appkit::TableCellView> QMSRuleTextCellView(const std::string &identifier, bool withImage, bool centred);
