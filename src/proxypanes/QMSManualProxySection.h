#pragma once
// The Proxy Servers section of the connections pane: the user's own proxy servers grouped into
// proxy categories, built from the proxy configuration; the remembered collapsed categories and
// selection; usage states from the proxy service's flow monitor; the Start/Stop Transparent Proxy
// button; the context menus and their actions; and the categories' prompt, deletion and the
// moves of proxy servers between them. The pane forwards the section's operations here and hands
// in a host (QMSManualProxySectionHost) for everything of its own.
//
// Main thread only (observers called elsewhere re-send themselves to the main queue).

#include <memory>
#include <optional>
#include <string>

#include "proxypanes/QMSManualProxySectionHost.h"
#include "proxypanes/QMSProxyUsage.h"
#include "shell/QMSCategoryPrompt.h"
#include "shell/QMSProxyServersSection.h"

class QMSManualProxySection : public QMSProxyServersSection, public std::enable_shared_from_this<QMSManualProxySection> {
public:
    // The user-defaults keys of the collapsed categories and of the remembered selection.
    static constexpr const char *kCollapsedCategoriesKey = "QMSManualProxyCollapsedCategories";
    static constexpr const char *kLastSelectedNavigationItemKey = "QMSLastSelectedNavigationItem";
    // The tag of the category prompt's colour well and of the header's count label.
    static constexpr long kColorWellTag = QMSCategoryColorWellTag;
    static constexpr long kCountLabelTag = 94276;

    explicit QMSManualProxySection(std::shared_ptr<QMSManualProxySectionHost> host) : host_(std::move(host)) {}
    static std::shared_ptr<QMSManualProxySection> make(std::shared_ptr<QMSManualProxySectionHost> host) {
        return std::make_shared<QMSManualProxySection>(std::move(host));
    }
    const std::shared_ptr<QMSManualProxySectionHost> &host() const { return host_; }

    // --- The section interface
    void reloadManualProxySection() override;
    void updateManualProxyToggleButton() override;
    bool selectManualProxyWithID(const std::string &proxyID) override;
    void manualProxyConfigurationDidChange(const foundation::Notification &note) override;
    void manualProxyFlowDidChange(const foundation::Notification &note) override;
    void manualProxyServiceDidChange(const foundation::Notification &note) override;
    bool moveManualProxyWithID(const std::string &proxyID, const std::optional<std::string> &categoryID,
                               const std::optional<std::string> &beforeProxyID) override;
    std::map<std::string, int> manualProxyUsageStates() const override { return usageStates_; }
    std::shared_ptr<appkit::Menu> contextMenuForManualProxyAtRow(int row) override;

    // --- Actions
    void toggleTransparentProxy(appkit::Object *sender) override;
    void openManualProxy(appkit::Object *sender) override;
    void addManualProxyServer(appkit::Object *sender) override;
    void addManualProxyCategory(appkit::Object *sender) override;
    void addManualProxyRule(appkit::Object *sender) override;
    void addManualProxyRuleForSelectedServer(appkit::Object *sender) override;
    void testSelectedManualProxy(appkit::Object *sender) override;
    void toggleManualProxyTrafficPause(appkit::Object *sender) override;
    void editSelectedManualProxy(appkit::Object *sender) override;
    void duplicateSelectedManualProxy(appkit::Object *sender) override;
    void removeManualProxyFromMenu(appkit::Object *sender) override;
    void renameManualProxyCategory(appkit::Object *sender) override;
    void deleteManualProxyCategory(appkit::Object *sender) override;
    void showProxyRules(appkit::Object *sender) override;
    void addProxyRuleForSOCKSConnection(appkit::Object *sender) override;

    // --- Categories
    // New Category (nullopt or "") or Edit Category (an existing id; an unknown id does nothing).
    void promptForManualProxyCategoryWithID(const std::optional<std::string> &categoryID);
    // Writes the collapsed set to the user defaults.
    void storeCollapsedCategories();

private:
    // foundation::runOnMain for one of this section's methods, skipped once the section is gone.
    void runOnMainThread(void (QMSManualProxySection::*method)());
    // The usage refresh on the main thread.
    void refreshUsageStates();
    // The status label text of the selected proxy server.
    void updateStatusLabel(QMSManualProxySectionFields &fields);
    void applyHeaderTexts(QMSManualProxySectionFields &fields);
    void restoreSelection(QMSManualProxySectionFields &fields);
    // Opens the proxy server of the list's row (nothing for a category row or outside the list).
    void openRow(appkit::OutlineView &list, int row);
    // The proxy server of manualProxies with id, or nullptr.
    static const foundation::Dictionary *listedProxy(const QMSManualProxySectionFields &fields, const std::string &id);
    void finishCategoryPrompt(const std::optional<std::string> &categoryID, const std::string &name,
                              const std::optional<std::string> &color);
    void removeCategory(const std::string &categoryID);
    void showError(const std::string &message);

    std::shared_ptr<QMSManualProxySectionHost> host_;
    QMSProxyUsageStates usageStates_;
    // The collapsed set is read from the user defaults once, at the first rebuild.
    bool collapsedLoaded_ = false;
};

// The category id or proxy id a menu item (its represented object) or a control (its identifier)
// carries; "" when it carries none.
std::string QMSManualProxySenderID(appkit::Object *sender);
