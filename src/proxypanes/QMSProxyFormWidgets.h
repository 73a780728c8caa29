#pragma once
// The label and form-row factories of the proxy panes. The DNS and rules panes use the same
// functions under their own names.

#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/Button.h"
#include "platform/appkit/Constraint.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/TextField.h"

// A non-editable label with text in the system font of pointSize (semibold or regular), laid out
// by constraints.
std::shared_ptr<appkit::TextField> QMSProxyLabel(const std::string &text, bool semibold, double pointSize);

// A push button of the panes' headers: rounded bezel, system font 12 medium, action sent to target.
std::shared_ptr<appkit::Button> QMSProxyPushButton(const std::string &title, const char *action,
                                                   const std::weak_ptr<appkit::Responder> &target);
// An editable field of a fixed width holding text, laid out by constraints.
std::shared_ptr<appkit::TextField> QMSProxyTextField(double width, const std::string &text = {});

// Makes view width points wide where its row has room, narrower (never wider) where a longer
// caption would push the row past a margin kept at QMSFormRowMarginPriority.
void QMSPreferWidth(appkit::View &view, double width);
// Below the window's own size: a sheet keeps its size, its wide fields narrow instead.
inline constexpr float QMSFormRowMarginPriority = appkit::LayoutPriority::DragThatCannotResizeWindow - 10;

// The caption width of a form row.
inline constexpr double QMSFormRowLabelWidth = 112;

// A horizontal stack of label (at least 112 points wide, else as wide as its text) and control,
// centred vertically, 8 apart.
std::shared_ptr<appkit::StackView> QMSProxyFormRow(const std::shared_ptr<appkit::View> &label,
                                                   const std::shared_ptr<appkit::View> &control);
// The same row with several controls after the label, in order.
std::shared_ptr<appkit::StackView> QMSProxyFormRow(const std::shared_ptr<appkit::View> &label,
                                                   const std::vector<std::shared_ptr<appkit::View>> &controls);

// Gives the captions of one form one width, that of the widest, so the controls line up.
void QMSAlignFormCaptions(const std::vector<std::shared_ptr<appkit::TextField>> &captions);

inline std::shared_ptr<appkit::TextField> QMSDNSLabel(const std::string &text, bool semibold, double pointSize) {
    return QMSProxyLabel(text, semibold, pointSize);
}
inline std::shared_ptr<appkit::TextField> QMSRuleLabel(const std::string &text, bool semibold, double pointSize) {
    return QMSProxyLabel(text, semibold, pointSize);
}
inline std::shared_ptr<appkit::StackView> QMSRuleFormRow(const std::shared_ptr<appkit::View> &label,
                                                         const std::vector<std::shared_ptr<appkit::View>> &controls) {
    return QMSProxyFormRow(label, controls);
}
