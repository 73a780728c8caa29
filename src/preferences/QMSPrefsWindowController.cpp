/*
 * Builds the main window and its panes, and swaps their views in one host view as tabs are chosen.
 * loadWindow calls awakeFromNib, which creates the toolbar, panes and pages in a fixed order; a
 * toolbar click or selectTab then goes through setPrefsView, which puts in the view that
 * viewForTab gives. The Proxy tab nests the same scheme: showSelectedRoutingSubtab swaps four
 * sub-panes below a shared header. currentTab_ and the weak currentView_ and
 * activeRoutingSubtabView_ record what is shown. The panes are created while the window loads, so
 * code that touches them needs the window loaded first.
 */
#include "preferences/QMSPrefsWindowController.h"

#include "model/QMSLocalization.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/Screen.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/UserDefaults.h"
#include "shell/QMSAppDelegate.h"
#include "shell/QMSBundledSymbolIcon.h"
#include "shell/QMSInterfaceText.h"

using namespace appkit;

namespace {

constexpr const char *kPrefsWindowTable = "Prefs Window";
constexpr const char *kToolbarIdentifier = "Prefs Toolbar";
// The Proxy tab's header: the sub-tab control's width and insets, the "Experimental" gap.
constexpr double kSubtabWidth = 360, kSubtabHeight = 24, kSubtabLeading = 24, kSubtabTop = 10, kExperimentalGap = 16;
// The controls are 8 points taller than the sub-tab control and share its centre line, 22 points
// below the top (10 + 24 / 2), so they span 6 to 38. kPageTopRoom is how far the status line may
// reach into the top margin of the sub-tab page.
constexpr double kControlsTrailing = 24, kControlsHeight = 32, kPageTopRoom = 10;

// Allocated on first use and not deleted, so the installed callbacks are not destroyed with other
// statics at exit.
QMSPrefsPageFactories &factories() {
    static QMSPrefsPageFactories *f = new QMSPrefsPageFactories;
    return *f;
}

// For each symbol the bundled icon is tried before the system's, and an empty name is skipped. For
// General that means "gearshape" bundled, "gearshape" from the system, then
// "NSPreferencesGeneral". Null comes back when none of them exists. Named images are shared, so
// the toolbar item gets a copy of its own.
std::shared_ptr<Image> tabIcon(const QMSPrefsTabInfo &info) {
    for (const char *symbol : {info.symbol, info.secondSymbol}) {
        if (!*symbol) continue;
        if (auto image = QMSBundledSymbolIcon(symbol)) return image;
        if (auto image = Image::systemSymbol(symbol)) return image->copy();
    }
    auto image = Image::named(info.standardImage);
    return image ? image->copy() : nullptr;
}

// The Proxy tab's view: before laying out its views it asks where the header's texts go.
class RoutingSectionView : public View {
public:
    using View::View;
    std::function<void()> willLayout;
    void layout() override {
        if (willLayout) willLayout();
    }
};

// Puts view in host, filling it and following its size.
void fill(View &host, const std::shared_ptr<View> &view) {
    // The frame must match the host before autoresizing takes over: the mask only carries later
    // size changes across, so a view inserted at another size would keep that difference.
    view->setFrame(host.bounds());
    view->setAutoresizingMask(Autoresizing::WidthSizable | Autoresizing::HeightSizable);
    host.addSubview(view);
    view->setHidden(false);
}

}  // namespace

// Turns an empty UUID into no value, so callers need not treat the empty string as a display.
std::optional<std::string> QMSDisplayUUIDForScreen(const Screen &screen) {
    if (screen.displayUUID().empty()) return std::nullopt;
    return screen.displayUUID();
}

// awakeFromNib calls the page factories once, so a set installed after that does not change pages
// already built. scrollRelatedLogsToLatest is different: it is looked up at each use.
void QMSPrefsWindowController::setPageFactories(QMSPrefsPageFactories f) { factories() = std::move(f); }
const QMSPrefsPageFactories &QMSPrefsWindowController::pageFactories() { return factories(); }

std::shared_ptr<QMSPrefsWindowController> QMSPrefsWindowController::make() {
    auto controller = std::make_shared<QMSPrefsWindowController>();
    // The controller keeps these handlers itself, so a strong capture would form a cycle and it
    // would not be freed. The action names must match the ones given to the toolbar items, the
    // sub-tab control and the zoom button.
    std::weak_ptr<QMSPrefsWindowController> weak = controller;
    controller->registerAction("setPrefsView:", [weak](Object *sender) {
        // A sender that is not a toolbar item becomes null here, which setPrefsView takes as the
        // Connections tab.
        if (auto self = weak.lock()) self->setPrefsView(dynamic_cast<ToolbarItem *>(sender));
    });
    controller->registerAction("routingSubtabChanged:", [weak](Object *) {
        if (auto self = weak.lock()) self->routingSubtabChanged();
    });
    controller->registerAction("toggleScreenZoom:", [weak](Object *) {
        if (auto self = weak.lock()) self->toggleScreenZoom();
    });
    return controller;
}

