// The log viewer page on the real logging core (temp home, manual clock): following a full ring
// by moving rows, keeping the selection and the scroll anchor, sorting, the two Clear actions,
// no work while hidden, exports that fail, copying and the details menu.

#include "logviews/QMSLogViewController.h"

#include <fstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "model/QMSLog.h"
#include "model/QMSLogInternal.h"
#include "platform/appkit/CairoGraphicsContext.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/appkit/TextTruncation.h"
#include "model/QMSLocalization.h"
#include "logviews/QMSLogEntryFields.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "shell/QMSToast.h"
#include "platform/appkit/WindowRenderer.h"
#include "support/AppKitDriver.h"
#include "support/FileContents.h"
#include "support/GoldenImage.h"
#include "support/PeerProcess.h"
#include "support/ShippedLanguages.h"
#include "support/TempHome.h"

using namespace appkit;
using appkit::TableUpdate;

namespace {

// Members are destroyed in reverse order of declaration, so the window goes first, while the
// manual clock and the AppKit scope still exist. Both stay in force for the whole test, including
// SetUp and TearDown.
class LogPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The ring starts empty: no entries of an earlier test, in memory or in the log file.
        QMSResetLoggingForTesting();
        // The ring, the log file and the user defaults are shared by the whole process, so each
        // test has to undo what an earlier one left there. The file queue is waited for and the
        // main loop given a turn before the test logs anything, so that late work from the
        // clearing does not run in the middle of it. Removing the two defaults brings back the
        // built-in settings, which some tests change.
        QMSClearLogs();
        QMSWaitForLogFileQueueForTesting();
        foundation::RunLoop::main().runUntil([] { return false; }, 0.01);
        foundation::UserDefaults::standard().remove(QMSLogAutoScrollDefaultsKey);
        foundation::UserDefaults::standard().remove(QMSLogWrapLinesDefaultsKey);
    }
    void TearDown() override { QMSResetLoggingForTesting(); }

    // A page in a visible window.
    std::shared_ptr<QMSLogViewController> show(std::shared_ptr<QMSLogViewController> page = QMSLogViewController::make()) {
        // Each call replaces the fixture's window, so a test that shows a second page must not
        // expect `window` to be the first one's. The window is ordered front before viewWillAppear
        // because the page does no log work while its window is hidden.
        window = Window::make({0, 0, 920, 715});
        window->setContentView(page->view());
        page->viewDidLoad();
        window->makeKeyAndOrderFront();
        page->viewWillAppear();
        return page;
    }
    // Lets announcements and the coalesced rebuild run.
    void settle() {
        // Loop turns and clock steps alternate because one can depend on the other: a turn
        // delivers an announcement, which may start a delay that ends only when the manual clock
        // moves. The predicate is never true, so each runUntil ends at its limit of 0.01. Three
        // rounds move the clock by 3 x 0.13 = 0.39 seconds.
        for (int i = 0; i < 3; ++i) {
            foundation::RunLoop::main().runUntil([] { return false; }, 0.01);
            (*clock).advance(0.13);
        }
        // The last clock step may have made more work due; this turn runs it.
        foundation::RunLoop::main().runUntil([] { return false; }, 0.01);
    }
    static void logMany(int count, const char *what = "entry") {
        // Numbering starts at 0, so logMany(3) writes "entry 0", "entry 1" and "entry 2".
        for (int i = 0; i < count; ++i) QMS_LOG_INFO("%@ %d", what, i);
    }
    // Reduces the table's update history to the kinds of update, in their order, so a test can ask
    // which kinds occurred without knowing the rows.
    static std::vector<TableUpdate::Kind> kinds(const TableView &table) {
        std::vector<TableUpdate::Kind> out;
        for (const auto &u : table.updateHistory()) out.push_back(u.kind);
        return out;
    }

    appkit_test::AppKitScope appkit;
    foundation::ManualClockScope clock;
    std::shared_ptr<Window> window;
};

