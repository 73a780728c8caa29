#include <gtest/gtest.h>

#include "platform/appkit/Popover.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/WebView.h"
#include "support/AppKitDriver.h"

using namespace appkit;

namespace {
struct PopoverLog : PopoverDelegate {
    std::vector<std::string> calls;
    bool allowClose = true;
    bool popoverShouldClose(Popover &) override {
        calls.push_back("should-close");
        return allowClose;
    }
    void popoverWillShow(Popover &) override { calls.push_back("will-show"); }
    void popoverDidShow(Popover &) override { calls.push_back("did-show"); }
    void popoverWillClose(Popover &) override { calls.push_back("will-close"); }
    void popoverDidClose(Popover &) override { calls.push_back("did-close"); }
};
}  // namespace

TEST(PopoverWebViewTest, PopoverShowsAndClosesWithDelegateCalls) {
    appkit_test::AppKitScope scope;
    auto window = Window::make({0, 0, 400, 300});
    window->setContentView(View::make({0, 0, 400, 300}));
    auto anchor = View::make({100, 100, 20, 20});
    window->contentView()->addSubview(anchor);
    window->makeKeyAndOrderFront();

    auto content = std::make_shared<ViewController>();
    content->setView(View::make({0, 0, 240, 80}));
    auto message = TextField::wrappingLabelWithString("Invalid port");
    content->view()->addSubview(message);
    auto log = std::make_shared<PopoverLog>();
    auto popover = Popover::make();
    popover->setContentViewController(content);
    popover->setBehavior(PopoverBehavior::Transient);
    popover->setDelegate(log);

    EXPECT_FALSE(Popover::make()->showRelativeTo({}, anchor, RectEdge::MaxX)) << "no content";
    ASSERT_TRUE(appkit_test::showPopover(*popover, anchor));
    EXPECT_TRUE(popover->isShown());
    EXPECT_EQ(popover->contentSize(), (Size{240, 80}));
    EXPECT_EQ(message->window(), popover->window()) << "its controls live in a window";
    EXPECT_TRUE(content->isAppeared());
    EXPECT_EQ(Popover::shownPopovers().size(), 1u);

    log->allowClose = false;
    EXPECT_EQ(appkit_test::clickOutsidePopovers(), 0);
    EXPECT_TRUE(popover->isShown());
    log->allowClose = true;
    EXPECT_EQ(appkit_test::clickOutsidePopovers(window), 1);
    EXPECT_FALSE(popover->isShown());
    EXPECT_FALSE(content->isAppeared());
    EXPECT_EQ(log->calls, (std::vector<std::string>{"will-show", "did-show", "should-close", "should-close", "will-close", "did-close"}));

    // Semitransient: an outside click beyond the application leaves it; close() needs no consent.
    popover->setBehavior(PopoverBehavior::Semitransient);
    ASSERT_TRUE(appkit_test::showPopover(*popover, anchor));
    EXPECT_EQ(appkit_test::clickOutsidePopovers(), 0);
    log->calls.clear();
    log->allowClose = false;
    popover->close();
    EXPECT_EQ(log->calls, (std::vector<std::string>{"will-close", "did-close"}));
    EXPECT_TRUE(Popover::shownPopovers().empty());
}