QMSPrefsWindowController::~QMSPrefsWindowController() { observers_.clear(); }

// ---- Building

void QMSPrefsWindowController::loadWindow() {
    auto window = Window::make({0, 0, kSharedContentSize.width, kSharedContentSize.height}, WindowStyle::Standard);
    // The controller shows the same window again after it was closed, so closing must not release
    // it.
    window->setReleasedWhenClosed(false);
    setWindow(window);
    // The window is made in code, so this call is made by hand. It has to follow setWindow,
    // because awakeFromNib reads the window back through WindowController::window().
    awakeFromNib();
}

void QMSPrefsWindowController::awakeFromNib() {
    auto window = WindowController::window();
    auto self = sharedAs<QMSPrefsWindowController>();
    window->setDelegate(std::static_pointer_cast<WindowDelegate>(self));

    // 1. The toolbar of tabs, the title and subtitle.
    auto toolbar = std::make_shared<Toolbar>(kToolbarIdentifier);
    toolbar->setDisplayMode(ToolbarDisplayMode::IconAndLabel);
    toolbar->setSizeMode(ToolbarSizeMode::Small);
    toolbar->setAccessibilityLabel(QMSLocalizedString("Panes"));
    toolbar->setDelegate(std::static_pointer_cast<ToolbarDelegate>(self));
    // Attached after its delegate is set, since the toolbar asks the delegate for its items. Those
    // items need only the QMSPrefsTabs table, so it does not matter that no pane exists yet.
    window->setToolbar(toolbar);
    refreshWindowSubtitle();

    // 2. The connections pane.
    connectionViewController = QMSConnectionViewController::make();
    connectionViewController->setPrefsWindow(window);
    connectionViewController->setPrefsController(std::static_pointer_cast<QMSConnectionPaneOwner>(self));
    connectionViewController->setRootContents(connectionList_);

    // 3. The General pane.
    generalViewController = QMSGeneralViewController::make();
    generalViewController->setAppConfig(appConfig_);
    generalViewController->setConnections(connectionList_);
    // This is why the connections pane is built before the General pane.
    generalViewController->setConnectionViewController(connectionViewController);
    generalViewController->setConnectionManager(managementClient_);
    std::weak_ptr<Window> weakWindow = window;
    // The provider holds the window weakly, so the pane does not keep it alive; it returns null
    // once the window is gone.
    generalViewController->windowProvider = [weakWindow] { return weakWindow.lock(); };

    // 4. The log pages, the proxy panes.
    const auto &f = factories();
    // proxyViewController must exist before buildRoutingSection, which loads its view and moves
    // its status line into the header. The page titles go in as untranslated keys, because the
    // placeholder page localizes its title itself.
    logViewController = QMSLogViewController::make();
    logViewController->setProxyRuleOpener(std::static_pointer_cast<QMSProxyRuleOpener>(self));
    proxyViewController = QMSProxyViewController::make();
    dnsPage = QMSMakePrefsPage(f.dns, QMS_LOCALIZABLE("DNS"));
    rulesPage = QMSMakePrefsPage(f.rules, QMS_LOCALIZABLE("Rules"));
    routingLogViewController = QMSLogViewController::makeForProxyDNSLogs();
    routingLogViewController->setProxyRuleOpener(std::static_pointer_cast<QMSProxyRuleOpener>(self));

    // 5. The Proxy tab; 6 and 7. the Info and Automation pages.
    buildRoutingSection();
    infoPage = QMSMakePrefsPage(f.info, QMS_LOCALIZABLE("Info"));
    automationPage = QMSMakePrefsPage(f.automation, QMS_LOCALIZABLE("Automation"));

    // 8. Every tab has the same content size, which is also the smallest.
    window->setContentMinSize(kSharedContentSize);
    // Raised only around this call, so code that runs during the resize can tell the initial size
    // from a later one.
    isApplyingInitialContentSize_ = true;
    window->setContentSize(kSharedContentSize);
    isApplyingInitialContentSize_ = false;
    contentHostView = View::make({0, 0, kSharedContentSize.width, kSharedContentSize.height});
    window->setContentView(contentHostView);
    contentHostView->setHidden(false);

    // 9. The level, read once here.
    const bool onTop = appConfig_ && appConfig_->configForKey("keepPreferencesWindowOnTop").boolValue();
    window->setLevel(onTop ? WindowLevel::Floating : WindowLevel::Normal);

    // 10. Connections first, then the saved frame.
    currentView_.reset();
    // With no view or tab recorded, setPrefsView cannot take the pane for one that is already
    // shown. Setting the toolbar's selection only marks the item and sends no action, so the
    // explicit call with null, which stands for Connections, puts the pane in.
    currentTab_.reset();
    toolbar->setSelectedItemIdentifier(QMSPrefsTabInfoFor(PrefsTab::Connections).identifier);
    setPrefsView(nullptr);
    restoreWindowState();
}

