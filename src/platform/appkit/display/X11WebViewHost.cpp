#include "platform/appkit/display/X11WebViewHost.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "platform/appkit/Application.h"
#include "platform/appkit/WebView.h"
#include "platform/appkit/WebViewProtocol.h"
#include "platform/appkit/accessibility/AccessibilityBridge.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/Process.h"

namespace appkit::display {

namespace {

namespace wv = webview;
using foundation::Dictionary;
using foundation::Value;

// XEmbed messages (the XEmbed protocol, version 0).
enum : std::uint32_t { kEmbeddedNotify = 0, kWindowActivate = 1, kWindowDeactivate = 2, kRequestFocus = 3, kFocusIn = 4, kFocusOut = 5 };
constexpr std::uint32_t kXEmbedMapped = 1;
// A write to an engine that takes longer has hung: it is ended.
constexpr int kSendTimeoutSeconds = 10;
// How long a closed view's engine has to leave by itself (it reads end of file) before it is
// killed.
constexpr double kEngineExitSeconds = 5;
// How long after the socket is mapped (beside the window before the first paint, in it when shown
// again) the engine is made to draw its page, and how often again while it has not drawn it.
constexpr double kRedrawAfterMap = 0.1;
constexpr double kFirstPaintRetry = 1;
// A shown view whose engine has drawn nothing for this long is put in its window all the same.
constexpr double kFirstPaintWait = 10;

class EmbeddedContent;

// The host's own X connection: the socket windows are its windows, so the XEmbed messages and
// the plugs' structure events come here and the display backend needs to know nothing of them.
class Host : public ChangeObserver, public std::enable_shared_from_this<Host> {
public:
    bool open(const std::string &name, NativeWindowLookup lookup);
    ~Host() override;
    void objectDidChange(Object &object, std::string_view property) override;
    void scheduleUpdate();
    void updateAll();
    xcb_atom_t atom(const char *name);
    void read();

    xcb_connection_t *connection = nullptr;
    xcb_screen_t *screen = nullptr;
    NativeWindowLookup nativeWindow;
    std::vector<EmbeddedContent *> contents;

private:
    std::optional<foundation::ReadSource> source_;
    bool updateScheduled_ = false;
    std::vector<std::pair<std::string, xcb_atom_t>> atoms_;
};

std::shared_ptr<Host> gHost;  // while installed; each content keeps its host

class EmbeddedContent : public WebContent {
public:
    EmbeddedContent(WebView &view, std::shared_ptr<Host> host);
    ~EmbeddedContent() override;
    void load(const WebView::Load &load) override;
    void evaluate(std::uint64_t id, const std::string &script) override;
    void stopLoading() override { send({{"kind", "stop"}}); }

    void update();
    bool handleEvent(xcb_generic_event_t *event);
    // Ends the engine and tells the view (once, from the main queue).
    void end(const std::string &why);

private:
    bool start();
    void send(const Dictionary &message);
    void readEngine();
    void handle(const Dictionary &message);
    void embedClient(xcb_window_t client);
    void sendXEmbed(std::uint32_t message, std::uint32_t detail = 0);
    void applyClientMapping();
    void readAccessibilityPlug();
    void focus(bool in);
    // Makes the engine draw its page again (a shown page it has drawn before, or one not yet drawn).
    void redrawEngine();
    // While the socket waits beside the window since its map number `map`, makes the engine draw
    // every kFirstPaintRetry.
    void askForFirstPaint(double after, unsigned map);

    // Whether a callback queued for `self` still finds it: another content made later may have
    // its address, so a callback compares this, never the pointer. Static, so nothing touches
    // `self` (not even a member call) before its token says it is still there.
    static bool isCurrent(const EmbeddedContent *self, const std::weak_ptr<void> &alive);

