// Web views on a real X server (Xvfb) with the real engine program (WebKitGTK): a page from a
// temp folder shows inside the view's frame, scripts answer as JSON, registered messages reach
// their handler, the page cannot leave its folder, and a killed engine is a content process
// that ended and comes back with a reload.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "platform/appkit/Application.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/Toolbar.h"
#include "platform/appkit/WebView.h"
#include "platform/appkit/Window.h"
#include "platform/appkit/WebViewProtocol.h"
#include "platform/appkit/display/DisplayBackend.h"
#include "platform/appkit/display/X11WebViewHost.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/RunLoop.h"
#include "DisplayTestSupport.h"
#include "support/AppKitDriver.h"
#include "support/PeerProcess.h"
#include "support/PrivateBusFixture.h"
#include "support/XvfbDisplay.h"

using namespace appkit;
using testsupport::runCommandPumping;

namespace {

// The page paints itself this green; the window around it is the toolkit's grey.
constexpr const char *kPage = R"(<!DOCTYPE html>
<html><head><style>html, body { margin: 0; height: 100%; background: rgb(0, 192, 0); }</style></head>
<body><p id="caption">none</p>
<input id="field" style="position: absolute; left: 10px; top: 40px; width: 200px; height: 24px">
<script>
window.setCaption = function (text) {
  document.getElementById('caption').textContent = text;
  return {caption: document.getElementById('caption').textContent, zones: [1, 2]};
};
</script></body></html>)";

struct Recorder : NavigationDelegate, ScriptMessageHandler {
    std::vector<std::string> calls;
    std::vector<NavigationRef> finished;
    std::vector<std::string> refused;
    std::vector<foundation::Value> messages;
    std::vector<bool> fromMainFrame;
    std::vector<std::string> messageURLs;
    int terminated = 0;
    void didFinishNavigation(WebView &, const NavigationRef &n) override { finished.push_back(n); }
    void didFailNavigation(WebView &, const NavigationRef &, const foundation::Error &e) override {
        calls.push_back("fail " + std::to_string(e.code));
    }
    void didFailProvisionalNavigation(WebView &, const NavigationRef &, const foundation::Error &e) override {
        calls.push_back("fail provisional " + std::to_string(e.code));
    }
    void didRefuseNavigation(WebView &, const std::string &url) override { refused.push_back(url); }
    void webContentProcessDidTerminate(WebView &) override { ++terminated; }
    void didReceiveScriptMessage(UserContentController &, const ScriptMessage &m) override {
        messages.push_back(m.body);
        fromMainFrame.push_back(m.frameInfo.isMainFrame);
        messageURLs.push_back(m.frameInfo.requestURL);
    }
};

// The share of pixels in the given rectangle of an image whose red, green and blue match.
double colourShare(const displaytest::Pixels &image, int left, int top, int width, int height,
                   const std::function<bool(int, int, int)> &matches) {
    long hits = 0, all = 0;
    for (int y = std::max(0, top); y < std::min(image.height, top + height); ++y)
        for (int x = std::max(0, left); x < std::min(image.width, left + width); ++x) {
            std::uint32_t p = image.at(x, y);
            ++all;
            hits += matches((p >> 16) & 0xff, (p >> 8) & 0xff, p & 0xff);
        }
    return all ? double(hits) / double(all) : 0;
}


// The engine programs this test process started (children named tallowgate-webview).
std::vector<pid_t> enginePids() {
    std::vector<pid_t> out;
    for (auto &entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::string name = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid() && name.rfind("tallowgate-webv", 0) == 0 && state != 'Z') out.push_back(std::stoi(entry.path().filename()));
    }
    return out;
}

