#pragma once
// The connections pane of the main window: its layout and set-up, the navigation rail with its
// overlay, the toolbar row with its capsule and add menu, the stack of list sections with their
// heights, and the expansion and selection restored from the user defaults.
//
// Main thread only. Make it with make() (it hands weak references of itself to its views); the
// main window controller sets prefsWindow, prefsController and rootContents before the view is
// first loaded. Services of neighbouring windows (editors, consoles, the Proxy Servers section,
// sharing, logs, the ssh_config scan) are virtual members in their least form here: the
// application's windows override them.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "connections/QMSConnectionListViews.h"
#include "connections/QMSConnectionPaneServices.h"
#include "connections/QMSConnectionPaneViews.h"
#include "logviews/QMSProxyRuleOpener.h"
#include "logviews/QMSRelatedLogSelection.h"
#include "model/QMSAppConfig.h"
#include "model/QMSConnections.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextFieldVariants.h"
#include "platform/appkit/TextView.h"
#include "platform/appkit/ValueControls.h"
#include "platform/appkit/ViewController.h"
#include "platform/appkit/WebView.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "shell/QMSAppLockInterface.h"
#include "shell/QMSController.h"
#include "shell/QMSProxyServersSection.h"
#include "shell/QMSSharedWidgets.h"
#include "shell/QMSTrafficMonitorView.h"

class QMSLibSSH2Transport;
class QMSRelatedLogsTableSource;

// The management-server client as the pane sees it: whether it is registered, and a way to hear
// when that changes.
class QMSConnectionManagerInterface {
public:
    virtual ~QMSConnectionManagerInterface() = default;
    virtual bool isRegistered() const = 0;
    // Calls handler with the new value after every change; the observation lasts as long as the
    // returned token.
    virtual std::shared_ptr<void> observeRegistered(std::function<void(bool)> handler) = 0;
};

// What the pane asks of the main window controller that made it.
class QMSConnectionPaneOwner {
public:
    virtual ~QMSConnectionPaneOwner() = default;
    // The management-server client, or nullptr.
    virtual std::shared_ptr<QMSConnectionManagerInterface> connectionManager() = 0;
    // The status-menu controller, or nullptr.
    virtual std::shared_ptr<QMSController> controller() = 0;
    // The application settings, or nullptr.
    virtual std::shared_ptr<QMSAppConfig> appConfig() = 0;
    // Where "Create Rule from Log..." opens a new proxy rule: the owner itself when it is an
    // opener (the main window controller is), else nullptr.
    virtual QMSProxyRuleOpener *proxyRuleOpener() { return dynamic_cast<QMSProxyRuleOpener *>(this); }
};

