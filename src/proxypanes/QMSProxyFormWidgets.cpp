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

std::shared_ptr<StackView> QMSProxyFormRow(const std::shared_ptr<View> &label, const std::shared_ptr<View> &control) {
    label->setTranslatesAutoresizingMaskIntoConstraints(false);
    LayoutConstraint::activate({label->widthAnchor().constraintEqualToConstant(QMSFormRowLabelWidth)});
    auto row = StackView::make({label, control});
    row->setOrientation(UserInterfaceLayoutOrientation::Horizontal);
    row->setAlignment(LayoutAttribute::CenterY);
    row->setSpacing(8);
    row->setTranslatesAutoresizingMaskIntoConstraints(false);
    return row;
}