    std::weak_ptr<WebView> view_;
    std::shared_ptr<void> alive_ = std::make_shared<int>(0);
    std::shared_ptr<Host> hostRef_;
    Host &host_;
    xcb_window_t socket_ = 0, client_ = 0, parent_ = 0;
    int x_ = -1, y_ = -1, width_ = 0, height_ = 0;
    bool mapped_ = false, focused_ = false, ended_ = false;
    unsigned maps_ = 0;  // counts the socket's maps: a wait queued for an earlier map is over
    // The engine drew its first page: until then the socket sits outside the window and the view
    // shows its own background and turning progress indicator, not an empty window.
    bool painted_ = false;
    // Shown for kFirstPaintWait without a first paint: the socket goes into the window all the
    // same (it has no background of its own, so the view's last picture stays until the engine
    // draws over it).
    bool overdue_ = false;
    int fd_ = -1;
    std::shared_ptr<foundation::Process> process_;
    std::string storeFolder_;  // the engine's content filter store; removed once it has ended
    std::optional<foundation::ReadSource> source_;
    wv::FrameReader reader_{wv::kMaxEventBytes, wv::eventKinds()};
    // What the engine was last told, so only changes are sent.
    std::optional<Value> sentAppearance_, sentHandlers_, sentScripts_;
};

// ---- Host

bool Host::open(const std::string &name, NativeWindowLookup lookup) {
    int screenNumber = 0;
    connection = xcb_connect(name.c_str(), &screenNumber);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        connection = nullptr;
        return false;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    screen = it.data;
    nativeWindow = std::move(lookup);
    source_.emplace(xcb_get_file_descriptor(connection), foundation::DispatchQueue::main());
    std::weak_ptr<Host> weak = weak_from_this();
    source_->setEventHandler([weak] {
        if (auto self = weak.lock()) self->read();
    });
    source_->resume();
    addChangeObserver(this);
    return true;
}

Host::~Host() {
    removeChangeObserver(this);
    if (source_) source_->cancel();
    if (connection) xcb_disconnect(connection);
}

xcb_atom_t Host::atom(const char *name) {
    for (auto &[n, a] : atoms_)
        if (n == name) return a;
    auto *reply = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, std::uint16_t(std::strlen(name)), name), nullptr);
    xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    atoms_.emplace_back(name, a);
    return a;
}

void Host::objectDidChange(Object &, std::string_view) {
    if (!contents.empty()) scheduleUpdate();
}

void Host::scheduleUpdate() {
    if (updateScheduled_) return;
    updateScheduled_ = true;
    // Coalesced: frames, visibility and the window settle within the run-loop turn.
    std::weak_ptr<Host> weak = weak_from_this();
    foundation::DispatchQueue::main().async([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->updateScheduled_ = false;
        self->updateAll();
    });
}

void Host::updateAll() {
    for (auto *c : std::vector<EmbeddedContent *>(contents))
        if (std::find(contents.begin(), contents.end(), c) != contents.end()) c->update();
    xcb_flush(connection);
}

void Host::read() {
    if (xcb_connection_has_error(connection)) {
        source_->cancel();
        for (auto *c : std::vector<EmbeddedContent *>(contents)) c->end("the display went away");
        return;
    }
    while (xcb_generic_event_t *event = xcb_poll_for_event(connection)) {
        for (auto *c : std::vector<EmbeddedContent *>(contents))
            if (std::find(contents.begin(), contents.end(), c) != contents.end() && c->handleEvent(event)) break;
        std::free(event);
    }
    xcb_flush(connection);
}

// ---- EmbeddedContent

EmbeddedContent::EmbeddedContent(WebView &view, std::shared_ptr<Host> host)
    : view_(view.sharedAs<WebView>()), hostRef_(std::move(host)), host_(*hostRef_) {
    host_.contents.push_back(this);
}

// Engines that were told to leave and the stores they leave behind; each is waited for off the
// main thread, and uninstalling the host waits for all of them (the application is quitting).
foundation::DispatchGroup &leavingEngines() {
    static auto *group = new foundation::DispatchGroup;  // never destroyed: workers may still use it at exit
    return *group;
}

