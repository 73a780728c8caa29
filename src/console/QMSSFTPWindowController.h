#pragma once
// The SFTP browser of one connection: the local file system on the left, the remote one on the
// right, a bar of transfer and file actions under them and the transfers table at the bottom.
// It runs its own QMSSFTPClient (an SFTP-mode transport) and lives either as the root view of a
// tab of the console pane (embedded) or in a window of its own; a tab becomes a window once, by
// detaching.
//
// Everything runs on the main thread. The client's handlers and every completion hold the
// controller weakly and do nothing once it is gone or closed. Visible texts are looked up by
// their English key when shown; fixed-text controls carry the key as identifier, so a language
// change re-applies them by walking the view tree.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "console/QMSSFTPClient.h"
#include "console/QMSSFTPViews.h"
#include "model/QMSConnection.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/FilePromise.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/ValueControls.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/NotificationCenter.h"

// The server a browser of connection talks to, as "user@host:port" ("host:port" without a user,
// an IPv6 address in brackets, port 22 when none is set): what tells two browsers of equally
// named hosts apart.
std::string QMSSFTPServerText(const QMSConnection::Pointer &connection);

class QMSSFTPWindowController : public appkit::WindowDelegate,
                                public appkit::TableViewDataSource,
                                public appkit::TableViewDelegate,
                                public appkit::MenuDelegate,
                                public appkit::FilePromiseProviderDelegate,
                                public std::enable_shared_from_this<QMSSFTPWindowController> {
public:
    using Pointer = std::shared_ptr<QMSSFTPWindowController>;
    using PromiseCompletion = appkit::FilePromiseProviderDelegate::WriteCompletion;
    using ActionMethod = void (QMSSFTPWindowController::*)(appkit::Object *sender);

    // A browser for connection, built, listing the local home folder and connecting. Its window
    // is made hidden; an embedded browser's root view is embeddedView.
    static Pointer initWithConnection(const QMSConnection::Pointer &connection, bool embedded = false);
    ~QMSSFTPWindowController() override;

    // ---- Window, status and host keys ---------------------------------------------------------

    // The host-key question for a transport error of code 4 (unknown) or 5 (changed).
    void confirmSFTPHostKey(const foundation::Error &error);
    // Status line: the error's description (else "SFTP operation failed."), with a beep.
    void showError(const foundation::Error &error);
    // Status line: the localised key, re-localised after a language change.
    void setLocalizedStatus(const std::string &key);
    // An operation of the session ended well: an error still in the status line gives way to
    // "Connected".
    void operationSucceeded();
    void setRemoteLoading(bool loading);
    // Hides or shows the transfers area (the toggle's action).
    void toggleTransfers(appkit::Object *sender = nullptr);
    void updateTransfersToggle();
    // Re-localises view and its descendants (buttons and labels by their identifiers).
    void refreshLocalizedViewsInView(appkit::View &view);
    void languageDidChange();
    // Shows the browser's own window (centred the first time), key and in front.
    void showWindow();
    // Ends the browser once: closes the client and fails the waiting file promises.
    void closeEmbedded();
    // Moves the root view into the browser's own window with screenPoint 160 points from its left
    // edge and 28 below its top, kept on the screen under the point. Only when embedded and open.
    void detachEmbeddedAtPoint(appkit::Point screenPoint);
    // Rebuilds a path bar's segments for the side's current path.
    void updatePathBarForLocal(bool local);
    // Widens the columns of the transfers table that are narrower than their title or one of
    // their texts (a file name, a direction, a status or error): they are made with widths for
    // short English texts.
    void fitTransferColumnsToTheirTexts();
    void openPathComponent(appkit::Object *sender);
    void copyCurrentPath(appkit::Object *sender);
    // The window that shows the browser now: the root view's window when embedded.
    std::shared_ptr<appkit::Window> presentingWindow() const;
    // The root view (embeddedView, else the window's content view).
    std::shared_ptr<appkit::View> rootView() const;

    // appkit::WindowDelegate
    void windowWillClose(appkit::Window &window) override;

    // ---- Browsing ---------------------------------------------------------------------------

    void refreshLocal();
    void navigateLocal(const std::string &path, bool record);
    void navigateRemote(const std::string &path, bool record);
    void refreshRemote();
    void refreshLocalAction(appkit::Object *sender);
    void refreshRemoteAction(appkit::Object *sender);
    void localUp(appkit::Object *sender);
    void remoteUp(appkit::Object *sender);
    void localBack(appkit::Object *sender);
    void remoteBack(appkit::Object *sender);
    void localForward(appkit::Object *sender);
    void remoteForward(appkit::Object *sender);
    void openSelectedLocal(appkit::Object *sender);
    void openSelectedRemote(appkit::Object *sender);
    // The local table's selected item (empty without a valid selection).
    std::optional<std::string> selectedLocalPath() const;
    int selectedRemoteRow() const;
    std::optional<QMSSFTPFile> selectedRemoteFile() const;
    void copyPathString(const std::string &text);
    void copySelectedLocalPath(appkit::Object *sender);
    void copySelectedRemotePath(appkit::Object *sender);
    void revealLocal(appkit::Object *sender);
    std::shared_ptr<appkit::Image> iconForTableView(appkit::TableView &table, int row);
    // The text of a table cell (empty when the row or column is unknown).
    std::string objectValueFor(appkit::TableView &table, const std::string &column, int row);

    // appkit::MenuDelegate
    void menuNeedsUpdate(appkit::Menu &menu) override;
    // appkit::TableViewDataSource and TableViewDelegate
    int numberOfRows(appkit::TableView &table) override;
    foundation::Value objectValue(appkit::TableView &table, appkit::TableColumn *column, int row) override;
    std::shared_ptr<appkit::View> viewFor(appkit::TableView &table, appkit::TableColumn *column, int row) override;
    std::optional<appkit::PasteboardItem> pasteboardWriterForRow(appkit::TableView &table, int row) override;
    unsigned validateDrop(appkit::TableView &table, appkit::DraggingInfo &info, int row, appkit::DropOperation op) override;
    bool acceptDrop(appkit::TableView &table, appkit::DraggingInfo &info, int row, appkit::DropOperation op) override;

    // ---- Transfers and file operations --------------------------------------------------------

    // After every change of the client's tasks: reloads the table, refreshes the side a
    // completed transfer wrote to (the remote side once per change) and ends file promises.
    void refreshTransfers();
    void enqueueUploadURL(const std::string &fileURL, const std::string &remoteDirectory);
    void uploadSelected(appkit::Object *sender);
    void downloadSelected(appkit::Object *sender);
    void cancelTransfer(appkit::Object *sender);
    void removePending(appkit::Object *sender);
    void clearCompleted(appkit::Object *sender);
    // An application-modal question with a text field; the text for "Save", else nullopt.
    std::optional<std::string> askForText(const std::string &message, const std::string &initial);
    void createLocalFolder(appkit::Object *sender);
    void renameLocal(appkit::Object *sender);
    void trashLocal(appkit::Object *sender);
    void showLocalProperties(appkit::Object *sender);
    void createRemoteFolder(appkit::Object *sender);
    void renameRemote(appkit::Object *sender);
    void deleteRemote(appkit::Object *sender);
    void chmodRemote(appkit::Object *sender);
    void showRemoteProperties(appkit::Object *sender);

    // appkit::FilePromiseProviderDelegate
    std::string fileNameForType(appkit::FilePromiseProvider &provider, const std::string &fileType) override;
    void writePromiseTo(appkit::FilePromiseProvider &provider, const std::string &path, PromiseCompletion completion) override;
    foundation::OperationQueue *operationQueueFor(appkit::FilePromiseProvider &) override { return &promiseQueue; }

    // ---- State (read by tests; written by the controller only) --------------------------------

    QMSConnection::Pointer connection;
    QMSSFTPClient::Pointer client;
    std::shared_ptr<appkit::Window> window;
    bool embedded = false;
    std::shared_ptr<appkit::View> embeddedView;
    bool closed = false;
    bool presentingHostKeyConfirmation = false;
    std::shared_ptr<appkit::TextField> statusField;
    std::optional<std::string> statusLocalizationKey;
    bool statusShowsError = false;
    bool transfersCollapsed = false;
    double expandedTransferHeight = 164;
    std::vector<std::shared_ptr<appkit::View>> transferAreaViews;
    std::vector<std::shared_ptr<appkit::LayoutConstraint>> transferAreaConstraints;
    std::shared_ptr<appkit::SplitView> fileSplitView, contentSplitView;
    std::shared_ptr<appkit::View> transferAreaView;
    std::shared_ptr<appkit::Button> transfersToggleButton;
    std::shared_ptr<QMSSFTPLoadingOverlayView> remoteLoadingOverlay;
    std::shared_ptr<appkit::ProgressIndicator> remoteLoadingIndicator;
    std::shared_ptr<appkit::ScrollView> localPathScroll, remotePathScroll;
    std::shared_ptr<QMSSFTPTableView> localTable, remoteTable, transferTable;
    std::shared_ptr<appkit::Menu> localContextMenu, remoteContextMenu;
    std::string localPath;
    std::string remotePath;
    // The folders whose entries the tables show (a listing of another folder starts at the top).
    std::string localListedFolder, remoteListedFolder;
    std::vector<std::string> localFiles;  // paths in display order
    std::vector<QMSSFTPFile> remoteFiles;
    std::vector<std::string> localHistory, remoteHistory;
    std::int64_t localHistoryIndex = 0, remoteHistoryIndex = 0;
    std::map<std::string, PromiseCompletion> filePromises;
    foundation::OperationQueue promiseQueue{"app.tallowgate.sftp-promises", 1};
    std::set<std::string> finishedTransferIDs;
    // Transfers whose partial file left on the server the status line has named.
    std::set<std::string> reportedLeftoverTransferIDs;
    // The running transfer last scrolled into view.
    std::string shownRunningTransferID;
    bool uploadBatchCancelled = false;

private:
    QMSSFTPWindowController() = default;
    void setUp(const QMSConnection::Pointer &connection, bool embedded);
    // The client told the session is ready (nullopt) or failed.
    void clientReady(const std::optional<foundation::Error> &error);
    // The session ended on its own while the browser was open.
    void clientEnded(const std::optional<foundation::Error> &error);
    // The host whose key a host-key error is about (a jump host from the tree or, for a host of the
    // ssh configuration, from its listing); nullptr when its jump host is not found.
    QMSConnection::Pointer hostKeyTrustTarget(const foundation::Error &error) const;
    void answerHostKey(bool trust, const foundation::Error &error, const QMSConnection::Pointer &target);

    // View building.
    appkit::Action action(const char *name, ActionMethod method);
    std::shared_ptr<appkit::Button> button(const std::string &key, const char *name, ActionMethod method);
    std::shared_ptr<appkit::Button> iconButton(const std::string &key, const std::string &symbol,
                                               const std::string &fallback, const char *name, ActionMethod method);
    std::shared_ptr<appkit::TextField> sectionLabel(const std::string &key);
    std::shared_ptr<QMSSFTPTableView> tableWithColumns(const std::vector<std::string> &keys);
    std::shared_ptr<appkit::View> scrollForTable(const std::shared_ptr<QMSSFTPTableView> &table);
    std::shared_ptr<appkit::View> pathBarForLocal(bool local);
    std::shared_ptr<appkit::StackView> row(std::vector<std::shared_ptr<appkit::View>> views);
    std::shared_ptr<appkit::View> filePane(bool local);
    std::shared_ptr<appkit::View> transfersArea();
    void buildWindow();
    void configureSplitViews();
    // A path's components as the path bar shows them ("/" first for an absolute path).
    static std::vector<std::string> pathComponents(const std::string &path);

    // Operations.
    void enqueueDownloadTo(const QMSSFTPFile &file, const std::string &folder);
    // A name the user typed: not empty, no "/", neither "." nor "..".
    static bool isAcceptableName(const std::string &name);
    // "%@\n%@\n%03lo" of path, size and mode in an application-modal alert titled name.
    void showProperties(const std::string &name, const std::string &path, std::uint64_t size, std::uint64_t mode);
    // Calls and forgets the promise completion waiting for a task, if any.
    void finishPromise(const std::string &taskID, const std::optional<foundation::Error> &error);

    std::optional<foundation::ObserverToken> languageObserver_;
    // Quitting closes the session (the program waits for every session to end before it exits).
    std::optional<foundation::ObserverToken> terminationObserver_;
    // The current session became ready; its end is then a lost session the status line shows
    // (a session that failed to start has shown its error already).
    bool sessionReady_ = false;
};
