/*
 * Drives the automation page's controller through a web view whose finished loads, link clicks,
 * crashes and messages are simulated, and checks what the controller does in return. A posted
 * message passes a weak handler to the controller, which refuses it, runs a script or opens a save
 * panel; its answer is a JavaScript call that the web view records. Answers arrive through the
 * main run loop, so tests wait for a number of replies, or let some time pass when none should
 * come. Each test that posts messages first finishes the page's load. The log is shared by all
 * tests of the program, so log checks compare with counts taken beforehand. The last test reads
 * the bundled page itself and compares its texts across languages.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "platform/foundation/Bundle.h"
#include "platform/appkit/SavePanel.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/URL.h"
#include "platform/system/Workspace.h"
#include "preferences/QMSAutomationScripts.h"
#include "preferences/QMSAutomationViewController.h"
#include "preferences/QMSWeakScriptMessageHandler.h"
#include "support/AppKitDriver.h"
#include "support/FakeDesktopApplications.h"
#include "support/FileContents.h"
#include "support/PeerProcess.h"
#include "support/TempHome.h"

using appkit::WebView;
using foundation::Dictionary;
using foundation::Value;

namespace {

// The run's own home (the test program's), whose XDG folders GIO reads: web links open in a
// fake browser there.
class AutomationPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        config = std::make_shared<QMSAppConfig>();
        page = QMSAutomationViewController::make(config);
        // Asking for the view builds the web view, so the web view is fetched after this call.
        page->view();
        web = page->automationWebView;
        ASSERT_TRUE(web);
    }
    void TearDown() override {
        // Work already queued on the main run loop gets its turn while the page still exists.
        pumpFor(0.02);
        page.reset();
        web.reset();
    }
    // The condition is never true, so this runs for the whole time given. Tests use it to show
    // that something did not happen.
    void pumpFor(double seconds) { foundation::RunLoop::main().runUntil([] { return false; }, seconds); }
    // The replies (calls into the page) evaluated so far.
    std::vector<std::string> replies() const {
        // The language and theme calls are left out, so an index into the result counts replies
        // alone.
        std::vector<std::string> out;
        for (const auto &script : web->evaluatedScripts())
            if (script.rfind("window.tallowgateRunResult", 0) == 0 || script.rfind("window.tallowgateSaveResult", 0) == 0)
                out.push_back(script);
        return out;
    }
    // The count covers all replies since the page was made, not those since the last wait: a
    // test's second request waits for 2. The result is false when time runs out.
    bool waitForReplies(size_t count, double seconds = 20) {
        return foundation::RunLoop::main().runUntil([&] { return replies().size() >= count; }, seconds);
    }
    // With mainFrame false the message comes from a frame inside the page. True means that a
    // handler took the message, not that the request was accepted: refused ones return true as
    // well.
    bool postRun(Dictionary body, bool mainFrame = true) {
        return web->postMessage(QMSAutomationRunMessageName, Value(std::move(body)), mainFrame);
    }
    // How often message was logged in this run.
    static size_t logCount(const std::string &message) {
        size_t n = 0;
        for (const auto &entry : QMSRecentLogEntries()) n += entry.string("message") == message;
        return n;
    }

    // Declared first and so destroyed last, after the page and the web view. Its responder answers
    // the save panels.
    appkit_test::AppKitScope scope;
    testsupport::TempFolder scratch{"tallowgate-automation-test"};
    std::shared_ptr<QMSAppConfig> config;
    std::shared_ptr<QMSAutomationViewController> page;
    // Held apart from the page, so that a test can still post messages and read scripts after the
    // page is gone.
    std::shared_ptr<WebView> web;
};

TEST_F(AutomationPageTest, LoadsTheBundledPageWithItsFolderReadable) {
    ASSERT_EQ(web->loads().size(), 1u);
    const auto &load = web->loads()[0];
    EXPECT_EQ(load.kind, WebView::Load::Kind::FileURL);
    EXPECT_EQ(load.url, page->pageURL());
    EXPECT_TRUE(load.url.ends_with("/share/tallowgate/automation/automation.html")) << load.url;
    EXPECT_TRUE(load.readAccessURL.ends_with("/share/tallowgate/automation/")) << load.readAccessURL;
    // The controller is its own navigation delegate, which lets it decide on link clicks and
    // reload after a crash.
    EXPECT_EQ(web->navigationDelegate(), std::static_pointer_cast<appkit::NavigationDelegate>(page));
    auto names = web->configuration().userContentController->handlerNames();
    // The full list is compared, so a further handler open to the page would fail here.
    EXPECT_EQ(names, (std::vector<std::string>{QMSAutomationRunMessageName, QMSAutomationSaveMessageName}));
    EXPECT_TRUE(web->underPageBackgroundColor().has_value());
}

TEST_F(AutomationPageTest, RunRepliesWithTheScriptsOutput) {
    web->simulateFinish();
    ASSERT_TRUE(postRun({{"requestID", "r/1"}, {"source", "echo 'a/b'; echo oops >&2; exit 3"}}));
    ASSERT_TRUE(waitForReplies(1));
    // Exit status 3 gives false, the line from standard error follows the one from standard
    // output, and the slashes of both the ID and the output are escaped.
    EXPECT_EQ(replies()[0], R"(window.tallowgateRunResult.apply(null, ["r\/1",false,"a\/b\noops\n"]))");

    // A refused request replies at once, without running anything.
    ASSERT_TRUE(postRun({{"requestID", "big"}, {"source", std::string(262145, '#')}}));
    ASSERT_TRUE(waitForReplies(2));
    EXPECT_EQ(replies()[1], QMSAutomationRunReplyScript("big", false, QMSAutomationSourceRefusedText));
    // The name ends in ".sh" so that being a folder is the one thing that refuses it. It lies in
    // the home because "~" is expanded there.
    const std::string folder = "tallowgate-automation-folder.sh";
    std::filesystem::create_directories(foundation::paths::home() + "/" + folder);
    ASSERT_TRUE(postRun({{"requestID", "dir"}, {"filePath", "~/" + folder}}));
    ASSERT_TRUE(waitForReplies(3));
    EXPECT_EQ(replies()[2], QMSAutomationRunReplyScript("dir", false, QMSAutomationFileNotFoundText));
}

// The page's examples call tgcli by name: scripts find the application's own programs first.
TEST_F(AutomationPageTest, ScriptsFindTheProgramsFolderFirstOnTheirPath) {
    web->simulateFinish();
    ASSERT_TRUE(postRun({{"requestID", "path"}, {"source", "printf %s \"$PATH\""}}));
    ASSERT_TRUE(waitForReplies(1));
    // getenv returns null for an unset variable, which must not reach std::string.
    const std::string inherited = std::getenv("PATH") ? std::getenv("PATH") : "";
    EXPECT_EQ(replies()[0], QMSAutomationRunReplyScript("path", true, foundation::Bundle::main().binPath() + ":" + inherited));
    // An empty inherited path is replaced by the usual system folders, so that scripts still find
    // the basic commands.
    EXPECT_EQ(QMSAutomationScriptPath("", "/opt/tg/bin"), "/opt/tg/bin:/usr/local/bin:/usr/bin:/bin");
    // Without a programs folder no colon is added: an empty entry in PATH would mean the current
    // folder.
    EXPECT_EQ(QMSAutomationScriptPath("/usr/bin", ""), "/usr/bin");
}

TEST_F(AutomationPageTest, RunsInFlightReplyInCompletionOrder) {
    web->simulateFinish();
    // The slow script loops until this file exists, so the fast one finishes first whatever the
    // machine's speed. If runs waited for each other, the first wait below would time out.
    const std::string gate = scratch.path() + "/gate";
    ASSERT_TRUE(postRun({{"requestID", "slow"}, {"source", "while [ ! -e '" + gate + "' ]; do sleep 0.02; done; echo slow"}}));
    ASSERT_TRUE(postRun({{"requestID", "fast"}, {"source", "echo fast"}}));
    ASSERT_TRUE(waitForReplies(1));
    std::ofstream(gate) << "";
    ASSERT_TRUE(waitForReplies(2));
    // The request came second but is answered first; the page has to match replies by request ID,
    // not by order.
    EXPECT_EQ(replies()[0], QMSAutomationRunReplyScript("fast", true, "fast\n"));
    EXPECT_EQ(replies()[1], QMSAutomationRunReplyScript("slow", true, "slow\n"));
}

TEST_F(AutomationPageTest, MalformedOrForeignMessagesRunNothing) {
    // Entries earlier tests in this program logged (each controller logs a reason once).
    const std::string refused = "Tallowgate: automation page message \"runAppleScriptExample\" refused: ";
    auto logged = [&](const std::string &prefix) {
        size_t n = 0;
        // Compares the beginning, since a reason such as "the view shows " goes on with details.
        for (const auto &entry : QMSRecentLogEntries()) n += entry.string("message").starts_with(prefix);
        return n;
    };
    const std::vector<std::string> reasons = {"it came from a frame inside the page", "its body is not a dictionary",
                                              "it came from another web view", "the view shows "};
    std::vector<size_t> before;
    for (const auto &reason : reasons) before.push_back(logged(refused + reason));

    web->simulateFinish();
    // A valid request, so wherever it is refused the cause is where it came from.
    const Dictionary good{{"requestID", "r"}, {"source", "echo hi"}};
    EXPECT_TRUE(postRun(good, /*mainFrame=*/false));
    EXPECT_TRUE(web->postMessage(QMSAutomationRunMessageName, Value("echo hi")));
    // This and the next two are malformed: two sources at once, an ID of 81 units, and a save
    // without a source.
    EXPECT_TRUE(postRun({{"requestID", "r"}, {"source", "echo hi"}, {"filePath", "~/x.sh"}}));
    EXPECT_TRUE(postRun({{"requestID", std::string(81, 'r')}, {"source", "echo hi"}}));
    EXPECT_TRUE(web->postMessage(QMSAutomationSaveMessageName, Value(Dictionary{{"requestID", "r"}})));
    // A well-formed save from a frame; it is refused like the run but answered with a save reply.
    EXPECT_TRUE(web->postMessage(QMSAutomationSaveMessageName, Value(Dictionary{{"requestID", "s"}, {"source", "echo"}}), false));

    // The same message from another web view that reaches the handler.
    auto other = WebView::make();
    // Handed straight to the controller, as the other view has no handler. It claims the main
    // frame and the right page address, so the view it came from is the one thing wrong with it.
    appkit::ScriptMessage foreign{QMSAutomationRunMessageName, Value(good), other, {true, page->pageURL()}};
    appkit::UserContentController controller;
    page->didReceiveScriptMessage(controller, foreign);
    // There is no reply to wait for, so this leaves time for a wrongly started script to answer.
    pumpFor(0.3);

    // The page waits for an answer to each request it made: a refused one from a frame of the
    // bundled page ends as a failure that says why; nothing ran. Malformed requests and other
    // views' get none.
    const std::string why = std::string(QMSAutomationRequestRefusedText) + "it came from a frame inside the page.";
    // Comparing the whole list shows that the two frame requests were answered and the others were
    // not, although one of those also used the ID "r".
    EXPECT_EQ(replies(), (std::vector<std::string>{QMSAutomationRunReplyScript("r", false, why),
                                                   QMSAutomationSaveReplyScript("s", QMSAutomationSaveFailed, why)}));

    // A page the view was led to (here loaded directly) may not run anything, even one that
    // says it is the bundled page; it is not told either.
    const std::string folder = web->loads()[0].readAccessURL + "../";
    web->loadFileURL(folder + "help/local-forward.html", folder);
    web->simulateFinish();
    EXPECT_TRUE(postRun(good));
    // The message gives the bundled page's address while the view shows the help page; the
    // controller goes by what the view shows.
    appkit::ScriptMessage claiming{QMSAutomationRunMessageName, Value(good), web, {true, page->pageURL()}};
    page->didReceiveScriptMessage(controller, claiming);

    pumpFor(0.3);
    EXPECT_EQ(replies().size(), 2u);
    // Each refusal is logged once, with its reason, however often the page repeats it.
    EXPECT_TRUE(postRun(good, /*mainFrame=*/false));
    // The frame reason and the "the view shows " reason each had more than one chance to be logged
    // for runs, yet each count rises by exactly 1. The prefix names the run message, so refusals
    // of saves are not counted here.
    for (size_t i = 0; i < reasons.size(); ++i) EXPECT_EQ(logged(refused + reasons[i]) - before[i], 1u) << reasons[i];
}

