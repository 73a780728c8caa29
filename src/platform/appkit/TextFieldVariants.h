#pragma once
// Text fields with extra behaviour: search fields, token fields and combo boxes.

#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/Menu.h"
#include "platform/appkit/TextField.h"

namespace appkit {

// Sends its action as the text changes (unless sendsWholeSearchString), on Return, and when the
// cancel button or Escape clears it.
class SearchField : public TextField {
public:
    using TextField::TextField;
    static std::shared_ptr<SearchField> make(Rect frame = {}) { return std::make_shared<SearchField>(frame); }
    APPKIT_PROPERTY(bool, sendsWholeSearchString, setSendsWholeSearchString, false)
    APPKIT_PROPERTY(bool, sendsSearchStringImmediately, setSendsSearchStringImmediately, false)
    APPKIT_PROPERTY(std::vector<std::string>, recentSearches, setRecentSearches)
    APPKIT_PROPERTY(long, maximumRecents, setMaximumRecents, 10)
    APPKIT_PROPERTY(std::string, recentsAutosaveName, setRecentsAutosaveName)
    APPKIT_PROPERTY(std::shared_ptr<Menu>, searchMenuTemplate, setSearchMenuTemplate)
public:
    // The cancel button: clears the text and sends the action (nothing when already empty).
    void cancelSearch();
    // Wide enough for its whole placeholder: an empty field says in full what it searches.
    Size intrinsicContentSize() const override;

protected:
    void editorDidChange(FieldEditor &editor) override;
    bool editorDoCommand(FieldEditor &editor, const std::string &command) override;
};

class TokenField;

// Every method is optional.
class TokenFieldDelegate : public TextFieldDelegate {
public:
    // Completions for the token being typed (substring); selectedIndex may pick one (-1: none).
    virtual std::vector<std::string> completionsForSubstring(TokenField &field, const std::string &substring, int tokenIndex, int *selectedIndex) { return {}; }
    // The tokens actually added when tokens are about to be added at index (may drop or change them).
    virtual std::vector<std::string> shouldAddObjects(TokenField &field, const std::vector<std::string> &tokens, int index) { return tokens; }
};

// The text is tokens separated by a tokenizing character; typing one (or ending editing) turns
// the text before it into tokens, which the delegate may change (shouldAddObjects).
class TokenField : public TextField {
public:
    using TextField::TextField;
    static std::shared_ptr<TokenField> make(Rect frame = {}) { return std::make_shared<TokenField>(frame); }
    // Characters that end a token (default ",").
    APPKIT_PROPERTY(std::string, tokenizingCharacters, setTokenizingCharacters, ",")
    APPKIT_PROPERTY(double, completionDelay, setCompletionDelay, 0)
public:
    // The tokens (the objectValue is an array of strings).
    std::vector<std::string> tokens() const { return tokens_; }
    void setTokens(const std::vector<std::string> &tokens);
    void setStringValue(const std::string &value) override;
    void setObjectValue(const foundation::Value &value) override;
    foundation::Value objectValue() const override;
    std::shared_ptr<TokenFieldDelegate> tokenDelegate() const { return std::dynamic_pointer_cast<TokenFieldDelegate>(delegate()); }
    // The completions the delegate offers for the token being typed.
    std::vector<std::string> completionsForCurrentToken(int *selectedIndex = nullptr);
    // Wide enough for its whole placeholder: an empty field says in full what to type.
    Size intrinsicContentSize() const override;

protected:
    void editorDidChange(FieldEditor &editor) override;
    void editorDidEndEditing(TextMovement movement) override;
    // Return ends the token being typed, never the dialog.
    bool editorKeepsReturn() override { return true; }

private:
    // Splits text into tokens; new ones (not in the current list) go through the delegate.
    void tokenize(const std::string &text, bool keepTrailingSeparator, FieldEditor *editor);
    std::vector<std::string> split(const std::string &text, std::string *trailing) const;
    std::string join(const std::vector<std::string> &tokens) const;
    std::vector<std::string> tokens_;
};

class ComboBox;

class ComboBoxDataSource {
public:
    virtual ~ComboBoxDataSource() = default;
    virtual int numberOfItems(ComboBox &comboBox) = 0;
    virtual std::string objectValueForItemAt(ComboBox &comboBox, int index) = 0;
    // The completion of text (empty: none).
    virtual std::string completedString(ComboBox &comboBox, const std::string &text) { return {}; }
    virtual int indexOfItemWithStringValue(ComboBox &comboBox, const std::string &text) { return -1; }
};

// Every method is optional.
class ComboBoxDelegate : public TextFieldDelegate {
public:
    virtual void comboBoxWillPopUp(ComboBox &comboBox) {}
    virtual void comboBoxWillDismiss(ComboBox &comboBox) {}
    virtual void comboBoxSelectionDidChange(ComboBox &comboBox) {}
    virtual void comboBoxSelectionIsChanging(ComboBox &comboBox) {}
};

// A text field with a list of items (its own, or a data source's). With completes on, typing at
// the end of the text completes it with the first item that starts with it (case-insensitive),
// the added part selected.
class ComboBox : public TextField {
public:
    using TextField::TextField;
    static std::shared_ptr<ComboBox> make(Rect frame = {}) { return std::make_shared<ComboBox>(frame); }
    APPKIT_PROPERTY(bool, completes, setCompletes, false)
    APPKIT_PROPERTY(bool, usesDataSource, setUsesDataSource, false)
    APPKIT_PROPERTY(long, numberOfVisibleItems, setNumberOfVisibleItems, 5)
    APPKIT_PROPERTY(bool, hasVerticalScroller, setHasVerticalScroller, true)
    APPKIT_PROPERTY_EX(bool, buttonBordered_, isButtonBordered, setButtonBordered, "buttonBordered", true)
    APPKIT_PROPERTY(double, itemHeight, setItemHeight, 17)
public:
    std::shared_ptr<ComboBoxDataSource> dataSource() const { return dataSource_.lock(); }
    void setDataSource(std::weak_ptr<ComboBoxDataSource> dataSource) { dataSource_ = std::move(dataSource); }
    std::shared_ptr<ComboBoxDelegate> comboDelegate() const { return std::dynamic_pointer_cast<ComboBoxDelegate>(delegate()); }

