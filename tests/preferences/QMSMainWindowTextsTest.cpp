// The main window at its default size with the panes the application installs, in English and in
// German: on each of its six tabs (the Proxy tab with each sub-tab) no label, button or segment is
// drawn cut off, nor a row of the connections pane's add menu. Headless through the renderer, and
// on a real X display (Xvfb) through what the display drew.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "PrefsDisplayTestSupport.h"
#include "connections/QMSConnectionViewController.h"
#include "model/QMSAppConfig.h"
#include "model/QMSConnections.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/SegmentedControl.h"
#include "platform/appkit/TextTruncation.h"
#include "platform/appkit/Toolbar.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "preferences/QMSAutomationViewController.h"
#include "preferences/QMSInfoViewController.h"
#include "preferences/QMSPrefsTab.h"
#include "preferences/QMSPrefsWindowController.h"
#include "proxypanes/QMSDNSViewController.h"
#include "proxypanes/QMSRulesViewController.h"
#include "support/AppKitDriver.h"
#include "support/LocalizedLayoutCheck.h"
#include "support/ShippedLanguages.h"
#include "support/TempHome.h"
#include "support/ToolkitOnXvfb.h"

using namespace appkit;

namespace {

// The pages of other libraries, made as the application makes them.
QMSPrefsPageFactories applicationPages(std::shared_ptr<QMSAppConfig> config) {
    QMSPrefsPageFactories pages;
    pages.info = [] {
        QMSPrefsPage page;
        page.controller = QMSInfoViewController::make();
        return page;
    };
    pages.automation = [config] {
        QMSPrefsPage page;
        page.controller = QMSAutomationViewController::make(config);
        return page;
    };
    pages.dns = [] {
        auto dns = QMSDNSViewController::make();
        QMSPrefsPage page;
        page.controller = dns;
        page.reload = [dns = std::weak_ptr(dns)] {
            if (auto alive = dns.lock()) alive->reloadSettings();
        };
        return page;
    };
    pages.rules = [] {
        auto rules = QMSRulesViewController::make();
        QMSPrefsPage page;
        page.controller = rules;
        page.reload = [rules = std::weak_ptr(rules)] {
            if (auto alive = rules.lock()) alive->reloadForDisplay();
        };
        return page;
    };
    return pages;
}

class MainWindowTextsTest : public testsupport::TempHomeTest, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        foundation::UserDefaults::resetForTesting();
        // The staged language files of the build.
        foundation::Bundle::setMainPrefix("");
        QMSResetLocalizationForTesting();
        QMSSetCurrentLanguage(GetParam());
        config = std::make_shared<QMSAppConfig>();
        QMSPrefsWindowController::setPageFactories(applicationPages(config));
    }
    void TearDown() override {
        prefs.reset();
        foundation::RunLoop::main().runUntil([] { return false; }, 0.02);
        QMSPrefsWindowController::setPageFactories({});
        QMSResetLocalizationForTesting();
        foundation::UserDefaults::resetForTesting();
        TempHomeTest::TearDown();
    }

    // The window at its default frame, as at a first launch.
    void showPrefs() {
        prefs = QMSPrefsWindowController::make();
        prefs->setConnectionList(QMSConnections::init());
        prefs->setAppConfig(config);
        prefs->showWindow();
    }

    // Shows each tab in the toolbar's order (each sub-tab of the Proxy tab) and calls check with
    // its name once it is laid out.
    void forEachTab(const std::function<void(const std::string &)> &check) {
        auto window = prefs->window();
        for (const auto &item : window->toolbar()->items()) {
            if (item->itemIdentifier() == kToolbarFlexibleSpaceItemIdentifier) continue;
            item->performAction();
            if (prefs->currentTab() != PrefsTab::Rules) {
                window->layoutIfNeeded();
                check(item->itemIdentifier());
                continue;
            }
            for (int segment = 0; segment < prefs->routingSubtabControl->segmentCount(); ++segment) {
                prefs->routingSubtabControl->setSelectedSegment(segment);
                prefs->routingSubtabChanged();
                window->layoutIfNeeded();
                check(item->itemIdentifier() + " > " + prefs->routingSubtabControl->labelForSegment(segment));
            }
        }
    }

    std::shared_ptr<Menu> addMenu() const { return prefs->connectionViewController->addButton->itemMenu(); }

    appkit_test::AppKitScope scope;
    std::shared_ptr<QMSAppConfig> config;
    std::shared_ptr<QMSPrefsWindowController> prefs;
};