class WebViewPeerTest : public displaytest::DisplayFixture {
protected:
    void SetUp() override {
        DisplayFixture::SetUp();
        ASSERT_TRUE(connect());
        reader = std::make_unique<displaytest::XClient>(xvfb.name());
        ASSERT_TRUE(reader->isConnected());
        std::filesystem::create_directories(folder.path() + "/page");
        std::ofstream(folder.path() + "/page/index.html") << kPage;
        std::ofstream(folder.path() + "/secret.html") << "<p>outside</p>";
        pageURL = "file://" + folder.path() + "/page/index.html";
        folderURL = "file://" + folder.path() + "/page/";

        WebViewConfiguration config;
        config.userContentController->addScriptMessageHandler(recorder, "saveAppleScriptExample");
        window = Window::make({60, 200, 400, 300}, WindowStyle::Titled | WindowStyle::Closable);
        window->setTitle("Web");
        window->setContentView(View::make({0, 0, 400, 300}));
        web = WebView::make({50, 40, 300, 200}, config);
        web->setNavigationDelegate(recorder);
        web->setUnderPageBackgroundColor(Color::whiteColor());
        window->contentView()->addSubview(web);
        shownAt = foundation::uptime();
        ASSERT_NE(show(window), 0u);
    }
    void TearDown() override {
        web.reset();
        window.reset();
        if (backend) backend->disconnect();
        foundation::RunLoop::main().runUntil([] { return enginePids().empty(); }, 20);
        if (!temp.empty()) {
            if (savedTemp)
                ::setenv("TMPDIR", savedTemp->c_str(), 1);
            else
                ::unsetenv("TMPDIR");
        }
        reader.reset();
        DisplayFixture::TearDown();
    }
    bool pump(const std::function<bool()> &pred, double seconds = 60) { return pumpUntil(pred, seconds); }
    // Loads the page and waits until its navigation finished.
    NavigationRef loadPage() {
        auto navigation = web->loadFileURL(pageURL, folderURL);
        EXPECT_TRUE(pump([&] { return !recorder->finished.empty() && recorder->finished.back() == navigation; }))
            << testing::PrintToString(recorder->calls);
        return navigation;
    }
    // Evaluates script and waits for its answer.
    std::pair<foundation::Value, std::optional<foundation::Error>> evaluate(const std::string &script) {
        std::optional<std::pair<foundation::Value, std::optional<foundation::Error>>> answer;
        web->evaluateJavaScript(script, [&](const foundation::Value &v, const std::optional<foundation::Error> &e) { answer.emplace(v, e); });
        EXPECT_TRUE(pump([&] { return answer.has_value(); })) << script;
        return answer.value_or(std::pair<foundation::Value, std::optional<foundation::Error>>{});
    }
    // The share of the view's frame that shows the page's green, from the display's pixels (the
    // main page's text field covers a tenth of it).
    double pageShare() {
        auto shot = viewShot();
        return shot.width == 0 ? -1 : share(shot, web->frame(), [](int r, int g, int b) { return r < 30 && g > 170 && g < 215 && b < 30; });
    }
    // What the display shows of the window.
    // Read by a client of the test's own, not by a program started for each look (some tests look
    // many times, and must be done looking before a page's wait ends on a busy machine too).
    displaytest::Pixels viewShot() { return reader ? displaytest::windowPixels(*reader, backend->nativeWindow(*window)) : displaytest::Pixels{}; }
    // The share of a rectangle of the content view (inset by 2) whose pixels match.
    double share(const displaytest::Pixels &shot, Rect r, const std::function<bool(int, int, int)> &matches) {
        double contentHeight = window->contentRectForFrameRect(window->frame()).height();
        return colourShare(shot, int(r.minX()) + 2, int(contentHeight - r.maxY()) + 2, int(r.width()) - 4, int(r.height()) - 4, matches);
    }
    // The pixels of a rectangle of a shot.
    static std::vector<std::uint32_t> region(const displaytest::Pixels &shot, int left, int top, int width, int height) {
        std::vector<std::uint32_t> out;
        for (int y = std::max(0, top); y < std::min(shot.height, top + height); ++y)
            for (int x = std::max(0, left); x < std::min(shot.width, left + width); ++x) out.push_back(shot.at(x, y));
        return out;
    }

    // Points TMPDIR, where engines keep their content filter stores, at a folder of this test.
    void useOwnTempFolder() {
        temp = folder.path() + "/tmp";
        std::filesystem::create_directories(temp);
        if (const char *saved = std::getenv("TMPDIR")) savedTemp = saved;
        ::setenv("TMPDIR", temp.c_str(), 1);
    }
    // The engine stores in that folder.
    int stores() const {
        int n = 0;
        for (auto &entry : std::filesystem::directory_iterator(temp)) n += entry.path().filename().string().rfind("tallowgate-webview-", 0) == 0;
        return n;
    }

    testsupport::TempFolder folder{"tallowgate-webview-test"};
    std::unique_ptr<displaytest::XClient> reader;
    double shownAt = 0;  // when the view's window was shown (before its page was first mapped)
    std::string temp;
    std::optional<std::string> savedTemp;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<Window> window;
    std::shared_ptr<WebView> web;
    std::string pageURL, folderURL;
};

}  // namespace

TEST_F(WebViewPeerTest, PageShowsInTheFrameRunsScriptsAndPostsRegisteredMessages) {
    auto navigation = loadPage();
    ASSERT_TRUE(navigation);

    auto [result, error] = evaluate("window.setCaption('Local & Remote')");
    ASSERT_FALSE(error) << error->localizedDescription();
    foundation::Dictionary expected{{"caption", "Local & Remote"}, {"zones", foundation::Array{1, 2}}};
    EXPECT_EQ(result, foundation::Value(expected));
    auto [thrown, thrownError] = evaluate("throw new Error('no')");
    ASSERT_TRUE(thrownError);
    EXPECT_EQ(thrownError->code, kWebKitErrorJavaScriptExceptionOccurred);

    // A registered name reaches the handler; an unregistered one does not exist in the page,
    // and a body over 64 KiB is dropped.
    evaluate("window.webkit.messageHandlers.saveAppleScriptExample.postMessage({requestID: 'r1', source: 'x'.repeat(70000)})");
    auto [unknown, unknownError] = evaluate("typeof window.webkit.messageHandlers.runAppleScriptExample");
    EXPECT_EQ(unknown, foundation::Value("undefined"));
    evaluate("window.webkit.messageHandlers.saveAppleScriptExample.postMessage({requestID: 'r2', source: 'say'})");
    ASSERT_TRUE(pump([&] { return !recorder->messages.empty(); }));
    ASSERT_EQ(recorder->messages.size(), 1u);
    EXPECT_EQ(recorder->messages[0], foundation::Value(foundation::Dictionary{{"requestID", "r2"}, {"source", "say"}}));
    EXPECT_EQ(recorder->messageURLs[0], pageURL) << "the application sees the page's file URL";

    // The page's pixels fill the view's frame (not a blank window).
    EXPECT_TRUE(pump([&] { return pageShare() > 0.8; }, 60)) << pageShare();
}

