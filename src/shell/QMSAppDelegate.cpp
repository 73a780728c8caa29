/*
 * Keeps the status item, its update dot with a hover tip, and the entries at the top of the status
 * menu in step with the app lock and the transparent-proxy service. The menu has to be built or
 * set before setupStatusItem, which attaches it, starts the observers and installs the entries.
 * From then on, menu openings and service notifications lead to refreshProxyStatusMenuItem, which
 * derives titles and enabled states afresh. The dot is driven by setUpdateReminderVisible, whose
 * timer polls the pointer and shows the tip. Callbacks that can outlive the delegate hold a weak
 * pointer to alive_ and do nothing once it has expired.
 */
#include "shell/QMSAppDelegate.h"

#include <algorithm>
#include <cmath>

#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/Screen.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Dispatch.h"

using appkit::Menu;
using appkit::MenuItem;

QMSAppDelegate::QMSAppDelegate() {
    // The targets of the menus' items and of actions sent along the responder chain.
    registerAction("showPrefsWindow:", [this](appkit::Object *) { showPrefsWindow(); });
    registerAction("showGeneralPreferences:", [this](appkit::Object *) { showGeneralPreferences(); });
    registerAction("quit:", [this](appkit::Object *) { quit(); });
}

QMSAppDelegate::~QMSAppDelegate() {
    *alive_ = false;
    // The timer repeats until invalidated, so it is stopped here and not left to poll for a
    // delegate that is gone.
    if (updateReminderHoverTimer_) updateReminderHoverTimer_->invalidate();
}

std::shared_ptr<QMSProxyServiceInterface> QMSAppDelegate::proxyService() const {
    // Falls back to the shared service until one is installed. Callers ask each time instead of
    // keeping the result, so a service set later takes effect at once.
    return proxyService_ ? proxyService_ : QMSProxyServiceInterface::shared();
}

// ---- Menus ----------------------------------------------------------------------------------

std::shared_ptr<Menu> QMSAppDelegate::makeStatusMenu() {
    auto menu = Menu::make();
    auto prefs = MenuItem::make(QMSLocalizedString("Preferences..."),
                                appkit::Action("showGeneralPreferences:", [this](appkit::Object *) { showGeneralPreferences(); }));
    auto quit = MenuItem::make(QMSLocalizedString("Quit"), appkit::Action("quit:", [this](appkit::Object *) { this->quit(); }));
    for (auto &item : {prefs, quit}) {
        item->setTarget(sharedAs<appkit::Responder>());
        menu->addItem(item);
    }
    // menu_ is only a weak reference, so this field is what keeps a menu built here alive. A menu
    // passed to setMenu must be owned by its caller.
    ownedStatusMenu_ = menu;
    menu_ = menu;
    return menu;
}

// ---- Status item ----------------------------------------------------------------------------

