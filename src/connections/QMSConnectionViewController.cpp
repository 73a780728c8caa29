/*
 * Builds the connections pane and connects it to the rest of the application: it lays out the
 * views, installs the services, registers the observers and answers the outline views' questions
 * about rows. The constructor only registers actions by name; loadView then builds the views and
 * runs awakeFromNib, which depends on them, and teardown ends the observers, timers and monitors
 * once. Callbacks given to notifications and list views hold the pane weakly, so a late one does
 * nothing. For rows, an outline view is first matched to its section container, whose visible
 * children become its top level; the Proxy Servers table takes its own route in each data-source
 * method.
 */
#include "connections/QMSConnectionViewController.h"

#include <algorithm>
#include <cmath>

#include "connections/QMSConnectionRowViews.h"
#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "platform/appkit/AnimationContext.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/UserDefaults.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyservice/QMSProxyService.h"

using namespace appkit;

namespace {

// The slot is a function-local static, built on first use, so a factory can be installed at any
// point of start-up whatever the order of static initialisation. It returns a reference because
// the setter and the set-up code must share one object; until something is installed the function
// is empty and tests false.
QMSConnectionViewController::ManagedConnectionControllerFactory &managedFactory() {
    static QMSConnectionViewController::ManagedConnectionControllerFactory factory;
    return factory;
}

QMSConnectionViewController::ConnectionEditingFactory &editingFactory() {
    static QMSConnectionViewController::ConnectionEditingFactory factory;
    return factory;
}

QMSConnectionViewController::SharingFactory &sharingFactory() {
    static QMSConnectionViewController::SharingFactory factory;
    return factory;
}

QMSConnectionViewController::ConsolesFactory &consolesFactory() {
    static QMSConnectionViewController::ConsolesFactory factory;
    return factory;
}

QMSConnectionViewController::ProxyServersFactory &proxyServersFactory() {
    static QMSConnectionViewController::ProxyServersFactory factory;
    return factory;
}

// A stored BOOL; a missing key or a value that is not a boolean or number reads as fallback.
bool storedBool(std::string_view key, bool fallback) {
    auto value = foundation::UserDefaults::standard().object(key);
    // The type test comes before the conversion so that, for instance, a stored string gives
    // fallback instead of some boolean reading of its text. A stored number 0 still counts as a
    // real NO, even where fallback is true.
    if (!value || !(value->isBool() || value->isInteger() || value->isReal())) return fallback;
    return value->boolValue();
}

// The detail area's left edge, used for its first frame and for its leading constraint, which must
// agree. The 272-point list starts at 14 and ends at 286, which leaves 14 points before this edge;
// with the 600-point detail area it makes up the 900-point root.
constexpr double kSidebarWidth = 300;

}  // namespace

// The action handlers capture this directly, because no shared pointer to the pane exists while it
// is being constructed. Anything that needs a weak reference to the pane has to wait until
// loadView or later.
QMSConnectionViewController::QMSConnectionViewController() {
    // The section lists send their clicks by name.
    registerAction("tableClicked:", [this](Object *sender) { tableClicked(sender); });
    // The rows' disconnect and pause buttons, and the related-logs menu, send theirs by name.
    registerAction("disconnectConnectionFromRow:", [this](Object *sender) { disconnectConnectionFromRow(sender); });
    registerAction("toggleForwardingTrafficPause:", [this](Object *sender) { toggleForwardingTrafficPause(sender); });
    registerAction("toggleRelatedLogsVisibility:", [this](Object *sender) { toggleRelatedLogsVisibility(sender); });
    registerManualProxyActions();
    registerRelatedLogActions();
    // The forwarding sections' information buttons send theirs by name.
    registerAction("showForwardingHelp:", [this](Object *sender) { showForwardingHelp(sender); });
    // The add menu's items and the section lists' double click go to the editors.
    for (auto [name, method] : {std::pair{"addLocalForward:", &QMSConnectionEditing::addLocalForward},
                                {"addRemoteForward:", &QMSConnectionEditing::addRemoteForward},
                                {"addLocalProxy:", &QMSConnectionEditing::addLocalProxy},
                                {"addHost:", &QMSConnectionEditing::addHost},
                                {"addManagedConnection:", &QMSConnectionEditing::addManagedConnection},
                                {"doubleClickRow:", &QMSConnectionEditing::doubleClickRow},
                                {"copySystemSSHHostAsPreset:", &QMSConnectionEditing::copySystemSSHHostAsPreset}})
        registerAction(name, [this, method = method](Object *sender) {
            // The service is read when the action fires, not when it is registered: at
            // construction editing is still the stub, and loadView may replace it. The local copy
            // keeps the handler alive through the call even if the action replaces editing.
            auto handler = editing;
            ((*handler).*method)(sender);
        });
    // The hosts header's "List Options" button sends its action by name.
    registerAction("showHostGroupMenu:", [this](Object *sender) { showHostGroupMenu(sender); });
    // The ssh_config menus' refresh and grant items.
    registerAction("refreshSystemSSHHosts:", [this](Object *) { refreshSystemSSHHosts(); });
    registerAction("grantSystemSSHAccess:", [this](Object *) { grantSystemSSHAccess(); });
    // The managed marker of a row's name; each row sets its colour.
    formatAttributes.superscript = 1;
    formatAttributes.font = Font::boldSystemFont(7);
    formatAttributes.foregroundColor = Color::secondaryLabelColor();
}