// Until the engine has drawn its page the view shows its own colour and a turning indicator:
// the page waits beside the window, out of sight, and the engine is made to draw it there.
// Only an engine that draws nothing for long is put in its place all the same, and that shows
// no white either: the page's window has no background of its own. The engine is held stopped
// here, as one too busy to draw.
TEST_F(WebViewPeerTest, UntilTheEngineDrawsThePageTheViewShowsItsColourAndATurningIndicator) {
    web->setUnderPageBackgroundColor(Color::sRGB(0.8, 0.6, 0.2));
    auto navigation = web->loadFileURL(pageURL, folderURL);
    ASSERT_TRUE(pump([&] { return !enginePids().empty(); }, 10));
    const pid_t engine = enginePids().front();
    ::kill(engine, SIGSTOP);
    // The socket (the view's 300 x 200) among the window's children, and where it is.
    const std::uint32_t id = backend->nativeWindow(*window);
    auto socketX = [&]() -> std::optional<int> {
        auto *c = reader->connection();
        auto *tree = xcb_query_tree_reply(c, xcb_query_tree(c, id), nullptr);
        if (!tree) return std::nullopt;
        std::optional<int> x;
        const xcb_window_t *children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !x; ++i)
            if (auto *g = xcb_get_geometry_reply(c, xcb_get_geometry(c, children[i]), nullptr)) {
                if (g->width == 300 && g->height == 200) x = g->x;  // 50, or -316 beside the window
                std::free(g);
            }
        std::free(tree);
        return x;
    };
    ASSERT_TRUE(pump([&] { return socketX().has_value(); }, 10));
    auto orange = [](int r, int g, int b) { return std::abs(r - 204) < 12 && std::abs(g - 153) < 12 && std::abs(b - 51) < 12; };
    auto white = [](int r, int g, int b) { return r > 245 && g > 245 && b > 245; };
    auto dark = [](int r, int g, int b) { return r < 160 && g < 160 && b < 160; };
    // The indicator's square in the middle of the view.
    const Rect frame = web->frame();
    const double contentHeight = window->contentRectForFrameRect(window->frame()).height();
    const int middleX = int(frame.midX()) - 16, middleY = int(contentHeight - frame.midY()) - 16;
    std::vector<std::vector<std::uint32_t>> indicators;
    auto distinctIndicators = [&] {
        auto seen = indicators;
        std::sort(seen.begin(), seen.end());
        return std::unique(seen.begin(), seen.end()) - seen.begin();
    };
    // Looks a little over half a second apart (never a whole turn of the indicator), for longer
    // than a page used to wait before it was put in its place, and on a busy machine until the
    // indicator was seen in three positions. A machine so busy that the page's wait (10 s from
    // its first map) ends meanwhile ends the looks: the page is in its place from then on.
    std::optional<double> inPlaceAt;
    for (int i = 0; i < 6 || (i < 10 && distinctIndicators() < 3); ++i) {
        pump([] { return false; }, 0.55);
        SCOPED_TRACE("look " + std::to_string(i + 1));
        const std::optional<int> x = socketX();
        if (x == 50) {
            inPlaceAt = foundation::uptime();
            break;
        }
        EXPECT_LT(x.value_or(0), 0) << "beside the window before the first paint";
        auto shot = viewShot();
        EXPECT_GT(share(shot, frame, orange), 0.8);
        EXPECT_EQ(share(shot, frame, white), 0) << "no white where the page will be";
        EXPECT_GT(share(shot, {frame.midX() - 16, frame.midY() - 16, 32, 32}, dark), 0.03) << "the indicator shows";
        indicators.push_back(region(shot, middleX, middleY, 32, 32));
    }
    EXPECT_FALSE(web->hasPaintedContent());
    EXPECT_GE(distinctIndicators(), 3) << "the indicator turns";
    // Long without a paint, the page goes in its place, and the view's colour stays there.
    EXPECT_TRUE(pump([&] { return socketX().value_or(-1) == 50; }, 15)) << socketX().value_or(-1);
    if (!inPlaceAt) inPlaceAt = foundation::uptime();
    EXPECT_GE(*inPlaceAt - shownAt, 10) << "put in its place before its wait ended";
    auto overdue = viewShot();
    EXPECT_GT(share(overdue, frame, orange), 0.8);
    EXPECT_EQ(share(overdue, frame, white), 0);
    ::kill(engine, SIGCONT);
    ASSERT_TRUE(pump([&] { return !recorder->finished.empty() && recorder->finished.back() == navigation; }));
    EXPECT_TRUE(pump([&] { return pageShare() > 0.8; }, 10)) << pageShare();
    EXPECT_TRUE(pump([&] { return web->hasPaintedContent(); }, 10));
    EXPECT_TRUE(web->loadingIndicator()->isHidden());
}

