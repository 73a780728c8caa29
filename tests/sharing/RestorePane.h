/*
 * Stands in for the connections pane in restore tests, so that a restore can run against a real
 * connection tree without the pane's own list code. A restored record goes into the tree and is
 * then saved, and the outcome is kept for the caller to ask about afterwards. Section lists exist
 * just for the types a test has entered, and new records of those types are added there too. Flags
 * set by the test decide whether writes and layout saves succeed, while the remaining calls are
 * recorded for checking.
 */
#pragma once
// The connections pane as restoring sees it, over a plain connection tree.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/QMSConnections.h"
#include "platform/appkit/View.h"
#include "platform/appkit/Window.h"
#include "sharing/QMSShareRestoreActions.h"

namespace restoretest {

using foundation::Dictionary;
using foundation::Value;

// The pane over a plain tree: records are added and saved as the add-and-edit road does; the
// section lists are the containers' children unless the test sets them.
class RestorePane : public QMSShareRestorePane {
public:
    QMSConnections::Pointer root = QMSConnections::init();
    std::shared_ptr<appkit::Window> window = [] {
        auto made = appkit::Window::make({0, 0, 600, 400});
        made->setContentView(appkit::View::make({0, 0, 600, 400}));
        made->orderFront();
        return made;
    }();
    // Having a key is what makes a section present: an empty vector is a present section with no
    // children, a missing key gives null from both lookups.
    std::map<long, std::vector<QMSConnection::Pointer>> lists;
    std::map<std::string, QMSConnection::Pointer> folders;
    bool writeSucceeded = false;
    bool failWrites = false;
    bool layoutSaves = true;
    int reloads = 0;
    std::vector<std::string> selectedProxies;
    std::vector<std::pair<long, QMSConnection::Pointer>> revealed;

    QMSConnections::Pointer rootContents() const override { return root; }
    QMSConnection::Pointer finishAddEditConnection(int response, ConnectionType type, const std::string &,
                                                   const Dictionary &config) override {
        // Any other response adds nothing and leaves writeSucceeded as the previous call set it.
        if (response != 1) return nullptr;
        auto record = QMSConnection::initWithName(config.string("name"), type, config);
        if (!root->getContainerForConnectionType(type)) root->addContainerForConnectionType(type);
        root->addRootConnection(record);
        // With failWrites set the save is not even tried, yet the record stays in the tree and is
        // still returned, so a non-null result does not prove a write.
        writeSucceeded = !failWrites && root->saveConnections();
        if (auto found = lists.find(type); found != lists.end()) found->second.push_back(record);
        return record;
    }
    bool lastConnectionWriteSucceeded() const override { return writeSucceeded; }
    QMSConnection::Pointer listSectionForType(long type) const override {
        // Can still be null for a listed type while the tree has no container for it.
        return lists.count(type) ? root->getContainerForConnectionType(ConnectionType(type)) : nullptr;
    }
    std::vector<QMSConnection::Pointer> *listChildrenForType(long type) override {
        auto found = lists.find(type);
        // Points at the map's own vector, so the caller's edits show up in lists; it stays valid
        // until that entry is erased.
        return found != lists.end() ? &found->second : nullptr;
    }
    void registerListFolder(const std::string &id, const QMSConnection::Pointer &folder) override { folders[id] = folder; }
    bool isUserFolder(const QMSConnection::Pointer &item) const override {
        return item->type() == ConnectionTypeContainer && item->connectionConfig()["folderID"].isString();
    }
    bool saveFolderLayoutForSection(const QMSConnection::Pointer &, const std::optional<Value> &) override {
        return layoutSaves;
    }
    void reloadConnectionListPreservingSelection() override { ++reloads; }
    void revealFolder(long type, const QMSConnection::Pointer &folder) override { revealed.emplace_back(type, folder); }
    void selectManualProxy(const std::string &id) override { selectedProxies.push_back(id); }
    std::shared_ptr<appkit::Window> paneWindow() const override { return window; }

    std::vector<std::string> namesOfType(ConnectionType type) const {
        std::vector<std::string> names;
        // Takes direct children only, so names nested inside folders are left out; no container
        // gives an empty result.
        if (auto container = root->getContainerForConnectionType(type))
            for (const auto &child : container->children()) names.push_back(child->name());
        return names;
    }
};

}  // namespace restoretest
