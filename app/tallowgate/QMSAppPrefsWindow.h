#pragma once
// The main window until the preferences window exists: the shell's titled window showing the
// proxy servers pane under a header with the proxy's status line and its Start, Stop and
// Initialize buttons. Installed by main as the delegate's window factory.

#include <memory>

#include "proxypanes/QMSProxyViewController.h"
#include "shell/QMSPrefsWindowControllerInterface.h"

class QMSAppPrefsWindowController final : public QMSDefaultPrefsWindowController {
public:
    // The window, with the proxy servers pane put in when it is made.
    std::shared_ptr<appkit::Window> window() override;
    // Reloads the pane and shows the window.
    void showProxyView() override;
    void refreshLocalizedContent() override;
    const std::shared_ptr<QMSProxyViewController> &proxyViewController() const { return proxyPane_; }

private:
    std::shared_ptr<QMSProxyViewController> proxyPane_;
};
