#pragma once
// What the Proxy Servers section (QMSManualProxySection) asks of the connections pane it lives in:
// the pane's fields that hold the section's list, the selection and the detail area, the section
// header, the window, and the main window controller's proxy commands. The connections pane
// implements it; tests use a recording double.
//
// Main thread only.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/appkit/Button.h"
#include "platform/appkit/Event.h"
#include "platform/appkit/OutlineView.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Value.h"

// The pane's fields of the section, by reference: the section fills them and the pane's data
// source, drag handling and selection read them (one copy).
struct QMSManualProxySectionFields {
    // The section's list (nullptr until the pane built it).
    std::shared_ptr<appkit::OutlineView> table;
    // The user's own proxy servers in document order.
    std::vector<foundation::Dictionary> &manualProxies;
    std::vector<foundation::Dictionary> &manualProxyCategories;
    // Proxy id -> category id.
    foundation::Dictionary &manualProxyAssignments;
    // Rows: {"kind": "category", "category": {...}} or {"kind": "proxy", "proxy": {...}, "categoryID"?}.
    std::vector<std::shared_ptr<foundation::Dictionary>> &manualProxyRootItems;
    std::map<std::string, std::vector<std::shared_ptr<foundation::Dictionary>>> &manualProxyChildrenByCategoryID;
    std::set<std::string> &collapsedManualProxyCategoryIDs;
    std::optional<std::string> &selectedManualProxyID;
    // Made by the proxy details (may be gone).
    std::weak_ptr<appkit::TextField> &manualProxyStatusLabel;
    // The header's Start/Stop Transparent Proxy button (may be gone).
    std::weak_ptr<appkit::Button> &manualProxyToggleButton;
    bool &manualProxyTogglePending;
};

// The main window controller's proxy commands, which the section forwards.
class QMSManualProxyPrefsCommands {
public:
    virtual ~QMSManualProxyPrefsCommands() = default;
    virtual void beginAddingProxyServer() = 0;
    virtual void beginEditingProxyServerWithID(const std::string &proxyID) = 0;
    virtual void testProxyServerWithID(const std::string &proxyID) = 0;
    virtual void confirmRemovingProxyServerWithID(const std::string &proxyID) = 0;
    // The new proxy server's id, or nullopt when nothing was duplicated.
    virtual std::optional<std::string> duplicateProxyServerWithID(const std::string &proxyID) = 0;
    // Starts the stopped transparent proxy or stops the running one; completion runs once after.
    virtual void toggleTransparentProxyWithCompletion(std::function<void()> completion) = 0;
    virtual void beginAddingProxyRuleWithProxyID(const std::optional<std::string> &proxyID) = 0;
    virtual void beginAddingProxyRule() = 0;
    virtual void showProxyRulesView() = 0;
};

class QMSManualProxySectionHost : public QMSManualProxyPrefsCommands {
public:
    // The pane's fields; nullopt once the pane is gone.
    virtual std::optional<QMSManualProxySectionFields> manualProxySectionFields() = 0;
    virtual bool isDetailEditorActive() const = 0;
    // Whether a connection of the lists is selected.
    virtual bool hasSelectedConnection() const = 0;
    // Clears the connection selection (and with it selectedManualProxyID and the section's rows).
    virtual void clearConnectionSelection() = 0;
    // Opens the Proxy Servers section's list.
    virtual void expandProxyServersSection() = 0;
    virtual void showManualProxyDetails(const foundation::Dictionary &proxy) = 0;
    virtual void showEmptyConnectionDetails() = 0;
    // The section's list was rebuilt from the proxy configuration (manualProxies is current).
    virtual void manualProxiesDidReload() {}
    // Stores {kind, id} as the selection restored at the next start (nothing for an empty id).
    virtual void rememberNavigationSelectionKind(const std::string &kind, const std::string &identifier) = 0;
    // The section header's title button (its superview holds the count label), or nullptr.
    virtual std::shared_ptr<appkit::Button> proxyServersHeaderButton() = 0;
    // Gives a header button the pane's section-title colour.
    virtual void applyGroupTitleColor(appkit::Button &button) = 0;
    // The responder that receives the section's actions by name (the pane).
    virtual std::shared_ptr<appkit::Responder> actionTarget() = 0;
    // The category prompt's "Custom Color" box changed (enables its colour well, tag 94274).
    virtual void folderColorOptionChanged(appkit::Object *checkbox) = 0;
    // The window the category sheets are shown on, and the one that shows the pane's toasts.
    virtual std::shared_ptr<appkit::Window> sheetWindow() = 0;
    virtual std::shared_ptr<appkit::Window> toastWindow() = 0;
};
