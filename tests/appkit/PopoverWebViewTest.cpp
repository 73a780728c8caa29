/*
 * Drives popovers and web views through their public calls and checks what callers, delegates and
 * screen geometry see afterwards. The popover tests share one arrangement, a key window with an
 * anchor view and a popover whose delegate writes its calls to a list, so order is checked by
 * comparing lists. The web view tests play the engine's part: they start a load or a script, then
 * report its finish, failure or crash themselves. Without an engine, script answers wait until the
 * main queue is pumped. Screens and the engine factory are shared by the whole process, so tests
 * that replace them put them back.
 */
#include <gtest/gtest.h>

#include "platform/appkit/Popover.h"
#include "platform/appkit/Screen.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextFieldVariants.h"
#include "platform/appkit/WebView.h"
#include "support/AppKitDriver.h"
#include "support/ViewRecording.h"

using namespace appkit;

namespace {
// Keeps the delegate calls in one list, so a test can check their order across kinds and not just
// that each came.
struct PopoverLog : PopoverDelegate {
    std::vector<std::string> calls;
    bool allowClose = true;
    // The entry is written before the answer is given, so a refused request shows in the list too:
    // one refused click and one accepted click leave two "should-close" entries.
    bool popoverShouldClose(Popover &) override {
        calls.push_back("should-close");
        return allowClose;
    }
    void popoverWillShow(Popover &) override { calls.push_back("will-show"); }
    void popoverDidShow(Popover &) override { calls.push_back("did-show"); }
    void popoverWillClose(Popover &) override { calls.push_back("will-close"); }
    void popoverDidClose(Popover &) override { calls.push_back("did-close"); }
};

// A key window with a view to show a popover beside, and the popover (logging to its delegate)
// whose content holds control.
struct PopoverSetUp {
    // The members declared below are already built when this body runs. The anchor joins the
    // window before any show, since a popover is placed from its anchor's position on the screen.
    // Nothing is shown here; each test picks the behaviour first.
    explicit PopoverSetUp(const std::shared_ptr<View> &control) {
        window->setContentView(View::make({0, 0, 400, 300}));
        window->contentView()->addSubview(anchor);
        window->makeKeyAndOrderFront();
        content->setView(View::make({0, 0, 240, 80}));
        content->view()->addSubview(control);
        popover->setContentViewController(content);
        popover->setDelegate(log);
    }
    // The tests unpack this struct by position with a structured binding, so the order of these
    // members matters: swapping two of them would give the tests' names to the wrong objects.
    std::shared_ptr<Window> window = Window::make({0, 0, 400, 300});
    std::shared_ptr<View> anchor = View::make({100, 100, 20, 20});
    std::shared_ptr<ViewController> content = std::make_shared<ViewController>();
    std::shared_ptr<PopoverLog> log = std::make_shared<PopoverLog>();
    std::shared_ptr<Popover> popover = Popover::make();
};
}  // namespace

