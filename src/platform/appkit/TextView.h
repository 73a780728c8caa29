#pragma once
// Multi-line text views and the commands that key presses become.
//
// Ranges: AttributedString ranges (textStorage) count UTF-8 bytes, as everywhere in the toolkit.
// The ranges of a text view's selection, insertText, shouldChangeText and scrollRangeToVisible count
// UTF-16 units, as the platform's text system does, so lengths that code compares with a
// UTF-16 limit (foundation::utf16Length) line up with what the user selected.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/AttributedString.h"
#include "platform/appkit/TextLayout.h"
#include "platform/appkit/View.h"

namespace appkit {

class TextView;

// Text movements that end an editing session.
enum class TextMovement { Other = 0, Return = 0x10, Tab = 0x11, Backtab = 0x12, Cancel = 0x17 };

// Commands of key presses (the names the delegate's doCommandBySelector receives).
namespace TextCommand {
inline constexpr const char *InsertNewline = "insertNewline:";
inline constexpr const char *InsertTab = "insertTab:";
inline constexpr const char *InsertBacktab = "insertBacktab:";
inline constexpr const char *InsertTabIgnoringFieldEditor = "insertTabIgnoringFieldEditor:";
inline constexpr const char *CancelOperation = "cancelOperation:";
inline constexpr const char *DeleteBackward = "deleteBackward:";
inline constexpr const char *DeleteForward = "deleteForward:";
inline constexpr const char *MoveLeft = "moveLeft:";
inline constexpr const char *MoveRight = "moveRight:";
inline constexpr const char *MoveUp = "moveUp:";
inline constexpr const char *MoveDown = "moveDown:";
inline constexpr const char *MoveToBeginningOfLine = "moveToBeginningOfLine:";
inline constexpr const char *MoveToEndOfLine = "moveToEndOfLine:";
inline constexpr const char *SelectAll = "selectAll:";
inline constexpr const char *MoveLeftAndModifySelection = "moveLeftAndModifySelection:";
inline constexpr const char *MoveRightAndModifySelection = "moveRightAndModifySelection:";
inline constexpr const char *MoveUpAndModifySelection = "moveUpAndModifySelection:";
inline constexpr const char *MoveDownAndModifySelection = "moveDownAndModifySelection:";
inline constexpr const char *MoveToBeginningOfLineAndModifySelection = "moveToBeginningOfLineAndModifySelection:";
inline constexpr const char *MoveToEndOfLineAndModifySelection = "moveToEndOfLineAndModifySelection:";
inline constexpr const char *MoveToBeginningOfDocument = "moveToBeginningOfDocument:";
inline constexpr const char *MoveToEndOfDocument = "moveToEndOfDocument:";
inline constexpr const char *MoveToBeginningOfDocumentAndModifySelection = "moveToBeginningOfDocumentAndModifySelection:";
inline constexpr const char *MoveToEndOfDocumentAndModifySelection = "moveToEndOfDocumentAndModifySelection:";
inline constexpr const char *MoveWordLeft = "moveWordLeft:";
inline constexpr const char *MoveWordRight = "moveWordRight:";
inline constexpr const char *MoveWordLeftAndModifySelection = "moveWordLeftAndModifySelection:";
inline constexpr const char *MoveWordRightAndModifySelection = "moveWordRightAndModifySelection:";
inline constexpr const char *DeleteWordBackward = "deleteWordBackward:";
inline constexpr const char *DeleteWordForward = "deleteWordForward:";
inline constexpr const char *PageUp = "pageUp:";
inline constexpr const char *PageDown = "pageDown:";
inline constexpr const char *Copy = "copy:";
inline constexpr const char *Cut = "cut:";
inline constexpr const char *Paste = "paste:";
inline constexpr const char *Undo = "undo:";
inline constexpr const char *Redo = "redo:";
}  // namespace TextCommand

// The command a key event stands for ("insertNewline:" for Return ...), or empty for text to insert.
std::string textCommandForEvent(const Event &event);

// Every method is optional.
class TextViewDelegate {
public:
    virtual ~TextViewDelegate() = default;
    // Asked before typed or inserted text replaces range (UTF-16 units); false refuses the change.
    virtual bool shouldChangeTextInRange(TextView &textView, TextRange range, const std::string &replacement) { return true; }
    virtual void textDidBeginEditing(TextView &textView) {}
    virtual void textDidChange(TextView &textView) {}
    virtual void textDidEndEditing(TextView &textView) {}
    // A command from a key press; true when the delegate handled it (the default is skipped).
    virtual bool doCommandBySelector(TextView &textView, const std::string &command) { return false; }
    virtual void textViewDidChangeSelection(TextView &textView) {}
    // A click on a link of the text; true when the delegate handled it (else the link opener runs).
    virtual bool clickedOnLink(TextView &textView, const std::string &link) { return false; }
};

class TextView : public View {
public:
    // The view performs the standard editing actions ("cut:", "copy:", "paste:", "selectAll:",
    // "undo:", "redo:", "delete:") sent along the responder chain, as the main menu's Edit items send them.
    explicit TextView(Rect frame = {});
    static std::shared_ptr<TextView> make(Rect frame = {}) { return std::make_shared<TextView>(frame); }
    // A text view inside a scroll view, as the framework's scrollable text view (the scroll view
    // is returned; its document view is the text view).
    static std::shared_ptr<ScrollView> scrollableTextView(Rect frame = {});