// Disabled until the proxy status line has room at the window's default width and the log view's
// German controls fit: both still draw cut off, and this check reports them.
TEST_P(MainWindowTextsTest, NoTabDrawsATextCutOffAndTheAddMenuIsAsWideAsItsRows) {
    showPrefs();
    int tabs = 0;
    forEachTab([&](const std::string &tab) {
        ++tabs;
        testsupport::expectNothingDrawnTruncated(*prefs->window(), tab);
    });
    EXPECT_EQ(tabs, 5 + prefs->routingSubtabControl->segmentCount());
    testsupport::expectMenuTitlesFit(*addMenu(), "add menu");
}

INSTANTIATE_TEST_SUITE_P(Languages, MainWindowTextsTest, ::testing::Values("en", "de"), testsupport::languageTestName);

// The Connections tab in every shipped language with a connection of each kind, without and with
// item counts: no section header of the connection list, nor anything else on the tab, is drawn
// cut off, and the local ssh configuration's folder row shows its name whole.
class MainWindowSidebarTextsTest : public MainWindowTextsTest {};

TEST_P(MainWindowSidebarTextsTest, NoSectionHeaderIsCutOff) {
    prefs = QMSPrefsWindowController::make();
    auto root = QMSConnections::init();
    for (ConnectionType type : {ConnectionTypeHost, ConnectionTypeLocalForward, ConnectionTypeRemoteForward, ConnectionTypeSOCKSProxy}) {
        if (!root->indexForConnectionTypeContainer(type)) root->addContainerForConnectionType(type);
        root->addRootConnection(QMSConnection::initWithName("demo", type, foundation::Dictionary{{"sshServer", "127.0.0.1"}}));
    }
    prefs->setConnectionList(root);
    prefs->setAppConfig(config);
    prefs->showWindow();
    prefs->window()->toolbar()->itemWithIdentifier(QMSPrefsTabInfoFor(PrefsTab::Connections).identifier)->performAction();
    prefs->window()->layoutIfNeeded();
    ASSERT_GE(prefs->connectionViewController->groupHeaderButtons.size(), 4u);
    testsupport::expectNothingDrawnTruncated(*prefs->window(), "connections tab");

    // With the item counts shown beside the titles (the list options' "Show Item Counts").
    prefs->connectionViewController->toggleItemCounts(nullptr);
    ASSERT_TRUE(prefs->connectionViewController->showsItemCounts);
    prefs->window()->layoutIfNeeded();
    testsupport::expectNothingDrawnTruncated(*prefs->window(), "connections tab with counts");

    // The local ssh configuration's folder row beside its lock and count (a table cell, which
    // the check above leaves to the user's column widths, but the sidebar's width is fixed).
    std::function<std::shared_ptr<TextField>(const View &)> find = [&](const View &view) -> std::shared_ptr<TextField> {
        for (const auto &sub : view.subviews()) {
            if (auto field = std::dynamic_pointer_cast<TextField>(sub); field && field->stringValue() == QMSLocalizedString("Local SSH Config"))
                return field;
            if (auto found = find(*sub)) return found;
        }
        return nullptr;
    };
    auto folder = find(*prefs->window()->contentView());
    ASSERT_TRUE(folder);
    testsupport::expectViewTextsFit(*folder);
}

INSTANTIATE_TEST_SUITE_P(Languages, MainWindowSidebarTextsTest, testsupport::shippedLanguages(), testsupport::languageTestName);

