// tallowgate-webview: the engine of the toolkit's web views. It shows one WebKitWebView in a
// GtkPlug inside the X window the application gives it and talks to the application over the
// socket it gets as standard input (the frames of platform/appkit/WebViewProtocol.h). It exits
// when the application goes, when a frame is bad and when WebKit's web process ends: the
// application takes any exit as the web content process ending.
//
// What a page may do: load and navigate to file URLs inside the folder the application granted,
// nothing else (links, redirects and new windows elsewhere are refused and reported); no
// http/https or other network loads (a content filter blocks every sub-resource outside the
// folder); reach the application only through the registered script-message names. The folder's
// files are served by this program under its own scheme, never by WebKit's file loader, so a
// symbolic link inside the folder cannot hand out a file outside it.

// Our headers first: Xlib (through gtkx.h) defines macros such as Bool that they use as names.
#include "platform/appkit/WebViewProtocol.h"
#include "platform/foundation/JSON.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace {

namespace wv = appkit::webview;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

// WKErrorDomain codes the application knows.
constexpr long kErrorUnknown = 1, kErrorJavaScriptException = 4, kErrorJavaScriptResultUnsupported = 5;
// A page's own load that this program refused (not a file URL inside the granted folder).
constexpr long kErrorLoadRefused = 102;

constexpr int kSocket = 0;

// The content filter store, removed at exit: the folder the application made for it (the one
// argument; the application also removes it when this program was killed), else one of ours.
std::string gFilterFolder;

[[noreturn]] void quit(int status, const std::string &why = {}) {
    if (!why.empty()) std::fprintf(stderr, "tallowgate-webview: %s\n", why.c_str());
    std::error_code ec;
    if (!gFilterFolder.empty()) std::filesystem::remove_all(gFilterFolder, ec);
    std::_Exit(status);
}

// A folder the application made for the store (it goes at exit): an absolute path to a folder of
// ours named as the application names them.
bool isStoreFolder(const char *path) {
    struct stat st {};
    return path[0] == '/' && std::filesystem::path(path).filename().string().rfind("tallowgate-webview-", 0) == 0 &&
           ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
}

// Reads the first frame before GTK runs (blocking); what follows it stays in reader.
Dictionary readFirstFrame(wv::FrameReader &reader) {
    char buf[4096];
    while (true) {
        if (auto m = reader.next()) return *m;
        if (reader.failed()) quit(3, "bad first message: " + reader.error());
        ssize_t n = ::read(kSocket, buf, sizeof buf);
        if (n <= 0) quit(0);
        reader.append({buf, size_t(n)});
    }
}

// The window must belong to the X client of the process that started us: a window id of any
// other client would put our page into (or take input from) another program's window.
bool windowBelongsToParent(xcb_window_t window) {
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    bool ok = false;
    const xcb_query_extension_reply_t *res = xcb_get_extension_data(c, &xcb_res_id);
    if (res && res->present) {
        xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
        auto *reply = xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &spec), nullptr);
        if (reply) {
            for (auto it = xcb_res_query_client_ids_ids_iterator(reply); it.rem; xcb_res_client_id_value_next(&it)) {
                if (!(it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) || it.data->length < 4) continue;
                auto pid = *xcb_res_client_id_value_value(it.data);
                ok = pid == std::uint32_t(::getppid());
            }
            std::free(reply);
        }
    } else {
        std::fprintf(stderr, "tallowgate-webview: the X server has no X-Resource extension; the window's owner cannot be checked\n");
    }
    xcb_disconnect(c);
    return ok;
}

std::string hex32(std::uint32_t n) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", n);
    return text;
}

std::string regexEscaped(const std::string &text) {
    std::string out;
    for (char ch : text) {
        if (std::string_view(".*+?^$()[]{}|\\/").find(ch) != std::string_view::npos) out += '\\';
        out += ch;
    }
    return out;
}

class Engine {
public:
    Engine(GtkWidget *plug, bool javaScript, wv::FrameReader &reader);
    void onReadable();
    void onWritable();
    bool wantsWrite() const { return !output_.empty(); }

private:
    void handle(const Dictionary &m);
    void runOrQueue(const Dictionary &m);
    void send(const Dictionary &m);
    void fail(std::int64_t navigation, bool provisional, long code, const std::string &message);
    void grant(const std::string &folder, std::function<void()> then);
    void setHandlers(const Array &names);
    void setScripts(const Array &scripts);
    void setAppearance(const Dictionary &m);
    static std::int64_t number(const Dictionary &m, const char *key);
    static std::string text(const Dictionary &m, const char *key);

