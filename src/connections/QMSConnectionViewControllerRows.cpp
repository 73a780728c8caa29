// The rows of the section lists: their status badges follow the selection.

#include "connections/QMSConnectionViewController.h"
#include "shell/QMSPopoverMessages.h"

using namespace appkit;

void QMSSetStatusPopupTitleColor(Button &button, const Color &color) {
    std::string title = button.title();
    if (title.empty()) return;
    TextAttributes attributes;
    attributes.font = button.hasFont() ? button.font() : Font::boldSystemFont(Font::smallSystemFontSize());
    attributes.foregroundColor = color;
    button.setAttributedTitle(AttributedString(title, attributes));
}

void QMSConnectionViewController::selectionDidChange(OutlineView &outline) {
    if (isManualProxyTable(outline)) return;
    auto selected = outline.selectedRowIndexes();
    for (int row = 0; row < outline.numberOfRows(); ++row) {
        auto connection = outline.itemAtRow(row).as<QMSConnection>();
        if (!connection || connection->type() == ConnectionTypeContainer) continue;
        // Only cells that exist: none is made for this.
        auto cell = std::dynamic_pointer_cast<QMSConnectionCellView>(outline.viewAtColumn(0, row, false));
        if (!cell || !cell->infoPopupButton || cell->infoPopupButton->isHidden()) continue;
        Color color = selected.count(row)                            ? Color::whiteColor()
                      : (connection->status() & ConnectionStatusError) ? Color::system(SystemColor::Red)
                                                                       : Color::system(SystemColor::Blue);
        QMSSetStatusPopupTitleColor(*cell->infoPopupButton, color);
    }
}
