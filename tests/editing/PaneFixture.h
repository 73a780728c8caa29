#pragma once
// The connections pane with its installed editors over a fresh connections file, shown in a key
// window that is also its main window. Sheets stay up until a test answers them; toggles and
// console requests are recorded instead of reaching a status-menu controller or a console.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "EditorFixture.h"
#include "editing/QMSConnectionEditors.h"
#include "editing/QMSQuickForwardSheet.h"
#include "platform/appkit/Application.h"
#include "platform/foundation/UserDefaults.h"
#include "shell/QMSConfirmationDialogs.h"
#include "shell/QMSToast.h"
#include "support/AppKitDriver.h"

namespace editortest {

// The pane with the connect toggle recorded (the status-menu controller's part).
class RecordingPane : public QMSConnectionViewController {
public:
    void toggleConnection(appkit::Object *sender) override {
        if (auto *item = dynamic_cast<appkit::MenuItem *>(sender))
            if (auto *held = std::any_cast<QMSConnection::Pointer>(&item->representedObject())) toggled.push_back(*held);
    }
    std::vector<QMSConnection::Pointer> toggled;
};

class ConsolesDouble : public QMSNoConnectionConsoles {
public:
    void openConsoleForConnection(const QMSConnection::Pointer &connection, bool embedded) override {
        opened.push_back({connection, embedded});
    }
    std::vector<std::pair<QMSConnection::Pointer, bool>> opened;
};

// A pane of type Pane with the installed editors over root, shown in window (its main window).
template <class Pane = QMSConnectionViewController>
std::shared_ptr<Pane> showPaneWithEditors(const QMSConnections::Pointer &root, const std::shared_ptr<QMSConnectionPaneOwner> &owner,
                                          const std::shared_ptr<appkit::Window> &window) {
    QMSConnectionEditors::install();
    auto pane = QMSConnectionViewController::make<Pane>();
    pane->setRootContents(root);
    pane->setPrefsController(owner);
    pane->setPrefsWindow(window);
    window->setContentView(pane->view());
    window->makeKeyAndOrderFront();
    QMSConnectionViewController::setConnectionEditingFactory(nullptr);
    return pane;
}

// Opens the quick-forward sheet of type on host from the host's context item, and waits until it
// shows on window; nullptr when it does not.
inline std::shared_ptr<QMSQuickForwardSheet> openQuickForwardSheet(QMSConnectionEditors &editors, QMSConnectionViewController &pane,
                                                                  const std::shared_ptr<appkit::Window> &window,
                                                                  const QMSConnection::Pointer &host, ConnectionType type) {
    auto item = appkit::MenuItem::make("Add Forward");
    item->setTag(type);
    item->setRepresentedObject(host);
    editors.contextQuickAddForward(item.get());
    auto sheet = std::dynamic_pointer_cast<QMSQuickForwardSheet>(pane.activeQuickForwardSheet);
    if (!sheet || !foundation::RunLoop::main().runUntil([&] { return window->attachedSheet() == sheet->window(); }, 10)) return nullptr;
    return sheet;
}

class PaneFixture : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(foundation::paths::createDirectories(foundation::paths::preferences()).ok());
        std::remove(QMSConnections::connectionsFilePath().c_str());
        // Every pane starts as on a first launch: what an earlier one left in the settings
        // (groups and folders it collapsed, the last selection) would change what this one shows.
        auto &defaults = foundation::UserDefaults::standard();
        for (const auto &key : defaults.persistentDomain().keys()) defaults.remove(key);
        scope.responder->deferKind(appkit::ModalKind::Sheet);
        root = QMSConnections::init();
        ASSERT_TRUE(root->loadConnections());
        window = appkit::Window::make({0, 0, 1000, 640});
        pane = showPaneWithEditors<RecordingPane>(root, owner, window);
        pane->consoles = consoles;
        editors = std::dynamic_pointer_cast<QMSConnectionEditors>(pane->editing);
        ASSERT_TRUE(editors);
    }
    void TearDown() override {
        if (window->attachedSheet()) window->endSheet(window->attachedSheet(), appkit::Response::Cancel);
        editors->cancelActiveEditor();
        restoreSaving();
        pane.reset();
        window.reset();
    }

    // A stored record of type named name with settings (its UUID given or new).
    QMSConnection::Pointer add(const std::string &name, ConnectionType type, foundation::Dictionary settings = {}) {
        settings.set("name", name);
        if (!root->indexForConnectionTypeContainer(type)) root->addContainerForConnectionType(type);
        auto record = QMSConnection::initWithName(name, type, settings);
        root->addRootConnection(record);
        pane->reloadConnectionListPreservingSelection();
        return record;
    }
    std::vector<std::string> namesOfType(ConnectionType type) const {
        std::vector<std::string> names;
        if (auto container = root->getContainerForConnectionType(type))
            for (auto &child : container->children()) names.push_back(child->name());
        return names;
    }
    // The names of type in the connections file on disk.
    std::vector<std::string> storedNamesOfType(ConnectionType type) const {
        auto reread = QMSConnections::init();
        EXPECT_TRUE(reread->loadConnections());
        std::vector<std::string> names;
        if (auto container = reread->getContainerForConnectionType(type))
            for (auto &child : container->children()) names.push_back(child->name());
        return names;
    }
    // The text of the toast shown on the window ("" when none).
    std::string toastText() const { return editortest::toastText(*window); }
    void clearToast() {
        if (auto toast = QMSCurrentToast(*window->contentView())) toast->removeFromSuperview();
    }
    // The confirmation sheet on the main window, or nullptr.
    std::shared_ptr<QMSConfirmationSheet> confirmSheet() const {
        return std::dynamic_pointer_cast<QMSConfirmationSheet>(pane->confirmSheet);
    }
    // Saving fails from now on: a file stands where the preferences folder was (a read-only
    // folder does not stop a test that runs as root).
    void makeSavingFail() {
        const std::string folder = foundation::paths::preferences();
        ASSERT_EQ(::rename(folder.c_str(), (folder + ".away").c_str()), 0);
        std::ofstream(folder) << "not a folder";
        savingBroken = true;
    }
    void restoreSaving() {
        if (!savingBroken) return;
        const std::string folder = foundation::paths::preferences();
        std::remove(folder.c_str());
        ::rename((folder + ".away").c_str(), folder.c_str());
        savingBroken = false;
    }

    appkit_test::AppKitScope scope;
    std::shared_ptr<OwnerDouble> owner = std::make_shared<OwnerDouble>();
    std::shared_ptr<ConsolesDouble> consoles = std::make_shared<ConsolesDouble>();
    QMSConnections::Pointer root;
    std::shared_ptr<RecordingPane> pane;
    std::shared_ptr<QMSConnectionEditors> editors;
    std::shared_ptr<appkit::Window> window;
    bool savingBroken = false;
};

}  // namespace editortest
