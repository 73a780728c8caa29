#pragma once
// The connections pane's editing interface: the pane's three connection editors (local forward,
// remote forward, SOCKS proxy), made once the pane's view has loaded and reused for every add
// and edit, and the roads by which the pane adds, replaces, duplicates and deletes records.
// Every road that stores a record goes through finishAddEditConnection. The application installs
// it on every pane it builds (install()).
//
// Main thread only. The object holds the pane weakly; every handler it hands out does nothing
// once the pane or the editor is gone.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "connections/QMSConnectionPaneServices.h"
#include "editing/QMSLocalForwardWindowController.h"
#include "editing/QMSNewConnectionSheetController.h"
#include "editing/QMSProxyWindowController.h"
#include "editing/QMSRemoteForwardWindowController.h"
#include "editing/QMSSystemSSHScan.h"
#include "platform/foundation/NotificationCenter.h"

class QMSConnectionViewController;
class QMSQuickForwardSheet;

class QMSConnectionEditors : public QMSConnectionEditing, public std::enable_shared_from_this<QMSConnectionEditors> {
public:
    explicit QMSConnectionEditors(const std::shared_ptr<QMSConnectionViewController> &pane);
    // Every pane made from now on gets a QMSConnectionEditors of its own.
    static void install();

    // Types 1, 2 and 3: the plain forwards, which carry tags and can be made from a host preset.
    static bool isPlainForward(ConnectionType type);
    // The editor of a forwarding type (1, 2, 3 and 9), or nullptr before set-up or for others.
    std::shared_ptr<QMSConnectionWindowController> editorForType(ConnectionType type) const;

    // --- The editor in the detail pane
    // A connection editor or the inline host editor occupies the detail pane.
    bool isDetailEditorActive() const override;
    // With a connection editor open: item is not the selected one; with the host editor open:
    // it holds a new host or item is another one; nil item or no editor: no.
    bool shouldConfirmEditorSwitchToConnection(const QMSConnection::Pointer &item) const override;
    // The discard question as a sheet on the main window (one at a time); "Discard Changes"
    // cancels the open editor and selects item.
    void confirmEditorSwitchToConnection(const QMSConnection::Pointer &item) override;
    // Makes the three editors (once), each knowing the pane.
    void setupConnectionWindowControllers() override;
    // The editor in the detail pane (else one lent to a window), or nullptr.
    std::shared_ptr<appkit::Object> connectionEditorController() const override;
    std::shared_ptr<appkit::Object> hostEditorController() const override { return nullptr; }
    std::shared_ptr<appkit::Object> quickForwardController() const override;
    // Into the settings of the editor in the detail pane.
    void setEditorConfigValue(const std::string &key, const foundation::Value &value) override;
    // Ends a running host test; its late result is dropped.
    void stopHostTest() override;

    // --- Hosts of the user's ssh configuration
    // Starts a scan on a utility queue (from any thread; it runs on the main queue); only the
    // result of the latest request is applied.
    void refreshSystemSSHHosts() override;
    // A folder panel starting in ~/.ssh; the chosen folder's bookmark joins the granted ones.
    void grantSystemSSHAccess() override;
    // Ends the folder watch and forgets the watched and granted folders.
    void stopSystemSSHFileEvents() override;
    // Rescans while the pane shows.
    void applicationDidBecomeActive() override;
    bool showSystemSSHHostDetails(const QMSConnection::Pointer &host) override;
    void copySystemSSHHostAsPreset(appkit::Object *sender) override;
    // Applies a finished scan of generation (dropped when a newer one was requested).
    void applySystemSSHScan(const SystemSSHScanResult &scan, std::uint64_t generation);
    // Keeps, replaces or ends the watch over folders; scopedFolders are the scan's granted ones.
    void watchSystemSSHDirectories(const std::set<std::string> &folders, const std::vector<std::string> &scopedFolders);
    // A rescan 0.4 s after the last change event, while the pane shows.
    void scheduleSystemSSHRefresh();
    // Every editor whose layout exists (a reused editor would show its old texts next time).
    void refreshLocalizedContent() override;
    // Drops the three editors (their windows closed) and makes them again.
    void resetConnectionWindowControllers() override;
    void refreshActiveEditorLocalizedContent() override;
    void cancelActiveEditor() override;

