/*
 * Adapts stock appkit views for the log page: a rounded background that follows the appearance, a
 * table that selects the clicked row before its menu opens and hands a copy key to its delegate,
 * and a text view that trims its context menu.
 */
#include "logviews/QMSLogViews.h"

#include <algorithm>
#include <cctype>

#include "platform/appkit/GraphicsContext.h"
#include "shell/QMSThinScroller.h"

using namespace appkit;

void QMSLogPanelView::drawRect(const Rect &dirty) {
    View::drawRect(dirty);
    auto *ctx = GraphicsContext::current();
    if (!ctx) return;
    double h = QMSHairlineWidth(*this);
    ctx->setFillColor(Color::controlBackgroundColor());
    ctx->fillRoundedRect(bounds().insetBy(h / 2, h / 2), 6);
}

void QMSLogPanelView::viewDidChangeEffectiveAppearance() {
    View::viewDidChangeEffectiveAppearance();
    // The fill colour is resolved while drawing, so a light or dark switch needs a new pass.
    setNeedsDisplay();
}

std::shared_ptr<Menu> QMSLogTableView::menuForEvent(const Event &e) {
    int row = rowAtPoint(convertPointFrom(e.locationInWindow, nullptr));
    // The menu's actions act on the clicked entry.
    if (row >= 0) selectRowIndexes({row}, false);
    return TableView::menuForEvent(e);
}

void QMSLogTableView::keyDown(const Event &e) {
    std::string key = e.charactersIgnoringModifiers.empty() ? e.characters : e.charactersIgnoringModifiers;
    // Shift or Caps Lock can deliver "C"; the unsigned char parameter keeps tolower defined for
    // bytes above 0x7F.
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if ((e.modifiers() & Modifier::Command) && key == "c") {
        if (auto responder = std::dynamic_pointer_cast<Responder>(delegate()))
            responder->tryToPerform(copyActionName(), this);
        // The key is consumed even when no responder took the action.
        return;
    }
    TableView::keyDown(e);
}

std::shared_ptr<Menu> QMSLogTextView::menuForEvent(const Event &) {
    auto pageMenu = menu();
    if (!pageMenu) return nullptr;
    auto copy = pageMenu->copy();
    if (copy->numberOfItems() >= 2 && copy->itemAt(0)->action().name == createRuleActionName()) {
        copy->removeItemAt(0);
        // The first removal moves the next item to index 0; the count check above guarantees that
        // it exists.
        copy->removeItemAt(0);
    }
    return copy;
}