// Lets process leave by itself (its socket is already closed, so it reads end of file and ends
// the page's processes in order), kills it when it does not go in time, then removes its store:
// a killed or crashed engine cannot remove it itself.
void retireEngine(std::shared_ptr<foundation::Process> process, std::string folder) {
    if (!process && folder.empty()) return;
    leavingEngines().enter();
    foundation::DispatchQueue::global().async([process = std::move(process), folder = std::move(folder)] {
        if (process && !process->waitUntilExit(kEngineExitSeconds)) {
            log("web view: the engine did not leave within " + std::to_string(int(kEngineExitSeconds)) + " s; killed");
            process->kill();
            process->waitUntilExit();
        }
        std::error_code ignored;
        if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
        leavingEngines().leave();
    });
}

EmbeddedContent::~EmbeddedContent() {
    host_.contents.erase(std::remove(host_.contents.begin(), host_.contents.end(), this), host_.contents.end());
    if (source_) source_->cancel();
    if (fd_ >= 0) ::close(fd_);  // the engine reads end of file and exits
    retireEngine(std::move(process_), storeFolder_);
    if (socket_) {
        xcb_destroy_window(host_.connection, socket_);
        xcb_flush(host_.connection);
    }
}

bool EmbeddedContent::start() {
    auto view = view_.lock();
    if (!view) return false;
    xcb_connection_t *c = host_.connection;
    socket_ = xcb_generate_id(c);
    // Substructure redirect: the plug's own resizes and maps come here as requests, so its size
    // is the view's and it shows only when it says so in _XEMBED_INFO.
    // No background: where the engine has not drawn yet, the server leaves what the window showed
    // there (the view's colour and indicator) instead of filling it white.
    std::uint32_t values[] = {XCB_BACK_PIXMAP_NONE, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_STRUCTURE_NOTIFY |
                                                        XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT};
    // Under the root, unmapped, until the view has a window on screen.
    xcb_create_window(c, XCB_COPY_FROM_PARENT, socket_, host_.screen->root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      host_.screen->root_visual, XCB_CW_BACK_PIXMAP | XCB_CW_EVENT_MASK, values);
    xcb_flush(c);

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    fd_ = pair[0];
    timeval timeout{kSendTimeoutSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // The engine's content filter store is made here, so it is removed however the engine ends.
    std::string store = (std::filesystem::temp_directory_path() / "tallowgate-webview-XXXXXX").string();
    if (!::mkdtemp(store.data())) {
        ::close(pair[1]);
        log("web view: no temp folder for the engine: " + std::string(std::strerror(errno)));
        return false;
    }
    storeFolder_ = store;
    process_ = std::make_shared<foundation::Process>(webViewEnginePath(), std::vector<std::string>{storeFolder_});
    process_->setStandardInput(foundation::ProcessStream::fileDescriptor(pair[1]));
    process_->setStandardOutput(foundation::ProcessStream::nullDevice());
    std::weak_ptr<void> alive = alive_;
    auto *self = this;
    process_->setTerminationHandler([alive, self](const foundation::ProcessExit &) {
        foundation::DispatchQueue::main().async([alive, self] {
            if (isCurrent(self, alive)) self->end("the engine exited");
        });
    });
    auto launched = process_->launch();
    ::close(pair[1]);
    if (!launched) {
        log("web view: the engine " + webViewEnginePath() + " did not start: " + launched.error().localizedDescription());
        process_.reset();
        return false;
    }
    source_.emplace(fd_, foundation::DispatchQueue::main());
    source_->setEventHandler([alive, self] {
        if (isCurrent(self, alive)) self->readEngine();
    });
    source_->resume();
    send({{"kind", "embed"},
          {"window", std::int64_t(socket_)},
          {"javaScript", view->configuration().javaScriptEnabled},
          {"accessibilityBus", accessibility::Bridge::isRegistered() ? accessibility::Bridge::busAddress() : std::string()}});
    update();
    xcb_flush(c);
    return true;
}

void EmbeddedContent::send(const Dictionary &message) {
    if (fd_ < 0 || ended_) return;
    std::string frame = wv::encodeFrame(message);
    if (frame.size() - 4 > wv::kMaxCommandBytes) {
        log("web view: a " + message.string("kind") + " command of " + std::to_string(frame.size()) + " bytes is too long; not sent");
        return;
    }
    size_t done = 0;
    while (done < frame.size()) {
        ssize_t n = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            end(errno == EAGAIN ? "the engine stopped reading" : "the engine's socket closed");
            return;
        }
        done += size_t(n);
    }
}

