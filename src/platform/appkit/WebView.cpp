/*
 * Tracks what a web view loads and evaluates, and passes events between the application, an
 * optional engine and the script message handlers. Each load becomes a numbered navigation; an
 * engine receives it and reports back by number, while headless the simulate calls play that part
 * through the same finish and fail helpers. Scripts are recorded in order, and those sent to an
 * engine wait under an id until it answers or terminates. The loading, terminated and painted
 * flags are updated before the delegate is called, so a delegate can start a new load from its
 * callback.
 */
#include "platform/appkit/WebView.h"

#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/WebViewProtocol.h"
#include "platform/foundation/Dispatch.h"

namespace appkit {

// ---- UserContentController

bool UserContentController::addScriptMessageHandler(std::shared_ptr<ScriptMessageHandler> handler, const std::string &name) {
    if (!handler || name.empty()) return false;
    // The first registration stays; to replace a handler, remove its name before adding the new
    // one.
    if (handlers_.count(name)) {
        log("user content controller: a script message handler named \"" + name + "\" already exists; refused");
        return false;
    }
    handlers_[name] = std::move(handler);
    propertyDidChange("scriptMessageHandlers");
    return true;
}

void UserContentController::removeScriptMessageHandlerForName(const std::string &name) {
    if (handlers_.erase(name)) propertyDidChange("scriptMessageHandlers");
}

void UserContentController::removeAllScriptMessageHandlers() {
    handlers_.clear();
    propertyDidChange("scriptMessageHandlers");
}

std::vector<std::string> UserContentController::handlerNames() const {
    std::vector<std::string> out;
    // The map is ordered, so the names come out sorted, not in order of registration.
    for (auto &[name, h] : handlers_) out.push_back(name);
    return out;
}

std::shared_ptr<ScriptMessageHandler> UserContentController::handlerForName(const std::string &name) const {
    auto it = handlers_.find(name);
    return it == handlers_.end() ? nullptr : it->second;
}

void UserContentController::addUserScript(UserScript script) {
    scripts_.push_back(std::move(script));
    propertyDidChange("userScripts");
}

void UserContentController::removeAllUserScripts() {
    scripts_.clear();
    propertyDidChange("userScripts");
}

bool UserContentController::deliver(const ScriptMessage &message) {
    auto handler = handlerForName(message.name);
    if (!handler) return false;
    // The handler may unregister itself or drop the last other reference to this controller; the
    // two local pointers keep both alive until the call returns.
    auto keep = shared_from_this();
    handler->didReceiveScriptMessage(*this, message);
    return true;
}

// ---- WebView

namespace {
WebContentFactory &contentFactory() {
    // Built on first use and empty until a backend sets it, which is what makes views headless by
    // default.
    static WebContentFactory factory;
    return factory;
}

foundation::Error terminatedError() {
    return foundation::Error::make(kWebKitErrorDomain, kWebKitErrorWebContentProcessTerminated,
                                   "The web content process was terminated");
}
}  // namespace

void setWebContentFactory(WebContentFactory factory) { contentFactory() = std::move(factory); }

WebView::WebView(Rect frame, WebViewConfiguration configuration) : View(frame), configuration_(std::move(configuration)) {
    // A caller may pass a configuration with a null controller; deliverMessage dereferences it
    // unchecked, so it is filled in here.
    if (!configuration_.userContentController) configuration_.userContentController = UserContentController::make();
}

WebView::~WebView() = default;

std::shared_ptr<WebView> WebView::make(Rect frame, WebViewConfiguration configuration) {
    // The subviews are added only here. A view made with the constructor alone has no scroll view
    // or indicator, which is why the methods that use them test for null.
    auto view = std::make_shared<WebView>(frame, std::move(configuration));
    auto scroll = std::make_shared<ScrollView>(Rect{{0, 0}, frame.size});
    scroll->setHasVerticalScroller(true);
    scroll->setHasHorizontalScroller(true);
    scroll->setAutohidesScrollers(true);
    scroll->setDrawsBackground(false);
    // Nor its clip view: until the page is drawn the view's own colour shows around the indicator.
    scroll->contentView()->setDrawsBackground(false);
    scroll->setAutoresizingMask(Autoresizing::WidthSizable | Autoresizing::HeightSizable);
    view->scrollView_ = scroll;
    view->addSubview(scroll);
    constexpr double side = 32;
    // Centres the square: a 400x300 frame puts it at (184, 134). The four flexible margins set
    // below keep it centred when the view is resized.
    auto indicator = ProgressIndicator::make({(frame.size.width - side) / 2, (frame.size.height - side) / 2, side, side});
    indicator->setStyle(ProgressIndicatorStyle::Spinning);
    indicator->setDisplayedWhenStopped(false);
    indicator->setHidden(true);
    indicator->setAutoresizingMask(Autoresizing::MinXMargin | Autoresizing::MaxXMargin | Autoresizing::MinYMargin |
                                   Autoresizing::MaxYMargin);
    view->indicator_ = indicator;
    view->addSubview(indicator);
    return view;
}

void WebView::updateLoadingIndicator() {
    if (!indicator_) return;
    const bool waiting = content_ && !painted_;
    // True when the indicator already shows what it should, so repeated calls do not restart the
    // animation.
    if (waiting == !indicator_->isHidden()) return;
    indicator_->setHidden(!waiting);
    if (waiting)
        indicator_->startAnimation();
    else
        indicator_->stopAnimation();
    setNeedsDisplay(true);
}

void WebView::contentDidPaint() {
    // Only the first paint of an engine counts; contentDidTerminate clears the flag so that the
    // next engine's first paint counts again.
    if (painted_) return;
    painted_ = true;
    propertyDidChange("paintedContent");
    updateLoadingIndicator();
}

void WebView::drawRect(const Rect &dirtyRect) {
    auto *ctx = GraphicsContext::current();
    if (!ctx || painted_ || !content_) return;
    ctx->setFillColor(underPageBackgroundColor().value_or(Color::windowBackgroundColor()));
    ctx->fillRect(dirtyRect);
}

bool WebView::hidesScrollers() const {
    return scrollView_ && !scrollView_->hasVerticalScroller() && !scrollView_->hasHorizontalScroller();
}

NavigationRef WebView::startNavigation(Load load) {
    auto navigation = std::make_shared<Navigation>(nextNavigation_++);
    // Replaces whatever navigation the load carried, so a copy made by reload gets one of its own.
    load.navigation = navigation;
    url_ = load.kind == Load::Kind::HTMLString ? load.baseURL : load.url;
    folder_ = load.kind == Load::Kind::HTMLString ? webview::grantedFolder(load.baseURL, true)
              : load.kind == Load::Kind::FileURL  ? webview::grantedFolder(load.readAccessURL, false)
                                                  : std::string();
    // Recorded before the engine is told, so a report made from inside its load call can already
    // be matched by navigationFor.
    loads_.push_back(load);
    loading_ = true;
    terminated_ = false;
    propertyDidChange("URL");
    propertyDidChange("loading");
    // Runs at the first load and again after a termination; otherwise the engine is kept, and a
    // further load does not bring the indicator back. A factory that returns null leaves the view
    // on the headless path below.
    if (!content_ && contentFactory()) {
        content_ = contentFactory()(*this);
        painted_ = false;
        updateLoadingIndicator();
    }
    if (content_) {
        content_->load(load);
        return navigation;
    }
    std::weak_ptr<WebView> weak = sharedAs<WebView>();
    // The list only grows, so its size identifies this load. If a second load starts before the
    // queue runs, the size is 2 instead of 1 and the first start is not reported; nor is it once
    // loading has stopped. The weak pointer lets the view go away meanwhile.
    size_t generation = loads_.size();
    foundation::DispatchQueue::main().async([weak, generation, navigation] {
        auto self = weak.lock();
        if (!self || self->loads_.size() != generation || !self->loading_) return;
        if (auto d = self->navigationDelegate()) d->didStartProvisionalNavigation(*self, navigation);
    });
    return navigation;
}

NavigationRef WebView::navigationFor(std::uint64_t identifier) const {
    // Searches from the newest load, the likeliest match. For an unknown number the result is
    // null, and the callers then leave the delegate alone.
    for (auto it = loads_.rbegin(); it != loads_.rend(); ++it)
        if (it->navigation && it->navigation->identifier() == identifier) return it->navigation;
    return nullptr;
}

NavigationRef WebView::loadRequest(const std::string &url) {
    Load l;
    l.kind = Load::Kind::Request;
    l.url = url;
    return startNavigation(std::move(l));
}

NavigationRef WebView::loadFileURL(const std::string &url, const std::string &readAccessURL) {
    Load l;
    l.kind = Load::Kind::FileURL;
    l.url = url;
    l.readAccessURL = readAccessURL;
    return startNavigation(std::move(l));
}

NavigationRef WebView::loadHTMLString(const std::string &html, const std::string &baseURL) {
    Load l;
    l.kind = Load::Kind::HTMLString;
    l.html = html;
    l.baseURL = baseURL;
    return startNavigation(std::move(l));
}

NavigationRef WebView::reload() {
    if (loads_.empty()) return nullptr;
    // Repeats the last load with its HTML or access folder; it is added to the record as a new
    // entry.
    Load again = loads_.back();
    return startNavigation(std::move(again));
}

void WebView::stopLoading() {
    if (!loading_) return;
    // Cleared before the engine is told. Nothing here calls the delegate, and a queued headless
    // did-start is dropped because of this flag.
    loading_ = false;
    if (content_) content_->stopLoading();
    propertyDidChange("loading");
}

void WebView::evaluateJavaScript(const std::string &script, ScriptCompletion completion) {
    Evaluation e;
    e.script = script;
    // Termination is tested first, so it wins over a script responder too. With neither engine nor
    // responder the result stays null and the completion still runs.
    if (terminated_) {
        e.error = terminatedError();
    } else if (content_) {
        std::uint64_t id = nextEvaluation_++;
        evaluations_.push_back(e);
        // Keeps an index because the vector may move its elements as it grows. Index and id
        // differ: after two scripts recorded headless, the first one sent to an engine has index 2
        // and id 1. The entry must exist before evaluate is called, in case the answer comes from
        // inside it.
        pending_[id] = {evaluations_.size() - 1, std::move(completion)};
        propertyDidChange("evaluations");
        content_->evaluate(id, script);
        return;
    } else if (scriptResponder_) {
        auto answer = scriptResponder_(script);
        if (answer)
            e.result = *answer;
        else
            e.error = answer.error();
    }
    evaluations_.push_back(e);
    propertyDidChange("evaluations");
    if (!completion) return;
    // Deferred so that the completion never runs inside this call; it holds its own copy of the
    // answer and does not need the view.
    foundation::DispatchQueue::main().async([completion, e] { completion(e.result, e.error); });
}

void WebView::finishEvaluation(size_t index, const foundation::Value &result, const std::optional<foundation::Error> &error) {
    if (index >= evaluations_.size()) return;
    evaluations_[index].result = result;
    evaluations_[index].error = error;
    propertyDidChange("evaluations");
}

std::vector<std::string> WebView::evaluatedScripts() const {
    std::vector<std::string> out;
    for (auto &e : evaluations_) out.push_back(e.script);
    return out;
}

void WebView::contentDidStart(std::uint64_t navigation) {
    // The delegate may release the last reference to the view; this one keeps it alive until the
    // method returns, as in the other reports.
    auto keep = sharedAs<WebView>();
    auto nav = navigationFor(navigation);
    if (auto d = navigationDelegate(); d && nav) d->didStartProvisionalNavigation(*this, nav);
}

NavigationRef WebView::currentNavigation() const { return loads_.empty() ? nullptr : loads_.back().navigation; }

void WebView::finishNavigation(const NavigationRef &nav, const std::string &title) {
    auto keep = sharedAs<WebView>();
    // A late report for an older navigation still reaches the delegate but leaves the flag alone:
    // if 1 finishes after 2 has started, the view stays loading until 2 ends.
    if (nav == currentNavigation()) {
        loading_ = false;
        propertyDidChange("loading");
    }
    // An empty title keeps the previous one, even when that came from an earlier page.
    if (!title.empty()) title_ = title;
    if (auto d = navigationDelegate(); d && nav) d->didFinishNavigation(*this, nav);
}

void WebView::failNavigation(const NavigationRef &nav, const foundation::Error &error, bool provisional) {
    auto keep = sharedAs<WebView>();
    if (nav == currentNavigation()) {
        loading_ = false;
        propertyDidChange("loading");
    }
    auto d = navigationDelegate();
    if (!d || !nav) return;
    if (provisional)
        d->didFailProvisionalNavigation(*this, nav, error);
    else
        d->didFailNavigation(*this, nav, error);
}

void WebView::contentDidFinish(std::uint64_t navigation, const std::string &title) { finishNavigation(navigationFor(navigation), title); }

void WebView::contentDidFail(std::uint64_t navigation, const foundation::Error &error, bool provisional) {
    failNavigation(navigationFor(navigation), error, provisional);
}

void WebView::contentDidEvaluate(std::uint64_t id, const foundation::Value &result, const std::optional<foundation::Error> &error) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    // Taken out of the map before the completion runs, as that may evaluate another script and
    // change the map. A second answer for the same id finds nothing and is ignored.
    auto [index, completion] = std::move(it->second);
    pending_.erase(it);
    auto keep = sharedAs<WebView>();
    finishEvaluation(index, result, error);
    if (completion) completion(result, error);
}

