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

// A stored proxy server and a rule of the proxy configuration, as tests write them.
inline foundation::Dictionary proxy(const std::string &id, const std::string &sourceUUID = {},
                                    const std::string &type = "SOCKS5") {
    using foundation::Value;
    foundation::Dictionary p{{"id", Value(id)},         {"name", Value(id + " server")}, {"type", Value(type)},
                             {"host", Value("127.0.0.1")}, {"port", Value(1080)},         {"authEnabled", Value(false)},
                             {"ready", Value(true)},       {"autoConnect", Value(false)}};
    if (!sourceUUID.empty()) p.set("sourceUUID", Value(sourceUUID));
    return p;
}

inline foundation::Dictionary rule(const std::string &id, const std::string &proxyID, foundation::Array fallbacks = {}) {
    using foundation::Array;
    using foundation::Value;
    foundation::Dictionary r{{"id", Value(id)},
                             {"name", Value(id)},
                             {"enabled", Value(true)},
                             {"action", Value("PROXY")},
                             {"proxyID", Value(proxyID)},
                             {"applications", Value(Array{Value("*")})},
                             {"targetHosts", Value(Array{Value("*.corp.example")})},
                             {"targetPorts", Value(Array{})}};
    if (!fallbacks.empty()) r.set("fallbackProxyIDs", Value(std::move(fallbacks)));
    return r;
}

}  // namespace sharingtest