void QMSPrefsWindowController::windowDidLoad() {
    auto window = WindowController::window();
    window->setExcludedFromWindowsMenu(true);
    if (auto zoom = window->standardWindowButton(WindowButton::Zoom)) {
        // The green button runs toggleScreenZoom instead of the system's zoom. The window is also
        // kept out of full screen below, where the flag is added to the existing behaviours rather
        // than replacing them.
        zoom->setTarget(sharedAs<Responder>());
        zoom->setAction(Action("toggleScreenZoom:"));
    }
    window->setCollectionBehavior(window->collectionBehavior() | CollectionBehavior::FullScreenNone);
    observeWindows();
}

void QMSPrefsWindowController::observeWindows() {
    auto &center = foundation::NotificationCenter::defaultCenter();
    std::weak_ptr<QMSPrefsWindowController> weak = sharedAs<QMSPrefsWindowController>();
    // The notification carries its object as an untyped pointer. The cast is valid only for
    // notifications posted with a Window as their object, so the space-change handler below does
    // not use it.
    auto windowOf = [](const foundation::Notification &n) { return static_cast<Window *>(const_cast<void *>(n.object)); };
    // A null object means the notification is heard from any window, which is why the handler is
    // told which window it came from. The handlers hold the controller weakly, so a registration
    // does not keep it alive.
    observers_.push_back(center.addObserver(kWindowWillEnterFullScreenNotification, nullptr, [weak, windowOf](const foundation::Notification &n) {
        if (auto self = weak.lock()) self->trafficWindowWillEnterFullScreen(windowOf(n));
    }));
    observers_.push_back(center.addObserver(kWindowDidExitFullScreenNotification, nullptr, [weak, windowOf](const foundation::Notification &n) {
        if (auto self = weak.lock()) self->trafficWindowDidExitFullScreen(windowOf(n));
    }));
    observers_.push_back(center.addObserver(kActiveSpaceDidChangeNotification, nullptr, [weak](const foundation::Notification &) {
        if (auto self = weak.lock()) self->restorePrefsWindowIfBackOnNormalSpace();
    }));
}

void QMSPrefsWindowController::refreshWindowSubtitle() {
    auto window = WindowController::window();
    window->setTitle("Tallowgate");
    window->setSubtitle(QMSLocalizedString("Private and secure connectivity for clients and servers."));
}

void QMSPrefsWindowController::buildRoutingSection() {
    const double width = kSharedContentSize.width, height = kSharedContentSize.height;
    auto section = std::make_shared<RoutingSectionView>(Rect{0, 0, width, height});
    std::weak_ptr<QMSPrefsWindowController> weak = sharedAs<QMSPrefsWindowController>();
    // The section belongs to the controller, so its callback must not own the controller in
    // return.
    section->willLayout = [weak] {
        if (auto self = weak.lock()) self->arrangeRoutingHeader();
    };
    routingSectionView = section;
    // Views measure y from the bottom, so the control's origin is the height less 10 and 24: at a
    // height of 715 it is 681. The flexible lower margin then keeps it at the top as the window
    // grows.
    routingSubtabControl = SegmentedControl::make({kSubtabLeading, height - kSubtabTop - kSubtabHeight, kSubtabWidth, kSubtabHeight});
    routingSubtabControl->setSegmentCount(int(QMSPrefsRoutingSubtabLabels.size()));
    routingSubtabControl->setTrackingMode(SegmentSwitchTracking::SelectOne);
    routingSubtabControl->setSegmentStyle(SegmentStyle::Rounded);
    // Rules is the sub-tab the Proxy tab opens with unless a caller picks another segment first.
    // Setting the segment in code sends no action, so nothing is shown or reloaded yet.
    routingSubtabControl->setSelectedSegment(int(PrefsRoutingSubtab::Rules));
    routingSubtabControl->setTarget(sharedAs<Responder>());
    routingSubtabControl->setAction(Action("routingSubtabChanged:"));
    routingSubtabControl->setAutoresizingMask(Autoresizing::MinYMargin);
    routingSectionView->addSubview(routingSubtabControl);

    routingExperimentalLabel = TextField::labelWithString(QMSInterfaceString("Experimental", kPrefsWindowTable));
    routingExperimentalLabel->setFont(Font::systemFont(12, FontWeight::Medium));
    routingExperimentalLabel->setTextColor(Color::secondaryLabelColor());
    Rect label{{}, routingExperimentalLabel->intrinsicContentSize()};
    const Rect control = routingSubtabControl->frame();
    // Vertically centred on the sub-tab control. This frame serves until
    // placeProxyControlsInHeader replaces it with constraints.
    label.origin = {control.maxX() + kExperimentalGap, control.midY() - label.height() / 2};
    routingExperimentalLabel->setFrame(label);
    routingExperimentalLabel->setAutoresizingMask(Autoresizing::MinYMargin);
    routingSectionView->addSubview(routingExperimentalLabel);

    // The proxy pane's status line belongs to the header; it is placed with the controls.
    proxyViewController->view();
    auto status = proxyViewController->proxyStatusView();
    status->removeFromSuperview();
    routingSectionView->addSubview(status);

    // The page area starts 4 points below the control and reaches the bottom: with the control at
    // 681 it is 677 high. placeProxyControlsInHeader later reads this frame to derive its
    // constraints.
    routingSubtabContentView = View::make({0, 0, width, control.minY() - 4});
    routingSubtabContentView->setAutoresizingMask(Autoresizing::WidthSizable | Autoresizing::HeightSizable);
    routingSectionView->addSubview(routingSubtabContentView);
    refreshRoutingLabels();
}

