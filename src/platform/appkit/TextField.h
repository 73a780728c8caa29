#pragma once
// Text fields (labels and editable fields), their formatters and delegates, and the window's
// field editor through which a focused field is edited.
//
// Editing: when an editable or selectable field becomes first responder in a window, the window's
// FieldEditor (a TextView) becomes the first responder in its place and edits a copy of the
// field's text. Typed text goes into the editor at its selection (UTF-16 units, see TextView.h)
// and is copied to the field after every change, so stringValue() is current in did-change.
// Did-begin-editing is reported with the first change; did-end-editing whenever the session ends
// (Tab, Shift-Tab, Return, or the editor resigning first responder), changed or not. Return then
// sends the field's action. Tab and Shift-Tab move along the key-view loop.
// Notifications: kControlTextDidBeginEditing/DidChange/DidEndEditingNotification (object: the
// TextField*; did-end carries "NSTextMovement" in its user info).

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/appkit/Control.h"
#include "platform/appkit/TextView.h"

namespace appkit {

class TextField;
class FieldEditor;

inline constexpr const char *kControlTextDidBeginEditingNotification = "NSControlTextDidBeginEditingNotification";
inline constexpr const char *kControlTextDidChangeNotification = "NSControlTextDidChangeNotification";
inline constexpr const char *kControlTextDidEndEditingNotification = "NSControlTextDidEndEditingNotification";
inline constexpr const char *kTextMovementUserInfoKey = "NSTextMovement";

// Converts between a field's value and its text, and vets text while it is typed.
class Formatter {
public:
    virtual ~Formatter() = default;
    // The text that shows value.
    virtual std::string stringForObjectValue(const foundation::Value &value) const = 0;
    // The value for text; nullopt refuses the text (error may receive a reason).
    virtual std::optional<foundation::Value> objectValueForString(const std::string &text, std::string *error) const = 0;
    // Whether partial (the whole text as it would be after a keystroke) may stand; a refused
    // keystroke leaves the text as it was. newString may propose a replacement text instead.
    virtual bool isPartialStringValid(const std::string &partial, std::string *newString, std::string *error) const { return true; }
};

// Whole numbers (optionally decimals) within an optional range; partial text must be digits.
class NumberFormatter : public Formatter {
public:
    std::string stringForObjectValue(const foundation::Value &value) const override;
    std::optional<foundation::Value> objectValueForString(const std::string &text, std::string *error) const override;
    bool isPartialStringValid(const std::string &partial, std::string *newString, std::string *error) const override;
    std::optional<double> minimum, maximum;
    bool allowsFloats = false;
    // Refuses more than this many characters while typing (0: no limit).
    size_t maximumLength = 0;
};

// Every method is optional. The field is passed as the notification's object would be.
class TextFieldDelegate {
public:
    virtual ~TextFieldDelegate() = default;
    virtual void controlTextDidBeginEditing(TextField &field) {}
    virtual void controlTextDidChange(TextField &field) {}
    // Editing ended; movement says how (Return, Tab, Backtab, or Other for a focus change).
    virtual void controlTextDidEndEditing(TextField &field, TextMovement movement) {}
    // Asked before editing may end; false keeps the field editing (focus stays).
    virtual bool controlTextShouldEndEditing(TextField &field, FieldEditor &editor) { return true; }
    // A key command in the field ("insertTab:", "insertBacktab:", "insertNewline:",
    // "cancelOperation:", "deleteBackward:", moves); true when handled (the default is skipped).
    virtual bool doCommandBySelector(TextField &control, TextView &textView, const std::string &command) { return false; }
};

enum class TextFieldBezelStyle { Square, Rounded };

class TextField : public Control {
public:
    using Control::Control;
    static std::shared_ptr<TextField> make(Rect frame = {}) { return std::make_shared<TextField>(frame); }
    // An editable, bezeled field holding text.
    static std::shared_ptr<TextField> textFieldWithString(const std::string &text);
    // A non-editable, non-selectable, borderless label on one line.
    static std::shared_ptr<TextField> labelWithString(const std::string &text);
    // A label that wraps (no line limit).
    static std::shared_ptr<TextField> wrappingLabelWithString(const std::string &text);
    static std::shared_ptr<TextField> labelWithAttributedString(const AttributedString &text);

    // --- Value (with a formatter, objectValue is the formatter's value for the text)
    std::string stringValue() const override { return text_; }
    void setStringValue(const std::string &value) override;
    foundation::Value objectValue() const override { return value_; }
    void setObjectValue(const foundation::Value &value) override;
    // The attributed value (built from the text, font and text colour when none was set).
    AttributedString attributedStringValue() const;
    void setAttributedStringValue(const AttributedString &value);
    bool hasAttributedStringValue() const { return attributed_.has_value(); }
    std::shared_ptr<Formatter> formatter() const { return formatter_; }
    // Sets the formatter; the current value is shown through it.
    void setFormatter(std::shared_ptr<Formatter> formatter);

