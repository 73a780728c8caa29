#pragma once
// The connections pane's editing interface: the pane's three connection editors (local forward,
// remote forward, SOCKS proxy), made once the pane's view has loaded and reused for every add
// and edit. The application installs it on every pane it builds (install()).
//
// Main thread only.

#include <memory>

#include "connections/QMSConnectionPaneServices.h"
#include "editing/QMSLocalForwardWindowController.h"
#include "editing/QMSProxyWindowController.h"
#include "editing/QMSRemoteForwardWindowController.h"

class QMSConnectionViewController;

class QMSConnectionEditors : public QMSConnectionEditing {
public:
    explicit QMSConnectionEditors(const std::shared_ptr<QMSConnectionViewController> &pane);
    // Every pane made from now on gets a QMSConnectionEditors of its own.
    static void install();

    // The editor of a forwarding type (1, 2, 3 and 9), or nullptr before set-up or for others.
    std::shared_ptr<QMSConnectionWindowController> editorForType(ConnectionType type) const;

    // An editor is lent to the detail pane.
    bool isDetailEditorActive() const override;
    bool shouldConfirmEditorSwitchToConnection(const QMSConnection::Pointer &) const override { return false; }
    void confirmEditorSwitchToConnection(const QMSConnection::Pointer &) override {}
    // Makes the three editors (once), each knowing the pane.
    void setupConnectionWindowControllers() override;
    // The editor lent to the detail pane, or nullptr.
    std::shared_ptr<appkit::Object> connectionEditorController() const override;
    std::shared_ptr<appkit::Object> hostEditorController() const override { return nullptr; }
    std::shared_ptr<appkit::Object> quickForwardController() const override { return nullptr; }
    // Into the settings of the editor lent to the detail pane.
    void setEditorConfigValue(const std::string &key, const foundation::Value &value) override;
    void stopHostTest() override {}
    void refreshSystemSSHHosts() override {}
    void grantSystemSSHAccess() override {}
    void stopSystemSSHFileEvents() override {}
    void applicationDidBecomeActive() override {}
    // Every editor whose layout exists (a reused editor would show its old texts next time).
    void refreshLocalizedContent() override;

private:
    std::weak_ptr<QMSConnectionViewController> pane_;
    std::shared_ptr<QMSLocalForwardWindowController> localForward_;
    std::shared_ptr<QMSRemoteForwardWindowController> remoteForward_;
    std::shared_ptr<QMSProxyWindowController> proxy_;
};
