/*
 * Checks the Info page's layout, texts, links and the enlarged QR preview that opens on hover. The
 * first fixture puts a bare page into a window; its tests call the page's hover methods or send
 * mouse events, then read the page's members. Timing tests install a manual clock and work in two
 * steps: advance the clock, then run the loop so that due timers fire. The interface language and
 * the reduced-motion flag outlive a test, so they are set back afterwards. The last test opens the
 * page as a tab of the preferences window instead.
 */
#include <gtest/gtest.h>

#include "PrefsWindowTestSupport.h"
#include "platform/appkit/Accessibility.h"
#include "platform/appkit/AnimationClock.h"
#include "platform/appkit/AnimationContext.h"
#include "platform/appkit/TextLayout.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Text.h"
#include "model/QMSLocalization.h"
#include "preferences/QMSInfoViewController.h"
#include "support/AppKitDriver.h"
#include "support/TempHome.h"

using namespace appkit;

namespace {

class InfoPageTest : public testsupport::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        // The motion flag and the recorded durations are static state, so each test starts from
        // known values whatever ran before it.
        Accessibility::setShouldReduceMotion(false);
        AnimationContext::clearRecordedDurations();
        info = QMSInfoViewController::make();
        window = Window::make(Rect{100, 100, 920, 715});
        window->setContentView(View::make({0, 0, 920, 715}));
        window->contentView()->addSubview(info->view());
        window->makeKeyAndOrderFront();
    }
    void TearDown() override {
        Accessibility::setShouldReduceMotion(false);
        // The window closes while the page is still held, and the loop gets a short run before
        // both are released, so work queued by the close still finds them alive.
        window->close();
        pumpFor(0.02);
        info.reset();
        window.reset();
        TempHomeTest::TearDown();
    }
    // The condition never holds, so the loop runs for the full time given and handles whatever
    // falls due meanwhile.
    void pumpFor(double seconds) { foundation::RunLoop::main().runUntil([] { return false; }, seconds); }
    // Callers read subview frames straight after this, so the page has to lay itself out as part
    // of the frame change.
    void resizePage(Size size) { info->view()->setFrame({0, 0, size.width, size.height}); }
    // Returns as soon as the preview pointer is empty, or false when five seconds pass first.
    bool previewGone() { return foundation::RunLoop::main().runUntil([&] { return !info->websiteQRPreview; }, 5); }

    // Declared first, so it is built before the page and window pointers and destroyed after them.
    appkit_test::AppKitScope scope;
    std::shared_ptr<QMSInfoViewController> info;
    std::shared_ptr<Window> window;
};

TEST_F(InfoPageTest, PreviewGrowsToASquareCentredOnThePage) {
    resizePage({700, 560});
    ASSERT_TRUE(info->websiteQRCodeView->image());
    info->websiteQRCodeView->hoverChanged(true);
    ASSERT_TRUE(info->websiteQRPreview);
    // The side is 420, so the origin is ((700 - 420) / 2, (560 - 420) / 2) = (140, 70). The frame
    // read here is the final one, even though the growth has only just begun.
    EXPECT_EQ(info->websiteQRPreviewImage->frame(), (Rect{140, 70, 420, 420}));
    EXPECT_EQ(info->websiteQRPreview->frame(), info->view()->bounds());
    EXPECT_EQ(info->websiteQRPreview->alphaValue(), 1.0);
    // The last subview is drawn in front, so the preview covers the rest of the page.
    EXPECT_EQ(info->view()->subviews().back(), info->websiteQRPreview);
    // The point is the middle of the enlarged code. The preview declines the hit, which leaves the
    // pointer and clicks to the views beneath it.
    EXPECT_FALSE(info->websiteQRPreview->hitTest({350, 280}));

    EXPECT_EQ(QMSInfoViewController::previewSide({700, 560}), 420);
    // These sizes fit a side of the height less 80, held between 132 and 420: a height of 560
    // gives 480, cut to 420; 180 gives 100, raised to 132, the side of the small code; 300 gives
    // 220 unchanged.
    EXPECT_EQ(QMSInfoViewController::previewSide({400, 180}), 132);
    EXPECT_EQ(QMSInfoViewController::previewSide({900, 300}), 220);
}

