#pragma once
// The password entry of the application's prompts: a secure and a plain field stacked in one
// fixed-size view, with an eye button at the right end that switches between them keeping the
// text, the focus and the selection. Both fields keep their text 32 points away from their right
// edge, leaving room for the button.

#include <memory>
#include <string>

#include "platform/appkit/Button.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/View.h"

// Narrows a field editor placed for a cell frame so that it ends 32 points before the frame's
// right edge (never below zero width); position and height stay.
void QMSInsetSecretEditor(appkit::FieldEditor &editor, const appkit::Rect &cellFrame);

// A plain text field whose drawn and edited text stops 32 points before its right edge.
class QMSInsetTextField : public appkit::TextField {
public:
    using appkit::TextField::TextField;
    appkit::Rect drawingRectForBounds(const appkit::Rect &bounds) const override;
    void editWithFrame(appkit::FieldEditor &editor, const appkit::Rect &frame) override;
};

// The secure counterpart.
class QMSInsetSecureTextField : public appkit::SecureTextField {
public:
    using appkit::SecureTextField::SecureTextField;
    appkit::Rect drawingRectForBounds(const appkit::Rect &bounds) const override;
    void editWithFrame(appkit::FieldEditor &editor, const appkit::Rect &frame) override;
};

class QMSRevealableSecretField : public appkit::View {
public:
    // A view of width × 24 points with both fields and the eye button.
    static std::shared_ptr<QMSRevealableSecretField> make(double width);
    explicit QMSRevealableSecretField(double width);

    // The visible field's text; while it is edited, the field editor's current text.
    std::string stringValue() const;
    // The eye button's action: shows the other field with the same text, focus and selection.
    void toggleVisibility();

    std::shared_ptr<QMSInsetSecureTextField> secureField() const { return secureField_; }
    std::shared_ptr<QMSInsetTextField> plainField() const { return plainField_; }
    void setPlainField(std::shared_ptr<QMSInsetTextField> field) { plainField_ = std::move(field); }
    std::shared_ptr<appkit::Button> revealButton() const { return revealButton_; }
    void setRevealButton(std::shared_ptr<appkit::Button> button) { revealButton_ = std::move(button); }
    bool isRevealed() const { return revealed_; }
    void setRevealed(bool revealed) { revealed_ = revealed; }

private:
    void setUp(double width);
    std::shared_ptr<appkit::TextField> visibleField() const;

    std::shared_ptr<QMSInsetSecureTextField> secureField_;
    std::shared_ptr<QMSInsetTextField> plainField_;
    std::shared_ptr<appkit::Button> revealButton_;
    bool revealed_ = false;
};
