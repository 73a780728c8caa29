/*
 * Shows the bundled automation page in a web view and serves the run and save requests it posts. A
 * message first passes refusalOf; a run then works on a background queue and a save goes through a
 * panel, and both answer with a JavaScript call queued on the main queue. Messages and navigation
 * are judged against pageURL_, which loadView sets. Language and theme are pushed after a finished
 * load and on each call of refreshAutomationPagePreferences. Queued work and panel callbacks hold
 * the controller weakly, so it can go away while they are pending.
 */
#include "preferences/QMSAutomationViewController.h"

#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "platform/appkit/SavePanel.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/FileWriting.h"
#include "platform/foundation/URL.h"
#include "platform/system/Workspace.h"
#include "preferences/QMSAutomationScripts.h"
#include "preferences/QMSWeakScriptMessageHandler.h"

using namespace appkit;

namespace {

// The setting's text, fallback when it is unset or not a text.
std::string settingText(const std::shared_ptr<QMSAppConfig> &config, std::string_view key, const std::string &fallback) {
    // A missing configuration and an empty text both give the fallback, so callers never get an
    // empty setting unless their fallback is empty.
    if (!config) return fallback;
    const foundation::Value value = config->configForKey(key);
    const std::string *s = value.asString();
    return s && !s->empty() ? *s : fallback;
}

std::optional<foundation::URL> fileURL(const std::string &path) {
    foundation::URLComponents components;
    components.scheme = "file";
    components.path = path;
    return foundation::URL::fromComponents(components);
}

}  // namespace

std::shared_ptr<QMSAutomationViewController> QMSAutomationViewController::make(std::shared_ptr<QMSAppConfig> config) {
    return std::make_shared<QMSAutomationViewController>(std::move(config));
}

void QMSAutomationViewController::loadView() {
    WebViewConfiguration configuration;
    // The content controller owns its handlers; through them it reaches this controller weakly.
    auto self = sharedAs<QMSAutomationViewController>();
    for (const char *name : {QMSAutomationRunMessageName, QMSAutomationSaveMessageName}) {
        auto handler = std::make_shared<QMSWeakScriptMessageHandler>(std::static_pointer_cast<ScriptMessageHandler>(self));
        configuration.userContentController->addScriptMessageHandler(handler, name);
    }
    automationWebView = WebView::make({}, configuration);
    automationWebView->setNavigationDelegate(std::static_pointer_cast<NavigationDelegate>(self));
    automationWebView->setUnderPageBackgroundColor(Color::windowBackgroundColor());
    // Set before the page is looked up, so without the page the controller still has a view.
    // pageURL_ then stays empty and isPageURL turns everything down.
    setView(automationWebView);

    // The page has a folder of its own: what it may read, and navigate to, is itself alone.
    const std::string path = foundation::Bundle::main().pathForResource("automation", "html", "automation");
    if (path.empty()) return;
    // Keeps the trailing slash: "/a/automation/x.html" gives "/a/automation/".
    const std::string folder = path.substr(0, path.rfind('/') + 1);
    auto pageURL = fileURL(path);
    auto folderURL = fileURL(folder);
    if (!pageURL || !folderURL) return;
    // Must be set before the load starts, because the navigation decision for that very load
    // compares against it.
    pageURL_ = pageURL->string();
    automationWebView->loadFileURL(pageURL_, folderURL->string());
}

// Compares the parsed parts rather than the text, so a fragment makes no difference: the page's
// URL with "#run" passes. With a query such as "?a=1", or with a host, it does not.
bool QMSAutomationViewController::isPageURL(const std::string &url) const {
    if (pageURL_.empty()) return false;
    auto parsed = foundation::URL::parse(url);
    auto page = foundation::URL::parse(pageURL_);
    return parsed && page && parsed->scheme() == "file" && parsed->host().empty() && parsed->path() == page->path() &&
           !parsed->query();
}

// ---- Messages

std::optional<std::string> QMSAutomationViewController::refusalOf(const ScriptMessage &message) const {
    // The first check that fails gives the reason. Each reason is a clause without capital or full
    // stop, because answerRefusedMessage sets it between its opening words and a ".".
    auto webView = message.webView.lock();
    if (!webView || webView != automationWebView) return "it came from another web view";
    if (!message.frameInfo.isMainFrame) return "it came from a frame inside the page";
    if (!message.body.asDictionary()) return "its body is not a dictionary";
    // Only the bundled page may run commands: not a page the view was led to, nor one that
    // claims to be it while the view shows another.
    if (!isPageURL(webView->URL())) return "the view shows " + webView->URL() + ", not " + pageURL_;
    if (!isPageURL(message.frameInfo.requestURL)) return "it was posted by " + message.frameInfo.requestURL + ", not " + pageURL_;
    if (message.name != QMSAutomationSaveMessageName && message.name != QMSAutomationRunMessageName) return "no request has that name";
    return std::nullopt;
}

