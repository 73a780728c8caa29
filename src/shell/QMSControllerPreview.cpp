// The status menu's traffic preview (a floating panel beside the open menu while the pointer
// rests on a connection item) and the pinned traffic panels, one per connection.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>

#include "platform/appkit/Application.h"
#include "platform/appkit/Event.h"
#include "platform/appkit/Screen.h"
#include "platform/foundation/Clock.h"
#include "platform/system/WindowServerList.h"
#include "shell/QMSAppDelegate.h"
#include "shell/QMSController.h"
#include "shell/QMSSharedWidgets.h"
#include "shell/QMSTrafficMonitorView.h"

namespace {

// Shows a connection's live traffic beside the open status menu and can turn that preview into a
// lasting window. A highlighted item becomes pending and starts a delay, after which
// showTrafficPreviewForPendingItem finds the menu on screen and fills a single reused panel.
// Moving the pointer onto the panel makes it interactive, so it outlives the menu;
// dismissTrafficPreview resets all of this from any stage. The pin button carries connection and
// frame over to pinTrafficForConnection, whose panels live in pinnedTrafficPanels_ until they are
// closed or released.
constexpr double kHoverDelay = 0.8;
constexpr double kPreviewHeight = 116;
// With less room than this on the chosen side, no preview is shown.
constexpr double kPreviewMinWidth = 240;
constexpr double kPreviewMaxWidth = 360;
constexpr double kPreviewGap = 2;
constexpr double kEstimateTolerance = 8;
constexpr int kMenuWindowLayer = 101;
// One above kMenuWindowLayer, so the menu does not cover the preview while it is open.
constexpr int kPreviewPassiveLevel = 102;
constexpr double kPinButtonSize = 18;
constexpr double kPinButtonInset = 8;
constexpr double kPinnedMinWidth = 220;
constexpr double kPinnedHeight = 132;
constexpr double kPinnedMinHeight = 120;
constexpr double kPinnedMonitorInset = 8;

// The first screen whose frame contains p, else the main screen.
std::shared_ptr<appkit::Screen> screenContaining(appkit::Point p) {
    for (const auto &screen : appkit::Screen::screens())
        if (screen->frame().contains(p)) return screen;
    return appkit::Screen::mainScreen();
}

appkit::Rect visibleFrameAt(appkit::Point p) {
    auto screen = screenContaining(p);
    return screen ? screen->visibleFrame() : appkit::Rect{};
}

bool delayRunning(const std::shared_ptr<foundation::Timer> &timer) { return timer && timer->isValid(); }

}  // namespace

appkit::Rect QMSMenuVisibleScreenRect(const appkit::Window *window) {
    // Searches the view tree level by level for a view whose class name contains "MenuView" and
    // returns its bounds in screen coordinates. An empty rectangle means the window shows no menu.
    if (!window || !window->contentView()) return {};
    auto isMenuView = [](const appkit::View &view) { return view.className().find("MenuView") != std::string::npos; };
    std::shared_ptr<appkit::View> found;
    std::deque<std::shared_ptr<appkit::View>> queue{window->contentView()};
    while (!queue.empty() && !found) {
        auto view = queue.front();
        queue.pop_front();
        if (isMenuView(*view)) {
            found = view;
            break;
        }
        for (const auto &sub : view->subviews()) {
            // Subviews are tested before they are queued, so the test at the head of the loop
            // matters just for the content view itself.
            if (isMenuView(*sub)) {
                found = sub;
                break;
            }
            queue.push_back(sub);
        }
    }
    if (!found) return {};
    // Converting to a null view gives window coordinates, which the window then maps to the
    // screen.
    return window->convertRectToScreen(found->convertRectTo(found->bounds(), nullptr));
}

// ---- Menu delegate ----------------------------------------------------------------------------

