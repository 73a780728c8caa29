/*
 * Keeps the text an input method is composing apart from the view's own text, in one table keyed
 * by view. Setting or ending a composition changes that table and asks for a redraw; only a commit
 * reaches the view's text, after the composition has ended. Lookups go through compositionOf,
 * which first sweeps out entries whose view has died. The window queries find the view that takes
 * the input and report its caret in window coordinates.
 */
#include "platform/appkit/TextInput.h"

#include <algorithm>
#include <map>

#include "platform/appkit/CaretBlink.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextView.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Text.h"

namespace appkit {

namespace {

struct Composition {
    std::weak_ptr<TextView> view;
    MarkedText marked;
};

// The compositions under way, by view (in practice one: the key window's text input view).
std::map<const TextView *, Composition> &compositions() {
    static std::map<const TextView *, Composition> table;
    return table;
}

// Expired entries go before the search because the key is a bare address: a new view allocated
// where a dead one stood would otherwise inherit its composition. The pointer returned is good
// until that entry is erased.
Composition *compositionOf(const TextView &view) {
    auto &table = compositions();
    std::erase_if(table, [](const auto &entry) { return entry.second.view.expired(); });
    auto it = table.find(&view);
    return it == table.end() ? nullptr : &it->second;
}

// The view that shows view's text: a field editor's field, else view itself.
void redraw(TextView &view) {
    view.setNeedsDisplay();
    if (auto *editor = dynamic_cast<FieldEditor *>(&view))
        if (auto field = editor->editedField()) field->setNeedsDisplay();
}

}  // namespace

void setMarkedText(TextView &view, const std::string &text, size_t caret) {
    if (text.empty()) return unmarkText(view);
    compositionOf(view);  // drops compositions of views that went away
    // The offset counts UTF-16 units: for a single emoji, a caret of 5 becomes 2.
    compositions()[&view] = {view.sharedAs<TextView>(), {text, std::min(caret, foundation::text::utf16Length(text))}};
    restartCaretBlink();
    redraw(view);
}

void unmarkText(TextView &view) {
    if (!compositionOf(view)) return;
    compositions().erase(&view);
    redraw(view);
}

const MarkedText *markedText(const TextView &view) {
    auto *c = compositionOf(view);
    return c ? &c->marked : nullptr;
}

bool commitText(TextView &view, const std::string &text) {
    // Holds the view through insertText, where delegate code may drop the last other reference to
    // it; the scroll afterwards still needs the view.
    auto keep = view.sharedAs<TextView>();
    unmarkText(view);
    if (text.empty()) return false;
    bool inserted = view.insertText(text);
    if (inserted) view.scrollRangeToVisible(view.selectedRange());
    return inserted;
}

std::shared_ptr<TextView> textInputView(const Window &window) {
    auto view = std::dynamic_pointer_cast<TextView>(window.firstResponder());
    if (!view || !view->isEditable()) return nullptr;
    if (auto *editor = dynamic_cast<FieldEditor *>(view.get())) {
        auto field = editor->editedField();
        if (!field || dynamic_cast<SecureTextField *>(field.get())) return nullptr;
    }
    return view;
}

std::optional<Rect> textInputCaretRect(const Window &window) {
    auto view = textInputView(window);
    if (!view) return std::nullopt;
    if (auto *editor = dynamic_cast<FieldEditor *>(view.get())) {
        auto field = editor->editedField();
        auto caret = field ? editedFieldCaretRect(*field) : std::nullopt;
        if (!caret) return std::nullopt;
        return field->convertRectTo(*caret, nullptr);
    }
    Rect caret = shownCaretRect(*view);
    return view->convertRectTo(caret, nullptr);
}

}  // namespace appkit