    // --- Content
    const std::string &string() const { return storage_.string(); }
    // Replaces the text (no delegate calls, as for programmatic changes); the selection goes to
    // the end. Subclasses may override it (to restyle or vet what code sets).
    virtual void setString(const std::string &text);
    // The text with its attributes (byte ranges).
    const AttributedString &textStorage() const { return storage_; }
    void setAttributedString(const AttributedString &text);
    // UTF-16 length of the text.
    size_t length() const;

    // --- Editing (user input path: asks shouldChangeText, reports did-begin once and did-change)
    // Replaces the selection with text and puts the caret after it; false when refused.
    bool insertText(const std::string &text);
    // Replaces range (UTF-16) with text through the user-input path; false when refused or not editable.
    virtual bool replaceCharacters(TextRange range, const std::string &text);
    // Sends a key event: commands (Return, Tab, Delete, arrows) go through doCommand, text is inserted.
    void keyDown(const Event &event) override;
    // Runs a command: the delegate may handle it, else the view's default for it. Returns whether
    // something handled it.
    virtual bool doCommand(const std::string &command);
    // Ends the editing session (did-end-editing when one began).
    virtual void endEditing();
    bool isEditingSessionActive() const { return editing_; }

    // --- Selection (UTF-16 units)
    TextRange selectedRange() const { return selected_; }
    void setSelectedRange(TextRange range);
    void selectAll() { setSelectedRange({0, length()}); }
    // Records the range that should be shown (headless: no scrolling happens).
    void scrollRangeToVisible(TextRange range);
    const std::optional<TextRange> &lastScrolledRange() const { return lastScrolled_; }
    int scrollRequestCount() const { return scrollRequests_; }

    // --- Pasteboard and undo (the general pasteboard: the CLIPBOARD selection on a display)
    // Copies the selection as plain text; false when nothing is selected.
    bool copy();
    // Copies, then deletes the selection through the user-input path.
    bool cut();
    // Replaces the selection with the pasteboard's text through the user-input path.
    bool paste();
    // A middle click at event: text (the selection pasteboard's, read before the click focused
    // the view) goes in at the point clicked (an editable view only); false when nothing was pasted.
    bool pasteAt(const Event &event, std::string text);
    // Undoes (redoes) the last edit: typing in one run counts as one edit. Only with allowsUndo.
    bool undo();
    bool redo();
    bool canUndo() const { return !undoStack_.empty(); }
    bool canRedo() const { return !redoStack_.empty(); }
    // Whether the editing command (copy:, cut:, paste:, selectAll:, undo:, redo:, delete:) would do
    // something now: what a menu offering it shows as enabled.
    virtual bool canPerformEditCommand(const std::string &command) const;
    // The context menu: the view's own menu when set, else the standard editing menu (Undo, Cut,
    // Copy, Paste, Select All), titled and keyed as the main menu's items of the same actions.
    std::shared_ptr<Menu> menuForEvent(const Event &event) override;
    // The standard editing menu for this view, its items targeted at it.
    std::shared_ptr<Menu> standardEditMenu();