void QMSController::menuWillOpen(appkit::Menu &menu) {
    auto delegate = appDelegate();
    if (!delegate || &menu != delegate->menu().get()) return;
    delegate->suppressUpdateReminderTipUntilMouseLeaves();
    // A pending update takes over the click: the menu is closed again, and returning before the
    // visible flag is set keeps the preview polling asleep.
    if (auto prefs = delegate->prefsWindowController(); prefs && prefs->presentPendingUpdateFromStatusMenu()) {
        menu.cancelTrackingWithoutAnimation();
        return;
    }
    delegate->refreshStatusMenuState();
    trafficPreviewMenuVisible_ = true;
    // Moving the fire date to the present wakes the dormant poll timer at once.
    if (trafficPreviewPollTimer_) trafficPreviewPollTimer_->setFireDate(foundation::uptime());
    // An interactive preview may have outlived the last time the menu was open; it is cleared
    // before new hovering starts.
    dismissTrafficPreview();
}

void QMSController::menuDidClose(appkit::Menu &menu) {
    if (&menu != statusMenu().get()) return;
    trafficPreviewMenuVisible_ = false;
    if (trafficPreviewPollTimer_) trafficPreviewPollTimer_->setFireDate(foundation::Timer::kDistantFuture);
    // An interactive preview stays, because makePreviewInteractive closes the menu itself and
    // would otherwise lose the panel it has just handed to the user.
    if (!previewInteractive_) dismissTrafficPreview();
}

void QMSController::willHighlightItem(appkit::Menu &menu, appkit::MenuItem *item) {
    // A null item means nothing is highlighted, as when the pointer leaves the menu for the panel,
    // so the preview is left alone.
    if (!item || &menu != statusMenu().get()) return;
    bool panelVisible = trafficPreviewPanel_ && trafficPreviewPanel_->isVisible();
    // A repeated call for the same item must not restart a running delay or rebuild a visible
    // panel.
    if (item == pendingTrafficPreviewItem_.get() && (delayRunning(trafficPreviewTimer_) || panelVisible)) return;
    // Dismissing comes before the connection test, so moving to a heading or an ordinary command
    // also takes the old preview away.
    dismissTrafficPreview();
    if (!connectionForItem(item)) return;
    pendingTrafficPreviewItem_ = item->sharedAs<appkit::MenuItem>();
    auto weak = weakSelf();
    // Fires once, 0.8 seconds after the highlight. The common modes are needed because an open
    // menu runs its own tracking mode, in which a default-mode timer would wait until the menu
    // closed.
    trafficPreviewTimer_ = foundation::Timer::scheduled(
        kHoverDelay, false,
        [weak](foundation::Timer &) {
            if (auto self = weak.lock()) self->showTrafficPreviewForPendingItem();
        },
        foundation::commonModes());
}

void QMSController::pollHighlightedConnectionMenuItem() {
    if (!trafficPreviewMenuVisible_) return;
    auto menu = statusMenu();
    if (!menu) return;
    appkit::Point mouse = appkit::mouseLocation();
    bool panelVisible = trafficPreviewPanel_ && trafficPreviewPanel_->isVisible();
    // The pointer must be on the panel and outside the menu; where the two overlap, the menu still
    // has it.
    if (!previewInteractive_ && panelVisible && trafficPreviewPanel_->frame().contains(mouse) &&
        !trafficPreviewMenuFrame_.contains(mouse)) {
        makePreviewInteractive();
        return;
    }
    auto highlighted = menu->highlightedItem();
    // Without a highlight nothing changes here; the mouse-moved monitor decides whether the
    // pointer has left both areas.
    if (!highlighted) return;
    if (connectionForItem(highlighted.get())) {
        // Catches a highlight change that did not arrive through the delegate call, and treats it
        // the same way.
        if (highlighted != pendingTrafficPreviewItem_) willHighlightItem(*menu, highlighted.get());
        return;
    }
    if (delayRunning(trafficPreviewTimer_) || panelVisible) dismissTrafficPreview();
}

// ---- Showing the preview ----------------------------------------------------------------------

