/*
 * Builds a form label that takes its height from the field it names and its width from its own
 * text, so a layout can line the two up by intrinsic size.
 */
#include "connections/QMSHostEditorViews.h"

#include <cmath>

#include "platform/appkit/Constraint.h"

using namespace appkit;

std::shared_ptr<QMSHostEditorFieldLabelView> QMSHostEditorFieldLabelView::initWithTitle(const std::string &title, const View &field) {
    auto view = std::make_shared<QMSHostEditorFieldLabelView>();
    // Measured once, so a field that changes its height later needs a new label; 21.2 becomes 22.
    view->fieldHeight_ = std::ceil(field.fittingSize().height);
    view->label_ = TextField::labelWithString(title);
    view->label_->setTranslatesAutoresizingMaskIntoConstraints(false);
    view->addSubview(view->label_);
    LayoutConstraint::activate({
        view->label_->leadingAnchor().constraintEqualTo(view->leadingAnchor()),
        view->label_->trailingAnchor().constraintEqualTo(view->trailingAnchor()),
        view->label_->centerYAnchor().constraintEqualTo(view->centerYAnchor()),
    });
    return view;
}

Size QMSHostEditorFieldLabelView::intrinsicContentSize() const { return {label_->intrinsicContentSize().width, fieldHeight_}; }
