// The SFTP browser's window: the transfers area and the split-view limits, path bars, detaching
// an embedded browser, closing, and a change of the interface language.

#include <filesystem>
#include <functional>

#include "QMSSFTPBrowserTestSupport.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/Constraint.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/Screen.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/NotificationCenter.h"

using namespace sftptest;
using appkit::Rect;

namespace {

// Drives a browser on a live SFTP session through direct calls and simulated clicks, then compares
// the resulting frames, titles and flags with exact values. Each test starts with openBrowser,
// which returns once the remote listing has arrived, so later checks work on a filled window. Most
// expectations follow the action with no wait in between: layout, path and label changes are
// expected to be done when the call returns, not after a reply from the server. Distances are in
// points, and window positions have their origin at the bottom left.
class SFTPBrowserWindowPeerTest : public SFTPBrowserTest {
protected:
    // Titles come in subview order, which is the order of the path's components. The cast leaves
    // out subviews that are not buttons, such as the chevrons between segments, so the result can
    // be compared with a plain list of names.
    std::vector<std::string> segmentTitles(const std::shared_ptr<appkit::ScrollView> &bar) {
        std::vector<std::string> titles;
        for (auto &v : bar->documentView()->subviews())
            if (auto b = std::dynamic_pointer_cast<appkit::Button>(v)) titles.push_back(b->title());
        return titles;
    }
};

// The steps build on each other: the height remembered by one drag or collapse is the starting
// state of the next, so they can't be reordered freely. Sizes are computed from the split view's
// current bounds, since its height depends on the window.
TEST_F(SFTPBrowserWindowPeerTest, TheTransfersAreaCollapsesAndComesBackAtItsRememberedHeight) {
    openBrowser();
    auto &split = *browser->contentSplitView;
    auto &area = *browser->transferAreaView;
    EXPECT_EQ(browser->transfersToggleButton->toolTip(), "Hide Transfers");
    // Divider limits: the file area keeps 170 points, the transfers area 95 while shown.
    split.dragDivider(0, 40);
    EXPECT_DOUBLE_EQ(split.subviews()[0]->frame().height(), 170);
    // The extra 1 is the divider's own thickness: with the divider at height - 121, the area below
    // it gets height - (height - 121) - 1 = 120 points.
    split.dragDivider(0, split.bounds().height() - 120 - 1);
    EXPECT_DOUBLE_EQ(area.frame().height(), 120);
    EXPECT_DOUBLE_EQ(browser->expandedTransferHeight, 120);  // remembered after a resize
    split.dragDivider(0, split.bounds().height() - 60);
    // The lower limit applies to the divider's position, so it is the file area's height that is
    // compared here: a drag to height - 60 stops at height - 95.
    EXPECT_DOUBLE_EQ(split.subviews()[0]->frame().height(), split.bounds().height() - 95);
    // A transfers area of 60 points (set by the program) is remembered as 95.
    split.setPosition(split.bounds().height() - 60 - 1, 0);
    // Unlike a drag, setPosition has left the area at 60 points, below the minimum. Collapsing
    // stores the larger of that height and 95, so a later expansion can't bring back an area too
    // small to use.
    browser->toggleTransfers();
    EXPECT_TRUE(browser->transfersCollapsed);
    EXPECT_DOUBLE_EQ(browser->expandedTransferHeight, 95);
    EXPECT_DOUBLE_EQ(area.frame().height(), 0);
    EXPECT_TRUE(browser->statusField->isHidden());
    // The area's constraints have to be off while its height is 0 and on again once it is
    // expanded, which is checked below after the second toggle.
    for (auto &c : browser->transferAreaConstraints) EXPECT_FALSE(c->isActive());
    EXPECT_EQ(browser->transfersToggleButton->toolTip(), "Show Transfers");
    EXPECT_EQ(browser->transfersToggleButton->accessibilityLabel(), "Show Transfers");
    // Expanded in a split view of 300 points with 164 remembered: the file area keeps 170.
    browser->expandedTransferHeight = 164;
    // The split view shrinks while the area is collapsed, so the remembered height no longer fits.
    // 164 plus the divider would leave the files 300 - 164 - 1 = 135 points; the 170 minimum wins
    // and the transfers area gets the remaining 129.
    split.setFrameSize({split.frame().width(), 300});
    browser->toggleTransfers();
    EXPECT_FALSE(browser->transfersCollapsed);
    EXPECT_DOUBLE_EQ(split.subviews()[0]->frame().height(), 170);
    EXPECT_FALSE(browser->statusField->isHidden());
    for (auto &c : browser->transferAreaConstraints) EXPECT_TRUE(c->isActive());
    EXPECT_EQ(browser->transfersToggleButton->toolTip(), "Hide Transfers");
    // Only the transfers area may collapse under a drag; the file panes keep 180 points each.
    EXPECT_TRUE(split.canCollapseSubview(split, area));
    EXPECT_FALSE(split.canCollapseSubview(split, *split.subviews()[0]));
    auto &files = *browser->fileSplitView;
    files.dragDivider(0, 20);
    EXPECT_DOUBLE_EQ(files.subviews()[0]->frame().width(), 180);
    files.dragDivider(0, files.bounds().width());
    EXPECT_DOUBLE_EQ(files.subviews()[0]->frame().width(), files.bounds().width() - 180);
}

// Covers both ends of the path bar's range: the root, which is a single segment, and a path too
// long for the bar. The folders are created before the navigation so that the server has something
// to list.
TEST_F(SFTPBrowserWindowPeerTest, PathBarsShowOneSegmentPerComponent) {
    openBrowser();
    browser->navigateRemote("/", true);
    EXPECT_EQ(segmentTitles(browser->remotePathScroll), std::vector<std::string>{"/"});
    EXPECT_EQ(browser->remotePathScroll->documentView()->subviews().size(), 1u);  // no chevron
    // A long path: scrolled to its end; a long component is shown in 170 points.
    const std::string longName(80, 'n');
    std::string path = remote.path();
    for (const char *part : {"one", "two", "three", "four", "five", "six"}) path += std::string("/") + part;
    path += "/" + longName;
    std::filesystem::create_directories(path);
    browser->navigateRemote(path, true);
    // The document view is fetched after the navigation, because the segments belong to the path
    // shown at that moment.
    auto document = browser->remotePathScroll->documentView();
    auto last = std::dynamic_pointer_cast<appkit::Button>(document->subviews().back());
    ASSERT_TRUE(last);
    EXPECT_EQ(last->title(), longName);
    EXPECT_EQ(last->identifier(), path);
    EXPECT_EQ(last->toolTip(), path);
    // Eighty characters need more than the limit, so the width is capped at exactly 170 and the
    // title is cut in the middle. The identifier and tooltip still carry the full path, so neither
    // navigation nor the reader depends on the visible text.
    EXPECT_DOUBLE_EQ(last->frame().width(), 170);
    EXPECT_EQ(last->lineBreakMode(), appkit::LineBreakMode::ByTruncatingMiddle);
    const double visible = browser->remotePathScroll->contentSize().width;
    // The right edge of the visible part equals the document's width only when the bar is scrolled
    // fully to its end, where the current folder is.
    EXPECT_DOUBLE_EQ(browser->remotePathScroll->documentVisibleRect().maxX(), document->frame().width()) << visible;
    // A segment navigates to the path it carries.
    auto parts = document->subviews();
    // The null test matters because the cast yields nothing for a chevron. The shared pointer
    // keeps the button alive during the click, even though navigating changes the bar's segments.
    auto one = std::dynamic_pointer_cast<appkit::Button>(*std::find_if(parts.begin(), parts.end(), [](auto &v) {
        auto b = std::dynamic_pointer_cast<appkit::Button>(v);
        return b && b->title() == "one";
    }));
    appkit_test::click(*one);
    EXPECT_EQ(browser->remotePath, remote.file("one"));
    EXPECT_EQ(browser->remoteHistory.back(), remote.file("one"));
    // The copy button copies the side's current path.
    auto copy = std::dynamic_pointer_cast<appkit::Button>(browser->remotePathScroll->superview()->viewWithIdentifier("Copy Path"));
    ASSERT_TRUE(copy);
    appkit_test::click(*copy);
    EXPECT_EQ(appkit::Pasteboard::general()->stringForType(), remote.file("one"));
}

// Embedded as a tab of a pane narrower than its own window, and of one wider: the browser fills
// the tab, no control stands outside it, and the remote list shows its name and size columns.
TEST_F(SFTPBrowserWindowPeerTest, AnEmbeddedBrowserFitsAndFollowsItsTab) {
    openBrowser(true);
    ASSERT_TRUE(browser->embeddedView);
    auto window = appkit::Window::make({0, 0, 620, 700});
    auto content = appkit::View::make({0, 0, 620, 700});
    window->setContentView(content);
    auto tabs = std::make_shared<appkit::TabView>(Rect{0, 0, 620, 700});
    tabs->setTabViewType(appkit::TabViewType::NoTabsNoBorder);
    // The tab view is positioned by the four constraints below; a frame translated into
    // constraints as well would conflict with them when the window changes width.
    tabs->setTranslatesAutoresizingMaskIntoConstraints(false);
    content->addSubview(tabs);
    appkit::LayoutConstraint::activate({tabs->leadingAnchor().constraintEqualTo(content->leadingAnchor()),
                                        tabs->trailingAnchor().constraintEqualTo(content->trailingAnchor()),
                                        tabs->topAnchor().constraintEqualTo(content->topAnchor()),
                                        tabs->bottomAnchor().constraintEqualTo(content->bottomAnchor())});
    auto item = std::make_shared<appkit::TabViewItem>("sftp");
    item->setView(browser->embeddedView);
    tabs->addTabViewItem(item);
    window->makeKeyAndOrderFront();
    // Every shown view down to the scroll views (whose documents may scroll) lies in the tab.
    std::function<void(const appkit::View &, const Rect &, double)> expectInside = [&](const appkit::View &view, const Rect &area,
                                                                                     double width) {
        for (auto &sub : view.subviews()) {
            if (sub->isHidden()) continue;
            const Rect f = sub->convertRectTo(sub->bounds(), nullptr);
            EXPECT_GE(f.minX(), area.minX() - 0.5) << sub->className() << " " << sub->identifier() << " at " << width;
            EXPECT_LE(f.maxX(), area.maxX() + 0.5) << sub->className() << " " << sub->identifier() << " at " << width;
            if (!dynamic_cast<const appkit::ScrollView *>(sub.get())) expectInside(*sub, area, width);
        }
    };
    // Going back to 620 after 1200 checks shrinking as well as growing: a view that kept its wide
    // size would pass the first two rounds and fail the third.
    for (double width : {620.0, 1200.0, 620.0}) {
        window->setContentSize({width, 700});
        content->layoutSubtreeIfNeeded();
        // Fails if the browser's constraints demand more room than the tab offers and push the
        // window wider than it was asked to be.
        EXPECT_EQ(window->contentView()->frame().width(), width);
        EXPECT_EQ(browser->embeddedView->frame(), tabs->bounds()) << width;
        expectInside(*browser->embeddedView, browser->embeddedView->convertRectTo(browser->embeddedView->bounds(), nullptr), width);
        auto &table = *browser->remoteTable;
        const Rect shown = table.visibleRect();
        for (int column = 0; column < table.numberOfColumns(); ++column)
            EXPECT_LE(table.rectOfColumn(column).maxX(), shown.maxX() + 0.5) << table.tableColumns()[size_t(column)]->identifier() << " at " << width;
    }
}

// The embedded view is first placed in another window, as a tab would hold it, so the test can see
// it leave that parent and arrive in the browser's own window.
TEST_F(SFTPBrowserWindowPeerTest, DetachingKeepsTheWindowOnTheScreenUnderThePoint) {
    openBrowser(true);
    ASSERT_TRUE(browser->embeddedView);
    auto tabWindow = appkit::Window::make({0, 0, 1000, 700});
    auto tab = std::make_shared<appkit::View>(Rect{0, 0, 1000, 700});
    tabWindow->setContentView(tab);
    tab->addSubview(browser->embeddedView);
    const Rect visible = appkit::Screen::screens().front()->visibleFrame();
    const appkit::Size size = browser->window->frame().size;
    // Near the right and bottom edges: clamped into the visible frame.
    browser->detachEmbeddedAtPoint({visible.maxX() - 5, visible.minY() + 5});
    EXPECT_FALSE(browser->embedded);
    EXPECT_EQ(browser->embeddedView, nullptr);
    EXPECT_EQ(browser->window->contentView()->className(), "View");
    EXPECT_NE(browser->window->contentView()->viewWithIdentifier("Remote Files"), nullptr);
    EXPECT_TRUE(tab->subviews().empty());
    EXPECT_TRUE(browser->window->isVisible());
    EXPECT_DOUBLE_EQ(browser->window->frame().maxX(), visible.maxX());
    EXPECT_DOUBLE_EQ(browser->window->frame().minY(), visible.minY());
    EXPECT_EQ(browser->window->frame().size, size);
    // A second detach does nothing.
    const Rect placed = browser->window->frame();
    browser->detachEmbeddedAtPoint({visible.midX(), visible.midY()});
    EXPECT_EQ(browser->window->frame(), placed);
}

// With no screen under the point there is no visible frame to clamp to, which exposes the bare
// placement: x = -5000 - 160 = -5160, and the top edge at -5000 + 28 = -4972, so the origin lies
// one window height below that.
TEST_F(SFTPBrowserWindowPeerTest, DetachingAtAPointOnNoScreenPlacesTheWindowUnclamped) {
    openBrowser(true);
    const appkit::Size size = browser->window->frame().size;
    browser->detachEmbeddedAtPoint({-5000, -5000});
    EXPECT_EQ(browser->window->frame(), (Rect{-5160, -5000 - size.height + 28, size.width, size.height}));
    // Closing the detached window ends the browser once; a closed browser detaches nothing.
    browser->window->close();
    EXPECT_TRUE(browser->closed);
    EXPECT_TRUE(browser->client->isClosed());
    browser->closeEmbedded();
    // A second browser, separate from the fixture's, which TearDown would not close. It is closed
    // while still embedded, and the flag staying true shows that the detach returned without doing
    // its work.
    auto embedded = QMSSFTPWindowController::initWithConnection(record, true);
    embedded->closeEmbedded();
    embedded->detachEmbeddedAtPoint({10, 10});
    EXPECT_TRUE(embedded->embedded);
}

TEST_F(SFTPBrowserWindowPeerTest, ALanguageChangeRelabelsButKeepsErrorTextTitleAndPathSegments) {
    testsupport::TempFolder prefix;
    // The English table is copied before the prefix changes, since resourcePath has to name the
    // real resources at that point. The localization is then reset so that tables are read from
    // the new prefix, and the language is set last.
    std::filesystem::create_directories(prefix.file("share/tallowgate/localization"));
    std::filesystem::copy_file(foundation::Bundle::main().resourcePath() + "/localization/en.json",
                               prefix.file("share/tallowgate/localization/en.json"));
    prefix.write("share/tallowgate/localization/de.json", R"json({"tables": {"Localizable": {
        "Upload": "Hochladen", "Remote Files": "Entfernte Dateien", "Name": "Name (de)", "Back": "Zurück",
        "Hide Transfers": "Übertragungen ausblenden", "Connected": "Verbunden", "Download": "Herunterladen"}}})json");
    foundation::Bundle::setMainPrefix(prefix.path());
    QMSResetLocalizationForTesting();
    QMSSetCurrentLanguage("en");
    // Undoes the global state even when an ASSERT leaves the test early. Being declared after the
    // temp folder, it is destroyed first, so the prefix no longer points into the folder when that
    // is removed.
    struct Restore {
        ~Restore() {
            QMSResetLocalizationForTesting();
            foundation::Bundle::setMainPrefix("");
        }
    } restore;
    openBrowser();
    const std::string title = browser->window->title();
    const auto segments = segmentTitles(browser->remotePathScroll);
    auto root = browser->rootView();
    auto upload = std::dynamic_pointer_cast<appkit::Button>(root->viewWithIdentifier("Upload"));
    auto back = std::dynamic_pointer_cast<appkit::Button>(root->viewWithIdentifier("Back"));
    auto label = std::dynamic_pointer_cast<appkit::TextField>(root->viewWithIdentifier("Remote Files"));
    ASSERT_TRUE(upload && back && label);

    // Setting the language alone does not relabel an open window; the notification is what tells
    // the browser to fetch its texts again.
    auto change = [](const char *language) {
        QMSSetCurrentLanguage(language);
        foundation::NotificationCenter::defaultCenter().post(QMSLanguageDidChangeNotification);
    };
    change("de");
    EXPECT_EQ(upload->title(), "Hochladen");
    EXPECT_EQ(back->toolTip(), "Zurück");
    EXPECT_EQ(back->accessibilityLabel(), "Zurück");
    EXPECT_EQ(label->stringValue(), "Entfernte Dateien");
    EXPECT_EQ(browser->remoteTable->tableColumnWithIdentifier("Name")->title(), "Name (de)");
    EXPECT_EQ(browser->transfersToggleButton->toolTip(), "Übertragungen ausblenden");
    EXPECT_EQ(browser->statusField->stringValue(), "Verbunden");
    EXPECT_EQ(browser->window->title(), title);
    EXPECT_EQ(segmentTitles(browser->remotePathScroll), segments);
    // An error in the status line stays as it is.
    browser->showError(foundation::Error::make("test", 1, "Disk full"));
    change("en");
    EXPECT_EQ(upload->title(), "Upload");
    EXPECT_EQ(browser->statusField->stringValue(), "Disk full");
    // An error without a description shows the fixed text, which follows the language.
    browser->showError(foundation::Error("test", 2));
    EXPECT_EQ(browser->statusField->stringValue(), "SFTP operation failed.");
    // The stored key is what lets a later language change translate the status line, in the same
    // way "Connected" became "Verbunden" above.
    EXPECT_EQ(browser->statusLocalizationKey, "SFTP operation failed.");
}

}  // namespace
