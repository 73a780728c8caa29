#include "proxypanes/QMSRuleTableViews.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/appkit/Application.h"
#include "platform/appkit/GraphicsContext.h"

using namespace appkit;

namespace {

constexpr unsigned kCheckedModifiers = Modifier::Shift | Modifier::Control | Modifier::Option | Modifier::Command;

std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Fills the dirty part of the row with colour, composited over what is below.
void tint(const Rect &area, const Color &colour) {
    auto *ctx = GraphicsContext::current();
    if (!ctx || area.isEmpty()) return;
    ctx->saveGState();
    ctx->setCompositingOperation(CompositingOperation::SourceOver);
    ctx->setFillColor(colour);
    ctx->fillRect(area);
    ctx->restoreGState();
}

}  // namespace

void QMSRuleTableView::keyDown(const Event &e) {
    const int row = selectedRow();
    const std::string key = e.charactersIgnoringModifiers.empty() ? e.characters : e.charactersIgnoringModifiers;
    if ((e.modifiers() & kCheckedModifiers) == Modifier::Command && lowercased(key) == "d" && row >= 0 &&
        row != numberOfRows() - 1 && Application::shared().sendAction("duplicateSelectedRule:", target().get(), this))
        return;
    TableView::keyDown(e);
}

void QMSProxySelectionTableView::keyDown(const Event &e) {
    if ((e.modifiers() & Modifier::Option) && (e.keyCode == KeyCode::UpArrow || e.keyCode == KeyCode::DownArrow)) {
        auto receiver = std::dynamic_pointer_cast<Responder>(delegate());
        const char *action = e.keyCode == KeyCode::UpArrow ? "moveSelectedProxyUp:" : "moveSelectedProxyDown:";
        if (receiver && Application::shared().sendAction(action, receiver.get(), this)) return;
    }
    TableView::keyDown(e);
}

void QMSRuleTableRowView::drawBackgroundInRect(const Rect &dirty) {
    if (!monitorRow() && !defaultRule()) {
        TableRowView::drawBackgroundInRect(dirty);
        return;
    }
    tint(dirty, Color::controlBackgroundColor());
    if (defaultRule() && !monitorRow()) {
        tint(dirty, Color::secondaryLabelColor().withAlphaComponent(0.04));
        return;
    }
    if (alternateRow()) tint(dirty, Color::secondaryLabelColor().withAlphaComponent(0.045));
    if (isSelected()) tint(dirty, Color::controlAccentColor().withAlphaComponent(0.2));
}

void QMSRuleTableRowView::drawSelectionInRect(const Rect &dirty) {
    if (monitorRow()) return;
    QMSAccentSelectionRowView::drawSelectionInRect(dirty);
}