TEST_F(InfoPageTest, PreviewCloses30sAfterThePointerLeftUnlessItCameBack) {
    // The manual clock starts at the present times, so moments noted before it was installed stay
    // in the past. From here on, time passes for the page only through advance.
    foundation::ManualClockScope clock(foundation::uptime(), foundation::wallTime());
    info->setWebsiteQRHovered(true);
    info->setWebsiteQRHovered(false);
    clock->advance(20);
    pumpFor(0.02);
    info->setWebsiteQRHovered(true);  // back within 30 s
    // 35 seconds after the first leave, its 30-second delay would have run out. The preview
    // staying open shows that the return at 20 seconds called off that close.
    clock->advance(15);
    pumpFor(0.05);
    ASSERT_TRUE(info->websiteQRPreview);
    EXPECT_TRUE(info->websiteQRClickMonitor);

    // Leaving again starts a fresh 30 seconds: the preview is still there at 29, and at 31 the
    // closing animation has begun.
    info->setWebsiteQRHovered(false);
    clock->advance(29);
    pumpFor(0.05);
    EXPECT_TRUE(info->websiteQRPreview);
    clock->advance(2);
    pumpFor(0.05);
    EXPECT_TRUE(info->websiteQRPreview) << "it shrinks back first";
    // Just over the 0.14 seconds the shrinking takes, so the preview can now be removed.
    clock->advance(0.15);
    ASSERT_TRUE(previewGone());
    EXPECT_FALSE(info->websiteQRClickMonitor);
    EXPECT_EQ(info->websiteQRCodeView->superview(), info->view());

    // The window stopping being key counts as the pointer leaving.
    info->view()->removeFromSuperview();
    // The page goes back into the same window, and hovering must open the preview again after that
    // detour.
    window->contentView()->addSubview(info->view());
    info->setWebsiteQRHovered(true);
    // Posted by hand with the window as its sender, so the test needs no second window to take the
    // key status. The same 30-second delay then applies.
    foundation::NotificationCenter::defaultCenter().post(kWindowDidResignKeyNotification, window.get());
    clock->advance(31);
    pumpFor(0.05);
    clock->advance(0.15);
    EXPECT_TRUE(previewGone());
}

TEST_F(InfoPageTest, ThePreviewGrowsOverAFifthOfASecondAndShrinksBackBeforeItCloses) {
    foundation::ManualClockScope clock(foundation::uptime(), foundation::wallTime());
    resizePage({700, 560});
    // On this page the small code sits at (700 - 152, 560 - 140) = (548, 420) with a side of 132,
    // so both position and size change on the way to the large frame.
    const Rect small = info->websiteQRCodeView->frame(), large{140, 70, 420, 420};
    info->setWebsiteQRHovered(true);
    auto image = info->websiteQRPreviewImage;
    auto veil = info->websiteQRPreview;
    ASSERT_TRUE(image);
    // The view's own frame jumps to its end value at once; the presentation values below are what
    // is shown at the current clock time.
    EXPECT_EQ(image->frame(), large);
    EXPECT_EQ(presentationFrame(*image), small) << "it starts where the code is";
    EXPECT_EQ(presentationAlpha(*veil), 0);
    clock->advance(0.1);
    // Half of the 0.2 seconds has passed. Only bounds are checked, so the test does not depend on
    // the shape of the easing curve.
    const Rect halfway = presentationFrame(*image);
    EXPECT_GT(halfway.width(), small.width());
    EXPECT_LT(halfway.width(), large.width());
    EXPECT_GT(presentationAlpha(*veil), 0);
    EXPECT_LT(presentationAlpha(*veil), 1);
    clock->advance(0.1);
    EXPECT_EQ(presentationFrame(*image), large);
    EXPECT_EQ(presentationAlpha(*veil), 1);

    // Starting the hide directly, with the current revision, skips the 30-second wait.
    info->animateWebsiteQRHovered(false, info->websiteQRPreviewRevision);
    pumpFor(0.05);
    ASSERT_TRUE(info->websiteQRPreview) << "shown while it shrinks";
    // Halfway through the 0.14-second shrink; the next step brings the total to 0.15, just past
    // its end.
    clock->advance(0.07);
    EXPECT_LT(presentationFrame(*image).width(), large.width());
    EXPECT_GT(presentationFrame(*image).width(), small.width());
    clock->advance(0.08);
    EXPECT_TRUE(previewGone());
}

