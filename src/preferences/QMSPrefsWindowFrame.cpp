// The main window's saved frame and zoom modes, its screen, and its reaction to full-screen
// traffic panels.

#include <algorithm>
#include <cmath>

#include "platform/appkit/Application.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/Screen.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/UserDefaults.h"
#include "preferences/QMSPrefsWindowController.h"

using namespace appkit;

namespace {

// Two frames are near when each of x, y, width and height differs by less than 2 points.
bool near(const Rect &a, const Rect &b) {
    // The comparison is strict: a window 1.5 points off is still near, one exactly 2 points off is
    // not.
    return std::abs(a.minX() - b.minX()) < 2 && std::abs(a.minY() - b.minY()) < 2 && std::abs(a.width() - b.width()) < 2 &&
           std::abs(a.height() - b.height()) < 2;
}

// The height a frame takes on visible: at least the minimum, at most the visible height (unless
// that is below the minimum).
double fittedHeight(double height, double minimum, const Rect &visible) {
    // With a minimum of 500 and a visible height of 900, 1200 becomes 900 and 300 becomes 500. If
    // only 400 is visible, the upper bound rises to 500 and every height comes out as 500.
    return std::min(std::max(height, minimum), std::max(visible.height(), minimum));
}

// frame's origin moved into visible (its size kept).
Rect clampedInto(Rect frame, const Rect &visible) {
    // The far edge's bound is applied last and wins: a frame 1200 wide on a screen from 0 to 1000
    // gets x = 1000 - 1200 = -200, its right edge on the screen's.
    frame.origin.x = std::min(std::max(frame.minX(), visible.minX()), visible.maxX() - frame.width());
    frame.origin.y = std::min(std::max(frame.minY(), visible.minY()), visible.maxY() - frame.height());
    return frame;
}

// Nothing is clamped here: a size larger than visible gets an origin outside it, which the callers
// correct afterwards.
Rect centredIn(Size size, const Rect &visible) {
    return {visible.midX() - size.width / 2, visible.midY() - size.height / 2, size.width, size.height};
}

}  // namespace

// The window converts the shared content size, so the result includes what its style adds around
// the content.
Size QMSPrefsWindowController::minimumFrameSize() const {
    auto self = const_cast<QMSPrefsWindowController *>(this);
    return self->WindowController::window()->frameRectForContentRect({0, 0, kSharedContentSize.width, kSharedContentSize.height}).size;
}

// Falls back to the first listed screen, then to the main one, when the stored display is unknown
// or unplugged. The result can still be null, so callers check it.
std::shared_ptr<Screen> QMSPrefsWindowController::lastUsedScreen() {
    const std::string uuid = foundation::UserDefaults::standard().string(QMSPrefsWindowLastDisplayUUIDKey);
    auto screens = Screen::screens();
    if (!uuid.empty())
        for (auto &screen : screens)
            if (QMSDisplayUUIDForScreen(*screen) == uuid) return screen;
    if (!screens.empty()) return screens.front();
    return Screen::mainScreen();
}

void QMSPrefsWindowController::moveWindowToLastUsedScreen() {
    auto window = WindowController::window();
    auto screen = lastUsedScreen();
    if (!screen) return;
    const Rect visible = screen->visibleFrame();
    Rect frame = centredIn(window->frame().size, visible);
    // On an axis where the window is larger than the screen, its origin is the screen's.
    if (frame.width() > visible.width()) frame.origin.x = visible.minX();
    if (frame.height() > visible.height()) frame.origin.y = visible.minY();
    window->setFrame(frame);
}

// While the flag is set, resize and move callbacks neither end the zoom nor save the half-applied
// state. The caller sets zoomMode_ and zoomedFrame_ afterwards.
void QMSPrefsWindowController::applyZoomFrame(const Rect &frame) {
    isApplyingZoomFrame_ = true;
    WindowController::window()->setFrame(frame);
    isApplyingZoomFrame_ = false;
}