void QMSPrefsWindowController::placeProxyControlsInHeader() {
    auto controls = proxyViewController->proxyControlsView();
    // Makes the whole setup run once: after the first pass the controls have a superview, and
    // every later call from showSelectedRoutingSubtab ends here. Without this test each sub-tab
    // change would add a second set of constraints.
    if (!controls || controls->superview()) return;
    routingSectionView->addSubview(controls);
    // Over the sub-tab content, whose top it shares.
    auto status = proxyViewController->proxyStatusView();
    status->removeFromSuperview();
    routingSectionView->addSubview(status);
    // The buttons sit at the trailing edge as wide as their titles; the status line sits under
    // them, ending where they end, as wide as its text (the row beside the buttons has no room
    // for it at the window's usual width, and less in longer languages).
    for (const auto &view : std::initializer_list<std::shared_ptr<View>>{controls, status, routingExperimentalLabel})
        view->setTranslatesAutoresizingMaskIntoConstraints(false);
    status->setAlignment(TextAlignment::Right);
    // The controls end 24 points from the trailing edge and the status line hangs directly under
    // them, so its top is 38 points below the section's top and it grows downwards with its text.
    LayoutConstraint::activate({
        controls->trailingAnchor().constraintEqualTo(routingSectionView->trailingAnchor(), -kControlsTrailing),
        controls->centerYAnchor().constraintEqualTo(routingSubtabControl->centerYAnchor()),
        controls->heightAnchor().constraintEqualToConstant(kControlsHeight),
        status->trailingAnchor().constraintEqualTo(controls->trailingAnchor()),
        status->topAnchor().constraintEqualTo(controls->bottomAnchor()),
    });
    // The status line pushes the sub-tab page down, so it never lies over a control of it (a long
    // notice, a longer language); the page's own margin above its first control (at least
    // kPageTopRoom) is room the status may take.
    const Rect content = routingSubtabContentView->frame();
    // Taken from the autoresized frame before constraints replace it, as the distance from the
    // section's top to the page's top: 10 + 24 + 4 = 38 with the frames set in
    // buildRoutingSection.
    const double pageTop = routingSectionView->bounds().height() - content.maxY();
    routingSubtabContentView->setTranslatesAutoresizingMaskIntoConstraints(false);
    auto belowControl = routingSubtabContentView->topAnchor().constraintEqualTo(routingSectionView->topAnchor(), pageTop);
    belowControl->setPriority(LayoutPriority::DefaultLow);
    LayoutConstraint::activate({
        routingSubtabContentView->leadingAnchor().constraintEqualTo(routingSectionView->leadingAnchor(), content.minX()),
        routingSubtabContentView->trailingAnchor().constraintEqualTo(routingSectionView->trailingAnchor(),
                                                                     content.maxX() - routingSectionView->bounds().width()),
        routingSubtabContentView->bottomAnchor().constraintEqualTo(routingSectionView->bottomAnchor(), -content.minY()),
        belowControl,
        routingSubtabContentView->topAnchor().constraintGreaterThanOrEqualTo(
            status->bottomAnchor(), -kPageTopRoom),
    });
    // "Experimental" beside the sub-tab control; where the buttons leave it no room there (longer
    // languages), on the status line's row under the control, the status line after it.
    experimentalBesideConstraints_ = {
        routingExperimentalLabel->leadingAnchor().constraintEqualTo(routingSubtabControl->trailingAnchor(), kExperimentalGap),
        routingExperimentalLabel->centerYAnchor().constraintEqualTo(routingSubtabControl->centerYAnchor()),
        status->leadingAnchor().constraintGreaterThanOrEqualTo(routingSubtabControl->leadingAnchor()),
    };
    // Here the label takes the start of the status line's row, so the status line must begin at
    // least 16 points after the label's end instead of at the sub-tab control's leading edge.
    experimentalUnderConstraints_ = {
        routingExperimentalLabel->leadingAnchor().constraintEqualTo(routingSubtabControl->leadingAnchor()),
        routingExperimentalLabel->centerYAnchor().constraintEqualTo(status->centerYAnchor()),
        status->leadingAnchor().constraintGreaterThanOrEqualTo(routingExperimentalLabel->trailingAnchor(), kExperimentalGap),
    };
    // Only one of the two sets may be active at a time, since they tie the label's leading edge to
    // different places. arrangeRoutingHeader switches between them and relies on one being active
    // from here on.
    LayoutConstraint::activate(experimentalBesideConstraints_);
}