// The Proxy tab's header and the General tab in every shipped language at the window's first size:
// the sub-tab control, the "Experimental" label, the Start, Stop and (Re)initialize buttons and the
// status line beside or under each other, none cut or covered; on the General tab no label or control cut off
// and none running into another (a wrapped section heading into the row below).
class MainWindowTranslatedTabsTest : public MainWindowTextsTest {
protected:
    void show(PrefsTab tab) {
        ASSERT_TRUE(prefs->window()->toolbar()->itemWithIdentifier(QMSPrefsTabInfoFor(tab).identifier));
        prefs->window()->toolbar()->itemWithIdentifier(QMSPrefsTabInfoFor(tab).identifier)->performAction();
        prefs->window()->layoutIfNeeded();
    }
};

TEST_P(MainWindowTranslatedTabsTest, TheProxyTabsHeaderShowsEachTextWhole) {
    showPrefs();
    show(PrefsTab::Rules);
    auto proxy = prefs->proxyViewController;
    ASSERT_TRUE(proxy && proxy->startButton);
    auto controls = proxy->proxyControlsView();
    auto status = proxy->proxyStatusView();
    // A status longer than the row: the line takes all the room it may.
    status->setStringValue(QMSLocalizedString("System extension reinstalled. Transparent Proxy is stopped.") + " " +
                           QMSLocalizedString("System extension reinstalled. Transparent Proxy is stopped."));
    for (const char *initialize : {QMS_LOCALIZABLE("Initialize"), QMS_LOCALIZABLE("Reinitialize")}) {
        proxy->initializeButton->setTitle(QMSLocalizedString(initialize));
        prefs->window()->layoutIfNeeded();
        const std::string what = std::string("header with ") + initialize;
        const View *header[] = {prefs->routingSubtabControl.get(), prefs->routingExperimentalLabel.get(), controls.get(), status.get()};
        // The status line ends its text with an ellipsis where it runs out of room, by design.
        testsupport::expectPartsTextsFit(*prefs->window(), what, {header[0], header[1], header[2]});
        testsupport::expectNoShownViewsOverlap({std::begin(header), std::end(header)}, what);
        // Each shown whole within the window, the buttons ending at the trailing inset.
        for (const View *view : header) {
            const Rect frame = view->convertRectTo(view->bounds(), nullptr);
            EXPECT_GE(frame.minX(), 0) << what;
            EXPECT_LE(frame.maxX(), prefs->window()->contentView()->frame().width()) << what;
        }
        EXPECT_EQ(controls->frame().maxX(), prefs->routingSectionView->frame().width() - 24) << what;
    }
}

// A status line of several lines (the notice that the administrator's permission is gone, after
// the proxy's state) pushes each sub-tab's page down: it lies over none of its controls.
TEST_P(MainWindowTranslatedTabsTest, AStatusLineOfSeveralLinesLiesOverNoControlOfTheSubTabs) {
    showPrefs();
    show(PrefsTab::Rules);
    auto proxy = prefs->proxyViewController;
    ASSERT_TRUE(proxy);
    auto status = proxy->proxyStatusView();
    auto window = prefs->window();
    for (int segment = 0; segment < prefs->routingSubtabControl->segmentCount(); ++segment) {
        prefs->routingSubtabControl->setSelectedSegment(segment);
        prefs->routingSubtabChanged();
        const std::string notice = QMSLocalizedString(
            "The machine's traffic is not intercepted: the administrator's permission is no longer in place. Initialize the system "
            "extension to ask again.");
        proxy->showStatus(QMSLocalizedString("Transparent Proxy is stopped.") + " " + notice + " " + notice, true);
        window->layoutIfNeeded();
        const std::string what = prefs->routingSubtabControl->labelForSegment(segment);
        SCOPED_TRACE(what);
        const Rect line = status->convertRectTo(status->bounds(), nullptr);
        auto sample = TextField::labelWithString("x");
        sample->setFont(status->font());
        ASSERT_GE(line.height(), 1.5 * sample->intrinsicContentSize().height) << "the status takes several lines";
        int controls = 0;
        std::function<void(const std::shared_ptr<View> &)> visit = [&](const std::shared_ptr<View> &view) {
            if (view->isHidden()) return;
            if (auto control = std::dynamic_pointer_cast<Control>(view)) {
                const Rect shown = control->convertRectTo(control->visibleRect(), nullptr);
                if (!shown.isEmpty()) {
                    ++controls;
                    EXPECT_FALSE(shown.intersection(line).width() > 0.5 && shown.intersection(line).height() > 0.5)
                        << control->className() << " " << control->accessibilityLabel() << " at " << shown.minY() << "-" << shown.maxY()
                        << " under the status line at " << line.minY() << "-" << line.maxY();
                }
            }
            for (auto &sub : view->subviews()) visit(sub);
        };
        visit(prefs->routingSubtabContentView);
        EXPECT_GT(controls, 0);
    }
}

