// The related-logs panel on a real X display (Xvfb, xdotool, xclip): a right click on an
// unselected row selects it and opens the panel's menu, whose "Copy Selected Log" puts that row's
// line on the clipboard.

#include <gtest/gtest.h>

#include "logviews/QMSLogEntryFields.h"
#include "model/QMSLog.h"
#include "platform/foundation/UserDefaults.h"
#include "support/XvfbDisplay.h"
#include "DetailTestSupport.h"
#include "PaneDisplaySupport.h"

using namespace appkit;
using namespace detailtest;

namespace {

class RelatedLogsDisplayPeerTest : public EmptyLogRingTest {};

TEST_F(RelatedLogsDisplayPeerTest, RightClickSelectsTheRowAndCopySelectedLogFillsTheClipboard) {
    viewtest::PaneOnDisplay display;
    ASSERT_TRUE(display.start());
    // The reader's place stays at the top, where the first rows show.
    foundation::UserDefaults::standard().set("QMSRelatedLogAutoScroll", foundation::Value(false));
    auto c = addForward("web");
    for (int i = 0; i < 3; ++i) QMSLogMessage("INFO", "QMSTunnel.cpp", 1, "tunnel", c->logContext() + " event=step n=" + std::to_string(i));
    ASSERT_TRUE(pump([&] { return QMSRecentLogEntries().size() >= 3; }));
    pump();
    makePane();
    std::uint32_t id = display.show(pane, window);
    ASSERT_NE(id, 0u);
    pane->selectConnection(c);
    pane->view()->layoutSubtreeIfNeeded();
    display.backend().paintPending();

    auto table = pane->detailLogTableView.lock();
    ASSERT_TRUE(table);
    ASSERT_EQ(pane->relatedLogs.entries().size(), 3u);
    ASSERT_EQ(table->selectedRow(), 2) << "the newest entry starts selected";
    Rect row = table->rectOfRow(0);
    ASSERT_TRUE(table->visibleRect().intersects(row)) << "the first row shows";
    // Create Rule (disabled for this line) and the separators are skipped: the third item down is
    // "Copy Selected Log".
    ASSERT_TRUE(display.openMenuAt(id, *table, {row.minX() + 40, row.midY()}, "--delay 80 Down Down Down Return"));
    ASSERT_TRUE(display.pump([&] { return table->selectedRow() == 0; })) << table->selectedRow();
    const std::string expected = QMSLogLine(*pane->relatedLogs.entries()[0]);
    std::optional<std::string> copied;
    ASSERT_TRUE(display.pump([&] {
        copied = testsupport::runCommandPumping("timeout 10 xclip -selection clipboard -o");
        return copied && *copied == expected;
    }, 20)) << (copied ? *copied : std::string("(nothing)"));
}

}  // namespace