void EmbeddedContent::load(const WebView::Load &load) {
    if (ended_) return;  // the view drops this content and makes a new one for its next load
    if (!process_ && !start()) {
        end("no engine");
        return;
    }
    update();  // handlers and scripts before the page runs
    std::int64_t navigation = std::int64_t(load.navigation ? load.navigation->identifier() : 0);
    switch (load.kind) {
    case WebView::Load::Kind::HTMLString:
        send({{"kind", "loadHTML"}, {"navigation", navigation}, {"html", load.html}, {"baseURL", load.baseURL}});
        break;
    case WebView::Load::Kind::FileURL:
        send({{"kind", "load"}, {"navigation", navigation}, {"url", load.url}, {"readAccess", load.readAccessURL}});
        break;
    case WebView::Load::Kind::Request:
        // Only files load; the engine refuses anything else with a provisional failure.
        send({{"kind", "load"}, {"navigation", navigation}, {"url", load.url}, {"readAccess", ""}});
        break;
    }
}

void EmbeddedContent::evaluate(std::uint64_t id, const std::string &script) {
    send({{"kind", "evaluate"}, {"id", std::int64_t(id)}, {"script", script}});
}

void EmbeddedContent::readEngine() {
    char buf[65536];
    while (true) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) {
            end("the engine closed its socket");
            return;
        }
        reader_.append({buf, size_t(n)});
        while (auto m = reader_.next()) {
            handle(*m);
            if (ended_) return;
        }
        if (reader_.failed()) {
            end("the engine sent " + reader_.error());
            return;
        }
    }
}

void EmbeddedContent::handle(const Dictionary &m) {
    auto view = view_.lock();
    if (!view) return;
    const std::string kind = m.string("kind");
    auto number = [&](const char *key) -> std::optional<std::uint64_t> {
        const Value *v = m.find(key);
        if (!v || !v->isInteger() || *v->asInteger() < 0) return std::nullopt;
        return std::uint64_t(*v->asInteger());
    };
    auto text = [&](const char *key) -> std::optional<std::string> {
        const Value *v = m.find(key);
        if (!v || !v->isString()) return std::nullopt;
        return *v->asString();
    };
    if (kind == "started" && number("navigation")) {
        view->contentDidStart(*number("navigation"));
    } else if (kind == "finished" && number("navigation")) {
        view->contentDidFinish(*number("navigation"), text("title").value_or(""));
    } else if (kind == "failed" && number("navigation")) {
        auto error = foundation::Error::make(kWebKitErrorDomain, long(m.integer("code", kWebKitErrorUnknown)),
                                             text("message").value_or(""));
        view->contentDidFail(*number("navigation"), error, m.boolean("provisional"));
    } else if (kind == "evaluated" && number("id")) {
        std::optional<foundation::Error> error;
        if (const Dictionary *e = m.dictionary("error"))
            error = foundation::Error::make(kWebKitErrorDomain, long(e->integer("code", kWebKitErrorUnknown)), e->string("message"));
        view->contentDidEvaluate(*number("id"), m["result"], error);
    } else if (kind == "message" && text("name")) {
        // The engine drops long bodies; one that still comes is not passed on.
        if (foundation::toJSON(m["body"]).size() > wv::kMaxMessageBodyBytes) return;
        view->contentDidReceiveMessage(*text("name"), m["body"], text("url").value_or(""), m.boolean("mainFrame"));
    } else if (kind == "refused" && text("url")) {
        view->contentDidRefuseNavigation(*text("url"));
    } else if (kind == "painted") {
        painted_ = true;
        update();
        xcb_flush(host_.connection);
        view->contentDidPaint();
    } else {
        end("the engine sent a malformed " + kind + " message");
    }
}