void QMSPrefsWindowController::arrangeRoutingHeader() {
    // Called from the section's layout, which can run before the proxy controls are in the header.
    // The empty constraint list marks that state, and the frames from buildRoutingSection then
    // stand.
    auto controls = proxyViewController ? proxyViewController->proxyControlsView() : nullptr;
    if (experimentalBesideConstraints_.empty() || !controls) return;
    // The width the one-row form takes, from the leading edge to the trailing inset. With a label
    // 80 wide and controls 380 wide that is 384 + 16 + 80 + 16 + 380 + 24 = 900. Natural sizes are
    // used rather than the label's and controls' current frames, so the result does not depend on
    // which arrangement is active.
    const double needed = routingSubtabControl->frame().maxX() + kExperimentalGap + routingExperimentalLabel->intrinsicContentSize().width +
                          kExperimentalGap + controls->fittingSize().width + kControlsTrailing;
    // The half point absorbs rounding, so a row that just fits is not broken: a need of 900 still
    // counts as fitting at a width of 899.5.
    const bool beside = needed <= routingSectionView->bounds().width() + 0.5;
    // Nothing to switch. Leaving the constraints alone also keeps a layout pass from asking for
    // another one each time.
    if (beside == experimentalBesideConstraints_.front()->isActive()) return;
    // The old set goes first; with both active, the label would be bound to two places at once.
    LayoutConstraint::deactivate(beside ? experimentalUnderConstraints_ : experimentalBesideConstraints_);
    LayoutConstraint::activate(beside ? experimentalBesideConstraints_ : experimentalUnderConstraints_);
}

void QMSPrefsWindowController::refreshRoutingLabels() {
    // The labels are set by index, so their array must keep the order of PrefsRoutingSubtab, whose
    // values are also the segment numbers.
    for (size_t i = 0; i < QMSPrefsRoutingSubtabLabels.size(); ++i)
        routingSubtabControl->setLabel(QMSLocalizedString(QMSPrefsRoutingSubtabLabels[i]), int(i));
    routingSubtabControl->setAccessibilityLabel(QMSLocalizedString("Proxy Sections"));
    // The new text may be wider or narrower; arrangeRoutingHeader measures it again the next time
    // the section is laid out.
    routingExperimentalLabel->setStringValue(QMSLocalizedString("Experimental"));
}

// ---- Toolbar

std::shared_ptr<ToolbarItem> QMSPrefsWindowController::itemForItemIdentifier(Toolbar &, const std::string &identifier, bool) {
    // The flexible space is answered first because it is not in the tab table and would otherwise
    // yield no item.
    if (identifier == kToolbarFlexibleSpaceItemIdentifier) return ToolbarItem::make(identifier);
    auto tab = QMSPrefsTabForIdentifier(identifier);
    if (!tab) return nullptr;
    auto item = ToolbarItem::make(identifier);
    item->setImage(tabIcon(QMSPrefsTabInfoFor(*tab)));
    item->setTarget(sharedAs<Responder>());
    item->setAction(Action("setPrefsView:"));
    // Without this the toolbar's automatic validation could change the item's enabled state on its
    // own.
    item->setAutovalidates(false);
    applyToolbarItemLabels(*item);
    return item;
}

void QMSPrefsWindowController::applyToolbarItemLabels(ToolbarItem &item) {
    auto tab = QMSPrefsTabForIdentifier(item.itemIdentifier());
    // Items that are no tab, such as the flexible space, keep what they have;
    // refreshLocalizedContent passes every toolbar item through here.
    if (!tab) return;
    const std::string label = QMSLocalizedString(QMSPrefsTabInfoFor(*tab).labelKey);
    item.setLabel(label);
    item.setPaletteLabel(label);
    if (*tab != PrefsTab::Connections && *tab != PrefsTab::Rules) return;
    // Both items are as wide as the widest form, so the row does not shift between languages.
    const std::string proxy = QMSLocalizedString("Proxy");
    item.setPossibleLabels({QMSLocalizedString("Connections"), proxy, "  \u200A" + proxy + "\u200A\u200A  "});
}

std::vector<std::string> QMSPrefsWindowController::defaultItemIdentifiers(Toolbar &toolbar) {
    // A single flexible space before the tabs takes up the free width, so the row of tabs sits at
    // the trailing end.
    std::vector<std::string> ids{kToolbarFlexibleSpaceItemIdentifier};
    auto tabs = selectableItemIdentifiers(toolbar);
    ids.insert(ids.end(), tabs.begin(), tabs.end());
    return ids;
}