class QMSConnectionViewController : public appkit::ViewController,
                                    public appkit::OutlineViewDataSource,
                                    public appkit::OutlineViewDelegate,
                                    public appkit::TokenFieldDelegate {
public:
    // Posted by the proxy service's flow monitor and by consoles (the pane observes them).
    static constexpr const char *kProxyFlowMonitorDidChangeNotification = "QMSProxyFlowMonitorDidChangeNotification";
    static constexpr const char *kSSHConsoleDuplicateRequested = "QMSSSHConsoleDuplicateRequested";
    static constexpr const char *kSSHConsoleWindowDidFinish = "QMSSSHConsoleWindowDidFinish";
    // The drag types of the list and of the Proxy Servers table.
    static constexpr const char *kConnectionListDragType = "net.quillmoor.tallowgate.connection-list-item";
    static constexpr const char *kManualProxyDragType = "net.quillmoor.tallowgate.manual-proxy-row";
    // Tags of the add menu's own items.
    static constexpr long kNewHostTag = 9101, kAfterNewHostSeparatorTag = 9102, kBeforeScanSeparatorTag = 9103,
                          kBeforeProxySeparatorTag = 9104, kScanQRCodeTag = 90402;
    // The tag of a section header's item-count label.
    static constexpr long kSectionCountTag = 94276;
    // The key of the Proxy Servers section in the section tables.
    static constexpr long kProxyServersSection = -1;

    QMSConnectionViewController();
    ~QMSConnectionViewController() override;
    template <class T = QMSConnectionViewController>
    static std::shared_ptr<T> make() {
        return std::make_shared<T>();
    }
    // The creator of the ticket-entry window controller ("ManagedConnectionWindow"), called once
    // with the pane; installed by the managed-connections window.
    using ManagedConnectionControllerFactory = std::function<std::shared_ptr<appkit::Object>(QMSConnectionViewController &)>;
    static void setManagedConnectionControllerFactory(ManagedConnectionControllerFactory factory);
    // The creator of the pane's editing interface, called once with the pane when its view loads
    // (in place of the stub); installed by the editors.
    using ConnectionEditingFactory = std::function<std::shared_ptr<QMSConnectionEditing>(QMSConnectionViewController &)>;
    static void setConnectionEditingFactory(ConnectionEditingFactory factory);
    // The maker of the pane's share service, called once with the pane when its view loads (while
    // sharing is still the stub); installed by the sharing component.
    using SharingFactory = std::function<std::shared_ptr<QMSConnectionSharing>(QMSConnectionViewController &)>;
    static void setSharingFactory(SharingFactory factory);
    // The maker of the pane's consoles and SFTP browsers, called once with the pane when its view
    // loads (while consoles is still the stub); installed by the console component.
    using ConsolesFactory = std::function<std::shared_ptr<QMSConnectionConsoles>(QMSConnectionViewController &)>;
    static void setConsolesFactory(ConsolesFactory factory);

    // --- Set-up and life cycle
    // Builds the "Connection View" layout, then awakeFromNib.
    void loadView() override;
    void awakeFromNib();
    void viewDidAppear() override;
    void viewDidDisappear() override;
    // Ends everything the pane started (monitor, observers, consoles, share work); runs once,
    // also from the destructor.
    void teardown();

    // --- Handed in by the main window controller
    std::shared_ptr<appkit::Window> prefsWindow() const { return prefsWindow_.lock(); }
    void setPrefsWindow(const std::shared_ptr<appkit::Window> &window) { prefsWindow_ = window; }
    std::shared_ptr<QMSConnectionPaneOwner> prefsController() const { return prefsController_.lock(); }
    void setPrefsController(const std::shared_ptr<QMSConnectionPaneOwner> &owner) { prefsController_ = owner; }
    QMSConnections::Pointer rootContents() const { return rootContents_; }
    // Before the view loads: just stored. Afterwards: the lists are rebuilt for the new root.
    void setRootContents(QMSConnections::Pointer root);

    // --- Layout outlets
    std::shared_ptr<appkit::ScrollView> scrollView;
    std::shared_ptr<appkit::OutlineView> outlineView;
    std::weak_ptr<appkit::ClipView> tableView;
    std::shared_ptr<QMSEmptyView> emptyView;
    std::shared_ptr<appkit::TextField> noConnectionText;
    std::shared_ptr<appkit::Button> minusButton;
    std::shared_ptr<appkit::PopUpButton> actionButton;
    std::shared_ptr<appkit::PopUpButton> addButton;
    std::shared_ptr<appkit::View> filterBar;
    std::shared_ptr<appkit::LayoutConstraint> filterHeightConstraint;
    std::shared_ptr<appkit::Button> filterAllButton, filterManagedButton, filterManualButton;
    std::shared_ptr<appkit::View> detailContainer;

    // --- List settings (user defaults read at set-up)
    bool groupMode() const { return groupMode_; }
    void setGroupMode(bool on);
    bool exclusiveGroupExpansion = true;
    bool showsConnectionSubtitles = true;
    bool showsItemCounts = false;
    // The attributes of a managed row's " MANAGED" marker (superscript, bold 7 points).
    appkit::TextAttributes formatAttributes;
    bool restoringExpansionState = false;
    bool groupPaneVisible = false;
    bool defersToolbarSelectionUpdate = false;

    // --- Services of the windows above (stubs until they install theirs when the pane is built)
    std::shared_ptr<QMSConnectionEditing> editing = std::make_shared<QMSNoConnectionEditing>();
    std::shared_ptr<QMSConnectionConsoles> consoles = std::make_shared<QMSNoConnectionConsoles>();
    std::shared_ptr<QMSConnectionSharing> sharing = std::make_shared<QMSNoConnectionSharing>();
    std::shared_ptr<QMSProxyServersSection> proxyServers = std::make_shared<QMSNoProxyServersSection>();

    // --- Selection and neighbours' controllers
    QMSConnection::Pointer selectedConnection;
    std::optional<std::string> selectedManualProxyID;
    std::vector<foundation::Dictionary> manualProxies;
    QMSConnection::Pointer systemSSHFolder;
    std::shared_ptr<QMSConnectionManagerInterface> connectionManager;
    std::shared_ptr<appkit::Object> managedConnectionController;

    // --- Editing: the editors of the detail area, the inline host editor with its host test, the
    // ssh_config scan (filled and read by the editing windows through `editing`)
    std::shared_ptr<appkit::Object> activeEditorController, hostJumpHostEditorController, activeQuickForwardSheet;
    // The editor controllers are made again when the open editor closes.
    bool editorControllersNeedReload = false;
    // The last save of the connections after an add or edit succeeded.
    bool lastConnectionWriteSucceeded = false;
    // The discard-changes sheet shows.
    bool switchConfirmationVisible = false;
    std::weak_ptr<appkit::PopUpButton> activeEditorHostPicker;
    std::weak_ptr<appkit::TokenField> editorTagField;
    std::weak_ptr<appkit::TextField> editorTagLabel;
    // The open editor's last accepted, normalised tags.
    std::vector<std::string> editorAcceptedTags;
    bool hostEditorActive = false;
    // The host preset being edited (none for a new one).
    std::weak_ptr<QMSConnection> editingHost;
    std::weak_ptr<appkit::TextField> hostNameField, hostAddressField, hostPortField, hostUserField, hostIdentityField;
    std::weak_ptr<appkit::SecureTextField> hostPasswordField;
    std::weak_ptr<appkit::Button> hostUseIdentityCheckbox, hostCompressDataCheckbox;
    std::weak_ptr<appkit::TextView> hostNotesView;
    std::weak_ptr<appkit::TextField> hostTrustStatusLabel, hostEditorErrorLabel;
    std::weak_ptr<appkit::Button> hostTrustResetButton, hostTestButton;
    std::weak_ptr<appkit::ProgressIndicator> hostTestProgress;
    // The running host test's transport, the host (or unsaved values) under test, and the counter
    // that voids the results of superseded tests.
    std::shared_ptr<QMSLibSSH2Transport> hostTestTransport;
    std::weak_ptr<QMSConnection> hostTestSource;
    std::uint64_t hostTestGeneration = 0;
    // A host test result not saved yet: the host values, "success" or "failure", and its time.
    std::optional<foundation::Dictionary> pendingHostTestValues;
    std::optional<std::string> pendingHostTestResult;
    std::optional<foundation::Date> pendingHostTestTime;
    // The ssh_config scan: counters that void superseded scans and debounce file events, whether
    // the first scan finished, the watch on the configuration folders (its handle, the folders,
    // the folders whose granted access is held open), whether watching is on (while the pane
    // shows) and the last result (a rebuild is skipped when nothing changed).
    std::uint64_t systemSSHScanGeneration = 0;
    std::uint64_t systemSSHEventGeneration = 0;
    bool systemSSHScanCompleted = false;
    std::shared_ptr<void> systemSSHEventStream;
    std::vector<std::string> systemSSHWatchDirectories, systemSSHScopedURLs;
    bool systemSSHWatchingEnabled = false;
    std::optional<foundation::Dictionary> systemSSHLastSnapshot;

    // --- Consoles and SFTP browsers (filled and read by the console windows through `consoles`)
    // The embedded console pane of the detail area (made on first use) with its tab view (each
    // tab's identifier a console or an SFTP browser), tab strip and buttons.
    std::shared_ptr<appkit::View> embeddedConsolePane;
    std::shared_ptr<appkit::TabView> embeddedConsoleTabs;
    std::shared_ptr<appkit::View> embeddedConsoleTabStrip;
    std::shared_ptr<appkit::ScrollView> embeddedConsoleTabScrollView;
    std::shared_ptr<appkit::Button> embeddedConsoleBackButton, embeddedConsolePreviousButton, embeddedConsoleNextButton;
    // Key -> embedded console (a local console's key is a fresh UUID).
    std::map<std::string, std::shared_ptr<appkit::Object>> embeddedConsolesByUUID;
    // Consoles in their own windows.
    std::set<std::shared_ptr<appkit::Object>> consoleWindows;
    // Console (held weakly) -> the connection it was opened for.
    std::vector<std::pair<std::weak_ptr<appkit::Object>, QMSConnection::Pointer>> consoleSourceConnections;
    // SFTP key -> the connection's SFTP browser, embedded or in its own window.
    std::map<std::string, std::shared_ptr<appkit::Object>> sftpWindows;
    // A tab dragged in the strip, its strip button, and whether it was dropped inside the strip.
    std::shared_ptr<appkit::TabViewItem> draggingEmbeddedTabItem;
    std::weak_ptr<appkit::Button> draggingEmbeddedTabButton;
    bool embeddedTabDragReordered = false;
    // Window-will-close registrations of detached SFTP browsers' windows, by window.
    std::map<const void *, foundation::ObserverToken> sftpWindowCloseObservers;

    // --- Sharing (filled and read by the share dialog through `sharing`)
    std::optional<foundation::Dictionary> sharePayload;
    std::optional<std::string> shareGenerationProblem;
    // Share generations run one at a time; the counter voids the results of superseded ones.
    std::shared_ptr<foundation::OperationQueue> shareWorkQueue;
    std::optional<foundation::OperationQueue::Operation> shareGenerationOperation;
    std::uint64_t shareGenerationRevision = 0;
    bool shareGenerating = false;
    std::optional<std::string> shareText, shareQRToken, shareCode;
    std::optional<foundation::Date> shareExpirationDate;
    // Validity in hours, 1 to 99.
    std::int64_t shareValidityHours = 0;
    std::optional<foundation::Data> shareQRCodePNG, shareQRCodeTIFF;
    bool shareAcknowledged = false;
    std::weak_ptr<appkit::Window> shareDialogWindow;
    std::weak_ptr<appkit::TextField> shareHoursField, shareCodeField, shareValidityCaption, shareURLCaption;
    std::weak_ptr<appkit::Stepper> shareHoursStepper;
    std::weak_ptr<appkit::TextView> shareCreatedField;
    std::weak_ptr<appkit::ImageView> shareQRCodeView;
    std::weak_ptr<appkit::View> shareConsentOverlay;
    std::weak_ptr<appkit::Button> shareConsentButton;
    std::weak_ptr<appkit::ProgressIndicator> shareProgressIndicator;

    // --- List sections (keys: section type, -1 Proxy Servers)
    // Set while the sections are built (an empty map still counts as built).
    std::optional<std::map<long, std::shared_ptr<QMSConnectionOutlineView>>> groupOutlineViews;
    std::map<long, std::shared_ptr<QMSConnectionScrollView>> groupScrollViews;
    std::map<long, std::shared_ptr<appkit::LayoutConstraint>> groupScrollHeightConstraints;
    std::map<long, std::shared_ptr<appkit::View>> groupListSections;
    std::map<long, std::shared_ptr<appkit::Button>> groupHeaderButtons;
    // Outline view -> its container (the outline view held weakly).
    std::vector<std::pair<std::weak_ptr<appkit::OutlineView>, QMSConnection::Pointer>> groupSectionByOutlineView;
    std::shared_ptr<appkit::View> groupListDocumentView;
    std::shared_ptr<QMSManualProxyTableView> manualProxyTable;
    // Rows of the Proxy Servers table: {"kind": "category", "category": {"id", ...}} or
    // {"kind": "proxy", "proxy": {"id", ...}}, shared so the table can tell rows apart.
    std::vector<std::shared_ptr<foundation::Dictionary>> manualProxyRootItems;
    std::map<std::string, std::vector<std::shared_ptr<foundation::Dictionary>>> manualProxyChildrenByCategoryID;
    std::set<std::string> collapsedManualProxyCategoryIDs;
    std::weak_ptr<appkit::Button> manualProxyToggleButton;

    void installIndependentConnectionGroupLists();
    // Removes the per-section lists from the pane and forgets them and their bookkeeping.
    void discardConnectionGroupLists();
    void reloadIndependentConnectionGroupLists();
    // The outline view that shows item (the pane's outlineView when no section does).
    std::shared_ptr<appkit::OutlineView> outlineViewForConnection(const QMSConnection::Pointer &item) const;

    // --- Expansion and selection
    void setIndependentGroup(long sectionType, bool expanded);
    void toggleIndependentGroup(appkit::Object *sender);
    void connectionGroupViewportDidResize();
    virtual void restoreConnectionOutlineExpansion();
    void restoreFolderExpansionForSection(const QMSConnection::Pointer &item, const foundation::Dictionary &states);
    void saveExpansionState(bool expanded, const QMSConnection::Pointer &item);
    void saveConnectionGroupExpansionStates();
    void expandList();
    void checkNeedsEmptyTable();

    // --- Selection and status refresh
    // The root's status changed: new errors toast at once, the rows refresh once per burst, 50 ms
    // after its first change.
    void connectionStatusesDidUpdate();
    // The management-server client's registration changed: the lists reload, the selection stays.
    void connectionManagerRegisteredDidChange();
    void refreshConnectionStatusesAfterCoalescing();
    // Reloads every connection row (not containers or folders) of the lists and selects the
    // selected item's row again when it lost it.
    void refreshVisibleConnectionStatuses();
    // An editor came into or left the detail pane: the rows' buttons, which do nothing while one
    // is there, show as unavailable or available again.
    void detailEditorDidChange() { refreshVisibleConnectionStatuses(); }
    // Toasts (showNew) the connections that newly fail or fail with another message, and records
    // every current error as known. Nothing happens with showNew while the window is hidden.
    void updateConnectionErrorToastsShowingNewErrors(bool showNew);
    // Selects item (nullptr clears every list): its section opens (alone, with exclusive
    // expansion) and its folders, its row is scrolled to; the row buttons follow it, its UUID is
    // remembered and its details are shown.
    void selectConnection(const QMSConnection::Pointer &item);
    // A click in a section list (the sender): a row selects its item, a folder's body toggles the
    // folder, the empty part clears the selection.
    void tableClicked(appkit::Object *sender);
    // Remembers the selection for the next launch as {kind, identifier}.
    void rememberNavigationSelectionKind(const std::string &kind, const std::string &identifier);

    // --- Tag-group pane
    // The views of the last build that follow statuses. Connection identity (its UUID, else its
    // address as text) -> its status labels, its name buttons (which open it in the list) and its
    // Connect/Disconnect buttons, one of each per group the connection is in.
    std::map<std::string, std::vector<std::shared_ptr<appkit::TextField>>> groupStatusLabelsByUUID;
    std::map<std::string, std::vector<std::shared_ptr<appkit::Button>>> groupConnectionButtonsByUUID;
    std::map<std::string, std::vector<std::shared_ptr<appkit::Button>>> groupToggleButtonsByUUID;
    // Every group's "Connect All" (tag 1) and "Disconnect All" (tag 2); each button's represented
    // object is the group's members (std::vector<QMSConnection::Pointer>).
    std::vector<std::shared_ptr<appkit::Button>> groupActionButtons;
    // Empties the four registries above.
    void clearGroupRegistries();
    // One group of the tag-group pane: a header with tag, member count, "Connect All" and
    // "Disconnect All" over a row per member; its views go into the registries.
    std::shared_ptr<appkit::View> groupSectionForTag(const std::string &tag, const std::vector<QMSConnection::Pointer> &connections);

    // --- Tags of forwards and SOCKS proxies, and batch connecting
    // A tag group: its display name (the first spelling met), its members in list order, and
    // whether it is the group of untagged connections.
    struct TagGroup {
        std::string name;
        std::vector<QMSConnection::Pointer> members;
        bool untagged = false;
    };
    // Forwards and SOCKS proxies carry tags.
    bool supportsUserTags(const QMSConnection::Pointer &item) const;
    // Appends the taggable items of items in list order, folders and sections flattened in place.
    void appendTaggableNavigationItems(const std::vector<QMSConnection::Pointer> &items, std::vector<QMSConnection::Pointer> &connections) const;
    std::vector<QMSConnection::Pointer> taggableConnections() const;
    // Every tag once (the first spelling), sorted case-insensitively.
    std::vector<std::string> allConnectionTags() const;
    // One group per tag (case-insensitively), sorted by name, then "Untagged" when any is.
    std::vector<TagGroup> connectionTagGroups() const;
    // The status text of a group row.
    std::string groupStatusTitleForConnection(const QMSConnection::Pointer &connection) const;
    // The connection's UUID, else its address as text: two records never share one.
    std::string groupIdentityForConnection(const QMSConnection::Pointer &connection) const;
    bool canBatchConnectConnection(const QMSConnection::Pointer &connection) const;
    bool canBatchDisconnectConnection(const QMSConnection::Pointer &connection) const;
    // Toggles each distinct eligible connection in order (eligibility tested again before each),
    // then refreshes the tag-group pane once.
    void runBatchActionForConnections(const std::vector<QMSConnection::Pointer> &connections, bool connect);
    // Hands the sender (its represented object a connection) to the status-menu controller.
    virtual void toggleConnection(appkit::Object *sender);
    // Actions of the tag-group pane: the group's members (a button's represented object), or one
    // connection.
    void connectTagGroup(appkit::Object *sender);
    void disconnectTagGroup(appkit::Object *sender);
    void toggleConnectionFromGroup(appkit::Object *sender);
    void openConnectionFromGroup(appkit::Object *sender);
    // The editor's Tags field (the sender): its tokens normalised, shown, kept and stored in the
    // open editor's settings.
    void editorTagsChanged(appkit::Object *sender);
    // "Tags (n):" on the Tags label and as the field's accessibility label.
    void updateEditorTagCount();
    // The Tags field's delegate: every known tag containing the typed text (case-insensitively),
    // the first selected (-1: none); tokens about to be added, normalised.
    std::vector<std::string> completionsForSubstring(appkit::TokenField &field, const std::string &substring, int tokenIndex,
                                                     int *selectedIndex) override;
    std::vector<std::string> shouldAddObjects(appkit::TokenField &field, const std::vector<std::string> &tokens, int index) override;

    // --- Detail pane: what every detail pane shares, and the connect action
    // The 1-point separator along the detail area's leading edge.
    void addDetailSeparator();
    // "No Item Selected" (nothing while an editor occupies the detail area).
    void showEmptyConnectionDetails();
    // A wrapping 12-point secondary label "title value" (a missing value reads as "").
    std::shared_ptr<appkit::TextField> detailLabelWithTitle(const std::string &title, const std::optional<std::string> &value) const;
    std::string primaryActionTitleForConnection(const QMSConnection::Pointer &connection) const;
    // The widest of the six localised action titles plus 30, within 96..220 points.
    double primaryActionButtonWidth() const;
    // The primary button's action (also a list row's double click): connects or disconnects the
    // selected connection, showing the pending state at once.
    void toggleSelectedConnection(appkit::Object *sender);
    // A connected row's disconnect button (a control inside the row).
    void disconnectConnectionFromRow(appkit::Object *sender);
    // Pauses or resumes the forwarded traffic of a connection on the in-process transport (a
    // menu item's represented object, or the row of a button).
    void toggleForwardingTrafficPause(appkit::Object *sender);
    // Connection and host details.
    virtual void showHostDetails(const QMSConnection::Pointer &host);
    // The ssh_config host pane of the editors, else the host details.
    virtual void showSystemSSHHostDetails(const QMSConnection::Pointer &host) {
        if (!editing->showSystemSSHHostDetails(host)) showHostDetails(host);
    }
    // Proxy server details of a ProxyServer record.
    void showManualProxyDetails(const foundation::Dictionary &proxy);
    // The traffic view's double click: hides or shows the related logs (remembered for every
    // later pane). connection is the shown one, or nullptr for a shown proxy server.
    void toggleTrafficExpandedForConnection(const QMSConnection::Pointer &connection);
    void toggleRelatedLogsVisibility(appkit::Object *sender);
    // Expanded: the logs hidden and the traffic view reaching the bottom of the list area.
    void setTrafficExpanded(bool expanded);
    // Forwards and SOCKS proxies, managed or not, show traffic and related logs.
    bool showsRelatedLogsForConnection(const QMSConnection::Pointer &connection) const;
    // Menu and button actions handed to the editing interface.
    void editSelectedConnection(appkit::Object *sender) { editing->editSelectedConnection(sender); }
    void duplicateConnection(appkit::Object *sender) { editing->duplicateConnection(sender); }
    void minusClicked(appkit::Object *sender) { editing->minusClicked(sender); }
    void resetHostTrust(appkit::Object *sender) { editing->resetHostTrust(sender); }

    // --- Selection, status and detail pane
    std::weak_ptr<QMSConnection> detailConnection;
    std::weak_ptr<appkit::Button> detailPrimaryButton, detailEditButton;
    std::weak_ptr<appkit::ProgressIndicator> detailProgressIndicator;
    // The connection whose primary action was pressed and has not taken effect yet, and whether
    // that action is a disconnect.
    std::weak_ptr<QMSConnection> pendingPrimaryActionConnection;
    bool pendingPrimaryActionDisconnect = false;
    // A coalesced status refresh is queued.
    bool statusRefreshScheduled = false;
    // Connection UUID -> the error text known for it (shown, or present when the root was taken).
    // Written only by the error check, which relies on that to skip scans that would find nothing.
    foundation::Dictionary presentedConnectionErrors;
    std::weak_ptr<QMSTrafficMonitorView> trafficMonitorView;
    std::weak_ptr<appkit::MenuItem> trafficVisibilityMenuItem;
    std::weak_ptr<appkit::TextField> relatedLogsLabel;
    std::weak_ptr<QMSRoundedPanelView> relatedLogsPanel;
    std::shared_ptr<appkit::LayoutConstraint> trafficExpandedBottomConstraint, trafficDefaultHeightConstraint;
    std::shared_ptr<appkit::LayoutConstraint> relatedLogsLabelTopConstraint, relatedLogsPanelTopConstraint,
        relatedLogsPanelBottomConstraint, relatedLogsPanelMinimumHeightConstraint;
    // The forwarding help page of the detail area.
    bool forwardingHelpVisible = false;
    long forwardingHelpType = 0;
    // The one web view of the help pages, kept while the pane lives (on screen while
    // forwardingHelpVisible); it shows the page of forwardingHelpResourceURL.
    std::shared_ptr<appkit::WebView> forwardingHelpWebView;
    std::vector<std::shared_ptr<appkit::LayoutConstraint>> forwardingHelpWebViewConstraints;
    // The help page load in progress.
    appkit::NavigationRef forwardingHelpNavigation;
    std::optional<std::string> forwardingHelpResourceURL;
    bool forwardingHelpNeedsReload = false;
    double lastForwardingHelpRecoveryUptime = 0;
    // Hears the help page's navigations and crashes for the pane.
    std::shared_ptr<appkit::NavigationDelegate> forwardingHelpNavigationDelegate;
    // The information button of a forwarding section header (its tag the section type, else its
    // accessibility label a container name): shows that type's help page unless it already shows
    // or an editor occupies the detail area.
    void showForwardingHelp(appkit::Object *sender);
    // Replaces the detail pane by the help page of a ConnectionType (1, 2, other: SOCKS); nothing
    // when the page resource is missing. The one web view is reused, loaded only for another
    // type or after its content process died.
    void showForwardingHelpForType(long type);
    // Loads the page at a file URL: as UTF-8 text with the caption placeholders filled in, else
    // as the file itself.
    void loadForwardingHelpWebView(appkit::WebView &webView, const std::string &resourceURL);
    // The Back button: the tag groups in group mode, else the selected connection's details.
    void closeForwardingHelp(appkit::Object *sender);
    // The web view's reports (only the current navigation of the page on screen counts). A crash
    // reloads the page on screen at most once per minute; otherwise it reloads when shown next.
    void forwardingHelpDidFinishNavigation(appkit::WebView &webView, const appkit::NavigationRef &navigation);
    void forwardingHelpDidFailNavigation(appkit::WebView &webView, const appkit::NavigationRef &navigation);
    void forwardingHelpContentProcessDidTerminate(appkit::WebView &webView);
    bool isCurrentForwardingHelpNavigation(appkit::WebView &webView, const appkit::NavigationRef &navigation) const;
    // The file of a type's help page ("" when missing).
    virtual std::string forwardingHelpResourcePath(long type) const;

    // --- Language and reload refresh
    // Every text the pane set itself in the current language, and the detail pane presented
    // again; an open editor keeps its values.
    void refreshLocalizedContent();
    // The related-logs panel's column titles, details label and menu titles.
    void refreshRelatedLogsLocalization();
    // After the tree was replaced: open editors are dropped unsaved, nothing points into the old
    // tree, and the lists are rebuilt.
    void refreshAfterConnectionsReload();

    // --- Related logs of the shown detail (the panel, its table and menu, the live append)
    // The shown item and the listed entries; hidden entries stay hidden as long as the pane.
    QMSRelatedLogSelection relatedLogs;
    std::weak_ptr<appkit::TableView> detailLogTableView;
    std::weak_ptr<appkit::TextView> detailLogTextView;
    std::weak_ptr<appkit::TextField> detailLogDetailsLabel;
    std::weak_ptr<appkit::MenuItem> createRelatedRuleMenuItem;
    // Forwards the panel table's data-source and delegate questions to the pane.
    std::shared_ptr<QMSRelatedLogsTableSource> relatedLogsTableSource;
    // A new panel (a QMSRoundedPanelView): table, separator, "Details" caption, details text and
    // the border over them, with the shared menu; sets the four properties above.
    std::shared_ptr<QMSRoundedPanelView> makeManualProxyLogsPanel();
    // Rebuilds the list from the ring and reloads the table (selection kept by identity, else the
    // newest entry); nothing without the panel or a shown item.
    void reloadDetailLogs();
    // Hides every related entry of the ring and empties the list.
    void clearRelatedLogs(appkit::Object *sender);
    // The panel table's data source and delegate (other tables: nothing).
    int numberOfRowsInTableView(appkit::TableView &table);
    double tableViewHeightOfRow(appkit::TableView &table, int row);
    void tableViewSelectionDidChange(appkit::TableView &table);
    void tableViewSortDescriptorsDidChange(appkit::TableView &table, const std::vector<appkit::SortDescriptor> &oldDescriptors);
    // The details text and the Create Rule item for the selected row.
    void updateSelectedRelatedLog();
    // The selected entry when a listed row is selected, else nullptr.
    LogEntryRef selectedRelatedLogEntry() const;
    void createRuleFromSelectedRelatedLog(appkit::Object *sender);
    void saveRelatedLogs(appkit::Object *sender);
    void copyRelatedLogs(appkit::Object *sender);
    void copySelectedRelatedLog(appkit::Object *sender);
    // QMSRelatedLogAutoScroll, YES when absent.
    bool relatedLogAutoScrollEnabled() const;
    void setRelatedLogAutoScroll(appkit::Object *sender);
    void scrollDetailLogToBottom();
    void scrollRelatedLogsToLatestIfAutoScrollEnabled();
    // Flips QMSRelatedLogWrapLines (absent counts as YES) and applies it.
    void setRelatedLogWrapping(appkit::Object *sender);
    void applyRelatedLogWrapping();
    void updateRelatedLogWrappingMenuItems();
    // One new entry of a sorted table: inserted at its sorted row, the oldest leaving when full.
    void appendSortedRelatedLogEntry(const LogEntryRef &entry);
    // Registers the panel menu's actions by name (at construction).
    void registerRelatedLogActions();

    // --- Proxy Servers section
    std::vector<foundation::Dictionary> manualProxyCategories;
    foundation::Dictionary manualProxyAssignments;
    std::weak_ptr<appkit::TextField> manualProxyStatusLabel;
    bool manualProxyTogglePending = false;

    // --- Instance fields
    // The confirmation sheet in use (delete, discard changes).
    std::shared_ptr<appkit::Object> confirmSheet;
    // Managed-connection update checks: the pending one-shot timer and its interval in seconds.
    std::shared_ptr<foundation::Timer> updateTimer;
    double updateInterval = 0;

    // --- Consoles and SFTP browsers the pane opened, the editor controllers, the managed update
    // timer and the app lock's protected console items
    // Closes every console window, embedded console and SFTP browser (closing removes entries
    // from the registries, so it works on copies).
    virtual void closeAllConsoleWindows();
    // A console or SFTP browser is open for connection, for another connection on its host
    // preset, or on that preset itself; nullptr: false. The local shell console never counts.
    bool hasOpenConsoleOrSFTPForConnection(const QMSConnection::Pointer &connection) const;
    // The connection a console was opened for (nullptr: none, or the local console); entries of
    // consoles that are gone are dropped.
    QMSConnection::Pointer consoleSourceConnection(const appkit::Object &console) const;
    void setConsoleSourceConnection(const std::shared_ptr<appkit::Object> &console, const QMSConnection::Pointer &connection);
    // Closes the editor controllers' windows and makes them again.
    void resetConnectionWindowControllers();
    // Schedules the next check in "managedConnectionUpdateInterval" seconds (default 300), in
    // the default run-loop mode only (it waits while a menu tracks); replaces a pending one.
    void armUpdateTimer();
    void updateTimerExpired();
    // One round: nothing (the chain ends) without managed connections; postponed by one interval
    // while an editor or a sheet is open; otherwise the managed connections are asked.
    void checkForUpdates();
    // Asks every managed connection for newer settings. completion runs once per connection
    // with a newer configuration and once more (nullopt) when the round is over: the round of
    // the connections root.
    using ManagedUpdateCompletion = std::function<void(const std::optional<foundation::Dictionary> &config)>;
    virtual void checkManagedConnectionsForUpdates(ManagedUpdateCompletion completion);
    // One answer of a round: a configuration replaces the record of its "UUID" (saved); a
    // configuration whose record is gone, or without a string "UUID", is dropped. The timer is
    // armed again in every case.
    void managedUpdateDidArrive(const std::optional<foundation::Dictionary> &config);
    // A managed record was replaced by newRecord: it queues its status events for the change.
    virtual void managedConfigurationDidUpdate(const QMSConnection::Pointer &newRecord, const QMSConnection::Pointer &oldRecord);
    // Forwards, SOCKS proxies and host presets have a context menu, consoles and SFTP.
    bool supportsConnectionContextMenu(const QMSConnection::Pointer &item) const;
    // A master password exists, consoles require it, and connection is not unlocked yet.
    bool requiresProtectedConsoleAuthenticationForConnection(const QMSConnection::Pointer &connection) const;
    // The gate of every console and SFTP entry point: YES at once unless protected, else the
    // lock's identity prompt over the pane's window with reason ("To open %@'s console", "To open
    // SFTP for %@"); open only on YES.
    void authorizeConsoleOrSFTPForConnection(const QMSConnection::Pointer &connection, const std::string &reason,
                                             std::function<void(bool authorized)> completion);
    // Appends a closed ("lock") or open ("lock.open") lock to a console or SFTP item while
    // consoles are protected.
    void decorateProtectedMenuItem(appkit::MenuItem &item, const QMSConnection::Pointer &connection) const;
    // The application's lock (the delegate's), or nullptr.
    virtual std::shared_ptr<QMSAppLockInterface> appLock() const;

    // --- User folders (list items built from the sections' "folderLayoutV1")
    // Section type (1, 2, 3, 10) -> the section's top-level items in display order.
    std::map<long, std::vector<QMSConnection::Pointer>> listChildrenByType;
    // folderID -> folder item.
    std::map<std::string, QMSConnection::Pointer> listFoldersByID;
    // The list item being dragged, until the drag ends.
    QMSConnection::Pointer draggedListItem;

    // Writes the section's layout from its list items and saves the connections. On failure the
    // previous layout (nullopt: none) is put back, the lists reloaded and an error toast shown.
    bool saveFolderLayoutForSection(const QMSConnection::Pointer &section, const std::optional<foundation::Value> &previousLayout);
    // The context menu of a section container or folder, or nullptr.
    std::shared_ptr<appkit::Menu> contextMenuForListContainer(const QMSConnection::Pointer &item);
    void addFolder(appkit::Object *sender);
    void renameFolder(appkit::Object *sender);
    void deleteFolder(appkit::Object *sender);
    void folderColorOptionChanged(appkit::Object *sender);
    // The category prompt for folder (nullptr: a new folder) of a section type.
    void promptForFolderName(const QMSConnection::Pointer &folder, long sectionType);
    // The open category prompt or delete question (tests answer it).
    std::shared_ptr<appkit::Alert> folderAlert;
    // The prompt's answer: names (and colours) the folder, or a new one, and saves the section.
    void finishFolderPrompt(const QMSConnection::Pointer &folder, long sectionType, const std::string &name,
                            const std::optional<std::string> &color);
    // Puts the folder's members where it stood and saves the section.
    void removeFolder(const QMSConnection::Pointer &folder);

    // --- Navigation rail and overlay
    bool navigationCollapsed = false;
    bool navigationOverlayVisible = false;
    std::shared_ptr<appkit::LayoutConstraint> navigationDetailLeadingConstraint;
    std::shared_ptr<QMSNavigationSurfaceView> navigationOverlay, navigationCollapsedBackdrop, navigationExpandedBackdrop;
    std::shared_ptr<appkit::View> navigationRail;
    std::vector<std::shared_ptr<appkit::LayoutConstraint>> navigationRailConstraints;
    std::shared_ptr<QMSConnectionIconButton> navigationPinButton;
    std::shared_ptr<appkit::Box> navigationPinSeparator;
    std::vector<std::shared_ptr<appkit::View>> navigationViews;
    std::vector<bool> navigationHiddenStates;
    std::vector<std::shared_ptr<QMSConnectionIconButton>> navigationRailButtons;
    // The local event monitor's token while the overlay shows.
    std::optional<int> navigationEventMonitor;

    void installNavigationPresentation(const std::shared_ptr<appkit::View> &capsule, const std::shared_ptr<appkit::View> &separator,
                                       const std::shared_ptr<appkit::View> &border);
    void updateNavigationPresentation();
    void showNavigationOverlay();
    void hideNavigationOverlay();
    void toggleNavigationPinned(appkit::Object *sender);
    virtual void navigationWindowDidResignKey();
    void activateNavigationRailButton(appkit::Object *sender);
    void openNavigationAddMenu(appkit::Object *sender);
    void refreshNavigationToolTips();

    // --- Toolbar
    std::shared_ptr<QMSConnectionIconButton> navigationAddButton;
    std::vector<std::shared_ptr<QMSConnectionIconButton>> sectionButtons;
    std::shared_ptr<QMSConnectionIconButton> groupButton, consoleButton, rightConsoleButton;
    std::shared_ptr<QMSConnectionCapsuleContentView> toolbarCapsuleContentView;
    std::shared_ptr<appkit::View> toolbarCapsule, toolbarSeparator, listBorder;

    void buildToolbar();
    void completeAddMenu();
    void refreshToolbarConsoleButton();
    void updateToolbarSelectionAnimated(bool animated);
    void toggleGroupMode(appkit::Object *sender);
    void openToolbarLocalConsole(appkit::Object *sender);
    void showToolbarConsole(appkit::Object *sender);

    // --- The pane's other share, in its least form (overridden by the application's windows)
    // The section container of a type (a type-100 child of the root), or nullptr.
    virtual QMSConnection::Pointer listSectionForType(long type) const;
    // The items a list shows under item: a section container's items of listChildrenByType when
    // its section has an entry there, else the item's own children.
    virtual std::vector<QMSConnection::Pointer> visibleListChildrenForItem(const QMSConnection::Pointer &item) const;
    // The item a row is drawn under: the section container, a user folder or (system items) the
    // parent; nullptr when none.
    QMSConnection::Pointer displayParentForListItem(const QMSConnection::Pointer &item) const;
    // Rebuilds the folders, reloads every section list and keeps the selected row.
    void reloadConnectionListPreservingSelection();
    // The filter bar stays hidden (hidden again, animated, after reloads, saves and deletions).
    void showFilterBarIfNeeded();
    // Actions of a row's status badge (a QMSPopoverButton whose associated object is the row's
    // connection): the pop-up's button clears the warning (Sync OK) or the error (Idle).
    void showWarningPopup(appkit::Object *sender);
    void showErrorPopup(appkit::Object *sender);
    // Rebuilds listChildrenByType and listFoldersByID from the sections' stored layouts.
    virtual void rebuildConnectionFolderLayout();
    virtual void hideFilterBar(bool hide, bool animated);
    virtual void clearDetailContainer();
    // A new context menu for a row's item: containers and folders get contextMenuForListContainer's;
    // host presets, forwards and ssh_config hosts are selected first and get theirs; nullptr for
    // other types and while an editor occupies the detail pane.
    virtual std::shared_ptr<appkit::Menu> contextMenuForConnection(const QMSConnection::Pointer &item);
    // The details of a list item: host presets and ssh_config hosts go to their own panes,
    // nothing selected shows the console pane (with tabs) or the placeholder. Nothing while an
    // editor occupies the detail area.
    virtual void showConnectionDetails(const QMSConnection::Pointer &item);
    // Title, colours, enabled state and spinner of the shown connection's primary action
    // (nothing unless connection is the shown one and the pane has a primary button).
    virtual void updatePrimaryActionForConnection(const QMSConnection::Pointer &connection);
    // Rebuilds the toolbar's row action pull-down (its face item stays) for the selected item.
    virtual void setMenuforConnection(const QMSConnection::Pointer &item);
    // The hosts header's "List Options" button (the sender): the list options menu at its origin.
    void showHostGroupMenu(appkit::Object *sender);
    // The list options: each flips its setting, stores it in the user defaults and applies it.
    void toggleExclusiveGroupExpansion(appkit::Object *sender);
    void toggleConnectionSubtitles(appkit::Object *sender);
    void toggleItemCounts(appkit::Object *sender);
    // Menu actions (represented object the row's item) handed to the editing interface.
    void editClicked(appkit::Object *sender) { editSelectedConnection(sender); }
    void contextEditConnection(appkit::Object *sender) { editing->contextEditConnection(sender); }
    void contextDuplicateConnection(appkit::Object *sender) { editing->contextDuplicateConnection(sender); }
    void contextDeleteConnection(appkit::Object *sender) { editing->contextDeleteConnection(sender); }
    void contextQuickAddForward(appkit::Object *sender) { editing->contextQuickAddForward(sender); }
    void contextTestHostConnection(appkit::Object *sender) { editing->contextTestHostConnection(sender); }
    void copySystemSSHHostAsPreset(appkit::Object *sender) { editing->copySystemSSHHostAsPreset(sender); }
    void refreshSystemSSHHostsAction(appkit::Object *) { refreshSystemSSHHosts(); }
    // Launch points: a remote console embedded or in its own window, the SFTP browser (after the
    // app lock's identity prompt when consoles are protected), the proxy browser of a usable
    // SOCKS proxy, and the local console (tag 1 embedded, else in its own window).
    void contextOpenConsoleOnRight(appkit::Object *sender);
    void contextOpenConsole(appkit::Object *sender);
    void contextOpenSFTP(appkit::Object *sender);
    void contextOpenProxyBrowser(appkit::Object *sender);
    void openLocalConsole(appkit::Object *sender);
    // Shows the connection's SFTP browser (its tab, else its detached window), or makes one as a
    // new embedded tab (identified by the SFTP key) when it has none.
    void openSFTPForConnection(const QMSConnection::Pointer &connection);
    void createEmbeddedSFTPForConnection(const QMSConnection::Pointer &connection, const std::string &key);
    // Ends an embedded SFTP browser and drops its entries and tabs; when that leaves no tab while
    // the console pane shows, the selected item's details come back.
    void closeEmbeddedSFTP(appkit::Object &browser);
    // With the last tab of the shown console pane gone, the details of the selection come back.
    void showDetailsWhenNoConsoleTabLeft();
    // A detached SFTP browser's window closes (the notification's object): its browser is
    // forgotten, so the next "Open SFTP" makes a new tab. Registered per window by
    // observeDetachedSFTPWindow when a browser's tab becomes a window.
    void sftpWindowDidClose(const foundation::Notification &note);
    void observeDetachedSFTPWindow(const appkit::Window &window);
    // Without afterTab an open local console is reused: an embedded request selects and focuses
    // the first local tab, else brings the first local console window forward; a window request
    // only looks at windows. Otherwise (and always with afterTab, a duplicate) a new local console
    // opens: as a tab right after afterTab (at the end when it is not a tab) or in its own window.
    virtual void openLocalConsoleEmbedded(bool embedded, const std::shared_ptr<appkit::TabViewItem> &afterTab = nullptr);
    // The first tab whose console was opened for connection (by pointer or "UUID") or, with
    // local, is a local console; the first such console with a shown window, in the application's
    // window order. nullptr when none.
    std::shared_ptr<appkit::TabViewItem> firstEmbeddedConsoleForConnection(const QMSConnection::Pointer &connection, bool local) const;
    std::shared_ptr<appkit::Object> firstWindowConsoleForConnection(const QMSConnection::Pointer &connection, bool local) const;
    // Two hosts of the user's ssh configuration match by alias, whatever file they come from.
    bool consoleBelongsTo(const appkit::Object &console, const QMSConnection::Pointer &connection, bool local) const;
    // The reuse step of every console launch without an anchor tab: an embedded request selects
    // and focuses the first tab of such a console, else brings the first such console window
    // forward; a window request only looks at windows. False when there is none.
    bool showOpenConsoleForConnection(const QMSConnection::Pointer &connection, bool local, bool embedded);
    // The app config's console appearance ("auto", "light", "dark"), "auto" when it has none.
    std::string consoleAppearance() const;
    // Activates the application and brings the console's own window to the front.
    void bringConsoleWindowForward(const appkit::Object &console);
    // A new console as a tab: registered under key, the console pane shown, its tab (identifier
    // key, object the console) right after afterTab (at the end when that is not a tab), selected,
    // and the console opened inside it.
    void addEmbeddedConsoleTab(const std::shared_ptr<appkit::Object> &console, const std::string &key, const std::string &label,
                               const std::shared_ptr<appkit::TabViewItem> &afterTab);
    // With at least one tab: shows the console pane, refreshes the toolbar, and after the current
    // event gives the selected tab's console the focus if the pane and that tab still show it.
    virtual void showExistingRightConsole(appkit::Object *sender);
    // Editing, consoles and sharing: forwarded to the installed services.
    virtual void refreshSystemSSHHosts() { editing->refreshSystemSSHHosts(); }
    virtual void grantSystemSSHAccess() { editing->grantSystemSSHAccess(); }
    virtual void stopSystemSSHFileEvents() { editing->stopSystemSSHFileEvents(); }
    virtual void setupConnectionWindowControllers() { editing->setupConnectionWindowControllers(); }
    virtual bool isDetailEditorActive() const { return editing->isDetailEditorActive(); }
    // Whether selecting item must first ask to discard an editor's unsaved changes, and the ask.
    virtual bool shouldConfirmEditorSwitchToConnection(const QMSConnection::Pointer &item) const {
        return editing->shouldConfirmEditorSwitchToConnection(item);
    }
    virtual void confirmEditorSwitchToConnection(const QMSConnection::Pointer &item) { editing->confirmEditorSwitchToConnection(item); }
    // The embedded console pane's tab count and whether it is hidden.
    virtual int embeddedConsoleTabCount() const { return consoles->embeddedConsoleTabCount(); }
    virtual bool embeddedConsolePaneHidden() const { return consoles->embeddedConsolePaneHidden(); }
    virtual void showEmbeddedConsolePane() { consoles->showEmbeddedConsolePane(); }
    // In group mode, unless an editor occupies the detail pane: the tag-group pane replaces the
    // detail pane's content (registries refilled, groupPaneVisible set).
    virtual void showConnectionGroups();
    // Status texts, lights and button states of the tag-group pane (nothing outside group mode).
    virtual void updateGroupStatusViews();
    virtual void cancelShareWork() { sharing->cancelShareWork(); }
    virtual void stopHostTest() { editing->stopHostTest(); }
    virtual void reloadManualProxySection();
    // The maker of the pane's Proxy Servers section, called once with the pane when its view loads
    // (while the section is still the stand-in); installed at launch.
    using ProxyServersFactory = std::function<std::shared_ptr<QMSProxyServersSection>(QMSConnectionViewController &)>;
    static void setProxyServersFactory(ProxyServersFactory factory);
    // The section's operations and actions (received by name), forwarded to the section.
    virtual bool moveManualProxyWithID(const std::string &proxyID, const std::optional<std::string> &categoryID,
                                       const std::optional<std::string> &beforeProxyID) {
        return proxyServers->moveManualProxyWithID(proxyID, categoryID, beforeProxyID);
    }
    virtual std::shared_ptr<appkit::Menu> contextMenuForManualProxyAtRow(int row) { return proxyServers->contextMenuForManualProxyAtRow(row); }
    virtual void toggleTransparentProxy(appkit::Object *sender) { proxyServers->toggleTransparentProxy(sender); }
    virtual void openManualProxy(appkit::Object *sender) { proxyServers->openManualProxy(sender); }
    virtual void addManualProxyServer(appkit::Object *sender) { proxyServers->addManualProxyServer(sender); }
    virtual void addManualProxyCategory(appkit::Object *sender) { proxyServers->addManualProxyCategory(sender); }
    virtual void addManualProxyRule(appkit::Object *sender) { proxyServers->addManualProxyRule(sender); }
    virtual void addManualProxyRuleForSelectedServer(appkit::Object *sender) { proxyServers->addManualProxyRuleForSelectedServer(sender); }
    virtual void testSelectedManualProxy(appkit::Object *sender) { proxyServers->testSelectedManualProxy(sender); }
    virtual void toggleManualProxyTrafficPause(appkit::Object *sender) { proxyServers->toggleManualProxyTrafficPause(sender); }
    virtual void editSelectedManualProxy(appkit::Object *sender) { proxyServers->editSelectedManualProxy(sender); }
    virtual void duplicateSelectedManualProxy(appkit::Object *sender) { proxyServers->duplicateSelectedManualProxy(sender); }
    virtual void removeManualProxyFromMenu(appkit::Object *sender) { proxyServers->removeManualProxyFromMenu(sender); }
    virtual void renameManualProxyCategory(appkit::Object *sender) { proxyServers->renameManualProxyCategory(sender); }
    virtual void deleteManualProxyCategory(appkit::Object *sender) { proxyServers->deleteManualProxyCategory(sender); }
    virtual void showProxyRules(appkit::Object *sender) { proxyServers->showProxyRules(sender); }
    virtual void addProxyRuleForSOCKSConnection(appkit::Object *sender) { proxyServers->addProxyRuleForSOCKSConnection(sender); }
    // Registers the actions above by name (at construction).
    void registerManualProxyActions();
    virtual void updateManualProxyToggleButton() { proxyServers->updateManualProxyToggleButton(); }
    virtual bool selectManualProxyWithID(const std::string &proxyID) { return proxyServers->selectManualProxyWithID(proxyID); }
    // The row view and the cell of a row of the related-logs table or the Proxy Servers table.
    std::shared_ptr<appkit::TableRowView> tableViewRowViewForRow(appkit::TableView &table, int row);
    std::shared_ptr<appkit::View> tableViewViewForTableColumn(appkit::TableView &table, appkit::TableColumn *column, int row);
    // The Proxy Servers table's half of the two: a new row view with its category tint and
    // guides, and the category or proxy server cell (nullptr for a row out of range or an item
    // that is not a dictionary).
    std::shared_ptr<appkit::TableRowView> manualProxyRowViewForRow(int row);
    std::shared_ptr<appkit::View> manualProxyCellForRow(appkit::TableColumn *column, int row);
    // Notification handlers of neighbouring windows. A new log entry joins the related logs as
    // one row; a cleared log rebuilds them.
    void detailLogDidAppend(const foundation::Notification &note);
    // refreshLocalizedContent, and the prepared editors, the host pickers and the Proxy Servers
    // section in the new language.
    virtual void languageDidChange(const foundation::Notification &note);
    virtual void manualProxyConfigurationDidChange(const foundation::Notification &note) { proxyServers->manualProxyConfigurationDidChange(note); }
    virtual void manualProxyFlowDidChange(const foundation::Notification &note) { proxyServers->manualProxyFlowDidChange(note); }
    virtual void manualProxyServiceDidChange(const foundation::Notification &note) { proxyServers->manualProxyServiceDidChange(note); }
    virtual void applicationDidBecomeActive(const foundation::Notification &) { editing->applicationDidBecomeActive(); }
    virtual void consoleDuplicateRequested(const foundation::Notification &note) { consoles->consoleDuplicateRequested(note.object); }
    virtual void consoleWindowDidFinish(const foundation::Notification &note) { consoles->consoleWindowDidFinish(note); }
    // The shared proxy service (the object of its notifications).
    virtual const void *proxyServiceObject() const;

    // --- Data source and delegate of the section outline views (plain rows)
    int numberOfChildren(appkit::OutlineView &outline, const appkit::Item &item) override;
    appkit::Item child(appkit::OutlineView &outline, int index, const appkit::Item &item) override;
    bool isItemExpandable(appkit::OutlineView &outline, const appkit::Item &item) override;
    std::shared_ptr<appkit::View> viewFor(appkit::OutlineView &outline, appkit::TableColumn *column, const appkit::Item &item) override;
    std::shared_ptr<appkit::TableRowView> rowViewForItem(appkit::OutlineView &outline, const appkit::Item &item) override;
    bool shouldExpandItem(appkit::OutlineView &outline, const appkit::Item &item) override;
    bool shouldCollapseItem(appkit::OutlineView &outline, const appkit::Item &item) override;
    // A section container expanded by the user gets its folders' remembered expansion back.
    void itemDidExpand(appkit::OutlineView &outline, const appkit::Item &item) override;
    void itemDidCollapse(appkit::OutlineView &outline, const appkit::Item &item) override;
    double heightOfRowByItem(appkit::OutlineView &outline, const appkit::Item &item) override;
    // The leading inset of a connection row's status icon: icons line up 8 points left of the
    // centre of the nearest folder's triangle (at least 4).
    double iconLeadingInsetForItem(const QMSConnection::Pointer &item, appkit::OutlineView &outline);
    // The managed marker's colour: the accent colour while the management-server client is
    // registered, else the secondary label colour.
    appkit::Color colorForManagedStatus(const QMSConnection::Pointer &connection) const;
    // Status badges of the rows whose cells exist read white on the selected row, else red
    // (errors) or blue.
    void selectionDidChange(appkit::OutlineView &outline) override;
    bool shouldSelectItem(appkit::OutlineView &outline, const appkit::Item &item) override;
    // Rows move only within their own section list; the result is stored in its folder layout.
    std::optional<appkit::PasteboardItem> pasteboardWriterForItem(appkit::OutlineView &outline, const appkit::Item &item) override;
    void draggingSessionEnded(appkit::OutlineView &outline, unsigned operation) override;
    unsigned validateDrop(appkit::OutlineView &outline, appkit::DraggingInfo &info, const appkit::Item &item, int childIndex) override;
    bool acceptDrop(appkit::OutlineView &outline, appkit::DraggingInfo &info, const appkit::Item &item, int childIndex) override;

protected:
    // The container a section outline view lists (nullptr for others).
    QMSConnection::Pointer containerForOutlineView(const appkit::OutlineView &outline) const;

private:
    // The per-section lists, or the primary outline view when there are none.
    std::vector<std::shared_ptr<appkit::OutlineView>> connectionLists() const;
    // The cells of containers and folders, and of connections (made once per identifier, set up
    // completely on every call).
    std::shared_ptr<appkit::TableCellView> groupCellFor(appkit::OutlineView &outline, const QMSConnection::Pointer &item);
    std::shared_ptr<QMSConnectionCellView> connectionCellFor(appkit::OutlineView &outline, const QMSConnection::Pointer &item);
    std::shared_ptr<QMSConnectionCellView> makeConnectionCell(double width);
    // The context menus by kind, and their shared groups of items.
    std::shared_ptr<appkit::Menu> hostPresetMenu(const QMSConnection::Pointer &item);
    std::shared_ptr<appkit::Menu> forwardMenu(const QMSConnection::Pointer &item);
    std::shared_ptr<appkit::Menu> systemSSHHostMenu(const QMSConnection::Pointer &item);
    void addConsoleItems(appkit::Menu &menu, const QMSConnection::Pointer &item, bool enabled);
    void addShareAndTrailingItems(appkit::Menu &menu, const QMSConnection::Pointer &item, bool notUpdating);
    bool isManualProxyTable(const appkit::OutlineView &outline) const { return manualProxyTable && &outline == manualProxyTable.get(); }
    // The Proxy Servers table's share of the data source and delegate.
    std::vector<std::shared_ptr<foundation::Dictionary>> manualProxyRows(const appkit::Item &item) const;
    void manualProxyCategoryExpanded(const appkit::Item &item, bool expanded);
    // The table started the running drag and no editor is open.
    bool isOwnProxyDrag(appkit::OutlineView &outline, const appkit::DraggingInfo &info) const;
    std::optional<appkit::PasteboardItem> manualProxyPasteboardWriter(const appkit::Item &item);
    unsigned validateManualProxyDrop(appkit::OutlineView &outline, appkit::DraggingInfo &info, const appkit::Item &item, int childIndex);
    bool acceptManualProxyDrop(appkit::OutlineView &outline, appkit::DraggingInfo &info, const appkit::Item &item, int childIndex);
    // This outline view started the running row drag (its info names no other source).
    bool isOwnDrag(appkit::OutlineView &outline, const appkit::DraggingInfo &info) const;
    // The section container a dragged item belongs to.
    QMSConnection::Pointer homeSectionForListItem(const QMSConnection::Pointer &item) const;
    void buildLayout();
    void registerObservers();
    // Adds the "Traffic" heading (below above), the traffic view with its "Hide Logs" menu, the
    // "Logs" heading and the related-logs panel to the detail area, with the logs shown; the
    // statistics note (when given) sits at the heading's trailing end.
    void installTrafficSection(const QMSTrafficMonitorView::Pointer &traffic, const std::shared_ptr<appkit::View> &above,
                               const std::shared_ptr<appkit::View> &statisticsNote);
    void configureListOutlineView(appkit::OutlineView &outline);
    std::shared_ptr<appkit::Button> makeSectionHeaderButton(const std::string &title, long tag);
    std::shared_ptr<appkit::View> buildSection(size_t index, long sectionType, const std::string &title,
                                               const std::shared_ptr<appkit::View> &list, double listHeight, bool proxyServers,
                                               const QMSConnection::Pointer &container, const appkit::Size &viewport);
    double openListHeight() const;
    std::optional<bool> storedState(const foundation::Dictionary &states, const QMSConnection::Pointer &item) const;
    appkit::Action act(const char *name, void (QMSConnectionViewController::*method)(appkit::Object *));

    std::weak_ptr<appkit::Window> prefsWindow_;
    std::weak_ptr<QMSConnectionPaneOwner> prefsController_;
    QMSConnections::Pointer rootContents_;
    bool groupMode_ = false;
    bool tornDown_ = false;
    // The containers the sections were built for, in order: a tree read again (a backup import)
    // has containers of its own, and two containers of one section type share a section, so
    // neither the section types nor their count tell that the tree changed.
    std::vector<std::weak_ptr<QMSConnection>> builtContainers_;
    std::vector<foundation::ObserverToken> observers_;
    foundation::ObserverToken resignKeyObserver_, viewportObserver_;
    // The section headers' titles follow their buttons' widths (a count shown narrows them).
    std::vector<foundation::ObserverToken> sectionTitleObservers_;
    std::shared_ptr<void> registeredObservation_;
    std::shared_ptr<void> statusUpdatedObservation_;
    // The last error check that ran to its end: the error-state and tree counters it read first
    // and the text it gave errors without a message (a language change makes those new).
    struct ErrorScan {
        std::uint64_t generation = 0, treeGeneration = 0;
        std::string unknownErrorText;
    };
    std::optional<ErrorScan> lastErrorScan_;
    // What the error check looks at, in tree order: the connections with a UUID under the root's
    // children, each with its status record, its UUID and the error message the last check
    // recorded for it (made again after a tree change).
    struct ErrorScanEntry {
        QMSConnection::Pointer connection;
        std::shared_ptr<QMSConnectionStatusRecord> record;
        std::string uuid;
        std::optional<std::string> knownMessage;
    };
    std::vector<ErrorScanEntry> errorScanEntries_;
    // No two entries share a UUID (else every check records all errors afresh).
    bool errorScanUUIDsUnique_ = true;
    // The outline view a row drag started from, until the session ends.
    std::weak_ptr<appkit::OutlineView> dragSourceOutline_;
    // Records listed although their UUID (empty, or taken by a later record) cannot be stored in
    // a layout: they cannot be dragged.
    std::vector<QMSConnection::Pointer> unplacedListItems_;
};