// Virtual functions that teardown calls from here, such as closeAllConsoleWindows, run in this
// class's version, since a subclass's part is already destroyed. A subclass that relies on its
// overrides needs teardown called before destruction.
QMSConnectionViewController::~QMSConnectionViewController() { teardown(); }

// The setters only store the factory. Set-up reads it once per pane, so it must be installed
// before the pane's view loads; a pane already set up keeps the services it has.
void QMSConnectionViewController::setManagedConnectionControllerFactory(ManagedConnectionControllerFactory factory) {
    managedFactory() = std::move(factory);
}

// This factory is read earlier than the others, at the start of loadView, because awakeFromNib
// already uses the editors for the window controllers and the ssh_config scan.
void QMSConnectionViewController::setConnectionEditingFactory(ConnectionEditingFactory factory) {
    editingFactory() = std::move(factory);
}

void QMSConnectionViewController::setSharingFactory(SharingFactory factory) { sharingFactory() = std::move(factory); }

void QMSConnectionViewController::setConsolesFactory(ConsolesFactory factory) { consolesFactory() = std::move(factory); }

void QMSConnectionViewController::setProxyServersFactory(ProxyServersFactory factory) { proxyServersFactory() = std::move(factory); }

// Makes an action that carries its name and a direct handler. The weak reference keeps a view that
// stores the action from keeping the pane alive in a cycle. The pane must already be owned by a
// shared pointer, so the constructor cannot use this.
Action QMSConnectionViewController::act(const char *name, void (QMSConnectionViewController::*method)(Object *)) {
    std::weak_ptr<QMSConnectionViewController> weakSelf = sharedAs<QMSConnectionViewController>();
    return Action(name, [weakSelf, method](Object *sender) {
        if (auto self = weakSelf.lock()) ((*self).*method)(sender);
    });
}

// --- Layout

void QMSConnectionViewController::loadView() {
    // The installed editors replace the stub (an interface a test set stays).
    if (editingFactory() && std::dynamic_pointer_cast<QMSNoConnectionEditing>(editing)) editing = editingFactory()(*this);
    // The layout comes first: awakeFromNib uses the list, the scroll view, the placeholder and the
    // buttons without testing them for null.
    buildLayout();
    awakeFromNib();
}