// Takes one popover through a refused and an accepted outside click, then shows the same object
// again with another behaviour and closes it from code.
TEST(PopoverWebViewTest, PopoverShowsAndClosesWithDelegateCalls) {
    appkit_test::AppKitScope scope;
    auto message = TextField::wrappingLabelWithString("Invalid port");
    PopoverSetUp set(message);
    // Bound by reference, so these names are the members of set themselves and changes to log
    // reach the object the popover calls.
    auto &[window, anchor, content, log, popover] = set;
    popover->setBehavior(PopoverBehavior::Transient);

    // A separate popover without a content controller is used, so its failed show leaves no entry
    // in the log checked below.
    EXPECT_FALSE(Popover::make()->showRelativeTo({}, anchor, RectEdge::MaxX)) << "no content";
    ASSERT_TRUE(appkit_test::showPopover(*popover, anchor));
    EXPECT_TRUE(popover->isShown());
    // No size is set on the popover; 240 by 80 comes from the frame of the content view.
    EXPECT_EQ(popover->contentSize(), (Size{240, 80}));
    EXPECT_EQ(message->window(), popover->window()) << "its controls live in a window";
    EXPECT_TRUE(content->isAppeared());
    EXPECT_EQ(Popover::shownPopovers().size(), 1u);

    // With consent withheld the click closes nothing and returns 0; once consent is given, the
    // same popover goes and the result is 1.
    log->allowClose = false;
    EXPECT_EQ(appkit_test::clickOutsidePopovers(), 0);
    EXPECT_TRUE(popover->isShown());
    log->allowClose = true;
    // The window argument puts this click in the application's own window, while the earlier call
    // stands for a click beyond the application. A transient popover asks its delegate in both
    // cases.
    EXPECT_EQ(appkit_test::clickOutsidePopovers(window), 1);
    EXPECT_FALSE(popover->isShown());
    EXPECT_FALSE(content->isAppeared());
    // Two requests stand in a row because the first was refused, and the closing pair follows the
    // second. The content controller has stopped appearing by then as well.
    EXPECT_EQ(log->calls, (std::vector<std::string>{"will-show", "did-show", "should-close", "should-close", "will-close", "did-close"}));

    // Semitransient: an outside click beyond the application leaves it; close() needs no consent.
    popover->setBehavior(PopoverBehavior::Semitransient);
    ASSERT_TRUE(appkit_test::showPopover(*popover, anchor));
    EXPECT_EQ(appkit_test::clickOutsidePopovers(), 0);
    // Drops the entries of the second show, so that the next comparison sees just what close()
    // causes.
    log->calls.clear();
    // Consent is withheld on purpose: if close() asked, the popover would stay and "should-close"
    // would be in the list.
    log->allowClose = false;
    popover->close();
    EXPECT_EQ(log->calls, (std::vector<std::string>{"will-close", "did-close"}));
    EXPECT_TRUE(Popover::shownPopovers().empty());
}

// Escape typed in a popover sends it away whatever its behaviour, once a field being edited there
// that cancels with Escape (a search field with text) has had it; Escape typed in the window
// beneath closes only popovers that are not application-defined.
TEST(PopoverWebViewTest, EscapeInAPopoverClosesItAfterAFieldInItHadItsCancel) {
    appkit_test::AppKitScope scope;
    auto search = SearchField::make({10, 40, 200, 22});
    PopoverSetUp set(search);
    auto &[window, anchor, content, log, popover] = set;

    // The second round shows the popover that the first one closed, so each round must leave it
    // closed and the delegate willing.
    for (auto behavior : {PopoverBehavior::ApplicationDefined, PopoverBehavior::Transient}) {
        SCOPED_TRACE(int(behavior));
        popover->setBehavior(behavior);
        ASSERT_TRUE(appkit_test::showPopover(*popover, anchor));
        // The set-up made the window beneath key, so the popover's window has to take over before
        // text and Escape are typed into it.
        popover->window()->makeKeyWindow();
        // The text matters: the field uses an Escape to clear itself while it has some. The first
        // press empties it, the second passes on to the popover and is refused, and the third
        // closes it.
        ASSERT_TRUE(appkit_test::typeText(*search, "ssh"));
        appkit_test::pressEscape(popover->window());
        EXPECT_TRUE(popover->isShown()) << "the search field took the first Escape";
        EXPECT_EQ(search->stringValue(), "");
        log->allowClose = false;
        appkit_test::pressEscape(popover->window());
        EXPECT_TRUE(popover->isShown()) << "its delegate refused";
        // Stays true after the loop too, which the transient case at the end relies on to close.
        log->allowClose = true;
        appkit_test::pressEscape(popover->window());
        EXPECT_FALSE(popover->isShown());
    }

    // Typed in the window beneath: an application-defined popover stays, a transient one goes.
    popover->setBehavior(PopoverBehavior::ApplicationDefined);
    ASSERT_TRUE(appkit_test::showPopover(*popover, anchor));
    // Moves the key window back beneath the popover, so this Escape is not one typed in the
    // popover itself.
    window->makeKeyWindow();
    appkit_test::pressEscape(window);
    EXPECT_TRUE(popover->isShown());
    // Escape left it open, so it is closed from code before the behaviour changes and it is shown
    // again.
    popover->close();
    popover->setBehavior(PopoverBehavior::Transient);
    ASSERT_TRUE(appkit_test::showPopover(*popover, anchor));
    window->makeKeyWindow();
    appkit_test::pressEscape(window);
    EXPECT_FALSE(popover->isShown());
}