    static gboolean decidePolicy(WebKitWebView *, WebKitPolicyDecision *, WebKitPolicyDecisionType, gpointer);
    static void loadChanged(WebKitWebView *, WebKitLoadEvent, gpointer);
    static GtkWidget *createWindow(WebKitWebView *, WebKitNavigationAction *, gpointer);
    static gboolean drawn(GtkWidget *, cairo_t *, gpointer);
    static gboolean loadFailed(WebKitWebView *, WebKitLoadEvent, gchar *, GError *, gpointer);
    static void scriptMessage(WebKitUserContentManager *, WebKitJavascriptResult *, gpointer);
    static void evaluated(GObject *, GAsyncResult *, gpointer);
    static void serveFile(WebKitURISchemeRequest *, gpointer);

    WebKitWebView *view_ = nullptr;
    WebKitUserContentManager *content_ = nullptr;
    WebKitUserContentFilterStore *filters_ = nullptr;
    wv::FrameReader &reader_;
    std::string output_;
    guint writeWatch_ = 0;
    // The folder granted by the current load, and the one the content filter allows.
    std::string folder_, filterFolder_;
    bool compiling_ = false;
    std::deque<Dictionary> queued_;  // commands that wait for a content filter
    std::int64_t pendingNavigation_ = 0, activeNavigation_ = 0;
    bool committed_ = false;
    bool settled_ = false;  // a load failed before anything was drawn
    // Whether the first page was drawn (reported once: the application shows the view from then on).
    bool painted_ = false;
    struct Handler {
        std::unique_ptr<std::string> name;
        gulong signal = 0;
    };
    std::map<std::string, Handler> handlers_;
    // The page's stand-ins for window.open and for following links out of the folder post
    // {url, newWindow} here: nothing opens or loads, the application hears of a refusal.
    static constexpr const char *kRefusalHandler = "tallowgateRefused";
    static void refusedByPage(WebKitUserContentManager *, WebKitJavascriptResult *, gpointer);
    Array scripts_;
    std::string token_;  // marks the main frame's messages
    Array handlerNames() const {
        Array names;
        for (auto &[name, h] : handlers_) names.push_back(name);
        return names;
    }
    WebKitUserStyleSheet *scrollerSheet_ = nullptr;
    struct Evaluation {
        Engine *engine;
        std::int64_t id;
    };
};

Engine::Engine(GtkWidget *plug, bool javaScript, wv::FrameReader &reader) : reader_(reader) {
    WebKitWebContext *context = webkit_web_context_new_ephemeral();
    const std::string scheme(wv::kEngineFileScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serveFile, this, nullptr);
    content_ = webkit_user_content_manager_new();
    WebKitSettings *settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, javaScript);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    // Pages here are small illustrations: software rendering works on every display (also Xvfb
    // and remote X, where no GL is available) and keeps the GPU process out. This setting is
    // enough for that; WEBKIT_DISABLE_COMPOSITING_MODE is not needed. WebKit's own web process
    // sandbox (bubblewrap) stays on: it works under Xvfb here, also as root.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                         "user-content-manager", content_, nullptr));
    g_object_unref(settings);
    g_object_unref(context);
    if (gFilterFolder.empty()) gFilterFolder = g_dir_make_tmp("tallowgate-webview-XXXXXX", nullptr) ?: "";
    if (gFilterFolder.empty()) quit(4, "no temp folder for the content filter");
    filters_ = webkit_user_content_filter_store_new(gFilterFolder.c_str());
    g_signal_connect(view_, "decide-policy", G_CALLBACK(decidePolicy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(loadChanged), this);
    g_signal_connect(view_, "create", G_CALLBACK(createWindow), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(loadFailed), this);
    g_signal_connect_after(view_, "draw", G_CALLBACK(drawn), this);
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView *, WebKitWebProcessTerminationReason, gpointer) { quit(5, "the web process ended"); }),
                     nullptr);
    std::uint32_t random[4];
    if (::getrandom(random, sizeof random, 0) != ssize_t(sizeof random)) quit(4, "no random numbers");
    for (std::uint32_t r : random) token_ += hex32(r);
    g_signal_connect(content_, (std::string("script-message-received::") + kRefusalHandler).c_str(), G_CALLBACK(refusedByPage), this);
    webkit_user_content_manager_register_script_message_handler(content_, kRefusalHandler);
    setScripts({});
    gtk_container_add(GTK_CONTAINER(plug), GTK_WIDGET(view_));
}