TEST_F(LogPageTest, AFullRingMovesRowsAndKeepsTheSelection) {
    // 2000 entries fill the ring exactly, so from here on every new entry pushes out the oldest.
    logMany(2000);
    auto page = show();
    settle();
    ASSERT_EQ(page->displayedEntries().size(), 2000u);
    EXPECT_EQ(page->tableView->selectedRow(), 1999) << "the first fill selects the newest entry";
    page->tableView->selectRowIndexes({1500});
    LogEntryRef selected = page->displayedEntries()[1500];
    // The first fill and the selection above must not count: the history starts empty here and the
    // reload count is compared with this starting value.
    page->tableView->clearUpdateHistory();
    const int reloads = page->tableView->reloadCount();

    // 2500 entries arrive while the page is shown, one rebuild per 50.
    for (int batch = 0; batch < 50; ++batch) {
        // The messages run from "more 0" to "more 2499". That is more than the ring holds, so by
        // the end none of the first 2000 entries is left. Settling after each batch makes the page
        // follow in 50 small steps instead of one complete exchange.
        for (int i = 0; i < 50; ++i) QMS_LOG_INFO("more %d", batch * 50 + i);
        settle();
    }
    EXPECT_EQ(page->tableView->reloadCount(), reloads) << "never a reload";
    auto k = kinds(*page->tableView);
    ASSERT_FALSE(k.empty());
    // A full ring loses as many entries at the front as it gains at the end, so following it takes
    // both removals and insertions.
    EXPECT_NE(std::find(k.begin(), k.end(), TableUpdate::Kind::RemoveRows), k.end());
    EXPECT_NE(std::find(k.begin(), k.end(), TableUpdate::Kind::InsertRows), k.end());
    EXPECT_EQ(page->displayedEntries().size(), 2000u);
    EXPECT_EQ(page->displayedEntries().back()->string("message"), "more 2499");
    // The selected entry has left the ring by now; one still in it stays selected.
    page->tableView->selectRowIndexes({10});
    // Five new entries push out rows 0 to 4, so the entry at row 10 should move to row 5 and stay
    // selected. With eleven or more new entries it would have left the ring.
    selected = page->displayedEntries()[10];
    logMany(5, "last");
    settle();
    // This has to stop the test, since a negative row converted to size_t below would index far
    // outside the entries.
    ASSERT_GE(page->tableView->selectedRow(), 0);
    // Compares the objects, not their texts: the selection must follow this very entry.
    EXPECT_EQ(page->displayedEntries()[size_t(page->tableView->selectedRow())].get(), selected.get());
    EXPECT_EQ(page->countLabel->stringValue(), "2000 entries");
}

TEST_F(LogPageTest, WithoutAutoScrollTheAnchorRowKeepsItsPlace) {
    // Stored before the page is made, so the page never scrolls to the newest entry by itself. The
    // next SetUp removes the value again.
    foundation::UserDefaults::standard().set(QMSLogAutoScrollDefaultsKey, foundation::Value(false));
    logMany(2000);
    auto page = show();
    settle();
    auto clip = page->tableScrollView->contentView();
    // Rows are 28 points apart, so row 800 starts at 22400. Scrolling to 22410 makes it the
    // topmost visible row with its first 10 points hidden.
    clip->scrollToPoint({0, 28 * 800 + 10});
    LogEntryRef anchor = page->displayedEntries()[800];
    logMany(30, "new");
    settle();
    // Looks the anchor up by its entry, since its row number changes: 30 new entries push out 30
    // old ones, and 800 - 30 = 770. An entry no longer listed would give 2000 and fail the check.
    int row = int(std::find(page->displayedEntries().begin(), page->displayedEntries().end(), anchor) -
                  page->displayedEntries().begin());
    EXPECT_EQ(row, 770);
    // The same 10 points must still be hidden, so the scroll origin has to move from 22410 to 28 x
    // 770 + 10 = 21570 along with the row.
    EXPECT_DOUBLE_EQ(clip->bounds().origin.y - page->tableView->rectOfRow(row).minY(), 10);
}

