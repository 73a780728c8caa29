#pragma once
// The connections pane as the sharing operations see it, over a plain connection tree.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "model/QMSConnections.h"
#include "platform/appkit/Window.h"
#include "sharing/QMSShareActions.h"

namespace sharingtest {

// The pane as the sharing operations see it, over a plain tree: list folders are records of type
// 100 with a "folderID", assigned to items by the test.
class TreePane : public QMSSharePaneAccess {
public:
    std::optional<std::string> appLanguage;
    std::shared_ptr<appkit::Window> window;
    std::optional<std::string> appLanguageSetting() const override { return appLanguage; }
    std::shared_ptr<appkit::Window> paneWindow() const override { return window; }
    QMSConnections::Pointer root = QMSConnections::init();
    std::map<const QMSConnection *, QMSConnection::Pointer> folderOf;

    QMSConnection::Pointer rootContents() const override { return root; }
    QMSConnection::Pointer displayParentForListItem(const QMSConnection::Pointer &item) const override {
        auto it = folderOf.find(item.get());
        return it != folderOf.end() ? it->second : item->parent();
    }
    bool isUserFolder(const QMSConnection::Pointer &item) const override {
        const foundation::Dictionary config = item->connectionConfig();
        const std::string *folderID = config["folderID"].asString();
        if (item->type() != ConnectionTypeContainer || !folderID) return false;
        bool system = *folderID == "system-ssh-hosts" || folderID->starts_with("system-ssh-file:") ||
                      config["systemSSHSourceFile"].isString();
        return !system;
    }
};

}  // namespace sharingtest
