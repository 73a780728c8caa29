/*
 * Builds a password entry from two overlapping text fields, one secure and one plain, of which one
 * is shown at a time. revealed_ decides which field counts as visible, and both reading the text
 * and toggling go through that choice. Toggling carries text and selection from one field to the
 * other, so the hidden field's content may be stale until the next toggle. Both field classes
 * shorten their drawing rectangle and their field editor by the same amount, which keeps text
 * clear of the eye button in either state.
 */
#include "shell/QMSRevealableSecretField.h"

#include <algorithm>

#include "model/QMSLocalization.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Text.h"
#include "shell/QMSBundledSymbolIcon.h"

using namespace appkit;

namespace {

// The button takes 24 points and sits 4 from the right edge, so 32 leaves a gap of 4 between text
// and button.
constexpr double kButtonRoom = 32, kHeight = 24;

// Cuts the room off the right side only: a width of 200 becomes 168, and a width of 20 becomes 0
// rather than negative.
Rect insetDrawingRect(const Rect &rect) {
    return {rect.minX(), rect.minY(), std::max(rect.width() - kButtonRoom, 0.0), rect.height()};
}

std::shared_ptr<Image> eyeImage(bool revealed) {
    return QMSSymbolImage(revealed ? "eye.slash" : "eye", kImageNameQuickLookTemplate);
}

}  // namespace

void QMSInsetSecretEditor(FieldEditor &editor, const Rect &cellFrame) {
    const Rect f = editor.frame();
    // Takes the nearer of the editor's own right edge and the cell's edge less 32, so an editor
    // that already ends earlier is not widened. An editor from 2 to 198 in a cell from 0 to 200
    // ends at 168 and gets width 166.
    const double width = std::max(std::min(f.maxX(), cellFrame.maxX() - kButtonRoom) - f.minX(), 0.0);
    editor.setFrame({f.minX(), f.minY(), width, f.height()});
}

Rect QMSInsetTextField::drawingRectForBounds(const Rect &bounds) const {
    return insetDrawingRect(TextField::drawingRectForBounds(bounds));
}

void QMSInsetTextField::editWithFrame(FieldEditor &editor, const Rect &frame) {
    // The base class places the editor first; narrowing it earlier would be overwritten.
    TextField::editWithFrame(editor, frame);
    QMSInsetSecretEditor(editor, frame);
}

Rect QMSInsetSecureTextField::drawingRectForBounds(const Rect &bounds) const {
    return insetDrawingRect(SecureTextField::drawingRectForBounds(bounds));
}

void QMSInsetSecureTextField::editWithFrame(FieldEditor &editor, const Rect &frame) {
    SecureTextField::editWithFrame(editor, frame);
    QMSInsetSecretEditor(editor, frame);
}

std::shared_ptr<QMSRevealableSecretField> QMSRevealableSecretField::make(double width) {
    auto field = std::make_shared<QMSRevealableSecretField>(width);
    // setUp() takes a weak reference to the view itself, so it needs the shared_ptr made above and
    // cannot run in the constructor.
    field->setUp(width);
    return field;
}

QMSRevealableSecretField::QMSRevealableSecretField(double width) : View(Rect{0, 0, width, kHeight}) {}