    // --- Layout, drawing and pointer (view coordinates; the view is flipped)
    bool isFlipped() const override { return true; }
    void setFrame(const Rect &frame) override;
    void drawRect(const Rect &dirtyRect) override;
    void mouseDown(const Event &event) override;
    void mouseDragged(const Event &event) override;
    // The character index (UTF-16) nearest to point.
    size_t characterIndexForPoint(Point point);
    // The link of the character under point (a run with a link attribute), if any. A click on
    // one in a text view that is not editable opens it: the delegate's clickedOnLink, else the
    // link opener the application set (its browser); the pointer shows a pointing hand there.
    std::optional<std::string> linkAtPoint(Point point);
    static void setLinkOpener(std::function<void(const std::string &)> opener);
    static void openLink(const std::string &link);
    // The caret rect before the character at index (UTF-16).
    Rect caretRectForCharacter(size_t index);
    // The laid-out text (kept up to date with the text, the font and the width).
    TextLayout &textLayout();
    // Where the text's top-left sits in the view (the container inset plus line padding).
    Point textOrigin() const;
    // Grows or shrinks the height to the text's (at least the enclosing clip view's height).
    void sizeToFitText();

    // --- Text container: the area the text is laid out in. While its width tracks the view, it
    // is the view's width less the horizontal inset; otherwise containerSize() holds (a width of
    // kUnlimitedContainerSize or more never wraps).
    static constexpr double kUnlimitedContainerSize = 1e7;
    Size containerSize() const;
    void setContainerSize(Size size);
    bool widthTracksTextView() const { return widthTracksTextView_; }
    void setWidthTracksTextView(bool tracks);
    // The height the text needs at the container's width (TextMetrics' height of the attributed
    // text: its runs' fonts and its paragraphs' spacing; one line's height for empty text) and its
    // width: the area the text uses, from the container's origin.
    Rect usedRect();

    // --- Typing attributes: what typed text takes, the view's font and colour with what was set
    // below (kern, paragraph style ...). A field editor starts each field it edits with none and
    // draws the edited line with their kern (a secure field's bullets spaced out too).
    TextAttributes typingAttributes() const;
    // Sets what typed text takes besides the font and colour; the view and the field it edits
    // are drawn again.
    void setTypingAttributes(TextAttributes attributes);

    std::shared_ptr<TextViewDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<TextViewDelegate> delegate) { delegate_ = std::move(delegate); }

