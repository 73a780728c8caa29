#pragma once
// What the settings' apply operations change, carried out on the toolkit's application object:
// the application's appearance and whether it is a regular application with a Dock icon.

#include "model/QMSAppConfig.h"

class QMSAppKitPresentation : public QMSApplicationPresentation {
public:
    void setAppearance(QMSAppAppearance appearance) override;
    bool showsDockIcon() const override;
    bool setShowsDockIcon(bool show) override;

    // Installs a new one as the settings' presentation.
    static void install();
};