    std::shared_ptr<TextFieldDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<TextFieldDelegate> delegate) { delegate_ = std::move(delegate); }

    APPKIT_PROPERTY_EX(bool, editable_, isEditable, setEditable, "editable", true)
    APPKIT_PROPERTY_EX(bool, selectable_, isSelectable, setSelectable, "selectable", true)
    APPKIT_PROPERTY_EX(bool, bezeled_, isBezeled, setBezeled, "bezeled", true)
    APPKIT_PROPERTY_EX(bool, bordered_, isBordered, setBordered, "bordered", false)
    APPKIT_PROPERTY(TextFieldBezelStyle, bezelStyle, setBezelStyle, TextFieldBezelStyle::Square)
    APPKIT_PROPERTY(bool, drawsBackground, setDrawsBackground, true)
    APPKIT_PROPERTY(Color, backgroundColor, setBackgroundColor, Color::textBackgroundColor())
    APPKIT_PROPERTY(std::optional<Color>, textColor, setTextColor)
    APPKIT_PROPERTY(std::string, placeholderString, setPlaceholderString)
    APPKIT_PROPERTY(std::optional<AttributedString>, placeholderAttributedString, setPlaceholderAttributedString)
    APPKIT_PROPERTY(long, maximumNumberOfLines, setMaximumNumberOfLines, 0)
    APPKIT_PROPERTY(double, preferredMaxLayoutWidth, setPreferredMaxLayoutWidth, 0)
    APPKIT_PROPERTY(bool, allowsEditingTextAttributes, setAllowsEditingTextAttributes, false)
    APPKIT_PROPERTY(bool, importsGraphics, setImportsGraphics, false)
    APPKIT_PROPERTY(bool, allowsDefaultTighteningForTruncation, setAllowsDefaultTighteningForTruncation, false)
    APPKIT_PROPERTY_EX(bool, automaticTextCompletion_, isAutomaticTextCompletionEnabled, setAutomaticTextCompletionEnabled, "automaticTextCompletionEnabled", true)
    // The kind of content for autofill ("oneTimeCode", "username", "password" ...).
    APPKIT_PROPERTY(std::string, contentType, setContentType)
    // Also send the action when editing ends by Tab or a focus change (Return always sends it).
    APPKIT_PROPERTY(bool, sendsActionOnEndEditing, setSendsActionOnEndEditing, false)
public:
    // --- Editing
    // The field editor while this field is being edited, else nullptr.
    std::shared_ptr<FieldEditor> currentEditor() const;
    bool isBeingEdited() const { return currentEditor() != nullptr; }
    // Makes the field first responder in its window and selects all of its text.
    void selectText();
    // Ends editing without did-end-editing and without taking the editor's text; false when not editing.
    bool abortEditing();
    // Copies the editor's text into the field now (editing goes on).
    void validateEditing();

    // The part of bounds that holds the text: the field editor's frame while editing. Subclasses
    // narrow it (room for a button at the end, say); the default is bounds.
    virtual Rect titleRectForBounds(const Rect &bounds) const { return bounds; }
    // Where the text is drawn; the title rectangle unless a subclass says otherwise.
    virtual Rect drawingRectForBounds(const Rect &bounds) const { return titleRectForBounds(bounds); }
    // Places the field editor over the field when editing starts (frame: the title rectangle,
    // field coordinates). Subclasses may narrow the editor further after the default placement.
    virtual void editWithFrame(FieldEditor &editor, const Rect &frame);
    // While the field is edited, a new frame places the field editor anew.
    void setFrame(const Rect &frame) override;