void QMSAutomationViewController::didReceiveScriptMessage(UserContentController &, const ScriptMessage &message) {
    if (auto why = refusalOf(message)) {
        // Once per reason: a page that keeps posting must not fill the log.
        if (loggedRefusals_.insert(*why).second)
            QMS_LOG_WARN("Tallowgate: automation page message \"%@\" refused: %@", message.name, *why);
        // Sent for each refused message, also when the log entry was skipped: every pending
        // request needs its own answer.
        answerRefusedMessage(message, *why);
        return;
    }
    // refusalOf has already turned down other names, so the else branch can only be a run.
    if (message.name == QMSAutomationSaveMessageName) handleAutomationSaveMessage(message);
    else handleAutomationRunMessage(message);
}

void QMSAutomationViewController::answerRefusedMessage(const ScriptMessage &message, const std::string &why) {
    // The page shows a run or a save as pending until its reply comes: a refusal answers it, or
    // the page would wait for good. Only this view's bundled page hears of it.
    auto webView = message.webView.lock();
    if (!webView || webView != automationWebView || !isPageURL(webView->URL())) return;
    const foundation::Dictionary *body = message.body.asDictionary();
    const std::string *requestID = body ? (*body)["requestID"].asString() : nullptr;
    // Without a usable ID the page could not tell which request the answer belongs to.
    if (!requestID || requestID->empty() || requestID->size() > QMSAutomationMaxRequestIDLength) return;
    const std::string text = QMSAutomationRequestRefusedText + why + ".";
    // A message under any other name gets no answer, as there is no reply function for it.
    if (message.name == QMSAutomationRunMessageName) finishAutomationRunWithRequestID(*requestID, false, text);
    else if (message.name == QMSAutomationSaveMessageName) finishAutomationSaveWithRequestID(*requestID, QMSAutomationSaveFailed, text);
}

void QMSAutomationViewController::handleAutomationRunMessage(const ScriptMessage &message) {
    auto request = QMSAutomationRunRequestFromBody(message.body);
    if (!request) return;
    // Planned before any work is queued, so a refused file or source is answered without using a
    // worker.
    AutomationRunPlan plan = QMSAutomationPlanRun(*request);
    if (plan.refusal) {
        finishAutomationRunWithRequestID(request->requestID, false, plan.refusal);
        return;
    }
    std::weak_ptr<QMSAutomationViewController> weak = sharedAs<QMSAutomationViewController>();
    // A run has no time limit and would freeze the interface on the main thread. The requestID
    // travels with the work because a later run may finish first, and the page needs it to match
    // reply and request.
    foundation::DispatchQueue::global(foundation::QoS::UserInitiated)
        .async([weak, requestID = request->requestID, plan = std::move(plan)] {
            // The plan was moved into the closure, since the request and the message are gone by
            // the time this runs.
            AutomationRunResult result = QMSRunAutomationScript(plan.arguments, plan.input);
            // The worker never holds the controller: its last reference must go on the main thread.
            evaluateOnMainQueue(weak, QMSAutomationRunReplyScript(requestID, result.succeeded, result.output));
        });
}

void QMSAutomationViewController::handleAutomationSaveMessage(const ScriptMessage &message) {
    auto request = QMSAutomationSaveRequestFromBody(message.body);
    if (!request) return;
    auto panel = SavePanel::savePanel();
    panel->setNameFieldStringValue(QMSAutomationProposedScriptName(request->filename));
    panel->setCanCreateDirectories(true);
    panel->setAllowedContentTypes({ContentType::ShellScript});

    std::weak_ptr<QMSAutomationViewController> weak = sharedAs<QMSAutomationViewController>();
    // The panel is held strongly, because its URL is read only after the user has answered. The
    // request is moved in for the same reason.
    auto finish = [weak, panel, request = std::move(*request)](ModalResponse response) {
        auto self = weak.lock();
        // With the controller gone there is no page to answer, and the file is not written either.
        if (!self) return;
        const std::string path = panel->URL();
        // OK without a path counts as cancelled, so nothing is ever written to an empty path.
        if (response != Response::OK || path.empty()) {
            self->finishAutomationSaveWithRequestID(request.requestID, QMSAutomationSaveCancelled, std::nullopt);
            return;
        }
        // The third argument of the reply depends on the outcome: the path when saved, the error's
        // description when failed, and empty text when cancelled.
        auto written = foundation::writeFileAtomically(path, std::string_view(request.source));
        if (written) self->finishAutomationSaveWithRequestID(request.requestID, QMSAutomationSaved, path);
        else self->finishAutomationSaveWithRequestID(request.requestID, QMSAutomationSaveFailed, written.error().localizedDescription());
    };
    // In a window the panel is a sheet and finish runs later, after this method has returned.
    // Without a window runModal blocks until the user answers and finish runs at once.
    if (auto window = automationWebView ? automationWebView->window() : nullptr) panel->beginSheetModal(window, std::move(finish));
    else finish(panel->runModal());
}