TEST_F(AutomationPageTest, NavigatesOnlyToTheBundledPageAndOpensWebLinksInTheBrowser) {
    testsupport::FakeDesktopApplications apps;
    const std::string browser = "tg-automation-browser.desktop";
    apps.add(browser, {"https", "http"});
    apps.setDefaults({{"https", browser}, {"http", browser}});
    // The desktop may take a moment to notice the new defaults; a click before that could miss the
    // fake browser.
    ASSERT_TRUE(testsupport::eventually([&] {
        auto handler = sys::Workspace::applicationToOpenURL(*foundation::URL::parse("https://example.org"));
        return handler && handler->bundleIdentifier == browser;
    }));
    web->simulateFinish();
    const std::string folder = web->loads()[0].readAccessURL;

    // Outside the page's own folder nothing loads; inside it, only the page itself.
    EXPECT_FALSE(web->simulateLinkClick(folder + "../help/local-forward.html"));
    // simulateLinkClick tells whether the view may follow the link. Being in the readable folder
    // is not enough.
    EXPECT_FALSE(web->simulateLinkClick(folder + "other.html"));
    EXPECT_TRUE(web->simulateLinkClick(page->pageURL() + "#examples"));
    // False for the view, but the link is handed to the browser, which is started a little later
    // with the unchanged address.
    EXPECT_FALSE(web->simulateLinkClick("https://example.org/docs"));
    ASSERT_TRUE(testsupport::eventually([&] { return apps.launches(browser).size() == 1; }));
    EXPECT_EQ(apps.launches(browser)[0], std::vector<std::string>{"https://example.org/docs"});
    EXPECT_FALSE(web->simulateLinkClick("file:///etc/passwd"));
    // The refused clicks added no load.
    EXPECT_EQ(web->loads().size(), 2u);  // the page and its own fragment
}