TEST_F(InfoPageTest, ClickAnywhereClosesThePreviewAndStillReachesItsTarget) {
    info->setWebsiteQRHovered(true);
    ASSERT_TRUE(info->websiteQRPreview);
    // The count is compared with its earlier value, so the check does not rely on the button
    // starting at zero.
    const int before = info->githubIssuesLabelButton->actionCount();
    const Rect b = info->githubIssuesLabelButton->bounds();
    // Converting to a null view gives window coordinates, which the click helper needs to hit the
    // middle of the button.
    appkit_test::clickAt(window, info->githubIssuesLabelButton->convertPointTo({b.midX(), b.midY()}, nullptr));
    // The loop is not run in between: a click removes the preview and its monitor at once, without
    // the delayed close.
    EXPECT_FALSE(info->websiteQRPreview);
    EXPECT_FALSE(info->websiteQRClickMonitor);
    EXPECT_EQ(info->githubIssuesLabelButton->actionCount(), before + 1);
}

TEST_F(InfoPageTest, ReducedMotionShowsAndHidesWithoutAnimation) {
    const struct {
        bool reduce;
        double show, hide;
    } cases[] = {{false, 0.2, 0.14}, {true, 0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reduce);
        Accessibility::setShouldReduceMotion(c.reduce);
        // Cleared for each case, or the second comparison would also see the first case's two
        // durations.
        AnimationContext::clearRecordedDurations();
        info->setWebsiteQRHovered(true);
        info->animateWebsiteQRHovered(false, info->websiteQRPreviewRevision);
        // The preview has to be gone before the next case, so that its hover opens a new one and
        // records a show duration again.
        ASSERT_TRUE(previewGone());
        // With reduced motion both durations are still recorded, as zeros, so showing and hiding
        // take the same path in either case.
        EXPECT_EQ(AnimationContext::recordedDurations(), (std::vector<double>{c.show, c.hide}));
    }
}

TEST_F(InfoPageTest, LayoutFollowsThePageSize) {
    for (Size size : {Size{920, 715}, Size{700, 560}}) {
        SCOPED_TRACE(size.width);
        resizePage(size);
        // The origin is at the bottom left, so distances from the top are subtracted from H. The
        // text column starts at 100 and leaves 20 at the right: 920 - 120 = 800 wide.
        const double W = size.width, H = size.height, w = W - 120;
        EXPECT_EQ(info->websiteQRCodeView->frame(), (Rect{W - 152, H - 140, 132, 132}));
        EXPECT_EQ(info->githubIssuesButton->frame(), (Rect{W - 222, H - 82, 40, 40}));
        // Centred under the button: both have their middle at W - 202, from -222 + 20 and -258 +
        // 56.
        EXPECT_EQ(info->githubIssuesLabelButton->frame(), (Rect{W - 258, H - 109, 112, 22}));
        const Rect copyright = info->copyrightTextField->frame();
        EXPECT_EQ(copyright.minX(), 100);
        // Both sizes stay above the 320 minimum: 920 gives 586 and 700 gives 366.
        EXPECT_EQ(copyright.width(), std::max(W - 334, 320.0));
        EXPECT_GE(copyright.height(), 3 * 12);  // three lines
        EXPECT_EQ(copyright.maxY(), H - 87);
        EXPECT_EQ(info->securityTitleLabel->frame(), (Rect{100, copyright.minY() - 30, w, 18}));
        const Rect legal = info->securityDescriptionLabel->frame();
        EXPECT_EQ(legal.minX(), 100);
        EXPECT_EQ(legal.width(), w);
        EXPECT_GE(legal.height(), 28);
        EXPECT_EQ(legal.maxY(), copyright.minY() - 34);
        EXPECT_EQ(info->openSourceTitleLabel->frame(), (Rect{100, legal.minY() - 32, w, 18}));
        const Rect description = info->openSourceDescriptionLabel->frame();
        EXPECT_EQ(description.maxY(), legal.minY() - 36);
        // The panel takes the height that is left: its bottom is fixed at 24 and its top ends 6
        // below the description.
        EXPECT_EQ(info->openSourcePanel->frame(), (Rect{100, 24, w, description.minY() - 30}));
        EXPECT_GT(info->openSourcePanel->frame().height(), 100);
        EXPECT_EQ(info->openSourceScrollView->frame(), info->openSourcePanel->bounds().insetBy(1, 1));
        // The list is taller than its panel and scrolls.
        EXPECT_EQ(info->openSourceTextView->frame().width(), info->openSourceScrollView->contentSize().width);
        EXPECT_GT(info->openSourceTextView->frame().height(), info->openSourceScrollView->contentSize().height);
    }
}

