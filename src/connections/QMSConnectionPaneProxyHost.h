#pragma once
// The connections pane as the host of its Proxy Servers section: the section's fields, selection,
// details, header and windows come from the pane, and the main window's proxy commands from the
// pane's owner when it offers them (QMSManualProxyPrefsCommands); without them the commands do
// nothing (a Start/Stop completes at once).

#include <memory>

#include "connections/QMSConnectionViewController.h"
#include "proxypanes/QMSManualProxySectionHost.h"

class QMSConnectionPaneProxyHost final : public QMSManualProxySectionHost {
public:
    explicit QMSConnectionPaneProxyHost(std::weak_ptr<QMSConnectionViewController> pane) : pane_(std::move(pane)) {}

    std::optional<QMSManualProxySectionFields> manualProxySectionFields() override;
    bool isDetailEditorActive() const override;
    bool hasSelectedConnection() const override;
    void clearConnectionSelection() override;
    void expandProxyServersSection() override;
    void showManualProxyDetails(const foundation::Dictionary &proxy) override;
    void showEmptyConnectionDetails() override;
    void manualProxiesDidReload() override;
    void rememberNavigationSelectionKind(const std::string &kind, const std::string &identifier) override;
    std::shared_ptr<appkit::Button> proxyServersHeaderButton() override;
    void applyGroupTitleColor(appkit::Button &button) override;
    std::shared_ptr<appkit::Responder> actionTarget() override;
    void folderColorOptionChanged(appkit::Object *checkbox) override;
    std::shared_ptr<appkit::Window> sheetWindow() override;
    std::shared_ptr<appkit::Window> toastWindow() override;

    void beginAddingProxyServer() override;
    void beginEditingProxyServerWithID(const std::string &proxyID) override;
    void testProxyServerWithID(const std::string &proxyID) override;
    void confirmRemovingProxyServerWithID(const std::string &proxyID) override;
    std::optional<std::string> duplicateProxyServerWithID(const std::string &proxyID) override;
    void toggleTransparentProxyWithCompletion(std::function<void()> completion) override;
    void beginAddingProxyRuleWithProxyID(const std::optional<std::string> &proxyID) override;
    void beginAddingProxyRule() override;
    void showProxyRulesView() override;

private:
    // The owner's proxy commands, or nullptr.
    std::shared_ptr<QMSManualProxyPrefsCommands> commands() const;

    std::weak_ptr<QMSConnectionViewController> pane_;
};

// Every connections pane made from now on gets the real Proxy Servers section in place of its
// stand-in (called once at launch).
void QMSInstallManualProxySections();