void EmbeddedContent::end(const std::string &why) {
    if (ended_) return;
    ended_ = true;
    log("web view: " + why + "; the web content process ended");
    if (auto view = view_.lock()) accessibility::Bridge::embedPlug(*view, {});
    // The engine is told to go by the end of its socket, never killed outright: it then ends its
    // own web and network processes and removes its store. What is left of it is waited for by
    // retireEngine. The socket is closed only after its read source is cancelled, so the number
    // cannot be reused under a source that still watches it.
    if (source_) source_->cancel();
    source_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    retireEngine(std::move(process_), std::exchange(storeFolder_, {}));
    std::weak_ptr<void> alive = alive_;
    auto *self = this;
    // The view drops (destroys) this object: not from inside one of its own calls.
    foundation::DispatchQueue::main().async([alive, self] {
        if (!isCurrent(self, alive)) return;
        if (auto v = self->view_.lock()) v->contentDidTerminate();
    });
}

bool EmbeddedContent::isCurrent(const EmbeddedContent *self, const std::weak_ptr<void> &alive) {
    if (alive.expired()) return false;
    auto v = self->view_.lock();
    return v && v->content() == self;
}

void EmbeddedContent::update() {
    auto view = view_.lock();
    if (!view || !socket_ || ended_) return;
    xcb_connection_t *c = host_.connection;

    // What the page is told: handlers, user scripts, background and scrollers.
    auto controller = view->configuration().userContentController;
    foundation::Array names;
    for (auto &n : controller->handlerNames()) names.push_back(n);
    if (sentHandlers_ != Value(names)) {
        sentHandlers_ = Value(names);
        send({{"kind", "handlers"}, {"names", names}});
    }
    foundation::Array scripts;
    for (auto &s : controller->userScripts())
        scripts.push_back(Dictionary{{"source", s.source},
                                     {"atStart", s.injectionTime == UserScriptInjectionTime::AtDocumentStart},
                                     {"mainFrameOnly", s.forMainFrameOnly}});
    if (sentScripts_ != Value(scripts)) {
        sentScripts_ = Value(scripts);
        send({{"kind", "scripts"}, {"scripts", scripts}});
    }
    // The page follows the view's effective appearance (light or dark), whatever the desktop's
    // own GTK theme is.
    const Appearance effective = view->effectiveAppearance();
    Dictionary appearance{{"hideScrollers", view->hidesScrollers()}, {"dark", effective.isDark()}};
    if (auto color = view->underPageBackgroundColor()) {
        auto rgba = color->resolved(effective);
        appearance.set("background", foundation::Array{rgba.red, rgba.green, rgba.blue, rgba.alpha});
    }
    if (sentAppearance_ != Value(appearance)) {
        sentAppearance_ = Value(appearance);
        Dictionary message = appearance;
        message.set("kind", "appearance");
        send(message);
    }

    // Where it shows: over the view's frame in its window's native window.
    auto window = view->window();
    xcb_window_t parent = window ? host_.nativeWindow(*window) : 0;
    bool show = parent && window->isVisible() && !view->isHiddenOrHasHiddenAncestor();
    if (parent && parent != parent_) {
        auto cookie = xcb_reparent_window_checked(c, socket_, parent, 0, 0);
        if (auto *error = xcb_request_check(c, cookie)) {
            std::free(error);  // the window is not there yet: the next pass tries again
            parent = 0;
            show = false;
            std::weak_ptr<Host> weak = hostRef_;
            foundation::DispatchQueue::main().asyncAfter(0.05, [weak] {
                if (auto host = weak.lock()) host->scheduleUpdate();
            });
        } else {
            parent_ = parent;
            x_ = y_ = -1;
            mapped_ = false;
        }
    }
    if (parent_ && window) {
        Rect r = view->convertRectTo(view->bounds(), nullptr);
        // The client window holds the toolbar's band above the content: X counts from its top.
        double clientHeight = window->clientRectForFrameRect(window->frame()).height();
        int x = int(std::lround(r.minX())), y = int(std::lround(clientHeight - r.maxY()));
        int w = std::max(1, int(std::lround(r.width()))), h = std::max(1, int(std::lround(r.height())));
        // Before its first paint the page is laid out and drawn beside the window, out of sight
        // (mapped, so the engine draws at all); the view shows its own background and indicator
        // meanwhile, and the page comes in once the engine says it has drawn it.
        if (!painted_ && !overdue_) x = -w - 16;
        if (x != x_ || y != y_ || w != width_ || h != height_) {
            x_ = x, y_ = y, width_ = w, height_ = h;
            std::uint32_t geometry[] = {std::uint32_t(x), std::uint32_t(y), std::uint32_t(w), std::uint32_t(h)};
            xcb_configure_window(c, socket_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                                 geometry);
            // The plug's size follows the socket's.
            if (client_) {
                std::uint32_t size[] = {0, 0, std::uint32_t(w), std::uint32_t(h)};
                xcb_configure_window(c, client_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                                     size);
            }
        }
    }
    if (show && (!mapped_ || parent_ != parent)) {
        xcb_map_window(c, socket_);
        mapped_ = true;
        ++maps_;
        std::weak_ptr<void> alive = alive_;
        auto *self = this;
        if (painted_) {
            // Shown again: the server lost what the page showed while it was unmapped, and the
            // engine does not draw for exposures. Once the map has reached the server, it is
            // made to draw the page again.
            foundation::DispatchQueue::main().asyncAfter(kRedrawAfterMap, [alive, self] {
                if (isCurrent(self, alive) && self->mapped_) self->redrawEngine();
            });
        } else if (!overdue_) {
            // An engine that laid its page out while it was not shown does not draw it for being
            // mapped where nothing of it can be seen: it is made to, until it has.
            askForFirstPaint(kRedrawAfterMap, maps_);
            foundation::DispatchQueue::main().asyncAfter(kFirstPaintWait, [alive, self, map = maps_] {
                if (!isCurrent(self, alive) || self->painted_ || !self->mapped_ || self->maps_ != map) return;
                self->overdue_ = true;
                self->update();
                self->redrawEngine();
                xcb_flush(self->host_.connection);
            });
        }
    } else if (!show && mapped_) {
        xcb_unmap_window(c, socket_);
        mapped_ = false;
    }
    // Keys go to the page while it is the first responder of the key window.
    bool wantsFocus = show && window && window->isKeyWindow() && window->firstResponder() == view;
    if (wantsFocus != focused_) focus(wantsFocus);
}