// Frames are given in coordinates that start at the bottom left. From the top of the 600-point
// root the add button spans 590 to 566, the filter bar 559 to 536 and the list 558 to 8. The upper
// two keep their distance from the top edge, and the list takes up the change when the height
// changes.
void QMSConnectionViewController::buildLayout() {
    auto root = View::make({0, 0, 900, 600});
    root->setAutoresizingMask(Autoresizing::WidthSizable | Autoresizing::HeightSizable);
    setView(root);

    // Sidebar: the add button at the top, the filter bar under it, the list below. The toolbar
    // row (add button, seven 26-point buttons 3 apart, the 22-point pin button) fills the list's
    // width with 6 points to spare at each end.
    auto add = QMSConnectionAddButton::make({20, 566, 26, 24});
    add->setAutoresizingMask(Autoresizing::MinYMargin);
    // An untitled item goes in first because a pull-down button uses its first item as its face
    // and lists only the ones after it. Without it "New Local Forward..." would be lost from the
    // menu.
    add->itemMenu()->addItem(MenuItem::make(""));
    for (auto [title, action] : {std::pair{QMS_LOCALIZABLE("New Local Forward..."), "addLocalForward:"},
                                 {QMS_LOCALIZABLE("New Remote Forward..."), "addRemoteForward:"},
                                 {QMS_LOCALIZABLE("New SOCKS Proxy..."), "addLocalProxy:"},
                                 {QMS_LOCALIZABLE("New Managed Connection..."), "addManagedConnection:"}}) {
        auto item = MenuItem::make(QMSLocalizedString(title), Action(action));
        // The pane, whatever holds the focus (the window itself when no field does).
        item->setTarget(sharedAs<Responder>());
        add->itemMenu()->addItem(item);
    }
    addButton = add;
    root->addSubview(add);

    filterBar = std::make_shared<FilterBarView>(Rect{14, 536, 272, 23});
    filterBar->setAutoresizingMask(Autoresizing::MinYMargin);
    filterBar->setTranslatesAutoresizingMaskIntoConstraints(true);
    filterAllButton = Button::withTitle(QMSLocalizedString("All"));
    filterManagedButton = Button::withTitle(QMSLocalizedString("Managed"));
    filterManualButton = Button::withTitle(QMSLocalizedString("Manual"));
    // The intrinsic width is rounded up so that a fraction of a point does not clip the title: a
    // title of 61.3 points in a 50-point frame gives 62, while an 80-point frame stays at 80.
    for (auto &b : {filterAllButton, filterManagedButton, filterManualButton}) {
        // Never narrower than its title.
        b->setFrameSize({std::max(b->frame().width(), std::ceil(b->intrinsicContentSize().width)), b->frame().height()});
        filterBar->addSubview(b);
    }
    filterHeightConstraint = filterBar->heightAnchor().constraintEqualToConstant(23);
    root->addSubview(filterBar);

    scrollView = ScrollView::make({14, 8, 272, 550});
    scrollView->setAutoresizingMask(Autoresizing::HeightSizable);
    outlineView = QMSConnectionOutlineView::make({0, 0, 272, 550});
    outlineView->addTableColumn(TableColumn::make("MainCell", 272));
    outlineView->setAccessibilityLabel(QMSLocalizedString("Connections"));
    scrollView->setDocumentView(outlineView);
    // Despite its name, tableView is the scroll view's clip view and is held weakly; the list
    // itself is outlineView.
    tableView = scrollView->contentView();
    root->addSubview(scrollView);

    emptyView = std::make_shared<QMSEmptyView>(Rect{0, 0, 272, 550});
    noConnectionText = TextField::labelWithString(QMSLocalizedString("No Connections"));
    noConnectionText->setDrawsBackground(true);
    // awakeFromNib copies this colour into the placeholder's fill, so the label does not stand out
    // as a box. Change the colour here and both follow.
    noConnectionText->setBackgroundColor(Color::windowBackgroundColor());
    noConnectionText->setFrame({16, 260, 240, 20});
    noConnectionText->setAlignment(TextAlignment::Center);
    emptyView->addSubview(noConnectionText);
    root->addSubview(emptyView);

    minusButton = Button::withImage(Image::named(kImageNameRemoveTemplate));
    actionButton = PopUpButton::make({}, true);
    // Image-only buttons: their names for screen readers.
    minusButton->setAccessibilityLabel(QMSLocalizedString("Remove"));
    actionButton->setAccessibilityLabel(QMSLocalizedString("Actions"));
    root->addSubview(minusButton);
    root->addSubview(actionButton);

    detailContainer = View::make({kSidebarWidth, 0, 600, 600});
    // Turned off because the four constraints below place the container. Left on, constraints
    // derived from its frame would compete with them when the sidebar width changes.
    detailContainer->setTranslatesAutoresizingMaskIntoConstraints(false);
    root->addSubview(detailContainer);
    // The detail container's leading edge carries the sidebar width in effect.
    root->addConstraint(LayoutConstraint::make(detailContainer, LayoutAttribute::Leading, LayoutRelation::Equal, root,
                                               LayoutAttribute::Leading, 1, kSidebarWidth));
    root->addConstraint(LayoutConstraint::make(detailContainer, LayoutAttribute::Top, LayoutRelation::Equal, root, LayoutAttribute::Top));
    root->addConstraint(LayoutConstraint::make(detailContainer, LayoutAttribute::Bottom, LayoutRelation::Equal, root, LayoutAttribute::Bottom));
    root->addConstraint(LayoutConstraint::make(detailContainer, LayoutAttribute::Trailing, LayoutRelation::Equal, root, LayoutAttribute::Trailing));
}

