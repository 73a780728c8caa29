#pragma once
// The services the connections pane uses from the windows built above it (the editors, the
// consoles and SFTP browsers, sharing). They are declared here, where the pane can see them, and
// installed by those windows when the pane is built; until then the stubs below answer "none".
//
// Main thread only.

#include <memory>
#include <optional>
#include <string>

#include "model/QMSConnection.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/appkit/Object.h"

namespace appkit {
class Menu;
class Screen;
class View;
class Window;
}

// The one editing interface of the pane: the detail editors (connection, inline host, quick
// forward), the host test and the ssh_config scan. Every caller of the editors goes through it.
class QMSConnectionEditing {
public:
    virtual ~QMSConnectionEditing() = default;
    // An editor occupies the detail pane.
    virtual bool isDetailEditorActive() const = 0;
    // Selecting item must first ask to discard the open editor's unsaved changes.
    virtual bool shouldConfirmEditorSwitchToConnection(const QMSConnection::Pointer &item) const = 0;
    // Asks; when the user agrees, the editor closes and item is selected.
    virtual void confirmEditorSwitchToConnection(const QMSConnection::Pointer &item) = 0;
    // Makes the editor controllers once the pane's view has loaded.
    virtual void setupConnectionWindowControllers() = 0;
    // The connection editor, the inline host editor and the quick-forward sheet, or nullptr.
    virtual std::shared_ptr<appkit::Object> connectionEditorController() const = 0;
    virtual std::shared_ptr<appkit::Object> hostEditorController() const = 0;
    virtual std::shared_ptr<appkit::Object> quickForwardController() const = 0;
    // Stores value under key in the open connection editor's settings (nothing without one).
    virtual void setEditorConfigValue(const std::string &key, const foundation::Value &value) = 0;
    // Ends a running host test.
    virtual void stopHostTest() = 0;
    // The ssh_config scan: rescan, ask for folder access, stop watching the files.
    virtual void refreshSystemSSHHosts() = 0;
    virtual void grantSystemSSHAccess() = 0;
    virtual void stopSystemSSHFileEvents() = 0;
    // The application became active while the pane shows.
    virtual void applicationDidBecomeActive() = 0;
    // The detail pane of an ssh_config host; false when the editors have none (the pane then
    // shows the host details).
    virtual bool showSystemSSHHostDetails(const QMSConnection::Pointer & /*host*/) { return false; }
    // "Copy as Host Preset" of an ssh_config host's context menu (represented object the host).
    virtual void copySystemSSHHostAsPreset(appkit::Object *) {}
    // Actions of the detail panes' "Edit..." buttons and Actions menus (the sender a button or a
    // menu item); nothing until the editors take them over.
    virtual void editSelectedConnection(appkit::Object *) {}
    virtual void duplicateConnection(appkit::Object *) {}
    virtual void minusClicked(appkit::Object *) {}
    virtual void resetHostTrust(appkit::Object *) {}
    // The add menu's items, a section list's double click (the sender the outline view) and the
    // rows' context actions (the sender a menu item whose represented object is the row's item).
    virtual void addLocalForward(appkit::Object *) {}
    virtual void addRemoteForward(appkit::Object *) {}
    virtual void addLocalProxy(appkit::Object *) {}
    virtual void addHost(appkit::Object *) {}
    virtual void addManagedConnection(appkit::Object *) {}
    virtual void doubleClickRow(appkit::Object *) {}
    virtual void contextEditConnection(appkit::Object *) {}
    virtual void contextDuplicateConnection(appkit::Object *) {}
    virtual void contextDeleteConnection(appkit::Object *) {}
    virtual void contextQuickAddForward(appkit::Object *) {}
    // The host context menu's "Test Connection" (represented object the host preset): starts its
    // host test, or stops it while it runs.
    virtual void contextTestHostConnection(appkit::Object *) {}
    // The interface language changed: the editors show their texts in the new language.
    virtual void refreshLocalizedContent() {}
    // Closes the loaded windows of the editor controllers and makes them again, so the next edit
    // loads them afresh.
    virtual void resetConnectionWindowControllers() {}
    // Stores config for the record named oldName of type (response 1: save; 0: nothing) and
    // saves the connections; the new record, or nullptr.
    virtual QMSConnection::Pointer finishAddEditConnection(int /*response*/, ConnectionType /*type*/, const std::string & /*oldName*/,
                                                          const foundation::Dictionary & /*config*/) {
        return nullptr;
    }
    // The open connection editor: re-applies its texts, rebuilds its host picker, or is cancelled
    // without saving.
    virtual void refreshActiveEditorLocalizedContent() {}
    virtual void refreshActiveEditorHostPicker() {}
    virtual void cancelActiveEditor() {}
    // The inline host editor: its current values, closing it, and showing it for host (nullptr: a
    // new one) filled from draft.
    virtual foundation::Dictionary currentHostEditorValues() const { return {}; }
    virtual void endHostEditor() {}
    virtual void presentHostEditorForHost(const QMSConnection::Pointer & /*host*/, const std::optional<foundation::Dictionary> & /*draft*/,
                                          const std::optional<std::string> & /*error*/) {}
};