TEST_F(LogPageTest, SortedByLevelANewEntryReloadsOnceAndKeepsTheSelection) {
    QMS_LOG_DEBUG("debug one");
    QMS_LOG_ERROR("error one");
    QMS_LOG_INFO("info one");
    auto page = show();
    settle();
    // `false` means descending, and levels sort by severity, not by alphabet, which would put WARN
    // before ERROR.
    page->tableView->setSortDescriptors({{"level", false}});
    settle();
    ASSERT_EQ(page->displayedEntries().front()->string("level"), "ERROR");
    page->tableView->selectRowIndexes({2});
    LogEntryRef selected = page->displayedEntries()[2];
    // Taken after the sorting has settled, so reloads caused by the sort itself are not counted.
    const int reloads = page->tableView->reloadCount();
    QMS_LOG_WARN("warn one");
    settle();
    // The warning lands between existing rows instead of at the end, and here the page reloads
    // rather than moving rows. The selected entry goes from row 2 to row 3, so its row number
    // alone could not keep the selection.
    EXPECT_EQ(page->tableView->reloadCount(), reloads + 1);
    EXPECT_EQ(page->displayedEntries()[1]->string("message"), "warn one");
    EXPECT_EQ(page->displayedEntries()[size_t(page->tableView->selectedRow())].get(), selected.get());
}

TEST_F(LogPageTest, ClearOnTheProxyPageHidesOnlyCurrentEntries) {
    QMS_LOG_INFO("DNS 查询 a.example");
    QMS_LOG_INFO("plain line");
    auto proxy = show(QMSLogViewController::makeForProxyDNSLogs());
    settle();
    // Only the DNS entry passes this page's own filter; "plain line" is in the log but not listed.
    ASSERT_EQ(proxy->displayedEntries().size(), 1u);
    EXPECT_TRUE(proxy->revealButton->isHidden());
    EXPECT_EQ(proxy->categoryPopUp->numberOfItems(), 4);
    proxy->tryToPerform("clearLogs:", nullptr);
    // Checked without settling first: the list must be empty as soon as the action returns.
    EXPECT_TRUE(proxy->displayedEntries().empty());
    // The log still holds two entries, so the text speaks of filters. The all-logs page says "No
    // logs available." once the log itself is empty.
    EXPECT_EQ(proxy->emptyLabel->stringValue(), "No logs match current filters.");
    EXPECT_FALSE(proxy->emptyLabel->isHidden());
    EXPECT_EQ(QMSRecentLogEntryRefs().size(), 2u) << "the log itself stays";
    // The same kind of entry as the hidden one, so it shows that Clear hides what was there at
    // that moment and does not keep out later entries that look alike.
    QMS_LOG_INFO("DNS 查询 b.example");
    settle();
    ASSERT_EQ(proxy->displayedEntries().size(), 1u);
    EXPECT_EQ(proxy->displayedEntries()[0]->string("message"), "DNS 查询 b.example");
}

TEST_F(LogPageTest, ClearOnTheAllLogsPageEmptiesTheLog) {
    logMany(3);
    auto page = show();
    settle();
    // Unlike on the proxy page, this action empties the log itself, and settling lets the page
    // catch up before its labels are read.
    page->tryToPerform("clearLogs:", nullptr);
    settle();
    EXPECT_TRUE(page->displayedEntries().empty());
    EXPECT_EQ(page->emptyLabel->stringValue(), "No logs available.");
    EXPECT_EQ(page->countLabel->stringValue(), "0 entries");
}