// --- Set-up

void QMSConnectionViewController::awakeFromNib() {
    // 1. List settings: absent keys take their defaults, a stored NO is honoured.
    groupMode_ = storedBool("QMSLastConnectionPanelGroupMode", false);
    exclusiveGroupExpansion = storedBool("QMSExclusiveGroupExpansion", true);
    showsConnectionSubtitles = storedBool("QMSShowConnectionSubtitles", true);
    showsItemCounts = storedBool("QMSShowItemCounts", false);

    // 2. A pane without a root loads its own.
    if (!rootContents_) {
        // This branch runs only when no tree was handed in. A tree that was handed in gets its
        // folder layout further down, before the section lists are installed, and its ssh_config
        // scan in viewDidAppear.
        rootContents_ = QMSConnections::init();
        rootContents_->loadConnections();
        // The folder layout is rebuilt before the reload because visibleListChildrenForItem, which
        // supplies the rows below the sections, reads the lists it fills.
        rebuildConnectionFolderLayout();
        outlineView->reloadData();
        minusButton->setEnabled(false);
        actionButton->setEnabled(false);
        outlineView->setDoubleAction(Action("doubleClickRow:"));
        refreshSystemSSHHosts();
    }
    // 3.
    setupConnectionWindowControllers();
    // 4.
    registerObservers();
    // Managed connections kept from an earlier run are checked from the start, not only once
    // another managed connection is added.
    if (rootContents_ && rootContents_->hasManagedConnections()) armUpdateTimer();
    // 5.
    if (!managedConnectionController && managedFactory()) managedConnectionController = managedFactory()(*this);
    // Each service is replaced only while it is still the stub. One set beforehand, for example by
    // a test, therefore survives, and repeating the set-up does not replace a service already
    // installed.
    if (sharingFactory() && std::dynamic_pointer_cast<QMSNoConnectionSharing>(sharing)) sharing = sharingFactory()(*this);
    if (consolesFactory() && std::dynamic_pointer_cast<QMSNoConnectionConsoles>(consoles)) consoles = consolesFactory()(*this);
    if (proxyServersFactory() && std::dynamic_pointer_cast<QMSNoProxyServersSection>(proxyServers)) proxyServers = proxyServersFactory()(*this);
    // 6.
    if (!connectionManager) {
        // Both the owner and its client may be missing; the pane then works without a client and
        // observes nothing.
        if (auto owner = prefsController()) connectionManager = owner->connectionManager();
        if (connectionManager) {
            std::weak_ptr<QMSConnectionViewController> weakSelf = sharedAs<QMSConnectionViewController>();
            // The observation lasts only as long as the returned token, so the token is kept in a
            // member until teardown. The value passed in is not used.
            registeredObservation_ = connectionManager->observeRegistered([weakSelf](bool) {
                if (auto self = weakSelf.lock()) self->connectionManagerRegisteredDidChange();
            });
        }
    }
    // 7. The placeholder lies over the list's frame in the pane's view: checkNeedsEmptyTable hides
    // the list's scroll view while the tree is empty, which would hide anything inside it.
    emptyView->setHidden(true);
    emptyView->setFillColor(noConnectionText->backgroundColor());
    // buildLayout has already made the placeholder a subview of this view; adding it again settles
    // its order, directly above the scroll view.
    view()->addSubview(emptyView, WindowOrderingMode::Above, scrollView);
    // 8.
    hideFilterBar(true, false);
    // 9.
    configureListOutlineView(*outlineView);
    scrollView->setHasHorizontalScroller(false);
    scrollView->setHorizontalScrollElasticity(ScrollElasticity::None);
    // 10, 11.
    selectConnection(nullptr);
    minusButton->setHidden(true);
    actionButton->setHidden(true);
    // 12-14. The lists show the folders of the root handed in before the view loaded.
    buildToolbar();
    // Rebuilt here for either kind of tree, because the section lists installed next take their
    // rows from this layout.
    if (rootContents_) rebuildConnectionFolderLayout();
    installIndependentConnectionGroupLists();
    completeAddMenu();
    // 15.
    emptyView->setTranslatesAutoresizingMaskIntoConstraints(false);
    // The placeholder follows the scroll view's edges instead of its own frame. A hidden view
    // still takes part in layout, so it keeps the right size even while checkNeedsEmptyTable hides
    // the list.
    LayoutConstraint::activate({emptyView->leadingAnchor().constraintEqualTo(scrollView->leadingAnchor()),
                                emptyView->trailingAnchor().constraintEqualTo(scrollView->trailingAnchor()),
                                emptyView->topAnchor().constraintEqualTo(scrollView->topAnchor()),
                                emptyView->bottomAnchor().constraintEqualTo(scrollView->bottomAnchor())});
    checkNeedsEmptyTable();
    // 16.
    installNavigationPresentation(toolbarCapsule, toolbarSeparator, listBorder);
}