void QMSAppDelegate::setupStatusItem() {
    // A second run would add another dot and register the observers again.
    if (statusItem_) return;
    statusItem_ = appkit::StatusBar::system().statusItemWithLength(appkit::StatusItemLength::Square);
    auto button = statusItem_->button();
    auto templateCopy = [](const std::string &name) -> std::shared_ptr<appkit::Image> {
        auto image = appkit::Image::named(name);
        if (!image) return nullptr;
        // Size and template flag are set on a copy, so other users of the named image keep theirs
        // unchanged. A missing image leaves the button without one.
        auto copy = image->copy();
        copy->setSize({20, 19});
        copy->setTemplate(true);
        return copy;
    };
    button->setImage(templateCopy("menu_disconnected"));
    button->setAlternateImage(templateCopy("menu_disconnected_inverse"));
    button->setToolTip(QMSLocalizedString("Tallowgate"));

    // The dot: 6 x 6 points, 2 points inside the button's top and trailing edges. Constraints
    // hold it there whichever way the button's coordinates run (a button is not flipped).
    updateReminderDot_ = std::make_shared<QMSStatusUpdateDotView>(appkit::Rect{0, 0, 6, 6});
    updateReminderDot_->setWantsLayer(true);
    updateReminderDot_->layer().setBackgroundColor(appkit::Color::systemRedColor());
    // Half of the 6 point side, which turns the square layer into a circle.
    updateReminderDot_->layer().setCornerRadius(3);
    updateReminderDot_->setHidden(true);
    updateReminderDot_->setTranslatesAutoresizingMaskIntoConstraints(false);
    button->addSubview(updateReminderDot_);
    appkit::LayoutConstraint::activate(
        {updateReminderDot_->widthAnchor().constraintEqualToConstant(6),
         updateReminderDot_->heightAnchor().constraintEqualToConstant(6),
         updateReminderDot_->topAnchor().constraintEqualTo(button->topAnchor(), 2),
         updateReminderDot_->trailingAnchor().constraintEqualTo(button->trailingAnchor(), -2)});

    // Without a menu at this point nothing is attached, and installProxyStatusMenuItem at the end
    // returns without adding its entries.
    if (auto menu = menu_.lock()) {
        statusItem_->setMenu(menu);
        menu->setDelegate(std::dynamic_pointer_cast<appkit::MenuDelegate>(sharedAs<appkit::Responder>()));
    }
    statusItem_->setVisible(true);

    std::weak_ptr<bool> alive = alive_;
    auto tracking = [this, alive](const foundation::Notification &n) {
        if (alive.lock()) updateReminderMenuTrackingChanged(n);
    };
    auto &center = foundation::NotificationCenter::defaultCenter();
    // Registered for every menu, because the status item's menu may be replaced later;
    // updateReminderMenuTrackingChanged compares the sender with the current one.
    beginTrackingObserver_ = center.addObserver(appkit::MenuDidBeginTrackingNotification, nullptr, tracking);
    endTrackingObserver_ = center.addObserver(appkit::MenuDidEndTrackingNotification, nullptr, tracking);
    // This handler is delivered on the main queue whatever thread posts, since it changes menu
    // items.
    proxyObserver_ = foundation::NotificationCenter::defaultCenter().addObserver(
        QMSShellProxyServiceDidChangeNotification, nullptr, foundation::DispatchQueue::main(),
        [this, alive](const foundation::Notification &) {
            if (alive.lock()) proxyStatusDidChange();
        });
    installProxyStatusMenuItem();
}

// ---- Update dot -----------------------------------------------------------------------------

void QMSAppDelegate::setUpdateReminderVisible(bool visible, const std::string &version) {
    // Off the main thread the whole call is queued again with its own copy of the version, so the
    // code below touches views and fields on the main thread only.
    if (!foundation::isMainThread()) {
        std::weak_ptr<bool> alive = alive_;
        foundation::DispatchQueue::main().async([this, alive, visible, version] {
            if (alive.lock()) setUpdateReminderVisible(visible, version);
        });
        return;
    }
    // A tip still showing the previous text is closed first; the next hover builds it from the new
    // text.
    hideUpdateReminderTip();
    if (updateReminderDot_) updateReminderDot_->setHidden(!visible);
    auto button = statusItem_ ? statusItem_->button() : nullptr;
    if (visible) {
        // Without a version the dot still shows, but there is no text, hence no tip and no timer,
        // and the accessibility label falls back to the application's name.
        if (version.empty())
            updateReminderText_.reset();
        else
            updateReminderText_ = foundation::QMSFormat(QMSLocalizedString("Version %@ is available."), version);
        // The ordinary tool tip is blanked so that it does not appear next to the tip panel.
        if (button) button->setToolTip("");
    } else {
        updateReminderText_.reset();
        if (button) button->setToolTip(QMSLocalizedString("Tallowgate"));
    }
    if (button) button->setAccessibilityLabel(updateReminderText_ ? *updateReminderText_ : QMSLocalizedString("Tallowgate"));
    // The old timer goes before a new one may start, so repeated calls never leave two polls
    // running. Hover time and suppression start over as well.
    if (updateReminderHoverTimer_) updateReminderHoverTimer_->invalidate();
    updateReminderHoverTimer_.reset();
    updateReminderHoverStart_ = 0;
    updateReminderSuppressUntilExit_ = false;
    if (updateReminderText_ && !updateReminderText_->empty()) {
        std::weak_ptr<bool> alive = alive_;
        // Common modes: the poll also runs while a menu tracks.
        updateReminderHoverTimer_ = foundation::Timer::scheduled(
            kHoverPollInterval, true,
            [this, alive](foundation::Timer &) {
                if (alive.lock()) pollUpdateReminderHover();
            },
            foundation::commonModes());
    }
}

