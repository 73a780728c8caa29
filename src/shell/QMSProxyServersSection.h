#pragma once
// The Proxy Servers section of the connections pane as the pane sees it. The proxy panes (built
// on top of the pane's library) implement it and install it in the pane; until then the pane
// uses QMSNoProxyServersSection.
//
// Main thread only.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/appkit/Menu.h"
#include "platform/appkit/TableView.h"
#include "platform/foundation/NotificationCenter.h"

class QMSProxyServersSection {
public:
    virtual ~QMSProxyServersSection() = default;
    // Rebuilds the section's list from the proxy configuration and restores its selection.
    virtual void reloadManualProxySection() = 0;
    // Brings the section header's on/off button up to date.
    virtual void updateManualProxyToggleButton() = 0;
    // Selects the proxy server with proxyID; false when there is none.
    virtual bool selectManualProxyWithID(const std::string &proxyID) = 0;
    // The proxy configuration, its flows or the proxy service changed.
    virtual void manualProxyConfigurationDidChange(const foundation::Notification &note) = 0;
    virtual void manualProxyFlowDidChange(const foundation::Notification &note) = 0;
    virtual void manualProxyServiceDidChange(const foundation::Notification &note) = 0;
    // Moves a proxy server into a category (nullopt: the top level), before another proxy server
    // (nullopt: at the end); false when nothing could be moved or saved.
    virtual bool moveManualProxyWithID(const std::string &proxyID, const std::optional<std::string> &categoryID,
                                       const std::optional<std::string> &beforeProxyID) = 0;
    // Proxy server id -> its usage state (a ProxyUsageState number; no entry: not in use).
    virtual std::map<std::string, int> manualProxyUsageStates() const = 0;

    // The menu of the table's row (a category or a proxy server row), or nullptr.
    virtual std::shared_ptr<appkit::Menu> contextMenuForManualProxyAtRow(int) { return nullptr; }
    // Actions of the section's header, list, menus and the proxy details, which the pane receives
    // by name; the sender is the control or menu item. Nothing happens without proxy servers.
    virtual void toggleTransparentProxy(appkit::Object *) {}
    virtual void openManualProxy(appkit::Object *) {}
    virtual void addManualProxyServer(appkit::Object *) {}
    virtual void addManualProxyCategory(appkit::Object *) {}
    virtual void addManualProxyRule(appkit::Object *) {}
    virtual void addManualProxyRuleForSelectedServer(appkit::Object *) {}
    virtual void testSelectedManualProxy(appkit::Object *) {}
    virtual void toggleManualProxyTrafficPause(appkit::Object *) {}
    virtual void editSelectedManualProxy(appkit::Object *) {}
    virtual void duplicateSelectedManualProxy(appkit::Object *) {}
    virtual void removeManualProxyFromMenu(appkit::Object *) {}
    virtual void renameManualProxyCategory(appkit::Object *) {}
    virtual void deleteManualProxyCategory(appkit::Object *) {}
    virtual void showProxyRules(appkit::Object *) {}
    virtual void addProxyRuleForSOCKSConnection(appkit::Object *) {}
};

// No proxy servers: nothing to reload, select or move.
class QMSNoProxyServersSection : public QMSProxyServersSection {
public:
    void reloadManualProxySection() override {}
    void updateManualProxyToggleButton() override {}
    bool selectManualProxyWithID(const std::string &) override { return false; }
    void manualProxyConfigurationDidChange(const foundation::Notification &) override {}
    void manualProxyFlowDidChange(const foundation::Notification &) override {}
    void manualProxyServiceDidChange(const foundation::Notification &) override {}
    bool moveManualProxyWithID(const std::string &, const std::optional<std::string> &, const std::optional<std::string> &) override {
        return false;
    }
    std::map<std::string, int> manualProxyUsageStates() const override { return {}; }
};
