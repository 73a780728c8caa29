#pragma once
// A web view. Headless (no display, as in tests) it renders nothing and runs no script: it
// records what the code asks (loads, evaluated scripts) and lets tests play the page's part:
// finishing or failing a navigation, crashing the content process, answering scripts, and
// posting script messages to the handlers of the user content controller. On a display, the
// display backend installs a WebContent factory, and the view's pages are shown and run by
// the engine program (WebKitGTK), with the same callbacks.
//
// Loading: every load returns its navigation, and every navigation callback carries the one it
// is about. Did-start and script results arrive on the main queue after the call returns, as on
// the platform; headless, a navigation ends only when a test calls simulateFinish or
// simulateFailure, and the test hooks call the navigation delegate at once.
//
// What a page may load: file URLs inside the folder its load granted (the read-access folder,
// or the folder of an HTML string's base URL). Any other navigation the page starts (a link, a
// redirect, window.open) is refused and told to didRefuseNavigation; a delegate that wants such
// a link shown opens it in the user's browser (sys::Workspace). Pages have no network access,
// and reach the application only through the handlers registered by name; a message body over
// 64 KiB (as JSON) is dropped.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/ValueControls.h"
#include "platform/appkit/View.h"
#include "platform/foundation/Error.h"

namespace appkit {

class WebView;
class WebContent;
class UserContentController;

// One load of a web view: what the navigation callbacks carry. Compare by pointer.
class Navigation {
public:
    explicit Navigation(std::uint64_t identifier) : identifier_(identifier) {}
    std::uint64_t identifier() const { return identifier_; }

private:
    std::uint64_t identifier_;
};
using NavigationRef = std::shared_ptr<Navigation>;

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
    // Whether a navigation of the page to url (inside the granted folder) may start; loads of the
    // code itself are always allowed.
    virtual bool decidePolicyForNavigationAction(WebView &webView, const std::string &url) { return true; }
    // The page tried to go to url outside the granted folder (or to open a window); it was refused.
    virtual void didRefuseNavigation(WebView &webView, const std::string &url) {}
    virtual void didStartProvisionalNavigation(WebView &webView, const NavigationRef &navigation) {}
    virtual void didFinishNavigation(WebView &webView, const NavigationRef &navigation) {}
    virtual void didFailNavigation(WebView &webView, const NavigationRef &navigation, const foundation::Error &error) {}
    virtual void didFailProvisionalNavigation(WebView &webView, const NavigationRef &navigation, const foundation::Error &error) {}
    // The content process ended (the engine crashed or was killed): the view shows nothing until
    // it loads again.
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
        NavigationRef navigation;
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
    ~WebView() override;
    // With its content scroll view (make it through here).
    static std::shared_ptr<WebView> make(Rect frame = {}, WebViewConfiguration configuration = {});

    // The scroll view of the page: its scrollers shown or not are the page's (removing both
    // hides the page's scroll bars).
    std::shared_ptr<ScrollView> scrollView() const { return scrollView_; }
    bool hidesScrollers() const;
    // The page takes the keyboard (on a display its engine gets the keys while this holds).
    bool acceptsFirstResponder() const override { return true; }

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
    // On a display only file URLs load (others fail provisionally): see above.
    NavigationRef loadRequest(const std::string &url);
    NavigationRef loadFileURL(const std::string &url, const std::string &readAccessURL);
    NavigationRef loadHTMLString(const std::string &html, const std::string &baseURL);
    // Loads the current page again (after a crash too); nullptr before any load.
    NavigationRef reload();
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
    // A link the user clicks: outside the granted folder it is refused (didRefuseNavigation);
    // inside, the navigation delegate is asked and it loads when allowed.
    bool simulateLinkClick(const std::string &url);

    // --- The engine's reports (WebContent implementations call these on the main queue)
    bool hasContent() const { return content_ != nullptr; }
    WebContent *content() const { return content_.get(); }
    void contentDidStart(std::uint64_t navigation);
    void contentDidFinish(std::uint64_t navigation, const std::string &title);
    void contentDidFail(std::uint64_t navigation, const foundation::Error &error, bool provisional);
    void contentDidEvaluate(std::uint64_t id, const foundation::Value &result, const std::optional<foundation::Error> &error);
    void contentDidReceiveMessage(const std::string &name, const foundation::Value &body, const std::string &url, bool mainFrame);
    void contentDidRefuseNavigation(const std::string &url);
    // The engine is gone: it is dropped, scripts in flight fail, the delegate hears of it.
    void contentDidTerminate();
    // The folder the current page may read ("" before any load).
    const std::string &grantedFolder() const { return folder_; }
    // The engine drew its first page: the indicator goes and the page shows.
    void contentDidPaint();
    // Whether the page is on screen: the engine has drawn it (false headless, before the engine's
    // first paint and after the content process ended).
    bool hasPaintedContent() const { return painted_; }
    // Spins over the under-page colour while an engine starts and has not drawn yet.
    std::shared_ptr<ProgressIndicator> loadingIndicator() const { return indicator_; }
    // The under-page colour where no page is drawn yet.
    void drawRect(const Rect &dirtyRect) override;

    std::string dumpAttributes() const override;

private:
    NavigationRef startNavigation(Load load);
    NavigationRef navigationFor(std::uint64_t identifier) const;
    // The navigation of the last load (nullptr before any).
    NavigationRef currentNavigation() const;
    // A navigation ended: loading stops when it is the current one, and the delegate hears of it.
    void finishNavigation(const NavigationRef &nav, const std::string &title);
    void failNavigation(const NavigationRef &nav, const foundation::Error &error, bool provisional);
    bool deliverMessage(const std::string &name, const foundation::Value &body, const std::string &url, bool mainFrame);
    void finishEvaluation(size_t index, const foundation::Value &result, const std::optional<foundation::Error> &error);
    WebViewConfiguration configuration_;
    std::weak_ptr<NavigationDelegate> navigationDelegate_;
    std::string url_, title_;
    bool loading_ = false, terminated_ = false, painted_ = false;
    std::shared_ptr<ProgressIndicator> indicator_;
    // Shows the indicator while an engine runs the page and has not drawn it.
    void updateLoadingIndicator();
    std::vector<Load> loads_;
    std::vector<Evaluation> evaluations_;
    ScriptResponder scriptResponder_;
    std::shared_ptr<ScrollView> scrollView_;
    std::string folder_;
    std::uint64_t nextNavigation_ = 1, nextEvaluation_ = 1;
    std::unique_ptr<WebContent> content_;
    // Scripts sent to the engine: their index in evaluations_ and their completion.
    std::map<std::uint64_t, std::pair<size_t, ScriptCompletion>> pending_;
    std::set<std::string> unhandledNames_;  // names posted to without a handler (logged once each)
};

// What shows and runs a web view's pages on a display. The view makes one at its first load
// when a factory is installed, and drops it when it reports that it terminated.
class WebContent {
public:
    virtual ~WebContent() = default;
    // load.navigation identifies the navigation in the engine's reports.
    virtual void load(const WebView::Load &load) = 0;
    virtual void evaluate(std::uint64_t id, const std::string &script) = 0;
    virtual void stopLoading() = 0;
};
using WebContentFactory = std::function<std::unique_ptr<WebContent>(WebView &)>;
// Installed by the display backend while it is connected; an empty one makes web views headless.
void setWebContentFactory(WebContentFactory factory);

}  // namespace appkit