// A load that fails ends the wait for a page as a page's first paint does: the indicator goes
// and the view shows what the engine holds (the delegate shows the view "whatever it holds").
TEST_F(WebViewPeerTest, ALoadThatFailsEndsTheWaitForAPage) {
    const struct {
        const char *what, *url;
    } loads[] = {
        {"a file outside the folder", "/secret.html"},
        {"a missing file in the folder", "/page/missing.html"},
    };
    for (const auto &load : loads) {
        SCOPED_TRACE(load.what);
        auto view = WebView::make({50, 40, 300, 200});
        view->setNavigationDelegate(recorder);
        window->contentView()->addSubview(view);
        recorder->calls.clear();
        view->loadFileURL("file://" + folder.path() + load.url, folderURL);
        ASSERT_TRUE(pump([&] { return !recorder->calls.empty(); }, 30));
        EXPECT_EQ(recorder->calls.front().rfind("fail provisional", 0), 0u) << recorder->calls.front();
        EXPECT_TRUE(pump([&] { return view->hasPaintedContent(); }, 5));
        EXPECT_TRUE(view->loadingIndicator()->isHidden());
        view->removeFromSuperview();
    }
}

// A view kept hidden while its page loads (as a pane does until the page is ready) shows the
// page once it is shown: the engine draws it although nothing asks it to load again.
TEST_F(WebViewPeerTest, PageLoadedWhileHiddenShowsWhenTheViewIsShown) {
    web->setHidden(true);
    auto navigation = web->loadHTMLString(kPage, folderURL);
    ASSERT_TRUE(pump([&] { return !recorder->finished.empty() && recorder->finished.back() == navigation; }));
    web->setHidden(false);
    EXPECT_TRUE(pump([&] { return pageShare() > 0.8; }, 10)) << pageShare();
    EXPECT_TRUE(web->hasPaintedContent());
}

// A page shown again, after its view was hidden or taken out of the window and put back (as a
// pane switch does), shows its pixels again: the server forgot them while it was unmapped, and an
// engine whose page was made smaller and then given its size back meanwhile (as a pane's layout
// does with the view it hides) does not draw it for the exposures, so it is made to draw. The
// view has the size of the connections pane's help page and, like it, loads while hidden.
TEST_F(WebViewPeerTest, APageShownAgainPaintsAgain) {
    window->setFrame({60, 100, 680, 320}, true);
    const Rect frame{20, 40, 560, 187};
    web->setFrame(frame);
    web->setHidden(true);
    loadPage();
    web->setHidden(false);
    ASSERT_TRUE(pump([&] { return pageShare() > 0.8; }, 60)) << pageShare();
    auto content = window->contentView();
    const struct {
        const char *how;
        std::function<void()> hide, show;
    } ways[] = {
        {"hidden", [&] { web->setHidden(true); }, [&] { web->setHidden(false); }},
        {"taken out", [&] { web->removeFromSuperview(); }, [&] { content->addSubview(web); }},
        {"hidden and collapsed",
         [&] {
             web->setFrame({frame.minX(), frame.minY(), 0, 0});
             web->setHidden(true);
         },
         [&] {
             web->setFrame(frame);
             web->setHidden(false);
         }},
    };
    for (const auto &way : ways) {
        SCOPED_TRACE(way.how);
        way.hide();
        ASSERT_TRUE(pump([&] { return pageShare() < 0.05; }, 10)) << pageShare();
        way.show();
        EXPECT_TRUE(pump([&] { return pageShare() > 0.8; }, 5)) << pageShare();
    }
}