appkit::Rect QMSController::locateStatusMenuRect(appkit::Point mouse) const {
    // 0. Where the display that shows the open menu put it.
    if (auto menu = statusMenu()) {
        appkit::Rect shown = menu->frameOnScreen();
        // This source is taken without comparing it with the pointer. The later ones can come upon
        // other windows, so they must contain the pointer, or nearly so for the estimate.
        if (!shown.isEmpty()) return shown;
    }
    // 1. The window of the event being handled.
    if (const appkit::Event *event = appkit::currentEvent()) {
        auto window = event->window.lock();
        // The preview's own panel is not a candidate, or it could be placed relative to itself.
        if (window && window != trafficPreviewPanel_) {
            appkit::Rect r = QMSMenuVisibleScreenRect(window.get());
            if (!r.isEmpty() && r.contains(mouse)) return r;
        }
    }
    // 2. The application's visible windows, front to back.
    for (const auto &window : appkit::Application::shared().windows()) {
        if (!window || window == trafficPreviewPanel_ || !window->isVisible()) continue;
        appkit::Rect r = QMSMenuVisibleScreenRect(window.get());
        if (!r.isEmpty() && r.contains(mouse)) return r;
    }
    // 3. The window server's list: this process's menu-layer windows under the mouse, smallest first.
    auto screens = appkit::Screen::screens();
    if (!screens.empty()) {
        double primaryHeight = screens.front()->frame().height();
        appkit::Rect best;
        double bestArea = 0;
        const int pid = int(getpid());
        for (const auto &entry : sys::WindowServerList::shared()->onScreenWindows(true)) {
            if (entry.ownerPID != pid || entry.layer != kMenuWindowLayer) continue;
            // The window server measures y downwards from the top of the primary screen, AppKit
            // upwards from its bottom. On a 900-point screen an entry at y 24 with height 300 gets
            // its lower edge at 900 - 324 = 576.
            appkit::Rect r{entry.x, primaryHeight - (entry.y + entry.height), entry.width, entry.height};
            if (r.isEmpty() || !r.contains(mouse)) continue;
            double area = r.width() * r.height();
            if (best.isEmpty() || area < bestArea) {
                best = r;
                bestArea = area;
            }
        }
        if (!best.isEmpty()) return best;
    }
    // 4. An estimate under the status item.
    auto delegate = appDelegate();
    auto statusItem = delegate ? delegate->statusItem() : nullptr;
    auto menu = delegate ? delegate->menu() : nullptr;
    auto button = statusItem ? statusItem->button() : nullptr;
    auto buttonWindow = button ? button->window() : nullptr;
    if (!buttonWindow || !menu) return {};
    appkit::Size size = menu->size();
    if (size.width <= 0 || size.height <= 0) return {};
    appkit::Rect buttonRect = buttonWindow->convertRectToScreen(button->convertRectTo(button->bounds(), nullptr));
    auto screen = buttonWindow->screen();
    if (!screen) screen = appkit::Screen::mainScreen();
    appkit::Rect visible = screen ? screen->visibleFrame() : appkit::Rect{};
    // The menu is assumed to end at the button's right edge and is then pushed inside the screen.
    // A right edge at 200 and a width of 250 give -50, which becomes 0 on a screen starting there.
    double x = buttonRect.maxX() - size.width;
    if (x < visible.minX()) x = visible.minX();
    if (x > visible.maxX() - size.width) x = visible.maxX() - size.width;
    appkit::Rect estimate{x, buttonRect.minY() - size.height, size.width, size.height};
    // The negative inset widens the estimate by 8 points on each side. A pointer further away
    // shows the guess to be wrong, and no preview appears.
    if (!estimate.insetBy(-kEstimateTolerance, -kEstimateTolerance).contains(mouse)) return {};
    return estimate;
}