TEST_F(LogPageTest, AHiddenWindowDoesNoWorkUntilShownAgain) {
    logMany(3);
    auto page = show();
    settle();
    // Only the window is ordered out; the page gets no call that it disappeared. It has to notice
    // the hidden window by itself.
    window->orderOut();
    page->tableView->clearUpdateHistory();
    const int reloads = page->tableView->reloadCount();
    logMany(5, "while hidden");
    settle();
    // Not even a delayed rebuild may be waiting, which is stricter than the table being unchanged.
    EXPECT_FALSE(page->isLogRefreshScheduled());
    EXPECT_EQ(page->displayedEntries().size(), 3u);
    EXPECT_EQ(page->tableView->reloadCount(), reloads);
    EXPECT_TRUE(page->tableView->updateHistory().empty());
    window->makeKeyAndOrderFront();
    // One refresh catches up on everything missed: 3 entries from before and 5 logged while hidden
    // make 8. Nothing settles in between, so the refresh works at once.
    page->refreshForDisplay();
    EXPECT_EQ(page->displayedEntries().size(), 8u);
}

// The table ends above the "Details" heading, and the details and the entry count stay at the
// bottom, at the first size and after the window grows and shrinks.
TEST_F(LogPageTest, TheTableEndsAboveTheDetailsAtEverySize) {
    // At 28 points a row, 40 rows need 1120 points, more than the tallest window below, so the
    // table has to scroll and would run over the details if its height were not limited.
    logMany(40);
    auto page = show();
    settle();
    // A null target view means window coordinates, which makes views from different parents
    // comparable.
    auto inWindow = [](const View &v) { return v.convertRectTo(v.bounds(), nullptr); };
    // Starts at the size show() uses, grows, shrinks below the first size and grows again, so an
    // error that builds up over several resizes shows too.
    for (Size size : {Size{920, 715}, Size{1300, 900}, Size{760, 520}, Size{1100, 800}}) {
        window->setContentSize(size);
        const Rect table = inWindow(*page->tableScrollView), heading = inWindow(*page->detailsTitleLabel);
        const Rect details = inWindow(*page->detailScrollView), count = inWindow(*page->countLabel);
        const Rect content = window->contentView()->bounds();
        // Window coordinates grow upwards: "above" is a larger y.
        EXPECT_GE(table.minY(), heading.maxY()) << size.width << "x" << size.height;
        EXPECT_GE(heading.minY(), details.maxY()) << size.width << "x" << size.height;
        // The sum is 31 points, measured from the bottom edge, so it must hold whatever the
        // window's height is.
        EXPECT_NEAR(details.minY(), 8 + 16 + 6 + 1, 1) << "the details keep their place at the bottom";
        EXPECT_NEAR(count.minY(), 8, 1) << "the entry count stays in the window";
        EXPECT_LE(count.maxY(), content.maxY());
        // The table's top stays 49 points below the content's top: at 666 in a window 715 high, at
        // 471 in one 520 high. With the details fixed at the bottom, the table takes up the whole
        // change in height.
        EXPECT_NEAR(table.maxY(), content.maxY() - 48 - 1, 1) << "the table keeps its top";
    }
}

