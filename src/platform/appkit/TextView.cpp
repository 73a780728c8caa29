/*
 * Turns key events, menu actions and pastes into edits, selection changes and scrolling of an
 * attributed text. A key becomes a command name or, when textCommandForEvent returns an empty
 * string, typed text; commands go to the delegate first and then to performDefaultCommand. User
 * edits meet in applyEdit, which checks editability, asks the delegate, records undo and then
 * tells the listeners, whereas replaceStorage swaps the text from code and drops the undo history.
 * Selections and undo entries count UTF-16 units while the string is UTF-8, so offsets are
 * converted before bytes are touched.
 */
#include "platform/appkit/TextView.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "platform/appkit/Application.h"
#include "platform/appkit/CaretBlink.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextInput.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Text.h"

namespace appkit {

namespace {
constexpr const char *kBacktab = "\x19";
constexpr const char *kForwardDelete = "\xEF\x9C\xA8";  // U+F728
constexpr const char *kHome = "\xEF\x9C\xA9";           // U+F729
constexpr const char *kEnd = "\xEF\x9C\xAB";            // U+F72B
constexpr const char *kPageUp = "\xEF\x9C\xAC";         // U+F72C
constexpr const char *kPageDown = "\xEF\x9C\xAD";       // U+F72D

// The byte offset of the code point before byte offset at (0 at the start).
size_t previousCodePoint(const std::string &s, size_t at) {
    if (at == 0) return 0;
    // Steps back over continuation bytes (10xxxxxx) to a lead byte: in "aé" (61 C3 A9), offset 3
    // first lands on A9 and then gives 1.
    size_t i = at - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}
size_t nextCodePoint(const std::string &s, size_t at) {
    if (at >= s.size()) return s.size();
    // The mirror of previousCodePoint: it skips the rest of the current code point, so in "aé"
    // offset 1 gives 3. An offset at or past the end stays at the end.
    size_t i = at + 1;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    return i;
}

// Unlike deleteBackward, this removes only a selection and does nothing at a bare caret.
constexpr const char *kDelete = "delete:";

// The editing actions a text view performs for the responder chain.
constexpr const char *kEditActions[] = {TextCommand::Cut, TextCommand::Copy, TextCommand::Paste, TextCommand::SelectAll,
                                        TextCommand::Undo, TextCommand::Redo, kDelete};

// The main menu's item sending action (submenus searched), or nullptr.
std::shared_ptr<MenuItem> mainMenuItemWithAction(const Menu *menu, const std::string &action) {
    // The search is depth first, and an item without a submenu ends its branch here through the
    // null check.
    if (!menu) return nullptr;
    for (auto &item : menu->items()) {
        if (item->action().name == action) return item;
        if (auto found = mainMenuItemWithAction(item->submenu().get(), action)) return found;
    }
    return nullptr;
}
}  // namespace

// Every byte of a multi-byte UTF-8 character is at least 0x80, so all non-ASCII characters count
// as parts of words, punctuation among them. The parameter is unsigned because std::isalnum is
// undefined for negative values other than EOF.
bool isWordCharacterByte(unsigned char c) { return c >= 0x80 || std::isalnum(c) || c == '_'; }

// Each edit action is routed through doCommand, so a menu item gets the same delegate check and
// the same behaviour as the key for that command.
TextView::TextView(Rect frame) : View(frame) {
    for (const char *action : kEditActions)
        registerAction(action, [this, command = std::string(action)](Object *) { doCommand(command); });
}

// Maps a key to a command by testing the special cases before the general ones. An empty result
// means the characters are text to insert, so a key that must not be typed has to yield some
// command.
std::string textCommandForEvent(const Event &e) {
    const std::string &c = e.characters;
    unsigned mods = e.modifiers();
    if (c == Key::Return || c == Key::Enter) return TextCommand::InsertNewline;
    // This test has to precede the plain Tab test, which would otherwise take Ctrl-Tab as a move
    // to the next control. With Shift also held it falls through and becomes a backtab.
    if (c == Key::Tab && (mods & (Modifier::Command | Modifier::Control)) && !(mods & Modifier::Shift))
        return TextCommand::InsertTabIgnoringFieldEditor;
    if (c == Key::Tab) return (mods & Modifier::Shift) ? TextCommand::InsertBacktab : TextCommand::InsertTab;
    // This character already stands for a backward tab, so the Shift flag is not consulted.
    if (c == kBacktab) return TextCommand::InsertBacktab;
    if (c == Key::Escape) return TextCommand::CancelOperation;
    // Ctrl (or Alt) with an arrow or a deleting key works by words; with Home or End, on the whole text.
    if (mods & (Modifier::Command | Modifier::Option)) {
        const bool shift = (mods & Modifier::Shift) != 0;
        if (c == Key::LeftArrow) return shift ? TextCommand::MoveWordLeftAndModifySelection : TextCommand::MoveWordLeft;
        if (c == Key::RightArrow) return shift ? TextCommand::MoveWordRightAndModifySelection : TextCommand::MoveWordRight;
        if (c == Key::Delete) return TextCommand::DeleteWordBackward;
        if (c == kForwardDelete) return TextCommand::DeleteWordForward;
        if (c == kHome) return shift ? TextCommand::MoveToBeginningOfDocumentAndModifySelection : TextCommand::MoveToBeginningOfDocument;
        if (c == kEnd) return shift ? TextCommand::MoveToEndOfDocumentAndModifySelection : TextCommand::MoveToEndOfDocument;
    }
    if (c == Key::Delete) return TextCommand::DeleteBackward;
    if (c == kForwardDelete) return TextCommand::DeleteForward;
    // The moving keys: the command alone, and with Shift (extending the selection).
    static constexpr struct {
        // The page keys name the same command in both columns, so Shift does not make them extend
        // the selection.
        const char *key, *move, *extend;
    } kMoves[] = {
        {Key::LeftArrow, TextCommand::MoveLeft, TextCommand::MoveLeftAndModifySelection},
        {Key::RightArrow, TextCommand::MoveRight, TextCommand::MoveRightAndModifySelection},
        {Key::UpArrow, TextCommand::MoveUp, TextCommand::MoveUpAndModifySelection},
        {Key::DownArrow, TextCommand::MoveDown, TextCommand::MoveDownAndModifySelection},
        {kHome, TextCommand::MoveToBeginningOfLine, TextCommand::MoveToBeginningOfLineAndModifySelection},
        {kEnd, TextCommand::MoveToEndOfLine, TextCommand::MoveToEndOfLineAndModifySelection},
        {kPageUp, TextCommand::PageUp, TextCommand::PageUp},
        {kPageDown, TextCommand::PageDown, TextCommand::PageDown},
    };
    for (const auto &m : kMoves)
        if (c == m.key) return (mods & Modifier::Shift) ? m.extend : m.move;
    if (mods & Modifier::Command) {
        // With a modifier held, characters may not be the plain letter, so the unmodified form is
        // preferred when the event has one. Both cases are accepted, and for Z it is the Shift
        // flag, not the letter's case, that picks redo over undo.
        const std::string &k = e.charactersIgnoringModifiers.empty() ? c : e.charactersIgnoringModifiers;
        if (k == "a" || k == "A") return TextCommand::SelectAll;
        if (k == "c" || k == "C") return TextCommand::Copy;
        if (k == "x" || k == "X") return TextCommand::Cut;
        if (k == "v" || k == "V") return TextCommand::Paste;
        if (k == "z" || k == "Z") return (mods & Modifier::Shift) ? TextCommand::Redo : TextCommand::Undo;
    }
    // A non-empty name keeps an unclaimed shortcut from being inserted as text.
    // performDefaultCommand does not know it and returns false, so keyDown hands the event to
    // View. Option is left out of the mask, so characters composed with it are still typed.
    if (mods & (Modifier::Command | Modifier::Control)) return "noop:";
    return {};
}

std::shared_ptr<ScrollView> TextView::scrollableTextView(Rect frame) {
    auto scroll = ScrollView::make(frame);
    auto text = TextView::make({0, 0, frame.width(), frame.height()});
    // Only the width follows the scroll view, so the text rewraps when the pane is resized.
    text->setAutoresizingMask(Autoresizing::WidthSizable);
    scroll->setHasVerticalScroller(true);
    scroll->setDocumentView(text);
    return scroll;
}

// Counts UTF-16 units, not bytes or characters: "é" counts 1 and an emoji outside the basic plane
// counts 2.
size_t TextView::length() const { return foundation::text::utf16Length(storage_.string()); }

// The view's own font and colour override whatever typingExtras_ holds for them; only the other
// attributes come from setTypingAttributes.
TextAttributes TextView::typingAttributes() const {
    TextAttributes a = typingExtras_;
    a.font = font();
    a.foregroundColor = textColor();
    return a;
}

void TextView::setTypingAttributes(TextAttributes attributes) {
    if (typingExtras_ == attributes) return;
    typingExtras_ = std::move(attributes);
    // A field editor edits on behalf of a field, so that field is marked for redrawing as well as
    // the editor itself.
    if (auto *editor = dynamic_cast<FieldEditor *>(this))
        if (auto field = editor->editedField()) field->setNeedsDisplay(true);
    setNeedsDisplay(true);
}

// Bypasses isEditable and askShouldChange, which govern user edits, so code can fill a read-only
// view. The old selection is clamped to the new length before anyone is notified, so observers
// never see a range past the end.
void TextView::replaceStorage(const AttributedString &text) {
    storage_ = text;
    size_t len = length();
    selected_.location = std::min(selected_.location, len);
    selected_.length = std::min(selected_.length, len - selected_.location);
    // Code replaced the text: earlier edits no longer apply to it.
    undoStack_.clear();
    redoStack_.clear();
    typingRun_ = false;
    textChanged();
    propertyDidChange("string");
}

namespace {

// What plain text set or first typed into view takes: the typing attributes without the view's
// own colour, which the drawing gives every run that has none; so the text follows a later
// setTextColor (a script greyed out with its disabled editor is drawn dark again once enabled).
TextAttributes plainTextAttributes(const TextView &view) {
    TextAttributes attributes = view.typingAttributes();
    attributes.foregroundColor.reset();
    return attributes;
}

}  // namespace

void TextView::setString(const std::string &text) {
    replaceStorage(AttributedString(text, plainTextAttributes(*this)));
    // The caret goes to the end of the new text, replacing the clamped selection that
    // replaceStorage left.
    selected_ = {length(), 0};
    propertyDidChange("selectedRange");
}

void TextView::setAttributedString(const AttributedString &text) {
    replaceStorage(text);
    selected_ = {length(), 0};
    propertyDidChange("selectedRange");
}

bool TextView::insertText(const std::string &text) { return replaceCharacters(selected_, text); }

bool TextView::replaceCharacters(TextRange range, const std::string &text) { return applyEdit(range, text, true); }

// The common path of typing, pasting, deleting, undo and redo. It returns false with the text
// untouched when the view is read-only or the delegate refuses. Undo and redo pass recordUndo as
// false, since replay moves the entries between the stacks itself.
bool TextView::applyEdit(TextRange range, const std::string &text, bool recordUndo) {
    if (!isEditable()) return false;
    size_t len = length();
    // An oversized range is cut to the text rather than refused: with length 5, {3, 10} becomes
    // {3, 2}. The delegate is asked about the clamped range.
    range.location = std::min(range.location, len);
    range.length = std::min(range.length, len - range.location);
    if (!askShouldChange(range, text)) return false;
    const std::string &s = storage_.string();
    size_t from = foundation::text::utf8OffsetForUTF16(s, range.location);
    size_t to = foundation::text::utf8OffsetForUTF16(s, range.end());
    // The edit is made on a copy, because s still refers to the old text and the removed
    // characters are read from it below.
    AttributedString next = storage_;
    // Empty storage has no run whose attributes the new text could take, so it is built afresh
    // from the typing attributes.
    if (next.empty()) {
        next = AttributedString(text, plainTextAttributes(*this));
    } else {
        next.replaceCharacters({from, to - from}, text);
    }
    // The delegate hears of the start once per editing session, at the first edit that was allowed
    // and before the text changes. endEditing clears the flag.
    if (!editing_) {
        editing_ = true;
        tellDidBeginEditing();
    }
    if (recordUndo && allowsUndo()) {
        std::string removed = s.substr(from, to - from);
        // Only a pure insertion of one UTF-16 unit other than a line break counts as typing.
        // Deletions, replacements, newlines and characters that need a surrogate pair each get
        // their own undo step.
        bool typing = removed.empty() && !text.empty() && text != "\n" && foundation::text::utf16Length(text) == 1;
        auto &last = undoStack_;
        // A keystroke joins the last step only if it continues exactly where that step's text
        // ends. After "a" typed at 3, a "b" at 4 satisfies 3 + 1 == 4 and the step becomes "ab",
        // so one undo removes both.
        if (typing && typingRun_ && !last.empty() &&
            last.back().location + foundation::text::utf16Length(last.back().inserted) == range.location) {
            last.back().inserted += text;
        } else {
            // The selection is stored as it was before the edit, so undo can bring it back; a
            // merged run keeps the one from before its first character. Beyond 100 steps the
            // oldest is dropped.
            last.push_back({range.location, std::move(removed), text, selected_});
            if (last.size() > 100) last.erase(last.begin());
        }
        typingRun_ = typing;
        // A fresh edit makes the undone steps inapplicable, since their locations refer to text
        // that has now changed.
        redoStack_.clear();
    }
    // Text, caret and anchor are all updated before observers and the delegate are told, so a
    // callback reads the finished edit. selected_ is written directly because setSelectedRange
    // would clear typingRun_ and split each typed character into its own undo step.
    storage_ = std::move(next);
    selected_ = {range.location + foundation::text::utf16Length(text), 0};
    anchor_ = selected_.location;
    restartCaretBlink();
    textChanged();
    propertyDidChange("string");
    propertyDidChange("selectedRange");
    tellDidChangeSelection();
    tellDidChange();
    return true;
}

void TextView::keyDown(const Event &event) {
    std::string command = textCommandForEvent(event);
    if (!command.empty()) {
        // A command that neither the delegate nor the view carries out goes on to View, which is
        // how a read-only view passes Return along.
        if (!doCommand(command)) View::keyDown(event);
        return;
    }
    if (!isEditable()) {
        View::keyDown(event);
        return;
    }
    insertText(event.characters);
    scrollRangeToVisible(selected_);
}

bool TextView::doCommand(const std::string &command) {
    // Holds a strong reference for the whole call, since the delegate's handler may release the
    // last other owner of this view.
    auto keep = sharedAs<TextView>();
    if (askDoCommand(command)) return true;
    return performDefaultCommand(command);
}

// Returns true when the command was dealt with, even if nothing changed, and false to let the
// caller pass the event on. Field editors skip the layout-based block and use the later branches,
// where line and vertical moves go to the ends of the text.
bool TextView::performDefaultCommand(const std::string &command) {
    const std::string &s = storage_.string();
    auto caretBytes = [&] { return foundation::text::utf8OffsetForUTF16(s, selected_.location); };
    if (command == TextCommand::InsertNewline) return isEditable() && insertText("\n");
    // Tab moves on to the next control of the form (Shift-Tab back), as it does out of a field;
    // Ctrl-Tab puts a tab character where one is wanted.
    if (command == TextCommand::InsertTab || command == TextCommand::InsertBacktab) {
        // Left unhandled here, so in a field editor the key travels on through keyDown to View.
        if (isFieldEditor()) return false;
        auto w = window();
        if (!w) return false;
        return command == TextCommand::InsertTab ? w->selectNextKeyView() : w->selectPreviousKeyView();
    }
    if (command == TextCommand::InsertTabIgnoringFieldEditor) return isEditable() && !isFieldEditor() && insertText("\t");
    if (command == TextCommand::DeleteBackward || command == TextCommand::DeleteForward) {
        if (!isEditable()) return false;
        if (selected_.length > 0) return replaceCharacters(selected_, "");
        size_t at = caretBytes();
        size_t other = command == TextCommand::DeleteBackward ? previousCodePoint(s, at) : nextCodePoint(s, at);
        // At the very start or end there is nothing to delete, but the key still counts as
        // handled.
        if (other == at) return true;
        size_t a = foundation::text::utf16OffsetForUTF8(s, std::min(at, other));
        size_t b = foundation::text::utf16OffsetForUTF8(s, std::max(at, other));
        return replaceCharacters({a, b - a}, "");
    }
    // By words: from the caret over the gap, then over the word, to the word's start (backwards)
    // or end (forwards). A password has no words to show: its whole text is one.
    auto wordEdge = [&](bool forward) {
        // In "foo bar", going back from 7 gives 4, and going back from 4 crosses the space and
        // gives 0; going forward from 3 gives 7. When hidesWords holds, no character counts as a
        // word, so the first loop runs to the end of the text.
        size_t at = bytes(caretIndex());
        auto word = [&](size_t i) { return !hidesWords() && isWordCharacterByte(static_cast<unsigned char>(s[i])); };
        if (forward) {
            while (at < s.size() && !word(at)) at = nextCodePoint(s, at);
            while (at < s.size() && word(at)) at = nextCodePoint(s, at);
        } else {
            while (at > 0 && !word(previousCodePoint(s, at))) at = previousCodePoint(s, at);
            while (at > 0 && word(previousCodePoint(s, at))) at = previousCodePoint(s, at);
        }
        return foundation::text::utf16OffsetForUTF8(s, at);
    };
    if (command == TextCommand::MoveWordLeft || command == TextCommand::MoveWordRight) {
        const bool forward = command == TextCommand::MoveWordRight;
        // A selection collapses to its edge on the side of the move first, as with the arrow alone.
        if (selected_.length > 0) setSelectedRange({forward ? selected_.end() : selected_.location, 0});
        selectTo(wordEdge(forward), false);
        return true;
    }
    if (command == TextCommand::MoveWordLeftAndModifySelection || command == TextCommand::MoveWordRightAndModifySelection) {
        // wordEdge starts from the moving end of the selection, so repeated presses grow or shrink
        // it around the fixed anchor.
        selectTo(wordEdge(command == TextCommand::MoveWordRightAndModifySelection), true);
        return true;
    }
    if (command == TextCommand::DeleteWordBackward || command == TextCommand::DeleteWordForward) {
        if (!isEditable()) return false;
        if (selected_.length > 0) return replaceCharacters(selected_, "");
        // The selection is empty here, so its location is the caret. Deleting backwards in "foo
        // bar" from 7 finds edge 4 and removes {4, 3}.
        const size_t caret = selected_.location, edge = wordEdge(command == TextCommand::DeleteWordForward);
        if (edge == caret) return true;
        return replaceCharacters({std::min(caret, edge), caret > edge ? caret - edge : edge - caret}, "");
    }
    if (command == TextCommand::MoveToBeginningOfDocumentAndModifySelection) {
        selectTo(0, true);
        return true;
    }
    if (command == TextCommand::MoveToEndOfDocumentAndModifySelection) {
        selectTo(length(), true);
        return true;
    }
    bool fieldLike = isFieldEditor();
    if (command == TextCommand::Copy) return copy();
    if (command == TextCommand::Cut) return cut();
    if (command == TextCommand::Paste) return paste();
    if (command == TextCommand::Undo) return undo();
    if (command == TextCommand::Redo) return redo();
    if (command == kDelete) return isEditable() && selected_.length > 0 && replaceCharacters(selected_, "");
    // Moves only the caret end by one code point: with the anchor at 5 and the caret at 7, a step
    // left selects {5, 1}, and further steps cross the anchor to its other side.
    auto extendBy = [&](bool forward) {
        size_t caret = bytes(caretIndex());
        size_t next = forward ? nextCodePoint(s, caret) : previousCodePoint(s, caret);
        selectTo(foundation::text::utf16OffsetForUTF8(s, next), true);
        return true;
    };
    if (command == TextCommand::MoveLeftAndModifySelection) return extendBy(false);
    if (command == TextCommand::MoveRightAndModifySelection) return extendBy(true);
    if (!fieldLike) {
        size_t caret = caretIndex();
        if (command == TextCommand::MoveUp || command == TextCommand::MoveUpAndModifySelection)
            return moveVertically(-1, command == TextCommand::MoveUpAndModifySelection);
        if (command == TextCommand::MoveDown || command == TextCommand::MoveDownAndModifySelection)
            return moveVertically(+1, command == TextCommand::MoveDownAndModifySelection);
        if (command == TextCommand::PageUp || command == TextCommand::PageDown) {
            // A page is the visible height less 20 points, so some text stays in view, but never
            // under 20: a height of 300 moves 280, and a height of 30 moves 20 rather than 10.
            double page = std::max(20.0, visibleRect().height() - 20);
            return moveVertically(command == TextCommand::PageUp ? -1 : 1, false, page);
        }
        bool extend = command == TextCommand::MoveToBeginningOfLineAndModifySelection ||
                      command == TextCommand::MoveToEndOfLineAndModifySelection;
        if (command == TextCommand::MoveToBeginningOfLine || command == TextCommand::MoveToBeginningOfLineAndModifySelection) {
            // Line ends come from the layout, which works in byte offsets, so the caret is
            // converted on the way in and the result on the way out.
            selectTo(utf16(textLayout().lineStart(bytes(caret))), extend);
            return true;
        }
        if (command == TextCommand::MoveToEndOfLine || command == TextCommand::MoveToEndOfLineAndModifySelection) {
            selectTo(utf16(textLayout().lineEnd(bytes(caret))), extend);
            return true;
        }
    }
    // The line and vertical variants get here only in a field editor, since the block above has
    // returned for them in other views. Of the three, only the plain document move drops the
    // selection.
    if (command == TextCommand::MoveToBeginningOfDocument || command == TextCommand::MoveToBeginningOfLineAndModifySelection ||
        command == TextCommand::MoveUpAndModifySelection) {
        selectTo(0, command != TextCommand::MoveToBeginningOfDocument);
        return true;
    }
    if (command == TextCommand::MoveToEndOfDocument || command == TextCommand::MoveToEndOfLineAndModifySelection ||
        command == TextCommand::MoveDownAndModifySelection) {
        selectTo(length(), command != TextCommand::MoveToEndOfDocument);
        return true;
    }
    if (command == TextCommand::MoveLeft) {
        // With text selected, the arrow collapses the selection to its near edge and moves no
        // further; MoveRight does the same at the other edge.
        size_t at = selected_.length ? foundation::text::utf8OffsetForUTF16(s, selected_.location) : previousCodePoint(s, caretBytes());
        setSelectedRange({foundation::text::utf16OffsetForUTF8(s, at), 0});
        return true;
    }
    if (command == TextCommand::MoveRight) {
        size_t at = selected_.length ? foundation::text::utf8OffsetForUTF16(s, selected_.end()) : nextCodePoint(s, caretBytes());
        setSelectedRange({foundation::text::utf16OffsetForUTF8(s, at), 0});
        return true;
    }
    // Only a field editor reaches these two branches, where the start and end of the line are
    // taken as those of the whole text.
    if (command == TextCommand::MoveToBeginningOfLine || command == TextCommand::MoveUp) {
        setSelectedRange({0, 0});
        return true;
    }
    if (command == TextCommand::MoveToEndOfLine || command == TextCommand::MoveDown) {
        setSelectedRange({length(), 0});
        return true;
    }
    if (command == TextCommand::SelectAll) {
        selectAll();
        return true;
    }
    return false;
}

// Clamps the range, then resets the anchor, typing run and caret blink even when the range is
// unchanged: clicking at the current caret must still end the undo run. Redrawing and
// notifications are skipped in that case. A caller that needs the anchor at the far end sets it
// afterwards, as selectTo does.
void TextView::setSelectedRange(TextRange range) {
    size_t len = length();
    range.location = std::min(range.location, len);
    range.length = std::min(range.length, len - range.location);
    anchor_ = range.location;
    typingRun_ = false;
    restartCaretBlink();
    if (range == selected_) return;
    selected_ = range;
    setNeedsDisplay();
    propertyDidChange("selectedRange");
    // Selected text is offered for a middle click, unless it may not be copied (a password).
    if (selected_.length > 0 && canPerformEditCommand(TextCommand::Copy)) {
        size_t from = bytes(selected_.location), to = bytes(selected_.end());
        auto board = Pasteboard::selection();
        board->clearContents();
        board->setString(storage_.string().substr(from, to - from));
    }
    tellDidChangeSelection();
}

// Inserts at the event's position instead of over the selection, and leaves the general pasteboard
// alone because the caller supplies the text.
bool TextView::pasteAt(const Event &event, std::string text) {
    if (!isEditable() || text.empty()) return false;
    std::string pasted = std::move(text);
    if (isFieldEditor()) std::replace(pasted.begin(), pasted.end(), '\n', ' ');
    const size_t index = std::min(characterIndexForEvent(event), length());
    // Cleared before and after the edit: a single pasted character looks like typing to applyEdit
    // and would otherwise merge with its neighbours into one undo step.
    typingRun_ = false;
    // The caret goes to the point clicked without offering the (empty) selection.
    selected_ = {index, 0};
    anchor_ = index;
    bool done = replaceCharacters(selected_, pasted);
    typingRun_ = false;
    if (done) scrollRangeToVisible(selected_);
    setNeedsDisplay();
    return done;
}

// The request is recorded and announced even when there is no enclosing scroll view. For a
// non-empty range the caret rectangles at both ends are joined, and the negative inset adds a 2
// point margin.
void TextView::scrollRangeToVisible(TextRange range) {
    lastScrolled_ = range;
    ++scrollRequests_;
    if (enclosingScrollView()) {
        Rect caret = caretRectForCharacter(range.location);
        if (range.length > 0) caret = caret.unionWith(caretRectForCharacter(range.end()));
        scrollRectToVisible(caret.insetBy(-2, -2));
    }
    propertyDidChange("scrollRangeToVisible");
}

void TextView::endEditing() {
    if (!editing_) return;
    // Cleared before the delegate is told, so a nested call from its handler returns at once and
    // the end is reported only once.
    editing_ = false;
    tellDidEndEditing();
}

bool TextView::resignFirstResponder() {
    // Marked text is dealt with first, while the editing session is still open.
    unmarkText(*this);
    endEditing();
    return true;
}

// The caret is the end of the selection away from the anchor. For {2, 3} it is 5 when the anchor
// is 2, and 2 when the anchor is 5.
size_t TextView::caretIndex() const { return selected_.location == anchor_ ? selected_.end() : selected_.location; }

size_t TextView::utf16(size_t byteOffset) const { return foundation::text::utf16OffsetForUTF8(storage_.string(), byteOffset); }
size_t TextView::bytes(size_t utf16Offset) const { return foundation::text::utf8OffsetForUTF16(storage_.string(), utf16Offset); }

void TextView::selectTo(size_t index, bool extend) {
    // When extending, the old anchor stays and the selection spans from it to index: anchor 5 and
    // index 2 give {2, 3}. Otherwise the anchor moves to index and the range is empty.
    size_t anchor = extend ? anchor_ : index;
    index = std::min(index, length());
    setSelectedRange({std::min(anchor, index), anchor > index ? anchor - index : index - anchor});
    // setSelectedRange has put the anchor at the lower end, so it is restored here; without this a
    // leftward selection would forget its fixed end. Scrolling then follows the moving end only.
    anchor_ = anchor;
    scrollRangeToVisible({index, 0});
}

bool TextView::copy() {
    // An empty selection returns before the pasteboard is cleared, so earlier copied text
    // survives.
    if (selected_.length == 0) return false;
    size_t from = bytes(selected_.location), to = bytes(selected_.end());
    auto board = Pasteboard::general();
    board->clearContents();
    return board->setString(storage_.string().substr(from, to - from));
}

bool TextView::cut() {
    // Nothing is deleted unless the copy succeeded, so a failure cannot lose the text.
    if (!isEditable() || !copy()) return false;
    return replaceCharacters(selected_, "");
}

bool TextView::paste() {
    if (!isEditable()) return false;
    auto text = Pasteboard::general()->stringForType(kPasteboardTypeString);
    if (!text) return false;
    // A field editor holds one line: pasted line breaks become spaces.
    std::string pasted = *text;
    if (isFieldEditor()) std::replace(pasted.begin(), pasted.end(), '\n', ' ');
    // As in pasteAt, this keeps a one-character paste out of the surrounding typing run.
    typingRun_ = false;
    bool done = replaceCharacters(selected_, pasted);
    typingRun_ = false;
    if (done) scrollRangeToVisible(selected_);
    return done;
}

// Answers whether a command would have an effect now. The edit menu uses it to enable items, and
// setSelectedRange uses the Copy answer to decide whether to offer the selection. Commands not
// listed give false.
bool TextView::canPerformEditCommand(const std::string &command) const {
    if (command == TextCommand::Copy) return selected_.length > 0;
    if (command == TextCommand::Cut || command == kDelete) return isEditable() && selected_.length > 0;
    if (command == TextCommand::Paste)
        return isEditable() && Pasteboard::general()->stringForType(kPasteboardTypeString).has_value();
    if (command == TextCommand::SelectAll) return isSelectable() && length() > 0;
    if (command == TextCommand::Undo) return isEditable() && allowsUndo() && canUndo();
    if (command == TextCommand::Redo) return isEditable() && allowsUndo() && canRedo();
    return false;
}

std::shared_ptr<Menu> TextView::menuForEvent(const Event &event) {
    // A menu supplied through View takes precedence over the standard one, and a view that can be
    // neither selected nor edited gets none.
    if (auto own = View::menuForEvent(event)) return own;
    if (!isSelectable() && !isEditable()) return nullptr;
    return standardEditMenu();
}

std::shared_ptr<Menu> TextView::standardEditMenu() {
    struct Entry {
        const char *action, *title, *key;
    };
    // An entry with a null action stands for a separator.
    static constexpr Entry kEntries[] = {{TextCommand::Undo, "Undo", "z"}, {nullptr, nullptr, nullptr},
                                         {TextCommand::Cut, "Cut", "x"},   {TextCommand::Copy, "Copy", "c"},
                                         {TextCommand::Paste, "Paste", "v"}, {nullptr, nullptr, nullptr},
                                         {TextCommand::SelectAll, "Select All", "a"}};
    auto menu = Menu::make();
    // Each item's state is set once below from canPerformEditCommand, so the menu must not work it
    // out for itself.
    menu->setAutoenablesItems(false);
    auto main = Application::shared().mainMenu();
    // The items hold the view weakly, so an open menu does not keep it alive.
    std::weak_ptr<Responder> self = sharedAs<Responder>();
    for (const Entry &e : kEntries) {
        if (!e.action) {
            menu->addItem(MenuItem::separator());
            continue;
        }
        // The main menu's title (in the user's language) and key for the same command.
        auto shown = mainMenuItemWithAction(main.get(), e.action);
        auto item = MenuItem::make(shown ? shown->title() : e.title, Action(e.action), shown ? shown->keyEquivalent() : e.key);
        if (shown) item->setKeyEquivalentModifierMask(shown->keyEquivalentModifierMask());
        item->setTarget(self);
        item->setEnabled(canPerformEditCommand(e.action));
        menu->addItem(item);
    }
    return menu;
}

bool TextView::undo() { return replay(undoStack_, redoStack_, true); }
bool TextView::redo() { return replay(redoStack_, undoStack_, false); }

bool TextView::replay(std::vector<Edit> &from, std::vector<Edit> &to, bool backwards) {
    if (!allowsUndo() || from.empty() || !isEditable()) return false;
    // Copied, because the entry is popped from its stack before it is pushed onto the other and
    // its selection is read.
    Edit e = from.back();
    // Undo replaces the inserted text with the removed text, and redo does the reverse. For "ab"
    // typed at 3, undo replaces {3, 2} with nothing and redo replaces {3, 0} with "ab".
    const std::string &now = backwards ? e.inserted : e.removed, &then = backwards ? e.removed : e.inserted;
    // If the delegate refuses, the entry stays on its stack and can be tried again.
    if (!applyEdit({e.location, foundation::text::utf16Length(now)}, then, false)) return false;
    from.pop_back();
    to.push_back(e);
    typingRun_ = false;
    // Only undo restores the earlier selection; after redo the caret stays behind the reinserted
    // text, where applyEdit put it.
    if (backwards) setSelectedRange(e.selectionBefore);
    scrollRangeToVisible(selected_);
    return true;
}

bool TextView::askShouldChange(TextRange range, const std::string &replacement) {
    auto d = delegate();
    // Without a delegate every change is allowed, whereas askDoCommand without one reports the
    // command as not handled, so the default runs.
    return !d || d->shouldChangeTextInRange(*this, range, replacement);
}
void TextView::tellDidBeginEditing() {
    if (auto d = delegate()) d->textDidBeginEditing(*this);
}
void TextView::tellDidChange() {
    if (auto d = delegate()) d->textDidChange(*this);
}
void TextView::tellDidEndEditing() {
    if (auto d = delegate()) d->textDidEndEditing(*this);
}
void TextView::tellDidChangeSelection() {
    if (auto d = delegate()) d->textViewDidChangeSelection(*this);
}
bool TextView::askDoCommand(const std::string &command) {
    auto d = delegate();
    return d && d->doCommandBySelector(*this, command);
}

std::string TextView::dumpAttributes() const {
    std::string text = storage_.string();
    // Cuts at a code point boundary so the dump stays valid UTF-8: at most 40 bytes are kept, and
    // 39 if a two-byte character begins at byte 39.
    if (text.size() > 40) text = text.substr(0, previousCodePoint(text, 41)) + "...";
    std::string s = "string=\"" + text + "\"";
    if (!isEditable()) s += " editable=0";
    return s;
}

}  // namespace appkit