void QMSController::showTrafficPreviewForPendingItem() {
    trafficPreviewTimer_.reset();
    if (!trafficPreviewMenuVisible_ || !pendingTrafficPreviewItem_) return;
    auto menu = statusMenu();
    // A rebuild during the delay may have taken the item out of the menu; it then no longer names
    // this menu as its own.
    if (!menu || pendingTrafficPreviewItem_->menu() != menu) return;
    // A different highlight cancels this preview, but no highlight at all does not.
    if (auto highlighted = menu->highlightedItem(); highlighted && highlighted != pendingTrafficPreviewItem_) {
        pendingTrafficPreviewItem_.reset();
        return;
    }
    auto connection = connectionForItem(pendingTrafficPreviewItem_.get());
    if (!connection) return;

    appkit::Point mouse = appkit::mouseLocation();
    appkit::Rect menuRect = locateStatusMenuRect(mouse);
    if (menuRect.isEmpty()) {
        pendingTrafficPreviewItem_.reset();
        return;
    }

    appkit::Rect visible = visibleFrameAt(mouse);
    double roomRight = visible.maxX() - menuRect.maxX() - kPreviewGap;
    double roomLeft = menuRect.minX() - visible.minX() - kPreviewGap;
    // The right side wins if it has the full 360 points or at least as much room as the left. On a
    // screen from 0 to 1440 with the menu from 1000 to 1250, there are 188 points right and 998
    // left; 188 is below 360, so the panel goes left, 360 wide, at x 1000 - 360 - 2 = 638.
    bool right = roomRight >= std::min(roomLeft, kPreviewMaxWidth);
    double room = std::max(0.0, right ? roomRight : roomLeft);
    if (room < kPreviewMinWidth) {
        pendingTrafficPreviewItem_.reset();
        return;
    }
    double width = std::min(room, kPreviewMaxWidth);
    double x = right ? menuRect.maxX() + kPreviewGap : menuRect.minX() - width - kPreviewGap;
    // Centred on the pointer, so a pointer at y 500 puts the lower edge at 442, then moved to fit
    // the visible part of the screen.
    double y = mouse.y - kPreviewHeight / 2;
    if (y < visible.minY()) y = visible.minY();
    if (y > visible.maxY() - kPreviewHeight) y = visible.maxY() - kPreviewHeight;

    // The panel is made once and reused; each showing gives it new content, size and position. As
    // a nonactivating panel it can take clicks without bringing the application forward.
    if (!trafficPreviewPanel_) {
        auto panel = appkit::Panel::make({0, 0, width, kPreviewHeight}, appkit::WindowStyle::NonactivatingPanel);
        panel->setLevel(kPreviewPassiveLevel);
        panel->setFloatingPanel(true);
        panel->setBecomesKeyOnlyIfNeeded(true);
        panel->setIgnoresMouseEvents(false);
        panel->setHidesOnDeactivate(false);
        panel->setOpaque(false);
        panel->setBackgroundColor(appkit::Color::clear());
        panel->setHasShadow(true);
        panel->setCollectionBehavior(appkit::CollectionBehavior::CanJoinAllSpaces | appkit::CollectionBehavior::Transient |
                                     appkit::CollectionBehavior::IgnoresCycle);
        trafficPreviewPanel_ = panel;
    }

    auto content = appkit::View::make({0, 0, width, kPreviewHeight});
    auto monitor = QMSTrafficMonitorView::initForMenuPreviewWithConnection(connection);
    monitor->setFrame({0, 0, width, kPreviewHeight});
    monitor->setAutoresizingMask(appkit::Autoresizing::WidthSizable | appkit::Autoresizing::HeightSizable);
    content->addSubview(monitor);
    // In a 360-point panel the button starts at x 334, eight points from the right edge, and at y
    // (116 - 18) / 2 = 49. The flexible margins keep it there on resizing.
    auto pin = QMSPinButton::make({width - kPinButtonInset - kPinButtonSize, (kPreviewHeight - kPinButtonSize) / 2,
                                   kPinButtonSize, kPinButtonSize});
    pin->setAutoresizingMask(appkit::Autoresizing::MinXMargin | appkit::Autoresizing::MinYMargin |
                             appkit::Autoresizing::MaxYMargin);
    auto weak = weakSelf();
    pin->setTarget(std::weak_ptr<appkit::Responder>(weak.lock()));
    pin->setAction("pinButtonClicked:", [weak](appkit::Object *sender) {
        if (auto self = weak.lock()) self->pinButtonClicked(sender);
    });
    content->addSubview(pin);

    // The pin button acts on this connection, since the pending item may be gone by the time it is
    // clicked.
    previewConnection_ = connection;
    previewPinButton_ = pin;
    trafficPreviewView_ = monitor;
    previewInteractive_ = false;
    trafficPreviewPanel_->setContentView(content);
    // Remembered for the poll and the mouse monitor, which use it to tell whether the pointer is
    // still over the menu.
    trafficPreviewMenuFrame_ = menuRect;
    trafficPreviewPanel_->setFrame({0, 0, width, kPreviewHeight}, false);
    trafficPreviewPanel_->setFrameOrigin({x, y});

    if (!trafficPreviewMouseMonitor_) {
        trafficPreviewMouseMonitor_ = appkit::Application::shared().addLocalMonitorForEvents(
            appkit::eventMaskFor(appkit::EventType::MouseMoved), [weak](const appkit::Event &event) -> std::optional<appkit::Event> {
                auto self = weak.lock();
                if (self && self->trafficPreviewPanel_ && self->trafficPreviewPanel_->isVisible()) {
                    appkit::Point mouse = appkit::mouseLocation();
                    // Once the preview is interactive the menu frame is empty, so leaving the
                    // panel is then enough to dismiss it.
                    if (!self->trafficPreviewPanel_->frame().contains(mouse) && !self->trafficPreviewMenuFrame_.contains(mouse))
                        self->dismissTrafficPreview();
                }
                // Returning the event lets it travel on; an empty result would swallow it.
                return event;
            });
    }
    // Brings the panel up even though the application is usually not the active one while its
    // status menu is open.
    trafficPreviewPanel_->orderFrontRegardless();
}

