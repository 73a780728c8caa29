#pragma once
// A web view stand-in: it renders nothing and runs no script. It records what the code asks
// (loads, evaluated scripts) and lets tests play the page's part: finishing or failing a
// navigation, crashing the content process, answering scripts, and posting script messages to
// the handlers of the user content controller.
//
// Loading: every load starts a navigation (isLoading, did-start); it ends only when a test calls
// simulateFinish or simulateFailure. Did-start and script results arrive on the main queue after
// the call returns, as on the platform; the test hooks call the navigation delegate at once.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/View.h"
#include "platform/foundation/Error.h"

namespace appkit {

class WebView;
class UserContentController;

inline constexpr const char *kWebKitErrorDomain = "WKErrorDomain";
// WKErrorDomain codes.
inline constexpr long kWebKitErrorUnknown = 1, kWebKitErrorWebContentProcessTerminated = 2,
                      kWebKitErrorJavaScriptExceptionOccurred = 4, kWebKitErrorJavaScriptResultTypeIsUnsupported = 5;

struct FrameInfo {
    bool isMainFrame = true;
    std::string requestURL;
};

// A message a page posted to a named handler (window.webkit.messageHandlers.<name>.postMessage).
struct ScriptMessage {
    std::string name;
    foundation::Value body;
    std::weak_ptr<WebView> webView;
    FrameInfo frameInfo;
};

class ScriptMessageHandler {
public:
    virtual ~ScriptMessageHandler() = default;
    virtual void didReceiveScriptMessage(UserContentController &controller, const ScriptMessage &message) = 0;
};

enum class UserScriptInjectionTime { AtDocumentStart, AtDocumentEnd };

struct UserScript {
    std::string source;
    UserScriptInjectionTime injectionTime = UserScriptInjectionTime::AtDocumentEnd;
    bool forMainFrameOnly = true;
};

// Holds (strongly) the script message handlers by name, and the user scripts.
class UserContentController : public Object {
public:
    static std::shared_ptr<UserContentController> make() { return std::make_shared<UserContentController>(); }
    // Registers handler under name; a name already taken is refused (logged), as the platform
    // raises for it. Returns whether it was registered.
    bool addScriptMessageHandler(std::shared_ptr<ScriptMessageHandler> handler, const std::string &name);
    void removeScriptMessageHandlerForName(const std::string &name);
    void removeAllScriptMessageHandlers();
    std::vector<std::string> handlerNames() const;
    std::shared_ptr<ScriptMessageHandler> handlerForName(const std::string &name) const;
    void addUserScript(UserScript script);
    void removeAllUserScripts();
    const std::vector<UserScript> &userScripts() const { return scripts_; }
    // Delivers message to the handler of its name (synchronously); false when there is none.
    bool deliver(const ScriptMessage &message);

private:
    std::map<std::string, std::shared_ptr<ScriptMessageHandler>> handlers_;
    std::vector<UserScript> scripts_;
};

struct WebViewConfiguration {
    std::shared_ptr<UserContentController> userContentController = UserContentController::make();
    bool javaScriptEnabled = true;
    bool allowsAirPlayForMediaPlayback = true;
    bool suppressesIncrementalRendering = false;
    std::string applicationNameForUserAgent;
};

// Every method is optional.
class NavigationDelegate {
public:
    virtual ~NavigationDelegate() = default;
    // Whether a navigation to url may start (loads of the code itself are always allowed).
    virtual bool decidePolicyForNavigationAction(WebView &webView, const std::string &url) { return true; }
    virtual void didStartProvisionalNavigation(WebView &webView) {}
    virtual void didFinishNavigation(WebView &webView) {}
    virtual void didFailNavigation(WebView &webView, const foundation::Error &error) {}
    virtual void didFailProvisionalNavigation(WebView &webView, const foundation::Error &error) {}
    virtual void webContentProcessDidTerminate(WebView &webView) {}
};

class WebView : public View {
public:
    // What a load asked for.
    struct Load {
        enum class Kind { Request, FileURL, HTMLString } kind = Kind::Request;
        std::string url;            // Request and FileURL
        std::string readAccessURL;  // FileURL
        std::string html;           // HTMLString
        std::string baseURL;        // HTMLString
    };
    // A script evaluated in the page and what it answered.
    struct Evaluation {
        std::string script;
        foundation::Value result;
        std::optional<foundation::Error> error;
    };
    using ScriptCompletion = std::function<void(const foundation::Value &result, const std::optional<foundation::Error> &error)>;
    // Answers a script: a value or an error.
    using ScriptResponder = std::function<foundation::Expected<foundation::Value>(const std::string &script)>;

