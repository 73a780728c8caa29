// Building the DNS pane's controls, their layout and the texts re-applied on a language change.

#include "model/QMSLocalization.h"
#include "platform/appkit/Font.h"
#include "platform/appkit/Image.h"
#include "proxypanes/QMSDNSViewController.h"
#include "proxypanes/QMSProxyFormWidgets.h"
#include "shell/QMSBundledSymbolIcon.h"
#include "shell/QMSSharedWidgets.h"
#include "shell/QMSThinScroller.h"

using namespace appkit;

namespace {

// A sample of the accepted syntax; not translated.
constexpr const char *kSamplePatterns = "*.example.com; intranet";

// These constants hold lookup keys, not display text. QMSLocalizedString is applied at each
// refresh, so a language change reaches them without rebuilding the controls.
constexpr const char *kUpstreamHelp = QMS_LOCALIZABLE(
    "DNS queries routed through the selected proxy use these servers on TCP port 53. Addresses are tried from left to right.");
constexpr const char *kSystemDNSHelp = QMS_LOCALIZABLE(
    "When enabled, the system's DNS connections on ports 53, 443, and 853 follow transparent proxy rules instead of always going "
    "direct. They use a proxy only when a rule or the default action selects one. Usually leave this off.");
constexpr const char *kSystemDNSTitle = QMS_LOCALIZABLE("Proxy the system's DNS connections");
// The order is the order of the menu items, and the settings code selects and reads the mode by
// index. It must therefore agree with the QMSDNSMode index constants.
constexpr const char *kModeTitles[] = {QMS_LOCALIZABLE("Automatic (system resolver)"), QMS_LOCALIZABLE("Through proxy server"),
                                       QMS_LOCALIZABLE("Do not resolve")};
// Position carries the meaning here too: saveSettings stores the include mode for index 1 and the
// exclude mode for anything else.
constexpr const char *kListModeTitles[] = {QMS_LOCALIZABLE("Do not proxy listed hosts"), QMS_LOCALIZABLE("Proxy only listed hosts")};
// The column of the pop-ups, from the pane's leading edge.
constexpr double kPopupColumn = 184;

// The title stays empty until refreshLocalizedContent fills it. The autoresizing translation is
// switched off because activateLayout places the button; left on, it would add constraints of its
// own that conflict with those.
std::shared_ptr<Button> titledButton(Action action) {
    auto button = Button::withTitle("", std::move(action));
    button->setFont(Font::systemFont(12, FontWeight::Medium));
    button->setTranslatesAutoresizingMaskIntoConstraints(false);
    return button;
}

std::shared_ptr<Button> checkBox() {
    auto button = Button::checkbox("");
    button->setTranslatesAutoresizingMaskIntoConstraints(false);
    return button;
}

// Replaces the items by titles and selects the item at the index selected before (0 when none was).
template <size_t N>
void retitle(PopUpButton &popup, const char *const (&titles)[N]) {
    // Read before the items are removed, because the selection goes with them. Keeping an index
    // and not a title works since the titles come in the same order in each language: index 2 of
    // three stays 2, while -1 becomes 0.
    int selected = popup.indexOfSelectedItem();
    popup.removeAllItems();
    for (const char *title : titles) popup.itemMenu()->addItemWithTitle(QMSLocalizedString(title));
    popup.selectItemAtIndex(selected >= 0 && selected < int(N) ? selected : 0);
}

// The popover's message doubles as the accessibility help, so the explanation is available without
// opening the popover. The label names the setting being explained, as the button itself has no
// text for it.
void setHelp(QMSPopoverButton &button, const std::string &label, const char *helpKey) {
    const std::string help = QMSLocalizedString(helpKey);
    button.setPopoverMessage(help);
    button.setPopoverDismissText(QMSLocalizedString("Close"));
    button.setAccessibilityLabel(label);
    button.setAccessibilityHelp(help);
}

}  // namespace

// The controller has to be owned by a shared pointer before its view is loaded, because
// buildControls calls shared_from_this and the actions and observers take a weak reference.
// Creating it here guarantees that; one on the stack would fail there.
std::shared_ptr<QMSDNSViewController> QMSDNSViewController::make(std::shared_ptr<QMSProxyService> service) {
    return std::make_shared<QMSDNSViewController>(std::move(service));
}