// The category cells and the column titles are drawn whole in English, German and Russian, also
// after a change of language: the columns are widened to the texts of the language shown.
TEST_F(LogPageTest, CategoryCellsAndColumnTitlesAreDrawnWholeInEachLanguage) {
    testsupport::ShippedLanguage english("en");
    // One entry for each of the four categories, in the order Connection, Proxy, DNS, Other, so
    // that each category name appears in a cell.
    QMS_LOG_INFO("connection=\"office\" opened");
    QMS_LOG_INFO("listening mode=socks");
    QMS_LOG_INFO("DNS 查询 example.org");
    QMS_LOG_INFO("something else");
    auto page = show();
    settle();
    for (const char *language : {"en", "de", "ru"}) {
        SCOPED_TRACE(language);
        QMSSetCurrentLanguage(language);
        // The page learns of the new language through this notification, and the names and titles
        // below are read only after it has settled, because they depend on the language.
        foundation::NotificationCenter::defaultCenter().post(QMSLanguageDidChangeNotification);
        settle();
        // The four category names come first and the column titles after them; the count of
        // category cells below relies on this order and looks only at the first four.
        std::vector<std::string> whole;
        for (const char *category : {LogCategory::Connection, LogCategory::Proxy, LogCategory::DNS, LogCategory::Other})
            whole.push_back(QMSLogCategoryDisplayName(category));
        for (auto &column : page->tableView->tableColumns()) whole.push_back(column->title());
        int shown = 0;
        const int category = page->tableView->columnWithIdentifier("category");
        // `false` asks only for cells that already exist. A row without one gives a null pointer,
        // which the cast passes on, so the row is skipped and not counted.
        for (int row = 0; row < page->tableView->numberOfRows(); ++row)
            if (auto cell = std::dynamic_pointer_cast<TableCellView>(page->tableView->viewAtColumn(category, row, false)))
                shown += std::count(whole.begin(), whole.begin() + 4, cell->textField()->stringValue()) > 0;
        // Without this the drawing check could pass merely because no category cell was there to
        // be cut.
        EXPECT_GE(shown, 4) << "every category has a row";

        window->layoutIfNeeded();
        prepareWindowForDrawing(*window);
        CairoGraphicsContext context(int(window->frame().width()), int(window->frame().height()));
        // Has to exist before the window is drawn, as it collects the texts that are cut off
        // during the drawing.
        TextTruncationRecorder recorder;
        drawWindow(*window, context);
        // Only category names and column titles must be whole; other texts, such as a long
        // message, may be cut.
        for (const auto &cut : recorder.texts())
            EXPECT_EQ(std::count(whole.begin(), whole.end(), cut.text), 0) << "\"" << cut.text << "\" is drawn cut off in " << cut.width;
    }
}

TEST_F(LogPageTest, SearchFiltersAndTheFilterSignatureForcesARebuild) {
    QMS_LOG_INFO("alpha connection=\"A\" type=\"SSH\"");
    QMS_LOG_WARN("beta");
    auto page = show();
    settle();
    // The search ignores case: "BETA" finds "beta". The list is right without settling, and a
    // single entry gets the singular "1 entry".
    ASSERT_TRUE(appkit_test::typeText(*page->searchField, "BETA"));
    EXPECT_EQ(page->displayedEntries().size(), 1u);
    EXPECT_EQ(page->countLabel->stringValue(), "1 entry");
    // The field is emptied from code and the level chosen from code, so the action is sent by hand
    // afterwards. No entry was logged in between: the changed filters alone must lead to a new
    // list.
    page->searchField->setStringValue("");
    page->levelPopUp->selectItemAtIndex(3);  // WARN
    page->tryToPerform("filterChanged:", nullptr);
    ASSERT_EQ(page->displayedEntries().size(), 1u);
    EXPECT_EQ(page->displayedEntries()[0]->string("message"), "beta");
}

TEST_F(LogPageTest, CommandCCopiesOneLineAndTheDetailsMenuStartsWithClear) {
    QMS_LOG_INFO("first");
    QMS_LOG_INFO("second");
    auto page = show();
    settle();
    page->tableView->selectRowIndexes({0});
    // The key press goes to the window, and the table must be first responder to receive the copy
    // command.
    window->makeFirstResponder(page->tableView);
    appkit_test::pressKey("c", Modifier::Command, window);
    EXPECT_EQ(Pasteboard::general()->stringForType(), QMSLogLine(*page->displayedEntries()[0]));
    EXPECT_EQ(page->detailTextView->string(), QMSLogLine(*page->displayedEntries()[0]));

    auto menu = page->detailTextView->menuForEvent(Event{});
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->itemAt(0)->title(), "Clear Logs");
    EXPECT_EQ(page->pageMenu->itemAt(0)->title(), "Create Rule from Log...");

    page->tryToPerform("copyAllLogs:", nullptr);
    // The two lines are joined with nothing between them, so any line ending has to come from
    // QMSLogLine itself.
    EXPECT_EQ(Pasteboard::general()->stringForType(),
              QMSLogLine(*page->displayedEntries()[0]) + QMSLogLine(*page->displayedEntries()[1]));
}

