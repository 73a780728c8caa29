#pragma once
// The consoles and SFTP browsers of the connections pane: launching a console for a connection
// (the app lock's identity check, the host checks and the jump-host file),
// the bookkeeping of the pane's consoles until each finishes, and the embedded console pane with
// its tab strip (select, close, move, duplicate, reorder by dragging, detach into a window).
//
// The pane's state (console sets and maps, the tab view and its strip) stays on the pane; this
// object works on it. Main thread only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connections/QMSConnectionPaneServices.h"
#include "connections/QMSEmbeddedConsoleTabViews.h"
#include "platform/appkit/DraggingSession.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/NotificationCenter.h"

class QMSConnectionViewController;
class QMSSFTPWindowController;
class QMSSSHConsoleWindow;

// An SFTP browser as the pane keeps it (its registries hold objects).
class QMSPaneSFTPBrowser : public appkit::Object {
public:
    explicit QMSPaneSFTPBrowser(std::shared_ptr<QMSSFTPWindowController> browser) : browser(std::move(browser)) {}
    std::shared_ptr<QMSSFTPWindowController> browser;
};

namespace appkit {
class Button;
class MenuItem;
class TabViewItem;
}

class QMSConnectionPaneConsoles : public QMSConnectionConsoles,
                                  public QMSEmbeddedTabDropTarget,
                                  public appkit::DraggingSource,
                                  public std::enable_shared_from_this<QMSConnectionPaneConsoles> {
public:
    using TabPointer = std::shared_ptr<appkit::TabViewItem>;

    explicit QMSConnectionPaneConsoles(const std::shared_ptr<QMSConnectionViewController> &pane);
    // Every pane made from now on gets one in place of its stub.
    static void install();

    // ---- Launch (the reuse step and the tab are the pane's, shared with the local console)
    void openConsoleForConnection(const QMSConnection::Pointer &connection, bool embedded) override;
    void openConsoleForConnection(const QMSConnection::Pointer &connection, bool embedded, const TabPointer &afterTab,
                                  bool authorized = false);
    // The ConsoleConfiguration of connection, or the message of the check that refused it.
    foundation::Expected<foundation::Dictionary> consoleConfigurationForConnection(const QMSConnection::Pointer &connection);
    // The console's end, as the pane hands it on: it leaves the pane's lists and its tab.
    void consoleWindowDidFinish(const foundation::Notification &note) override;
    // Starts a console (open, or openEmbedded inside its tab); tests record instead.
    std::function<void(QMSSSHConsoleWindow &console, bool embedded)> consoleStarter;

    // ---- The consoles and SFTP browsers (QMSConnectionConsoles)
    int embeddedConsoleTabCount() const override;
    bool embeddedConsolePaneHidden() const override;
    std::shared_ptr<appkit::Object> makeConsole(const foundation::Dictionary &configuration, bool embedded,
                                                const std::shared_ptr<appkit::Screen> &screen) override;
    void openConsole(appkit::Object &console, bool embedded) override;
    std::shared_ptr<appkit::View> consoleTerminalView(appkit::Object &console) override;
    void focusEmbeddedConsole(appkit::Object &console) override;
    std::shared_ptr<appkit::Window> consoleWindow(const appkit::Object &console) const override;
    void closeConsoleWindow(appkit::Object &console) override;
    void closeEmbeddedConsole(appkit::Object &console) override;
    bool isLocalConsole(const appkit::Object &console) const override;
    void updateLocalizedLocalConsoleTitle(appkit::Object &console, const std::string &title) override;
    QMSConnection::Pointer sftpConnection(const appkit::Object &browser) const override;
    bool isEmbeddedSFTP(const appkit::Object &browser) const override;
    std::shared_ptr<appkit::Window> sftpWindow(const appkit::Object &browser) const override;
    void closeSFTPEmbedded(appkit::Object &browser) override;
    void closeSFTPWindow(appkit::Object &browser) override;
    std::shared_ptr<appkit::Object> makeEmbeddedSFTP(const QMSConnection::Pointer &connection) override;
    std::shared_ptr<appkit::View> sftpEmbeddedView(appkit::Object &browser) override;
    void showSFTPWindow(appkit::Object &browser) override;
    void consoleDuplicateRequested(const void *console) override;

    // ---- Embedded console pane
    void showEmbeddedConsolePane() override;
    void refreshEmbeddedConsoleTabStrip() override;
    void selectEmbeddedConsoleTab(appkit::Object *sender);
    void closeEmbeddedConsoleTab(appkit::Object *sender);
    void moveEmbeddedConsoleSelection(appkit::Object *sender);
    void showConnectionDetailsFromConsole(appkit::Object *sender);
    std::shared_ptr<appkit::Menu> contextMenuForEmbeddedConsoleTab(const TabPointer &tab, int index);
    void duplicateConsoleFromMenu(appkit::Object *sender);
    void duplicateConsole(const std::shared_ptr<appkit::Object> &console);
    void closeEmbeddedConsoleTabsFromMenu(appkit::Object *sender);
    void tabViewDidSelect(appkit::TabViewItem &item);
    // A tab's title width: the label in the 12-point system font plus 44, within 96..190.
    static double tabWidthForLabel(const std::string &label);

    // ---- Tab drags
    void dragEmbeddedTab(appkit::Object *sender);
    bool canReorderEmbeddedTab(appkit::DraggingInfo &info) const;
    int embeddedTabInsertionIndex(appkit::DraggingInfo &info) const;
    unsigned draggingEntered(appkit::DraggingInfo &info) override;
    unsigned draggingUpdated(appkit::DraggingInfo &info) override;
    bool prepareForDragOperation(appkit::DraggingInfo &info) override;
    bool performDragOperation(appkit::DraggingInfo &info) override;
    unsigned sourceOperationMask(appkit::DraggingSession &session) override;
    void draggingSessionEnded(appkit::DraggingSession &session, appkit::Point screenPoint, unsigned operation) override;
    void detachEmbeddedTabAtIndex(int index, appkit::Point screenPoint);

private:
    std::shared_ptr<QMSConnectionViewController> pane() const { return pane_.lock(); }
    void buildEmbeddedConsolePane(QMSConnectionViewController &pane);
    void closeTabObject(const std::shared_ptr<appkit::Object> &object);

    std::weak_ptr<QMSConnectionViewController> pane_;
    // Bumped by each selection: a deferred focus acts only for the latest.
    unsigned long selectionGeneration_ = 0;
};

// Installs QMSConnectionPaneConsoles on every connections pane made from now on.
void QMSInstallConnectionPaneConsoles();