// Wraps a method as a control action that holds the controller weakly. The controller owns the
// controls, so a strong reference in their actions would form a cycle and neither would be freed.
// The sender is dropped, as these methods read the controls directly.
Action QMSDNSViewController::whenAlive(const char *name, void (QMSDNSViewController::*method)()) {
    auto weak = weakSelf();
    return Action(name, [weak, method](Object *) {
        if (auto self = weak.lock()) ((*self).*method)();
    });
}

// The order matters. The view is set first because the refresh and reload steps return early
// without one. The controls must exist and share a view tree before the layout is activated.
// refreshLocalizedContent creates the items of the mode pop-ups, which reloadSettings then selects
// by index; the other way round it would select in empty menus. Observers come last, so their
// handlers find a finished pane.
void QMSDNSViewController::loadView() {
    auto root = View::make({0, 0, 920, 715});
    setView(root);
    buildControls(*root);
    buildExceptionView();
    activateLayout(*root);
    refreshLocalizedContent();
    reloadSettings();
    registerObservers();
}

// Creates the controls without their texts, which refreshLocalizedContent supplies, and without
// positions, which activateLayout supplies. It also makes the section host, the exception view and
// the cache controller that buildExceptionView needs, so it has to run before that method.
void QMSDNSViewController::buildControls(View &root) {
    auto self = std::static_pointer_cast<Responder>(shared_from_this());
    titleLabel = QMSDNSLabel("", true, 18);
    modeLabel = QMSDNSLabel("", false, 13);
    proxyLabel = QMSDNSLabel("", false, 13);
    serverLabel = QMSDNSLabel("", false, 13);
    statusLabel = QMSDNSLabel("", false, 12);
    statusLabel->setTextColor(Color::secondaryLabelColor());
    statusLabel->setAlignment(TextAlignment::Right);
    // A long message must give way to its neighbours. It is cut at the tail on one line, and the
    // low compression resistance lets the label shrink before the title or the Save button is
    // squeezed; showStatus puts the full text in the tool tip.
    statusLabel->setLineBreakMode(LineBreakMode::ByTruncatingTail);
    statusLabel->setMaximumNumberOfLines(1);
    statusLabel->setContentCompressionResistancePriority(250, LayoutOrientation::Horizontal);

    modePopup = QMSAnchoredPopUpButton::regularSelectionPopUpButton();
    proxyPopup = QMSAnchoredPopUpButton::regularSelectionPopUpButton();
    // This text is a starting value; reloadSettings replaces it before loadView returns.
    serverField = TextField::textFieldWithString("1.1.1.1, 8.8.8.8");
    serverField->setPlaceholderString("1.1.1.1, 8.8.8.8");
    serverField->setTranslatesAutoresizingMaskIntoConstraints(false);
    serverTipButton = QMSDNSHelpButton(self, whenAlive("showUpstreamDNSHelp:", &QMSDNSViewController::showUpstreamDNSHelp));
    systemDNSButton = checkBox();
    systemDNSTipButton = QMSDNSHelpButton(self, whenAlive("showSystemDNSHelp:", &QMSDNSViewController::showSystemDNSHelp));

    advancedButton = titledButton(whenAlive("toggleAdvancedSettings:", &QMSDNSViewController::toggleAdvancedSettings));
    advancedButton->setBordered(false);
    advancedButton->setImagePosition(ImagePosition::ImageLeft);
    // The pane is built folded: the chevron points right, the upstream row is hidden and
    // activateLayout activates the collapsed constraint. These have to agree with the initial
    // advancedExpanded_, because toggleAdvancedSettings merely flips that state.
    advancedButton->setImage(QMSBundledSymbolIcon("chevron.right", kImageNameGoForwardTemplate));
    for (auto &view : std::vector<std::shared_ptr<View>>{serverLabel, serverField, serverTipButton}) view->setHidden(true);

    saveButton = titledButton(whenAlive("saveSettings:", &QMSDNSViewController::saveSettings));
    saveButton->setBezelStyle(BezelStyle::Rounded);

    moreButton = std::make_shared<QMSAnchoredPopUpButton>(Rect{0, 0, 48, 32}, true);
    moreButton->setBordered(false);
    moreButton->setTranslatesAutoresizingMaskIntoConstraints(false);
    auto menu = Menu::make("");
    // In a pull-down button the first menu item supplies the button's face, so it carries the icon
    // and has no action. Reset comes second and is the first entry that can be chosen.
    menu->addItemWithTitle("")->setImage(QMSBundledSymbolIcon("ellipsis.circle", kImageNameActionTemplate));
    // Kept in a member because the item is made without a title and refreshLocalizedContent
    // renames it on a language change.
    resetMenuItem = menu->addItemWithTitle("", whenAlive("restoreDefaults:", &QMSDNSViewController::restoreDefaults));
    resetMenuItem->setTarget(self);
    moreButton->setItemMenu(menu);

    sectionTabs = SegmentedControl::make();
    sectionTabs->setSegmentCount(2);
    sectionTabs->setTrackingMode(SegmentSwitchTracking::SelectOne);
    // Two segments of 245 make 490, the same as the width the layout gives the control: from 24 to
    // the end of the mode pop-up at 184 + 330 = 514. Changing the pop-up column or width calls for
    // new segment widths.
    for (int segment = 0; segment < 2; ++segment) sectionTabs->setWidth(245, segment);
    sectionTabs->setSelectedSegment(0);
    sectionTabs->setAction(whenAlive("sectionChanged:", &QMSDNSViewController::sectionChanged));
    sectionTabs->setTranslatesAutoresizingMaskIntoConstraints(false);

    sectionHost = View::make();
    sectionHost->setTranslatesAutoresizingMaskIntoConstraints(false);
    exceptionView = View::make();
    exceptionView->setTranslatesAutoresizingMaskIntoConstraints(false);
    // The cache pane is a child controller with its own view. It is created here, its view is
    // added in buildExceptionView and pinned in activateLayout.
    cacheViewController = QMSDNSCacheViewController::make();
    addChild(cacheViewController);

    modePopup->setTarget(self);
    modePopup->setAction(whenAlive("modeChanged:", &QMSDNSViewController::modeChanged));
    // The views must be in the tree before activateLayout runs, since a constraint between views
    // without a common ancestor cannot be activated.
    for (const std::shared_ptr<View> &view :
         std::vector<std::shared_ptr<View>>{titleLabel, modeLabel, proxyLabel, serverLabel, statusLabel, modePopup, proxyPopup,
                                            serverField, serverTipButton, systemDNSButton, systemDNSTipButton, advancedButton,
                                            saveButton, moreButton, sectionTabs, sectionHost})
        root.addSubview(view);
}