TEST(PopoverWebViewTest, WebViewRecordsLoadsAndScriptsAndDeliversMessages) {
    appkit_test::AppKitScope scope;
    struct Handler : ScriptMessageHandler {
        std::vector<ScriptMessage> received;
        void didReceiveScriptMessage(UserContentController &, const ScriptMessage &m) override { received.push_back(m); }
    };
    struct Navigation : NavigationDelegate {
        std::vector<std::string> calls;
        void didStartProvisionalNavigation(WebView &) override { calls.push_back("start"); }
        void didFinishNavigation(WebView &w) override { calls.push_back("finish:" + w.URL()); }
        void didFailNavigation(WebView &, const foundation::Error &e) override { calls.push_back("fail:" + std::to_string(e.code)); }
        void webContentProcessDidTerminate(WebView &) override { calls.push_back("terminated"); }
    };
    WebViewConfiguration config;
    auto handler = std::make_shared<Handler>();
    EXPECT_TRUE(config.userContentController->addScriptMessageHandler(handler, "runAppleScriptExample"));
    EXPECT_FALSE(config.userContentController->addScriptMessageHandler(std::make_shared<Handler>(), "runAppleScriptExample"));
    auto web = WebView::make({}, config);
    auto nav = std::make_shared<Navigation>();
    web->setNavigationDelegate(nav);

    web->loadFileURL("/usr/share/tallowgate/automation.html", "/usr/share/tallowgate");
    EXPECT_TRUE(web->isLoading());
    ASSERT_EQ(web->loads().size(), 1u);
    EXPECT_EQ(web->loads()[0].kind, WebView::Load::Kind::FileURL);
    EXPECT_EQ(web->loads()[0].readAccessURL, "/usr/share/tallowgate");
    appkit_test::pumpOnce();
    web->simulateFinish();
    EXPECT_FALSE(web->isLoading());
    web->loadHTMLString("<p>hi</p>", "https://example.invalid/");
    web->simulateFailure(foundation::Error("NSURLErrorDomain", -1009));
    EXPECT_EQ(web->loads()[1].baseURL, "https://example.invalid/");
    EXPECT_EQ(nav->calls, (std::vector<std::string>{"start", "finish:/usr/share/tallowgate/automation.html", "fail:-1009"}))
        << "a superseded navigation does not report its start";

    web->setScriptResponder([](const std::string &script) -> foundation::Expected<foundation::Value> {
        if (script.find("tallowgateSetTheme") != std::string::npos)
            return foundation::Error(kWebKitErrorDomain, kWebKitErrorJavaScriptExceptionOccurred);
        return foundation::Value(42);
    });
    std::vector<std::string> outcomes;
    web->evaluateJavaScript("1 + 41", [&](const foundation::Value &v, const std::optional<foundation::Error> &e) {
        outcomes.push_back(e ? "error" : v.description());
    });
    web->evaluateJavaScript("window.tallowgateSetTheme(\"dark\")", [&](const foundation::Value &, const std::optional<foundation::Error> &e) {
        outcomes.push_back(e ? "error:" + std::to_string(e->code) : "ok");
    });
    EXPECT_TRUE(outcomes.empty()) << "answers come from the main queue";
    appkit_test::pumpOnce();
    EXPECT_EQ(outcomes, (std::vector<std::string>{foundation::Value(42).description(), "error:4"}));
    EXPECT_EQ(web->evaluatedScripts().size(), 2u);

    foundation::Dictionary body;
    body.set("requestID", "r1");
    body.set("source", "return 1");
    EXPECT_TRUE(web->postMessage("runAppleScriptExample", foundation::Value(body), false));
    EXPECT_FALSE(web->postMessage("unknownHandler", foundation::Value(body)));
    ASSERT_EQ(handler->received.size(), 1u);
    EXPECT_EQ(handler->received[0].body, foundation::Value(body));
    EXPECT_FALSE(handler->received[0].frameInfo.isMainFrame);
    EXPECT_EQ(handler->received[0].webView.lock(), web);

    web->simulateContentProcessCrash();
    std::optional<foundation::Error> crashError;
    web->evaluateJavaScript("1", [&](const foundation::Value &, const std::optional<foundation::Error> &e) { crashError = e; });
    appkit_test::pumpOnce();
    ASSERT_TRUE(crashError);
    EXPECT_EQ(crashError->code, kWebKitErrorWebContentProcessTerminated);
    EXPECT_EQ(nav->calls.back(), "terminated");
    web->reload();
    EXPECT_FALSE(web->isContentProcessTerminated());
    EXPECT_EQ(web->loads().back().html, "<p>hi</p>");
}
