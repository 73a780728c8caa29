#pragma once
// The proxy servers pane: the table of SSH-linked and the user's own proxy servers (in the
// connection list's order, then by category), its selection kept by proxy id, reordering by
// command and by drag and drop (saved as a presentation-only change), the editor panel's
// controls, and the strip that starts and stops the transparent proxy and installs its system
// extension, with the service's status line and toasts. Main thread only.
//
// The main window creates one controller (make), loads its view, places proxyStatusView and
// proxyControlsView in its routing header and calls reloadConfiguration when the pane shows.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/Button.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/ViewController.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Value.h"
#include "proxypanes/QMSProxyTableViews.h"
#include "proxypanes/QMSProxyTest.h"
#include "proxypanes/QMSProxyUsage.h"
#include "shell/QMSAnchoredPopUpButton.h"
#include "shell/QMSRevealableSecretField.h"
#include "shell/QMSToast.h"

// The drag type of the table's rows: the dragged display row (an integer).
inline constexpr const char *QMSProxyRowPasteboardType = "net.quillmoor.tallowgate.proxy-row";
// The second type of the same item: the dragged proxy's id, so that a drop after the rows moved
// (a reload during the drag) is refused instead of moving another proxy.
inline constexpr const char *QMSProxyRowIDPasteboardType = "net.quillmoor.tallowgate.proxy-row-id";
// The message shown when the system extension cannot be activated from where the application lies.
inline constexpr const char *QMSProxyMoveToApplicationsMessage = "Move Tallowgate to /Applications, then start the proxy again.";

