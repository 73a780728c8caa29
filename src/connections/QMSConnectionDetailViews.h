#pragma once
// The small views the detail panes are built from: title, caption and section labels, the
// Actions pull-down with its menu, and a connection's statistics note.
//
// Main thread only.

#include <any>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/QMSConnection.h"
#include "platform/appkit/GridView.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/TextField.h"
#include "shell/QMSAnchoredPopUpButton.h"

// A pane's title: system font 20 pt semibold, one line cut as mode says, its text as tool tip
// when it is cut in the middle.
std::shared_ptr<appkit::TextField> QMSDetailTitleLabel(const std::string &text, appkit::LineBreakMode mode);
// A 12-point secondary label (type lines, usage states).
std::shared_ptr<appkit::TextField> QMSDetailCaptionLabel(const std::string &text);
// "Traffic", "Logs": 12 pt semibold, secondary.
std::shared_ptr<appkit::TextField> QMSDetailSectionHeading(const std::string &text);
// The two-column grid of a detail pane: 12-point secondary labels, trailing-aligned in a column
// as wide as the widest, and wrapping, selectable values (column spacing 12, row spacing 10).
std::shared_ptr<appkit::GridView> QMSDetailGrid(const std::vector<std::pair<std::string, std::string>> &rows);
// A menu holding only the pull-down's title item (the "ellipsis.circle" image, no title).
std::shared_ptr<appkit::Menu> QMSDetailActionsMenu();
// Appends an item sent to target (the pane) to menu.
std::shared_ptr<appkit::MenuItem> QMSAddDetailMenuItem(appkit::Menu &menu, const std::string &title, appkit::Action action,
                                                       const std::shared_ptr<appkit::Responder> &target, const std::string &keyEquivalent = {});
// Appends "Copy One-Hour Share" (the quick share, an action the share component registers on the
// pane) for represented (a connection, a host or a proxy server's id), sent to target.
std::shared_ptr<appkit::MenuItem> QMSAddDetailQuickShareItem(appkit::Menu &menu, std::any represented,
                                                             const std::shared_ptr<appkit::Responder> &target);
// The borderless pull-down "Actions" button showing menu.
std::shared_ptr<QMSAnchoredPopUpButton> QMSDetailActionsButton(const std::shared_ptr<appkit::Menu> &menu);
// Adds views to area, placed by constraints.
void QMSAddDetailSubviews(appkit::View &area, const std::vector<std::shared_ptr<appkit::View>> &views);
// "Edit..." 22 below area's top and the 48 x 28 Actions button beside it, 20 from area's
// trailing edge: the header's top-right corner of the host and proxy server details.
std::vector<std::shared_ptr<appkit::LayoutConstraint>> QMSDetailEditAndActionsLayout(appkit::View &area, appkit::View &edit,
                                                                                     appkit::View &actions);
// "Precise statistics" (tertiary) when the connection's traffic is counted as forwarded payload
// (a run under way counts as it is carried, else the engine the next start would choose), else
// "Estimated statistics" (orange); the tool tip says why. 10.5 pt medium, right-aligned.
std::shared_ptr<appkit::TextField> QMSDetailStatisticsNote(const QMSConnection &connection);
// Sets note's text, colour and tool tip for connection as it is now (after a status change).
void QMSRefreshDetailStatisticsNote(appkit::TextField &note, const QMSConnection &connection);

// The standard default QMSRelatedLogsHidden: detail panes open with their related logs hidden.
bool QMSRelatedLogsHidden();
void QMSSetRelatedLogsHidden(bool hidden);
// The usage text of a proxy server: "Traffic paused" while its traffic is paused, else by the
// state states gives its id ("1" connecting, "2" in use, "3" failed, anything else not in use).
std::string QMSManualProxyUsageText(const foundation::Dictionary &proxy, const std::map<std::string, int> &states);
// A host preset's jump hosts by name, joined by arrows ("Missing Host" for one that is gone),
// preceded by "Off ·" while they are switched off; "No jump hosts added." without any.
std::string QMSHostJumpHostChainText(const QMSConnection &host);
