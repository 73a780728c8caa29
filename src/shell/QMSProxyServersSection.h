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
    // Proxy server id -> its usage state text.
    virtual std::map<std::string, std::string> manualProxyUsageStates() const = 0;
    // The row view and the cell of the Proxy Servers table's row (nullptr: the table's plain ones).
    virtual std::shared_ptr<appkit::TableRowView> tableViewRowViewForRow(appkit::TableView &table, int row) = 0;
    virtual std::shared_ptr<appkit::View> tableViewViewForTableColumn(appkit::TableView &table, appkit::TableColumn *column, int row) = 0;
    // Actions of a proxy server's detail pane (the sender's represented object, when it has
    // one, is the proxy id): edit, the Rules tab, duplicate, remove. Nothing by default.
    virtual void editSelectedManualProxy(appkit::Object *) {}
    virtual void showProxyRules(appkit::Object *) {}
    virtual void duplicateSelectedManualProxy(appkit::Object *) {}
    virtual void removeManualProxyFromMenu(appkit::Object *) {}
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
    std::map<std::string, std::string> manualProxyUsageStates() const override { return {}; }
    std::shared_ptr<appkit::TableRowView> tableViewRowViewForRow(appkit::TableView &, int) override { return nullptr; }
    std::shared_ptr<appkit::View> tableViewViewForTableColumn(appkit::TableView &, appkit::TableColumn *, int) override { return nullptr; }
};
