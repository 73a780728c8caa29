/*
 * Gives three kinds of text field their behaviour on top of TextField: a search field that sends
 * its action while text changes, a token field, and a combo box. Edits arrive through the editor
 * callbacks, which adjust the text and then tell the delegate or send the action. The token field
 * keeps a token list and its displayed text in step by splitting and rejoining. The combo box
 * draws items from its own list or a data source, and tracks one selected index that list edits
 * must keep pointing at the same item.
 */
#include "platform/appkit/TextFieldVariants.h"

#include <algorithm>
#include <cmath>

#include "platform/appkit/ControlMetrics.h"
#include "platform/appkit/TextMetrics.h"

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Text.h"

namespace appkit {

namespace {

// size with the width of field's one-line placeholder: the insets the field draws its text
// within, and a point of slack against the cut edge.
Size withRoomForPlaceholder(const TextField &field, Size size) {
    // Only the width is replaced, and an empty or multi-line placeholder leaves the size alone. A
    // rounded bezel adds half the height for its curved ends: at height 22 that is 11 points more.
    const std::string &placeholder = field.placeholderString();
    if (placeholder.empty() || placeholder.find('\n') != std::string::npos) return size;
    double insets = 2 * ControlMetrics::FieldInsetX + 1;
    if (field.bezelStyle() == TextFieldBezelStyle::Rounded) insets += size.height / 2;
    size.width = std::ceil(TextMetrics::shared().lineWidth(placeholder, field.font())) + insets;
    return size;
}
// Works byte by byte, so the length never changes and callers can compare prefixes by size. The
// unsigned char parameter matters because tolower is undefined for negative values other than EOF.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}
}  // namespace

// ---- SearchField

Size SearchField::intrinsicContentSize() const { return withRoomForPlaceholder(*this, TextField::intrinsicContentSize()); }

void SearchField::cancelSearch() {
    if (stringValue().empty()) return;
    setStringValue("");
    sendAction();
}

void SearchField::editorDidChange(FieldEditor &editor) {
    // Holds the field alive while the delegate or the action runs, since either may drop the last
    // outside reference.
    auto keep = sharedAs<SearchField>();
    TextField::editorDidChange(editor);
    if (!sendsWholeSearchString() && !isContinuous()) sendAction();
}

bool SearchField::editorDoCommand(FieldEditor &editor, const std::string &command) {
    if (TextField::editorDoCommand(editor, command)) return true;
    if (command == TextCommand::CancelOperation) {
        // With nothing to clear, Escape is reported as unhandled, so the caller can still act on
        // it.
        if (editor.string().empty()) return false;
        editor.setString("");
        // The field's own text is updated before the delegate and the action run, so both read the
        // cleared value.
        takeTextFromEditor("");
        if (auto d = delegate()) d->controlTextDidChange(*this);
        sendAction();
        return true;
    }
    return false;
}

// ---- TokenField

std::vector<std::string> TokenField::split(const std::string &text, std::string *trailing) const {
    // Pieces are trimmed and empty ones dropped: "a, ,b" gives "a" and "b". With trailing set, the
    // piece after the last separator goes there, even when empty, instead of into the result;
    // "red, gr" gives "red" with "gr" trailing.
    std::vector<std::string> out;
    std::string current;
    for (char c : text) {
        if (tokenizingCharacters().find(c) != std::string::npos) {
            auto t = foundation::text::trim(current);
            if (!t.empty()) out.push_back(t);
            current.clear();
        } else {
            current += c;
        }
    }
    auto t = foundation::text::trim(current);
    if (trailing)
        *trailing = t;
    else if (!t.empty())
        out.push_back(t);
    return out;
}

std::string TokenField::join(const std::vector<std::string> &tokens) const {
    // The first tokenizing character is the one displayed, or a comma when none are set. The space
    // added after it is trimmed off again by split.
    std::string sep = tokenizingCharacters().empty() ? std::string(",") : tokenizingCharacters().substr(0, 1);
    std::string out;
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (i) out += sep + " ";
        out += tokens[i];
    }
    return out;
}

// Tokens already in tokens_ are kept without asking the delegate; the others are offered to it as
// one batch. With a and b present, "a, x, b" keeps a and b, offers x at index 1, and ends as a, x,
// b. Several new tokens go in together at the place of the first.
void TokenField::tokenize(const std::string &text, bool keepTrailingSeparator, FieldEditor *editor) {
    std::string pending;
    auto parsed = split(text, keepTrailingSeparator ? &pending : nullptr);
    std::vector<std::string> kept, added;
    int index = -1;
    for (auto &t : parsed) {
        if (std::find(tokens_.begin(), tokens_.end(), t) != tokens_.end()) {
            kept.push_back(t);
        } else {
            if (index < 0) index = int(kept.size());
            added.push_back(t);
        }
    }
    if (!added.empty())
        if (auto d = tokenDelegate()) added = d->shouldAddObjects(*this, added, index);
    if (index < 0) index = int(kept.size());
    // The index was counted among the kept tokens only, so it is a valid position in this list
    // whatever number of tokens the delegate returned.
    kept.insert(kept.begin() + std::min<size_t>(size_t(index), kept.size()), added.begin(), added.end());
    tokens_ = kept;
    std::string shown = join(tokens_);
    if (keepTrailingSeparator && !tokens_.empty()) shown += (tokenizingCharacters().empty() ? std::string(",") : tokenizingCharacters().substr(0, 1)) + " ";
    shown += pending;
    // Written directly because setStringValue would split the text again and lose the trailing
    // separator and the unfinished token.
    text_ = shown;
    if (editor && editor->string() != shown) editor->setString(shown);
    propertyDidChange("tokens");
}