// Follows one web view without an engine through loads, scripts, page messages and a crash. The
// steps build on each other: the final reload repeats the HTML load made near the start.
TEST(PopoverWebViewTest, WebViewRecordsLoadsAndScriptsAndDeliversMessages) {
    appkit_test::AppKitScope scope;
    struct Handler : ScriptMessageHandler {
        std::vector<ScriptMessage> received;
        void didReceiveScriptMessage(UserContentController &, const ScriptMessage &m) override { received.push_back(m); }
    };
    // Each load callback adds to both lists, so equal positions belong together; a termination
    // carries no navigation and adds to calls alone.
    struct Navigation : NavigationDelegate {
        std::vector<std::string> calls;
        std::vector<NavigationRef> navigations;
        void didStartProvisionalNavigation(WebView &, const NavigationRef &n) override {
            calls.push_back("start");
            navigations.push_back(n);
        }
        void didFinishNavigation(WebView &w, const NavigationRef &n) override {
            calls.push_back("finish:" + w.URL());
            navigations.push_back(n);
        }
        void didFailNavigation(WebView &, const NavigationRef &n, const foundation::Error &e) override {
            calls.push_back("fail:" + std::to_string(e.code));
            navigations.push_back(n);
        }
        void webContentProcessDidTerminate(WebView &) override { calls.push_back("terminated"); }
    };
    WebViewConfiguration config;
    auto handler = std::make_shared<Handler>();
    EXPECT_TRUE(config.userContentController->addScriptMessageHandler(handler, "runAppleScriptExample"));
    // A name takes one handler. The second is turned away and the first stays registered, which is
    // why handler receives the message posted later.
    EXPECT_FALSE(config.userContentController->addScriptMessageHandler(std::make_shared<Handler>(), "runAppleScriptExample"));
    auto web = WebView::make({}, config);
    auto nav = std::make_shared<Navigation>();
    web->setNavigationDelegate(nav);

    // The load is recorded and isLoading() is true at once, but the delegate hears of the start
    // when the main queue is pumped, so the pump comes before the simulated finish.
    auto first = web->loadFileURL("/usr/share/tallowgate/automation.html", "/usr/share/tallowgate");
    EXPECT_TRUE(web->isLoading());
    ASSERT_EQ(web->loads().size(), 1u);
    EXPECT_EQ(web->loads()[0].kind, WebView::Load::Kind::FileURL);
    EXPECT_EQ(web->loads()[0].readAccessURL, "/usr/share/tallowgate");
    appkit_test::pumpOnce();
    web->simulateFinish();
    EXPECT_FALSE(web->isLoading());
    auto second = web->loadHTMLString("<p>hi</p>", "https://example.invalid/");
    // No pump comes between this load and its failure, so the failure is told without a start
    // before it and calls holds a single "start".
    web->simulateFailure(foundation::Error("NSURLErrorDomain", -1009));
    EXPECT_EQ(web->loads()[1].baseURL, "https://example.invalid/");
    EXPECT_EQ(nav->calls, (std::vector<std::string>{"start", "finish:/usr/share/tallowgate/automation.html", "fail:-1009"}))
        << "a superseded navigation does not report its start";
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    // The first load appears twice, for its start and its finish, and the second once, for its
    // failure.
    EXPECT_EQ(nav->navigations, (std::vector<NavigationRef>{first, first, second})) << "each callback carries its load";

    // Stands in for the page: a script containing the theme call gets an error, and any other gets
    // 42 whatever it says, so "1 + 41" is not really computed.
    web->setScriptResponder([](const std::string &script) -> foundation::Expected<foundation::Value> {
        if (script.find("tallowgateSetTheme") != std::string::npos)
            return foundation::Error(kWebKitErrorDomain, kWebKitErrorJavaScriptExceptionOccurred);
        return foundation::Value(42);
    });
    // The callbacks hold this list by reference and run later, during the pump, so it has to
    // outlive them.
    std::vector<std::string> outcomes;
    web->evaluateJavaScript("1 + 41", [&](const foundation::Value &v, const std::optional<foundation::Error> &e) {
        outcomes.push_back(e ? "error" : v.description());
    });
    web->evaluateJavaScript("window.tallowgateSetTheme(\"dark\")", [&](const foundation::Value &, const std::optional<foundation::Error> &e) {
        outcomes.push_back(e ? "error:" + std::to_string(e->code) : "ok");
    });
    EXPECT_TRUE(outcomes.empty()) << "answers come from the main queue";
    appkit_test::pumpOnce();
    // Answers keep the order in which the scripts were asked. The expected text is built with
    // description() so the test does not depend on how a number is formatted.
    EXPECT_EQ(outcomes, (std::vector<std::string>{foundation::Value(42).description(), "error:4"}));
    EXPECT_EQ(web->evaluatedScripts().size(), 2u);

    foundation::Dictionary body;
    body.set("requestID", "r1");
    body.set("source", "return 1");
    // The last argument says whether the message comes from the main frame; the false passed here
    // is read back from frameInfo below.
    EXPECT_TRUE(web->postMessage("runAppleScriptExample", foundation::Value(body), false));
    EXPECT_FALSE(web->postMessage("unknownHandler", foundation::Value(body)));
    // One message, not two: the post to an unregistered name returned false and reached no
    // handler.
    ASSERT_EQ(handler->received.size(), 1u);
    EXPECT_EQ(handler->received[0].body, foundation::Value(body));
    EXPECT_FALSE(handler->received[0].frameInfo.isMainFrame);
    // The message refers to its view weakly, so it has to be locked before it is compared.
    EXPECT_EQ(handler->received[0].webView.lock(), web);

    web->simulateContentProcessCrash();
    std::optional<foundation::Error> crashError;
    // The responder would answer this script with 42, so the error shows that a terminated view
    // does not consult it. The answer still waits for the pump.
    web->evaluateJavaScript("1", [&](const foundation::Value &, const std::optional<foundation::Error> &e) { crashError = e; });
    appkit_test::pumpOnce();
    ASSERT_TRUE(crashError);
    EXPECT_EQ(crashError->code, kWebKitErrorWebContentProcessTerminated);
    EXPECT_EQ(nav->calls.back(), "terminated");
    // Repeats the latest load, although that one failed, and ends the terminated state. It is
    // recorded as a new load with a navigation of its own, so again differs from second.
    auto again = web->reload();
    EXPECT_FALSE(web->isContentProcessTerminated());
    EXPECT_EQ(web->loads().back().html, "<p>hi</p>");
    EXPECT_EQ(web->loads().back().navigation, again);
    EXPECT_NE(again, second);
}

