#pragma once
// The application object: windows in order, key and main window, activation, appearance, main
// menu, delegate, event monitors, modal runs, and the ModalResponder that answers every modal
// run, sheet, panel and tracked menu so that nothing blocks.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/Appearance.h"
#include "platform/appkit/Event.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Error.h"

namespace appkit {

class Alert;
class SavePanel;
class OpenPanel;
class Menu;
class MenuItem;
class Image;

inline constexpr const char *kApplicationDidBecomeActiveNotification = "NSApplicationDidBecomeActiveNotification";
inline constexpr const char *kApplicationDidResignActiveNotification = "NSApplicationDidResignActiveNotification";
inline constexpr const char *kApplicationWillTerminateNotification = "NSApplicationWillTerminateNotification";
inline constexpr const char *kApplicationDidFinishLaunchingNotification = "NSApplicationDidFinishLaunchingNotification";
inline constexpr const char *kApplicationDidChangeEffectiveAppearanceNotification = "TGApplicationDidChangeEffectiveAppearance";
// The desktop's own light/dark style changed (posted whatever the application's own appearance).
inline constexpr const char *kApplicationDidChangeSystemAppearanceNotification = "AppleInterfaceThemeChangedNotification";

enum class ModalKind { Alert, OpenPanel, SavePanel, Sheet, ModalWindow };

// What a modal run asks.
struct ModalRequest {
    ModalKind kind = ModalKind::Alert;
    bool asSheet = false;
    std::string messageText, informativeText;
    std::vector<std::string> buttonTitles;
    Alert *alert = nullptr;           // for Alert
    SavePanel *panel = nullptr;       // for OpenPanel and SavePanel (an OpenPanel is a SavePanel)
    Window *window = nullptr;         // the sheet or modal window
    Window *parent = nullptr;         // the window a sheet attaches to
};

// How it is answered. For panels, urls are the chosen paths; suppression sets an alert's
// suppression check box.
struct ModalAnswer {
    ModalResponse response = Response::Cancel;
    std::vector<std::string> urls;
    std::optional<bool> suppression;
};

// The answer for a tracked menu.
struct MenuAnswer {
    enum class Kind { Cancel, Choose, Later } kind = Kind::Cancel;
    std::shared_ptr<MenuItem> item;  // for Choose: an item of the menu or of one of its submenus
    static MenuAnswer cancel() { return {}; }
    static MenuAnswer choose(std::shared_ptr<MenuItem> item) { return {Kind::Choose, std::move(item)}; }
    // Tracking goes on until Menu::cancelTracking or Menu::performActionForItem.
    static MenuAnswer later() { return {Kind::Later, nullptr}; }
};

class ModalResponder {
public:
    virtual ~ModalResponder() = default;
    // Answers an alert, panel, sheet or modal window. nullopt: the responder drives it itself
    // (modal windows: until Application::stopModal; sheets: until endSheet).
    virtual std::optional<ModalAnswer> answer(const ModalRequest &request) = 0;
    // Answers a menu being tracked (runs on the main queue while the run loop tracks).
    virtual MenuAnswer trackMenu(Menu &menu) { return MenuAnswer::cancel(); }
};

enum class ActivationPolicy { Regular, Accessory, Prohibited };
enum class TerminateReply { Cancel, Now, Later };

class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    virtual void applicationWillFinishLaunching() {}
    virtual void applicationDidFinishLaunching() {}
    virtual TerminateReply applicationShouldTerminate() { return TerminateReply::Now; }
    virtual void applicationWillTerminate() {}
    virtual void applicationDidBecomeActive() {}
    virtual void applicationDidResignActive() {}
    virtual void applicationDidHide() {}
    virtual void applicationDidUnhide() {}
    // Dock icon clicked again; return true to let the application do its default.
    virtual bool applicationShouldHandleReopen(bool hasVisibleWindows) { return true; }
    virtual bool applicationShouldTerminateAfterLastWindowClosed() { return false; }
    virtual std::shared_ptr<Menu> applicationDockMenu() { return nullptr; }
    virtual void applicationDidChangeScreenParameters() {}
};