void EmbeddedContent::redrawEngine() {
    // An engine that laid its page out draws again only for a new size (not for exposures): the
    // plug is made a point shorter and then given its size back.
    if (!client_ || height_ <= 1) return;
    std::uint32_t shorter[] = {std::uint32_t(width_), std::uint32_t(height_ - 1)};
    xcb_configure_window(host_.connection, client_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, shorter);
    xcb_flush(host_.connection);
    std::weak_ptr<void> alive = alive_;
    auto *self = this;
    foundation::DispatchQueue::main().asyncAfter(0.2, [alive, self] {
        if (!isCurrent(self, alive) || !self->client_) return;
        std::uint32_t size[] = {std::uint32_t(self->width_), std::uint32_t(self->height_)};
        xcb_configure_window(self->host_.connection, self->client_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
        xcb_flush(self->host_.connection);
    });
}

void EmbeddedContent::askForFirstPaint(double after, unsigned map) {
    std::weak_ptr<void> alive = alive_;
    auto *self = this;
    foundation::DispatchQueue::main().asyncAfter(after, [alive, self, map] {
        if (!isCurrent(self, alive) || self->painted_ || self->overdue_ || !self->mapped_ || self->maps_ != map) return;
        self->redrawEngine();
        self->askForFirstPaint(kFirstPaintRetry, map);
    });
}

void EmbeddedContent::focus(bool in) {
    focused_ = in;
    if (!client_) return;
    xcb_connection_t *c = host_.connection;
    if (in) {
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, client_, XCB_CURRENT_TIME);
        sendXEmbed(kWindowActivate);
        sendXEmbed(kFocusIn, 0 /* XEMBED_FOCUS_CURRENT */);
    } else {
        sendXEmbed(kFocusOut);
        sendXEmbed(kWindowDeactivate);
        if (parent_) xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, parent_, XCB_CURRENT_TIME);
    }
}