// Gives a list its look, its double-click action and its drag type. It can be called for any
// outline view; only a QMSConnectionOutlineView also gets the group-click and context-menu
// handlers.
void QMSConnectionViewController::configureListOutlineView(OutlineView &outline) {
    outline.setDoubleAction(Action("doubleClickRow:"));
    outline.setStyle(TableViewStyle::Plain);
    outline.setFloatsGroupRows(false);
    outline.setRowSizeStyle(TableViewRowSizeStyle::Custom);
    outline.setSelectionHighlightStyle(SelectionHighlightStyle::Regular);
    outline.setBackgroundColor(Color::windowBackgroundColor());
    outline.setUsesAlternatingRowBackgroundColors(false);
    outline.setIntercellSpacing({0, 0});
    outline.registerForDraggedTypes({kConnectionListDragType});
    auto *list = dynamic_cast<QMSConnectionOutlineView *>(&outline);
    // A plain outline view has no handler members to fill, so its set-up ends here.
    if (!list) return;
    std::weak_ptr<QMSConnectionViewController> weakSelf = sharedAs<QMSConnectionViewController>();
    // The handler is stored in the outline view itself. A strong reference to that view inside it
    // would form a cycle, and the view would never be freed.
    std::weak_ptr<OutlineView> weakOutline = outline.sharedAs<OutlineView>();
    list->groupRowClickHandler = [weakSelf, weakOutline](const Item &item) {
        auto self = weakSelf.lock();
        auto view = weakOutline.lock();
        if (!self || !view) return;
        // The target state is worked out before the view changes. Read afterwards, isItemExpanded
        // would already give the new state, and the opposite of what the click did would be saved.
        bool expand = !view->isItemExpanded(item);
        if (expand)
            view->expandItem(item);
        else
            view->collapseItem(item);
        self->saveExpansionState(expand, item.as<QMSConnection>());
    };
    list->contextMenuProvider = [weakSelf](const Item &item) -> std::shared_ptr<Menu> {
        auto self = weakSelf.lock();
        return self ? self->contextMenuForConnection(item.as<QMSConnection>()) : nullptr;
    };
}

void QMSConnectionViewController::registerObservers() {
    auto &center = foundation::NotificationCenter::defaultCenter();
    std::weak_ptr<QMSConnectionViewController> weakSelf = sharedAs<QMSConnectionViewController>();
    using Handler = void (QMSConnectionViewController::*)(const foundation::Notification &);
    // Registers one member function for one notification and keeps its token. A null object
    // accepts the notification from any sender; otherwise only that sender's notifications arrive.
    // The lambda uses sharedAs through weakSelf, so the pane may go away before a notification
    // does.
    auto observe = [&](const char *name, const void *object, Handler handler) {
        observers_.push_back(center.addObserver(name, object, [weakSelf, handler](const foundation::Notification &n) {
            if (auto self = weakSelf.lock()) ((*self).*handler)(n);
        }));
    };
    // Registering again (a repeated set-up) replaces the earlier registrations.
    observers_.clear();
    const void *service = proxyServiceObject();
    observe(QMSLogDidAppendNotification, nullptr, &QMSConnectionViewController::detailLogDidAppend);
    observe(QMSLanguageDidChangeNotification, nullptr, &QMSConnectionViewController::languageDidChange);
    observe(QMSProxyConfigurationDidChangeNotification, nullptr, &QMSConnectionViewController::manualProxyConfigurationDidChange);
    observe(kProxyFlowMonitorDidChangeNotification, service, &QMSConnectionViewController::manualProxyFlowDidChange);
    observe(QMSProxyServiceDidChangeNotification, service, &QMSConnectionViewController::manualProxyServiceDidChange);
    observe(kApplicationDidBecomeActiveNotification, &Application::shared(), &QMSConnectionViewController::applicationDidBecomeActive);
    observe(kSSHConsoleDuplicateRequested, nullptr, &QMSConnectionViewController::consoleDuplicateRequested);
    observe(kSSHConsoleWindowDidFinish, nullptr, &QMSConnectionViewController::consoleWindowDidFinish);
    // Expansion states are saved at two moments, when the window closes and when the application
    // quits, because quitting need not close the window first.
    auto save = [weakSelf](const foundation::Notification &) {
        if (auto self = weakSelf.lock()) self->saveConnectionGroupExpansionStates();
    };
    // Only a window known by now is observed: setPrefsWindow just stores its pointer and does not
    // register again. That is one reason the window must be handed in before the view loads.
    if (auto window = prefsWindow()) observers_.push_back(center.addObserver(kWindowWillCloseNotification, window.get(), save));
    observers_.push_back(center.addObserver(kApplicationWillTerminateNotification, &Application::shared(), save));
}