TEST_F(LogPageTest, AnExportWhoseProducerGivesNothingToastsCode256AndWritesNothing) {
    auto page = show();
    settle();
    testsupport::TempHome scratch;
    // The destination already exists with known contents, so a failed export that emptied or
    // replaced it would be noticed.
    const std::string destination = scratch.writeFile("out/kept.jsonl", "old");
    // The producer returns nothing and leaves its error unset, so the code 256 in the log entry
    // has to be supplied by the export.
    QMSExportLogData(window, destination, [](std::optional<foundation::Error> &) { return std::nullopt; });
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return QMSCurrentToast(*window->contentView()) != nullptr; }));
    EXPECT_EQ(testsupport::readFile(destination), "old");
    bool logged = false;
    // Other entries may be in the ring too, so one match is enough; level and message must match
    // on the same entry.
    for (const auto &e : QMSRecentLogEntryRefs())
        logged |= e->string("level") == "ERROR" &&
                  e->string("message") == "Log export failed error_domain=NSCocoaErrorDomain error_code=256";
    EXPECT_TRUE(logged);
    EXPECT_EQ(QMSCurrentToast(*window->contentView())->kind(), 2);

    // An unwritable destination: an error toast and no partial file.
    QMSExportLogData(window, scratch.root() + "/missing/folder/x.txt",
                     [](std::optional<foundation::Error> &) -> std::optional<std::string> { return "data"; });
    settle();
    struct stat st {};
    // Looks at the topmost missing folder: if that was not created, there can be no file below it
    // either.
    EXPECT_NE(::stat((scratch.root() + "/missing").c_str(), &st), 0);
}

}  // namespace

namespace {

// The all-logs page, light, with fixed entries (read back from the log file), sorted by level
// descending, one row selected.
TEST_F(LogPageTest, GoldenAllLogsPageSortedByLevelWithASelection) {
    const std::string path = QMSLogFilePath();
    {
        // Opening without append mode empties the file first, so it holds just the rows below. The
        // enclosing block closes and flushes the stream before the log is read back.
        std::ofstream out(path, std::ios::binary);
        // The quotes inside a message are escaped twice: the compiler turns the three backslashes
        // and the quote into one backslash and a quote, which JSON needs within a string.
        const char *rows[][4] = {
            {"09:15:02.101", "INFO", "QMSConnectionProcess", "connection=\\\"Office\\\" type=\\\"SSH\\\" event=connected ssh_endpoint=bastion:22"},
            {"09:15:03.220", "WARN", "QMSConnectionProcess", "connection=\\\"Office\\\" type=\\\"SSH\\\" event=keepalive_missed result=retrying"},
            {"09:15:04.008", "INFO", "-[QMSProxyService logFlow]", "Transparent Proxy flow flow=F7 protocol=TCP event=rule decision app=Safari target_endpoint=example.com:443 rule=Work action=PROXY proxy=Office SOCKS occurred_ms=1"},
            {"09:15:05.310", "ERROR", "QMSTunnel", "connection=\\\"Lab\\\" type=\\\"SSH\\\" event=failed reason=Connection refused duration_ms=20"},
            {"09:15:06.442", "DEBUG", "QMSDNSResolver", "DNS 查询 done domain=intranet.example record=A route=proxy cache=hit result=ok"},
        };
        for (const auto &r : rows)
            out << "{\"timestamp\":\"2026-03-04T" << r[0] << "+00:00\",\"thread\":\"main\",\"level\":\"" << r[1]
                << "\",\"logger\":\"" << r[2] << "\",\"message\":\"" << r[3] << "\"}\n";
    }
    // Drops what is in memory, so that preparing the logging again reads the five entries from the
    // file just written. Their fixed timestamps keep the picture the same on each run.
    QMSResetLoggingForTesting();
    QMSPrepareLogging();
    ASSERT_EQ(QMSRecentLogEntryRefs().size(), 5u);
    auto page = show();
    settle();
    window->setAppearance(Appearance::aqua());
    page->tableView->setSortDescriptors({{"level", false}});
    // Sorted by level descending, ERROR is at row 0 and the one WARN entry at row 1, so the
    // warning is the selected row in the picture.
    page->tableView->selectRowIndexes({1});
    ASSERT_EQ(page->displayedEntries()[0]->string("level"), "ERROR");
    appkit_test::expectWindowMatchesGolden(*window, std::string(LOGVIEWS_GOLDEN_DIR) + "/all-logs-page-light.png");
}

}  // namespace