class QMSProxyViewController : public appkit::ViewController,
                               public appkit::TableViewDataSource,
                               public appkit::TableViewDelegate {
public:
    using Completion = std::function<void()>;
    // The table's rows: the proxy dictionaries of the loaded document, in display order. Valid
    // until the document is reloaded.
    using DisplayList = std::vector<const foundation::Dictionary *>;

    static std::shared_ptr<QMSProxyViewController> make();
    QMSProxyViewController() = default;
    ~QMSProxyViewController() override;

    // ---- Entry points of the main window
    // Builds the pane, the editor panel and the controls strip, registers the observers and
    // loads the document.
    void loadView() override;
    void viewWillAppear() override;
    // The status line (placed in the routing header).
    std::shared_ptr<appkit::TextField> proxyStatusView();
    // Start, Stop and Initialize in one row (placed in the routing header).
    std::shared_ptr<appkit::StackView> proxyControlsView() const { return proxyControlsView_; }
    // Lets the proxy service derive the SSH-linked proxies, reloads the document and the table
    // and keeps the selection.
    void reloadConfiguration();
    // Stops the proxy when it runs, else starts it; toasts go to window while the strip is in no
    // window. completion runs once, on the main thread, after the service answered.
    void toggleProxyInWindow(const std::shared_ptr<appkit::Window> &window, Completion completion);
    // Re-applies every text in the interface language.
    void refreshLocalizedContent();

    // ---- The list
    // The document's proxies (empty when absent or not an array).
    const foundation::Array &proxies() const;
    // The rows in order: SSH-linked proxies in the connection list's order (unplaced ones after
    // them), then the user's own by category (unknown categories with the uncategorised, last).
    DisplayList displayProxies() const;
    // How many entries from the start of list are SSH-linked.
    static int linkedProxyCountInDisplay(const DisplayList &list);
    // Selects the row of proxyID, or clears the selection (empty id or no such row).
    void selectProxyWithID(const std::string &proxyID);
    // Enables Edit, the actions button and the Delete, Move Up and Move Down items.
    void updateSelectionActions();
    // Moves the user's proxy at display row from to row to and saves the order (presentation
    // only); false when refused, stale or not saved.
    bool moveServerFromRow(int from, int to);
    void moveServerUp();
    void moveServerDown();
    const QMSProxyUsageStates &usageStatesByProxyID() const { return usageStates_; }
    const foundation::Dictionary &configuration() const { return configuration_; }

    // ---- Observers (also called directly)
    void proxyConfigurationDidChange();
    void connectionStatusDidChange(const foundation::Notification &note);
    void flowMonitorDidChange();
    void serviceDidChange();

    // ---- The proxy controls
    void startProxyWithCompletion(Completion completion);
    void stopProxyWithCompletion(Completion completion);
    // Installs (extension not installed) or reinstalls the system extension; nothing while its
    // state is unknown.
    void initializeExtension();
    // The status line from the service, then the buttons.
    void updateStatus();
    void updateProxyButtons();
    // The status line's text and tool tip (red for an error).
    void showStatus(const std::string &text, bool error);
    // text on the status line, followed by the proxy's notice when there is one.
    void showStatusBesideNotice(const std::string &text, bool error);
    // A toast on the strip's window, else callerWindow (the window an operation from outside the
    // pane was given), else feedbackWindow, else the pane's window. Any thread.
    void showProxyToast(ToastKind kind, const std::string &message, std::shared_ptr<appkit::Window> callerWindow = nullptr);
    std::shared_ptr<appkit::Window> feedbackWindow() const { return feedbackWindow_.lock(); }
    bool isAwaitingStartToast() const { return awaitingStartToast_; }

    // ---- Table data source and delegate
    int numberOfRows(appkit::TableView &table) override;
    std::shared_ptr<appkit::View> viewFor(appkit::TableView &table, appkit::TableColumn *column, int row) override;
    std::shared_ptr<appkit::TableRowView> rowViewForRow(appkit::TableView &table, int row) override;
    void selectionDidChange(appkit::TableView &table) override { updateSelectionActions(); }
    std::optional<appkit::PasteboardItem> pasteboardWriterForRow(appkit::TableView &table, int row) override;
    unsigned validateDrop(appkit::TableView &table, appkit::DraggingInfo &info, int row, appkit::DropOperation op) override;
    bool acceptDrop(appkit::TableView &table, appkit::DraggingInfo &info, int row, appkit::DropOperation op) override;

    // ---- The server editor sheet and the operations on one server (by proxy id)
    // Opens the sheet empty on the pane's window / on window.
    void addServer();
    void beginAddingServerInWindow(const std::shared_ptr<appkit::Window> &window);
    // Opens the sheet for the selected row / for proxyID on window (nothing when window is
    // absent or already shows a sheet). The operations on one server take its id by value: they
    // reload the document, which frees every string a caller could have borrowed from it.
    void editSelectedServer();
    void beginEditingServerWithID(std::string proxyID, const std::shared_ptr<appkit::Window> &window);
    void loadServerIntoEditorAtRow(int row);
    // Keep the form's dependent controls consistent.
    void proxyTypeChanged();
    void authenticationChanged();
    void autoConnectChanged();
    void autoDisconnectChanged();
    // The shown password field's text (its editor's live text while it is edited).
    std::string currentPassword() const;
    // value in the secure field, the plain one emptied and hidden.
    void resetPasswordFieldWithValue(const std::string &value);
    // Shows the other password field with the same text and selection; the one hidden is emptied.
    void togglePasswordVisibility();
    void updatePasswordVisibilityButton();
    // Validates the form and stores it (passwords in the keychain); messages go to the sheet.
    void saveServer();
    void cancelEditor();
    // Copies the user's server proxyID after it, with a free "... Copy" name; the copy's id, or
    // nothing (a toast on window says why).
    std::optional<std::string> duplicateServerWithID(std::string proxyID, const std::shared_ptr<appkit::Window> &window);
    // Asks on window, then removes the user's server proxyID (nothing when it is in use).
    void confirmRemoveSelectedServer();
    void confirmRemovingServerWithID(std::string proxyID, const std::shared_ptr<appkit::Window> &window);
    // Removes the server of the selected row, and its password.
    void removeServer();

    // ---- The proxy test
    // Tests the form's values; the result goes to the sheet's message line.
    void testServer();
    // Tests the stored server proxyID; toasts on window.
    void testServerWithID(std::string proxyID, const std::shared_ptr<appkit::Window> &window);
    // Drops the editor's running test and enables "Test Connection".
    void cancelProxyTest();

    // ---- Controls (built by loadView)
    std::shared_ptr<appkit::TextField> titleLabel;
    std::shared_ptr<appkit::Button> addButton, editButton;
    std::shared_ptr<QMSAnchoredPopUpButton> moreButton;
    std::shared_ptr<appkit::MenuItem> removeMenuItem, upMenuItem, downMenuItem;
    std::shared_ptr<appkit::TableView> table;
    std::shared_ptr<appkit::ScrollView> tableScrollView;
    std::shared_ptr<QMSProxyTableBorderView> tableBorderView;
    std::shared_ptr<appkit::Panel> serverEditor;
    std::vector<std::shared_ptr<appkit::TextField>> formLabels;
    std::shared_ptr<appkit::TextField> nameField, hostField, portField, usernameField, notesField;
    std::shared_ptr<QMSAnchoredPopUpButton> typePopup;
    std::shared_ptr<appkit::Button> authenticationButton;
    std::shared_ptr<QMSRevealableSecretField> passwordBox;
    std::shared_ptr<QMSProxyInsetSecureTextField> passwordField;
    std::shared_ptr<QMSProxyInsetTextField> visiblePasswordField;
    std::shared_ptr<appkit::Button> passwordVisibilityButton;
    std::shared_ptr<appkit::Button> autoConnectButton, autoDisconnectButton;
    std::shared_ptr<appkit::View> autoConnectRow, autoDisconnectRow;
    std::shared_ptr<appkit::TextField> idleDisconnectField, idleDisconnectUnitLabel;
    std::shared_ptr<appkit::Button> saveButton, cancelButton, testButton;
    std::shared_ptr<appkit::TextField> editorMessageLabel;
    std::shared_ptr<appkit::TextField> statusLabel;
    std::shared_ptr<appkit::Button> startButton, stopButton, initializeButton;
    // The editor's row (-1: adding); the editor itself drives it.
    int editingServerIndex = -1;
    // The edited server's id (empty while adding).
    std::string editingServerID;
    // Whether the plain password field is the one shown.
    bool passwordVisible = false;
    // The editor's running test, if any.
    std::shared_ptr<QMSProxyTestCancellation> proxyTestCancellation;
    // Whether a save waits for the keyring to take the server's password.
    bool isPasswordSaveWaiting() const { return passwordSaveWaiting_; }

private:
    // A password the keychain took for a save that then waited for the keyring's answer: the
    // save runs again with it once the keyring answered.
    struct StoredPassword {
        std::string proxyID, password;
        std::optional<std::string> oldPassword;
        bool changed = false;
    };
    std::optional<StoredPassword> storedPassword_;
    bool passwordSaveWaiting_ = false;

    std::weak_ptr<QMSProxyViewController> weakSelf() {
        return std::static_pointer_cast<QMSProxyViewController>(shared_from_this());
    }
    // A start, stop or extension error on the status line (in red) and as an error toast.
    void showError(const foundation::Error &error);
    // An action named name that runs body on this pane while it lives.
    appkit::Action whenAlive(const char *name, std::function<void(QMSProxyViewController &)> body);
    void buildPaneHeader(appkit::View &pane);
    void buildTable(appkit::View &pane);
    void buildEditorPanel();
    void buildProxyControls();
    void registerObservers();
    // Registers the editor's and the server operations' actions (sent to the pane by name).
    void registerEditorActions();
    // The record of the table's selected row, or nullptr (valid until the document is reloaded).
    const foundation::Dictionary *selectedProxy() const;
    // The window that shows the pane, or nullptr.
    std::shared_ptr<appkit::Window> paneWindow() const;
    // The editor's message line: text in red (problem) or in the secondary colour.
    void showEditorMessage(const std::string &text, bool problem = true);
    // Shows the sheet on window and focuses the name field.
    void presentEditorInWindow(const std::shared_ptr<appkit::Window> &window);
    // Closes the sheet with returnCode after cancelling any test; the password fields are emptied.
    void closeEditor(appkit::ModalResponse returnCode);
    // Whether the pane is on screen: loaded, in a window, neither it nor an ancestor hidden.
    bool isPaneVisible() const;
    // Reloads the name cell of each row in rows.
    void reloadNameCells(const appkit::IndexSet &rows);
    // The drop gap for a proposed row and operation, and the dragged row the pasteboard names
    // when the drag may move it there (nullopt: refused).
    std::optional<int> validatedDragSource(appkit::TableView &table, appkit::DraggingInfo &info, int gap);
    static int dropGap(int row, appkit::DropOperation op, int count);
    // Reloads the document (a fresh load, else the empty document) and the table, keeping the selection.
    void reloadDocumentKeepingSelection(bool synchronizeLinkedProxies);
    void finishStart(std::optional<foundation::Error> error, Completion completion);

    foundation::Dictionary configuration_;
    QMSProxyUsageStates usageStates_;
    std::shared_ptr<appkit::StackView> proxyControlsView_;
    std::weak_ptr<appkit::Window> feedbackWindow_;
    bool awaitingStartToast_ = false;
    unsigned long toastedUnexpectedStops_ = 0;  // the service's unexpected ends already toasted
    std::vector<foundation::ObserverToken> observers_;
};