    // --- Items (own list; with usesDataSource the data source answers)
    int numberOfItems();
    std::string itemObjectValueAtIndex(int index);
    void addItemWithObjectValue(const std::string &item);
    void addItemsWithObjectValues(const std::vector<std::string> &items);
    void insertItemWithObjectValue(const std::string &item, int index);
    void removeItemAtIndex(int index);
    void removeItemWithObjectValue(const std::string &item);
    void removeAllItems();
    const std::vector<std::string> &objectValues() const { return items_; }
    int indexOfItemWithObjectValue(const std::string &item);

    // --- Selection
    int indexOfSelectedItem() const { return selected_; }
    // Selects index (-1: none); the text becomes the item. Tells the delegate selection-did-change.
    void selectItemAtIndex(int index);
    void deselectItemAtIndex(int index);
    std::string objectValueOfSelectedItem();
    // The user picks index from the list: selected, text set, will-dismiss, then the action.
    bool chooseItemAt(int index);
    // The list opens (will-pop-up) or closes (will-dismiss).
    void popUpList();
    void dismissList();
    bool isListShown() const { return listShown_; }
    void reloadData() { propertyDidChange("items"); }

    // --- Look and input: the arrow button at the trailing edge opens the list as a pop-up
    // window below the field (headless too: a window like any other); a click on a row chooses
    // it. While the field is edited, Down opens the list or moves its highlight, Return
    // chooses the highlighted row and Escape closes the list.
    static constexpr double kButtonWidth = 20;
    Rect buttonRectForBounds(const Rect &bounds) const;
    Rect titleRectForBounds(const Rect &bounds) const override;
    void drawRect(const Rect &dirtyRect) override;
    void mouseDown(const Event &event) override;
    // The list's window while it is shown, and the highlighted row (-1: none).
    std::shared_ptr<Window> listWindow() const { return listWindow_; }
    int highlightedIndex() const { return highlighted_; }
    void setHighlightedIndex(int index);

protected:
    void editorDidBeginEditing() override;
    void editorDidChange(FieldEditor &editor) override;
    bool editorDoCommand(FieldEditor &editor, const std::string &command) override;
    // A Return that picked a row of the open list stays with the box.
    bool editorKeepsReturn() override { return std::exchange(pickedByReturn_, false); }

private:
    void openListWindow();
    void closeListWindow();
    std::shared_ptr<Window> listWindow_;
    int highlighted_ = -1;
    std::string completion(const std::string &text);
    std::string lastTyped_;  // the text as typed, without the completion added to it
    std::weak_ptr<ComboBoxDataSource> dataSource_;
    std::vector<std::string> items_;
    int selected_ = -1;
    bool listShown_ = false, completing_ = false, pickedByReturn_ = false;
};

}  // namespace appkit
