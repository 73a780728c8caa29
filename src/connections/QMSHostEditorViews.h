#pragma once
// Two small views of the inline host editor: its flipped document view and a row label as high
// as the field it names.

#include <memory>
#include <string>

#include "platform/appkit/TextField.h"
#include "platform/appkit/View.h"

// The host editor's document: content laid out from the top.
class QMSHostEditorDocumentView : public appkit::View {
public:
    using appkit::View::View;
    bool isFlipped() const override { return true; }
};

// A label for a form row, exactly as high as its field and centred on it.
class QMSHostEditorFieldLabelView : public appkit::View {
public:
    // A label titled title for field (its height: the field's fitting height rounded up).
    static std::shared_ptr<QMSHostEditorFieldLabelView> initWithTitle(const std::string &title, const appkit::View &field);

    // (the label's intrinsic width, the field's height)
    appkit::Size intrinsicContentSize() const override;
    std::shared_ptr<appkit::TextField> label() const { return label_; }
    double fieldHeight() const { return fieldHeight_; }

private:
    std::shared_ptr<appkit::TextField> label_;
    double fieldHeight_ = 0;
};