std::int64_t Engine::number(const Dictionary &m, const char *key) {
    const Value *v = m.find(key);
    if (!v || !v->isInteger()) quit(3, std::string("a message without a number \"") + key + "\"");
    return *v->asInteger();
}

std::string Engine::text(const Dictionary &m, const char *key) {
    const Value *v = m.find(key);
    if (!v || !v->isString()) quit(3, std::string("a message without a text \"") + key + "\"");
    return *v->asString();
}

void Engine::onReadable() {
    char buf[65536];
    while (true) {
        ssize_t n = ::read(kSocket, buf, sizeof buf);
        if (n == 0) quit(0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) break;
            quit(0);
        }
        reader_.append({buf, size_t(n)});
    }
    while (auto m = reader_.next()) runOrQueue(*m);
    if (reader_.failed()) quit(3, "bad message: " + reader_.error());
}

void Engine::runOrQueue(const Dictionary &m) {
    if (compiling_ || !queued_.empty()) {
        queued_.push_back(m);
        return;
    }
    handle(m);
}

void Engine::send(const Dictionary &m) {
    std::string frame = wv::encodeFrame(m);
    if (frame.size() - 4 > wv::kMaxEventBytes) return;  // never sent: the application would take it as bad
    output_ += frame;
    onWritable();
}

