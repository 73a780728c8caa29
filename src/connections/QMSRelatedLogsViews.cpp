#include "connections/QMSRelatedLogsViews.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "connections/QMSConnectionListViews.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/TextMetrics.h"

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
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if ((e.modifiers() & Modifier::Command) && key == "c") {
        if (auto responder = std::dynamic_pointer_cast<Responder>(delegate()))
            responder->tryToPerform(QMSCopySelectedRelatedLogAction, this);
        return;
    }
    TableView::keyDown(e);
}

// --- QMSRelatedLogsTableHeaderView

void QMSRelatedLogsTableHeaderView::drawRect(const Rect &dirty) {
    auto *ctx = GraphicsContext::current();
    auto table = tableView();
    if (!ctx) return;
    ctx->saveGState();
    // The header has no superview of its own: it draws in its table's appearance.
    ctx->setAppearance(table ? table->effectiveAppearance() : effectiveAppearance());
    Rect b = bounds();
    ctx->setFillColor(Color::controlBackgroundColor());
    ctx->fillRect(b);
    if (table) {
        const auto &descriptors = table->sortDescriptors();
        int count = table->numberOfColumns();
        for (int i = 0; i < count; ++i) {
            Rect header = headerRectOfColumn(i);
            if (header.isEmpty() || !header.intersects(dirty)) continue;
            const auto &column = table->tableColumns()[size_t(i)];
            auto cell = column->headerCell();
            bool sorted = !descriptors.empty() && descriptors.front().key == column->identifier();
            Rect title = cell->titleRectForBounds(header);
            double width = std::max(0.0, title.width() - (sorted ? 22 : 10));
            double height = std::min(std::ceil(TextMetrics::shared().lineHeight(cell->font())), header.height());
            std::string text = cell->stringValue();
            if (width > 0 && !text.empty())
                ctx->drawText(text, {title.minX() + 6, header.midY() - height / 2, width, height},
                              TextStyle{cell->font(), cell->textColor(), cell->alignment(), LineBreakMode::ByTruncatingTail});
            if (sorted) {
                double x = header.maxX() - 13, y = header.midY();
                double d = descriptors.front().ascending != isFlipped() ? 1 : -1;
                BezierPath chevron;
                chevron.moveTo({x - 3, y - 2 * d});
                chevron.lineTo({x, y + 2 * d});
                chevron.lineTo({x + 3, y - 2 * d});
                ctx->setStrokeColor(cell->textColor());
                ctx->setLineWidth(1.5);
                ctx->strokePath(chevron);
            }
            if (i < count - 1) {
                ctx->setFillColor(Color::separatorColor());
                ctx->fillRect({header.maxX() - 1, header.minY() + 8, 1, std::max(0.0, header.height() - 16)});
            }
        }
    }
    double t = QMSHairlineWidth(*this);
    ctx->setFillColor(Color::separatorColor());
    ctx->fillRect({b.minX(), isFlipped() ? b.minY() + b.height() - t : b.minY(), b.width(), t});
    ctx->restoreGState();
}

// --- QMSRelatedLogRowView

void QMSRelatedLogRowView::drawSelectionInRect(const Rect &dirty) {
    auto *ctx = GraphicsContext::current();
    if (!ctx) return;
    Rect r = bounds().intersection(dirty);
    if (r.isEmpty()) return;
    ctx->saveGState();
    ctx->setCompositingOperation(CompositingOperation::SourceOver);
    ctx->setFillColor(Color::controlAccentColor().withAlphaComponent(0.18));
    ctx->fillRect(r);
    ctx->restoreGState();
}

// --- QMSRelatedLogsTextView

std::shared_ptr<Menu> QMSRelatedLogsTextView::menuForEvent(const Event &e) {
    auto panelMenu = menu();
    if (!panelMenu) return nullptr;
    auto copy = panelMenu->copy();
    if (copy->numberOfItems() >= 2 && copy->itemAt(0)->action().name == QMSCreateRuleFromSelectedRelatedLogAction) {
        copy->removeItemAt(0);
        copy->removeItemAt(0);
    }
    return copy;
}

// --- QMSRelatedLogsPanelBorderView

void QMSRelatedLogsPanelBorderView::drawRect(const Rect &dirty) {
    auto *ctx = GraphicsContext::current();
    if (!ctx) return;
    ctx->setStrokeColor(Color::separatorColor().withAlphaComponent(0.24));
    ctx->setLineWidth(1);
    ctx->strokeRoundedRect(bounds().insetBy(0.5, 0.5), 6);
}