class Application : public Responder {
public:
    // The one application object.
    static Application &shared();
    // Tests: forgets windows, delegate, responder, monitors, menus and counters.
    void resetForTesting();

    // --- Windows
    // Live windows, frontmost first (visible ones before ordered-out ones).
    std::vector<std::shared_ptr<Window>> windows() const;
    std::vector<std::shared_ptr<Window>> orderedWindows() const;
    std::shared_ptr<Window> keyWindow() const { return keyWindow_.lock(); }
    std::shared_ptr<Window> mainWindow() const { return mainWindow_.lock(); }
    std::shared_ptr<Window> windowWithNumber(int number) const;

    // --- Activation
    void activate(bool ignoringOtherApps = true);
    void deactivate();
    bool isActive() const { return active_; }
    void hide();
    void unhide();
    bool isHidden() const { return hidden_; }
    // Regular apps show a Dock icon.
    ActivationPolicy activationPolicy() const { return policy_; }
    bool setActivationPolicy(ActivationPolicy policy);
    bool showsDockIcon() const { return policy_ == ActivationPolicy::Regular; }
    std::shared_ptr<Image> applicationIconImage() const { return icon_; }
    void setApplicationIconImage(std::shared_ptr<Image> image);
    const std::string &dockBadgeLabel() const { return badge_; }
    void setDockBadgeLabel(std::string label);
    // Records the request (headless: nothing bounces).
    void requestUserAttention() { ++attentionRequests_; }
    int userAttentionRequests() const { return attentionRequests_; }

    // --- Appearance
    const std::optional<Appearance> &appearance() const { return appearance_; }
    void setAppearance(std::optional<Appearance> appearance);
    // The application's appearance, else the system's.
    Appearance effectiveAppearance() const;
    Appearance systemAppearance() const { return system_; }
    // The desktop's light/dark style (set from the desktop's settings at launch and when they
    // change; tests switch it too): windows and views are told, the status item is drawn again.
    void setSystemAppearance(const Appearance &appearance);

    // --- Menus
    std::shared_ptr<Menu> mainMenu() const { return mainMenu_; }
    void setMainMenu(std::shared_ptr<Menu> menu);
    std::shared_ptr<Menu> servicesMenu() const { return servicesMenu_; }
    void setServicesMenu(std::shared_ptr<Menu> menu) { servicesMenu_ = std::move(menu); }
    std::shared_ptr<Menu> windowsMenu() const { return windowsMenu_; }
    void setWindowsMenu(std::shared_ptr<Menu> menu) { windowsMenu_ = std::move(menu); }

