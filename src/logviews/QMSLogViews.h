#pragma once
// The log panel's views: the rounded panel behind the table and details, the border over it, the
// flat table header, the row view with a light accent selection, the table (a right click selects
// the row under the pointer, Command-C copies) and the details text view (its menu is the page
// menu without the create-rule item). The header, row and border draw as the panes' shared table
// look does.

#include <memory>
#include <string>

#include "platform/appkit/Menu.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/TextView.h"
#include "platform/appkit/View.h"
#include "shell/QMSTableStyleViews.h"

// The actions the log page's table and menu use.
inline constexpr const char *QMSCopySelectedLogAction = "copySelectedLog:";
inline constexpr const char *QMSCreateRuleFromSelectedLogAction = "createRuleFromSelectedLog:";

class QMSLogPanelView : public appkit::View {
public:
    using appkit::View::View;
    // The control background colour on the bounds inset by half a hairline, corner radius 6.
    void drawRect(const appkit::Rect &dirty) override;
    void viewDidChangeEffectiveAppearance() override;
};

class QMSLogTableHeaderView : public QMSTableHeaderView {
public:
    using QMSTableHeaderView::QMSTableHeaderView;
};

class QMSLogPanelBorderView : public QMSRoundedBorderView {
public:
    using QMSRoundedBorderView::QMSRoundedBorderView;
};

class QMSLogRowView : public QMSAccentSelectionRowView {
public:
    using QMSAccentSelectionRowView::QMSAccentSelectionRowView;
};

class QMSLogTableView : public appkit::TableView {
public:
    using appkit::TableView::TableView;
    // Selects exactly the row under the pointer (when there is one), then the table's menu.
    std::shared_ptr<appkit::Menu> menuForEvent(const appkit::Event &e) override;
    // Command-C (other modifiers allowed) sends copyActionName() to the delegate when it is a
    // responder; every other key goes to the table.
    void keyDown(const appkit::Event &e) override;

protected:
    virtual std::string copyActionName() const { return QMSCopySelectedLogAction; }
};

class QMSLogTextView : public appkit::TextView {
public:
    using appkit::TextView::TextView;
    // A copy of the view's menu; when it starts with the create-rule item, without that item and
    // the separator after it. The view's own menu stays as it is.
    std::shared_ptr<appkit::Menu> menuForEvent(const appkit::Event &e) override;

protected:
    virtual std::string createRuleActionName() const { return QMSCreateRuleFromSelectedLogAction; }
};