namespace {

// Stands in for the receiver of new rules and keeps each call as one string, the parts separated
// by spaces. An empty proxy reference adds nothing, not even a trailing space.
class RecordingOpener : public QMSProxyRuleOpener {
public:
    void beginProxyRule(const std::string &application, const std::string &host, const std::string &port,
                        const std::string &proxyReference) override {
        calls.push_back(application + " " + host + " " + port + (proxyReference.empty() ? "" : " " + proxyReference));
    }
    std::vector<std::string> calls;
};

TEST_F(LogPageTest, ShowFlowCreateRuleAndWrapLinesActOnTheSelection) {
    // Names the application twice, as app=Safari and as app_id, and gives host and port as one
    // endpoint. The rule has to take the identifier and split the endpoint.
    QMS_LOG_INFO("Transparent Proxy flow flow=F12 protocol=TCP event=rule decision app=Safari "
                 "target_endpoint=example.com:443 rule=Work action=DIRECT occurred_ms=1 app_id=com.apple.Safari");
    QMS_LOG_INFO("Transparent Proxy flow flow=F123 protocol=TCP event=closed");
    QMS_LOG_INFO("unrelated");
    auto page = show();
    settle();
    auto opener = std::make_shared<RecordingOpener>();
    page->setProxyRuleOpener(opener);

    page->tableView->selectRowIndexes({2});
    EXPECT_TRUE(page->relatedFlowButton->isHidden());
    EXPECT_FALSE(page->createRuleMenuItem->isEnabled());
    // Sent directly although the menu item is disabled, so the action itself must check that the
    // entry has the fields for a rule.
    page->tryToPerform(QMSCreateRuleFromSelectedLogAction, nullptr);
    EXPECT_TRUE(opener->calls.empty()) << "no rule fields: nothing happens";

    page->tableView->selectRowIndexes({0});
    EXPECT_FALSE(page->relatedFlowButton->isHidden());
    EXPECT_TRUE(page->createRuleMenuItem->isEnabled());
    page->tryToPerform(QMSCreateRuleFromSelectedLogAction, nullptr);
    // From app_id comes "com.apple.Safari", and example.com:443 is split into host and port. No
    // proxy follows, as the reference passed here is empty.
    EXPECT_EQ(opener->calls, std::vector<std::string>{"com.apple.Safari example.com 443"});

    // The flow identifier also occurs inside a longer one: both entries are listed.
    page->tryToPerform("showRelatedFlow:", nullptr);
    EXPECT_EQ(page->searchField->stringValue(), "F12");
    EXPECT_EQ(page->displayedEntries().size(), 2u);

    // Wrapping: the container follows the view at 400 points or more; off, it never wraps.
    page->tryToPerform("toggleWrapLinesFromMenu:", nullptr);
    EXPECT_TRUE(foundation::UserDefaults::standard().boolean(QMSLogWrapLinesDefaultsKey));
    EXPECT_EQ(page->wrapLinesMenuItem->state(), ControlStateValue::On);
    EXPECT_TRUE(page->detailTextView->widthTracksTextView());
    EXPECT_FALSE(page->detailScrollView->hasHorizontalScroller());
    page->tryToPerform("toggleWrapLinesFromMenu:", nullptr);
    EXPECT_FALSE(page->detailTextView->widthTracksTextView());
    EXPECT_TRUE(page->detailTextView->isHorizontallyResizable());
    EXPECT_EQ(page->detailTextView->containerSize().width, TextView::kUnlimitedContainerSize);
}

}  // namespace