bool WebView::deliverMessage(const std::string &name, const foundation::Value &body, const std::string &url, bool mainFrame) {
    ScriptMessage m;
    m.name = name;
    m.body = body;
    m.webView = sharedAs<WebView>();
    m.frameInfo.isMainFrame = mainFrame;
    m.frameInfo.requestURL = url;
    return configuration_.userContentController->deliver(m);
}

void WebView::contentDidReceiveMessage(const std::string &name, const foundation::Value &body, const std::string &url,
                                       bool mainFrame) {
    // The name is inserted only when delivery failed, and the insert succeeds once per name: three
    // posts to an unregistered "save" give one log line.
    if (deliverMessage(name, body, url, mainFrame) || !unhandledNames_.insert(name).second) return;
    log("web view: the page posted to \"" + name + "\", which has no handler; dropped");
}

void WebView::contentDidRefuseNavigation(const std::string &url) {
    auto keep = sharedAs<WebView>();
    log("web view: a navigation to \"" + url + "\" outside the page's folder was refused");
    if (auto d = navigationDelegate()) d->didRefuseNavigation(*this, url);
}

void WebView::contentDidTerminate() {
    auto keep = sharedAs<WebView>();
    // Destroys the engine object, so an implementation that calls this must not touch its own
    // members afterwards.
    content_.reset();
    loading_ = false;
    terminated_ = true;
    if (painted_) {
        painted_ = false;
        propertyDidChange("paintedContent");
    }
    updateLoadingIndicator();
    // Moved to a local map because a completion may call back into the view. A script it evaluates
    // now gets the terminated error, unless it starts a load first.
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto &[id, p] : pending) {
        finishEvaluation(p.first, {}, terminatedError());
        if (p.second) p.second({}, terminatedError());
    }
    propertyDidChange("loading");
    // Told last, when the scripts in flight have been answered and the old engine is gone, so the
    // delegate can call reload and get a new engine.
    if (auto d = navigationDelegate()) d->webContentProcessDidTerminate(*this);
}