void EmbeddedContent::sendXEmbed(std::uint32_t message, std::uint32_t detail) {
    if (!client_) return;
    xcb_client_message_event_t e = {};
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    e.window = client_;
    e.type = host_.atom("_XEMBED");
    e.data.data32[0] = XCB_CURRENT_TIME;
    e.data.data32[1] = message;
    e.data.data32[2] = detail;
    e.data.data32[3] = message == kEmbeddedNotify ? socket_ : 0;
    e.data.data32[4] = 0;  // protocol version
    xcb_send_event(host_.connection, 0, client_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&e));
}

void EmbeddedContent::embedClient(xcb_window_t client) {
    client_ = client;
    xcb_connection_t *c = host_.connection;
    std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, client_, XCB_CW_EVENT_MASK, &events);
    sendXEmbed(kEmbeddedNotify);
    std::uint32_t size[] = {0, 0, std::uint32_t(std::max(1, width_)), std::uint32_t(std::max(1, height_))};
    xcb_configure_window(c, client_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    applyClientMapping();
    if (focused_) focus(true);
    readAccessibilityPlug();
}

// The plug names its page's accessible root in _XEMBED_AT_SPI_PATH ("bus:path"): it hangs under
// the view in the application's accessibility tree.
void EmbeddedContent::readAccessibilityPlug() {
    auto view = view_.lock();
    if (!view || !client_ || !accessibility::Bridge::isRegistered()) return;
    xcb_atom_t atom = host_.atom("_XEMBED_AT_SPI_PATH");
    auto *reply = xcb_get_property_reply(host_.connection, xcb_get_property(host_.connection, 0, client_, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
    if (reply && reply->format == 8 && xcb_get_property_value_length(reply) > 0)
        accessibility::Bridge::embedPlug(*view, std::string(static_cast<const char *>(xcb_get_property_value(reply)),
                                                            size_t(xcb_get_property_value_length(reply))));
    std::free(reply);
}

// The plug says in _XEMBED_INFO whether it wants to be shown.
void EmbeddedContent::applyClientMapping() {
    xcb_connection_t *c = host_.connection;
    xcb_atom_t info = host_.atom("_XEMBED_INFO");
    auto *reply = xcb_get_property_reply(c, xcb_get_property(c, 0, client_, info, info, 0, 2), nullptr);
    bool mapped = true;
    if (reply && reply->format == 32 && xcb_get_property_value_length(reply) >= 8)
        mapped = static_cast<std::uint32_t *>(xcb_get_property_value(reply))[1] & kXEmbedMapped;
    std::free(reply);
    if (mapped)
        xcb_map_window(c, client_);
    else
        xcb_unmap_window(c, client_);
}

bool EmbeddedContent::handleEvent(xcb_generic_event_t *event) {
    switch (event->response_type & 0x7f) {
    case XCB_CREATE_NOTIFY: {
        auto *e = reinterpret_cast<xcb_create_notify_event_t *>(event);
        if (e->parent != socket_) return false;
        if (!client_) embedClient(e->window);
        return true;
    }
    case XCB_REPARENT_NOTIFY: {
        auto *e = reinterpret_cast<xcb_reparent_notify_event_t *>(event);
        if (e->parent == socket_ && e->window != client_) {
            embedClient(e->window);
            return true;
        }
        if (e->window == client_ && e->parent != socket_) {
            client_ = 0;
            return true;
        }
        return false;
    }
    case XCB_CONFIGURE_REQUEST: {
        auto *e = reinterpret_cast<xcb_configure_request_event_t *>(event);
        if (e->parent != socket_) return false;
        std::uint32_t size[] = {0, 0, std::uint32_t(std::max(1, width_)), std::uint32_t(std::max(1, height_))};
        xcb_configure_window(host_.connection, e->window,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
        return true;
    }
    case XCB_MAP_REQUEST: {
        auto *e = reinterpret_cast<xcb_map_request_event_t *>(event);
        if (e->parent != socket_) return false;
        if (e->window == client_) applyClientMapping();
        return true;
    }
    case XCB_DESTROY_NOTIFY: {
        auto *e = reinterpret_cast<xcb_destroy_notify_event_t *>(event);
        if (e->window != client_) return false;
        client_ = 0;
        return true;
    }
    case XCB_PROPERTY_NOTIFY: {
        auto *e = reinterpret_cast<xcb_property_notify_event_t *>(event);
        if (e->window == client_ && e->atom == host_.atom("_XEMBED_AT_SPI_PATH")) {
            readAccessibilityPlug();
            return true;
        }
        if (e->window != client_ || e->atom != host_.atom("_XEMBED_INFO")) return false;
        applyClientMapping();
        return true;
    }
    case XCB_CLIENT_MESSAGE: {
        auto *e = reinterpret_cast<xcb_client_message_event_t *>(event);
        if (e->window != socket_ || e->type != host_.atom("_XEMBED") || e->format != 32) return false;
        // The page was clicked: the view becomes the first responder and the plug gets the keys.
        if (e->data.data32[1] == kRequestFocus) {
            auto view = view_.lock();
            auto window = view ? view->window() : nullptr;
            if (window) {
                if (!window->isKeyWindow()) window->makeKeyAndOrderFront();
                window->makeFirstResponder(view);
                focus(true);
            }
        }
        return true;
    }
    default: return false;
    }
}

}  // namespace

bool installWebViewHost(const std::string &displayName, NativeWindowLookup nativeWindow) {
    uninstallWebViewHost();
    auto host = std::make_shared<Host>();
    if (!host->open(displayName, std::move(nativeWindow))) return false;
    gHost = host;
    setWebContentFactory([](WebView &view) -> std::unique_ptr<WebContent> {
        if (!gHost) return nullptr;
        return std::make_unique<EmbeddedContent>(view, gHost);
    });
    return true;
}

void uninstallWebViewHost() {
    if (!gHost) return;
    setWebContentFactory({});
    // The views drop their contents from the main queue; the host goes with the last of them.
    for (auto *c : std::vector<EmbeddedContent *>(gHost->contents)) c->end("the display was left");
    gHost.reset();
    // The application is leaving the display (usually quitting): the engines' stores must not
    // outlive it.
    if (!leavingEngines().wait(kEngineExitSeconds + 1)) log("web view: an engine was still leaving when the display was left");
}

std::string webViewEnginePath() {
    if (const char *path = std::getenv("TALLOWGATE_WEBVIEW_ENGINE"); path && *path) return path;
    return foundation::Bundle::main().helperPath("tallowgate-webview");
}

}  // namespace appkit::display