// ---- Replies

void QMSAutomationViewController::evaluateOnMainQueue(std::weak_ptr<QMSAutomationViewController> weak, std::string script) {
    // Queued even when called on the main thread, so a reply runs after the current handler has
    // returned. The controller is locked only when the block runs; if it or its view is gone, the
    // reply is dropped.
    foundation::DispatchQueue::main().async([weak, script = std::move(script)] {
        auto self = weak.lock();
        if (self && self->automationWebView) self->automationWebView->evaluateJavaScript(script);
    });
}

void QMSAutomationViewController::finishAutomationRunWithRequestID(const std::string &requestID, bool succeeded,
                                                                   const std::optional<std::string> &output) {
    // The shared pointer turns into a weak one in the call, so the queued reply does not keep the
    // controller alive. A missing output becomes "", so the page's function still gets its three
    // arguments.
    evaluateOnMainQueue(sharedAs<QMSAutomationViewController>(), QMSAutomationRunReplyScript(requestID, succeeded, output.value_or(std::string())));
}

void QMSAutomationViewController::finishAutomationSaveWithRequestID(const std::string &requestID, const std::string &outcome,
                                                                    const std::optional<std::string> &output) {
    evaluateOnMainQueue(sharedAs<QMSAutomationViewController>(), QMSAutomationSaveReplyScript(requestID, outcome, output.value_or(std::string())));
}

// ---- Language and theme

void QMSAutomationViewController::refreshAutomationPagePreferences() {
    // No URL means no page has been loaded yet, and there is nothing to receive the call.
    if (!automationWebView || automationWebView->URL().empty()) return;
    // The language is resolved here, with "en" when that gives nothing, while the theme goes to
    // the page as it is set, "auto" included.
    std::string language = QMSResolveLanguage(settingText(appConfig_, "appLanguage", "auto"));
    if (language.empty()) language = "en";
    const std::string theme = settingText(appConfig_, "appAppearance", "auto");
    // Weak, so a pending evaluation does not keep the view alive through its own callback.
    std::weak_ptr<WebView> weakView = automationWebView;
    automationWebView->evaluateJavaScript(
        QMSAutomationPreferencesScript(language, theme),
        [weakView](const foundation::Value &, const std::optional<foundation::Error> &error) {
            auto view = weakView.lock();
            // A page still loading has no functions yet; the push after its load sets both.
            if (!error || !view || view->isLoading()) return;
            QMS_LOG_DEBUG("Tallowgate: automation language update failed (%@:%ld)", error->domain, error->code);
        });
}

// ---- Navigation

bool QMSAutomationViewController::decidePolicyForNavigationAction(WebView &, const std::string &url) { return isPageURL(url); }

void QMSAutomationViewController::didRefuseNavigation(WebView &, const std::string &url) {
    auto parsed = foundation::URL::parse(url);
    // A web link on the page is handed to the desktop instead of replacing the page. Other
    // schemes, such as mailto or another file URL, are dropped.
    if (parsed && (parsed->scheme() == "http" || parsed->scheme() == "https")) sys::Workspace::openURL(*parsed);
}

void QMSAutomationViewController::didFinishNavigation(WebView &webView, const NavigationRef &) {
    if (&webView != automationWebView.get()) return;
    QMSHideWebViewScrollers(webView);
    // A fresh load has lost whatever was set before, so language and theme are pushed each time,
    // also after the reload in webContentProcessDidTerminate.
    refreshAutomationPagePreferences();
}

void QMSAutomationViewController::webContentProcessDidTerminate(WebView &webView) {
    if (&webView != automationWebView.get()) return;
    // Uptime does not jump when the wall clock is set, so the interval below stays true.
    const double now = foundation::uptime();
    // Keeps a page that crashes on load from reloading without end. The first termination reloads;
    // a further one inside the interval only logs.
    if (lastAutomationWebContentRecovery && now - *lastAutomationWebContentRecovery < kWebContentRecoveryInterval) {
        QMS_LOG_DEBUG("Tallowgate: automation WebView terminated again; automatic reload paused");
        return;
    }
    // Moved only on a reload, so terminations that were skipped do not lengthen the pause. Once
    // the full interval has passed since the last reload, the next termination reloads again.
    lastAutomationWebContentRecovery = now;
    QMS_LOG_DEBUG("Tallowgate: automation WebView terminated; reloading once");
    webView.reload();
}

// Tests the view itself and then goes down the whole tree, because the scroll views may sit at any
// depth, also inside one another.
void QMSHideWebViewScrollers(View &view) {
    if (auto *scroll = dynamic_cast<ScrollView *>(&view)) {
        scroll->setHasVerticalScroller(false);
        scroll->setHasHorizontalScroller(false);
    }
    for (const auto &subview : view.subviews()) QMSHideWebViewScrollers(*subview);
}