// The address serves only to identify the sender of the service's notifications. It is virtual, so
// a subclass can name another sender.
const void *QMSConnectionViewController::proxyServiceObject() const { return QMSProxyService::sharedService().get(); }

// --- Appearing and disappearing

void QMSConnectionViewController::viewDidAppear() {
    ViewController::viewDidAppear();
    // The old registration is dropped before the window is looked up, so a pane that has moved to
    // another window, or has none, no longer hears the previous one.
    resignKeyObserver_ = {};
    if (auto window = view()->window()) {
        std::weak_ptr<QMSConnectionViewController> weakSelf = sharedAs<QMSConnectionViewController>();
        resignKeyObserver_ = foundation::NotificationCenter::defaultCenter().addObserver(
            kWindowDidResignKeyNotification, window.get(), [weakSelf](const foundation::Notification &) {
                if (auto self = weakSelf.lock()) self->navigationWindowDidResignKey();
            });
    }
    updateConnectionErrorToastsShowingNewErrors(true);
    // Watching lasts only while the pane shows; viewDidDisappear clears this flag. The refresh
    // that follows picks up changes made to the configuration while nothing was watching.
    systemSSHWatchingEnabled = true;
    refreshSystemSSHHosts();
}

void QMSConnectionViewController::viewDidDisappear() {
    ViewController::viewDidDisappear();
    hideNavigationOverlay();
    resignKeyObserver_ = {};
    systemSSHWatchingEnabled = false;
    // Raising the counter voids a debounced file event that is still waiting, so it cannot start a
    // scan after the pane has gone from view. Stopping the stream alone would not recall an event
    // already queued.
    ++systemSSHEventGeneration;
    stopSystemSSHFileEvents();
}

void QMSConnectionViewController::teardown() {
    if (tornDown_) return;
    // Set before any of the work, so that a step that leads back here, or the destructor after an
    // explicit call, returns at once.
    tornDown_ = true;
    cancelShareWork();
    // The application holds the event monitor, not the pane's views, so it has to be removed by
    // its token; clearing the member alone would leave it installed.
    if (navigationEventMonitor) {
        Application::shared().removeMonitor(*navigationEventMonitor);
        navigationEventMonitor.reset();
    }
    resignKeyObserver_ = {};
    stopSystemSSHFileEvents();
    stopHostTest();
    closeAllConsoleWindows();
    // Invalidated before it is released: a run loop keeps a scheduled timer alive, so dropping the
    // pane's pointer would not stop it from firing.
    if (updateTimer) updateTimer->invalidate();
    updateTimer.reset();
    // The shown detail's traffic monitor stops sampling with the pane.
    if (auto traffic = trafficMonitorView.lock()) traffic->stopMonitoring();
    trafficMonitorView.reset();
    viewportObserver_ = {};
    observers_.clear();
    registeredObservation_.reset();
}

// --- The other share's least forms