Size TokenField::intrinsicContentSize() const { return withRoomForPlaceholder(*this, TextField::intrinsicContentSize()); }

void TokenField::setTokens(const std::vector<std::string> &tokens) {
    tokens_ = tokens;
    // The base version is named because this class's setStringValue calls setTokens, which would
    // recurse. Tokens set this way do not pass through shouldAddObjects.
    TextField::setStringValue(join(tokens_));
    propertyDidChange("tokens");
}

void TokenField::setStringValue(const std::string &value) { setTokens(split(value, nullptr)); }

void TokenField::setObjectValue(const foundation::Value &value) {
    // Array elements become tokens whole, without splitting; a string is split. Any other kind of
    // value leaves the list empty and so clears the field.
    std::vector<std::string> tokens;
    if (auto a = value.asArray())
        for (auto &v : *a) tokens.push_back(v.stringValue());
    else if (auto s = value.asString())
        tokens = split(*s, nullptr);
    setTokens(tokens);
}

foundation::Value TokenField::objectValue() const {
    foundation::Array a;
    for (auto &t : tokens_) a.emplace_back(t);
    return foundation::Value(a);
}

std::vector<std::string> TokenField::completionsForCurrentToken(int *selectedIndex) {
    std::string pending;
    // For "red, gr" the delegate is asked about "gr" at token index 1, the number of finished
    // tokens before it.
    auto parsed = split(text_, &pending);
    int selected = -1;
    std::vector<std::string> out;
    if (auto d = tokenDelegate()) out = d->completionsForSubstring(*this, pending, int(parsed.size()), &selected);
    if (selectedIndex) *selectedIndex = selected;
    return out;
}

void TokenField::editorDidChange(FieldEditor &editor) {
    auto keep = sharedAs<TokenField>();
    const std::string &text = editor.string();
    // A separator just typed at the end closes the token: "red," becomes "red, ". A lone ","
    // yields no token, so the text becomes empty.
    if (!text.empty() && tokenizingCharacters().find(text.back()) != std::string::npos) {
        tokenize(text, true, &editor);
        // This path returns without calling the base method, so the delegate call and the
        // notification are made here.
        if (auto d = delegate()) d->controlTextDidChange(*this);
        post(kControlTextDidChangeNotification);
        return;
    }
    TextField::editorDidChange(editor);
}

void TokenField::editorDidEndEditing(TextMovement movement) {
    // Runs before the base method so that the unfinished piece is already a token when the end of
    // editing is handled there.
    tokenize(text_, false, nullptr);
    TextField::editorDidEndEditing(movement);
    // Return ends the token and the field goes on being edited: what is typed next starts
    // another token, as after a tokenizing character.
    if (movement == TextMovement::Return && !tokens_.empty())
        text_ = join(tokens_) + (tokenizingCharacters().empty() ? std::string(",") : tokenizingCharacters().substr(0, 1)) + " ";
}

// ---- ComboBox

int ComboBox::numberOfItems() {
    if (usesDataSource()) {
        auto ds = dataSource();
        return ds ? ds->numberOfItems(*this) : 0;
    }
    return int(items_.size());
}

std::string ComboBox::itemObjectValueAtIndex(int index) {
    // A missing data source counts as zero items, so this check returns before the pointer is used
    // below.
    if (index < 0 || index >= numberOfItems()) return {};
    if (usesDataSource()) return dataSource()->objectValueForItemAt(*this, index);
    return items_[size_t(index)];
}

void ComboBox::addItemWithObjectValue(const std::string &item) {
    items_.push_back(item);
    propertyDidChange("items");
}

void ComboBox::addItemsWithObjectValues(const std::vector<std::string> &items) {
    items_.insert(items_.end(), items.begin(), items.end());
    propertyDidChange("items");
}

void ComboBox::insertItemWithObjectValue(const std::string &item, int index) {
    index = std::clamp(index, 0, int(items_.size()));
    items_.insert(items_.begin() + index, item);
    // Inserting at or before the selection moves it up by one: with item 1 selected, inserting at
    // 1 makes it 2, while inserting at 2 leaves it.
    if (selected_ >= index) ++selected_;
    propertyDidChange("items");
}