    // --- Adding and editing
    void addLocalForward(appkit::Object *sender) override;
    void addRemoteForward(appkit::Object *sender) override;
    void addLocalProxy(appkit::Object *sender) override;
    // The inline host editor for a new host preset (nothing while an editor is open).
    void addHost(appkit::Object *sender) override;
    // The ticket window as a sheet on the main window; its settings become a type-6 record.
    void addManagedConnection(appkit::Object *sender) override;
    // The selected item's editor (not for ssh_config hosts, blocked items or while editing).
    void editSelectedConnection(appkit::Object *sender) override;
    // The editor of connection's type (1, 2, 3, 9; 10 the inline host editor); others: nothing.
    void editConnection(const QMSConnection::Pointer &connection);
    // Embeds editor in the detail pane for connection (nullptr: a new one) of type.
    void presentEditorController(const std::shared_ptr<QMSConnectionWindowController> &editor,
                                 const QMSConnection::Pointer &connection, ConnectionType type);
    // The Tags field's normalised tokens into editor's settings under "tags".
    void applyTagsToEditorController(QMSConnectionWindowController &editor);
    // The preset-host pop-up's choice goes to the open editor.
    void pickHostProfile(appkit::Object *sender);
    // Rebuilds the open editor's host pop-up, keeping its choice (applies nothing).
    void refreshActiveEditorHostPicker() override;

    // --- Storing
    // Builds the record of type from config (a managed record when config says so), replaces the
    // record named oldName ("" adds it), selects it and saves the connections file.
    // lastConnectionWriteSucceeded tells whether the file was written; a replacement whose old
    // record is gone stores nothing and counts as a failed write. The stored record, or nullptr.
    QMSConnection::Pointer finishAddEditConnection(int response, ConnectionType type, const std::string &oldName,
                                                  const foundation::Dictionary &config) override;
    // Replaces the record named oldName by record; false when there is none.
    bool updateConnection(const QMSConnection::Pointer &record, const std::string &oldName);
    // Adds record (making its section container when needed) and shows its section.
    bool addConnection(const QMSConnection::Pointer &record);

    // --- Duplicate, delete and list actions
    // A copy of the selected item named "<name> Copy" (or "<name> Copy n"), stored as new.
    void duplicateConnection(appkit::Object *sender) override;
    // Asks, then removes the selected item (refused for a SOCKS proxy a proxy server needs).
    void minusClicked(appkit::Object *sender) override;
    // Why connection (a SOCKS proxy) cannot be deleted, or nothing.
    std::optional<std::string> deletionBlockReasonForSOCKSConnection(const QMSConnection::Pointer &connection) const;
    // A section list's double click (sender the outline view).
    void doubleClickRow(appkit::Object *sender) override;
    // The context menu's Edit, Duplicate, Delete and quick-forward items (represented object the
    // row's item; the quick-forward item's tag the type to make).
    void contextEditConnection(appkit::Object *sender) override;
    void contextDuplicateConnection(appkit::Object *sender) override;
    void contextDeleteConnection(appkit::Object *sender) override;
    void contextQuickAddForward(appkit::Object *sender) override;
    // Logs only.
    void clickOkay(appkit::Object *sender);

    // --- The inline host editor (in the detail pane, in place of the details)
    // Opens the editor for host (nullptr: a new one), showing draft instead of the host's own
    // settings when given and error at once when given; nothing while an editor is open.
    void presentHostEditorForHost(const QMSConnection::Pointer &host, const std::optional<foundation::Dictionary> &draft,
                                  const std::optional<std::string> &error) override;
    // The form's values over the edited host's settings (a new host: the defaults of type 10).
    foundation::Dictionary currentHostEditorValues() const override;
    // Forgets the editor and its test state; leaves the detail pane as it is.
    void endHostEditor() override;
    // Cancel: closes the editor and shows the selected item's details again.
    void cancelHostEditor(appkit::Object *sender);
    // Add/Apply (stores and closes) and Save (stores and stays; existing hosts only).
    void saveHostEditor(appkit::Object *sender) { submitHostEditorKeepingOpen(false); }
    void saveHostEditorInPlace(appkit::Object *sender) { submitHostEditorKeepingOpen(true); }
    void submitHostEditorKeepingOpen(bool keepOpen);
    void toggleHostIdentity(appkit::Object *sender);
    void chooseHostIdentityFile(appkit::Object *sender);
    // The host presets of pane's tree, in list order.
    static std::vector<QMSConnection::Pointer> hostProfilesOfPane(const QMSConnectionViewController &pane);

    // --- Host test and trust reset
    // The editor's test button: stops a running test, else tests the form's values.
    void testHostConnection(appkit::Object *sender);
    // The host context menu's test item (represented object the host): starts or stops its test.
    void contextTestHostConnection(appkit::Object *sender) override;
    // Trims address, port and user in values, then the first problem with them that a test and a
    // save both refuse: a message, and in invalidField (when given) the editor control to focus.
    std::optional<std::string> hostSignInValidationErrorForValues(foundation::Dictionary &values,
                                                                 std::shared_ptr<appkit::View> *invalidField = nullptr) const;
    // Tests values on a temporary record of source (nothing unless generation is current).
    void startHostTestWithValues(const foundation::Dictionary &values, const QMSConnection::Pointer &source, std::uint64_t generation);
    // The stored host's values as a test sees them: its settings with its name and keychain password.
    static foundation::Dictionary hostTestSettingsForHost(const QMSConnection &host);
    // Stores result for host, or keeps it pending while the editor shows other values; false when
    // the write failed.
    bool recordHostTestResult(const std::string &result, const QMSConnection::Pointer &host, const foundation::Dictionary &testedValues);
    bool saveHostTestResult(const std::string &result, double time, const QMSConnection::Pointer &host);
    // Forgets the trusted key of the edited (else the selected) host preset, after asking.
    void resetHostTrust(appkit::Object *sender) override;