// The list is as tall as its text is drawn, so scrolling reaches the last notice.
TEST_F(InfoPageTest, TheListScrollsToItsLastNotice) {
    for (Size size : {Size{920, 715}, Size{700, 560}}) {
        SCOPED_TRACE(size.width);
        resizePage(size);
        auto &list = *info->openSourceTextView;
        TextLayout &layout = list.textLayout();
        // The huge range lays out the entire text, not just the part in view, so the last piece
        // really is the end of the list.
        layout.layOut(0, 1e9);
        const auto pieces = layout.pieces(0, 1e9);
        ASSERT_FALSE(pieces.empty());
        EXPECT_NE(pieces.back().text.find(QMSOpenSourceNotices().back().notice.substr(0, 20)), std::string::npos) << pieces.back().text;
        // The last line lies inside the view, above its bottom inset.
        EXPECT_LE(list.textOrigin().y + pieces.back().rect.maxY(), list.frame().height() - list.textContainerInset().height + 0.5);
        // The height is rounded up to a whole point, so a fractional text height cannot cut off
        // the last line.
        EXPECT_GE(list.frame().height(), std::ceil(list.textOrigin().y + layout.height()));
    }
}

TEST_F(InfoPageTest, TextsCarryTheirWebAddressesAsLinks) {
    const AttributedString copyright = info->copyrightTextField->attributedStringValue();
    std::vector<std::string> links;
    for (const auto &run : copyright.runs())
        if (run.attributes.link) links.push_back(*run.attributes.link);
    // Exactly two links, the website before the privacy policy.
    EXPECT_EQ(links, (std::vector<std::string>{QMSWebsiteAddress, QMSPrivacyPolicyAddress}));
    // As in AppKit, a text field needs both settings for its links to react to clicks.
    EXPECT_TRUE(info->copyrightTextField->isSelectable());
    EXPECT_TRUE(info->copyrightTextField->allowsEditingTextAttributes());
    EXPECT_EQ(info->versionTextField->stringValue().rfind("Version ", 0), 0u);

    // Every notice's address is a link; names are not.
    const AttributedString &list = info->openSourceTextView->textStorage();
    size_t linked = 0;
    for (const auto &run : list.runs()) {
        if (!run.attributes.link) continue;
        ++linked;
        // The visible text of a link must be the very address it opens.
        EXPECT_EQ(list.string().substr(run.range.location, run.range.length), *run.attributes.link);
    }
    size_t addresses = 0;
    // Only the notice bodies are searched, so a link set on a name would make the two counts
    // differ.
    for (const auto &notice : QMSOpenSourceNotices()) addresses += foundation::text::detectWebLinks(notice.notice).size();
    EXPECT_EQ(linked, addresses);
    // Leaves room for one notice without an address.
    EXPECT_GE(addresses, QMSOpenSourceNotices().size() - 1);
    EXPECT_EQ(info->websiteQRCodeView->toolTip(), QMSWebsiteAddress);
    EXPECT_FALSE(info->websiteQRCodeView->image()->isTemplate());
}

// The labels before the two addresses follow the interface language; the addresses stay links.
TEST_F(InfoPageTest, AddressLabelsSpeakTheInterfaceLanguage) {
    QMSSetCurrentLanguage("de");
    // The texts are rebuilt only for the language current at this call, so each switch is followed
    // by a refresh. The German text is copied before the language goes back to English.
    info->refreshLocalizedContent();
    const AttributedString copyright = info->copyrightTextField->attributedStringValue();
    QMSSetCurrentLanguage("en");
    EXPECT_NE(copyright.string().find(std::string("Datenschutzerkl\u00e4rung: ") + QMSPrivacyPolicyAddress), std::string::npos)
        << copyright.string();
    size_t links = 0;
    for (const auto &run : copyright.runs()) links += run.attributes.link.has_value();
    EXPECT_EQ(links, 2u);
    info->refreshLocalizedContent();
    EXPECT_NE(info->copyrightTextField->stringValue().find(std::string("Privacy Policy: ") + QMSPrivacyPolicyAddress), std::string::npos);
}