    bool acceptsFirstResponder() const override;
    // A label that can only be selected takes a click, never a Tab stop.
    bool canBecomeKeyView() const override { return isEditable() && Control::canBecomeKeyView(); }
    // Clicking an editable or selectable field focuses it.
    void mouseDown(const Event &e) override;
    // The link under point (field coordinates) in the attributed value shown, if any. In a
    // selectable field that is not editable a click on a link (released over it, without a
    // drag) opens it through the link opener (TextView::openLink), and the pointer shows a
    // pointing hand over it.
    // A drag in a selectable label selects its text from the press (Copy takes it); a double
    // click selects a word, a triple click all of it.
    std::optional<std::string> linkAtPoint(Point point);
    void mouseDragged(const Event &e) override;
    void mouseUp(const Event &e) override;
    // The field's own menu when set; else an editable or selectable field takes the focus and
    // offers its field editor's editing menu (Undo, Cut, Copy, Paste, Select All).
    std::shared_ptr<Menu> menuForEvent(const Event &event) override;
    // Labels size to their text (TextMetrics); wrapping labels with a preferred maximum width
    // wrap at it. Editable or bezeled fields have a height only.
    Size intrinsicContentSize() const override;
    double firstBaselineOffsetFromTop() const override;
    double lastBaselineOffsetFromBottom() const override;
    std::string dumpAttributes() const override;

protected:
    friend class FieldEditor;
    // Selects the label's text between two byte indices (either order) in its field editor.
    void selectLabelText(size_t from, size_t to);
    // The field editor's calls while this field is edited. Subclasses extend them.
    // May the edit that turns the text into proposed happen? (the formatter vets it; it may
    // propose a replacement in *replacement).
    virtual bool editorShouldChange(const std::string &proposed, std::string *replacement);
    virtual void editorDidBeginEditing();
    // The editor's text changed (already copied into the field).
    virtual void editorDidChange(FieldEditor &editor);
    // A command; returns whether it was handled (the delegate first, then the field's default).
    virtual bool editorDoCommand(FieldEditor &editor, const std::string &command);
    virtual bool editorShouldEndEditing(FieldEditor &editor);
    virtual void editorDidEndEditing(TextMovement movement);
    // Whether the Return that just ended editing stays with the field instead of going on to the
    // window's default button (a token field ends its token with it).
    virtual bool editorKeepsReturn() { return false; }
    // Sets text and value from typed text (through the formatter).
    void takeTextFromEditor(const std::string &text);
    void post(const char *notification, TextMovement movement = TextMovement::Other);
    std::string text_;

private:
    std::optional<AttributedString> attributed_;
    std::shared_ptr<Formatter> formatter_;
    std::weak_ptr<TextFieldDelegate> delegate_;
};

// A field whose text is never shown (dumps print bullets); it cannot be copied from.
class SecureTextField : public TextField {
public:
    using TextField::TextField;
    static std::shared_ptr<SecureTextField> make(Rect frame = {}) { return std::make_shared<SecureTextField>(frame); }
    APPKIT_PROPERTY(bool, echosBullets, setEchosBullets, true)
public:
    std::string dumpAttributes() const override;
};

// The window's shared editor of the focused text field. Its next responder is the field.
class FieldEditor : public TextView {
public:
    FieldEditor();
    // The field being edited, or nullptr.
    std::shared_ptr<TextField> editedField() const { return field_.lock(); }
    // The window it edits in.
    std::shared_ptr<Window> editorWindow() const { return window_.lock(); }
    std::shared_ptr<Responder> nextResponder() const override;
    bool resignFirstResponder() override;
    void endEditing() override;
    // Ends the session with movement and starts a new one on the same field (Return, or Tab
    // with nowhere else to go).
    void endEditingAndStay(TextMovement movement);
    // Applies a formatter's proposed replacement text when it refuses the edit as typed.
    bool replaceCharacters(TextRange range, const std::string &text) override;
    // A secure field's text is never copied or cut.
    bool canPerformEditCommand(const std::string &command) const override;
    // Whether the last key this editor was given was a Return that ended editing which the field
    // leaves to the window's default button; reading it clears it.
    bool takeReturnForDefaultButton() { return std::exchange(returnForDefaultButton_, false); }
    // How far the edited field's line is scrolled to the left, in points, as it was last drawn:
    // kept while the caret moves within the part shown, so the text does not slide under a click.
    double lineScroll() const { return lineScroll_; }
    void setLineScroll(double scroll) { lineScroll_ = scroll; }

private:
    friend class Window;
    friend class TextField;
    // Starts editing field in window: the editor takes the field's text, all of it selected.
    void attach(const std::shared_ptr<TextField> &field, const std::shared_ptr<Window> &window);
    // Ends the session with movement (did-end-editing through the field) and detaches.
    bool finish(TextMovement movement, bool notify = true);
    bool askShouldChange(TextRange range, const std::string &replacement) override;
    void tellDidBeginEditing() override;
    void tellDidChange() override;
    void tellDidEndEditing() override {}
    // The field shows the editor's caret and selection: it is drawn again.
    void tellDidChangeSelection() override;
    bool askDoCommand(const std::string &command) override;
    bool performDefaultCommand(const std::string &command) override;
    // Clicks and drags are given by the field, whose drawn line they are measured on.
    size_t characterIndexForEvent(const Event &event) override;
    bool hidesWords() const override;
    // Moves focus to the next (or previous) key view of the field, ending editing with movement.
    void moveFocus(bool forward);

    std::weak_ptr<TextField> field_;
    std::weak_ptr<Window> window_;
    std::optional<std::string> pendingReplacement_;
    TextMovement pendingMovement_ = TextMovement::Other;
    double lineScroll_ = 0;
    bool finishing_ = false, bypassFormatter_ = false, returnForDefaultButton_ = false;
};

}  // namespace appkit
