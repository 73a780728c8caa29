// The all-logs page on a real X display: text typed into the search field narrows the rows and
// the count, a click selects a row, and ctrl+c (the display's Command-C) puts its line on CLIPBOARD.

#include <gtest/gtest.h>

#include <string>

#include "logviews/QMSLogViewController.h"
#include "model/QMSLog.h"
#include "model/QMSLogInternal.h"
#include "support/AppKitDriver.h"
#include "support/ToolkitOnXvfb.h"

using namespace appkit;

namespace {

TEST(LogViewDisplayPeerTest, TypingFiltersAndCtrlCCopiesTheSelectedRow) {
    QMSResetLoggingForTesting();
    QMSClearLogs();
    QMSWaitForLogFileQueueForTesting();
    for (int i = 0; i < 5; ++i) QMS_LOG_INFO("alpha line %d", i);
    QMS_LOG_WARN("beta gamma line");
    QMS_LOG_INFO("beta delta line");

    appkit_test::AppKitScope scope;
    testsupport::ToolkitOnXvfb x;
    ASSERT_TRUE(x.start());
    auto pump = [&](const std::function<bool()> &pred, double seconds = 15) { return x.pump(pred, seconds); };

    auto page = QMSLogViewController::make();
    auto window = Window::make({50, 50, 920, 715});
    window->setTitle("Logs");
    window->setContentView(page->view());
    page->viewDidLoad();
    page->viewWillAppear();
    const std::uint32_t id = x.show(window);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(pump([&] { return page->displayedEntries().size() == 7; }));
    x.backend().paintPending();

    const double contentHeight = window->contentView()->frame().height();
    auto clickAt = [&](const std::shared_ptr<View> &view, Point inView, const std::string &then) {
        Point p = view->convertPointTo(inView, nullptr);
        return x.xdotool("mousemove --window " + std::to_string(id) + " " + std::to_string(int(p.x)) + " " +
                         std::to_string(int(contentHeight - p.y)) + " click 1 sleep 0.3 " + then);
    };
    Rect field = page->searchField->bounds();
    ASSERT_TRUE(clickAt(page->searchField, {field.midX(), field.midY()}, "type --delay 60 'beta'"));
    ASSERT_TRUE(pump([&] { return page->displayedEntries().size() == 2; })) << page->displayedEntries().size();
    EXPECT_EQ(page->countLabel->stringValue(), "2 entries");

    // A click on the older match selects it (on its text: the label passes the click to the
    // row) and gives the table the keyboard focus.
    x.backend().paintPending();
    Rect row = page->tableView->rectOfRow(0);
    ASSERT_TRUE(clickAt(page->tableView, {row.minX() + 150, row.midY()}, ""));
    ASSERT_TRUE(pump([&] { return page->tableView->selectedRow() == 0; })) << page->tableView->selectedRow();
    x.backend().paintPending();
    ASSERT_TRUE(x.xdotool("key --window " + std::to_string(id) + " ctrl+c"));
    const std::string expected = QMSLogLine(*page->displayedEntries()[0]);
    std::optional<std::string> copied;
    ASSERT_TRUE(pump([&] {
        copied = testsupport::runCommandPumping("timeout 10 xclip -selection clipboard -o");
        return copied && *copied == expected;
    }, 20)) << (copied ? *copied : std::string("(nothing)"));
}

}  // namespace