    explicit WebView(Rect frame = {}, WebViewConfiguration configuration = {});
    static std::shared_ptr<WebView> make(Rect frame = {}, WebViewConfiguration configuration = {}) {
        return std::make_shared<WebView>(frame, std::move(configuration));
    }

    const WebViewConfiguration &configuration() const { return configuration_; }
    std::shared_ptr<NavigationDelegate> navigationDelegate() const { return navigationDelegate_.lock(); }
    void setNavigationDelegate(std::weak_ptr<NavigationDelegate> delegate) { navigationDelegate_ = std::move(delegate); }

    APPKIT_PROPERTY(std::optional<Color>, underPageBackgroundColor, setUnderPageBackgroundColor)
    APPKIT_PROPERTY(std::string, customUserAgent, setCustomUserAgent)
    APPKIT_PROPERTY(bool, allowsBackForwardNavigationGestures, setAllowsBackForwardNavigationGestures, false)
    APPKIT_PROPERTY(bool, allowsMagnification, setAllowsMagnification, false)
    APPKIT_PROPERTY(double, pageZoom, setPageZoom, 1.0)
    APPKIT_PROPERTY_EX(bool, inspectable_, isInspectable, setInspectable, "inspectable", false)
public:
    // --- Loading
    void loadRequest(const std::string &url);
    void loadFileURL(const std::string &url, const std::string &readAccessURL);
    void loadHTMLString(const std::string &html, const std::string &baseURL);
    // Loads the current URL again (after a crash too).
    void reload();
    void stopLoading();
    // The URL of the current page ("" before any load; the base URL for an HTML string).
    const std::string &URL() const { return url_; }
    const std::string &title() const { return title_; }
    bool isLoading() const { return loading_; }
    const std::vector<Load> &loads() const { return loads_; }

    // --- Scripts
    // Records script and answers it on the main queue: the script responder's answer, else a null
    // result; an error while the content process is terminated.
    void evaluateJavaScript(const std::string &script, ScriptCompletion completion = {});
    const std::vector<Evaluation> &evaluations() const { return evaluations_; }
    // The scripts evaluated so far, in order.
    std::vector<std::string> evaluatedScripts() const;

    // --- Test hooks (the page's part)
    void setScriptResponder(ScriptResponder responder) { scriptResponder_ = std::move(responder); }
    // The current navigation finished: did-finish.
    void simulateFinish(const std::string &title = {});
    // The current navigation failed with error (provisional: before the page committed).
    void simulateFailure(const foundation::Error &error, bool provisional = false);
    // The content process died: loading stops, web-content-process-did-terminate; scripts fail
    // until the next load or reload.
    void simulateContentProcessCrash();
    bool isContentProcessTerminated() const { return terminated_; }
    // The page posts body to the handler name (from the main frame unless told otherwise); false
    // when no handler has that name.
    bool postMessage(const std::string &name, const foundation::Value &body, bool fromMainFrame = true);
    // A link the user clicks: asks the navigation delegate, then loads when allowed.
    bool simulateLinkClick(const std::string &url);

    std::string dumpAttributes() const override;

private:
    void startNavigation(Load load);
    WebViewConfiguration configuration_;
    std::weak_ptr<NavigationDelegate> navigationDelegate_;
    std::string url_, title_;
    bool loading_ = false, terminated_ = false;
    std::vector<Load> loads_;
    std::vector<Evaluation> evaluations_;
    ScriptResponder scriptResponder_;
};

}  // namespace appkit