// Fills the exceptions section and puts it in the section host together with the cache view. The
// two occupy the same area, and sectionChanged decides which one is visible.
void QMSDNSViewController::buildExceptionView() {
    listExclusionsLabel = QMSDNSLabel("", false, 12);
    listExclusionsLabel->setTextColor(Color::secondaryLabelColor());
    localhostButton = checkBox();
    computerNameButton = checkBox();
    simpleHostnamesButton = checkBox();
    localDomainsButton = checkBox();
    listModeControl = QMSAnchoredPopUpButton::regularSelectionPopUpButton();

    // The frame is a starting size. The scroll view is stretched by constraints later, and the
    // text view follows its width.
    listTextView = QMSDNSListTextView::make({0, 0, 490, 176});
    listTextView->setEmptyPlaceholder(kSamplePatterns);
    listTextView->setFont(Font::systemFont(12));
    listTextView->setRichText(false);
    // Patterns are matched as typed text, so automatic typography is off: a typed "--" turned into
    // a dash, or a straight quote into a curly one, would change the pattern that gets saved.
    listTextView->setAutomaticQuoteSubstitutionEnabled(false);
    listTextView->setAutomaticDashSubstitutionEnabled(false);
    listTextView->setTextContainerInset({8, 8});
    // The text grows downwards and wraps at the visible width, which is why the scroll view needs
    // just a vertical scroller.
    listTextView->setVerticallyResizable(true);
    listTextView->setHorizontallyResizable(false);
    listTextView->setWidthTracksTextView(true);
    listScrollView = ScrollView::make({0, 0, 490, 176});
    listScrollView->setHasVerticalScroller(true);
    listScrollView->setHasHorizontalScroller(false);
    listScrollView->setAutohidesScrollers(true);
    listScrollView->setScrollerStyle(ScrollerStyle::Overlay);
    listScrollView->setBorderType(BorderType::BezelBorder);
    // Registered here too, so the list's scroller does not depend on which table was built first;
    // a class registered earlier under the name is kept.
    QMSThinScroller::registerClass();
    // The class is looked up by name, and the scroll view keeps its standard scroller if the
    // lookup finds nothing.
    if (auto thinScroller = scrollerClassNamed(QMSThinScrollerClassName)) listScrollView->setVerticalScroller(thinScroller());
    listScrollView->setDocumentView(listTextView);
    listScrollView->setTranslatesAutoresizingMaskIntoConstraints(false);

    auto cacheView = cacheViewController->view();
    cacheView->setTranslatesAutoresizingMaskIntoConstraints(false);
    // Hidden to match the first segment, which buildControls selected; sectionChanged swaps the
    // two views from then on.
    cacheView->setHidden(true);
    sectionHost->addSubview(exceptionView);
    sectionHost->addSubview(cacheView);
    for (const std::shared_ptr<View> &view :
         std::vector<std::shared_ptr<View>>{listExclusionsLabel, localhostButton, computerNameButton, simpleHostnamesButton,
                                            localDomainsButton, listModeControl, listScrollView})
        exceptionView->addSubview(view);
}