// Links of a page: inside the granted folder the delegate decides, elsewhere (another folder,
// the network, a way out through "..") they are refused and told to the delegate.
TEST(PopoverWebViewTest, LinksLeaveTheGrantedFolderOnlyAsRefusals) {
    appkit_test::AppKitScope scope;
    // Keeps the links the delegate was asked about apart from those it was told were refused, so a
    // test can tell who made the decision.
    struct Links : NavigationDelegate {
        std::vector<std::string> asked, refused;
        bool allow = true;
        bool decidePolicyForNavigationAction(WebView &, const std::string &url) override {
            asked.push_back(url);
            return allow;
        }
        void didRefuseNavigation(WebView &, const std::string &url) override { refused.push_back(url); }
    };
    auto links = std::make_shared<Links>();
    auto web = WebView::make();
    web->setNavigationDelegate(links);
    // The second argument is the granted folder against which the clicks below are measured.
    web->loadFileURL("file:///usr/share/tallowgate/help/index.html", "file:///usr/share/tallowgate/help/");
    EXPECT_TRUE(web->simulateLinkClick("file:///usr/share/tallowgate/help/other.html"));
    EXPECT_EQ(web->URL(), "file:///usr/share/tallowgate/help/other.html");
    // From here the delegate says no. The next link lies inside the folder, so it is asked about
    // and turned down, but is not reported as refused.
    links->allow = false;
    EXPECT_FALSE(web->simulateLinkClick("file:///usr/share/tallowgate/help/third.html"));
    // The last two need more than a text comparison: "help/../secret" starts with the folder's
    // path but resolves to its parent, and "helpers" begins like "help" but is another folder.
    for (const char *outside : {"https://example.invalid/", "file:///etc/passwd", "file:///usr/share/tallowgate/help/../secret",
                                "file:///usr/share/tallowgate/helpers/x.html"})
        EXPECT_FALSE(web->simulateLinkClick(outside)) << outside;
    // Two inside links were asked about and four outside ones refused, so the outside links did
    // not reach the delegate's decision. The URL stays at the one link that was allowed.
    EXPECT_EQ(links->asked.size(), 2u);
    EXPECT_EQ(links->refused.size(), 4u);
    EXPECT_EQ(web->URL(), "file:///usr/share/tallowgate/help/other.html");
}

