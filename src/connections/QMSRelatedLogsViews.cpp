/*
 * Handles right clicks and Command-C in the related logs: the table moves its selection before its
 * menu opens and hands the copy to its delegate, while the text view shows a trimmed copy of its
 * panel menu.
 */
#include "connections/QMSRelatedLogsViews.h"

#include <algorithm>
#include <cctype>

using namespace appkit;

// --- QMSRelatedLogsTableView

std::shared_ptr<Menu> QMSRelatedLogsTableView::menuForEvent(const Event &e) {
    int row = rowAtPoint(convertPointFrom(e.locationInWindow, nullptr));
    // The menu's actions act on the clicked entry.
    if (row >= 0) selectRowIndexes({row}, false);
    return TableView::menuForEvent(e);
}

void QMSRelatedLogsTableView::keyDown(const Event &e) {
    std::string key = e.charactersIgnoringModifiers.empty() ? e.characters : e.charactersIgnoringModifiers;
    // Shift or Caps Lock can make the key "C", so it is lowered before the comparison.
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if ((e.modifiers() & Modifier::Command) && key == "c") {
        if (auto responder = std::dynamic_pointer_cast<Responder>(delegate()))
            responder->tryToPerform(QMSCopySelectedRelatedLogAction, this);
        return;
    }
    TableView::keyDown(e);
}

// --- QMSRelatedLogsTextView

std::shared_ptr<Menu> QMSRelatedLogsTextView::menuForEvent(const Event &e) {
    auto panelMenu = menu();
    if (!panelMenu) return nullptr;
    // Items are removed from a copy because the panel's own menu must keep them; the second
    // removal takes the item that followed the first.
    auto copy = panelMenu->copy();
    if (copy->numberOfItems() >= 2 && copy->itemAt(0)->action().name == QMSCreateRuleFromSelectedRelatedLogAction) {
        copy->removeItemAt(0);
        copy->removeItemAt(0);
    }
    return copy;
}