    // --- Life cycle
    std::shared_ptr<ApplicationDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<ApplicationDelegate> delegate) { delegate_ = std::move(delegate); }
    // Calls will/did-finish-launching and posts the notification.
    void finishLaunching();
    bool isRunning() const { return running_; }
    // Asks the delegate; terminates now, cancels, or waits for replyToApplicationShouldTerminate.
    void terminate();
    void replyToApplicationShouldTerminate(bool shouldTerminate);
    bool isTerminating() const { return terminating_; }
    bool didTerminate() const { return terminated_; }
    // What termination does after will-terminate (default: stops the main run loop).
    void setTerminationHandler(std::function<void()> handler) { terminationHandler_ = std::move(handler); }

    // --- Events
    // Runs local monitors (a monitor may swallow the event by returning nullopt), then the window.
    void sendEvent(const Event &event);
    // Registers a monitor for events matching mask; returns its token for removal.
    int addLocalMonitorForEvents(EventMask mask, std::function<std::optional<Event>(const Event &)> handler);
    void removeMonitor(int token);
    // Sends a named action: to target when given, else along the key window's responder chain,
    // then the main window's, then the application and its delegate. Returns whether it ran.
    bool sendAction(const std::string &action, Responder *target, Object *sender);
    // The responder that would handle action with a nil target, or nullptr.
    std::shared_ptr<Responder> targetForAction(const std::string &action) const;
    // Rings the bell of the display the toolkit shows on (its backend installs the ringer; the
    // desktop turns it into its sound or visual bell); headless nothing sounds. Counted either way.
    void beep() {
        ++beeps_;
        if (bell_) bell_();
    }
    int beepCount() const { return beeps_; }
    void setBellRinger(std::function<void()> ring) { bell_ = std::move(ring); }
    void orderFrontStandardAboutPanel() { ++aboutPanelShown_; }
    int aboutPanelShownCount() const { return aboutPanelShown_; }

    // --- Modal
    std::shared_ptr<ModalResponder> modalResponder() const { return responder_; }
    void setModalResponder(std::shared_ptr<ModalResponder> responder) { responder_ = std::move(responder); }
    // Asks the modal responder; without one logs and answers Cancel.
    std::optional<ModalAnswer> askResponder(const ModalRequest &request, bool *answered = nullptr);
    // Runs window modally: the responder answers, or drives it until stopModal (the main run loop
    // runs in modal-panel mode meanwhile). Without a responder returns Cancel at once. Runs nest:
    // a run started inside another is the innermost until it returns.
    ModalResponse runModalForWindow(const std::shared_ptr<Window> &window);
    // Ends the innermost modal run with code.
    void stopModal() { stopModalWithCode(Response::Stop); }
    void stopModalWithCode(ModalResponse code);
    void abortModal() { stopModalWithCode(Response::Abort); }
    // Ends the modal run of window with code; false when window runs no modal session. A run that
    // is not the innermost returns with code once the runs started inside it have returned.
    bool stopModalForWindow(const Window *window, ModalResponse code);
    // Ends every modal run with code (each returns as the runs inside it unwind).
    void stopAllModalRunsWithCode(ModalResponse code);
    // Runs fn now when no modal run is active; otherwise on the main queue once the last one has
    // returned.
    void performAfterModalRuns(std::function<void()> fn);
    // The number of modal runs in progress (nested runs count each).
    size_t modalRunCount() const { return modalSessions_.size(); }
    std::shared_ptr<Window> modalWindow() const { return modalWindow_.lock(); }
    // Seconds a responder-driven modal run may take before it is cancelled (default 30).
    void setModalTimeout(double seconds) { modalTimeout_ = seconds; }
    // The standard presentation of an error: a modal critical alert whose message is the error's
    // description, whose informative text is its failure reason (when it has one), with one "OK"
    // button. Returns the alert's response.
    ModalResponse presentError(const foundation::Error &error);

private:
    friend class Window;
    Application();
    void windowOrderedFront(Window &w);
    void windowOrderedOut(Window &w);
    void windowClosed(Window &w);
    void registerWindow(const std::shared_ptr<Window> &w);
    void setKeyWindow(const std::shared_ptr<Window> &w);
    void setMainWindow(const std::shared_ptr<Window> &w);
    void appearanceMayHaveChanged(const Appearance &before);
    void finishTermination();

    std::vector<std::weak_ptr<Window>> windows_;  // frontmost first
    std::weak_ptr<Window> keyWindow_, mainWindow_, modalWindow_;
    bool active_ = false, hidden_ = false, running_ = false, terminating_ = false, terminated_ = false;
    ActivationPolicy policy_ = ActivationPolicy::Regular;
    std::shared_ptr<Image> icon_;
    std::string badge_;
    int attentionRequests_ = 0, beeps_ = 0, aboutPanelShown_ = 0;
    std::optional<Appearance> appearance_;
    Appearance system_;
    std::shared_ptr<Menu> mainMenu_, servicesMenu_, windowsMenu_;
    std::weak_ptr<ApplicationDelegate> delegate_;
    std::function<void()> terminationHandler_, bell_;
    struct Monitor {
        int token;
        EventMask mask;
        std::function<std::optional<Event>(const Event &)> handler;
    };
    std::vector<Monitor> monitors_;
    int nextMonitor_ = 1;
    std::shared_ptr<ModalResponder> responder_;
    struct ModalSession {
        const Window *window = nullptr;
        std::optional<ModalResponse> result;
    };
    std::vector<std::shared_ptr<ModalSession>> modalSessions_;  // innermost last
    std::vector<std::function<void()>> afterModalRuns_;
    double modalTimeout_ = 30;
};

}  // namespace appkit