QMSConnection::Pointer QMSConnectionViewController::listSectionForType(long type) const {
    // Searches only the root's direct children and returns the first container whose section type
    // matches, so of two containers of one type the earlier wins. Without a tree or a match the
    // result is nullptr, which callers must expect.
    if (!rootContents_) return nullptr;
    for (auto &child : rootContents_->children())
        if (child->type() == ConnectionTypeContainer && QMSListSectionType(child) == type) return child;
    return nullptr;
}

// Does nothing until buildLayout has made the height constraint. The buttons change state at once,
// even when the height is animated.
void QMSConnectionViewController::hideFilterBar(bool hide, bool animated) {
    if (!filterHeightConstraint) return;
    // A collapsed bar's buttons are neither clicked nor read out where the list covers them (the
    // bar itself shows and hides with the sidebar).
    for (auto &button : {filterAllButton, filterManagedButton, filterManualButton})
        if (button) button->setHidden(hide);
    // Animation is used only for a real change in a window. Hiding a bar whose height is already
    // 0, for instance, just sets 0 again, without starting an animation group.
    double height = hide ? 0 : 23;
    if (animated && isViewLoaded() && view()->window() && filterHeightConstraint->constant() != height)
        AnimationContext::runAnimationGroup([&](AnimationContext &) { filterHeightConstraint->setConstant(height); });
    else
        filterHeightConstraint->setConstant(height);
}

// The registries own their views through shared pointers. Emptying them lets the views of the
// previous build go and keeps status updates from writing to labels no longer on screen.
void QMSConnectionViewController::clearGroupRegistries() {
    groupStatusLabelsByUUID.clear();
    groupConnectionButtonsByUUID.clear();
    groupToggleButtonsByUUID.clear();
    groupActionButtons.clear();
}

void QMSConnectionViewController::reloadManualProxySection() { proxyServers->reloadManualProxySection(); }

// --- Data source and delegate

QMSConnection::Pointer QMSConnectionViewController::containerForOutlineView(const OutlineView &outline) const {
    // A linear search over the few section lists. The views are held weakly, and an entry whose
    // view is gone locks to null, which cannot equal the address of a live outline view.
    for (auto &[view, container] : groupSectionByOutlineView)
        if (view.lock().get() == &outline) return container;
    return nullptr;
}

// An empty item means the top level. In a section list that is the container's visible children,
// since the container itself is not a row there; in an outline view without a container it is the
// root's children. This must choose among the same cases as child, or the row count and the rows
// would disagree.
int QMSConnectionViewController::numberOfChildren(OutlineView &outline, const Item &item) {
    if (isManualProxyTable(outline)) return int(manualProxyRows(item).size());
    if (!item) {
        if (auto container = containerForOutlineView(outline)) return int(visibleListChildrenForItem(container).size());
        return rootContents_ ? int(rootContents_->children().size()) : 0;
    }
    return int(visibleListChildrenForItem(item.as<QMSConnection>()).size());
}

Item QMSConnectionViewController::child(OutlineView &outline, int index, const Item &item) {
    if (isManualProxyTable(outline)) {
        auto rows = manualProxyRows(item);
        // A row number left over from before a change yields an empty item instead of reading past
        // the end: with three rows, index 3 or -1 gives Item(). The test for a negative index
        // comes first because converting it to size_t would make it huge.
        return index >= 0 && size_t(index) < rows.size() ? Item(rows[size_t(index)]) : Item();
    }
    std::vector<QMSConnection::Pointer> children;
    // The same choice as in numberOfChildren: section container, then root, then the item's own
    // visible children. With neither a container nor a root the list stays empty and every index
    // gives an empty item.
    if (!item) {
        if (auto container = containerForOutlineView(outline))
            children = visibleListChildrenForItem(container);
        else if (rootContents_)
            children = rootContents_->children();
    } else {
        children = visibleListChildrenForItem(item.as<QMSConnection>());
    }
    return index >= 0 && size_t(index) < children.size() ? Item(children[size_t(index)]) : Item();
}

// The kind of row decides, not its number of children, so an empty category or container can still
// be expanded. An item of another type casts to null and counts as not expandable.
bool QMSConnectionViewController::isItemExpandable(OutlineView &outline, const Item &item) {
    if (isManualProxyTable(outline)) {
        auto row = item.as<foundation::Dictionary>();
        return row && row->string("kind") == "category";
    }
    auto connection = item.as<QMSConnection>();
    return connection && connection->type() == ConnectionTypeContainer;
}