// Pins the pane from top to bottom: title row, mode, proxy, system DNS option, advanced button,
// tabs and the section host, which takes the remaining height. The upstream row keeps its
// constraints while hidden, and just the distance of the tabs changes with it. Needs the controls
// and both section views already added.
void QMSDNSViewController::activateLayout(View &root) {
    auto cacheView = cacheViewController->view();
    // Two alternatives for the top of the tabs: 26 below the advanced button, or 22 below the
    // upstream field. Only the collapsed one joins the list below, because both together would
    // over-constrain the tabs; toggleAdvancedSettings swaps them later through these members.
    collapsedTabsTopConstraint = sectionTabs->topAnchor().constraintEqualTo(advancedButton->bottomAnchor(), 26);
    expandedTabsTopConstraint = sectionTabs->topAnchor().constraintEqualTo(serverField->bottomAnchor(), 22);
    // Aligns a control with the fixed column, so labels of different length in other languages do
    // not move the controls beside them.
    auto popupColumn = [&](const std::shared_ptr<View> &view) {
        return view->leadingAnchor().constraintEqualTo(root.leadingAnchor(), kPopupColumn);
    };
    // Places a help button 8 points after its control, centred on it and 25 points square.
    auto badge = [](const std::shared_ptr<View> &badgeView, const std::shared_ptr<View> &control) {
        return std::vector<std::shared_ptr<LayoutConstraint>>{
            badgeView->leadingAnchor().constraintEqualTo(control->trailingAnchor(), 8),
            badgeView->centerYAnchor().constraintEqualTo(control->centerYAnchor()),
            badgeView->widthAnchor().constraintEqualToConstant(25), badgeView->heightAnchor().constraintEqualToConstant(25)};
    };
    // The title row is chained from the right edge: at a width of 920 the actions button starts at
    // 920 - 24 - 48 = 848 and Save ends at 840, with the status label in front of it. Below, the
    // exception view's inset of 8 inside the host's 16 gives 24 and lines its content up with the
    // title. The cache view fills the host without that extra inset.
    std::vector<std::shared_ptr<LayoutConstraint>> constraints{
        titleLabel->leadingAnchor().constraintEqualTo(root.leadingAnchor(), 24),
        titleLabel->topAnchor().constraintEqualTo(root.topAnchor(), 24),
        moreButton->trailingAnchor().constraintEqualTo(root.trailingAnchor(), -24),
        moreButton->centerYAnchor().constraintEqualTo(titleLabel->centerYAnchor()),
        moreButton->widthAnchor().constraintEqualToConstant(48),
        moreButton->heightAnchor().constraintEqualToConstant(32),
        saveButton->trailingAnchor().constraintEqualTo(moreButton->leadingAnchor(), -8),
        saveButton->centerYAnchor().constraintEqualTo(titleLabel->centerYAnchor()),
        saveButton->widthAnchor().constraintGreaterThanOrEqualToConstant(76),
        statusLabel->leadingAnchor().constraintGreaterThanOrEqualTo(titleLabel->trailingAnchor(), 16),
        statusLabel->trailingAnchor().constraintEqualTo(saveButton->leadingAnchor(), -12),
        statusLabel->centerYAnchor().constraintEqualTo(saveButton->centerYAnchor()),
        modeLabel->leadingAnchor().constraintEqualTo(titleLabel->leadingAnchor()),
        modeLabel->topAnchor().constraintEqualTo(titleLabel->bottomAnchor(), 24),
        popupColumn(modePopup),
        modePopup->centerYAnchor().constraintEqualTo(modeLabel->centerYAnchor()),
        modePopup->widthAnchor().constraintEqualToConstant(330),
        modePopup->heightAnchor().constraintEqualToConstant(32),
        proxyLabel->leadingAnchor().constraintEqualTo(modeLabel->leadingAnchor()),
        proxyLabel->topAnchor().constraintEqualTo(modeLabel->bottomAnchor(), 28),
        popupColumn(proxyPopup),
        proxyPopup->centerYAnchor().constraintEqualTo(proxyLabel->centerYAnchor()),
        proxyPopup->widthAnchor().constraintEqualToConstant(330),
        proxyPopup->heightAnchor().constraintEqualToConstant(32),
        popupColumn(systemDNSButton),
        systemDNSButton->topAnchor().constraintEqualTo(proxyPopup->bottomAnchor(), 18),
        systemDNSTipButton->trailingAnchor().constraintLessThanOrEqualTo(root.trailingAnchor(), -24),
        advancedButton->leadingAnchor().constraintEqualTo(titleLabel->leadingAnchor()),
        advancedButton->topAnchor().constraintEqualTo(systemDNSButton->bottomAnchor(), 16),
        advancedButton->heightAnchor().constraintEqualToConstant(24),
        advancedButton->trailingAnchor().constraintLessThanOrEqualTo(root.trailingAnchor(), -24),
        serverLabel->leadingAnchor().constraintEqualTo(titleLabel->leadingAnchor()),
        serverLabel->topAnchor().constraintEqualTo(advancedButton->bottomAnchor(), 14),
        popupColumn(serverField),
        serverField->centerYAnchor().constraintEqualTo(serverLabel->centerYAnchor()),
        serverField->widthAnchor().constraintEqualToConstant(330),
        sectionTabs->leadingAnchor().constraintEqualTo(titleLabel->leadingAnchor()),
        sectionTabs->trailingAnchor().constraintEqualTo(modePopup->trailingAnchor()),
        sectionTabs->heightAnchor().constraintEqualToConstant(30),
        collapsedTabsTopConstraint,
        sectionHost->leadingAnchor().constraintEqualTo(root.leadingAnchor(), 16),
        sectionHost->trailingAnchor().constraintEqualTo(root.trailingAnchor(), -16),
        sectionHost->topAnchor().constraintEqualTo(sectionTabs->bottomAnchor(), 12),
        sectionHost->bottomAnchor().constraintEqualTo(root.bottomAnchor(), -24),
        exceptionView->leadingAnchor().constraintEqualTo(sectionHost->leadingAnchor(), 8),
        exceptionView->trailingAnchor().constraintEqualTo(sectionHost->trailingAnchor(), -8),
        exceptionView->topAnchor().constraintEqualTo(sectionHost->topAnchor()),
        exceptionView->bottomAnchor().constraintEqualTo(sectionHost->bottomAnchor()),
        cacheView->leadingAnchor().constraintEqualTo(sectionHost->leadingAnchor()),
        cacheView->trailingAnchor().constraintEqualTo(sectionHost->trailingAnchor()),
        cacheView->topAnchor().constraintEqualTo(sectionHost->topAnchor()),
        cacheView->bottomAnchor().constraintEqualTo(sectionHost->bottomAnchor()),
        listExclusionsLabel->leadingAnchor().constraintEqualTo(exceptionView->leadingAnchor()),
        listExclusionsLabel->topAnchor().constraintEqualTo(exceptionView->topAnchor(), 4),
        localhostButton->leadingAnchor().constraintEqualTo(exceptionView->leadingAnchor()),
        localhostButton->topAnchor().constraintEqualTo(listExclusionsLabel->bottomAnchor(), 8),
        computerNameButton->leadingAnchor().constraintEqualTo(exceptionView->leadingAnchor(), 236),
        computerNameButton->topAnchor().constraintEqualTo(localhostButton->topAnchor()),
        simpleHostnamesButton->leadingAnchor().constraintEqualTo(exceptionView->leadingAnchor()),
        simpleHostnamesButton->topAnchor().constraintEqualTo(localhostButton->bottomAnchor(), 10),
        localDomainsButton->leadingAnchor().constraintEqualTo(computerNameButton->leadingAnchor()),
        localDomainsButton->topAnchor().constraintEqualTo(simpleHostnamesButton->topAnchor()),
        listModeControl->leadingAnchor().constraintEqualTo(exceptionView->leadingAnchor()),
        listModeControl->topAnchor().constraintEqualTo(simpleHostnamesButton->bottomAnchor(), 18),
        listModeControl->trailingAnchor().constraintEqualTo(sectionTabs->trailingAnchor()),
        listModeControl->heightAnchor().constraintEqualToConstant(32),
        listScrollView->leadingAnchor().constraintEqualTo(exceptionView->leadingAnchor()),
        listScrollView->topAnchor().constraintEqualTo(listModeControl->bottomAnchor(), 12),
        listScrollView->trailingAnchor().constraintEqualTo(sectionTabs->trailingAnchor()),
        listScrollView->bottomAnchor().constraintEqualTo(exceptionView->bottomAnchor()),
    };
    for (auto &c : badge(serverTipButton, serverField)) constraints.push_back(c);
    // Together with the trailing limit of 24 in the list above, this keeps the help button inside
    // the pane when a translated check box title is long.
    for (auto &c : badge(systemDNSTipButton, systemDNSButton)) constraints.push_back(c);
    LayoutConstraint::activate(constraints);
}