// The consoles and SFTP browsers of the pane.
class QMSConnectionConsoles {
public:
    virtual ~QMSConnectionConsoles() = default;
    // Tabs of the embedded console pane, and whether that pane is hidden.
    virtual int embeddedConsoleTabCount() const = 0;
    virtual bool embeddedConsolePaneHidden() const = 0;
    // Shows the embedded console pane in the detail area (made on first use).
    virtual void showEmbeddedConsolePane() {}
    // Opens a console on connection (a host preset), in the detail area or in its own window.
    virtual void openConsoleForConnection(const QMSConnection::Pointer & /*connection*/, bool /*embedded*/) {}
    // A console of the pane's registries (in its own window or embedded): closes its window, ends
    // the embedded one, answers whether it is the local shell console, retitles a local console.
    virtual void closeConsoleWindow(appkit::Object & /*console*/) {}
    virtual void closeEmbeddedConsole(appkit::Object & /*console*/) {}
    virtual bool isLocalConsole(const appkit::Object & /*console*/) const { return false; }
    virtual void updateLocalizedLocalConsoleTitle(appkit::Object & /*console*/, const std::string & /*title*/) {}
    // A new console from a console configuration ("local", "title", "consoleAppearance"), for a
    // tab or its own window (centred on screen when given); nullptr: none can be made. Nothing
    // starts until it is opened (embedded: inside its tab).
    virtual std::shared_ptr<appkit::Object> makeConsole(const foundation::Dictionary & /*configuration*/, bool /*embedded*/,
                                                        const std::shared_ptr<appkit::Screen> & /*screen*/) {
        return nullptr;
    }
    virtual void openConsole(appkit::Object & /*console*/, bool /*embedded*/) {}
    // The view a console's tab shows, giving it the keyboard focus, and its own window (nullptr
    // while it has none).
    virtual std::shared_ptr<appkit::View> consoleTerminalView(appkit::Object & /*console*/) { return nullptr; }
    virtual void focusEmbeddedConsole(appkit::Object & /*console*/) {}
    virtual std::shared_ptr<appkit::Window> consoleWindow(const appkit::Object & /*console*/) const { return nullptr; }
    // The console ended (the finish notification, object the console): it leaves the registries.
    virtual void consoleWindowDidFinish(const foundation::Notification & /*note*/) {}
    // An SFTP browser of the pane: the connection it browses, whether it is shown as a tab, its
    // own window once detached (nullptr before), ending an embedded one (its SFTP client closes,
    // pending transfers fail; the pane drops its tab) and closing a detached one's window.
    virtual QMSConnection::Pointer sftpConnection(const appkit::Object & /*browser*/) const { return nullptr; }
    virtual bool isEmbeddedSFTP(const appkit::Object & /*browser*/) const { return false; }
    virtual std::shared_ptr<appkit::Window> sftpWindow(const appkit::Object & /*browser*/) const { return nullptr; }
    virtual void closeSFTPEmbedded(appkit::Object & /*browser*/) {}
    virtual void closeSFTPWindow(appkit::Object & /*browser*/) {}
    // A new SFTP browser for connection shown embedded (nullptr: none can be made), its embedded
    // view, and bringing forward the window of a detached one.
    virtual std::shared_ptr<appkit::Object> makeEmbeddedSFTP(const QMSConnection::Pointer & /*connection*/) { return nullptr; }
    virtual std::shared_ptr<appkit::View> sftpEmbeddedView(appkit::Object & /*browser*/) { return nullptr; }
    virtual void showSFTPWindow(appkit::Object & /*browser*/) {}
    // Rebuilds the embedded console pane's tab strip from its tabs.
    virtual void refreshEmbeddedConsoleTabStrip() {}
    // A console asked for a duplicate of itself (the notification's object): a tab's duplicate
    // opens right after it (a local console's through openLocalConsoleEmbedded); a console with
    // its own window brings that window forward instead.
    virtual void consoleDuplicateRequested(const void *console) = 0;
};

// The share dialog and its background work.
class QMSConnectionSharing {
public:
    virtual ~QMSConnectionSharing() = default;
    // Stops a running share generation and drops its result.
    virtual void cancelShareWork() = 0;
    // Appends "Generate Share QR Code" for item (a connection or an ssh_config host) to a context menu.
    virtual void addShareActionsForConnection(const QMSConnection::Pointer &item, appkit::Menu &menu, bool enabled) = 0;
};

// Stand-ins until the windows above install theirs: no editor, no console, no share work.
class QMSNoConnectionEditing : public QMSConnectionEditing {
public:
    bool isDetailEditorActive() const override { return false; }
    bool shouldConfirmEditorSwitchToConnection(const QMSConnection::Pointer &) const override { return false; }
    void confirmEditorSwitchToConnection(const QMSConnection::Pointer &) override {}
    void setupConnectionWindowControllers() override {}
    std::shared_ptr<appkit::Object> connectionEditorController() const override { return nullptr; }
    std::shared_ptr<appkit::Object> hostEditorController() const override { return nullptr; }
    std::shared_ptr<appkit::Object> quickForwardController() const override { return nullptr; }
    void setEditorConfigValue(const std::string &, const foundation::Value &) override {}
    void stopHostTest() override {}
    void refreshSystemSSHHosts() override {}
    void grantSystemSSHAccess() override {}
    void stopSystemSSHFileEvents() override {}
    void applicationDidBecomeActive() override {}
};

class QMSNoConnectionConsoles : public QMSConnectionConsoles {
public:
    int embeddedConsoleTabCount() const override { return 0; }
    bool embeddedConsolePaneHidden() const override { return true; }
    void consoleDuplicateRequested(const void *) override {}
};

class QMSNoConnectionSharing : public QMSConnectionSharing {
public:
    void cancelShareWork() override {}
    void addShareActionsForConnection(const QMSConnection::Pointer &, appkit::Menu &, bool) override {}
};