std::vector<std::string> QMSPrefsWindowController::selectableItemIdentifiers(Toolbar &) {
    // Built from the same table that resolves identifiers, so each item that can be selected maps
    // back to a tab. The flexible space is left out.
    std::vector<std::string> ids;
    for (const auto &info : QMSPrefsTabs) ids.push_back(info.identifier);
    return ids;
}

// ---- Tabs

std::shared_ptr<View> QMSPrefsWindowController::viewForTab(PrefsTab tab) {
    // Asking a controller for its view loads it on first use, so a pane's view need not exist
    // until its tab is opened; refreshLocalizedContent therefore tests isViewLoaded. The Proxy tab
    // is different: its section is built with the window.
    switch (tab) {
    case PrefsTab::Rules: return routingSectionView;
    case PrefsTab::Connections: return connectionViewController->view();
    case PrefsTab::Automation: return automationPage.controller->view();
    case PrefsTab::General: return generalViewController->view();
    case PrefsTab::Logs: return logViewController->view();
    case PrefsTab::Info: return infoPage.controller->view();
    }
    return nullptr;
}

void QMSPrefsWindowController::setPrefsView(const ToolbarItem *item) {
    // No item means Connections. An identifier that is not a tab's leaves the window as it is.
    auto tab = QMSPrefsTabForIdentifier(item ? item->itemIdentifier() : QMSPrefsTabInfoFor(PrefsTab::Connections).identifier);
    if (!tab) return;
    // Comes before the test for an unchanged view, so choosing the Proxy tab again still reloads
    // its selected sub-tab. On a first visit it also fills the section before the section is put
    // into the window.
    if (*tab == PrefsTab::Rules) showSelectedRoutingSubtab();
    auto view = viewForTab(*tab);
    auto current = currentView_.lock();
    // Choosing the tab already shown ends here, so its view is not taken out and put back and an
    // edit in progress goes on.
    if (!view || view == current || !contentHostView) return;

    // Ends the edit while the old pane is still in the window, so the field being edited can
    // finish before its view is removed.
    WindowController::window()->endEditing();
    if (current) current->removeFromSuperview();
    // A pane reloads in its own appear hooks when its view enters the shown window.
    fill(*contentHostView, view);
    // Recorded before the follow-up steps, since the queued block below compares currentTab with
    // the tab it was meant for. The view is held weakly; its controller owns it.
    currentView_ = view;
    currentTab_ = tab;
    if (*tab == PrefsTab::Logs) logViewController->scrollToLatestEntryIfAutoScrollEnabled();
    // Unlike the sub-panes, which reloadRoutingSubtab reloads, this page is reloaded here, and
    // only on an actual change of view. A placeholder page has no reload, hence the test.
    if (*tab == PrefsTab::Automation && automationPage.reload) automationPage.reload();
    if (*tab == PrefsTab::Connections) {
        connectionViewController->expandList();
        std::weak_ptr<QMSPrefsWindowController> weak = sharedAs<QMSPrefsWindowController>();
        // Put off to a later turn of the main queue, after the present event is done with the new
        // pane. By then the controller may be gone or another tab chosen, so both are checked
        // again.
        foundation::DispatchQueue::main().async([weak] {
            auto self = weak.lock();
            if (!self || self->currentTab() != PrefsTab::Connections) return;
            if (const auto &scroll = factories().scrollRelatedLogsToLatest) scroll(*self->connectionViewController);
        });
    }
}

std::shared_ptr<View> QMSPrefsWindowController::routingSubtabView(int segment) {
    // A segment outside the enumeration, such as -1 for no selection, matches no case and gives
    // null, which showSelectedRoutingSubtab takes as nothing to show.
    switch (PrefsRoutingSubtab(segment)) {
    case PrefsRoutingSubtab::Servers: return proxyViewController->view();
    case PrefsRoutingSubtab::DNS: return dnsPage.controller->view();
    case PrefsRoutingSubtab::Rules: return rulesPage.controller->view();
    case PrefsRoutingSubtab::Logs: return routingLogViewController->view();
    }
    return nullptr;
}

void QMSPrefsWindowController::reloadRoutingSubtab(int segment) {
    switch (PrefsRoutingSubtab(segment)) {
    case PrefsRoutingSubtab::Servers: proxyViewController->reloadConfiguration(); break;
    // The DNS and Rules pages may be placeholders without operations, so their reload is tested;
    // the other two panes are created by this controller and are called directly.
    case PrefsRoutingSubtab::DNS:
        if (dnsPage.reload) dnsPage.reload();
        break;
    case PrefsRoutingSubtab::Rules:
        if (rulesPage.reload) rulesPage.reload();
        break;
    case PrefsRoutingSubtab::Logs: routingLogViewController->refreshForDisplay(); break;
    }
}

void QMSPrefsWindowController::routingSubtabChanged() { showSelectedRoutingSubtab(); }