void QMSPrefsWindowController::restoreWindowState() {
    auto &defaults = foundation::UserDefaults::standard();
    auto window = WindowController::window();
    auto saved = rectFromString(defaults.string(QMSPrefsWindowFrameKey));
    auto screen = lastUsedScreen();
    const bool usable = saved && std::isfinite(saved->minX()) && std::isfinite(saved->minY()) && std::isfinite(saved->width()) &&
                        std::isfinite(saved->height()) && saved->width() > 0 && saved->height() > 0;
    if (usable && screen) {
        const Rect visible = screen->visibleFrame();
        const Size minimum = minimumFrameSize();
        // The saved width is only checked, not used: the restored window always has the minimum
        // width, and just its height is carried over.
        Rect frame{saved->minX(), saved->minY(), minimum.width, fittedHeight(saved->height(), minimum.height, visible)};
        // A frame wholly off the screen is centred; one that is partly on it keeps its place as
        // far as the clamp below allows.
        if (!frame.intersects(screen->frame())) frame = centredIn(frame.size, visible);
        frame = clampedInto(frame, visible);
        // Kept before the zoom is reapplied, so that the next toggle can return to the unzoomed
        // frame.
        frameBeforeZoom_ = frame;
        PrefsZoomMode mode = PrefsZoomMode(defaults.integer(QMSPrefsWindowZoomModeKey));
        if (mode == 1) frame = {frame.minX(), visible.minY(), frame.width(), visible.height()};
        else if (mode == 2) frame = visible;
        else mode = 0;
        applyZoomFrame(frame);
        zoomMode_ = mode;
        // Read back from the window rather than copied from frame, since windowDidResize compares
        // later frames with what the window really took.
        zoomedFrame_ = window->frame();
        restoredWindowFrame_ = true;
    }
    // Set even when nothing was restored. Until then saveWindowState does nothing, so frames set
    // during start-up can't overwrite the saved one.
    windowStateReady_ = true;
}

void QMSPrefsWindowController::saveWindowState() {
    if (!windowStateReady_ || isApplyingInitialContentSize_ || isApplyingZoomFrame_) return;
    auto &defaults = foundation::UserDefaults::standard();
    // A zoomed window stores its unzoomed frame along with the mode; restoreWindowState rebuilds
    // the zoomed frame from the two.
    const Rect frame = zoomMode_ != 0 ? frameBeforeZoom_ : WindowController::window()->frame();
    defaults.set(QMSPrefsWindowFrameKey, foundation::Value(toString(frame)));
    defaults.set(QMSPrefsWindowZoomModeKey, foundation::Value(std::int64_t(zoomMode_)));
}

void QMSPrefsWindowController::windowDidResize(Window &window) {
    if (&window != WindowController::window().get()) return;
    // A frame that drifted away from the zoomed one (the user moved or resized it) ends the zoom.
    if (!isApplyingZoomFrame_ && zoomMode_ != 0 && !near(window.frame(), zoomedFrame_)) zoomMode_ = 0;
    saveWindowState();
}

// Goes through windowDidResize first, so a move can end the zoom and saves the frame too. The
// display is written only when it changed, not on every step of a drag.
void QMSPrefsWindowController::windowDidMove(Window &window) {
    if (&window != WindowController::window().get()) return;
    windowDidResize(window);
    auto screen = window.screen();
    if (!screen) screen = Screen::mainScreen();
    auto uuid = screen ? QMSDisplayUUIDForScreen(*screen) : std::nullopt;
    auto &defaults = foundation::UserDefaults::standard();
    if (uuid && *uuid != defaults.string(QMSPrefsWindowLastDisplayUUIDKey))
        defaults.set(QMSPrefsWindowLastDisplayUUIDKey, foundation::Value(*uuid));
}

// ---- Zoom

PrefsZoomMode QMSPrefsWindowController::zoomModeForCurrentEvent() const {
    // Anything but a double click, such as a menu command, a key or a single click on the button,
    // asks for mode 2.
    const Event *event = currentEvent();
    if (!event || (event->type != EventType::LeftMouseDown && event->type != EventType::LeftMouseUp) || event->clickCount < 2)
        return 2;
    // A double click fills the screen on the zoom button, only the height on the title bar.
    auto self = const_cast<QMSPrefsWindowController *>(this);
    auto zoom = self->WindowController::window()->standardWindowButton(WindowButton::Zoom);
    return zoom && zoom->frame().contains(event->locationInWindow) ? 2 : 1;
}

void QMSPrefsWindowController::toggleScreenZoom() { toggleZoomMode(zoomModeForCurrentEvent(), *WindowController::window()); }

