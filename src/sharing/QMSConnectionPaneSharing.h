#pragma once
// The sharing component installed on the connections pane: the pane as QMSSharePaneAccess sees
// it, and the pane's share service over QMSShareActions.
//
// Main thread only.

#include <memory>

#include "connections/QMSConnectionViewController.h"
#include "sharing/QMSShareActions.h"
#include "sharing/QMSShareRestoreActions.h"

// QMSSharePaneAccess over the real pane (held weakly): its tree, list parents and user folders,
// the appLanguage of its window controller's settings, and its window.
class QMSConnectionPaneShareAccess : public QMSSharePaneAccess {
public:
    explicit QMSConnectionPaneShareAccess(std::weak_ptr<QMSConnectionViewController> pane) : pane_(std::move(pane)) {}
    QMSConnection::Pointer rootContents() const override;
    QMSConnection::Pointer displayParentForListItem(const QMSConnection::Pointer &item) const override;
    bool isUserFolder(const QMSConnection::Pointer &item) const override;
    std::optional<std::string> appLanguageSetting() const override;
    std::shared_ptr<appkit::Window> paneWindow() const override;

private:
    std::weak_ptr<QMSConnectionViewController> pane_;
};

// QMSShareRestorePane over the real pane (held weakly).
class QMSConnectionPaneRestoreAccess : public QMSShareRestorePane {
public:
    explicit QMSConnectionPaneRestoreAccess(std::weak_ptr<QMSConnectionViewController> pane) : pane_(std::move(pane)) {}
    QMSConnections::Pointer rootContents() const override;
    QMSConnection::Pointer finishAddEditConnection(int response, ConnectionType type, const std::string &oldName,
                                                   const foundation::Dictionary &config) override;
    bool lastConnectionWriteSucceeded() const override;
    QMSConnection::Pointer listSectionForType(long type) const override;
    std::vector<QMSConnection::Pointer> *listChildrenForType(long type) override;
    void registerListFolder(const std::string &folderID, const QMSConnection::Pointer &folder) override;
    bool isUserFolder(const QMSConnection::Pointer &item) const override;
    bool saveFolderLayoutForSection(const QMSConnection::Pointer &section,
                                    const std::optional<foundation::Value> &previousLayout) override;
    void reloadConnectionListPreservingSelection() override;
    void revealFolder(long type, const QMSConnection::Pointer &folder) override;
    void selectManualProxy(const std::string &proxyID) override;
    std::shared_ptr<appkit::Window> paneWindow() const override;

private:
    std::weak_ptr<QMSConnectionViewController> pane_;
};

// The pane's share service: cancels the dialog's generation and adds the share menu item.
class QMSConnectionShareService : public QMSConnectionSharing {
public:
    QMSConnectionShareService(std::shared_ptr<QMSShareActions> actions, std::shared_ptr<QMSShareRestoreActions> restore,
                              std::weak_ptr<QMSConnectionViewController> pane)
        : actions_(std::move(actions)), restore_(std::move(restore)), pane_(std::move(pane)) {}
    void cancelShareWork() override { actions_->cancelShareGeneration(); }
    void addShareActionsForConnection(const QMSConnection::Pointer &item, appkit::Menu &menu, bool enabled) override;
    const std::shared_ptr<QMSShareActions> &actions() const { return actions_; }
    const std::shared_ptr<QMSShareRestoreActions> &restore() const { return restore_; }

private:
    std::shared_ptr<QMSShareActions> actions_;
    std::shared_ptr<QMSShareRestoreActions> restore_;
    std::weak_ptr<QMSConnectionViewController> pane_;
};

// Makes the sharing component for pane, registers its actions on the pane and installs it as
// the pane's share service; returns the component.
std::shared_ptr<QMSShareActions> QMSInstallSharing(QMSConnectionViewController &pane);
// Every connections pane made from now on gets the sharing component when its view loads.
void QMSInstallSharingOnConnectionPanes();