void QMSAppDelegate::pollUpdateReminderHover() {
    auto button = statusItem_ ? statusItem_->button() : nullptr;
    // While the status menu is open, or when there is nothing to show or no window to place it by,
    // the tip is closed and the hover time cleared.
    if (updateReminderMenuTracking_ || !button || !button->window() || !updateReminderText_ || updateReminderText_->empty()) {
        hideUpdateReminderTip();
        return;
    }
    appkit::Rect frame = button->window()->convertRectToScreen(button->convertRectTo(button->bounds(), nullptr));
    if (!frame.contains(appkit::mouseLocation())) {
        // Only a poll that finds the pointer off the button lifts the suppression here, so a click
        // that closes the menu does not bring the tip straight back.
        updateReminderSuppressUntilExit_ = false;
        hideUpdateReminderTip();
        return;
    }
    if (updateReminderSuppressUntilExit_) return;
    double now = foundation::wallTime();
    // Zero means that no hover is being timed. With polls every 0.15 s and a delay of 0.5 s, the
    // start is stored at the first poll, the ones at 0.15, 0.30 and 0.45 s are too early, and the
    // tip appears at 0.60 s.
    if (updateReminderHoverStart_ == 0) updateReminderHoverStart_ = now;
    // The tiny allowance keeps floating-point rounding from costing a further poll when the
    // difference lands on the delay. A visible panel is not rebuilt.
    if (now - updateReminderHoverStart_ >= kHoverDelay - 1e-9 &&
        !(updateReminderTipPanel_ && updateReminderTipPanel_->isVisible()))
        showUpdateReminderTipBelowButtonFrame(frame);
}

void QMSAppDelegate::hideUpdateReminderTip() {
    // Clearing the start makes the next hover wait the full delay again. The panel is only ordered
    // out and is reused.
    updateReminderHoverStart_ = 0;
    if (updateReminderTipPanel_) updateReminderTipPanel_->orderOut();
}

void QMSAppDelegate::suppressUpdateReminderTipUntilMouseLeaves() {
    updateReminderSuppressUntilExit_ = true;
    hideUpdateReminderTip();
}

void QMSAppDelegate::updateReminderMenuTrackingChanged(const foundation::Notification &notification) {
    auto menu = statusItem_ ? statusItem_->menu() : nullptr;
    if (!menu || notification.object != menu.get()) return;
    // Both the beginning and the end of tracking suppress the tip: the pointer usually still rests
    // on the button when the menu closes.
    updateReminderMenuTracking_ = notification.name == appkit::MenuDidBeginTrackingNotification;
    suppressUpdateReminderTipUntilMouseLeaves();
}

