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
    gMonitor.reset();
    gMonitor = sys::DesktopAppearanceMonitor::start(
        [](const sys::DesktopAppearance &appearance) {
            QMS_LOG_DEBUG("Desktop appearance event=changed dark=%hhd reduce_motion=%hhd", appearance.dark ? 1 : 0,
                          appearance.reduceMotion ? 1 : 0);
            applyDesktopAppearance(appearance);
        },
        sessionBusAddress);
    const sys::DesktopAppearance now = gMonitor->current();
    QMS_LOG_INFO("Desktop appearance event=read source=%@ dark=%hhd reduce_motion=%hhd", gMonitor->source(),
                 now.dark ? 1 : 0, now.reduceMotion ? 1 : 0);
    applyDesktopAppearance(now);
}

void QMSDesktopAppearance::uninstall() { gMonitor.reset(); }