TEST_F(AutomationPageTest, SaveWritesTheScriptWhereTheUserChose) {
    web->simulateFinish();
    const std::string target = scratch.path() + "/saved/Report.sh";
    // The target's folder has to exist beforehand; the next case shows that a save into an absent
    // folder fails.
    std::filesystem::create_directories(scratch.path() + "/saved");
    // The answer is set before the message is posted, since the panel asks for it while the
    // request is handled.
    scope.responder->answerPanels({target});
    // The odd file name can affect no more than the name the panel proposes; the file goes where
    // the panel's answer says.
    ASSERT_TRUE(web->postMessage(QMSAutomationSaveMessageName,
                                 Value(Dictionary{{"requestID", "s1"}, {"source", "echo saved\n"}, {"filename", "../evil.sh"}})));
    ASSERT_TRUE(waitForReplies(1));
    ASSERT_EQ(scope.responder->panelsSeen().size(), 1u);
    EXPECT_EQ(replies()[0], QMSAutomationSaveReplyScript("s1", "saved", target));
    EXPECT_EQ(testsupport::readFile(target), "echo saved\n");

    // A destination that cannot be written fails with the system's text.
    scope.responder->answerPanels({scratch.path() + "/missing/folder/x.sh"});
    ASSERT_TRUE(web->postMessage(QMSAutomationSaveMessageName, Value(Dictionary{{"requestID", "s2"}, {"source", "x"}})));
    ASSERT_TRUE(waitForReplies(2));
    // The system's wording can differ, so the start of the reply is compared here, and the next
    // check makes sure that the text is not empty.
    EXPECT_TRUE(replies()[1].starts_with(R"(window.tallowgateSaveResult.apply(null, ["s2","failed",")")) << replies()[1];
    EXPECT_NE(replies()[1], QMSAutomationSaveReplyScript("s2", "failed", ""));

    scope.responder->cancelPanels();
    ASSERT_TRUE(web->postMessage(QMSAutomationSaveMessageName, Value(Dictionary{{"requestID", "s3"}, {"source", "x"}})));
    ASSERT_TRUE(waitForReplies(3));
    // Cancelling has a state of its own, so the page can tell it from a failure, and there is no
    // text to show.
    EXPECT_EQ(replies()[2], QMSAutomationSaveReplyScript("s3", "cancelled", ""));
}

TEST_F(AutomationPageTest, SavePanelProposesAPlainScriptName) {
    web->simulateFinish();
    std::vector<std::string> proposed;
    // Looks into each panel as it opens and then cancels it, so nothing is written. Requests
    // without a panel are cancelled too.
    scope.responder->onRequest = [&](const appkit::ModalRequest &request) -> std::optional<appkit::ModalAnswer> {
        if (auto *panel = request.panel) {
            proposed.push_back(panel->nameFieldStringValue());
            EXPECT_EQ(panel->allowedContentTypes(), std::vector<std::string>{appkit::ContentType::ShellScript});
            EXPECT_TRUE(panel->canCreateDirectories());
        }
        return appkit::ModalAnswer{appkit::Response::Cancel, {}, {}};
    };
    for (const char *name : {"Report_2024-1.SH", "a.scpt"})
        web->postMessage(QMSAutomationSaveMessageName, Value(Dictionary{{"requestID", "s"}, {"source", "x"}, {"filename", name}}));
    // Cancelled saves are answered as well, so two replies mean that both panels have been seen.
    ASSERT_TRUE(waitForReplies(2));
    EXPECT_EQ(proposed, (std::vector<std::string>{"Report_2024-1.SH", "Tallowgate-Script.sh"}));
}

TEST_F(AutomationPageTest, CrashReloadsAtMostOnceAMinute) {
    // Time stands still from here on and moves when the test advances it, so the minute is exact
    // and costs no waiting.
    foundation::ManualClockScope clock(foundation::uptime(), foundation::wallTime());
    const std::string reloading = "Tallowgate: automation WebView terminated; reloading once";
    const std::string paused = "Tallowgate: automation WebView terminated again; automatic reload paused";
    const size_t reloads = logCount(reloading), pauses = logCount(paused);
    web->simulateFinish();
    web->simulateContentProcessCrash();
    // The first load and the reload.
    EXPECT_EQ(web->loads().size(), 2u);
    EXPECT_EQ(logCount(reloading), reloads + 1);

    clock->advance(30);
    // A load that finished well does not lift the limit: this crash comes 30 s after the reload
    // and starts no other.
    web->simulateFinish();
    web->simulateContentProcessCrash();
    EXPECT_EQ(web->loads().size(), 2u);
    EXPECT_EQ(logCount(paused), pauses + 1);

    // The minute counts from the reload, not from the crash that was held back; measured from that
    // one, 31 s would have passed and the page would stay down.
    clock->advance(31);  // 61 s after the reload
    web->simulateContentProcessCrash();
    EXPECT_EQ(web->loads().size(), 3u);
}

TEST_F(AutomationPageTest, PushDuringLoadFailsQuietlyAndThePushAfterLoadSetsLanguageAndTheme) {
    config->setConfigForKey("appLanguage", "de");
    config->setConfigForKey("appAppearance", "dark");
    // Answers as a page does whose functions are not there yet: each call fails until the load is
    // finished.
    web->setScriptResponder([&](const std::string &) -> foundation::Expected<Value> {
        if (web->isLoading()) return foundation::Error(appkit::kWebKitErrorDomain, appkit::kWebKitErrorJavaScriptExceptionOccurred);
        return Value();
    });
    const std::string failed = "Tallowgate: automation language update failed (WKErrorDomain:4)";
    const size_t failures = logCount(failed);
    page->refreshAutomationPagePreferences();
    pumpFor(0.05);
    // A failed push during the load is expected, as the push after the load makes up for it, so it
    // leaves no log entry.
    EXPECT_EQ(logCount(failed), failures);

    web->simulateFinish();
    pumpFor(0.05);
    const auto scripts = web->evaluatedScripts();
    // The failed early push is recorded too, so the one made after the load is at index 1.
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_EQ(scripts[1], QMSAutomationPreferencesScript("de", "dark"));
    EXPECT_TRUE(web->hidesScrollers());

    // The same failure once the page is there is logged.
    web->setScriptResponder([](const std::string &) -> foundation::Expected<Value> {
        return foundation::Error(appkit::kWebKitErrorDomain, appkit::kWebKitErrorJavaScriptExceptionOccurred);
    });
    page->refreshAutomationPagePreferences();
    // The result of the call comes back through the run loop, so the log entry is waited for.
    EXPECT_TRUE(foundation::RunLoop::main().runUntil([&] { return logCount(failed) == failures + 1; }, 5));
}

TEST_F(AutomationPageTest, HandlersReachTheControllerOnlyWhileItLives) {
    web->simulateFinish();
    // The web view's configuration keeps this handler alive, while the handler refers to the
    // controller weakly. A strong reference would tie controller, web view and handler into a
    // cycle that is never freed.
    auto handler = std::dynamic_pointer_cast<QMSWeakScriptMessageHandler>(
        web->configuration().userContentController->handlerForName(QMSAutomationRunMessageName));
    ASSERT_TRUE(handler);
    EXPECT_EQ(handler->target(), std::static_pointer_cast<appkit::ScriptMessageHandler>(page));
    // This has to drop the last strong reference; if anything else still owned the controller, the
    // target would remain and the next check would fail.
    page.reset();
    EXPECT_FALSE(handler->target());
    // The handler is still registered and takes the message, but has nobody to pass it to.
    EXPECT_TRUE(postRun({{"requestID", "r"}, {"source", "echo hi"}}));
    pumpFor(0.2);
    EXPECT_TRUE(replies().empty());
}

// The page speaks the application's languages: its texts, one table per language, hold every text
// the page shows, with the same code marks and reply argument as English.
TEST(AutomationPageTextsTest, EveryLanguageHasEveryTextThePageShows) {
    const std::string page = testsupport::readFile(foundation::Bundle::main().resourcePath() + "/automation/automation.html");
    const std::string open = "<script id=\"texts\" type=\"application/json\">";
    // The end is searched from the start of the texts, so that the closing tag of an earlier
    // script is not taken.
    const size_t start = page.find(open), end = page.find("</script>", start);
    ASSERT_NE(start, std::string::npos) << "the page carries its texts";
    const auto parsed = foundation::parseJSON(std::string_view(page).substr(start + open.size(), end - start - open.size()));
    ASSERT_TRUE(parsed);
    const foundation::Dictionary *texts = parsed->asDictionary();
    ASSERT_TRUE(texts);
    const foundation::Dictionary *english = texts->dictionary("en");
    ASSERT_TRUE(english);

    // Every key the page names: data-text attributes, the examples' titles and the buttons' and
    // replies' texts (every quoted word of a line that shows one).
    std::set<std::string> used;
    // The first pattern finds keys by the attribute or field that names them, the second takes any
    // quoted single word. Quoted text with spaces or punctuation is no key and does not match.
    const std::regex attribute(R"re((?:data-text="|text: "|comment: ")(\w+)")re"), quoted(R"re("(\w+)")re");
    std::istringstream lines(page);
    for (std::string line; std::getline(lines, line);) {
        // A line that shows a text may choose between several keys, as in a condition, so all its
        // quoted words are taken.
        const bool shows = line.find("show(") != std::string::npos || line.find("dataset.text = ") != std::string::npos;
        const std::regex &words = shows ? quoted : attribute;
        for (std::sregex_iterator it(line.begin(), line.end(), words), stop; it != stop; ++it) used.insert((*it)[1]);
    }
    // Guards the search itself: if the page's notation changed and the patterns found nothing, the
    // later loop over the used keys would pass without checking anything.
    for (const char *key : {"title", "lead", "run", "save", "running", "finished", "failed", "noOutput", "saved", "notSaved", "exList",
                            "exListComment"})
        EXPECT_TRUE(used.count(key)) << key;
    // The examples' comments come from the texts: a script's body holds none of its own.
    const std::regex body(R"re(body: "((?:[^"\\]|\\.)*)")re");
    size_t bodies = 0;
    for (std::sregex_iterator it(page.begin(), page.end(), body), stop; it != stop; ++it, ++bodies)
        EXPECT_EQ(std::string((*it)[1]).find('#'), std::string::npos) << (*it)[1];
    // Without this count, a pattern that matched no script would let the loop above pass
    // unnoticed.
    EXPECT_EQ(bodies, 3u);
    for (const auto &key : used) EXPECT_TRUE(english->contains(key)) << key;

    auto count = [](const std::string &text, const std::string &what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    for (const auto &language : QMSSupportedLanguages()) {
        SCOPED_TRACE(language);
        const foundation::Dictionary *table = texts->dictionary(language);
        ASSERT_TRUE(table);
        // Equal sizes, together with each English key being found below, mean that both tables
        // have the same keys; a surplus key would show here.
        EXPECT_EQ(table->size(), english->size());
        for (const auto &[key, value] : *english) {
            const std::string *text = (*table)[key].asString();
            ASSERT_TRUE(text && !text->empty()) << key;
            // Code marks come in pairs around commands, so a lost backtick in a translation would
            // change what is shown as code.
            EXPECT_EQ(count(*text, "`"), count(*value.asString(), "`")) << key;
            EXPECT_EQ(count(*text, "{0}"), count(*value.asString(), "{0}")) << key;
            // English is among the supported languages and would be compared with itself.
            if (language != "en") {
                EXPECT_NE(*text, *value.asString()) << key << " is not translated";
            }
        }
    }
}

}  // namespace
