// The related-logs table's rows: the full rebuild, hiding (Clear Logs), the live append of one
// new entry (as one row inserted and at most one removed, the reader's place kept when
// auto-scroll is off) and scrolling to the newest entry.

#include "connections/QMSConnectionViewController.h"

using namespace appkit;

namespace {

// The entry of the row one point below the visible top, and how far the visible top lies below
// that row's top.
struct ScrollAnchor {
    LogEntryRef entry;
    double offset = 0;
};

// The probe sits one point inside the visible area, so a top edge lying exactly on a row boundary
// is assigned to the row below it. With 28-point rows and the visible top at 70, the probe at 71
// hits row 2, whose top is 56, and the offset is 14. No row there, or one past the list, gives no
// anchor.
std::optional<ScrollAnchor> scrollAnchor(const TableView &table, const std::vector<LogEntryRef> &rows) {
    const Rect visible = table.visibleRect();
    const int row = table.rowAtPoint({visible.minX(), visible.minY() + 1});
    if (row < 0 || size_t(row) >= rows.size()) return std::nullopt;
    return ScrollAnchor{rows[size_t(row)], visible.minY() - table.rectOfRow(row).minY()};
}

// Scrolls the table's clip view so its visible top lies at top, and lets the scroll view follow.
void scrollTableTop(TableView &table, double top) {
    auto scroll = table.enclosingScrollView();
    if (!scroll) return;
    auto clip = scroll->contentView();
    // The horizontal position is passed through unchanged, so a table scrolled sideways stays
    // there.
    clip->scrollToPoint({table.visibleRect().minX(), top});
    scroll->reflectScrolledClipView(clip);
}

void selectRow(TableView &table, int row) {
    if (row >= 0) table.selectRowIndexes({row}, false);
    else table.deselectAll();
}

}  // namespace

void QMSConnectionViewController::reloadDetailLogs() {
    auto table = detailLogTableView.lock();
    if (!table || !relatedLogs.isItemShown()) return;
    // The selection is a row number looked up in relatedLogs, so the entry must be read before the
    // rebuild changes what that number means.
    LogEntryRef remembered = selectedRelatedLogEntry();
    relatedLogs.rebuild(QMSRecentLogEntryRefs(), table->sortDescriptors());
    table->reloadData();
    // The selection follows the entry, not the row. If the entry is gone, the newest one is
    // selected, and if there is none either, the negative row clears the selection.
    int row = relatedLogs.rowOfEntry(remembered);
    if (row < 0) row = relatedLogs.rowOfEntry(relatedLogs.newestEntry());
    selectRow(*table, row);
    // The same row number may now hold another entry, so the details text is refreshed here rather
    // than left to a selection change.
    updateSelectedRelatedLog();
    if (auto header = table->headerView()) header->setNeedsDisplay();
    if (relatedLogAutoScrollEnabled()) scrollDetailLogToBottom();
}

void QMSConnectionViewController::clearRelatedLogs(Object *) {
    relatedLogs.hideRelated(QMSRecentLogEntryRefs());
    if (auto table = detailLogTableView.lock()) table->reloadData();
    updateSelectedRelatedLog();
}