TEST_F(WebViewPeerTest, PageCannotLeaveItsFolderOrReachTheNetwork) {
    loadPage();
    // A link the user follows out of the folder is refused and reported.
    auto follow = [&](const std::string &target) {
        auto [r, e] = evaluate("{ const a = document.createElement('a'); a.href = '" + target +
                               "'; document.body.appendChild(a); a.click(); }");
        EXPECT_FALSE(e) << e->localizedDescription();
    };
    // (A file URL written out in the page does not even start: WebKit drops it, as a page of the
    // engine's scheme may not name local files.)
    std::string secret = "file://" + folder.path() + "/secret.html";
    follow("../secret.html");
    ASSERT_TRUE(pump([&] { return !recorder->refused.empty(); }));
    EXPECT_EQ(recorder->refused.back(), secret);
    // A listener on loopback: nothing the page does reaches it.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    std::string server = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    // Navigations the page's scripts start to the network, and windows they open (with a user's
    // click and without), are refused and reported each once, without a connection.
    struct Case {
        std::string script, url;
    };
    const Case starts[] = {
        {"{ const a = document.createElement('a'); a.href = '" + server + "/link'; document.body.appendChild(a); a.click(); }",
         server + "/link"},
        {"location.href = '" + server + "/script'", server + "/script"},
        {"location.assign('https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/secure')",
         "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/secure"},
        {"window.open('" + server + "/window')", server + "/window"},
        {"window.open('" + secret + "')", secret},
        {"setTimeout(() => window.open('" + server + "/later'), 1500); 1", server + "/later"},
        {"{ const a = document.createElement('a'); a.href = 'other.html'; a.target = '_blank'; document.body.appendChild(a); a.click(); }",
         "file://" + folder.path() + "/page/other.html"},
    };
    bool connected = false;
    auto anyConnection = [&] {
        if (int fd = ::accept(listener, nullptr, nullptr); fd >= 0) {
            connected = true;
            ::close(fd);
        }
        return connected;
    };
    for (auto &c : starts) {
        recorder->refused.clear();
        evaluate(c.script);
        EXPECT_TRUE(pump([&] { return !recorder->refused.empty(); }, 20)) << c.script;
        evaluate("1");  // a second report would have come before this answer
        EXPECT_FALSE(anyConnection()) << c.script << ": WebKit connected to the address (a followed link is preconnected)";
        EXPECT_EQ(recorder->refused, std::vector<std::string>{c.url}) << c.script;
    }
    // A sub-resource from the network never loads either.
    evaluate("window.probe = 'waiting'; { const i = new Image(); i.onload = () => window.probe = 'loaded'; "
             "i.onerror = () => window.probe = 'blocked'; i.src = '" + server + "/x.png'; "
             "fetch('" + server + "/f').catch(() => {}); } 1");
    EXPECT_TRUE(pump([&] { return anyConnection() || evaluate("window.probe").first == foundation::Value("blocked"); }));
    EXPECT_FALSE(connected) << "the page reached the network";
    ::close(listener);
    auto [still, stillError] = evaluate("document.getElementById('caption') !== null && location.pathname");
    EXPECT_EQ(still, foundation::Value(folder.path() + "/page/index.html")) << "the page stayed where it was";

    // The application's own load of anything but a file inside the granted folder fails.
    auto outside = web->loadFileURL("file://" + folder.path() + "/secret.html", folderURL);
    EXPECT_TRUE(pump([&] { return !recorder->calls.empty(); }));
    EXPECT_EQ(recorder->calls.back(), "fail provisional 102");
    EXPECT_TRUE(std::find(recorder->finished.begin(), recorder->finished.end(), outside) == recorder->finished.end());
}

// The engine hands out only files reached from the granted folder without a symbolic link: an
// image and a script linked from inside the folder to files outside it are not read, while the
// folder's own files load; a page that is itself such a link does not load either.
TEST_F(WebViewPeerTest, SymbolicLinksInsideTheFolderDoNotLeadOut) {
    static const char kPNG[] = "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01"
                               "\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\xda\x63\x64\xf8\xcf\x50"
                               "\x0f\x00\x03\x86\x01\x80\x5a\x34\x7d\x6b\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";
    const std::string page = folder.path() + "/page", outside = folder.path() + "/outside";
    std::filesystem::create_directories(page + "/img");
    std::filesystem::create_directories(outside);
    std::ofstream(page + "/img/own.png", std::ios::binary).write(kPNG, sizeof kPNG - 1);
    std::ofstream(outside + "/secret.png", std::ios::binary).write(kPNG, sizeof kPNG - 1);
    std::ofstream(page + "/own.js") << "window.ownScript = true;";
    std::ofstream(outside + "/secret.js") << "window.secretScript = true;";
    std::ofstream(outside + "/secret.html") << "<p>outside</p>";
    std::filesystem::create_symlink(outside + "/secret.png", page + "/linked.png");
    std::filesystem::create_symlink(outside + "/secret.js", page + "/linked.js");
    std::filesystem::create_symlink(outside, page + "/linkedFolder");
    std::filesystem::create_symlink(outside + "/secret.html", page + "/linked.html");
    std::ofstream(page + "/links.html")
        << "<!DOCTYPE html><html><body>"
           "<img id='own' src='img/own.png'><img id='linked' src='linked.png'><img id='viaFolder' src='linkedFolder/secret.png'>"
           "<script src='own.js'></script><script src='linked.js'></script><script src='linkedFolder/secret.js'></script>"
           "</body></html>";
    auto navigation = web->loadFileURL("file://" + page + "/links.html", folderURL);
    ASSERT_TRUE(pump([&] { return !recorder->finished.empty() && recorder->finished.back() == navigation; }))
        << testing::PrintToString(recorder->calls);
    auto widthOf = [&](const char *id) {
        return evaluate(std::string("document.getElementById('") + id + "').complete && document.getElementById('" + id +
                        "').naturalWidth")
            .first;
    };
    EXPECT_EQ(widthOf("own"), foundation::Value(1)) << "the folder's own image loads";
    EXPECT_EQ(widthOf("linked"), foundation::Value(0)) << "a linked image outside the folder is not read";
    EXPECT_EQ(widthOf("viaFolder"), foundation::Value(0)) << "nor one in a linked folder";
    EXPECT_EQ(evaluate("window.ownScript === true").first, foundation::Value(true));
    EXPECT_EQ(evaluate("window.secretScript === true").first, foundation::Value(false)) << "a linked script does not run";

    // The page itself behind a link does not load.
    recorder->calls.clear();
    auto linkedPage = web->loadFileURL("file://" + page + "/linked.html", folderURL);
    ASSERT_TRUE(pump([&] { return !recorder->calls.empty(); }));
    EXPECT_EQ(recorder->calls.back().rfind("fail provisional", 0), 0u) << recorder->calls.back();
    EXPECT_TRUE(std::find(recorder->finished.begin(), recorder->finished.end(), linkedPage) == recorder->finished.end());
}

