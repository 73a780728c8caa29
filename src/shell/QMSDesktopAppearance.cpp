/*
 * Carries the desktop's dark style and reduced-motion choice into the toolkit. A monitor held at
 * file level reports readings to a callback, which logs them and hands them to one applying
 * function. Installing applies default values first and then starts the monitor; uninstalling only
 * destroys the monitor.
 */
#include "shell/QMSDesktopAppearance.h"

#include <memory>

#include "model/QMSLog.h"
#include "platform/appkit/Accessibility.h"
#include "platform/appkit/Application.h"
#include "platform/system/DesktopAppearanceMonitor.h"

namespace {

std::unique_ptr<sys::DesktopAppearanceMonitor> gMonitor;

void applyDesktopAppearance(const sys::DesktopAppearance &appearance) {
    appkit::Application::shared().setSystemAppearance(appearance.dark ? appkit::Appearance::darkAqua()
                                                                      : appkit::Appearance::aqua());
    appkit::Accessibility::setShouldReduceMotion(appearance.reduceMotion);
}

}  // namespace

void QMSDesktopAppearance::install(const std::string &sessionBusAddress) {
    // An earlier monitor goes first, so a repeated install does not keep two alive.
    gMonitor.reset();
    // The default style until the desktop's is read; it follows when the monitor tells it.
    applyDesktopAppearance(sys::DesktopAppearance{});
    // Shared because std::function may copy the lambda and the copies must see one flag. Each
    // install makes a new flag, so its first reading is logged at INFO again.
    auto firstReading = std::make_shared<bool>(true);
    gMonitor = sys::DesktopAppearanceMonitor::start(
        [firstReading](const sys::DesktopAppearance &appearance) {
            if (*firstReading) {
                *firstReading = false;
                QMS_LOG_INFO("Desktop appearance event=read source=%@ dark=%hhd reduce_motion=%hhd",
                             gMonitor ? gMonitor->source() : std::string("none"), appearance.dark ? 1 : 0,
                             appearance.reduceMotion ? 1 : 0);
            } else {
                QMS_LOG_DEBUG("Desktop appearance event=changed dark=%hhd reduce_motion=%hhd", appearance.dark ? 1 : 0,
                              appearance.reduceMotion ? 1 : 0);
            }
            applyDesktopAppearance(appearance);
        },
        sessionBusAddress);
}

void QMSDesktopAppearance::uninstall() { gMonitor.reset(); }