void QMSController::dismissTrafficPreview() {
    // Can be called at any stage, even with nothing shown, as each part is tested first.
    if (trafficPreviewTimer_) trafficPreviewTimer_->invalidate();
    trafficPreviewTimer_.reset();
    pendingTrafficPreviewItem_.reset();
    previewInteractive_ = false;
    previewConnection_.reset();
    previewPinButton_.reset();
    if (trafficPreviewView_) trafficPreviewView_->stopMonitoring();
    trafficPreviewView_.reset();
    // The monitor must be removed before its handle is dropped, because the handle is the means of
    // removing it.
    if (trafficPreviewMouseMonitor_) appkit::Application::shared().removeMonitor(*trafficPreviewMouseMonitor_);
    trafficPreviewMouseMonitor_.reset();
    trafficPreviewMenuFrame_ = {};
    if (trafficPreviewPanel_) {
        trafficPreviewPanel_->setLevel(kPreviewPassiveLevel);
        trafficPreviewPanel_->orderOut();
        // An empty view replaces the content, so the kept panel does not hold on to the old
        // monitor and button.
        trafficPreviewPanel_->setContentView(appkit::View::make({}));
    }
}

void QMSController::makePreviewInteractive() {
    if (previewInteractive_) return;
    // Set before the menu is closed below, because menuDidClose checks it and would otherwise
    // dismiss the preview.
    previewInteractive_ = true;
    if (trafficPreviewPanel_) trafficPreviewPanel_->setLevel(appkit::WindowLevel::Floating);
    // With the menu going away, the place where it stood must no longer count as inside.
    trafficPreviewMenuFrame_ = {};
    if (auto menu = statusMenu()) menu->cancelTrackingWithoutAnimation();
}

// ---- Pinned panels ----------------------------------------------------------------------------