void QMSPrefsWindowController::showSelectedRoutingSubtab() {
    const int segment = routingSubtabControl->selectedSegment();
    // Asked for before the header is arranged: without a valid segment neither the header nor the
    // shown page changes, and nothing is reloaded.
    auto target = routingSubtabView(segment);
    if (!target) return;
    // Tried on each showing, whichever sub-tab is chosen, because the header is shared by all
    // four. Once the controls are in place the call returns at once.
    placeProxyControlsInHeader();
    auto active = activeRoutingSubtabView_.lock();
    if (target != active) {
        // An edit in the sub-pane that goes away ends; the keyboard stays anywhere else (on the
        // sub-tab control, moved along with the arrows).
        auto window = WindowController::window();
        if (auto focused = window->focusedView(); active && focused && focused->isDescendantOf(*active)) window->endEditing();
        if (active) active->removeFromSuperview();
        fill(*routingSubtabContentView, target);
        // Remembered weakly, apart from currentView_, so the sub-tab outlasts a visit to another
        // main tab: coming back finds the same view still in the section and only reloads it.
        activeRoutingSubtabView_ = target;
    }
    // Outside the test above, so selecting the sub-tab that is already shown reloads it too.
    reloadRoutingSubtab(segment);
}

// ---- Navigation

bool QMSPrefsWindowController::selectTab(PrefsTab tab) {
    // The toolbar's mark and the shown pane are changed together: setting the selected identifier
    // sends no action, so setPrefsView is called directly. If there is no toolbar or it lacks the
    // item, nothing changes and the result is false.
    auto toolbar = WindowController::window()->toolbar();
    const char *identifier = QMSPrefsTabInfoFor(tab).identifier;
    auto item = toolbar ? toolbar->itemWithIdentifier(identifier) : nullptr;
    if (!item) return false;
    toolbar->setSelectedItemIdentifier(identifier);
    setPrefsView(item.get());
    return true;
}

void QMSPrefsWindowController::showGeneralView() { selectTab(PrefsTab::General); }

void QMSPrefsWindowController::showProxyView() {
    // Loads the window if need be, because the sub-tab control on the next line is created while
    // the window loads. The segment is set before selectTab, whose call to setPrefsView shows
    // whatever segment is selected; the other way round the former sub-tab would be shown and
    // stay.
    window();
    routingSubtabControl->setSelectedSegment(int(PrefsRoutingSubtab::Servers));
    selectTab(PrefsTab::Rules);
}

void QMSPrefsWindowController::showProxyRulesView() {
    // Same order as in showProxyView: load the window, pick the segment, then select the tab.
    window();
    routingSubtabControl->setSelectedSegment(int(PrefsRoutingSubtab::Rules));
    selectTab(PrefsTab::Rules);
}

void QMSPrefsWindowController::beginAddingProxyRuleWithProxyID(const std::optional<std::string> &proxyID) {
    // Stays on the current tab; only the sheet's window is needed. The page's view is loaded and
    // its settings reloaded first, so the new rule starts from current data even if the Rules
    // sub-tab was never opened. With a placeholder page nothing is begun.
    auto window = this->window();
    rulesPage.controller->view();
    if (rulesPage.reload) rulesPage.reload();
    if (rulesPage.beginAddingRule) rulesPage.beginAddingRule(proxyID, window);
}

std::shared_ptr<Window> QMSPrefsWindowController::windowForProxySheet() {
    // Gives the window a proxy sheet is put on, and loads the proxy pane's view without bringing
    // its tab forward.
    auto window = this->window();
    proxyViewController->view();
    return window;
}

void QMSPrefsWindowController::beginAddingProxyServer() {
    // The window comes first because loading it creates proxyViewController. The configuration is
    // then reloaded so the new server is added to the current list.
    auto window = windowForProxySheet();
    proxyViewController->reloadConfiguration();
    proxyViewController->beginAddingServerInWindow(window);
}

void QMSPrefsWindowController::beginEditingProxyServerWithID(const std::string &proxyID) {
    proxyViewController->beginEditingServerWithID(proxyID, windowForProxySheet());
}

void QMSPrefsWindowController::testProxyServerWithID(const std::string &proxyID) {
    proxyViewController->testServerWithID(proxyID, windowForProxySheet());
}

void QMSPrefsWindowController::confirmRemovingProxyServerWithID(const std::string &proxyID) {
    proxyViewController->confirmRemovingServerWithID(proxyID, windowForProxySheet());
}

std::optional<std::string> QMSPrefsWindowController::duplicateProxyServerWithID(const std::string &proxyID) {
    return proxyViewController->duplicateServerWithID(proxyID, windowForProxySheet());
}

void QMSPrefsWindowController::toggleTransparentProxyWithCompletion(QMSProxyViewController::Completion completion) {
    proxyViewController->toggleProxyInWindow(windowForProxySheet(), std::move(completion));
}