    // The name the copy of item gets: "%@ Copy", else the first free "%@ Copy %d" from 2 on,
    // free in the container of item's type.
    std::string duplicateNameForConnection(const QMSConnection::Pointer &item) const;

private:
    struct Presentation;
    // Marks a store in progress (within one call; the keychain's part goes on in the background).
    struct StoringScope {
        explicit StoringScope(bool &flag) : flag_(flag) { flag_ = true; }
        ~StoringScope() { flag_ = false; }
        StoringScope(const StoringScope &) = delete;
        StoringScope &operator=(const StoringScope &) = delete;
        bool &flag_;
    };
    bool storing_ = false;
    // The record whose passwords a save left to the keychain's queue (its prompt may keep them),
    // and the wait for their end: the result is shown then, and no second save starts meanwhile.
    QMSConnection::Pointer awaitedPasswords_;
    foundation::ObserverToken passwordsObserver_;
    // Whether a save still waits for the keychain; says so (a toast) when it does.
    bool refuseWhileKeychainWaits();
    // Shows that stored's passwords wait for the keychain, then the save's result once they are
    // stored or refused (doneText when everything was stored).
    void awaitPasswords(const QMSConnection::Pointer &stored, const std::string &doneText);
    // What a store that wrote the connections file says about the passwords of stored, if
    // anything (a toast kind and text): the keychain did not take one (an error), or, once per
    // run, that they go to a file because there is no keyring (a warning).
    static std::optional<std::pair<long, std::string>> passwordNotice(const QMSConnection::Pointer &stored);
    std::shared_ptr<QMSConnectionViewController> pane() const { return pane_.lock(); }
    // The window the detail pane is in (else the main window).
    std::shared_ptr<appkit::Window> paneWindow() const;
    // An editor closed: the keyboard goes to before (what had it as the editor opened), else to
    // the list that holds the selected connection.
    void returnKeyboardToList(std::shared_ptr<appkit::View> before);
    void editorDidFinish(const std::shared_ptr<Presentation> &presentation, EditorResponse response);
    QMSConnection::Pointer saveInPlace(const std::shared_ptr<Presentation> &presentation);
    // Asks a stored managed record to push its settings to its server.
    static void pushManagedConfiguration(const QMSConnection::Pointer &record);
    void layoutEditorTitle(QMSConnectionViewController &pane, const std::shared_ptr<Presentation> &presentation,
                           const std::shared_ptr<appkit::View> &editorView);
    // Puts the Tags label and field of presentation on the title's line while the title shows
    // whole beside them in detail's width, else on a line of their own below it.
    static void arrangeEditorTagLine(Presentation &presentation, const appkit::View &detail);
    void finishDelete(const QMSConnection::Pointer &item, const QMSConnection::Pointer &parent);
    // The quick-forward sheet's confirmation: stores settings as a new connection of type and
    // starts it; completion(saved, keychainFailed) on the main thread.
    void confirmQuickForward(ConnectionType type, const foundation::Dictionary &settings,
                             std::function<void(bool, bool)> completion);

    // Host editor and test helpers.
    void resetHostTestControls();
    void showHostEditorError(const std::string &message, const std::shared_ptr<appkit::View> &focus);
    void refreshHostTrustLine(const QMSConnection::Pointer &host);
    void hostTestFinished(const std::shared_ptr<QMSConnection> &source, const foundation::Dictionary &values, std::uint64_t generation,
                          const std::optional<foundation::Error> &error);
    void askToTrustHostKey(const std::shared_ptr<QMSConnection> &source, const QMSConnection::Pointer &record,
                           const foundation::Dictionary &values, std::uint64_t generation, const foundation::Error &error);
    void finishHostTrustReset(const QMSConnection::Pointer &host);
    void clearPendingHostTest();
    appkit::Action hostEditorAction(const char *name, void (QMSConnectionEditors::*method)(appkit::Object *));

    std::weak_ptr<QMSConnectionViewController> pane_;
    // What the host editor showed once opened (and after Save): leaving it unchanged asks
    // nothing. None while it shows a draft that was not stored (an error brought it back).
    std::optional<foundation::Dictionary> hostShownValues_;
    std::shared_ptr<QMSLocalForwardWindowController> localForward_;
    std::shared_ptr<QMSRemoteForwardWindowController> remoteForward_;
    std::shared_ptr<QMSProxyWindowController> proxy_;
    // Stops a host test still running when the application quits, so its run ends (and logs its
    // end) while the exit waits for the transports' runs. Made with the first host test.
    std::optional<foundation::ObserverToken> hostTestTerminationObserver_;
};