    APPKIT_PROPERTY_EX(bool, editable_, isEditable, setEditable, "editable", true)
    APPKIT_PROPERTY_EX(bool, selectable_, isSelectable, setSelectable, "selectable", true)
    APPKIT_PROPERTY_EX(bool, richText_, isRichText, setRichText, "richText", true)
    APPKIT_PROPERTY_EX(bool, fieldEditor_, isFieldEditor, setFieldEditor, "fieldEditor", false)
    APPKIT_PROPERTY(std::optional<Font>, font, setFont)
    APPKIT_PROPERTY(std::optional<Color>, textColor, setTextColor)
    APPKIT_PROPERTY(Color, backgroundColor, setBackgroundColor, Color::textBackgroundColor())
    APPKIT_PROPERTY(bool, drawsBackground, setDrawsBackground, true)
    APPKIT_PROPERTY(Size, textContainerInset, setTextContainerInset)
    APPKIT_PROPERTY(TextAlignment, alignment, setAlignment, TextAlignment::Natural)
    APPKIT_PROPERTY(bool, allowsUndo, setAllowsUndo, true)
    APPKIT_PROPERTY_EX(bool, verticallyResizable_, isVerticallyResizable, setVerticallyResizable, "verticallyResizable", true)
    APPKIT_PROPERTY_EX(bool, horizontallyResizable_, isHorizontallyResizable, setHorizontallyResizable, "horizontallyResizable", false)
    APPKIT_PROPERTY(Size, minSize, setMinSize)
    APPKIT_PROPERTY(Size, maxSize, setMaxSize, Size{1e7, 1e7})
    APPKIT_PROPERTY_EX(bool, automaticQuoteSubstitution_, isAutomaticQuoteSubstitutionEnabled, setAutomaticQuoteSubstitutionEnabled, "automaticQuoteSubstitutionEnabled", true)
    APPKIT_PROPERTY_EX(bool, automaticDashSubstitution_, isAutomaticDashSubstitutionEnabled, setAutomaticDashSubstitutionEnabled, "automaticDashSubstitutionEnabled", true)
    APPKIT_PROPERTY_EX(bool, automaticTextReplacement_, isAutomaticTextReplacementEnabled, setAutomaticTextReplacementEnabled, "automaticTextReplacementEnabled", true)
    APPKIT_PROPERTY_EX(bool, automaticSpellingCorrection_, isAutomaticSpellingCorrectionEnabled, setAutomaticSpellingCorrectionEnabled, "automaticSpellingCorrectionEnabled", false)
    APPKIT_PROPERTY_EX(bool, continuousSpellChecking_, isContinuousSpellCheckingEnabled, setContinuousSpellCheckingEnabled, "continuousSpellCheckingEnabled", false)
    APPKIT_PROPERTY_EX(bool, automaticLinkDetection_, isAutomaticLinkDetectionEnabled, setAutomaticLinkDetectionEnabled, "automaticLinkDetectionEnabled", false)
    APPKIT_PROPERTY(bool, usesFindBar, setUsesFindBar, false)
    APPKIT_PROPERTY(bool, importsGraphics, setImportsGraphics, false)
public:
    bool acceptsFirstResponder() const override { return isSelectable() || isEditable(); }
    bool resignFirstResponder() override;
    std::string dumpAttributes() const override;

protected:
    // Tells the delegate (or, for a field editor, the edited field). Subclasses redirect these.
    virtual bool askShouldChange(TextRange range, const std::string &replacement);
    virtual void tellDidBeginEditing();
    virtual void tellDidChange();
    virtual void tellDidEndEditing();
    virtual bool askDoCommand(const std::string &command);
    // The selection (or the caret) moved, by the user or by code.
    virtual void tellDidChangeSelection();
    // The default of a command the delegate did not handle.
    virtual bool performDefaultCommand(const std::string &command);
    // Replaces the text without delegate calls (keeps the selection inside the text).
    void replaceStorage(const AttributedString &text);
    // The character a mouse event points at (UTF-16 index); a field editor measures on its field.
    virtual size_t characterIndexForEvent(const Event &event);
    // Whether the text shows no words (a password's bullets): a double click selects it whole,
    // moving by words goes to its ends.
    virtual bool hidesWords() const { return false; }

private:
    struct Edit {
        size_t location = 0;  // UTF-16
        std::string removed, inserted;
        TextRange selectionBefore;
    };
    bool applyEdit(TextRange range, const std::string &text, bool recordUndo);
    // Applies the last edit of from backwards (undo) or forwards (redo) and moves it to to.
    bool replay(std::vector<Edit> &from, std::vector<Edit> &to, bool backwards);
    void textChanged();
    // The selection extended (or moved when extend is false) to index, from the anchor.
    void selectTo(size_t index, bool extend);
    bool moveVertically(int direction, bool extend, double distance = 0);
    // The end of the selection away from the anchor, where the caret moves from (UTF-16).
    size_t caretIndex() const;
    size_t utf16(size_t byteOffset) const;
    size_t bytes(size_t utf16Offset) const;

    AttributedString storage_;
    TextRange selected_;
    size_t anchor_ = 0;
    std::unique_ptr<TextLayout> layout_;
    bool layoutStale_ = true;
    // What the layout was made with: a change lays the text out again.
    std::optional<Font> laidOutFont_;
    std::optional<Color> laidOutColor_;
    TextAlignment laidOutAlignment_ = TextAlignment::Natural;
    std::vector<Edit> undoStack_, redoStack_;
    bool typingRun_ = false;
    std::optional<TextRange> lastScrolled_;
    int scrollRequests_ = 0;
    bool editing_ = false;
    std::weak_ptr<TextViewDelegate> delegate_;
    TextAttributes typingExtras_;
    Size containerSize_{kUnlimitedContainerSize, kUnlimitedContainerSize};
    bool widthTracksTextView_ = true;
    // The wrapping width the container gives the layout (0: no wrapping).
    double layoutWidth() const;
};

}  // namespace appkit