void QMSAppDelegate::showUpdateReminderTipBelowButtonFrame(const appkit::Rect &buttonFrame) {
    if (!updateReminderText_ || updateReminderText_->empty()) return;
    const auto font = appkit::Font::systemFont(12);
    // Rounded up so the text is not cut, plus 12 points of margin on each side. A text 130.4
    // points wide gives a panel of 155 and a label of 131.
    const double width = std::ceil(appkit::TextMetrics::shared().lineWidth(*updateReminderText_, font)) + 24;
    // The panel is made once and kept, while its content view is replaced at each showing, so a
    // changed text or width needs no update of old views.
    if (!updateReminderTipPanel_) {
        updateReminderTipPanel_ = appkit::Panel::make({0, 0, width, 30}, appkit::WindowStyle::Borderless);
        updateReminderTipPanel_->setOpaque(false);
        updateReminderTipPanel_->setBackgroundColor(appkit::Color::clear());
        updateReminderTipPanel_->setHasShadow(true);
        updateReminderTipPanel_->setLevel(appkit::WindowLevel::PopUpMenu);
        updateReminderTipPanel_->setCollectionBehavior(appkit::CollectionBehavior::CanJoinAllSpaces |
                                                       appkit::CollectionBehavior::Transient);
    }
    auto effect = std::make_shared<appkit::VisualEffectView>(appkit::Rect{0, 0, width, 30});
    effect->setWantsLayer(true);
    auto label = appkit::TextField::labelWithString(*updateReminderText_);
    label->setFont(font);
    label->setFrame({12, 7, width - 24, 16});
    effect->addSubview(label);
    updateReminderTipPanel_->setContentView(effect);

    auto button = statusItem_ ? statusItem_->button() : nullptr;
    std::shared_ptr<appkit::Screen> screen = button && button->window() ? button->window()->screen() : nullptr;
    if (!screen) screen = appkit::Screen::mainScreen();
    // With no screen at all, a frame twice the tip's width around the button's middle makes both
    // horizontal limits harmless: for a middle of 500 and a width of 100 it spans 400 to 600, and
    // x stays 450.
    appkit::Rect visible = screen ? screen->visibleFrame() : appkit::Rect{buttonFrame.midX() - width, 0, 2 * width, 0};
    updateReminderTipPanel_->setFrame(updateReminderTipFrame(buttonFrame, width, visible), true);
    updateReminderTipPanel_->orderFront();
}

appkit::Rect QMSAppDelegate::updateReminderTipFrame(const appkit::Rect &buttonFrame, double width,
                                                    const appkit::Rect &visibleFrame) {
    // Centred under the button, then moved inside the visible frame; the right limit is applied
    // last and wins if the tip is wider than the frame. With a middle of 1430, a width of 155 and
    // a right edge of 1440, x goes from 1352.5 to 1285.
    double x = buttonFrame.midX() - width / 2;
    x = std::max(x, visibleFrame.minX());
    x = std::min(x, visibleFrame.maxX() - width);
    // The tip is 30 points high and leaves a gap of 5 under the button; y runs upward.
    double y = buttonFrame.minY() - 30 - 5;
    return {x, y, width, 30};
}

// ---- Delegate entries -----------------------------------------------------------------------

std::shared_ptr<MenuItem> QMSAppDelegate::makeEntry(const char *actionName, std::function<void()> run) {
    // The title stays empty until refreshProxyStatusMenuItem sets it in the current language.
    auto item = MenuItem::make("", appkit::Action(actionName, [run](appkit::Object *) { run(); }), "");
    item->setTarget(sharedAs<appkit::Responder>());
    return item;
}

// Can be called repeatedly: each entry is created once and inserted only if the current menu lacks
// it, so a replaced menu gets the same items.
void QMSAppDelegate::installProxyStatusMenuItem() {
    auto menu = menu_.lock();
    if (!menu) return;
    if (!proxyStatusMenuItem_)
        proxyStatusMenuItem_ = makeEntry("toggleProxyFromStatusMenu:", [this] { toggleProxyFromStatusMenu(); });
    if (!lockStatusMenuItem_)
        lockStatusMenuItem_ = makeEntry("lockApplication:", [this] {
            if (appLock_) appLock_->lockApplication();
        });
    if (!mainWindowStatusMenuItem_)
        mainWindowStatusMenuItem_ = makeEntry("toggleMainWindowFromStatusMenu:", [this] {
            if (appLock_) appLock_->toggleMainWindowFromStatusMenu();
        });
    if (!hideWindowStatusMenuItem_) {
        hideWindowStatusMenuItem_ = makeEntry("hideWindowFromStatusMenu:", [this] {
            if (appLock_) appLock_->hideWindowFromStatusMenu();
        });
        // An alternate takes the place of the item directly before it while Option is held, so it
        // must stay right behind "Lock Now".
        hideWindowStatusMenuItem_->setAlternate(true);
        hideWindowStatusMenuItem_->setKeyEquivalentModifierMask(appkit::Modifier::Option);
    }
    auto inMenu = [&](const std::shared_ptr<MenuItem> &item) { return menu->indexOfItem(item.get()) >= 0; };
    if (!proxyNoticeMenuItem_) {
        proxyNoticeMenuItem_ = MenuItem::make("", appkit::Action(), "");
        proxyNoticeMenuItem_->setEnabled(false);
        proxyNoticeMenuItem_->setHidden(true);
    }
    // Later insertions at index 0 push this group down. On a fresh menu the order becomes main
    // window, lock, hide, separator, proxy, notice, separator, and then the items that were there
    // before.
    if (!inMenu(proxyStatusMenuItem_)) {
        menu->insertItem(proxyStatusMenuItem_, 0);
        menu->insertItem(proxyNoticeMenuItem_, 1);
        menu->insertItem(MenuItem::separator(), 2);
    }
    if (!inMenu(lockStatusMenuItem_)) menu->insertItem(lockStatusMenuItem_, 0);
    if (!inMenu(mainWindowStatusMenuItem_)) menu->insertItem(mainWindowStatusMenuItem_, 0);
    if (!inMenu(hideWindowStatusMenuItem_)) {
        // Looked up, not assumed, because the lock entry's index depends on what was inserted
        // above: here usually 1, which puts the alternate at 2 and the separator at 3.
        int at = menu->indexOfItem(lockStatusMenuItem_.get()) + 1;
        menu->insertItem(hideWindowStatusMenuItem_, at);
        menu->insertItem(MenuItem::separator(), at + 1);
    }
    refreshProxyStatusMenuItem();
}