void QMSRevealableSecretField::setUp(double width) {
    secureField_ = std::make_shared<QMSInsetSecureTextField>(Rect{});
    plainField_ = std::make_shared<QMSInsetTextField>(Rect{});
    std::vector<std::shared_ptr<LayoutConstraint>> constraints;
    for (const std::shared_ptr<TextField> &field : {std::shared_ptr<TextField>(secureField_), std::shared_ptr<TextField>(plainField_)}) {
        field->setTranslatesAutoresizingMaskIntoConstraints(false);
        field->setAutomaticTextCompletionEnabled(false);
        addSubview(field);
        constraints.push_back(field->leadingAnchor().constraintEqualTo(leadingAnchor()));
        constraints.push_back(field->trailingAnchor().constraintEqualTo(trailingAnchor()));
        constraints.push_back(field->topAnchor().constraintEqualTo(topAnchor()));
        constraints.push_back(field->bottomAnchor().constraintEqualTo(bottomAnchor()));
    }
    // Must agree with revealed_, which starts out false.
    plainField_->setHidden(true);

    // The view owns the button and the button owns the action; a strong capture would keep both
    // alive forever.
    std::weak_ptr<QMSRevealableSecretField> weak = sharedAs<QMSRevealableSecretField>();
    revealButton_ = Button::withImage(eyeImage(false), Action("toggleVisibility:", [weak](Object *) {
                                          if (auto self = weak.lock()) self->toggleVisibility();
                                      }));
    revealButton_->setTarget(weak);
    revealButton_->setTranslatesAutoresizingMaskIntoConstraints(false);
    revealButton_->setBordered(false);
    revealButton_->setImagePosition(ImagePosition::ImageOnly);
    revealButton_->setContentTintColor(Color::secondaryLabelColor());
    const std::string tip = QMSLocalizedString("Show input");
    revealButton_->setToolTip(tip);
    revealButton_->setAccessibilityLabel(tip);
    // Added after the fields so that it lies above them, since they span the full width.
    addSubview(revealButton_);
    constraints.push_back(revealButton_->trailingAnchor().constraintEqualTo(trailingAnchor(), -4));
    constraints.push_back(revealButton_->centerYAnchor().constraintEqualTo(centerYAnchor()));
    constraints.push_back(revealButton_->widthAnchor().constraintEqualToConstant(24));
    constraints.push_back(revealButton_->heightAnchor().constraintEqualToConstant(24));
    constraints.push_back(widthAnchor().constraintEqualToConstant(width));
    constraints.push_back(heightAnchor().constraintEqualToConstant(kHeight));
    LayoutConstraint::activate(constraints);
}

std::shared_ptr<TextField> QMSRevealableSecretField::visibleField() const {
    if (revealed_) return plainField_;
    return secureField_;
}

std::string QMSRevealableSecretField::stringValue() const {
    auto field = visibleField();
    if (auto editor = field->currentEditor()) return editor->string();
    return field->stringValue();
}

void QMSRevealableSecretField::toggleVisibility() {
    auto from = visibleField();
    std::shared_ptr<TextField> to = revealed_ ? std::shared_ptr<TextField>(secureField_) : std::shared_ptr<TextField>(plainField_);
    // Text and selection are read before anything is hidden or loses focus, because moving the
    // focus ends the editing session that holds them.
    const std::string text = stringValue();
    // Without an active editor the caret goes to the end of the text, counted in UTF-16 units: one
    // emoji outside the basic plane counts as 2.
    TextRange selection{foundation::text::utf16Length(text), 0};
    if (auto editor = from->currentEditor()) selection = editor->selectedRange();

    // Set before the field gets the focus, so that its editor starts with the current text.
    to->setStringValue(text);
    from->setHidden(true);
    to->setHidden(false);
    revealed_ = !revealed_;

    revealButton_->setImage(eyeImage(revealed_));
    const std::string tip = revealed_ ? QMSLocalizedString("Hide input") : QMSLocalizedString("Show input");
    revealButton_->setToolTip(tip);
    revealButton_->setAccessibilityLabel(tip);

    // Runs even when the old field was not being edited, so a click on the eye also puts the focus
    // into the entry.
    if (auto w = window()) w->makeFirstResponder(to);
    if (auto editor = to->currentEditor()) {
        const size_t length = editor->length();
        // Checking the location first keeps the subtraction below from wrapping. With a length of
        // 5, a selection at 3 of length 4 is cut to length 2.
        if (selection.location <= length)
            editor->setSelectedRange({selection.location, std::min(selection.length, length - selection.location)});
    }
}
