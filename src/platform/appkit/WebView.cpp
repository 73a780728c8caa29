#include "platform/appkit/WebView.h"

#include "platform/foundation/Dispatch.h"

namespace appkit {

// ---- UserContentController

bool UserContentController::addScriptMessageHandler(std::shared_ptr<ScriptMessageHandler> handler, const std::string &name) {
    if (!handler || name.empty()) return false;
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
    auto keep = shared_from_this();
    handler->didReceiveScriptMessage(*this, message);
    return true;
}

// ---- WebView

WebView::WebView(Rect frame, WebViewConfiguration configuration) : View(frame), configuration_(std::move(configuration)) {
    if (!configuration_.userContentController) configuration_.userContentController = UserContentController::make();
}

void WebView::startNavigation(Load load) {
    url_ = load.kind == Load::Kind::HTMLString ? load.baseURL : load.url;
    loads_.push_back(std::move(load));
    loading_ = true;
    terminated_ = false;
    propertyDidChange("URL");
    propertyDidChange("loading");
    std::weak_ptr<WebView> weak = sharedAs<WebView>();
    size_t generation = loads_.size();
    foundation::DispatchQueue::main().async([weak, generation] {
        auto self = weak.lock();
        if (!self || self->loads_.size() != generation || !self->loading_) return;
        if (auto d = self->navigationDelegate()) d->didStartProvisionalNavigation(*self);
    });
}

void WebView::loadRequest(const std::string &url) {
    Load l;
    l.kind = Load::Kind::Request;
    l.url = url;
    startNavigation(std::move(l));
}

void WebView::loadFileURL(const std::string &url, const std::string &readAccessURL) {
    Load l;
    l.kind = Load::Kind::FileURL;
    l.url = url;
    l.readAccessURL = readAccessURL;
    startNavigation(std::move(l));
}

void WebView::loadHTMLString(const std::string &html, const std::string &baseURL) {
    Load l;
    l.kind = Load::Kind::HTMLString;
    l.html = html;
    l.baseURL = baseURL;
    startNavigation(std::move(l));
}

void WebView::reload() {
    if (loads_.empty()) return;
    Load again = loads_.back();
    startNavigation(std::move(again));
}

void WebView::stopLoading() {
    if (!loading_) return;
    loading_ = false;
    propertyDidChange("loading");
}

void WebView::evaluateJavaScript(const std::string &script, ScriptCompletion completion) {
    Evaluation e;
    e.script = script;
    if (terminated_) {
        e.error = foundation::Error::make(kWebKitErrorDomain, kWebKitErrorWebContentProcessTerminated,
                                          "The web content process was terminated");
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
    foundation::DispatchQueue::main().async([completion, e] { completion(e.result, e.error); });
}

std::vector<std::string> WebView::evaluatedScripts() const {
    std::vector<std::string> out;
    for (auto &e : evaluations_) out.push_back(e.script);
    return out;
}

void WebView::simulateFinish(const std::string &title) {
    auto keep = sharedAs<WebView>();
    loading_ = false;
    if (!title.empty()) title_ = title;
    propertyDidChange("loading");
    if (auto d = navigationDelegate()) d->didFinishNavigation(*this);
}

void WebView::simulateFailure(const foundation::Error &error, bool provisional) {
    auto keep = sharedAs<WebView>();
    loading_ = false;
    propertyDidChange("loading");
    if (auto d = navigationDelegate()) {
        if (provisional)
            d->didFailProvisionalNavigation(*this, error);
        else
            d->didFailNavigation(*this, error);
    }
}

void WebView::simulateContentProcessCrash() {
    auto keep = sharedAs<WebView>();
    loading_ = false;
    terminated_ = true;
    propertyDidChange("loading");
    if (auto d = navigationDelegate()) d->webContentProcessDidTerminate(*this);
}

bool WebView::postMessage(const std::string &name, const foundation::Value &body, bool fromMainFrame) {
    ScriptMessage m;
    m.name = name;
    m.body = body;
    m.webView = sharedAs<WebView>();
    m.frameInfo.isMainFrame = fromMainFrame;
    m.frameInfo.requestURL = url_;
    return configuration_.userContentController->deliver(m);
}

bool WebView::simulateLinkClick(const std::string &url) {
    if (auto d = navigationDelegate(); d && !d->decidePolicyForNavigationAction(*this, url)) return false;
    loadRequest(url);
    return true;
}

std::string WebView::dumpAttributes() const {
    std::string s = "url=\"" + url_ + "\"";
    if (loading_) s += " loading";
    if (terminated_) s += " terminated";
    return s;
}

}  // namespace appkit