std::string QMSController::pinnedTrafficKeyForConnection(const QMSConnection::Pointer &connection) {
    // The UUID is preferred, then the name, then the object's address, so every non-null
    // connection gets a non-empty key.
    if (!connection) return {};
    auto uuid = connection->configForKey(ConnectionConfigKey::UUID);
    if (const std::string *text = uuid.asString(); text && !text->empty()) return *text;
    if (std::string name = connection->name(); !name.empty()) return name;
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%p", static_cast<const void *>(connection.get()));
    return buffer;
}

void QMSController::pinButtonClicked(appkit::Object *) {
    // The connection and, below, the frame are taken first, because dismissTrafficPreview clears
    // the one and hides the panel that has the other.
    auto connection = previewConnection_;
    // The button is still sending this action; it and its view go once the click has returned.
    std::shared_ptr<appkit::View> button = previewPinButton_;
    std::shared_ptr<appkit::View> content = trafficPreviewPanel_ ? trafficPreviewPanel_->contentView() : nullptr;
    foundation::DispatchQueue::main().async([button, content] {});
    appkit::Rect frame = trafficPreviewPanel_ ? trafficPreviewPanel_->frame() : appkit::Rect{};
    dismissTrafficPreview();
    if (connection) pinTrafficForConnection(connection, frame);
}

void QMSController::pinTrafficForConnection(const QMSConnection::Pointer &connection, const appkit::Rect &frame) {
    if (!connection) return;
    std::string key = pinnedTrafficKeyForConnection(connection);
    // A connection already pinned has its panel moved and raised instead of getting a second one.
    if (auto it = pinnedTrafficPanels_.find(key); it != pinnedTrafficPanels_.end()) {
        auto &panel = it->second;
        panel->setFrameOrigin(pinnedTrafficOriginNearFrame(frame, panel->frame().size));
        panel->makeKeyAndOrderFront();
        panel->orderFrontRegardless();
        return;
    }

    using namespace appkit::WindowStyle;
    auto panel = appkit::Panel::make({0, 0, std::max(frame.width(), kPinnedMinWidth), kPinnedHeight},
                                     Titled | Closable | Miniaturizable | Resizable | NonactivatingPanel);
    panel->setTitle(connection->name());
    panel->setTitleVisibility(appkit::TitleVisibility::Visible);
    // The map's shared pointer owns the panel; AppKit must not release it on closing as well.
    panel->setReleasedWhenClosed(false);
    panel->setHidesOnDeactivate(false);
    panel->setBecomesKeyOnlyIfNeeded(true);
    panel->setMovableByWindowBackground(true);
    panel->setLevel(appkit::WindowLevel::Floating);
    panel->setCollectionBehavior(appkit::CollectionBehavior::FullScreenPrimary);
    panel->setContentMinSize({kPinnedMinWidth, kPinnedMinHeight});
    // As delegate the controller receives windowWillClose, which is what removes the panel from
    // the map.
    panel->setDelegate(std::static_pointer_cast<appkit::WindowDelegate>(std::static_pointer_cast<QMSController>(shared_from_this())));

    auto monitor = QMSTrafficMonitorView::initWithConnection(connection);
    monitor->showsConnectionTitleInFullScreen = true;
    if (!panel->contentView()) panel->setContentView(appkit::View::make({0, 0, std::max(frame.width(), kPinnedMinWidth), kPinnedHeight}));
    if (auto content = panel->contentView()) {
        monitor->setFrame(content->bounds().insetBy(kPinnedMonitorInset, kPinnedMonitorInset));
        monitor->setAutoresizingMask(appkit::Autoresizing::WidthSizable | appkit::Autoresizing::HeightSizable);
        content->addSubview(monitor);
    }
    std::weak_ptr<QMSController> weak = weakSelf();
    std::weak_ptr<QMSTrafficMonitorView> weakMonitor = monitor;
    // The monitor stores this handler, so a strong reference to the monitor would keep it alive
    // for good.
    monitor->doubleClickHandler = [weak, weakMonitor, key] {
        auto self = weak.lock();
        auto view = weakMonitor.lock();
        if (!self || !view) return;
        // A key not yet in the map starts as false, so the first double click expands the view and
        // the next restores it.
        bool expanded = !self->pinnedTrafficExpanded_[key];
        self->pinnedTrafficExpanded_[key] = expanded;
        view->setExpandedDisplay(expanded);
    };

    // The size is read back from the panel because its frame includes the title bar, which the
    // content size does not.
    panel->setFrameOrigin(pinnedTrafficOriginNearFrame(frame, panel->frame().size));
    pinnedTrafficPanels_[key] = panel;
    panel->makeKeyAndOrderFront();
    panel->orderFrontRegardless();
}