bool QMSPrefsWindowController::windowShouldZoom(Window &window, Rect) {
    toggleZoomMode(zoomModeForCurrentEvent(), window);
    // The toggle has already set the frame, so AppKit must not apply its own zoom.
    return false;
}

void QMSPrefsWindowController::toggleZoomMode(PrefsZoomMode mode, Window &window) {
    auto screen = window.screen();
    if (!screen) screen = lastUsedScreen();
    if (!screen) return;
    const Rect visible = screen->visibleFrame();
    Rect target;
    PrefsZoomMode next = 0;
    // Mode 2 on a window that already fills the screen means going back, even if the user sized it
    // that way and zoomMode_ is 0.
    if (mode == 2 && (zoomMode_ == 2 || near(window.frame(), visible))) {
        const Size minimum = minimumFrameSize();
        // Without an earlier frame, or with one that fills the screen as well, going back would
        // change nothing visible, so the minimum size is used.
        if (frameBeforeZoom_.width() <= 0 || frameBeforeZoom_.height() <= 0 || near(frameBeforeZoom_, visible))
            target = centredIn(minimum, visible);
        else
            target = {frameBeforeZoom_.minX(), frameBeforeZoom_.minY(), frameBeforeZoom_.width(),
                      fittedHeight(frameBeforeZoom_.height(), minimum.height, visible)};
        target = clampedInto(target, visible);
    } else if (zoomMode_ == mode) {
        // Reached by a second mode 1 request, as a repeated mode 2 is caught above.
        target = frameBeforeZoom_;
    } else {
        // Remembered only when leaving the unzoomed state. Going from mode 1 to mode 2 and then
        // back therefore ends at the original frame, not at the full-height one.
        if (zoomMode_ == 0) frameBeforeZoom_ = window.frame();
        target = mode == 2 ? visible : Rect{frameBeforeZoom_.minX(), visible.minY(), frameBeforeZoom_.width(), visible.height()};
        next = mode;
    }
    isApplyingZoomFrame_ = true;
    window.setFrame(target);
    isApplyingZoomFrame_ = false;
    // Mode and zoomed frame must be current before the save, which picks the frame to store by
    // zoomMode_.
    zoomMode_ = next;
    zoomedFrame_ = window.frame();
    saveWindowState();
}

// ---- Full-screen traffic panels

void QMSPrefsWindowController::trafficWindowWillEnterFullScreen(Window *window) {
    if (!window || !(window->collectionBehavior() & CollectionBehavior::FullScreenPrimary)) return;
    auto main = WindowController::window();
    if (window == main.get()) return;
    fullscreenTrafficPanels_.insert(window);
    // The flag is set only if the window was showing, so one that was already hidden does not
    // appear when the panels leave full screen.
    if (main->isVisible()) {
        main->orderOut();
        prefsHiddenForTrafficFullscreen_ = true;
    }
}

void QMSPrefsWindowController::trafficWindowDidExitFullScreen(Window *window) {
    // The pointer serves only as a key here and is not dereferenced; erasing one that was never
    // inserted does nothing.
    fullscreenTrafficPanels_.erase(window);
    if (fullscreenTrafficPanels_.empty()) schedulePrefsRestoreAfterTrafficFullscreen();
}

void QMSPrefsWindowController::schedulePrefsRestoreAfterTrafficFullscreen() {
    if (!prefsHiddenForTrafficFullscreen_) return;
    std::weak_ptr<QMSPrefsWindowController> weak = sharedAs<QMSPrefsWindowController>();
    foundation::DispatchQueue::main().asyncAfter(kTrafficFullscreenRestoreDelay, [weak] {
        auto self = weak.lock();
        // If the application is inactive when the delay ends, the window stays hidden and
        // prefsHiddenForTrafficFullscreen_ stays set.
        if (self && Application::shared().isActive()) self->restorePrefsWindowIfBackOnNormalSpace();
    });
}

void QMSPrefsWindowController::restorePrefsWindowIfBackOnNormalSpace() {
    // Checked again because another panel may have entered full screen during the delay.
    if (!prefsHiddenForTrafficFullscreen_ || !fullscreenTrafficPanels_.empty()) return;
    prefsHiddenForTrafficFullscreen_ = false;
    auto main = WindowController::window();
    auto windows = Application::shared().windows();
    if (std::find(windows.begin(), windows.end(), main) != windows.end()) main->orderFront();
}