// The section titles and the acknowledgements' sentence follow the interface language; the legal
// notice itself stays in the English its terms are given in.
TEST_F(InfoPageTest, SectionTitlesSpeakTheInterfaceLanguage) {
    info->refreshLocalizedContent();
    const std::string legal = info->securityDescriptionLabel->stringValue();
    for (const char *language : {"de", "ru"}) {
        SCOPED_TRACE(language);
        QMSSetCurrentLanguage(language);
        info->refreshLocalizedContent();
        // Each shown text is paired with its English wording and must merely differ from it, so a
        // translation can be reworded without touching the test.
        const std::vector<std::pair<std::string, std::string>> shown{
            {info->securityTitleLabel->stringValue(), "Legal Notice"},
            {info->openSourceTitleLabel->stringValue(), "Acknowledgements & Open Source"},
            {info->openSourceDescriptionLabel->stringValue(),
             "The list below covers this project's history and the open-source software it is built on; all rights stay "
             "with their respective owners."}};
        for (const auto &[text, english] : shown) {
            EXPECT_FALSE(text.empty());
            EXPECT_NE(text, english);
        }
        EXPECT_EQ(info->securityDescriptionLabel->stringValue(), legal);
        // The caption under the issues button shows whole, under it; a longer one grows to the left
        // only, towards the QR code's side never.
        const Rect caption = info->githubIssuesLabelButton->frame();
        const Rect image = info->githubIssuesButton->frame();
        EXPECT_LE(info->githubIssuesLabelButton->intrinsicContentSize().width, caption.width());
        EXPECT_LE(caption.minX(), image.minX());
        // 56 is half of the usual 112 width. On a page 920 wide the frame may reach 718 + 56 =
        // 774, past the QR code's left edge at 768, which is why the next check measures the text
        // itself.
        EXPECT_LE(caption.maxX(), image.midX() + 56);
        // The title, centred in its frame, stays clear of the QR code.
        EXPECT_LE(caption.midX() + info->githubIssuesLabelButton->intrinsicContentSize().width / 2,
                  info->websiteQRCodeView->frame().minX());
    }
    QMSSetCurrentLanguage("en");
    info->refreshLocalizedContent();
    EXPECT_EQ(info->securityTitleLabel->stringValue(), "Legal Notice");
}

// Every component the programs link is credited; the history speaks of this project only.
TEST(InfoPageNotices, CreditTheLinkedComponents) {
    std::string names;
    // The line break keeps a component from matching across the end of one name and the start of
    // the next.
    for (const auto &notice : QMSOpenSourceNotices()) names += notice.name + "\n";
    for (const char *component : {"libssh2", "OpenSSL", "Boost.Asio", "Boost.Beast", "libxml2", "GTK 3", "WebKitGTK", "Linux-PAM",
                                  "libcurl", "libsecret", "libqrencode", "ZXing"})
        EXPECT_NE(names.find(component), std::string::npos) << component;
    for (size_t i = 0; i < 2; ++i)
        EXPECT_EQ(QMSOpenSourceNotices()[i].name.rfind("Tallowgate", 0), 0u) << QMSOpenSourceNotices()[i].name;
}

TEST_F(InfoPageTest, QRCodeReportsThePointerThroughItsTrackingArea) {
    std::vector<bool> seen;
    // This replaces the page's own handler, so the pointer events are only recorded and no preview
    // opens.
    info->websiteQRCodeView->hoverChanged = [&](bool hovered) { seen.push_back(hovered); };
    // Layout comes first, so that the tracking area is built from the code's final position.
    window->layoutIfNeeded();
    info->websiteQRCodeView->updateTrackingAreas();
    ASSERT_TRUE(info->websiteQRCodeView->hasHoverTrackingArea());
    ASSERT_TRUE(appkit_test::hover(*info->websiteQRCodeView));
    // A point near the window's corner, well away from the code, produces the single leave event.
    appkit_test::moveMouse(window, {5, 5});
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

// ---- In the main window

class InfoTabTest : public prefstest::PrefsWindowTest {};

TEST_F(InfoTabTest, SwitchingTabsRemovesThePreview) {
    // Starts from the factories already set and swaps only the Info page's, so the other tabs keep
    // theirs.
    QMSPrefsPageFactories pages = QMSPrefsWindowController::pageFactories();
    std::shared_ptr<QMSInfoViewController> info;
    pages.info = prefstest::infoPageInto(info);
    // Has to be in place before the preferences are made and the tab is opened; the page pointer
    // is filled only when the factory runs.
    QMSPrefsWindowController::setPageFactories(pages);
    prefs = makePrefs();
    prefs->showWindow();
    auto toolbar = prefs->window()->toolbar();
    toolbar->itemWithIdentifier("TOOLBAR_INFO")->performAction();
    ASSERT_TRUE(info);
    ASSERT_EQ(prefs->currentView(), info->view());
    info->setWebsiteQRHovered(true);
    ASSERT_TRUE(info->websiteQRPreview);

    toolbar->itemWithIdentifier("TOOLBAR_GENERAL")->performAction();
    // Checked without running the loop: switching tabs drops the preview and its click monitor
    // immediately, with no delay or shrinking.
    EXPECT_FALSE(info->websiteQRPreview);
    EXPECT_FALSE(info->websiteQRClickMonitor);
}

}  // namespace
