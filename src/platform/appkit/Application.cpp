/*
 * Holds the application's shared state and routes events, actions and modal runs through it.
 * windows_ is a list of weak references whose order is the front-to-back order, and the key and
 * main windows are tracked beside it. An event passes the monitors, then command-key handling,
 * then its window. A modal run asks the modal responder first and waits in the main run loop only
 * when that gives no answer; the stopModal functions end the wait by storing a result in its
 * session.
 */
#include "platform/appkit/Application.h"

#include <algorithm>

#include "platform/appkit/Alert.h"
#include "platform/appkit/DialogKeyboard.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/View.h"
#include "platform/appkit/ViewController.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"

namespace appkit {

namespace {
const Event *&currentEventSlot() {
    static const Event *e = nullptr;
    return e;
}
}  // namespace

// Points at sendEvent's local copy, so it is valid only during that dispatch and null outside one.
// Copy the event to keep it longer.
const Event *currentEvent() { return currentEventSlot(); }

Application &Application::shared() {
    // Never deleted, so it can still be used while other static objects are destroyed at exit.
    static Application *app = [] {
        auto *a = new Application();  // lives for the whole process
        return a;
    }();
    return *app;
}

Application::Application() = default;

void Application::resetForTesting() {
    // windows() returns a copy holding strong references, so ordering a window out may reorder
    // windows_ without disturbing this loop.
    for (auto &w : windows())
        if (w->isVisible()) w->orderOut();
    windows_.clear();
    keyWindow_.reset();
    mainWindow_.reset();
    modalWindow_.reset();
    active_ = hidden_ = running_ = terminating_ = terminated_ = false;
    policy_ = ActivationPolicy::Regular;
    icon_.reset();
    badge_.clear();
    attentionRequests_ = beeps_ = aboutPanelShown_ = 0;
    appearance_.reset();
    system_ = Appearance::aqua();
    Appearance::setDefault(system_);
    mainMenu_.reset();
    servicesMenu_.reset();
    windowsMenu_.reset();
    delegate_.reset();
    terminationHandler_ = nullptr;
    // nextMonitor_ is not reset, so a token handed out before the reset does not match a monitor
    // added after it.
    monitors_.clear();
    responder_.reset();
    modalSessions_.clear();
    afterModalRuns_.clear();
    modalTimeout_ = 30;
}

std::vector<std::shared_ptr<Window>> Application::windows() const {
    std::vector<std::shared_ptr<Window>> out;
    for (auto &w : windows_)
        if (auto s = w.lock()) out.push_back(s);
    return out;
}

std::vector<std::shared_ptr<Window>> Application::orderedWindows() const {
    auto all = windows();
    // Erasing keeps the order, so the result runs from the front window to the back one.
    std::erase_if(all, [](auto &w) { return !w->isVisible(); });
    return all;
}

std::shared_ptr<Window> Application::windowWithNumber(int number) const {
    for (auto &w : windows())
        if (w->windowNumber() == number) return w;
    return nullptr;
}

void Application::registerWindow(const std::shared_ptr<Window> &w) {
    // Expired entries are cleared here as well, which keeps the list from growing as windows come
    // and go. Registering a window twice leaves its place unchanged.
    std::erase_if(windows_, [](auto &x) { return x.expired(); });
    for (auto &x : windows_)
        if (x.lock() == w) return;
    windows_.push_back(w);  // new windows start behind the visible ones
}

void Application::windowOrderedFront(Window &w) {
    auto it = std::find_if(windows_.begin(), windows_.end(), [&](auto &x) { return x.lock().get() == &w; });
    if (it == windows_.end()) return;
    // Copied first because erase invalidates the iterator. A window that was never registered is
    // ignored above.
    auto keep = *it;
    windows_.erase(it);
    windows_.insert(windows_.begin(), keep);
}

void Application::windowOrderedOut(Window &w) {
    auto it = std::find_if(windows_.begin(), windows_.end(), [&](auto &x) { return x.lock().get() == &w; });
    if (it != windows_.end()) {
        auto keep = *it;
        windows_.erase(it);
        windows_.push_back(keep);
    }
    auto self = w.sharedAs<Window>();
    // The next visible window that can take key / main takes it (not one closing: its sheet
    // leaves as it closes).
    auto next = [&](bool key) -> std::shared_ptr<Window> {
        for (auto &o : orderedWindows())
            if (o.get() != &w && !o->closing_ && (key ? o->canBecomeKeyWindow() : o->canBecomeMainWindow())) return o;
        return nullptr;
    };
    // Key and main are chosen separately, so two different windows may take over; when none
    // qualifies the role is left empty.
    if (keyWindow().get() == &w) setKeyWindow(next(true));
    if (mainWindow().get() == &w) setMainWindow(next(false));
}

void Application::windowClosed(Window &w) {
    // A window that is not released when closed stays listed, so windowWithNumber still finds it.
    if (w.isReleasedWhenClosed())
        std::erase_if(windows_, [&](auto &x) { return x.expired() || x.lock().get() == &w; });
    // Only visible windows count, so hidden ones do not keep the application running. The
    // terminating_ test avoids asking the delegate again while a Later reply is pending.
    if (auto d = delegate(); d && orderedWindows().empty() && !terminating_ &&
                            d->applicationShouldTerminateAfterLastWindowClosed())
        terminate();
}

void Application::setKeyWindow(const std::shared_ptr<Window> &w) {
    auto old = keyWindow();
    if (old == w) return;
    // Stored before either window is told, so code run from didChangeKey already sees the new key
    // window. The old window hears of its loss before the new one hears of its gain.
    keyWindow_ = w;
    if (old) old->didChangeKey(false);
    if (w) w->didChangeKey(true);
}

void Application::setMainWindow(const std::shared_ptr<Window> &w) {
    auto old = mainWindow();
    if (old == w) return;
    mainWindow_ = w;
    if (old) old->didChangeMain(false);
    if (w) w->didChangeMain(true);
}

void Application::activate(bool) {
    // Comes before the active check, so a hidden application is shown again even if it is already
    // active. The argument has no effect.
    if (hidden_) unhide();
    if (active_) return;
    active_ = true;
    propertyDidChange("active");
    if (auto d = delegate()) d->applicationDidBecomeActive();
    foundation::NotificationCenter::defaultCenter().post(kApplicationDidBecomeActiveNotification, this);
    // An existing key window is kept; otherwise the frontmost visible window that can become key
    // gets the keyboard.
    if (!keyWindow())
        for (auto &w : orderedWindows())
            if (w->canBecomeKeyWindow()) {
                w->makeKeyWindow();
                break;
            }
}

void Application::deactivate() {
    if (!active_) return;
    active_ = false;
    propertyDidChange("active");
    for (auto &w : orderedWindows())
        if (w->hidesOnDeactivate()) w->orderOut();
    // Must follow the loop: windowOrderedOut passes the key role to another visible window when
    // the key one leaves, and an inactive application should end up with none.
    setKeyWindow(nullptr);
    if (auto d = delegate()) d->applicationDidResignActive();
    foundation::NotificationCenter::defaultCenter().post(kApplicationDidResignActiveNotification, this);
}

void Application::hide() {
    if (hidden_) return;
    // Deactivating first means the delegate hears of the lost activation before it hears of the
    // hiding.
    deactivate();
    hidden_ = true;
    propertyDidChange("hidden");
    if (auto d = delegate()) d->applicationDidHide();
}

void Application::unhide() {
    if (!hidden_) return;
    hidden_ = false;
    propertyDidChange("hidden");
    if (auto d = delegate()) d->applicationDidUnhide();
}

bool Application::setActivationPolicy(ActivationPolicy policy) {
    policy_ = policy;
    propertyDidChange("activationPolicy");
    return true;
}

void Application::setApplicationIconImage(std::shared_ptr<Image> image) {
    icon_ = std::move(image);
    propertyDidChange("applicationIconImage");
}

void Application::setDockBadgeLabel(std::string label) {
    badge_ = std::move(label);
    propertyDidChange("dockBadgeLabel");
}

Appearance Application::effectiveAppearance() const { return appearance_ ? *appearance_ : system_; }

// The caller must take before ahead of its change, since it is compared with the value in force
// now.
void Application::appearanceMayHaveChanged(const Appearance &before) {
    Appearance now = effectiveAppearance();
    // Set before anyone is told, so observers that resolve colours in their handlers get the new
    // appearance. Windows with an appearance of their own are not told below.
    Appearance::setDefault(now);
    if (now == before) return;
    propertyDidChange("effectiveAppearance");
    for (auto &w : windows())
        if (!w->appearance()) w->notifyAppearanceChanged();
    foundation::NotificationCenter::defaultCenter().post(kApplicationDidChangeEffectiveAppearanceNotification, this);
}

void Application::setAppearance(std::optional<Appearance> appearance) {
    Appearance before = effectiveAppearance();
    appearance_ = std::move(appearance);
    propertyDidChange("appearance");
    appearanceMayHaveChanged(before);
}

void Application::setSystemAppearance(const Appearance &appearance) {
    Appearance before = effectiveAppearance();
    // Tracked apart from the effective appearance, which an application override can hide: with
    // the override dark and the system going from light to dark, the effective value stays dark,
    // yet the system notification is still posted.
    const bool changed = !(system_ == appearance);
    system_ = appearance;
    appearanceMayHaveChanged(before);
    if (!changed) return;
    // The status item follows the desktop's panel, which follows the system style.
    propertyDidChange("systemAppearance");
    foundation::NotificationCenter::defaultCenter().post(kApplicationDidChangeSystemAppearanceNotification, this);
}

void Application::setMainMenu(std::shared_ptr<Menu> menu) {
    mainMenu_ = std::move(menu);
    propertyDidChange("mainMenu");
}

void Application::finishLaunching() {
    if (auto d = delegate()) d->applicationWillFinishLaunching();
    // Set between the two delegate calls, so the application counts as running only from
    // applicationDidFinishLaunching on.
    running_ = true;
    if (auto d = delegate()) d->applicationDidFinishLaunching();
    foundation::NotificationCenter::defaultCenter().post(kApplicationDidFinishLaunchingNotification, this);
}

void Application::terminate() {
    if (terminated_ || terminating_) return;
    // Without a delegate there is no one to object, so termination goes ahead at once.
    TerminateReply reply = TerminateReply::Now;
    if (auto d = delegate()) reply = d->applicationShouldTerminate();
    switch (reply) {
    case TerminateReply::Now: finishTermination(); break;
    case TerminateReply::Cancel: break;
    // Further terminate calls are ignored until replyToApplicationShouldTerminate settles this
    // one.
    case TerminateReply::Later: terminating_ = true; break;
    }
}

void Application::replyToApplicationShouldTerminate(bool shouldTerminate) {
    if (!terminating_) return;
    // Cleared for either answer, so after a refusal a later terminate asks the delegate afresh.
    terminating_ = false;
    if (shouldTerminate) finishTermination();
}

void Application::finishTermination() {
    if (terminated_) return;
    // The delegate and the observers are told before the run loop stops, while they can still save
    // their state.
    if (auto d = delegate()) d->applicationWillTerminate();
    foundation::NotificationCenter::defaultCenter().post(kApplicationWillTerminateNotification, this);
    terminated_ = true;
    running_ = false;
    // A termination handler replaces stopping the main run loop; it does not run in addition to
    // it.
    if (terminationHandler_)
        terminationHandler_();
    else
        foundation::RunLoop::main().stop();
}

void Application::sendEvent(const Event &event) {
    std::optional<Event> e = event;
    // A copy, since a handler may add or remove monitors. One removed during this dispatch can
    // still see the event.
    auto monitors = monitors_;
    for (auto &m : monitors) {
        if (!(m.mask & e->mask())) continue;
        // Each monitor gets the event as the one before it returned it, and its mask is tested
        // against that version. Returning nullopt swallows the event for later monitors and the
        // window alike.
        e = m.handler(*e);
        if (!e) return;
    }
    // Saved so that an event sent from inside a handler puts the outer event back when it is done.
    const Event *saved = currentEventSlot();
    currentEventSlot() = &*e;
    std::shared_ptr<Window> w = e->window.lock();
    // An event whose window is unset or gone falls back to the main window for the mouse and to
    // the key window for the rest.
    if (!w) w = e->isMouse() ? mainWindow() : keyWindow();
    // The event is dropped here, not passed on to a window underneath.
    if (w && e->isMouse() && w->ignoresMouseEvents()) w.reset();
    bool handled = false;
    if (e->type == EventType::KeyDown && (e->modifiers() & Modifier::Command) && mainMenu_) {
        // Command keys go to the key window first, then the main menu.
        if (w && w->performKeyEquivalent(*e)) handled = true;
        else handled = mainMenu_->performKeyEquivalent(*e);
    }
    // A command key that neither the window nor the menu claimed arrives here as an ordinary key
    // press.
    if (!handled && w) w->sendEvent(*e);
    currentEventSlot() = saved;
}

int Application::addLocalMonitorForEvents(EventMask mask, std::function<std::optional<Event>(const Event &)> handler) {
    int token = nextMonitor_++;
    monitors_.push_back({token, mask, std::move(handler)});
    return token;
}

void Application::removeMonitor(int token) {
    std::erase_if(monitors_, [&](auto &m) { return m.token == token; });
}

// Searches the key window's responder chain, then the main window's, then the application and last
// its delegate; the first that responds wins.
std::shared_ptr<Responder> Application::targetForAction(const std::string &action) const {
    auto walk = [&](const std::shared_ptr<Window> &w) -> std::shared_ptr<Responder> {
        if (!w) return nullptr;
        int guard = 0;
        // The limit of 1000 steps ends the walk if the responder chain loops back on itself.
        for (auto r = w->firstResponder(); r && guard < 1000; r = r->nextResponder(), ++guard) {
            if (r->respondsToAction(action)) return r;
            if (r.get() == w.get())
                if (auto d = std::dynamic_pointer_cast<Responder>(w->delegate()); d && d->respondsToAction(action)) return d;
        }
        // A window controller or delegate behind the window.
        if (w->respondsToAction(action)) return w;
        return nullptr;
    };
    if (auto r = walk(keyWindow())) return r;
    if (mainWindow() != keyWindow())
        if (auto r = walk(mainWindow())) return r;
    auto self = const_cast<Application *>(this);
    // The aliasing constructor with an empty owner gives a pointer that is not null but owns
    // nothing, so releasing it never deletes the application.
    if (respondsToAction(action)) return std::shared_ptr<Responder>(std::shared_ptr<Responder>{}, self);
    if (auto d = std::dynamic_pointer_cast<Responder>(delegate()); d && d->respondsToAction(action)) return d;
    return nullptr;
}

bool Application::sendAction(const std::string &action, Responder *target, Object *sender) {
    if (action.empty()) return false;
    // An explicit target is the only one tried; if it declines, the responder chain is not
    // searched.
    if (target) return target->tryToPerform(action, sender);
    auto r = targetForAction(action);
    return r && r->tryToPerform(action, sender);
}

// An empty result means the responder left the question open. With no responder the result is
// Cancel but answered stays false, so a caller can tell that Cancel from one the responder chose.
std::optional<ModalAnswer> Application::askResponder(const ModalRequest &request, bool *answered) {
    if (answered) *answered = false;
    if (!responder_) {
        std::string what = request.kind == ModalKind::Alert       ? "alert"
                           : request.kind == ModalKind::OpenPanel ? "open panel"
                           : request.kind == ModalKind::SavePanel ? "save panel"
                           : request.kind == ModalKind::Sheet     ? "sheet"
                                                                  : "modal window";
        log("no modal responder: answered the " + what + " \"" + request.messageText + "\" with Cancel");
        return ModalAnswer{Response::Cancel, {}, {}};
    }
    auto responder = responder_;  // the responder may replace itself
    auto a = responder->answer(request);
    if (answered) *answered = a.has_value();
    return a;
}

ModalResponse Application::runModalForWindow(const std::shared_ptr<Window> &window) {
    if (!window) return Response::Abort;
    // Modal runs can nest, so the outer run's window is put back at the end.
    auto saved = modalWindow_;
    // The window that had the keyboard gets it back, and its view too, once the modal one goes.
    if (auto key = keyWindow(); key && key != window) key->keepKeyboardForModal();
    modalWindow_ = window;
    letDialogButtonsTakeKeyboard(*window);
    window->orderFront();
    window->makeKeyWindow();
    ModalRequest req;
    req.kind = ModalKind::ModalWindow;
    req.window = window.get();
    req.messageText = window->title();
    ModalResponse result = Response::Cancel;
    if (!responder_) {
        log("no modal responder: answered the modal window \"" + window->title() + "\" with Cancel");
    } else if (auto a = responder_->answer(req)) {
        result = a->response;
    } else {
        // Shared with modalSessions_, through which the stopModal functions write the result while
        // this call waits. If the timeout passes first, the result stays Cancel.
        auto session = std::make_shared<ModalSession>();
        session->window = window.get();
        modalSessions_.push_back(session);
        bool done = foundation::RunLoop::main().runInMode(foundation::RunLoopMode::ModalPanel,
                                                          [&session] { return session->result.has_value(); }, modalTimeout_);
        if (done) {
            result = *session->result;
        } else {
            log("modal window \"" + window->title() + "\" was not stopped in time; answered Cancel");
        }
        std::erase(modalSessions_, session);
    }
    modalWindow_ = saved;
    // Deferred work waits for the outermost run to end. The list is emptied before its entries are
    // queued, and queuing them lets this call return to its caller first.
    if (modalSessions_.empty() && !afterModalRuns_.empty()) {
        for (auto &fn : std::exchange(afterModalRuns_, {})) foundation::DispatchQueue::main().async(std::move(fn));
    }
    // The window is not ordered out here; that is left to the caller.
    return result;
}

void Application::stopModalWithCode(ModalResponse code) {
    if (modalSessions_.empty()) return;
    // Ends the innermost run only. The wake-up makes the waiting run loop look at the result
    // without waiting for other input.
    modalSessions_.back()->result = code;
    foundation::RunLoop::main().wakeUp();
}

bool Application::stopModalForWindow(const Window *window, ModalResponse code) {
    // Searched from the newest, so a window that is modal twice has its inner run stopped.
    // Stopping an outer run stores its result at once, but its call returns only after the runs
    // nested inside it have returned.
    for (auto it = modalSessions_.rbegin(); it != modalSessions_.rend(); ++it) {
        if ((*it)->window != window) continue;
        (*it)->result = code;
        foundation::RunLoop::main().wakeUp();
        return true;
    }
    return false;
}

void Application::stopAllModalRunsWithCode(ModalResponse code) {
    for (auto &session : modalSessions_)
        if (!session->result) session->result = code;
    foundation::RunLoop::main().wakeUp();
}

void Application::performAfterModalRuns(std::function<void()> fn) {
    if (!fn) return;
    // With no run waiting, fn is called before this returns; otherwise it is queued on the main
    // queue when the last run ends.
    if (modalSessions_.empty())
        fn();
    else
        afterModalRuns_.push_back(std::move(fn));
}

}  // namespace appkit

namespace appkit {

ModalResponse Application::presentError(const foundation::Error &error) {
    auto alert = Alert::make();
    alert->setAlertStyle(AlertStyle::Critical);
    alert->setMessageText(error.localizedDescription());
    // The reason is optional: when it is absent or not a string, the alert shows only the
    // description.
    if (auto *reason = error.userInfo.find(foundation::kLocalizedFailureReasonKey); reason && reason->isString())
        alert->setInformativeText(*reason->asString());
    // As the first button it answers 1000, which is what the caller gets when it is clicked.
    alert->addButtonWithTitle("OK");
    return alert->runModal();
}

}  // namespace appkit