appkit::Point QMSController::pinnedTrafficOriginNearFrame(const appkit::Rect &frame, const appkit::Size &windowSize) const {
    appkit::Point anchor, origin;
    // With no preview frame the pointer serves both to choose the screen and as origin. Otherwise
    // the frame's centre chooses the screen, so a frame across two screens goes to the one holding
    // its middle.
    if (frame.isEmpty()) {
        anchor = origin = appkit::mouseLocation();
    } else {
        anchor = {frame.midX(), frame.midY()};
        origin = frame.origin;
    }
    appkit::Rect visible = visibleFrameAt(anchor);
    double x = origin.x, y = origin.y;
    if (x < visible.minX()) x = visible.minX();
    // A 360-point window at x 1200 on a screen ending at 1440 moves to 1080. This check comes
    // after the one for the left edge, so a window wider than the screen is aligned to the right.
    if (x > visible.maxX() - windowSize.width) x = visible.maxX() - windowSize.width;
    if (y < visible.minY()) y = visible.minY();
    if (y > visible.maxY() - windowSize.height) y = visible.maxY() - windowSize.height;
    return {x, y};
}

void QMSController::windowWillClose(appkit::Window &window) {
    std::vector<std::string> keys;
    std::shared_ptr<appkit::Panel> closing;
    // Keys are gathered first and erased later, as erasing inside this loop would invalidate its
    // iterator. The copy in closing keeps the panel alive past the erase.
    for (const auto &[key, panel] : pinnedTrafficPanels_)
        if (panel.get() == &window) {
            keys.push_back(key);
            closing = panel;
        }
    // Closing any window that is not a pinned panel ends here.
    if (keys.empty()) return;
    if (auto content = window.contentView())
        for (const auto &sub : content->subviews())
            if (auto monitor = std::dynamic_pointer_cast<QMSTrafficMonitorView>(sub)) monitor->stopMonitoring();
    for (const auto &key : keys) {
        pinnedTrafficPanels_.erase(key);
        // The expanded state goes too, so a panel pinned again for this key starts unexpanded,
        // matching its new view.
        pinnedTrafficExpanded_.erase(key);
    }
    // The window is still closing: it is released once the close has finished.
    foundation::DispatchQueue::main().async([closing] {});
}

void QMSController::releaseTrafficPanels() {
    if (trafficPreviewTimer_) trafficPreviewTimer_->invalidate();
    if (trafficPreviewView_) trafficPreviewView_->stopMonitoring();
    trafficPreviewView_.reset();
    if (trafficPreviewMouseMonitor_) appkit::Application::shared().removeMonitor(*trafficPreviewMouseMonitor_);
    trafficPreviewMouseMonitor_.reset();
    if (trafficPreviewPanel_) trafficPreviewPanel_->orderOut();
    for (const auto &[key, panel] : pinnedTrafficPanels_) {
        if (auto content = panel->contentView())
            for (const auto &sub : content->subviews())
                if (auto monitor = std::dynamic_pointer_cast<QMSTrafficMonitorView>(sub)) monitor->stopMonitoring();
        // The delegate is detached first, so a panel that someone still holds no longer calls back
        // into the controller.
        panel->setDelegate({});
        panel->orderOut();
    }
    pinnedTrafficPanels_.clear();
}
