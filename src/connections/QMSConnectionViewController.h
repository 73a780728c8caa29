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

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connections/QMSConnectionListViews.h"
#include "connections/QMSConnectionPaneViews.h"
#include "model/QMSConnections.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/ViewController.h"
#include "platform/foundation/NotificationCenter.h"
#include "shell/QMSSharedWidgets.h"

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
};

class QMSConnectionViewController : public appkit::ViewController,
                                    public appkit::OutlineViewDataSource,
                                    public appkit::OutlineViewDelegate {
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
    bool restoringExpansionState = false;
    bool groupPaneVisible = false;
    bool defersToolbarSelectionUpdate = false;

    // --- Model state of the pane's other share (plain stored properties)
    QMSConnection::Pointer selectedConnection;
    std::optional<std::string> selectedManualProxyID;
    std::vector<foundation::Dictionary> manualProxies;
    bool systemSSHWatchingEnabled = false;
    unsigned systemSSHEventGeneration = 0;
    bool systemSSHScanCompleted = false;
    QMSConnection::Pointer systemSSHFolder;
    std::shared_ptr<QMSConnectionManagerInterface> connectionManager;
    std::shared_ptr<appkit::Object> managedConnectionController;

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
    std::vector<foundation::Dictionary> manualProxyRootItems;
    std::map<std::string, std::vector<foundation::Dictionary>> manualProxyChildrenByCategoryID;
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
    // The items a container shows: its own children.
    virtual std::vector<QMSConnection::Pointer> visibleListChildrenForItem(const QMSConnection::Pointer &item) const;
    virtual void rebuildConnectionFolderLayout() {}
    // Selects item in its section (nullptr clears) and remembers its UUID.
    virtual void selectConnection(const QMSConnection::Pointer &item);
    virtual void hideFilterBar(bool hide, bool animated);
    virtual void clearDetailContainer();
    virtual std::shared_ptr<appkit::Menu> contextMenuForConnection(const QMSConnection::Pointer &item) { return nullptr; }
    virtual void updateConnectionErrorToastsShowingNewErrors(bool showNew) {}
    virtual void refreshSystemSSHHosts() {}
    virtual void stopSystemSSHFileEvents() {}
    virtual void setupConnectionWindowControllers() {}
    virtual bool isDetailEditorActive() const { return false; }
    // The embedded console pane's tab count and whether it is hidden.
    virtual int embeddedConsoleTabCount() const { return 0; }
    virtual bool embeddedConsolePaneHidden() const { return true; }
    virtual void openLocalConsoleEmbedded(bool embedded) {}
    virtual void showExistingRightConsole(appkit::Object *sender);
    virtual void showConnectionGroups() { groupPaneVisible = true; }
    virtual void updateGroupStatusViews() {}
    virtual void closeAllConsoleWindows() {}
    virtual void cancelShareWork() {}
    virtual void stopHostTest() {}
    virtual void reloadManualProxySection();
    virtual void updateManualProxyToggleButton() {}
    virtual bool selectManualProxyWithID(const std::string &proxyID) { return false; }
    // Notification handlers of neighbouring windows.
    virtual void detailLogDidAppend(const foundation::Notification &) {}
    virtual void languageDidChange(const foundation::Notification &) {}
    virtual void manualProxyConfigurationDidChange(const foundation::Notification &) {}
    virtual void manualProxyFlowDidChange(const foundation::Notification &) {}
    virtual void manualProxyServiceDidChange(const foundation::Notification &) {}
    virtual void applicationDidBecomeActive(const foundation::Notification &) {}
    virtual void consoleDuplicateRequested(const foundation::Notification &) {}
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

protected:
    // The container a section outline view lists (nullptr for others).
    QMSConnection::Pointer containerForOutlineView(const appkit::OutlineView &outline) const;

private:
    void buildLayout();
    void registerObservers();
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
    // The containers the sections were built for (two containers of one section type share a
    // section, so the section count alone cannot tell that the tree changed).
    size_t builtContainerCount_ = 0;
    std::vector<foundation::ObserverToken> observers_;
    foundation::ObserverToken resignKeyObserver_, viewportObserver_;
    std::shared_ptr<void> registeredObservation_;
};

// The section type of a list item: a folder's "folderConnectionType", else the type of its first
// child, else its "folderSectionType", else the type its (legacy or localised) name stands for.
long QMSListSectionType(const QMSConnection::Pointer &item);
// Items count 1 each, containers and folders by their contents.
unsigned long QMSConnectionLeafCount(const std::vector<QMSConnection::Pointer> &items);
// The localised description of forwards of type 1, 2 or 3; "" for others.
std::string QMSForwardingDescriptionForType(long type);
// The 20 x 16 template chevron of a section header.
std::shared_ptr<appkit::Image> QMSConnectionGroupDisclosureImage(bool expanded);
// The key of item's expanded state: "folder:<id>" for folders, the section type for containers
// of a type of at least 1; nullopt otherwise.
std::optional<std::string> QMSConnectionGroupExpansionIdentifier(const QMSConnection::Pointer &item);
// A folder or host that comes from the user's ssh_config.
bool QMSIsSystemSSHItem(const QMSConnection::Pointer &item);
// The order of two subviews by their places in order (views not in it go behind).
bool QMSNavigationSubviewOrder(const appkit::View &a, const appkit::View &b, const std::vector<const appkit::View *> &order);
// Compare-style form: -1 a behind b, 0 same place, 1 a in front of b.
int QMSNavigationSubviewComparison(const appkit::View *a, const appkit::View *b, const std::vector<const appkit::View *> &order);
