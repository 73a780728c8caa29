#pragma once
// An input method's composition in the focused text: the text being composed (preedit) shows at
// the text view's selection, underlined and with its own caret, until the method commits the
// composed text (inserted as typed text, through the delegate's checks) or drops it. The view's
// text does not change while composing, so delegates and fields hear only of the committed text.
// A text field shows the composition of its field editor. The display's input method places its
// candidate window at textInputCaretRect.

#include <memory>
#include <optional>
#include <string>

#include "platform/appkit/Geometry.h"

namespace appkit {

class TextField;
class TextView;
class Window;

struct MarkedText {
    std::string text;
    size_t caret = 0;  // UTF-16 offset of the composition's caret inside text
};

// Shows text as view's composition with its caret (clamped to the text); empty text ends it.
void setMarkedText(TextView &view, const std::string &text, size_t caret);
// Ends view's composition without inserting it.
void unmarkText(TextView &view);
// view's composition, nullptr when it has none.
const MarkedText *markedText(const TextView &view);
// Ends view's composition and inserts text at the selection as typed text; false when refused.
bool commitText(TextView &view, const std::string &text);

// The view that takes an input method's text in window now: its first responder when that is an
// editable text view (a field's editor; not a secure field's), else nullptr.
std::shared_ptr<TextView> textInputView(const Window &window);
// The caret of window's text input view (the composition's caret while composing), in window
// coordinates; nullopt when window has no text input view.
std::optional<Rect> textInputCaretRect(const Window &window);
// The caret of view as drawn (inside its composition while composing), view coordinates;
// defined beside the text view's drawing.
Rect shownCaretRect(TextView &view);
// The caret of field while it is edited, in its own coordinates, as it is drawn (the line
// scrolled to keep the caret in view); defined beside the field's drawing.
std::optional<Rect> editedFieldCaretRect(TextField &field);
// Whether a byte of UTF-8 text belongs to a word (letters, digits, '_', any non-ASCII character):
// what double clicks select and Ctrl with the arrows moves over.
bool isWordCharacterByte(unsigned char c);
// The UTF-16 index in the text of field's editor nearest to point (its own coordinates), on the
// line as drawn; nullopt when field is not being edited.
std::optional<size_t> editedFieldIndexAt(TextField &field, Point point);

}  // namespace appkit