void Engine::onWritable() {
    while (!output_.empty()) {
        ssize_t n = ::send(kSocket, output_.data(), output_.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        if (n <= 0) quit(0);
        output_.erase(0, size_t(n));
    }
    if (!output_.empty() && !writeWatch_) {
        writeWatch_ = g_unix_fd_add(kSocket, G_IO_OUT, +[](gint, GIOCondition, gpointer self) -> gboolean {
            auto *e = static_cast<Engine *>(self);
            e->onWritable();
            if (e->wantsWrite()) return G_SOURCE_CONTINUE;
            e->writeWatch_ = 0;
            return G_SOURCE_REMOVE;
        }, this);
    }
}

void Engine::fail(std::int64_t navigation, bool provisional, long code, const std::string &message) {
    send({{"kind", "failed"}, {"navigation", navigation}, {"provisional", provisional}, {"code", code}, {"message", message}});
    // Nothing more comes of this load: the next draw shows what the view holds, and the
    // application stops waiting for a page.
    if (!painted_) {
        settled_ = true;
        gtk_widget_queue_draw(GTK_WIDGET(view_));
    }
}

void Engine::handle(const Dictionary &m) {
    const std::string kind = text(m, "kind");
    if (kind == "load" || kind == "loadHTML") {
        std::int64_t navigation = number(m, "navigation");
        bool html = kind == "loadHTML";
        std::string url = html ? text(m, "baseURL") : text(m, "url");
        std::string folder = wv::grantedFolder(html ? url : text(m, "readAccess"), html);
        if (!html && !wv::isInsideFolder(url, folder)) {
            fail(navigation, true, kErrorLoadRefused, "Only file URLs inside the folder with read access are loaded");
            return;
        }
        std::string page = html ? text(m, "html") : std::string();
        grant(folder, [this, navigation, html, url, page, folder] {
            if (filterFolder_ != folder) {
                fail(navigation, true, kErrorLoadRefused, "The page's content filter could not be made");
                return;
            }
            folder_ = folder;
            pendingNavigation_ = navigation;
            if (html)
                webkit_web_view_load_html(view_, page.c_str(), folder.empty() ? nullptr : wv::engineURLFromFileURL(url).c_str());
            else
                webkit_web_view_load_uri(view_, wv::engineURLFromFileURL(url).c_str());
        });
    } else if (kind == "evaluate") {
        std::string script = text(m, "script");
        auto *e = new Evaluation{this, number(m, "id")};
        webkit_web_view_evaluate_javascript(view_, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr, evaluated, e);
    } else if (kind == "handlers") {
        const Array *names = m.array("names");
        if (!names) quit(3, "handlers without names");
        setHandlers(*names);
    } else if (kind == "scripts") {
        const Array *scripts = m.array("scripts");
        if (!scripts) quit(3, "scripts without a list");
        setScripts(*scripts);
    } else if (kind == "appearance") {
        setAppearance(m);
    } else if (kind == "stop") {
        webkit_web_view_stop_loading(view_);
    } else {
        quit(3, "an unexpected " + kind + " message");
    }
}

// Makes the content filter allow folder (and nothing else that could reach a network), then
// runs then; commands that come meanwhile wait.
void Engine::grant(const std::string &folder, std::function<void()> then) {
    if (folder == filterFolder_ && !filterFolder_.empty()) {
        then();
        return;
    }
    // Block every sub-resource, then let through what stays on this machine and inside the
    // folder. The rule language has no alternatives: one rule per scheme. Documents (pages and
    // frames) are left to the navigation policy, which refuses and reports them; window.open is
    // answered by the page's own stand-in (setScripts), and a pop-up that gets past it is blocked.
    foundation::Array subresources;
    for (const char *type : {"image", "style-sheet", "script", "font", "raw", "svg-document", "media", "popup", "ping", "fetch",
                             "websocket", "other"})
        subresources.push_back(type);
    foundation::Array rules;
    rules.push_back(Dictionary{{"trigger", Dictionary{{"url-filter", ".*"}, {"resource-type", subresources}}},
                               {"action", Dictionary{{"type", "block"}}}});
    for (const char *scheme : {"^data:", "^blob:", "^about:"})
        rules.push_back(Dictionary{{"trigger", Dictionary{{"url-filter", scheme}}}, {"action", Dictionary{{"type", "ignore-previous-rules"}}}});
    if (!folder.empty()) {
        gchar *uri = g_filename_to_uri(folder == "/" ? "/" : (folder + "/").c_str(), nullptr, nullptr);
        if (uri) {
            std::string base = wv::engineURLFromFileURL(uri);
            if (base.back() != '/') base += '/';
            rules.push_back(Dictionary{{"trigger", Dictionary{{"url-filter", "^" + regexEscaped(base)}, {"url-filter-is-case-sensitive", true}}},
                                       {"action", Dictionary{{"type", "ignore-previous-rules"}}}});
            g_free(uri);
        }
    }
    std::string json = foundation::toJSON(Value(rules));
    GBytes *bytes = g_bytes_new(json.data(), json.size());
    compiling_ = true;
    struct Pending {
        Engine *engine;
        std::string folder;
        std::function<void()> then;
    };
    auto *pending = new Pending{this, folder, std::move(then)};
    webkit_user_content_filter_store_save(filters_, "granted", bytes, nullptr, +[](GObject *store, GAsyncResult *result, gpointer data) {
        std::unique_ptr<Pending> p(static_cast<Pending *>(data));
        Engine *e = p->engine;
        GError *error = nullptr;
        WebKitUserContentFilter *filter =
            webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
        e->compiling_ = false;
        webkit_user_content_manager_remove_all_filters(e->content_);
        e->filterFolder_.clear();
        if (filter) {
            webkit_user_content_manager_add_filter(e->content_, filter);
            webkit_user_content_filter_unref(filter);
            e->filterFolder_ = p->folder;
        } else {
            std::fprintf(stderr, "tallowgate-webview: content filter: %s\n", error ? error->message : "failed");
            g_clear_error(&error);
        }
        p->then();
        while (!e->compiling_ && !e->queued_.empty()) {
            Dictionary next = e->queued_.front();
            e->queued_.pop_front();
            e->handle(next);
        }
    }, pending);
    g_bytes_unref(bytes);
}

void Engine::setHandlers(const Array &names) {
    std::map<std::string, bool> wanted;
    for (auto &n : names) {
        if (!n.isString() || n.asString()->empty()) quit(3, "a handler name that is not a text");
        if (*n.asString() == kRefusalHandler) {
            std::fprintf(stderr, "tallowgate-webview: the handler name \"%s\" is the engine's own; not registered\n", kRefusalHandler);
            continue;
        }
        wanted[*n.asString()] = true;
    }
    for (auto it = handlers_.begin(); it != handlers_.end();) {
        if (wanted.count(it->first)) {
            ++it;
            continue;
        }
        g_signal_handler_disconnect(content_, it->second.signal);
        webkit_user_content_manager_unregister_script_message_handler(content_, it->first.c_str());
        it = handlers_.erase(it);
    }
    for (auto &[name, yes] : wanted) {
        if (handlers_.count(name)) continue;
        Handler h;
        h.name = std::make_unique<std::string>(name);
        std::string signal = "script-message-received::" + name;
        h.signal = g_signal_connect(content_, signal.c_str(), G_CALLBACK(scriptMessage), h.name.get());
        g_object_set_data(G_OBJECT(content_), "engine", this);
        webkit_user_content_manager_register_script_message_handler(content_, name.c_str());
        handlers_.emplace(name, std::move(h));
    }
    setScripts(scripts_);  // the main frame's marker names every handler
}

void Engine::scriptMessage(WebKitUserContentManager *content, WebKitJavascriptResult *result, gpointer data) {
    auto *engine = static_cast<Engine *>(g_object_get_data(G_OBJECT(content), "engine"));
    const std::string &name = *static_cast<std::string *>(data);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    JSCValue *value = webkit_javascript_result_get_js_value(result);
    G_GNUC_END_IGNORE_DEPRECATIONS
    Value body;
    if (!jsc_value_is_undefined(value)) {
        char *json = jsc_value_to_json(value, 0);
        std::string text = json ? json : "null";
        g_free(json);
        if (text.size() > wv::kMaxMessageBodyBytes) {
            std::fprintf(stderr, "tallowgate-webview: a \"%s\" message of %zu bytes was dropped\n", name.c_str(), text.size());
            return;
        }
        auto parsed = foundation::parseJSON(text);
        if (!parsed) return;
        body = *parsed;
    }
    bool mainFrame = false;
    if (const Dictionary *d = body.asDictionary(); d && d->size() <= 2 && d->string("tallowgateFrame") == engine->token_) {
        mainFrame = true;
        Value inner = (*d)["body"];
        body = inner;
    }
    const char *uri = webkit_web_view_get_uri(engine->view_);
    engine->send({{"kind", "message"}, {"name", name}, {"body", body}, {"url", wv::fileURLFromEngineURL(uri ? uri : "")},
                  {"mainFrame", mainFrame}});
}

void Engine::refusedByPage(WebKitUserContentManager *, WebKitJavascriptResult *result, gpointer data) {
    auto *e = static_cast<Engine *>(data);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    JSCValue *value = webkit_javascript_result_get_js_value(result);
    G_GNUC_END_IGNORE_DEPRECATIONS
    char *json = jsc_value_to_json(value, 0);
    auto parsed = foundation::parseJSON(json ? json : "null");
    g_free(json);
    const Dictionary *body = parsed ? parsed->asDictionary() : nullptr;
    const Value *url = body ? body->find("url") : nullptr;
    if (!url || !url->isString() || url->asString()->size() > 8192) return;  // a report, not a channel for data
    e->send({{"kind", "refused"}, {"url", wv::fileURLFromEngineURL(*url->asString())}, {"newWindow", body->boolean("newWindow")}});
}

void Engine::setScripts(const Array &scripts) {
    scripts_ = scripts;
    webkit_user_content_manager_remove_all_scripts(content_);
    // WebKitGTK does not say which frame posted a message. The main frame's handlers, and only
    // they, wrap each body with a token that no page script can read (it lives in a closure
    // made before any of them runs, outside the text of the function the page can see): a body
    // without it came from a sub-frame. The wrapper is a property of the handler's script
    // object, which the engine drops and makes anew when nothing holds it and its garbage is
    // collected; the window itself holds the marked handlers, or a page clicked some time
    // after its load would post unmarked, as a sub-frame.
    std::string names = foundation::toJSON(Value(handlerNames()));
    std::string mark = "(function () {\n"
                       "  const handlers = window.webkit && window.webkit.messageHandlers;\n"
                       "  if (!handlers) return;\n"
                       "  const token = '" + token_ + "';\n"
                       "  const marked = [];\n"
                       "  for (const name of " + names + ") {\n"
                       "    const handler = handlers[name];\n"
                       "    if (!handler) continue;\n"
                       "    const send = Function.prototype.call.bind(handler.postMessage, handler);\n"
                       "    Object.defineProperty(handler, 'postMessage', {value: function postMessage(body) {\n"
                       "      return send({tallowgateFrame: token, body: body});\n"
                       "    }, writable: false, configurable: false});\n"
                       "    marked.push(handler);\n"
                       "  }\n"
                       "  Object.defineProperty(window, Symbol(), {value: Object.freeze(marked)});\n"
                       "})();";
    WebKitUserScript *marker = webkit_user_script_new(mark.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, marker);
    webkit_user_script_unref(marker);
    // window.open, and a click or a form that would leave the folder, are answered here, before
    // WebKit acts: for a window or a followed link it connects to an http(s) address ahead of
    // asking whether the navigation may happen. Nothing opens or loads; the application hears of
    // the refusal. (What gets past this, the navigation policy refuses, and a pop-up is blocked.)
    std::string open = std::string("(function () {\n"
                       "  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.") +
                       kRefusalHandler + ";\n"
                       "  if (!handler) return;\n"
                       "  const send = Function.prototype.call.bind(handler.postMessage, handler);\n"
                       "  const resolve = (url) => { try { return new URL(String(url), document.baseURI).href; } catch (e) { return String(url); } };\n"
                       "  const stays = (url) => /^(" + std::string(wv::kEngineFileScheme) + "|about|javascript|data|blob):/i.test(url);\n"
                       "  Object.defineProperty(window, 'open', {value: function (url) {\n"
                       "    send({url: url === undefined || url === '' ? 'about:blank' : resolve(url), newWindow: true});\n"
                       "    return null;\n"
                       "  }, writable: false, configurable: false});\n"
                       "  window.addEventListener('click', (event) => {\n"
                       "    const link = event.target && event.target.closest ? event.target.closest('a[href], area[href]') : null;\n"
                       "    if (!link || stays(link.href)) return;\n"
                       "    event.preventDefault();\n"
                       "    send({url: link.href, newWindow: false});\n"
                       "  }, true);\n"
                       "  window.addEventListener('submit', (event) => {\n"
                       "    const url = resolve(event.target.action || document.baseURI);\n"
                       "    if (stays(url)) return;\n"
                       "    event.preventDefault();\n"
                       "    send({url: url, newWindow: false});\n"
                       "  }, true);\n"
                       "})();";
    WebKitUserScript *opener = webkit_user_script_new(open.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, opener);
    webkit_user_script_unref(opener);
    for (auto &s : scripts) {
        const Dictionary *d = s.asDictionary();
        const Value *source = d ? d->find("source") : nullptr;
        if (!source || !source->isString()) quit(3, "a user script without source");
        WebKitUserScript *script = webkit_user_script_new(
            source->asString()->c_str(),
            d->boolean("mainFrameOnly", true) ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
            d->boolean("atStart") ? WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START : WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr,
            nullptr);
        webkit_user_content_manager_add_script(content_, script);
        webkit_user_script_unref(script);
    }
}

// Pages learn light or dark through CSS "prefers-color-scheme", which the engine derives from GTK's
// settings: the dark preference, or a theme whose name says dark. The host's appearance decides,
// not the desktop's GTK theme, so a light window never shows a dark page or the reverse.
void followAppearance(bool dark) {
    GtkSettings *settings = gtk_settings_get_default();
    if (!settings) return;
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    gchar *theme = nullptr;
    g_object_get(settings, "gtk-theme-name", &theme, nullptr);
    std::string name = theme ? theme : "";
    g_free(theme);
    std::string lower = name;
    for (char &ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    if (!dark && lower.find("dark") != std::string::npos) g_object_set(settings, "gtk-theme-name", "Adwaita", nullptr);
}

void Engine::setAppearance(const Dictionary &m) {
    if (const Value *dark = m.find("dark"); dark && dark->isBool()) followAppearance(dark->boolValue());
    if (const Array *c = m.array("background"); c && c->size() == 4) {
        GdkRGBA rgba{(*c)[0].doubleValue(), (*c)[1].doubleValue(), (*c)[2].doubleValue(), (*c)[3].doubleValue()};
        webkit_web_view_set_background_color(view_, &rgba);
    }
    bool hide = m.boolean("hideScrollers");
    if (hide && !scrollerSheet_) {
        scrollerSheet_ = webkit_user_style_sheet_new("::-webkit-scrollbar { display: none; } html { scrollbar-width: none; }",
                                                     WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_STYLE_LEVEL_USER, nullptr,
                                                     nullptr);
        webkit_user_content_manager_add_style_sheet(content_, scrollerSheet_);
    } else if (!hide && scrollerSheet_) {
        webkit_user_content_manager_remove_all_style_sheets(content_);
        webkit_user_style_sheet_unref(scrollerSheet_);
        scrollerSheet_ = nullptr;
    }
}

gboolean Engine::decidePolicy(WebKitWebView *, WebKitPolicyDecision *decision, WebKitPolicyDecisionType type, gpointer data) {
    auto *e = static_cast<Engine *>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // what was allowed to load may show
    auto *navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction *action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char *uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string requested = uri ? uri : "";
    const std::string url = wv::fileURLFromEngineURL(requested);
    bool newWindow = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    // about:blank and about:srcdoc frames load nothing. The folder's pages load only through this
    // program's scheme (a file URL would be read by WebKit's own loader).
    bool allowed = !newWindow && (url == "about:blank" || url == "about:srcdoc" ||
                                  (requested != url && wv::isInsideFolder(url, e->folder_)));
    if (allowed) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
        e->send({{"kind", "refused"}, {"url", url}, {"newWindow", newWindow}});
    }
    return TRUE;
}

// A new window WebKit asks for (none is made: nullptr); the application hears of the refusal.
GtkWidget *Engine::createWindow(WebKitWebView *, WebKitNavigationAction *action, gpointer data) {
    auto *e = static_cast<Engine *>(data);
    const char *uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    e->send({{"kind", "refused"}, {"url", wv::fileURLFromEngineURL(uri ? uri : "")}, {"newWindow", true}});
    return nullptr;
}

void Engine::loadChanged(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
    auto *e = static_cast<Engine *>(data);
    switch (event) {
    case WEBKIT_LOAD_STARTED:
        e->activeNavigation_ = e->pendingNavigation_;
        e->committed_ = false;
        e->send({{"kind", "started"}, {"navigation", e->activeNavigation_}});
        break;
    case WEBKIT_LOAD_COMMITTED:
        e->committed_ = true;
        gtk_widget_queue_draw(GTK_WIDGET(view));  // the first draw of the page reports it painted
        break;
    case WEBKIT_LOAD_FINISHED: {
        const char *title = webkit_web_view_get_title(view);
        e->send({{"kind", "finished"}, {"navigation", e->activeNavigation_}, {"title", title ? title : ""}});
        break;
    }
    default: break;
    }
}

gboolean Engine::drawn(GtkWidget *, cairo_t *, gpointer data) {
    auto *e = static_cast<Engine *>(data);
    if (!e->painted_ && (e->committed_ || e->settled_)) {
        e->painted_ = true;
        e->send({{"kind", "painted"}});
    }
    return FALSE;
}

gboolean Engine::loadFailed(WebKitWebView *, WebKitLoadEvent, gchar *, GError *error, gpointer data) {
    auto *e = static_cast<Engine *>(data);
    e->fail(e->activeNavigation_, !e->committed_, error ? error->code : kErrorUnknown, error ? error->message : "");
    return TRUE;  // no error page: the application decides what to show
}

// The content type WebKit needs to show a file of the page's folder.
std::string contentTypeOf(const std::string &path, const GBytes *bytes) {
    static const std::map<std::string, std::string> known = {
        {"html", "text/html"}, {"htm", "text/html"},        {"xhtml", "application/xhtml+xml"}, {"css", "text/css"},
        {"js", "text/javascript"}, {"mjs", "text/javascript"}, {"json", "application/json"},  {"svg", "image/svg+xml"},
        {"png", "image/png"},  {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},           {"gif", "image/gif"},
        {"webp", "image/webp"}, {"ico", "image/x-icon"},     {"txt", "text/plain"},            {"woff", "font/woff"},
        {"woff2", "font/woff2"}, {"ttf", "font/ttf"},        {"otf", "font/otf"}};
    std::string extension = std::filesystem::path(path).extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    for (auto &ch : extension) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    if (auto it = known.find(extension); it != known.end()) return it->second;
    gsize size = 0;
    const void *data = g_bytes_get_data(const_cast<GBytes *>(bytes), &size);
    gchar *type = g_content_type_guess(path.c_str(), static_cast<const guchar *>(data), size, nullptr);
    gchar *mime = type ? g_content_type_get_mime_type(type) : nullptr;
    std::string out = mime ? mime : "application/octet-stream";
    g_free(mime);
    g_free(type);
    return out;
}

// Serves a file of the granted folder: only a regular file reached from the folder without
// following a symbolic link (openInsideFolder), whatever the URL's text says.
void Engine::serveFile(WebKitURISchemeRequest *request, gpointer data) {
    auto *e = static_cast<Engine *>(data);
    constexpr off_t kMaxFileBytes = 64 << 20;
    const char *uri = webkit_uri_scheme_request_get_uri(request);
    auto path = wv::filePathFromURL(wv::fileURLFromEngineURL(uri ? uri : ""));
    int fd = path ? wv::openInsideFolder(e->folder_, *path) : -1;
    std::string why = fd < 0 ? (path && errno == ELOOP ? "a symbolic link" : path ? std::strerror(errno) : "not a file URL") : "";
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || st.st_size > kMaxFileBytes)) why = "too large";
    std::string content;
    if (why.empty()) {
        content.resize(size_t(st.st_size));
        size_t got = 0;
        while (got < content.size()) {
            ssize_t n = ::read(fd, content.data() + got, content.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += size_t(n);
        }
        content.resize(got);
    }
    if (fd >= 0) ::close(fd);
    if (!why.empty()) {
        std::fprintf(stderr, "tallowgate-webview: %s was not served: %s\n", path ? path->c_str() : "a page's load", why.c_str());
        GError *error = g_error_new(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "Only files inside the page's folder are read");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GBytes *bytes = g_bytes_new(content.data(), content.size());
    GInputStream *stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, gint64(content.size()), contentTypeOf(*path, bytes).c_str());
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void Engine::evaluated(GObject *object, GAsyncResult *result, gpointer data) {
    std::unique_ptr<Evaluation> ev(static_cast<Evaluation *>(data));
    GError *error = nullptr;
    JSCValue *value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
    Dictionary reply{{"kind", "evaluated"}, {"id", ev->id}};
    auto failWith = [&](long code, const std::string &message) {
        reply.set("error", Dictionary{{"code", code}, {"message", message}});
    };
    if (!value) {
        bool unsupported = error && error->domain == WEBKIT_JAVASCRIPT_ERROR && error->code == WEBKIT_JAVASCRIPT_ERROR_INVALID_RESULT;
        failWith(unsupported ? kErrorJavaScriptResultUnsupported : kErrorJavaScriptException, error ? error->message : "");
        g_clear_error(&error);
    } else {
        if (jsc_value_is_undefined(value)) {
            reply.set("result", Value());
        } else {
            char *json = jsc_value_to_json(value, 0);
            auto parsed = json ? foundation::parseJSON(json) : foundation::Expected<Value>(foundation::Error::make("", 0, ""));
            if (!json || !parsed || std::strlen(json) > wv::kMaxEventBytes / 2)
                failWith(kErrorJavaScriptResultUnsupported, "JavaScript execution returned a result of an unsupported type");
            else
                reply.set("result", *parsed);
            g_free(json);
        }
        g_object_unref(value);
    }
    ev->engine->send(reply);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1 && isStoreFolder(argv[1])) gFilterFolder = argv[1];
    // The plug is an X11 window whatever session the user runs.
    setenv("GDK_BACKEND", "x11", 1);
    wv::FrameReader reader(wv::kMaxCommandBytes, wv::commandKinds());
    Dictionary embed = readFirstFrame(reader);
    if (embed.string("kind") != "embed") quit(3, "the first message must be embed");
    // The accessibility bus the application is on, if any: the page joins that one bus (GTK's
    // bridge and WebKit's web processes alike) and its tree hangs under the application's view
    // through the plug. Without one nothing may look for a bus: GTK and WebKit would ask the
    // session bus, which starts at-spi-bus-launcher with a bus daemon of its own, and both
    // outlive us. So GTK's bridge stays off, the web processes get no bus to join (an empty
    // address), and WebKit's own look-up finds an address where no bus listens (a name in the
    // store folder, ours alone).
    const std::string accessibilityBus = embed.string("accessibilityBus");
    if (!accessibilityBus.empty() && accessibilityBus.rfind("unix:", 0) == 0) {
        unsetenv("NO_AT_BRIDGE");
        unsetenv("GTK_A11Y");
        setenv("AT_SPI_BUS_ADDRESS", accessibilityBus.c_str(), 1);
        setenv("WEBKIT_A11Y_BUS_ADDRESS", accessibilityBus.c_str(), 1);
    } else {
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("GTK_A11Y", "none", 1);
        setenv("WEBKIT_A11Y_BUS_ADDRESS", "", 1);
        const std::string noBus = (gFilterFolder.empty() ? std::string("/nonexistent") : gFilterFolder) + "/no-accessibility-bus";
        setenv("AT_SPI_BUS_ADDRESS", ("unix:path=" + noBus).c_str(), 1);
    }
    const Value *window = embed.find("window");
    if (!window || !window->isInteger() || *window->asInteger() <= 0 || *window->asInteger() > 0xffffffffll)
        quit(3, "embed without a window");
    if (!gtk_init_check(&argc, &argv)) quit(4, "no X display");
    auto xid = xcb_window_t(*window->asInteger());
    if (!windowBelongsToParent(xid)) quit(4, "the window is not one of the application's");

    GtkWidget *plug = gtk_plug_new(Window(xid));
    // The window the plug sits in went away: the application closed the view.
    g_signal_connect(plug, "destroy", G_CALLBACK(+[](GtkWidget *, gpointer) { quit(0); }), nullptr);
    Engine engine(plug, embed.boolean("javaScript", true), reader);
    gtk_widget_show_all(plug);

    int flags = fcntl(kSocket, F_GETFL);
    fcntl(kSocket, F_SETFL, flags | O_NONBLOCK);
    g_unix_fd_add(kSocket, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), +[](gint, GIOCondition, gpointer e) -> gboolean {
        static_cast<Engine *>(e)->onReadable();
        return G_SOURCE_CONTINUE;
    }, &engine);
    engine.onReadable();  // frames that came with the first one
    gtk_main();
    quit(0);
}