// The page's scrollers live in its scroll view: removing both hides them.
TEST(PopoverWebViewTest, ScrollersAreThoseOfTheContentScrollView) {
    appkit_test::AppKitScope scope;
    auto web = WebView::make({0, 0, 300, 100});
    ASSERT_TRUE(web->scrollView());
    // The scroll view and, above it, the indicator shown while an engine starts.
    ASSERT_EQ(web->subviews().size(), 2u);
    // Subviews are kept from back to front, so index 1 lies over the scroll view.
    EXPECT_EQ(web->subviews()[0], web->scrollView());
    EXPECT_EQ(web->subviews()[1], web->loadingIndicator());
    EXPECT_FALSE(web->hidesScrollers());
    web->scrollView()->setHasVerticalScroller(false);
    // Still false with the horizontal scroller in place; both have to be gone before the view
    // counts as hiding them.
    EXPECT_FALSE(web->hidesScrollers());
    web->scrollView()->setHasHorizontalScroller(false);
    EXPECT_TRUE(web->hidesScrollers());
}

// The engine's side, with a fake engine in place of the display's: reports name their
// navigation, a report of an older one does not end the current load, and an engine that goes
// away fails the scripts it still had and is made again at the next load.
TEST(PopoverWebViewTest, EngineReportsEndTheirOwnNavigationAndAnEndedEngineFailsItsScripts) {
    appkit_test::AppKitScope scope;
    // Notes each command and answers none, so loads and scripts stay pending until the test
    // reports their outcome through the view's contentDid calls.
    struct Engine : WebContent {
        std::vector<std::string> *log;
        explicit Engine(std::vector<std::string> *l) : log(l) {}
        void load(const WebView::Load &l) override { log->push_back("load " + std::to_string(l.navigation->identifier())); }
        void evaluate(std::uint64_t id, const std::string &script) override { log->push_back("evaluate " + std::to_string(id) + " " + script); }
        void stopLoading() override { log->push_back("stop"); }
    };
    // Declared before the view, so it is destroyed after it; the engine the view owns writes here
    // through a plain pointer.
    std::vector<std::string> engine;
    int made = 0;
    // The factory serves the whole process and captures locals by reference, so it must not stay
    // set after this test. Counting its calls shows when an engine is made.
    setWebContentFactory([&](WebView &) {
        ++made;
        return std::make_unique<Engine>(&engine);
    });
    // A destructor does the clearing so that it also happens when a failed ASSERT returns early.
    struct Reset {
        ~Reset() { setWebContentFactory({}); }
    } reset;
    struct Heard : NavigationDelegate {
        std::vector<std::string> calls;
        void didFinishNavigation(WebView &, const NavigationRef &n) override { calls.push_back("finish " + std::to_string(n->identifier())); }
        void didFailProvisionalNavigation(WebView &, const NavigationRef &n, const foundation::Error &) override {
            calls.push_back("fail " + std::to_string(n->identifier()));
        }
        void webContentProcessDidTerminate(WebView &) override { calls.push_back("terminated"); }
    };
    auto heard = std::make_shared<Heard>();
    auto web = WebView::make({0, 0, 200, 100});
    web->setNavigationDelegate(heard);

    // The second load starts while the first is still pending and goes to the same engine, which
    // sets up a late report about an older navigation.
    auto first = web->loadFileURL("file:///srv/help/a.html", "file:///srv/help/");
    auto second = web->loadFileURL("file:///srv/help/b.html", "file:///srv/help/");
    EXPECT_EQ(made, 1) << "one engine for the view";
    // The delegate still hears that the first navigation finished, but loading goes on because the
    // current navigation is the second.
    web->contentDidFinish(first->identifier(), "A");
    EXPECT_TRUE(web->isLoading()) << "the first navigation's end is not the second's";
    // The final true marks the failure as provisional, which leads to the delegate's
    // didFailProvisionalNavigation.
    web->contentDidFail(second->identifier(), foundation::Error::make("test", 1, "no"), true);
    EXPECT_FALSE(web->isLoading());
    // No load has this identifier, so the report is dropped and the list below holds two entries.
    web->contentDidFinish(999, "unknown");
    EXPECT_EQ(heard->calls, (std::vector<std::string>{"finish " + std::to_string(first->identifier()),
                                                      "fail " + std::to_string(second->identifier())}))
        << "a report of no known navigation reaches no delegate";

    std::vector<std::string> answers;
    web->evaluateJavaScript("1+1", [&](const foundation::Value &, const std::optional<foundation::Error> &error) {
        answers.push_back(error ? "error " + std::to_string(error->code) : "value");
    });
    web->evaluateJavaScript("2+2", [&](const foundation::Value &, const std::optional<foundation::Error> &error) {
        answers.push_back(error ? "error " + std::to_string(error->code) : "value");
    });
    // Two loads and two scripts make four commands, with no stop among them. This is asserted
    // because the next line indexes the list.
    ASSERT_EQ(engine.size(), 4u);
    // Scripts are numbered from 1 in the order asked, and the engine's answer names its script by
    // that number.
    EXPECT_EQ(engine[2], "evaluate 1 1+1");
    // Answers the first script and leaves the second in flight, so that the termination has one to
    // fail.
    web->contentDidEvaluate(1, foundation::Value(int64_t(2)), std::nullopt);
    web->contentDidTerminate();
    // No pump is needed here, unlike without an engine: the callbacks run during the two reports
    // above. The script already answered is not called again with the error.
    EXPECT_EQ(answers, (std::vector<std::string>{"value", "error " + std::to_string(kWebKitErrorWebContentProcessTerminated)}));
    ASSERT_EQ(web->evaluations().size(), 2u);
    EXPECT_TRUE(web->evaluations()[1].error) << "the record of the script in flight holds the error";
    EXPECT_TRUE(web->isContentProcessTerminated());
    EXPECT_EQ(heard->calls.back(), "terminated");
    // The view lets go of the ended engine at once, but makes no new one until something is
    // loaded.
    EXPECT_EQ(web->content(), nullptr);

    web->reload();
    EXPECT_EQ(made, 2) << "a load after the end makes a new engine";
    EXPECT_FALSE(web->isContentProcessTerminated());
}