TEST_F(WebViewPeerTest, KilledEngineIsAnEndedContentProcessAndAReloadShowsThePageAgain) {
    loadPage();
    auto pids = enginePids();
    ASSERT_EQ(pids.size(), 1u);
    ::kill(pids[0], SIGKILL);
    ASSERT_TRUE(pump([&] { return recorder->terminated == 1; }));
    EXPECT_TRUE(web->isContentProcessTerminated());
    auto [result, error] = evaluate("1 + 1");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kWebKitErrorWebContentProcessTerminated);

    auto again = web->reload();
    ASSERT_TRUE(pump([&] { return !recorder->finished.empty() && recorder->finished.back() == again; }));
    auto [two, twoError] = evaluate("1 + 1");
    EXPECT_EQ(two, foundation::Value(2));
    EXPECT_TRUE(pump([&] { return pageShare() > 0.8; }, 60)) << pageShare();
}

// The engine's content filter store goes with the engine: when a closed view's engine leaves by
// itself and when the engine was killed.
TEST_F(WebViewPeerTest, ClosedAndKilledEnginesLeaveNoStoreBehind) {
    useOwnTempFolder();
    loadPage();
    EXPECT_EQ(stores(), 1) << "the engine's store is made in the temp folder";
    auto pids = enginePids();
    ASSERT_EQ(pids.size(), 1u);
    ::kill(pids[0], SIGKILL);
    EXPECT_TRUE(pump([&] { return recorder->terminated == 1 && stores() == 0; })) << "a killed engine's store is removed";

    auto again = web->reload();
    ASSERT_TRUE(pump([&] { return !recorder->finished.empty() && recorder->finished.back() == again; }));
    EXPECT_EQ(stores(), 1);
    web->removeFromSuperview();
    web.reset();
    EXPECT_TRUE(pump([&] { return enginePids().empty() && stores() == 0; })) << "a closed view's engine leaves with its store";
}

// The engine asks the session bus for no accessibility bus: the bus starts no
// at-spi-bus-launcher (with a bus daemon of its own) that would outlive the engine.
TEST_F(WebViewPeerTest, TheEngineLeavesNoAccessibilityBusBehind) {
    if (!std::filesystem::exists("/usr/share/dbus-1/services/org.a11y.Bus.service"))
        GTEST_SKIP() << "no accessibility bus service to start";
    // The fixture's view has its engine already: it goes first, and the next one starts with the bus.
    web->removeFromSuperview();
    web.reset();
    ASSERT_TRUE(pump([&] { return enginePids().empty(); }));
    testsupport::PrivateBusFixture bus;
    bus.setServiceDirectory("/usr/share/dbus-1/services");
    ASSERT_TRUE(bus.start());
    std::optional<std::string> savedAddress;
    if (const char *address = std::getenv("AT_SPI_BUS_ADDRESS")) savedAddress = address;
    ::unsetenv("AT_SPI_BUS_ADDRESS");

    web = WebView::make({50, 40, 300, 200}, WebViewConfiguration());
    web->setNavigationDelegate(recorder);
    window->contentView()->addSubview(web);
    loadPage();
    ASSERT_EQ(enginePids().size(), 1u);
    web->removeFromSuperview();
    web.reset();
    ASSERT_TRUE(pump([&] { return enginePids().empty(); }));
    // WebKit's own processes leave with the engine; give them the moment they take.
    pump([&] { return bus.processesNamingTheBus().empty(); }, 5);
    auto left = bus.processesNamingTheBus();
    EXPECT_TRUE(left.empty()) << testsupport::PrivateBusFixture::processNames(left);

    if (savedAddress) ::setenv("AT_SPI_BUS_ADDRESS", savedAddress->c_str(), 1);
}

// An engine that answers with a malformed frame is ended, and one that cannot start is an ended
// content process at once; the application goes on and leaves no store behind.
TEST_F(WebViewPeerTest, MalformedEngineFramesEndTheEngineNotTheApplication) {
    useOwnTempFolder();
    std::string fake = folder.path() + "/fake-engine";
    std::ofstream(fake) << "#!/bin/sh\nprintf '\\000\\000\\000\\005hello' >&0\nsleep 30\n";
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    ::setenv("TALLOWGATE_WEBVIEW_ENGINE", fake.c_str(), 1);
    web->loadFileURL(pageURL, folderURL);
    bool ended = pump([&] { return recorder->terminated == 1; });
    EXPECT_TRUE(ended);
    EXPECT_TRUE(pump([&] { return enginePids().empty() && stores() == 0; }, 20)) << "the bad engine was killed";

    ::setenv("TALLOWGATE_WEBVIEW_ENGINE", (folder.path() + "/no-such-engine").c_str(), 1);
    web->reload();
    ended = pump([&] { return recorder->terminated == 2; });
    ::unsetenv("TALLOWGATE_WEBVIEW_ENGINE");
    EXPECT_TRUE(ended) << "an engine that did not start";
    EXPECT_TRUE(pump([&] { return stores() == 0; }, 20));
}

