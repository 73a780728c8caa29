#pragma once
// The Automation tab: the bundled page "automation.html" in a web view, which explains how to
// drive the application from scripts (tgcli) and offers example shell scripts to run or save.
// The page posts run and save requests as script messages (QMSAutomationScripts.h); runs go to
// /bin/sh on a user-initiated global queue and their replies, like every other call into the
// page, are evaluated on the main queue. The page follows the application's language and theme,
// and a crashed page reloads itself at most once a minute.
//
// Only the bundled page may ask for anything: the view navigates nowhere else (web links open
// in the user's browser), and a message counts only while the view still shows that page.
//
// Main thread only, except the finish operations.

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "model/QMSAppConfig.h"
#include "platform/appkit/ViewController.h"
#include "platform/appkit/WebView.h"

class QMSAutomationViewController : public appkit::ViewController,
                                    public appkit::NavigationDelegate,
                                    public appkit::ScriptMessageHandler {
public:
    // A crash this soon after the last automatic reload leaves the page blank.
    static constexpr double kWebContentRecoveryInterval = 60;

    // config: where the language and theme are read (none: "auto" for both).
    static std::shared_ptr<QMSAutomationViewController> make(std::shared_ptr<QMSAppConfig> config);
    explicit QMSAutomationViewController(std::shared_ptr<QMSAppConfig> config) : appConfig_(std::move(config)) {}

    // The web view, with the page loaded when the resource exists (empty otherwise).
    void loadView() override;

    // The page's requests (dispatched by name; malformed ones are dropped without a reply).
    void didReceiveScriptMessage(appkit::UserContentController &controller, const appkit::ScriptMessage &message) override;
    void handleAutomationSaveMessage(const appkit::ScriptMessage &message);
    // Hand a reply to the page; callable from any thread.
    void finishAutomationRunWithRequestID(const std::string &requestID, bool succeeded, const std::optional<std::string> &output);
    void finishAutomationSaveWithRequestID(const std::string &requestID, const std::string &outcome,
                                           const std::optional<std::string> &output);
    // Sends the language and theme to the page (when one is loaded). Called after the page
    // loaded, when the tab is shown and after a language change.
    void refreshAutomationPagePreferences();

    // Navigation delegate.
    bool decidePolicyForNavigationAction(appkit::WebView &webView, const std::string &url) override;
    void didRefuseNavigation(appkit::WebView &webView, const std::string &url) override;
    void didFinishNavigation(appkit::WebView &webView, const appkit::NavigationRef &navigation) override;
    void webContentProcessDidTerminate(appkit::WebView &webView) override;

    std::shared_ptr<appkit::WebView> automationWebView;
    // The clock's uptime at the last automatic reload.
    std::optional<double> lastAutomationWebContentRecovery;
    // The file URL of the bundled page ("" when the resource is missing).
    const std::string &pageURL() const { return pageURL_; }

private:
    void handleAutomationRunMessage(const appkit::ScriptMessage &message);
    // Why message must be ignored (another view, a sub-frame, a body that is no dictionary,
    // another page, an unknown name); nothing when it is a request of the bundled page.
    std::optional<std::string> refusalOf(const appkit::ScriptMessage &message) const;
    // Ends the page's request that message carried with a failure that shows why, when the
    // bundled page in this controller's view waits for it; nothing otherwise.
    void answerRefusedMessage(const appkit::ScriptMessage &message, const std::string &why);
    // Whether url is the bundled page (a fragment allowed).
    bool isPageURL(const std::string &url) const;
    // Evaluates script in the page on the main queue, if the controller is still there then.
    static void evaluateOnMainQueue(std::weak_ptr<QMSAutomationViewController> weak, std::string script);

    std::shared_ptr<QMSAppConfig> appConfig_;
    std::string pageURL_;
    std::set<std::string> loggedRefusals_;  // the refusal reasons logged so far (each once)
};

// Removes both scrollers of view when it is a scroll view, then of every descendant.
void QMSHideWebViewScrollers(appkit::View &view);
