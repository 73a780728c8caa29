#pragma once
// The proxy service as the application shell sees it, and the objects the service needs of the
// application: the status-menu controller (the connection tree, starting and stopping the
// connections behind connection-derived proxies) and the console registry, which stays the
// stand-in until console windows exist. Installed by main before the delegate launches.

#include <memory>

#include "proxyservice/QMSProxyConnectionController.h"
#include "proxyservice/QMSProxyService.h"
#include "shell/QMSAppDelegate.h"
#include "shell/QMSProxyServiceInterface.h"

// The shell's proxy service interface over the process's QMSProxyService. The service is created
// by the first action (the launch set-up's refreshStatus); until then its state reads as the
// service's initial state: unknown extension, stopped.
class QMSAppProxyService final : public QMSProxyServiceInterface {
public:
    void refreshStatus() override { service()->refreshStatus(); }
    void refreshExtensionStateWithCompletion(ExtensionStateCompletion completion) override;

    bool isRunning() const override { return service_ && service_->isRunning(); }
    bool isReinitializing() const override { return service_ && service_->isReinitializing(); }
    bool isCheckingExtensionState() const override { return service_ && service_->isCheckingExtensionState(); }
    bool extensionVersionMismatch() const override { return service_ && service_->extensionVersionMismatch(); }
    ProxyExtensionState extensionState() const override { return service_ ? service_->extensionState() : 0; }
    std::optional<std::string> installedExtensionVersion() const override;
    std::optional<std::string> installedExtensionBuild() const override;
    std::optional<std::string> bundledExtensionVersion() const override;
    std::optional<std::string> bundledExtensionBuild() const override;
    std::string statusText() const override;
    std::string proxyNotice() const override { return service_ ? service_->proxyNotice() : std::string(); }

    void stopWithCompletion(ErrorCompletion completion) override { service()->stopWithCompletion(std::move(completion)); }
    void initializeExtensionWithCompletion(ErrorCompletion completion) override {
        service()->initializeExtensionWithCompletion(std::move(completion));
    }
    void reinitializeExtensionWithCompletion(ErrorCompletion completion) override {
        service()->reinitializeExtensionWithCompletion(std::move(completion));
    }
    void startWithCompletion(ErrorCompletion completion) override { service()->startWithCompletion(std::move(completion)); }
    void restorePreviousRunningStateWithCompletion(ErrorCompletion completion) override {
        service()->restorePreviousRunningStateWithCompletion(std::move(completion));
    }
    void shutdownForApplicationTerminationWithCompletion(ErrorCompletion completion) override {
        service()->shutdownForApplicationTerminationWithCompletion(std::move(completion));
    }

private:
    // The process's service, created (and started) on first use. Main thread only.
    const std::shared_ptr<QMSProxyService> &service();
    std::shared_ptr<QMSProxyService> service_;
};

// The proxy service's view of the status-menu controller that delegate created at its set-up:
// no tree and every start refused before then.
class QMSAppProxyConnectionController final : public QMSProxyConnectionController {
public:
    explicit QMSAppProxyConnectionController(std::weak_ptr<QMSAppDelegate> delegate) : delegate_(std::move(delegate)) {}
    QMSConnection::Pointer connections() const override;
    bool startConnectionForScripting(const QMSConnection::Pointer &connection, std::string *message) override;
    void stopConnectionForScripting(const QMSConnection::Pointer &connection) override;

private:
    std::weak_ptr<QMSAppDelegate> delegate_;
};

// Installs the service on delegate and the controller and console registry for the service,
// and logs each new title of the status menu's proxy entry (the one view of the proxy's state
// while no display shows the menu). The returned token keeps the logging; hold it for the
// life of the process.
foundation::ObserverToken QMSInstallProxyService(const std::shared_ptr<QMSAppDelegate> &delegate);
