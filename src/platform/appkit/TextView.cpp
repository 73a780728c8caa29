#include "platform/appkit/TextView.h"

#include <algorithm>

#include "platform/appkit/ContainerViews.h"
#include "platform/foundation/Text.h"

namespace appkit {

namespace {
constexpr const char *kBacktab = "\x19";
constexpr const char *kForwardDelete = "\xEF\x9C\xA8";  // U+F728
constexpr const char *kHome = "\xEF\x9C\xA9";           // U+F729
constexpr const char *kEnd = "\xEF\x9C\xAB";            // U+F72B

// The byte offset of the code point before byte offset at (0 at the start).
size_t previousCodePoint(const std::string &s, size_t at) {
    if (at == 0) return 0;
    size_t i = at - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}
size_t nextCodePoint(const std::string &s, size_t at) {
    if (at >= s.size()) return s.size();
    size_t i = at + 1;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    return i;
}
}  // namespace

std::string textCommandForEvent(const Event &e) {
    const std::string &c = e.characters;
    unsigned mods = e.modifiers();
    if (c == Key::Return || c == Key::Enter) return TextCommand::InsertNewline;
    if (c == Key::Tab) return (mods & Modifier::Shift) ? TextCommand::InsertBacktab : TextCommand::InsertTab;
    if (c == kBacktab) return TextCommand::InsertBacktab;
    if (c == Key::Escape) return TextCommand::CancelOperation;
    if (c == Key::Delete) return TextCommand::DeleteBackward;
    if (c == kForwardDelete) return TextCommand::DeleteForward;
    if (c == Key::LeftArrow) return TextCommand::MoveLeft;
    if (c == Key::RightArrow) return TextCommand::MoveRight;
    if (c == Key::UpArrow) return TextCommand::MoveUp;
    if (c == Key::DownArrow) return TextCommand::MoveDown;
    if (c == kHome) return TextCommand::MoveToBeginningOfLine;
    if (c == kEnd) return TextCommand::MoveToEndOfLine;
    if ((mods & Modifier::Command) && (e.charactersIgnoringModifiers == "a" || c == "a")) return TextCommand::SelectAll;
    if (mods & (Modifier::Command | Modifier::Control)) return "noop:";
    return {};
}

std::shared_ptr<ScrollView> TextView::scrollableTextView(Rect frame) {
    auto scroll = ScrollView::make(frame);
    auto text = TextView::make({0, 0, frame.width(), frame.height()});
    text->setAutoresizingMask(Autoresizing::WidthSizable);
    scroll->setHasVerticalScroller(true);
    scroll->setDocumentView(text);
    return scroll;
}

size_t TextView::length() const { return foundation::text::utf16Length(storage_.string()); }

TextAttributes TextView::typingAttributes() const {
    TextAttributes a;
    a.font = font();
    a.foregroundColor = textColor();
    return a;
}

void TextView::replaceStorage(const AttributedString &text) {
    storage_ = text;
    size_t len = length();
    selected_.location = std::min(selected_.location, len);
    selected_.length = std::min(selected_.length, len - selected_.location);
    propertyDidChange("string");
}

void TextView::setString(const std::string &text) {
    replaceStorage(AttributedString(text, typingAttributes()));
    selected_ = {length(), 0};
    propertyDidChange("selectedRange");
}

void TextView::setAttributedString(const AttributedString &text) {
    replaceStorage(text);
    selected_ = {length(), 0};
    propertyDidChange("selectedRange");
}

bool TextView::insertText(const std::string &text) { return replaceCharacters(selected_, text); }

bool TextView::replaceCharacters(TextRange range, const std::string &text) {
    if (!isEditable()) return false;
    size_t len = length();
    range.location = std::min(range.location, len);
    range.length = std::min(range.length, len - range.location);
    if (!askShouldChange(range, text)) return false;
    const std::string &s = storage_.string();
    size_t from = foundation::text::utf8OffsetForUTF16(s, range.location);
    size_t to = foundation::text::utf8OffsetForUTF16(s, range.end());
    AttributedString next = storage_;
    if (next.empty()) {
        next = AttributedString(text, typingAttributes());
    } else {
        next.replaceCharacters({from, to - from}, text);
    }
    if (!editing_) {
        editing_ = true;
        tellDidBeginEditing();
    }
    storage_ = std::move(next);
    selected_ = {range.location + foundation::text::utf16Length(text), 0};
    propertyDidChange("string");
    propertyDidChange("selectedRange");
    tellDidChange();
    return true;
}

void TextView::keyDown(const Event &event) {
    std::string command = textCommandForEvent(event);
    if (!command.empty()) {
        if (!doCommand(command)) View::keyDown(event);
        return;
    }
    if (!isEditable()) {
        View::keyDown(event);
        return;
    }
    insertText(event.characters);
}

bool TextView::doCommand(const std::string &command) {
    auto keep = sharedAs<TextView>();
    if (askDoCommand(command)) return true;
    return performDefaultCommand(command);
}

bool TextView::performDefaultCommand(const std::string &command) {
    const std::string &s = storage_.string();
    auto caretBytes = [&] { return foundation::text::utf8OffsetForUTF16(s, selected_.location); };
    if (command == TextCommand::InsertNewline) return isEditable() && insertText("\n");
    if (command == TextCommand::InsertTab) return isEditable() && insertText("\t");
    if (command == TextCommand::DeleteBackward || command == TextCommand::DeleteForward) {
        if (!isEditable()) return false;
        if (selected_.length > 0) return replaceCharacters(selected_, "");
        size_t at = caretBytes();
        size_t other = command == TextCommand::DeleteBackward ? previousCodePoint(s, at) : nextCodePoint(s, at);
        if (other == at) return true;
        size_t a = foundation::text::utf16OffsetForUTF8(s, std::min(at, other));
        size_t b = foundation::text::utf16OffsetForUTF8(s, std::max(at, other));
        return replaceCharacters({a, b - a}, "");
    }
    if (command == TextCommand::MoveLeft) {
        size_t at = selected_.length ? foundation::text::utf8OffsetForUTF16(s, selected_.location) : previousCodePoint(s, caretBytes());
        setSelectedRange({foundation::text::utf16OffsetForUTF8(s, at), 0});
        return true;
    }
    if (command == TextCommand::MoveRight) {
        size_t at = selected_.length ? foundation::text::utf8OffsetForUTF16(s, selected_.end()) : nextCodePoint(s, caretBytes());
        setSelectedRange({foundation::text::utf16OffsetForUTF8(s, at), 0});
        return true;
    }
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

void TextView::setSelectedRange(TextRange range) {
    size_t len = length();
    range.location = std::min(range.location, len);
    range.length = std::min(range.length, len - range.location);
    if (range == selected_) return;
    selected_ = range;
    propertyDidChange("selectedRange");
    if (auto d = delegate()) d->textViewDidChangeSelection(*this);
}

void TextView::scrollRangeToVisible(TextRange range) {
    lastScrolled_ = range;
    ++scrollRequests_;
    propertyDidChange("scrollRangeToVisible");
}

void TextView::endEditing() {
    if (!editing_) return;
    editing_ = false;
    tellDidEndEditing();
}

bool TextView::resignFirstResponder() {
    endEditing();
    return true;
}

bool TextView::askShouldChange(TextRange range, const std::string &replacement) {
    auto d = delegate();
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
bool TextView::askDoCommand(const std::string &command) {
    auto d = delegate();
    return d && d->doCommandBySelector(*this, command);
}

std::string TextView::dumpAttributes() const {
    std::string text = storage_.string();
    if (text.size() > 40) text = text.substr(0, previousCodePoint(text, 41)) + "...";
    std::string s = "string=\"" + text + "\"";
    if (!isEditable()) s += " editable=0";
    return s;
}

}  // namespace appkit
