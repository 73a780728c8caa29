// The Automation tab of the main window on a real X display with the real web engine: the bundled
// page loads and takes the application's language and theme, a click on an example's Run button
// (some time after the load) runs it through /bin/sh and shows the reply in the page, and a frame
// inside the page runs nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "PrefsDisplayTestSupport.h"
#include "model/QMSAppConfig.h"
#include "model/QMSConnections.h"
#include "model/QMSLog.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/UserDefaults.h"
#include "preferences/QMSAutomationScripts.h"
#include "preferences/QMSAutomationViewController.h"
#include "preferences/QMSPrefsWindowController.h"
#include "support/AppKitDriver.h"
#include "support/TempHome.h"
#include "support/ToolkitOnXvfb.h"

using namespace appkit;

namespace {

size_t logCount(const std::string &message) {
    size_t n = 0;
    for (const auto &entry : QMSRecentLogEntries()) n += entry.string("message") == message;
    return n;
}

}  // namespace

TEST(AutomationTabDisplayPeerTest, PageLoadsAndARunButtonClickShowsTheReply) {
    testsupport::TempHome home;
    foundation::UserDefaults::resetForTesting();
    appkit_test::AppKitScope scope;
    testsupport::ToolkitOnXvfb x;
    ASSERT_TRUE(x.start(1280, 1024));

    auto config = std::make_shared<QMSAppConfig>();
    config->setConfigForKey("appAppearance", "dark");
    config->setConfigForKey("appLanguage", "fr");
    std::shared_ptr<QMSAutomationViewController> automation;
    QMSPrefsPageFactories pages;
    pages.automation = [&automation, config] {
        automation = QMSAutomationViewController::make(config);
        QMSPrefsPage page;
        page.controller = automation;
        page.reload = [&automation] { automation->refreshAutomationPagePreferences(); };
        return page;
    };
    QMSPrefsWindowController::setPageFactories(pages);
    auto prefs = QMSPrefsWindowController::make();
    prefs->setConnectionList(QMSConnections::init());
    prefs->setAppConfig(config);
    prefs->showWindow();
    auto window = prefs->window();
    const std::uint32_t id = x.show(window);
    ASSERT_NE(id, 0u);

    ASSERT_TRUE(prefstest::clickToolbarItem(x, *window, id, "TOOLBAR_AUTOMATION"));
    ASSERT_TRUE(x.pump([&] { return prefs->currentTab() == PrefsTab::Automation; }));
    ASSERT_TRUE(automation);
    auto web = automation->automationWebView;

    // Evaluates script in the page and waits for its answer (a null value on error).
    auto evaluate = [&](const std::string &script) {
        std::optional<foundation::Value> answer;
        web->evaluateJavaScript(script, [&](const foundation::Value &result, const std::optional<foundation::Error> &) { answer = result; });
        EXPECT_TRUE(x.pump([&] { return answer.has_value(); }, 30)) << script;
        return answer.value_or(foundation::Value());
    };
    // The push after the load set the theme and the language.
    ASSERT_TRUE(x.pump([&] { return !web->isLoading() && web->hidesScrollers(); }, 60));
    ASSERT_TRUE(x.pump([&] { return evaluate("document.documentElement.dataset.theme") == foundation::Value("dark"); }, 30));
    EXPECT_EQ(evaluate("document.documentElement.lang"), foundation::Value("fr"));
    // The page speaks the language it was given, down to the buttons it made itself.
    EXPECT_EQ(evaluate("document.querySelector('h1').textContent"), foundation::Value("Automatisation"));
    EXPECT_EQ(evaluate("document.querySelector('.example button').textContent"), foundation::Value("Exécuter"));

    // A user reads the page before clicking: by then the engine has collected its garbage, and
    // with it every script object that nothing in the page holds.
    const std::string churn = "(function () { let n = 0; for (let round = 0; round < 6; ++round) {"
                              " let heap = []; for (let i = 0; i < 400000; ++i) heap.push({i: i, s: 'x' + i});"
                              " n += heap.length; } return n; })()";
    EXPECT_EQ(evaluate(churn), foundation::Value(2400000));

    // The first Run button, clicked where the page shows it (the web view fills the content
    // under the toolbar band).
    auto box = evaluate("(function () { const button = document.querySelector('.example button');"
                        " button.scrollIntoView({block: 'center'}); const b = button.getBoundingClientRect();"
                        " return [b.left + b.width / 2, b.top + b.height / 2]; })()");
    const foundation::Array *centre = box.asArray();
    ASSERT_TRUE(centre && centre->size() == 2) << foundation::toJSON(box);
    const Point topLeft = web->convertPointTo({0, web->bounds().height()}, nullptr);
    const Point button{topLeft.x + (*centre)[0].doubleValue(), topLeft.y - (*centre)[1].doubleValue()};
    ASSERT_TRUE(x.xdotool("mousemove --window " + std::to_string(id) + " " + prefstest::xPoint(*window, button) + " click 1"));

    // The example calls tgcli, which this host lacks: the shell says so, and the page shows it.
    ASSERT_TRUE(x.pump(
        [&] {
            for (const auto &script : web->evaluatedScripts())
                if (script.rfind("window.tallowgateRunResult", 0) == 0) return true;
            return false;
        },
        30));
    EXPECT_TRUE(x.pump([&] { return evaluate("document.querySelector('.output.shown').textContent").asString() != nullptr; }, 30));
    const foundation::Value shown = evaluate("document.querySelector('.output.shown').textContent");
    ASSERT_TRUE(shown.asString());
    EXPECT_NE(shown.asString()->find("tgcli"), std::string::npos) << *shown.asString();
    const std::string refused = "Tallowgate: automation page message \"runAppleScriptExample\" refused: ";
    const std::string fromFrame = refused + "it came from a frame inside the page";
    EXPECT_EQ(logCount(fromFrame), 0u) << "the page's own Run is the main frame's";

    // A frame inside the page posts the same request, twice: nothing runs, the refusal is
    // logged once, and the page hears of it (it ignores a request it did not make).
    const size_t before = web->evaluatedScripts().size();
    evaluate("(function () { const frame = document.createElement('iframe');"
             " frame.srcdoc = \"<script>for (const n of [1, 2]) window.webkit.messageHandlers.runAppleScriptExample.postMessage("
             "{requestID: 'frame-' + n, source: 'echo ran'}); parent.framePosted = true;</script>\";"
             " document.body.append(frame); return true; })()");
    ASSERT_TRUE(x.pump([&] { return evaluate("window.framePosted === true") == foundation::Value(true); }, 30));
    const std::string failed = QMSAutomationRunReplyScript("frame-2", false, std::string(QMSAutomationRequestRefusedText) +
                                                                                 "it came from a frame inside the page.");
    ASSERT_TRUE(x.pump(
        [&] {
            auto scripts = web->evaluatedScripts();
            return std::find(scripts.begin() + long(before), scripts.end(), failed) != scripts.end();
        },
        30));
    for (size_t i = before; i < web->evaluatedScripts().size(); ++i)
        EXPECT_EQ(web->evaluatedScripts()[i].find("ran\\n"), std::string::npos) << web->evaluatedScripts()[i];
    EXPECT_EQ(logCount(fromFrame), 1u);

    prefs.reset();
    QMSPrefsWindowController::setPageFactories({});
    foundation::UserDefaults::resetForTesting();
}
