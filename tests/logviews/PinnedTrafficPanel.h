#pragma once
// The status menu's controller with the real traffic view installed through the shell's factory,
// and the panel it pins for one connection with the view it holds. Ends with the factory removed.

#include <memory>

#include "logviews/QMSTrafficMonitor.h"
#include "platform/appkit/Window.h"
#include "shell/QMSAppDelegate.h"
#include "shell/QMSController.h"

namespace logviewstest {

struct PinnedTrafficPanel {
    explicit PinnedTrafficPanel(const QMSConnection::Pointer &connection) {
        QMSInstallTrafficMonitorFactory();
        delegate->makeStatusMenu();
        controller = QMSController::initWithDelegate(delegate);
        controller->pinTrafficForConnection(connection, {100, 100, 360, 150});
        if (controller->pinnedTrafficPanels().size() != 1) return;
        panel = controller->pinnedTrafficPanels().begin()->second;
        for (const auto &sub : panel->contentView()->subviews())
            if (auto live = std::dynamic_pointer_cast<QMSLiveTrafficMonitorView>(sub)) monitor = live;
    }
    ~PinnedTrafficPanel() { QMSTrafficMonitorView::setFactory(nullptr); }

    std::shared_ptr<QMSAppDelegate> delegate = std::make_shared<QMSAppDelegate>();
    std::shared_ptr<QMSController> controller;
    std::shared_ptr<appkit::Panel> panel;               // nullptr when none was pinned
    std::shared_ptr<QMSLiveTrafficMonitorView> monitor;  // nullptr when the panel holds no real view
};

}  // namespace logviewstest