// The engine on its own: it plugs only into a window of the process that started it, and a bad
// first frame ends it before it shows anything.
TEST_F(WebViewPeerTest, EngineRefusesForeignWindowsAndBadFrames) {
    displaytest::XClient ours(xvfb.name());
    ASSERT_TRUE(ours.isConnected());
    xcb_window_t own = ours.makeWindow(0, 0, 50, 50, false);
    auto embed = [](std::int64_t window) {
        return webview::encodeFrame({{"kind", "embed"}, {"window", window}, {"javaScript", true}});
    };
    struct Case {
        const char *what;
        std::string first;
        int status;  // -1: keeps running
    };
    const Case cases[] = {
        {"the root window (the server's)", embed(ours.screen().root), 4},
        {"a window that does not exist", embed(0x3ffffff), 4},
        {"not JSON", std::string("\0\0\0\5hello", 9), 3},
        {"a load before embed", webview::encodeFrame({{"kind", "stop"}}), 3},
        {"a window of ours", embed(own), -1},
    };
    for (auto &k : cases) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        foundation::Process engine(display::webViewEnginePath(), {});
        engine.setStandardInput(foundation::ProcessStream::fileDescriptor(pair[1]));
        engine.setStandardOutput(foundation::ProcessStream::nullDevice());
        ASSERT_TRUE(engine.launch()) << k.what;
        ::close(pair[1]);
        ASSERT_EQ(::send(pair[0], k.first.data(), k.first.size(), MSG_NOSIGNAL), ssize_t(k.first.size()));
        if (k.status >= 0) {
            EXPECT_TRUE(engine.waitUntilExit(30)) << k.what;
            EXPECT_EQ(engine.terminationStatus(), k.status) << k.what;
        } else {
            EXPECT_FALSE(engine.waitUntilExit(2)) << k.what << ": the engine should run";
        }
        ::close(pair[0]);  // the engine reads end of file and leaves
        EXPECT_TRUE(engine.waitUntilExit(30)) << k.what;
    }
}

// Under a toolbar the page sits below the toolbar's band, where it is drawn and clicked.
TEST_F(WebViewPeerTest, UnderAToolbarThePageSitsBelowTheBand) {
    struct OneItem : ToolbarDelegate {
        std::shared_ptr<ToolbarItem> itemForItemIdentifier(Toolbar &, const std::string &id, bool) override {
            auto item = ToolbarItem::make(id);
            item->setLabel(id);
            item->setImage(Image::blank({32, 32}));
            return item;
        }
        std::vector<std::string> defaultItemIdentifiers(Toolbar &) override { return {"Page"}; }
    };
    auto items = std::make_shared<OneItem>();
    auto toolbar = std::make_shared<Toolbar>("Web");
    toolbar->setDelegate(items);
    auto tabbed = Window::make({500, 200, 400, 300});
    tabbed->setContentView(View::make({0, 0, 400, 300}));
    tabbed->setToolbar(toolbar);
    auto page = WebView::make({50, 40, 300, 200});
    page->setNavigationDelegate(recorder);
    tabbed->contentView()->addSubview(page);
    const std::uint32_t id = show(tabbed);
    ASSERT_NE(id, 0u);
    auto navigation = page->loadFileURL(pageURL, folderURL);
    ASSERT_TRUE(pump([&] { return !recorder->finished.empty() && recorder->finished.back() == navigation; }));
    std::optional<foundation::Value> answer;
    auto ask = [&](const std::string &script) {
        answer.reset();
        page->evaluateJavaScript(script, [&](const foundation::Value &v, const std::optional<foundation::Error> &) { answer = v; });
        EXPECT_TRUE(pump([&] { return answer.has_value(); }));
        return answer.value_or(foundation::Value());
    };
    ask("document.addEventListener('mousedown', function (e) { window.lastClick = [e.clientX, e.clientY]; }, true); 1");

    // 30, 50 inside the page: below the band and the part of the content above the view.
    const int band = int(tabbed->toolbarHeight());
    ASSERT_GT(band, 0);
    const int x = 50 + 30, y = band + (300 - 240) + 50;
    runCommandPumping("timeout 15 xdotool mousemove --window " + std::to_string(id) + " " + std::to_string(x) + " " +
                      std::to_string(y) + " click 1");
    foundation::Value clicked;
    EXPECT_TRUE(pump([&] { return !(clicked = ask("window.lastClick || null")).isNull(); }));
    EXPECT_EQ(clicked, foundation::Value(foundation::Array{30, 50})) << foundation::toJSON(clicked);
    page.reset();
    tabbed->close();
}