namespace {

TEST_F(LogPageTest, ExportAndSaveWriteWhatThePageShows) {
    QMS_LOG_INFO("DNS 查询 a.example");
    QMS_LOG_INFO("plain line");
    testsupport::TempHome scratch;
    const std::string all = scratch.root() + "/all.jsonl", proxy = scratch.root() + "/proxy.jsonl",
                      text = scratch.root() + "/shown.txt";
    auto read = testsupport::readFile;
    // Takes the window as an argument because a toast belongs to one window's content view. The
    // proxy page gets a new window, so the toast of the first export cannot end the second wait
    // early.
    auto waitForToast = [&](const std::shared_ptr<Window> &w) {
        return foundation::RunLoop::main().runUntil([&] { return QMSCurrentToast(*w->contentView()) != nullptr; });
    };

    std::vector<std::string> names, types;
    // Only takes notes of what each panel proposes. It returns no answer of its own, so the paths
    // queued with answerPanels are used.
    appkit.responder->onRequest = [&](const ModalRequest &r) -> std::optional<ModalAnswer> {
        if (r.panel) {
            names.push_back(r.panel->nameFieldStringValue());
            for (const auto &t : r.panel->allowedContentTypes()) types.push_back(t);
        }
        return std::nullopt;
    };
    auto page = show();
    settle();
    // The answer has to be queued before the action, which opens the panel.
    appkit.responder->answerPanels({all});
    page->tryToPerform("exportLogs:", nullptr);
    ASSERT_TRUE(waitForToast(window));
    ASSERT_EQ(names, std::vector<std::string>{"tallowgate.jsonl"});
    // This desktop has no type of its own for ".jsonl": JSON stands in.
    EXPECT_EQ(types, std::vector<std::string>{"application/json"});
    // Nothing may be logged between the export and this reading, or the bytes would differ.
    auto logFile = QMSReadLogData();
    ASSERT_TRUE(logFile);
    EXPECT_EQ(read(all), std::string(logFile->begin(), logFile->end())) << "the log file's own bytes";

    auto proxyPage = show(QMSLogViewController::makeForProxyDNSLogs());
    settle();
    appkit.responder->answerPanels({proxy});
    proxyPage->tryToPerform("exportLogs:", nullptr);
    ASSERT_TRUE(waitForToast(window));
    EXPECT_EQ(names.back(), "tallowgate-proxy-dns.jsonl");
    // This page exports only the entries it lists, written anew as JSON lines, so "plain line" is
    // missing from the file. The all-logs page copies the log file instead.
    EXPECT_EQ(read(proxy), QMSLogJSONLines(proxyPage->displayedEntries()));

    appkit.responder->answerPanels({text});
    proxyPage->tryToPerform("saveDisplayedLogs:", nullptr);
    // The toast of the export just before may still be in this window and would end a wait for a
    // toast at once, so the wait watches the file.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return !read(text).empty(); }));
    EXPECT_EQ(read(text), QMSLogText(proxyPage->displayedEntries()));
    // Only the two ends of the proposed name are fixed here; what lies between them is left open.
    EXPECT_TRUE(names.back().starts_with("logs_") && names.back().ends_with(".txt")) << names.back();
}

}  // namespace