bool QMSAppDelegate::mainWindowShown() const {
    // Asked before window(), since an AppKit window controller may load its window when asked for
    // it, and a title refresh should not cause that.
    if (!prefsWindowController_ || !prefsWindowController_->isWindowLoaded()) return false;
    auto window = prefsWindowController_->window();
    return window && window->isVisible() && !window->isMiniaturized() && !appkit::Application::shared().isHidden();
}

void QMSAppDelegate::refreshProxyStatusMenuItem() {
    bool isLocked = locked();
    if (mainWindowStatusMenuItem_) {
        mainWindowStatusMenuItem_->setTitle(mainWindowShown() ? QMSLocalizedString("Hide Main Window") : QMSLocalizedString("Show Main Window"));
        mainWindowStatusMenuItem_->setEnabled(!isLocked);
    }
    if (lockStatusMenuItem_) {
        lockStatusMenuItem_->setTitle(QMSLocalizedString("Lock Now"));
        lockStatusMenuItem_->setEnabled(lockEntryEnabled());
    }
    if (hideWindowStatusMenuItem_) {
        hideWindowStatusMenuItem_->setTitle(QMSLocalizedString("Hide Window"));
        hideWindowStatusMenuItem_->setEnabled(!isLocked);
    }
    if (!proxyStatusMenuItem_) return;
    auto service = proxyService();
    // The order of these cases must match the calls at the end of toggleProxyFromStatusMenu, or
    // the entry would do something other than its title says. State 3 with a version mismatch, for
    // example, reads "Reinitialize", not "Start".
    const bool running = service->isRunning();
    const ProxyExtensionState state = service->extensionState();
    const bool checking = service->isCheckingExtensionState();
    std::string title;
    if (running)
        title = QMSLocalizedString("Stop Transparent Proxy");
    else if (state == 1)
        title = QMSLocalizedString("Initialize Transparent Proxy");
    else if (state == 2 || service->extensionVersionMismatch())
        title = QMSLocalizedString("Reinitialize Transparent Proxy");
    else if (state == 3)
        title = QMSLocalizedString("Start Transparent Proxy");
    else if (checking)
        title = QMSLocalizedString("Checking Transparent Proxy...");
    else
        title = QMSLocalizedString("Transparent Proxy Status Unavailable");
    proxyStatusMenuItem_->setTitle(title);
    // A lock, a pending action or a reinitialization disables the entry first. After that a
    // running proxy can be stopped even during a check, while one that is not running waits for
    // the check to end and for a state other than 0.
    bool enabled;
    if (isLocked || proxyMenuActionPending_ || service->isReinitializing())
        enabled = false;
    else if (running)
        enabled = true;
    else if (checking)
        enabled = false;
    else
        enabled = state != 0;
    proxyStatusMenuItem_->setEnabled(enabled);
    if (proxyNoticeMenuItem_) {
        const std::string notice = service->proxyNotice();
        proxyNoticeMenuItem_->setTitle(notice);
        proxyNoticeMenuItem_->setToolTip(notice);
        proxyNoticeMenuItem_->setHidden(notice.empty());
        proxyNoticeMenuItem_->setEnabled(false);
    }
}

