/*
 * Passes the settings' choices on to the shared application object and keeps no state of its own.
 * install() has to run before the settings can reach it.
 */
#include "shell/QMSAppKitPresentation.h"

#include <memory>

#include "platform/appkit/Application.h"

void QMSAppKitPresentation::setAppearance(QMSAppAppearance appearance) {
    auto &app = appkit::Application::shared();
    switch (appearance) {
    // No explicit appearance means that the application follows the system's.
    case QMSAppAppearance::System: app.setAppearance(std::nullopt); break;
    case QMSAppAppearance::Light: app.setAppearance(appkit::Appearance::aqua()); break;
    case QMSAppAppearance::Dark: app.setAppearance(appkit::Appearance::darkAqua()); break;
    }
}

bool QMSAppKitPresentation::showsDockIcon() const { return appkit::Application::shared().showsDockIcon(); }

bool QMSAppKitPresentation::setShowsDockIcon(bool show) {
    // An accessory application has no Dock icon. The toolkit's answer to the policy change is
    // handed back to the caller unchanged.
    return appkit::Application::shared().setActivationPolicy(show ? appkit::ActivationPolicy::Regular
                                                                  : appkit::ActivationPolicy::Accessory);
}

void QMSAppKitPresentation::install() { QMSAppConfig::setApplicationPresentation(std::make_shared<QMSAppKitPresentation>()); }
