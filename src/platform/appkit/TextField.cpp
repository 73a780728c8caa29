/*
 * Keeps a field's text, value and attributed string in step, and runs the editing session between
 * a field and its window's shared editor. A session begins in attach, which copies the field's
 * text into the editor. Each edit is vetted by askShouldChange and copied back through
 * tellDidChange, and finish detaches the editor before the field hears that editing ended. Focus
 * changes reach finish through resignFirstResponder, while Return, and Tab with nowhere to go, use
 * endEditingAndStay to end one session and start the next. Mouse presses on labels are remembered
 * in two statics that mouseDown, mouseDragged and mouseUp share.
 */
#include "platform/appkit/TextField.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/appkit/Application.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/TextInput.h"
#include "platform/appkit/Window.h"
#include "platform/appkit/WindowRenderer.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Text.h"

namespace appkit {

namespace {
// The text a plain field shows for a value.
std::string textForValue(const foundation::Value &v) {
    // The first accessor that answers decides the form, so a string is shown as it is and the
    // numeric forms are tried only after it.
    if (auto s = v.asString()) return *s;
    if (auto i = v.asInteger()) return std::to_string(*i);
    if (auto b = v.asBool()) return *b ? "1" : "0";
    if (auto d = v.asReal()) {
        char buf[64];
        // Fifteen significant digits hide binary rounding: 0.1 prints as "0.1", where seventeen
        // digits would give 0.10000000000000001.
        std::snprintf(buf, sizeof buf, "%.15g", *d);
        return buf;
    }
    if (v.isNull()) return {};
    return v.description();
}
}  // namespace

// ---- NumberFormatter ------------------------------------------------------------------------

std::string NumberFormatter::stringForObjectValue(const foundation::Value &value) const {
    if (value.isNull()) return {};
    // A string passes through unformatted; any other value that is not a number shows as empty
    // text.
    if (auto s = value.asString()) return *s;
    if (!value.isNumber()) return {};
    double d = value.doubleValue();
    // Without allowsFloats a fraction is rounded, halves away from zero: 2.5 shows as "3" and -2.5
    // as "-3". With it, 3.0 still shows as "3" because it equals its floor.
    if (!allowsFloats || value.isInteger() || d == std::floor(d)) return std::to_string(static_cast<long long>(std::llround(d)));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", d);
    return buf;
}

std::optional<foundation::Value> NumberFormatter::objectValueForString(const std::string &text, std::string *error) const {
    std::string t = foundation::text::trim(text);
    // Empty text is accepted as an empty value, whatever the range. The test must come before
    // strtod, which would parse nothing, leave end on the terminator and so pass the check below
    // as 0.
    if (t.empty()) return foundation::Value();
    char *end = nullptr;
    double d = std::strtod(t.c_str(), &end);
    // The spelling decides this, not the value: "5." and "1e3" both count as decimals, so they are
    // refused without allowsFloats and give a real number with it.
    bool integral = t.find_first_of(".eE") == std::string::npos;
    // end must have reached the terminator, so "12x" is refused instead of being read as 12.
    // Blanks around the number were trimmed above and do no harm.
    if (!end || *end != '\0' || std::isnan(d) || std::isinf(d) || (!allowsFloats && !integral)) {
        if (error) *error = "Invalid number";
        return std::nullopt;
    }
    // Both bounds are inclusive, and an unset bound does not limit.
    if ((minimum && d < *minimum) || (maximum && d > *maximum)) {
        if (error) *error = "Number out of range";
        return std::nullopt;
    }
    if (integral) return foundation::Value(static_cast<long long>(std::llround(d)));
    return foundation::Value(d);
}

// Looser than objectValueForString, since text being typed passes through unfinished states. The
// range is not checked: with a minimum of 10, "1" has to stand on the way to "12". A lone "-" may
// stand here too, though it is refused as a final value. No replacement text is ever proposed.
bool NumberFormatter::isPartialStringValid(const std::string &partial, std::string *, std::string *error) const {
    // The length counts the sign and the point as well: with a limit of 4, "-123" fits and "-1234"
    // does not.
    if (maximumLength && foundation::text::utf16Length(partial) > maximumLength) {
        if (error) *error = "Too long";
        return false;
    }
    bool dot = false;
    for (size_t i = 0; i < partial.size(); ++i) {
        char c = partial[i];
        if (c >= '0' && c <= '9') continue;
        // A minus may stand only at the start, and only when the minimum is unset or negative.
        if (c == '-' && i == 0 && (!minimum || *minimum < 0)) continue;
        if (c == '.' && allowsFloats && !dot) {
            dot = true;
            continue;
        }
        if (error) *error = "Not a number";
        return false;
    }
    return true;
}

// ---- TextField ------------------------------------------------------------------------------

std::shared_ptr<TextField> TextField::textFieldWithString(const std::string &text) {
    auto f = make();
    f->setStringValue(text);
    return f;
}

// A new field is editable, selectable, bezeled and draws its background by default, so a label has
// to switch each of these off.
std::shared_ptr<TextField> TextField::labelWithString(const std::string &text) {
    auto f = make();
    f->setEditable(false);
    f->setSelectable(false);
    f->setBezeled(false);
    f->setBordered(false);
    f->setDrawsBackground(false);
    f->setTextColor(Color::labelColor());
    f->setLineBreakMode(LineBreakMode::ByClipping);
    f->setMaximumNumberOfLines(1);
    f->setStringValue(text);
    return f;
}

std::shared_ptr<TextField> TextField::wrappingLabelWithString(const std::string &text) {
    auto f = labelWithString(text);
    f->setSelectable(true);
    f->setLineBreakMode(LineBreakMode::ByWordWrapping);
    f->setMaximumNumberOfLines(0);
    return f;
}

std::shared_ptr<TextField> TextField::labelWithAttributedString(const AttributedString &text) {
    auto f = labelWithString(text.string());
    f->setAttributedStringValue(text);
    return f;
}

// Plain text replaces any attributed value. Text that the formatter refuses is still shown, but
// the value becomes an empty one; takeTextFromEditor differs here and keeps the previous value. An
// editor at work on this field gets the new text too, or its old copy would be written back when
// the session ends.
void TextField::setStringValue(const std::string &value) {
    text_ = value;
    attributed_.reset();
    if (formatter_) {
        auto v = formatter_->objectValueForString(value, nullptr);
        value_ = v ? *v : foundation::Value();
    } else {
        value_ = foundation::Value(value);
    }
    if (auto editor = currentEditor()) editor->setString(text_);
    propertyDidChange("stringValue");
}

void TextField::setObjectValue(const foundation::Value &value) {
    value_ = value;
    text_ = formatter_ ? formatter_->stringForObjectValue(value) : textForValue(value);
    attributed_.reset();
    if (auto editor = currentEditor()) editor->setString(text_);
    propertyDidChange("objectValue");
}

AttributedString TextField::attributedStringValue() const {
    if (attributed_) return *attributed_;
    TextAttributes a;
    if (hasFont()) a.font = font();
    // The colour is passed on even when unset, whereas the font is included only if the field has
    // one of its own.
    a.foregroundColor = textColor();
    return AttributedString(text_, a);
}

void TextField::setAttributedStringValue(const AttributedString &value) {
    attributed_ = value;
    text_ = value.string();
    value_ = foundation::Value(text_);
    if (auto editor = currentEditor()) editor->setString(text_);
    propertyDidChange("attributedStringValue");
}

// The current text is parsed and then rewritten in the formatter's form: with a NumberFormatter
// "007" becomes the value 7 and the text "7". Text that it refuses leaves both text and value as
// they were.
void TextField::setFormatter(std::shared_ptr<Formatter> formatter) {
    formatter_ = std::move(formatter);
    if (formatter_) {
        auto v = formatter_->objectValueForString(text_, nullptr);
        if (v) {
            value_ = *v;
            text_ = formatter_->stringForObjectValue(value_);
        }
    }
    propertyDidChange("formatter");
}

// The window's editor serves one field at a time, so it counts as this field's only while its
// edited field is this very object. A field outside a window has none.
std::shared_ptr<FieldEditor> TextField::currentEditor() const {
    auto w = window();
    if (!w) return nullptr;
    auto editor = w->fieldEditor(false);
    if (!editor || editor->editedField().get() != this) return nullptr;
    return editor;
}

void TextField::selectText() {
    auto w = window();
    if (!w) return;
    // Taking focus can fail, so the editor is looked up again afterwards instead of being assumed.
    if (!isBeingEdited()) w->makeFirstResponder(sharedAs<Responder>());
    if (auto editor = currentEditor()) editor->selectAll();
}

bool TextField::abortEditing() {
    auto editor = currentEditor();
    if (!editor) return false;
    auto w = window();
    // Finishing without notice detaches the field first. When the editor then gives up focus,
    // resignFirstResponder finds no field and agrees at once, so the delegate is neither asked nor
    // told.
    editor->finish(TextMovement::Other, false);
    if (w && w->firstResponder() == editor) w->makeFirstResponder(nullptr);
    return true;
}

void TextField::validateEditing() {
    if (auto editor = currentEditor()) takeTextFromEditor(editor->string());
}

bool TextField::acceptsFirstResponder() const { return Control::acceptsFirstResponder() && (isEditable() || isSelectable()); }

namespace {
// A press on a link of a selectable field: the link opens if the button comes up over it before
// the pointer went further than a click's slop.
struct LinkPress {
    // Weak because the static holding the press can outlive the field; a field that is gone locks
    // to null and never compares equal to this.
    std::weak_ptr<TextField> field;
    std::string link;
    Point at;  // window coordinates
};
std::optional<LinkPress> &linkPress() {
    static std::optional<LinkPress> press;
    return press;
}
constexpr double kLinkClickSlop = 3;

// A press in a selectable label: a drag from it selects the text between it and the pointer.
struct LabelPress {
    std::weak_ptr<TextField> field;
    size_t anchor = 0;  // byte index in the label's text
};
// One press is kept for all fields; a press on an editable or selectable field clears it before
// setting a new one.
std::optional<LabelPress> &labelPress() {
    static std::optional<LabelPress> press;
    return press;
}

// Whether view stands in a table (a row's label): the table keeps the row's right click and drags.
bool inTable(const View &view) {
    // The walk starts at the superview, so the view itself is not tested.
    for (auto v = view.superview(); v; v = v->superview())
        if (dynamic_cast<TableView *>(v.get())) return true;
    return false;
}
}  // namespace

// Indices may come in either order, as when dragging leftwards, and are clamped to the text. They
// are bytes while the editor counts UTF-16 units: in "héllo", bytes 3 to 6 become offsets 2 to 5,
// a selection of {2, 3}.
void TextField::selectLabelText(size_t from, size_t to) {
    auto editor = currentEditor();
    if (!editor) return;
    const std::string &text = stringValue();
    if (from > to) std::swap(from, to);
    const size_t start = foundation::text::utf16OffsetForUTF8(text, std::min(from, text.size()));
    const size_t end = foundation::text::utf16OffsetForUTF8(text, std::min(to, text.size()));
    editor->setSelectedRange({start, end - start});
    setNeedsDisplay();
}

std::optional<std::string> TextField::linkAtPoint(Point point) { return attributedFieldLinkAt(*this, point); }

void TextField::mouseDown(const Event &e) {
    // A plain label is not a target of clicks: the view under it takes them (a table row, a
    // button's content).
    if (!isEditable() && !isSelectable()) return Responder::mouseDown(e);
    // Drops a press left over from an earlier click, so that only this one can open a link.
    linkPress().reset();
    if (!isEditable() && isEnabled() && e.clickCount == 1 && !(e.modifiers() & Modifier::Shift))
        if (auto link = linkAtPoint(convertPointFrom(e.locationInWindow, nullptr)))
            linkPress() = LinkPress{sharedAs<TextField>(), *link, e.locationInWindow};
    // The window gives focus on mouse-down; a direct call does the same. No action is sent.
    auto w = window();
    if (w && !isBeingEdited() && acceptsFirstResponder()) w->makeFirstResponder(sharedAs<Responder>());
    // In a field being typed into, the editor places the caret or selects where the click is,
    // as a text view does (a drag, a double or triple click, Shift extending).
    labelPress().reset();
    if (isEditable()) {
        if (auto editor = currentEditor(); editor && isEnabled()) editor->mouseDown(e);
        setNeedsDisplay();
        return;
    }
    // In a label, the press sets where a drag selects from; a double click selects the word, a
    // triple click the whole text.
    if (!isBeingEdited() || inTable(*this)) return;
    auto at = labelTextIndexAt(*this, convertPointFrom(e.locationInWindow, nullptr));
    if (!at) return;
    const std::string &text = stringValue();
    // A single click keeps from and to equal, which clears any selection and leaves an empty one
    // at the press.
    size_t from = std::min(*at, text.size()), to = from;
    if (e.clickCount == 2) {
        while (from > 0 && isWordCharacterByte(static_cast<unsigned char>(text[from - 1]))) --from;
        while (to < text.size() && isWordCharacterByte(static_cast<unsigned char>(text[to]))) ++to;
    } else if (e.clickCount >= 3) {
        from = 0;
        to = text.size();
    }
    selectLabelText(from, to);
    // Only a single click leaves an anchor, so dragging after a double or triple click does not
    // alter what it selected.
    if (e.clickCount == 1) labelPress() = LabelPress{sharedAs<TextField>(), from};
}

void TextField::mouseDragged(const Event &e) {
    // A drag from a link selects rather than opens it.
    auto &link = linkPress();
    // The distance is measured from the press and must exceed 3 points: a move of (3, 0) keeps the
    // link, while (3, 1), about 3.16, gives it up. Once given up it does not come back, even if
    // the pointer returns.
    if (link && link->field.lock().get() == this &&
        std::hypot(e.locationInWindow.x - link->at.x, e.locationInWindow.y - link->at.y) > kLinkClickSlop)
        link.reset();
    if (auto editor = currentEditor(); editor && isEditable() && isEnabled()) {
        editor->mouseDragged(e);
        setNeedsDisplay();
        return;
    }
    // While a link press is still alive, small movements select nothing. Once it is dropped above,
    // the selection runs from the original press, because the anchor was kept.
    if (auto &press = labelPress(); press && press->field.lock().get() == this && !link && isBeingEdited()) {
        if (auto at = labelTextIndexAt(*this, convertPointFrom(e.locationInWindow, nullptr))) selectLabelText(press->anchor, *at);
        return;
    }
    Control::mouseDragged(e);
}

void TextField::mouseUp(const Event &e) {
    labelPress().reset();
    // The press is taken out before anything else happens, so it is cleared whether or not the
    // link opens.
    auto press = std::exchange(linkPress(), std::nullopt);
    // The release must find the same link as the press; a different link or none goes on to
    // Control as an ordinary release.
    if (press && press->field.lock().get() == this && linkAtPoint(convertPointFrom(e.locationInWindow, nullptr)) == press->link) {
        TextView::openLink(press->link);
        return;
    }
    Control::mouseUp(e);
}

std::shared_ptr<Menu> TextField::menuForEvent(const Event &event) {
    if (auto own = Control::menuForEvent(event)) return own;
    auto w = window();
    if (!w || !acceptsFirstResponder()) return nullptr;
    // A row's label that the user cannot edit leaves the right click to its table, whose menu
    // acts on the clicked row; a field being edited keeps its editing menu.
    if (!isEditable() && !isBeingEdited() && inTable(*this)) return nullptr;
    // The menu belongs to the editor, so the field must take focus first. If it cannot, there is
    // no editor and no menu.
    if (!isBeingEdited()) w->makeFirstResponder(sharedAs<Responder>());
    auto editor = currentEditor();
    return editor ? editor->standardEditMenu() : nullptr;
}

std::string TextField::dumpAttributes() const {
    std::string s = "string=\"" + text_ + "\"";
    if (!placeholderString().empty() && text_.empty()) s += " placeholder=\"" + placeholderString() + "\"";
    if (!isEditable()) s += " editable=0";
    std::string base = Control::dumpAttributes();
    if (!base.empty()) s += " " + base;
    return s;
}

void TextField::post(const char *notification, TextMovement movement) {
    foundation::Dictionary info;
    // Compared as strings, since comparing two char pointers would test addresses and not the
    // name.
    if (notification == std::string(kControlTextDidEndEditingNotification))
        info.set(kTextMovementUserInfoKey, foundation::Value(static_cast<long long>(movement)));
    foundation::NotificationCenter::defaultCenter().post(notification, this, std::move(info));
}

bool TextField::editorShouldChange(const std::string &proposed, std::string *replacement) {
    if (!formatter_) return true;
    std::string newString, error;
    // The formatter's reason is dropped here; only its proposed text travels back, and it may be
    // empty.
    if (formatter_->isPartialStringValid(proposed, &newString, &error)) return true;
    if (replacement) *replacement = newString;
    return false;
}

void TextField::editorDidBeginEditing() {
    // The delegate may release the last outside reference to the field, so this one keeps it alive
    // until the method is done.
    auto keep = sharedAs<TextField>();
    if (auto d = delegate()) d->controlTextDidBeginEditing(*this);
    post(kControlTextDidBeginEditingNotification);
}

void TextField::takeTextFromEditor(const std::string &text) {
    text_ = text;
    attributed_.reset();
    if (formatter_) {
        // Refused text changes only text_, so value_ keeps the last good value. With a range of 10
        // to 99, typing "123" makes the value 12 at the second digit and leaves it there at the
        // third; editorDidEndEditing then restores "12".
        if (auto v = formatter_->objectValueForString(text, nullptr)) value_ = *v;
    } else {
        value_ = foundation::Value(text);
    }
    propertyDidChange("stringValue");
}

void TextField::editorDidChange(FieldEditor &editor) {
    auto keep = sharedAs<TextField>();
    // The field is brought up to date first, so the delegate, the observers and the action all
    // read the new text.
    takeTextFromEditor(editor.string());
    if (auto d = delegate()) d->controlTextDidChange(*this);
    post(kControlTextDidChangeNotification);
    if (isContinuous()) sendAction();
}

bool TextField::editorDoCommand(FieldEditor &editor, const std::string &command) {
    auto keep = sharedAs<TextField>();
    auto d = delegate();
    return d && d->doCommandBySelector(*this, editor, command);
}

bool TextField::editorShouldEndEditing(FieldEditor &editor) {
    auto d = delegate();
    // With no delegate, editing may always end.
    return !d || d->controlTextShouldEndEditing(*this, editor);
}

// Settles text and value before anyone is told, so handlers see the formatter's form. The action
// goes last, after the delegate and the notification.
void TextField::editorDidEndEditing(TextMovement movement) {
    auto keep = sharedAs<TextField>();
    if (formatter_) {
        std::string error;
        if (auto v = formatter_->objectValueForString(text_, &error)) {
            value_ = *v;
            text_ = formatter_->stringForObjectValue(value_);
        } else {
            // The platform would keep the user in the field with an error; headless, the last
            // good value comes back so focus can never be trapped.
            log("text field: \"" + text_ + "\" refused by its formatter (" + error + "); the last good value is restored");
            text_ = formatter_->stringForObjectValue(value_);
        }
        propertyDidChange("stringValue");
    }
    if (auto d = delegate()) d->controlTextDidEndEditing(*this, movement);
    post(kControlTextDidEndEditingNotification, movement);
    if (movement == TextMovement::Return || sendsActionOnEndEditing()) sendAction();
}

std::string SecureTextField::dumpAttributes() const {
    // The eight asterisks are fixed, so the dump tells an empty field from a filled one but does
    // not reveal the length.
    std::string s = "string=\"" + std::string(text_.empty() ? 0 : 8, '*') + "\"";
    if (!isEnabled()) s += " disabled";
    return s;
}

// ---- FieldEditor ----------------------------------------------------------------------------

FieldEditor::FieldEditor() {
    setFieldEditor(true);
    setRichText(false);
}

// After a session field_ is empty but window_ is kept, so the chain then leads to the window.
std::shared_ptr<Responder> FieldEditor::nextResponder() const {
    if (auto f = field_.lock()) return f;
    if (auto w = window_.lock()) return w;
    return TextView::nextResponder();
}

void TextField::editWithFrame(FieldEditor &editor, const Rect &frame) { editor.setFrame(frame); }

void TextField::setFrame(const Rect &frame) {
    Control::setFrame(frame);
    if (auto editor = currentEditor()) editWithFrame(*editor, titleRectForBounds(bounds()));
}

void FieldEditor::attach(const std::shared_ptr<TextField> &field, const std::shared_ptr<Window> &window) {
    field_ = field;
    window_ = window;
    // The editor is shared, so the movement, scroll and typing attributes of the previous session
    // are reset here.
    pendingMovement_ = TextMovement::Other;
    lineScroll_ = 0;
    setEditable(field->isEditable());
    setSelectable(field->isSelectable() || field->isEditable());
    setFont(field->font());
    setTypingAttributes({});
    TextView::setString(field->stringValue());
    field->editWithFrame(*this, field->titleRectForBounds(field->bounds()));
    // A field is edited whole; a label that takes the keyboard shows nothing selected until the
    // user selects (a window that opens with it first does not open with its text highlighted).
    if (field->isEditable())
        selectAll();
    else
        setSelectedRange({0, 0});
    propertyDidChange("editedField");
}

// Returns false when no field is attached or a finish is already running, which stops handlers
// from ending the same session twice. With notify false the field keeps its own text and hears
// nothing.
bool FieldEditor::finish(TextMovement movement, bool notify) {
    auto field = field_.lock();
    if (!field || finishing_) return false;
    finishing_ = true;
    unmarkText(*this);  // a composition under way ends with the session
    // Copied after the composition is closed, so the field gets the text as it finally stands.
    if (notify) field->takeTextFromEditor(string());
    TextView::endEditing();  // resets the session flag; the field is told below
    // Detached before the field is told: in its did-end handlers currentEditor is already null,
    // and text they set is not pushed into the ended session.
    field_.reset();
    propertyDidChange("editedField");
    if (notify) field->editorDidEndEditing(movement);
    finishing_ = false;
    return true;
}

bool FieldEditor::resignFirstResponder() {
    auto field = field_.lock();
    if (!field) return true;
    // A refusal keeps both focus and session. Nobody is asked while a finish is under way.
    if (!finishing_ && !field->editorShouldEndEditing(*this)) return false;
    // moveFocus leaves Tab or Backtab here before it moves focus; any other loss of focus reports
    // Other. It is cleared before finish so that the next session does not inherit it.
    TextMovement movement = pendingMovement_;
    pendingMovement_ = TextMovement::Other;
    finish(movement);
    return true;
}

void FieldEditor::endEditing() {
    // Giving up focus goes through resignFirstResponder, where the delegate may refuse; an editor
    // without focus is finished directly, without asking.
    auto w = window_.lock();
    if (w && w->firstResponder().get() == this)
        w->makeFirstResponder(nullptr);
    else
        finish(TextMovement::Other);
}

void FieldEditor::endEditingAndStay(TextMovement movement) {
    auto field = field_.lock();
    auto w = window_.lock();
    if (!field) return;
    if (!field->editorShouldEndEditing(*this)) return;
    finish(movement);
    // The did-end handler may have moved focus; only a still-focused editor starts again.
    if (w && w->firstResponder().get() == this && !field_.lock() && field->window() == w) attach(field, w);
}

bool FieldEditor::replaceCharacters(TextRange range, const std::string &text) {
    // Cleared first so that a proposal left from an earlier edit cannot be applied to this one.
    pendingReplacement_.reset();
    if (TextView::replaceCharacters(range, text)) return true;
    if (!pendingReplacement_) return false;
    std::string replacement = std::move(*pendingReplacement_);
    pendingReplacement_.reset();
    // The proposal replaces the whole text, and the flag makes askShouldChange accept it without
    // putting the formatter's own text to the formatter again.
    bypassFormatter_ = true;
    bool ok = TextView::replaceCharacters({0, length()}, replacement);
    bypassFormatter_ = false;
    return ok;
}

size_t FieldEditor::characterIndexForEvent(const Event &event) {
    auto field = field_.lock();
    if (!field) return TextView::characterIndexForEvent(event);
    // A point that gives no index counts as the end of the text.
    return editedFieldIndexAt(*field, field->convertPointFrom(event.locationInWindow, nullptr)).value_or(length());
}

bool FieldEditor::hidesWords() const {
    auto secure = std::dynamic_pointer_cast<SecureTextField>(field_.lock());
    return secure && secure->echosBullets();
}

bool FieldEditor::canPerformEditCommand(const std::string &command) const {
    bool secure = dynamic_cast<SecureTextField *>(field_.lock().get()) != nullptr;
    if (secure && (command == TextCommand::Copy || command == TextCommand::Cut)) return false;
    return TextView::canPerformEditCommand(command);
}

// Builds the whole text as it would be after the edit: inserting "x" at offset 1 of "12" proposes
// "1x2". The range is in UTF-16 units and is turned into byte offsets before the string is cut. An
// empty proposal counts as none, so the edit is refused with a beep.
bool FieldEditor::askShouldChange(TextRange range, const std::string &replacement) {
    auto field = field_.lock();
    if (!field || bypassFormatter_) return true;
    const std::string &s = string();
    size_t from = foundation::text::utf8OffsetForUTF16(s, range.location);
    size_t to = foundation::text::utf8OffsetForUTF16(s, range.end());
    std::string proposed = s.substr(0, from) + replacement + s.substr(to);
    std::string newString;
    if (field->editorShouldChange(proposed, &newString)) return true;
    if (!newString.empty())
        pendingReplacement_ = newString;
    else
        Application::shared().beep();
    return false;
}

void FieldEditor::tellDidBeginEditing() {
    if (auto f = field_.lock()) f->editorDidBeginEditing();
}

void FieldEditor::tellDidChangeSelection() {
    if (auto f = field_.lock()) f->setNeedsDisplay();
}

void FieldEditor::tellDidChange() {
    if (auto f = field_.lock()) f->editorDidChange(*this);
}

bool FieldEditor::askDoCommand(const std::string &command) {
    auto f = field_.lock();
    return f && f->editorDoCommand(*this, command);
}

bool FieldEditor::performDefaultCommand(const std::string &command) {
    // Outside a session the editor behaves as an ordinary text view.
    if (!field_.lock()) return TextView::performDefaultCommand(command);
    if (command == TextCommand::InsertTab) {
        moveFocus(true);
        return true;
    }
    if (command == TextCommand::InsertBacktab) {
        moveFocus(false);
        return true;
    }
    if (command == TextCommand::InsertNewline) {
        // Held so that the field can still be asked about Return after its handlers have run.
        auto field = field_.lock();
        endEditingAndStay(TextMovement::Return);
        returnForDefaultButton_ = !field->editorKeepsReturn();
        // A field that keeps Return goes on being typed into: the caret after its text rather
        // than all of it selected, so the next token is added, not put in place of the others.
        if (!returnForDefaultButton_ && field_.lock() == field) setSelectedRange({length(), 0});
        return true;
    }
    if (command == TextCommand::CancelOperation) return false;
    if ((command == TextCommand::Copy || command == TextCommand::Cut) && dynamic_cast<SecureTextField *>(field_.lock().get())) {
        // A password is never copied: the key is taken, and refused.
        Application::shared().beep();
        return true;
    }
    return TextView::performDefaultCommand(command);
}

void FieldEditor::moveFocus(bool forward) {
    auto field = field_.lock();
    auto w = window_.lock();
    if (!field || !w) return;
    TextMovement movement = forward ? TextMovement::Tab : TextMovement::Backtab;
    // Set before focus moves, because resignFirstResponder reads it during the call below.
    pendingMovement_ = movement;
    bool moved = forward ? w->selectKeyViewFollowing(field) : w->selectKeyViewPreceding(field);
    if (!moved || field_.lock() == field) {
        // Nowhere else to go (or the loop came back): the session ends and restarts here.
        pendingMovement_ = TextMovement::Other;
        // Checked again, since the session may have ended while focus was being moved, and then
        // there is nothing left to restart.
        if (field_.lock() == field) endEditingAndStay(movement);
    }
}

}  // namespace appkit