void QMSAppDelegate::refreshProxyExtensionState() {
    std::weak_ptr<bool> alive = alive_;
    proxyService()->refreshExtensionStateWithCompletion(
        [this, alive](ProxyExtensionState, std::optional<foundation::Error> error) {
            if (!alive.lock()) return;
            // A failed check is only logged, as no user action asked for it; the entry is redrawn
            // either way from what the service now reports.
            if (error)
                QMS_LOG_WARN("Could not check Transparent Proxy extension state (%@:%ld)", error->domain, static_cast<long long>(error->code));
            refreshProxyStatusMenuItem();
        });
}

void QMSAppDelegate::menuWillOpen(Menu &menu) {
    suppressUpdateReminderTipUntilMouseLeaves();
    // The entries are drawn from the known state at once, and again when the check started here
    // answers, so opening the menu does not wait for the service.
    if (&menu == menu_.lock().get()) {
        refreshProxyStatusMenuItem();
        refreshProxyExtensionState();
    }
}

bool QMSAppDelegate::validateMenuItem(const MenuItem &item) const {
    // Decided from the lock itself instead of the item's stored flag, which may date from before
    // the last lock or unlock.
    if (&item == mainWindowStatusMenuItem_.get() || &item == hideWindowStatusMenuItem_.get()) return !locked();
    if (&item == lockStatusMenuItem_.get()) return lockEntryEnabled();
    return item.isEnabled();
}

void QMSAppDelegate::proxyStatusDidChange() {
    refreshProxyStatusMenuItem();
    // Each status change also gives the launch-time restore of the proxy another chance to run.
    restoreProxyAfterLaunchIfNeeded();
}

void QMSAppDelegate::presentError(const foundation::Error &error) {
    if (errorPresenter_) {
        errorPresenter_(error);
        return;
    }
    appkit::Application::shared().presentError(error);
}

void QMSAppDelegate::toggleProxyFromStatusMenu() {
    // Checked again because the entry may have been drawn before the lock. locked() is true only
    // when appLock_ is set, so the pointer can be used directly.
    if (locked()) {
        appLock_->showUnlockPanel();
        return;
    }
    auto service = proxyService();
    if (proxyMenuActionPending_ || service->isReinitializing()) return;
    const bool running = service->isRunning();
    const ProxyExtensionState state = service->extensionState();
    const bool mismatch = service->extensionVersionMismatch();
    // The same rule that disables the entry: stopping is allowed during a check, starting or
    // initializing is not.
    if (!running && (service->isCheckingExtensionState() || state == 0)) return;

    // Set before the service is called, since a completion that ran at once would clear the flag
    // too early and leave it set for good. Until it is cleared, further clicks are ignored.
    proxyMenuActionPending_ = true;
    refreshProxyStatusMenuItem();
    std::weak_ptr<bool> alive = alive_;
    // The completion works with the values read at the click, because the action itself may have
    // changed what the service reports.
    auto completion = [this, alive, running, state, mismatch](std::optional<foundation::Error> error) {
        if (!alive.lock()) return;
        proxyMenuActionPending_ = false;
        if (error) {
            refreshProxyStatusMenuItem();
            presentError(*error);
            return;
        }
        // The extension state is read again after an initialization, a reinitialization or any
        // action begun under a mismatch. A plain start from state 3, or a stop without a mismatch,
        // skips it.
        if ((!running && state != 3) || mismatch) proxyService()->refreshExtensionStateWithCompletion(nullptr);
        refreshProxyStatusMenuItem();
    };
    if (running)
        service->stopWithCompletion(completion);
    else if (state == 1)
        service->initializeExtensionWithCompletion(completion);
    else if (state == 2 || mismatch)
        service->reinitializeExtensionWithCompletion(completion);
    else if (state == 3)
        service->startWithCompletion(completion);
    else
        proxyMenuActionPending_ = false;
}