void QMSPrefsWindowController::beginProxyRule(const std::string &application, const std::string &targetHost,
                                              const std::string &targetPort, const std::string &proxyReference) {
    // Unlike beginAddingProxyRuleWithProxyID, this brings the Rules sub-tab forward before the
    // rule is begun.
    auto window = this->window();
    routingSubtabControl->setSelectedSegment(int(PrefsRoutingSubtab::Rules));
    selectTab(PrefsTab::Rules);
    // Not tied to selectTab's result: the Rules page is put into the section and reloaded even if
    // the toolbar has no item for the tab, and always before beginRule fills in the new rule.
    showSelectedRoutingSubtab();
    if (rulesPage.beginRule) rulesPage.beginRule(application, targetHost, targetPort, proxyReference, window);
}

void QMSPrefsWindowController::showMasterPasswordSetup() {
    // The window must be loaded before selectTab looks for its toolbar. The setup starts only once
    // the General pane is in place; if the tab cannot be selected, nothing is begun.
    window();
    if (!selectTab(PrefsTab::General)) return;
    generalViewController->beginMasterPasswordSetup();
}

bool QMSPrefsWindowController::presentPendingUpdateFromStatusMenu() {
    // Called for its effect: loading the window creates generalViewController, which answers the
    // call. The tab is not changed here.
    window();
    return generalViewController->presentPendingUpdateFromStatusMenu();
}

std::shared_ptr<QMSConnectionManagerInterface> QMSPrefsWindowController::connectionManager() {
    // The real management client reports its registration; the shell's stand-in does not, and
    // the pane then treats every connection as unregistered.
    return std::dynamic_pointer_cast<QMSConnectionManagerInterface>(managementClient_);
}

// ---- Showing, texts, closing

void QMSPrefsWindowController::showWindow() {
    auto window = this->window();
    // The window is moved to the last used screen only when it is neither zoomed nor placed by a
    // restored frame; otherwise the move would undo that placement.
    if (zoomMode_ == 0 && !restoredWindowFrame_) moveWindowToLastUsedScreen();
    window->makeKeyAndOrderFront();
    std::weak_ptr<QMSPrefsWindowController> weak = sharedAs<QMSPrefsWindowController>();
    // Runs after the window was ordered front, on a later turn of the main queue. The window may
    // have been closed or the tab changed by then, so visibility and tab are read inside the
    // block, not captured beforehand.
    foundation::DispatchQueue::main().async([weak] {
        auto self = weak.lock();
        if (!self || !self->WindowController::window()->isVisible()) return;
        const auto tab = self->currentTab();
        if (tab == PrefsTab::Logs) self->logViewController->scrollToLatestEntryIfAutoScrollEnabled();
        else if (tab == PrefsTab::Connections) {
            if (const auto &scroll = factories().scrollRelatedLogsToLatest) scroll(*self->connectionViewController);
        }
    });
}

void QMSPrefsWindowController::refreshLocalizedContent() {
    // Before the window is loaded there are no panes to refresh; they take the language in force
    // when they are built.
    if (!isWindowLoaded()) return;
    refreshWindowSubtitle();
    if (auto toolbar = WindowController::window()->toolbar())
        for (auto &item : toolbar->items()) applyToolbarItemLabels(*item);
    // A pane whose view is not loaded is skipped, since it has no texts on screen to renew and
    // asking for its view would load it.
    if (generalViewController->isViewLoaded()) generalViewController->refreshLocalizedContent();
    // The connections pane refreshes itself on QMSLanguageDidChangeNotification.
    if (proxyViewController->isViewLoaded()) proxyViewController->refreshLocalizedContent();
    // Factory pages may leave refreshLocalizedContent empty, so it is tested besides the loaded
    // view.
    for (auto *page : {&dnsPage, &rulesPage})
        if (page->controller->isViewLoaded() && page->refreshLocalizedContent) page->refreshLocalizedContent();
    if (routingLogViewController->isViewLoaded()) routingLogViewController->refreshLocalizedContent();
    refreshRoutingLabels();
    if (logViewController->isViewLoaded()) logViewController->refreshLocalizedContent();
    if (infoPage.controller->isViewLoaded() && infoPage.refreshLocalizedContent) infoPage.refreshLocalizedContent();
    // The Automation page renews its texts through reload, and without the test for a loaded view.
    if (automationPage.reload) automationPage.reload();
}

void QMSPrefsWindowController::windowWillClose(Window &window) {
    // Only the main window's closing counts; a call for any other window is ignored.
    if (&window != WindowController::window().get()) return;
    // The application's delegate may be missing or of another class and may have no lock; in each
    // of these cases closing the window has no further effect here.
    auto delegate = std::dynamic_pointer_cast<QMSAppDelegate>(Application::shared().delegate());
    if (auto lock = delegate ? delegate->appLock() : nullptr) lock->preferencesWindowWasHidden();
}