// A click into the page gives it the keyboard (XEmbed focus request): typed keys reach its
// field; a click into a field of the window takes the keyboard back.
TEST_F(WebViewPeerTest, ClickIntoThePageGivesItTheKeysAndAFieldTakesThemBack) {
    auto text = TextField::make({50, 250, 200, 24});
    window->contentView()->addSubview(text);
    loadPage();
    auto id = backend->nativeWindow(*window);
    double contentHeight = window->contentRectForFrameRect(window->frame()).height();
    Rect r = web->frame();
    int x = int(r.minX()) + 30, y = int(contentHeight - r.maxY()) + 50;  // inside the field
    runCommandPumping("timeout 15 xdotool mousemove --window " + std::to_string(id) + " " + std::to_string(x) + " " +
                      std::to_string(y) + " click 1");
    ASSERT_TRUE(pump([&] { return window->firstResponder() == web; })) << "the view became the first responder";
    ASSERT_TRUE(pump([&] { return evaluate("document.activeElement.id").first == foundation::Value("field"); }));
    runCommandPumping("timeout 15 xdotool type --delay 50 tunnel");
    EXPECT_TRUE(pump([&] { return evaluate("document.getElementById('field').value").first == foundation::Value("tunnel"); }))
        << evaluate("document.getElementById('field').value").first.description();

    runCommandPumping("timeout 15 xdotool mousemove --window " + std::to_string(id) + " 100 " +
                      std::to_string(int(contentHeight - 262)) + " click 1");
    ASSERT_TRUE(pump([&] { return window->firstResponder() != web; }));
    runCommandPumping("timeout 15 xdotool type --delay 50 ssh");
    EXPECT_TRUE(pump([&] { return text->stringValue() == "ssh"; })) << text->stringValue();
    EXPECT_EQ(evaluate("document.getElementById('field').value").first, foundation::Value("tunnel"));
}

// A page that paints nothing shows the under-page colour; messages of a frame inside it are
// told apart from the main frame's.
TEST_F(WebViewPeerTest, UnderPageColourShowsAndSubFrameMessagesAreMarked) {
    std::ofstream(folder.path() + "/page/bare.html")
        << "<!DOCTYPE html><html><body style='margin: 0'>"
           "<iframe srcdoc=\"<script>try { window.webkit.messageHandlers.saveAppleScriptExample.postMessage({requestID: 'frame'}); } "
           "catch (e) {} parent.framePosted = true;</script>\" style='width: 1px; height: 1px; border: 0'></iframe>"
           "</body></html>";
    web->setUnderPageBackgroundColor(Color::sRGB(0, 0.75, 0));
    auto navigation = web->loadFileURL("file://" + folder.path() + "/page/bare.html", folderURL);
    ASSERT_TRUE(pump([&] { return !recorder->finished.empty() && recorder->finished.back() == navigation; }));
    ASSERT_TRUE(pump([&] { return evaluate("window.framePosted === true").first == foundation::Value(true); }));
    // The main frame still says so after the engine collected its garbage (script objects that
    // nothing in the page holds are made anew then).
    auto [count, churnError] = evaluate("(function () { let n = 0; for (let round = 0; round < 6; ++round) {"
                                        " let heap = []; for (let i = 0; i < 400000; ++i) heap.push({i: i, s: 'x' + i});"
                                        " n += heap.length; } return n; })()");
    EXPECT_EQ(count, foundation::Value(2400000));
    evaluate("window.webkit.messageHandlers.saveAppleScriptExample.postMessage({requestID: 'main'})");
    ASSERT_TRUE(pump([&] { return recorder->messages.size() == 2; }));
    std::map<std::string, bool> mainFrame;
    for (size_t i = 0; i < 2; ++i) mainFrame[recorder->messages[i].asDictionary()->string("requestID")] = recorder->fromMainFrame[i];
    EXPECT_EQ(mainFrame, (std::map<std::string, bool>{{"frame", false}, {"main", true}})) << "each message says where it came from";
    EXPECT_TRUE(pump([&] { return pageShare() > 0.8; }, 60)) << pageShare();
}

// A page's "prefers-color-scheme" follows the application's appearance (as the Theme setting
// and the desktop decide it), not the GTK theme the engine would otherwise read: a help page's
// dark-mode rules apply in a dark window, and go again in a light one.
TEST_F(WebViewPeerTest, APageFollowsTheApplicationsLightOrDarkAppearance) {
    struct RestoreAppearance {
        ~RestoreAppearance() { Application::shared().setAppearance(std::nullopt); }
    } restore;
    const std::string query = "window.matchMedia('(prefers-color-scheme: dark)').matches";
    Application::shared().setAppearance(Appearance::aqua());
    ASSERT_TRUE(loadPage());
    EXPECT_EQ(evaluate(query).first, foundation::Value(false));

    Application::shared().setAppearance(Appearance::darkAqua());
    EXPECT_TRUE(pump([&] { return evaluate(query).first == foundation::Value(true); }, 20)) << "dark reaches the page";
    // A page loaded while dark starts dark.
    ASSERT_TRUE(loadPage());
    EXPECT_EQ(evaluate(query).first, foundation::Value(true));

    Application::shared().setAppearance(Appearance::aqua());
    EXPECT_TRUE(pump([&] { return evaluate(query).first == foundation::Value(false); }, 20)) << "light reaches the page";
}
