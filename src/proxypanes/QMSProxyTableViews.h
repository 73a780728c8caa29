#pragma once
// The proxy servers table's own look and the editor's password fields: a row view that tints
// proxies derived from SSH connections, the shared flat header without a sort indicator, and
// the shared rounded border with a band in the window's colour that hides the table's square
// corners. All follow the appearance (light or dark) by redrawing. Also the column setup the
// proxy panes' tables share.

#include <memory>
#include <string>

#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/TableView.h"
#include "shell/QMSRevealableSecretField.h"
#include "shell/QMSTableStyleViews.h"

// The editor's password fields: their text stops short of the reveal button over their right edge.
using QMSProxyInsetSecureTextField = QMSInsetSecureTextField;
using QMSProxyInsetTextField = QMSInsetTextField;

class QMSProxyTableRowView : public QMSAccentSelectionRowView {
public:
    using QMSAccentSelectionRowView::QMSAccentSelectionRowView;
    // Set by the pane for a proxy derived from an SSH connection.
    APPKIT_PROPERTY(bool, linkedSSH, setLinkedSSH, false)
public:
    // A linked proxy's row is tinted (darker grey in dark appearance, lighter in light); others
    // draw the inherited background.
    void drawBackgroundInRect(const appkit::Rect &dirty) override;
};

class QMSProxyTableHeaderView : public QMSTableHeaderView {
public:
    explicit QMSProxyTableHeaderView(appkit::Rect frame = {}) : QMSTableHeaderView(frame) { setShowsSortIndicator(false); }
    static std::shared_ptr<QMSProxyTableHeaderView> make(appkit::Rect frame = {}) {
        return std::make_shared<QMSProxyTableHeaderView>(frame);
    }
};

class QMSProxyTableBorderView : public QMSRoundedBorderView {
public:
    using QMSRoundedBorderView::QMSRoundedBorderView;
    static constexpr double kBandWidth = 3;
    // The table's scroll view, whose edges the border lies on (not owned).
    std::shared_ptr<appkit::ScrollView> scrollView() const { return scrollView_.lock(); }
    void setScrollView(const std::shared_ptr<appkit::ScrollView> &scrollView) { scrollView_ = scrollView; }
    // Within the 3-point band along the edges: the window's colour outside the rounded outline,
    // the scroll view's background inside; then the border.
    void drawRect(const appkit::Rect &dirty) override;

private:
    std::weak_ptr<appkit::ScrollView> scrollView_;
};

// A column of a proxy pane's table: width and minimum width, resizable as resizing says, its
// header text in the secondary label colour.
std::shared_ptr<appkit::TableColumn> QMSProxyPaneTableColumn(const std::string &identifier, double width, double minWidth,
                                                             unsigned resizing);