TEST_P(MainWindowTranslatedTabsTest, TheGeneralTabsHeadingsAndControlsStayApart) {
    constexpr double kStackedTextsGap = 8;
    showPrefs();
    show(PrefsTab::General);
    auto pane = prefs->generalViewController;
    ASSERT_TRUE(pane && pane->isViewLoaded());
    testsupport::expectPartsTextsFit(*prefs->window(), "general tab", {pane->view().get()});
    testsupport::expectNoShownSubviewsOverlap(*pane->view(), "general tab");
    // Two texts one above the other keep a line's gap apart, so that each reads as its own.
    std::vector<std::shared_ptr<TextField>> labels;
    for (const auto &view : pane->view()->subviews())
        if (auto label = std::dynamic_pointer_cast<TextField>(view); label && !label->isHidden() && !label->isEditable() && !label->stringValue().empty())
            labels.push_back(label);
    for (const auto &upper : labels)
        for (const auto &lower : labels) {
            const Rect a = testsupport::shownRect(*upper), b = testsupport::shownRect(*lower);
            if (upper == lower || a.minY() < b.maxY() - 0.5 || a.maxX() <= b.minX() || b.maxX() <= a.minX()) continue;
            EXPECT_GE(a.minY() - b.maxY(), kStackedTextsGap) << "\"" << lower->stringValue() << "\" under \"" << upper->stringValue() << "\"";
        }
}

INSTANTIATE_TEST_SUITE_P(Languages, MainWindowTranslatedTabsTest, testsupport::shippedLanguages(), testsupport::languageTestName);

// The same on a real X display: what the display itself drew of each tab and of the open add menu.
class MainWindowTextsDisplayPeerTest : public MainWindowTextsTest {};

// Disabled for the same texts as the headless check above.
TEST_P(MainWindowTextsDisplayPeerTest, NoTabOrAddMenuRowIsDrawnCutOff) {
    testsupport::ToolkitOnXvfb x;
    ASSERT_TRUE(x.start(1600, 1000));
    showPrefs();
    auto window = prefs->window();
    ASSERT_NE(x.show(window), 0u);

    appkit::TextTruncationRecorder recorder;
    forEachTab([&](const std::string &tab) {
        recorder.clear();
        window->contentView()->setNeedsDisplay(true);
        x.backend().paintPending();
        testsupport::expectNothingRecordedTruncated(recorder, tab);
    });

    prefs->window()->toolbar()->itemWithIdentifier(QMSPrefsTabInfoFor(PrefsTab::Connections).identifier)->performAction();
    recorder.clear();
    auto add = prefs->connectionViewController->addButton;
    ASSERT_TRUE(testsupport::xdotoolOnceMenuOpen(x.backend(), [&] { return x.clickView(*add); }, "key Escape"));
    testsupport::expectNothingRecordedTruncated(recorder, "add menu");
}

INSTANTIATE_TEST_SUITE_P(Languages, MainWindowTextsDisplayPeerTest, ::testing::Values("en", "de"), testsupport::languageTestName);

}  // namespace