void WebView::simulateFinish(const std::string &title) { finishNavigation(currentNavigation(), title); }

void WebView::simulateFailure(const foundation::Error &error, bool provisional) {
    failNavigation(currentNavigation(), error, provisional);
}

// Headless there is no engine and no script in flight: the same as the engine going away.
void WebView::simulateContentProcessCrash() { contentDidTerminate(); }

bool WebView::postMessage(const std::string &name, const foundation::Value &body, bool fromMainFrame) {
    // Reports the view's current URL as the frame's, and unlike a message from an engine leaves no
    // log line when there is no handler.
    return deliverMessage(name, body, url_, fromMainFrame);
}

bool WebView::simulateLinkClick(const std::string &url) {
    // The folder is checked before the policy, so a delegate is never asked about a link outside
    // it and cannot allow one.
    if (!webview::isInsideFolder(url, folder_)) {
        if (auto d = navigationDelegate()) d->didRefuseNavigation(*this, url);
        return false;
    }
    if (auto d = navigationDelegate(); d && !d->decidePolicyForNavigationAction(*this, url)) return false;
    Load l;
    l.kind = Load::Kind::FileURL;
    l.url = url;
    l.readAccessURL = loads_.empty() ? std::string() : loads_.back().kind == Load::Kind::FileURL ? loads_.back().readAccessURL
                                                                                                 : "file://" + folder_;
    startNavigation(std::move(l));
    return true;
}

std::string WebView::dumpAttributes() const {
    std::string s = "url=\"" + url_ + "\"";
    if (loading_) s += " loading";
    if (terminated_) s += " terminated";
    return s;
}

}  // namespace appkit