// The text with "&", "<" and ">" escaped (in that order; quotes stay).
std::string QMSHTMLEscapedText(const std::string &text);
// "window.setForwardingZoneLabels({...});" with the localised "Local" and "Remote" captions as
// JSON.
std::string QMSForwardingZoneLabelsScript();
// The section type of a list item: a folder's "folderConnectionType", else the type of its first
// child, else its "folderSectionType", else the type its (legacy or localised) name stands for.
long QMSListSectionType(const QMSConnection::Pointer &item);
// Whether a section of type keeps user folders: forwards (1, 2, 3) and host presets (10).
bool QMSIsFolderSectionType(long type);
// A copy of section's stored "folderLayoutV1" to put back when a layout change cannot be saved
// (nullopt: it has none).
std::optional<foundation::Value> QMSStoredFolderLayout(const QMSConnection::Pointer &section);
// Items count 1 each, containers and folders by their contents.
unsigned long QMSConnectionLeafCount(const std::vector<QMSConnection::Pointer> &items);
// The localised description of forwards of type 1, 2 or 3; "" for others.
std::string QMSForwardingDescriptionForType(long type);
// The 20 x 16 template chevron of a section header.
std::shared_ptr<appkit::Image> QMSConnectionGroupDisclosureImage(bool expanded);
// The name of the list's section of type: the section's own, else the localised name it would have.
std::string QMSConnectionSectionTitle(const QMSConnectionViewController &pane, long type);
// The key of item's expanded state: "folder:<id>" for folders, the section type for containers
// of a type of at least 1; nullopt otherwise.
std::optional<std::string> QMSConnectionGroupExpansionIdentifier(const QMSConnection::Pointer &item);
// Sets the constant of cell's constraint from subview's leading edge to its own (if any).
void QMSSetCellLeadingInset(appkit::View &cell, const appkit::View &subview, double inset);
// Gives a button with a title an attributed title of the same text in colour, in the button's
// font (the small bold system font when it has none).
void QMSSetStatusPopupTitleColor(appkit::Button &button, const appkit::Color &color);
// A folder or host that comes from the user's ssh_config.
bool QMSIsSystemSSHItem(const QMSConnection::Pointer &item);
// The connection a menu item or button represents, or nullptr.
QMSConnection::Pointer QMSRepresentedConnection(const appkit::Object *sender);
// The order of two subviews by their places in order (views not in it go behind).
bool QMSNavigationSubviewOrder(const appkit::View &a, const appkit::View &b, const std::vector<const appkit::View *> &order);
// Compare-style form: -1 a behind b, 0 same place, 1 a in front of b.
int QMSNavigationSubviewComparison(const appkit::View *a, const appkit::View *b, const std::vector<const appkit::View *> &order);
// The title colour of a Connect (connect) or Disconnect action of the tag-group pane, for view's
// appearance: green or red, lighter in a dark appearance.
appkit::Color QMSConnectionActionTextColor(const appkit::View *view, bool connect);

// Shows or hides the item count of a connection list's section header; hidden, the count takes
// no room from the section's title.
void QMSShowSectionHeaderCount(appkit::View &header, bool shown);
// Gives a section header's title button the largest of the header sizes (13 points down to 11)
// at which its title shows whole in the width the header leaves it.
void QMSFitSectionHeaderTitle(appkit::Button &button);
