#pragma once
// The label and form-row factories of the proxy panes. The DNS and rules panes use the same
// functions under their own names.

#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/Button.h"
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

// The caption width of a form row.
inline constexpr double QMSFormRowLabelWidth = 112;

// A horizontal stack of label (fixed at 112 points wide) and control, centred vertically, 8 apart.
std::shared_ptr<appkit::StackView> QMSProxyFormRow(const std::shared_ptr<appkit::View> &label,
                                                   const std::shared_ptr<appkit::View> &control);
// The same row with several controls after the label, in order.
std::shared_ptr<appkit::StackView> QMSProxyFormRow(const std::shared_ptr<appkit::View> &label,
                                                   const std::vector<std::shared_ptr<appkit::View>> &controls);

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