// A popover is a window of its own: where the preferred side of its anchor has no room on the
// anchor window's screen it shows on the other side, and it is moved along to stay whole on the
// screen (an editor at the screen's right edge, a row near its foot).
TEST(PopoverWebViewTest, APopoverWithoutRoomBesideItsAnchorFlipsAndStaysOnScreen) {
    appkit_test::AppKitScope scope;
    const Rect visible{0, 0, 1280, 775};
    // A fixed screen makes the numbers below hold on any display. Its visible part is 775 high out
    // of 800, and placement goes by the visible part.
    viewtest::useOnlyScreen(std::make_shared<Screen>(Rect{0, 0, 1280, 800}, visible, 1.0, 7, "Test"));
    struct Case {
        const char *what;
        Rect anchor;
        RectEdge edge;
        Rect expected;
    };
    const Size size{240, 80};
    // Beside an anchor the popover is centred on its height: 400 + 10 - 40 gives 370. At x 1200
    // the right side would end at 1200 + 60 + 240 = 1500, past 1280, so it flips to 1200 - 240 =
    // 960. Near the foot, 10 + 10 - 40 = -20 is raised to 0. Above the anchor at 1250, centring
    // gives 1140, which would end at 1380, so x becomes 1280 - 240 = 1040.
    const Case cases[] = {
        {"room on the right", {600, 400, 40, 20}, RectEdge::MaxX, {640, 370, 240, 80}},
        {"none on the right: on the left", {1200, 400, 60, 20}, RectEdge::MaxX, {960, 370, 240, 80}},
        {"none on the left: on the right", {10, 400, 60, 20}, RectEdge::MinX, {70, 370, 240, 80}},
        {"none below: above", {600, 30, 40, 20}, RectEdge::MinY, {500, 50, 240, 80}},
        {"none above: below", {600, 740, 40, 20}, RectEdge::MaxY, {500, 660, 240, 80}},
        {"beside, moved up off the screen's foot", {600, 10, 40, 20}, RectEdge::MaxX, {640, 0, 240, 80}},
        {"above, moved in from the screen's right edge", {1250, 400, 20, 20}, RectEdge::MaxY, {1040, 420, 240, 80}},
    };
    for (const Case &c : cases) {
        // The placement is worked out from rectangles alone, so these cases need no window.
        const Rect placed = popoverFrame(c.anchor, size, c.edge, visible);
        EXPECT_EQ(placed, c.expected) << c.what;
    }
    // With an empty visible area nothing is flipped or moved: x is 1200 + 60 = 1260, although the
    // popover then reaches 1500.
    EXPECT_EQ(popoverFrame({1200, 400, 60, 20}, size, RectEdge::MaxX, {}), (Rect{1260, 370, 240, 80})) << "no screen: as asked";

    // Shown from a row at the right edge of a window at the screen's right edge.
    auto label = TextField::wrappingLabelWithString("Jump host");
    PopoverSetUp set(label);
    // The window ends at 880 + 400 = 1280, the screen's right edge, and the anchor at 300 + 100 =
    // 400, the window's own right edge, so the right side has no room.
    set.window->setFrame({880, 300, 400, 300});
    set.anchor->setFrame({300, 100, 100, 20});
    ASSERT_TRUE(set.popover->showRelativeTo(set.anchor->bounds(), set.anchor, RectEdge::MaxX));
    // The panel's frame also covers the chrome round the content, so the checks use bounds and not
    // an exact rectangle.
    const Rect shown = set.popover->window()->frame();
    const Rect anchor = set.anchor->convertRectToScreen(set.anchor->bounds());
    EXPECT_LE(shown.maxX(), anchor.minX()) << "on the anchor's left";
    EXPECT_TRUE(visible.contains(shown)) << "whole on the screen";
    set.popover->close();
    // Takes the test screen away again, since the list of screens outlives this test.
    Screen::resetScreens();
}