void QMSConnectionViewController::detailLogDidAppend(const foundation::Notification &note) {
    auto table = detailLogTableView.lock();
    if (!table || !relatedLogs.isItemShown()) return;
    LogEntryRef entry = QMSLogEntryFromNotification(note);
    // A notification without an entry cannot be handled as one row, so the whole list is rebuilt.
    if (!entry) {
        reloadDetailLogs();
        return;
    }
    if (!relatedLogs.admit(entry)) return;
    // With a sort order the new row may land anywhere, which the code below does not allow for.
    if (!table->sortDescriptors().empty()) {
        appendSortedRelatedLogEntry(entry);
        return;
    }
    const bool follow = relatedLogAutoScrollEnabled();
    const int count = int(relatedLogs.entries().size());
    // Taken before the append, while the last row is still the previous newest entry. With 5 rows
    // and row 4 selected, the append makes 6 rows and the selection moves on to row 5. An empty
    // table counts as being at the end.
    const bool atEnd = count == 0 || table->selectedRow() == count - 1;
    if (size_t(count) < QMSRelatedLogSelection::kMaximumEntries) {
        auto appended = relatedLogs.append(entry, {});
        table->insertRows({appended.insertedRow});
    } else {
        // At the limit a row is dropped and those after it shift, so the anchor and the selected
        // entry are noted before the list changes.
        std::optional<ScrollAnchor> anchor = follow ? std::nullopt : scrollAnchor(*table, relatedLogs.entries());
        LogEntryRef selected = selectedRelatedLogEntry();
        auto appended = relatedLogs.append(entry, {});
        table->beginUpdates();
        // The removal comes first, so insertedRow is applied to the table as it stands without the
        // dropped row.
        table->removeRows({appended.removedRow});
        table->insertRows({appended.insertedRow});
        table->endUpdates();
        if (int row = relatedLogs.rowOfEntry(selected); row >= 0) table->selectRowIndexes({row}, false);
        // If the anchor entry was itself the dropped one, the scroll position is left as the table
        // has it.
        if (anchor)
            if (int row = relatedLogs.rowOfEntry(anchor->entry); row >= 0) scrollTableTop(*table, table->rectOfRow(row).minY() + anchor->offset);
    }
    if (follow && atEnd) table->selectRowIndexes({int(relatedLogs.entries().size()) - 1}, false);
    updateSelectedRelatedLog();
    if (follow) scrollDetailLogToBottom();
}

void QMSConnectionViewController::appendSortedRelatedLogEntry(const LogEntryRef &entry) {
    auto table = detailLogTableView.lock();
    if (!table) return;
    LogEntryRef selected = selectedRelatedLogEntry();
    const bool follow = relatedLogAutoScrollEnabled();
    // Entries are compared, not row numbers, since in a sorted table the newest entry need not be
    // in the last row.
    const bool newestSelected = relatedLogs.entries().empty() || (selected && selected == relatedLogs.newestEntry());
    // Needed below the limit too, because a sorted insertion can land above the visible top and
    // push the reader's rows down.
    std::optional<ScrollAnchor> anchor = scrollAnchor(*table, relatedLogs.entries());
    const double oldTop = table->visibleRect().minY();

    auto appended = relatedLogs.append(entry, table->sortDescriptors());
    table->beginUpdates();
    // A negative removedRow means that nothing was dropped to make room.
    if (appended.removedRow >= 0) table->removeRows({appended.removedRow});
    table->insertRows({appended.insertedRow});
    table->endUpdates();

    if (follow && newestSelected) selectRow(*table, appended.insertedRow);
    else selectRow(*table, relatedLogs.rowOfEntry(selected));
    updateSelectedRelatedLog();
    if (follow) {
        scrollDetailLogToBottom();
        return;
    }
    // When the anchor entry was dropped or there was none, the table returns to its old pixel
    // position.
    const int anchorRow = anchor ? relatedLogs.rowOfEntry(anchor->entry) : -1;
    scrollTableTop(*table, anchorRow >= 0 ? table->rectOfRow(anchorRow).minY() + anchor->offset : oldTop);
}

void QMSConnectionViewController::scrollDetailLogToBottom() {
    auto table = detailLogTableView.lock();
    // The target is the newest entry's row, which under a sort order may be far from the bottom.
    const int row = relatedLogs.rowOfEntry(relatedLogs.newestEntry());
    if (!table || row < 0) return;
    if (auto scroll = std::dynamic_pointer_cast<QMSTableHoverScrollView>(table->enclosingScrollView()))
        scroll->scrollTable(table, row);
    else
        table->scrollRowToVisible(row);
}

void QMSConnectionViewController::scrollRelatedLogsToLatestIfAutoScrollEnabled() {
    if (!relatedLogAutoScrollEnabled() || !detailLogTextView.lock() || !relatedLogs.isItemShown()) return;
    // Pending layout is settled first, so the row is scrolled into view against the panel's final
    // size.
    if (detailContainer) detailContainer->layoutSubtreeIfNeeded();
    scrollDetailLogToBottom();
}