void ComboBox::removeItemAtIndex(int index) {
    if (index < 0 || index >= int(items_.size())) return;
    items_.erase(items_.begin() + index);
    // Removing the selected item clears the selection but not the field's text. Removing an
    // earlier one shifts the index down, so 2 becomes 1 after removing item 0.
    if (selected_ == index)
        selected_ = -1;
    else if (selected_ > index)
        --selected_;
    propertyDidChange("items");
}

void ComboBox::removeItemWithObjectValue(const std::string &item) {
    auto it = std::find(items_.begin(), items_.end(), item);
    if (it != items_.end()) removeItemAtIndex(int(it - items_.begin()));
}

void ComboBox::removeAllItems() {
    items_.clear();
    selected_ = -1;
    propertyDidChange("items");
}

int ComboBox::indexOfItemWithObjectValue(const std::string &item) {
    if (usesDataSource()) {
        auto ds = dataSource();
        return ds ? ds->indexOfItemWithStringValue(*this, item) : -1;
    }
    // An exact, case-sensitive match, unlike completion; the first of several equal items wins.
    auto it = std::find(items_.begin(), items_.end(), item);
    return it == items_.end() ? -1 : int(it - items_.begin());
}

void ComboBox::selectItemAtIndex(int index) {
    if (index >= numberOfItems()) return;
    auto keep = sharedAs<ComboBox>();
    // The delegate is called once while the old selection still stands, and again after both index
    // and text have changed. A negative index deselects and leaves the text as it was.
    if (auto d = comboDelegate()) d->comboBoxSelectionIsChanging(*this);
    selected_ = index < 0 ? -1 : index;
    if (selected_ >= 0) TextField::setStringValue(itemObjectValueAtIndex(selected_));
    propertyDidChange("indexOfSelectedItem");
    if (auto d = comboDelegate()) d->comboBoxSelectionDidChange(*this);
    foundation::NotificationCenter::defaultCenter().post("NSComboBoxSelectionDidChangeNotification", this);
}

void ComboBox::deselectItemAtIndex(int index) {
    // The second test stops a call with -1 from announcing a change when nothing is selected.
    if (index != selected_ || selected_ < 0) return;
    selected_ = -1;
    propertyDidChange("indexOfSelectedItem");
}

std::string ComboBox::objectValueOfSelectedItem() { return selected_ >= 0 ? itemObjectValueAtIndex(selected_) : std::string(); }

void ComboBox::popUpList() {
    if (listShown_) return;
    if (auto d = comboDelegate()) d->comboBoxWillPopUp(*this);
    // Set before the window opens, so a nested call returns at the guard above.
    listShown_ = true;
    openListWindow();
    propertyDidChange("listShown");
}

void ComboBox::dismissList() {
    if (!listShown_) return;
    if (auto d = comboDelegate()) d->comboBoxWillDismiss(*this);
    listShown_ = false;
    closeListWindow();
    propertyDidChange("listShown");
}

bool ComboBox::chooseItemAt(int index) {
    if (!isEnabled() || index < 0 || index >= numberOfItems()) return false;
    auto keep = sharedAs<ComboBox>();
    // Opens the list if it was closed, so the delegate gets will-pop-up before will-dismiss. The
    // action goes last, when the text is set and the list is closed.
    popUpList();
    selectItemAtIndex(index);
    dismissList();
    sendAction();
    return true;
}

std::string ComboBox::completion(const std::string &text) {
    if (text.empty()) return {};
    if (usesDataSource()) {
        auto ds = dataSource();
        return ds ? ds->completedString(*this, text) : std::string();
    }
    std::string l = lower(text);
    // An item must be longer than the text, so a fully typed item offers nothing. "ap" finds
    // "Apple".
    for (auto &item : items_)
        if (item.size() > text.size() && lower(item.substr(0, text.size())) == l) return item;
    return {};
}

void ComboBox::editorDidBeginEditing() {
    // Starts each editing session from an empty record, so the first non-empty text counts as
    // growth.
    lastTyped_.clear();
    TextField::editorDidBeginEditing();
}

void ComboBox::editorDidChange(FieldEditor &editor) {
    auto keep = sharedAs<ComboBox>();
    std::string typed = editor.string();
    // Only growing text completes, so deleting the completed part does not bring it back.
    bool grew = typed.size() > lastTyped_.size();
    // Stored before the completion is added. After "ap" is shown as "apple", deleting the selected
    // "ple" gives "ap" again, which is no longer than the record; typing "p" gives "app" and
    // completes anew.
    lastTyped_ = typed;
    bool caretAtEnd = editor.selectedRange().length == 0 && editor.selectedRange().location == editor.length();
    if (completes() && grew && caretAtEnd) {
        std::string c = completion(typed);
        if (c.size() > typed.size()) {
            // Keep what the user typed, add the rest selected.
            std::string full = typed + c.substr(typed.size());
            // Taken before setString, this marks where the typed text ends. Selecting from there
            // lets the next keystroke replace the added part.
            size_t from = editor.length();
            editor.setString(full);
            editor.setSelectedRange({from, editor.length() - from});
        }
    }
    TextField::editorDidChange(editor);
}

}  // namespace appkit
