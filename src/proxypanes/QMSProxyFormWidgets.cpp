/*
 * Builds the labels, buttons, fields and rows of the proxy forms and sets the width rules that
 * line them up. Each factory turns off the constraints derived from the autoresizing mask, because
 * those would compete with the explicit ones. A form row takes finished views, and the captions of
 * several rows can then be tied to one width.
 */
#include "proxypanes/QMSProxyFormWidgets.h"

#include "platform/appkit/Constraint.h"
#include "platform/appkit/Font.h"

using namespace appkit;

std::shared_ptr<TextField> QMSProxyLabel(const std::string &text, bool semibold, double pointSize) {
    auto label = TextField::labelWithString(text);
    label->setFont(semibold ? Font::systemFont(pointSize, FontWeight::Semibold) : Font::systemFont(pointSize));
    label->setTranslatesAutoresizingMaskIntoConstraints(false);
    return label;
}

std::shared_ptr<Button> QMSProxyPushButton(const std::string &title, const char *action, const std::weak_ptr<Responder> &target) {
    auto button = Button::withTitle(title, Action(action));
    button->setTarget(target);
    button->setBezelStyle(BezelStyle::Rounded);
    button->setFont(Font::systemFont(12, FontWeight::Medium));
    button->setTranslatesAutoresizingMaskIntoConstraints(false);
    return button;
}

std::shared_ptr<TextField> QMSProxyTextField(double width, const std::string &text) {
    auto field = TextField::textFieldWithString(text);
    field->setTranslatesAutoresizingMaskIntoConstraints(false);
    LayoutConstraint::activate({field->widthAnchor().constraintEqualToConstant(width)});
    return field;
}

std::shared_ptr<StackView> QMSProxyFormRow(const std::shared_ptr<View> &label, const std::shared_ptr<View> &control) {
    return QMSProxyFormRow(label, std::vector<std::shared_ptr<View>>{control});
}

std::shared_ptr<StackView> QMSProxyFormRow(const std::shared_ptr<View> &label, const std::vector<std::shared_ptr<View>> &controls) {
    label->setTranslatesAutoresizingMaskIntoConstraints(false);
    // A minimum rather than a fixed width, so a long caption can widen its column.
    // QMSAlignFormCaptions depends on this to bring the other captions up to the widest.
    LayoutConstraint::activate({label->widthAnchor().constraintGreaterThanOrEqualToConstant(QMSFormRowLabelWidth)});
    std::vector<std::shared_ptr<View>> views{label};
    views.insert(views.end(), controls.begin(), controls.end());
    auto row = StackView::make(views);
    row->setOrientation(UserInterfaceLayoutOrientation::Horizontal);
    row->setAlignment(LayoutAttribute::CenterY);
    row->setSpacing(8);
    row->setTranslatesAutoresizingMaskIntoConstraints(false);
    return row;
}

void QMSAlignFormCaptions(const std::vector<std::shared_ptr<TextField>> &captions) {
    // Starting at 1 ties each caption to the first. With an empty list the loop body never runs,
    // so captions[0] is not read.
    for (size_t i = 1; i < captions.size(); ++i)
        LayoutConstraint::activate({captions[i]->widthAnchor().constraintEqualTo(captions[0]->widthAnchor())});
}

void QMSPreferWidth(View &view, double width) {
    view.setTranslatesAutoresizingMaskIntoConstraints(false);
    auto preferred = view.widthAnchor().constraintEqualToConstant(width);
    // The equality ranks 20 below the margin's priority, so it gives way first when a row is too
    // narrow. The upper limit keeps its default priority and still holds when the equality gives
    // way.
    preferred->setPriority(QMSFormRowMarginPriority - 20);
    LayoutConstraint::activate({preferred, view.widthAnchor().constraintLessThanOrEqualToConstant(width)});
}