// Runs from loadView, before each appearance and on a language change, so it must be repeatable
// and leave the user's edits alone. It touches titles and help texts; the pop-ups it refills keep
// their index, and the proxy pop-up is left out because its names come from the settings.
void QMSDNSViewController::refreshLocalizedContent() {
    if (!isViewLoaded()) return;
    titleLabel->setStringValue(QMSLocalizedString("Global DNS Settings"));
    modeLabel->setStringValue(QMSLocalizedString("Resolution"));
    proxyLabel->setStringValue(QMSLocalizedString("Proxy Server"));
    serverLabel->setStringValue(QMSLocalizedString("Upstream DNS"));
    advancedButton->setTitle(QMSLocalizedString("Advanced DNS Settings"));
    setHelp(*serverTipButton, QMSLocalizedString("Upstream DNS"), kUpstreamHelp);
    systemDNSButton->setTitle(QMSLocalizedString(kSystemDNSTitle));
    setHelp(*systemDNSTipButton, QMSLocalizedString(kSystemDNSTitle), kSystemDNSHelp);
    saveButton->setTitle(QMSLocalizedString("Save"));
    moreButton->setToolTip(QMSLocalizedString("Actions"));
    moreButton->setAccessibilityLabel(QMSLocalizedString("Actions"));
    resetMenuItem->setTitle(QMSLocalizedString("Reset"));
    sectionTabs->setLabel(QMSLocalizedString("DNS Exception Settings"), 0);
    sectionTabs->setLabel(QMSLocalizedString("DNS Cache"), 1);
    sectionTabs->setAccessibilityLabel(QMSLocalizedString("DNS Sections"));
    listExclusionsLabel->setStringValue(QMSLocalizedString("Do not resolve these names through the proxy:"));
    localhostButton->setTitle(QMSLocalizedString("localhost"));
    computerNameButton->setTitle(QMSLocalizedString("Computer name"));
    simpleHostnamesButton->setTitle(QMSLocalizedString("Simple hostnames"));
    localDomainsButton->setTitle(QMSLocalizedString("*.local domains"));
    // Refilling the two pop-ups is also what gives them their items the first time, which
    // reloadSettings depends on.
    retitle(*listModeControl, kListModeTitles);
    retitle(*modePopup, kModeTitles);
    listTextView->setToolTip(kSamplePatterns);
    cacheViewController->refreshLocalizedContent();
    // Comes after the mode pop-up has been refilled, since it reads the selected index to set the
    // enabled states.
    modeChanged();
}
