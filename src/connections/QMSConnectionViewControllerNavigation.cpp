// The toolbar row of the connections pane, its add menu and button states, and the navigation
// rail with the sidebar's pinned, collapsed and overlay presentations.

#include <algorithm>

#include "connections/QMSConnectionViewController.h"
#include "model/QMSConnectionContainer.h"
#include "model/QMSLocalization.h"
#include "platform/foundation/Format.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/UserDefaults.h"
#include "shell/QMSBundledSymbolIcon.h"

using namespace appkit;

namespace {

// The pinned width also sizes the overlay and the expanded backdrop, so the sidebar has the same
// width in both presentations. The collapsed width leaves room for the rail: 5 points of margin,
// 42 of rail and 5 more before the detail pane starts.
constexpr double kPinnedWidth = 300, kCollapsedWidth = 52;
constexpr unsigned short kEscapeKeyCode = 53;

// Gives an empty string for a section the list does not hold, which leaves its button without a
// tool tip. Labels for screen readers go through QMSConnectionSectionTitle instead, which falls
// back to a localized name.
std::string sectionName(const QMSConnectionViewController &pane, long type) {
    auto section = pane.listSectionForType(type);
    return section ? section->name() : std::string();
}

// A toolbar section button opens and closes its section, as the section's header does: a
// screen reader tells the two apart by this name.
std::string sectionButtonLabel(const QMSConnectionViewController &pane, long type) {
    return foundation::QMSFormat(QMSLocalizedString("Show or Hide %@"), QMSConnectionSectionTitle(pane, type));
}

// Hover state exists only on QMSConnectionIconButton, hence the cast. Any other button just loses
// its highlight and is redrawn.
void clearHover(Button &button) {
    if (auto icon = dynamic_cast<QMSConnectionIconButton *>(&button)) icon->setHovering(false);
    button.setHighlighted(false);
    button.setNeedsDisplay();
}

}  // namespace

// Tries the live section first, then the localized container names, and returns an empty string
// only when neither knows the type.
std::string QMSConnectionSectionTitle(const QMSConnectionViewController &pane, long type) {
    if (auto section = pane.listSectionForType(type)) return section->name();
    // A section the list does not hold (its disabled button has no tool tip) still gives a screen
    // reader the name it would have.
    for (auto &[containerType, name] : QMSLocalizedContainerNames())
        if (containerType == type) return name;
    return {};
}

// --- Toolbar

void QMSConnectionViewController::setGroupMode(bool on) {
    // The refresh reads the console buttons as soon as groupButton exists, so no call may come
    // between the creation of groupButton and that of rightConsoleButton in buildToolbar.
    groupMode_ = on;
    foundation::UserDefaults::standard().set("QMSLastConnectionPanelGroupMode", foundation::Value(on));
    refreshToolbarConsoleButton();
}

// Expects addButton and scrollView to exist already, since the whole row is anchored to the first
// and the capsule to the second. installNavigationPresentation in turn anchors the pin button to
// rightConsoleButton, so it has to run after this.
void QMSConnectionViewController::buildToolbar() {
    auto root = view();
    auto target = sharedAs<Responder>();
    // 1. The add pull-down shows nothing of its own.
    if (auto title = addButton->itemAtIndex(0)) {
        title->setTitle("");
        title->setImage(nullptr);
    }
    addButton->setImagePosition(ImagePosition::ImageOnly);
    addButton->setAlignment(TextAlignment::Center);
    addButton->setFocusRingType(FocusRingType::None);
    addButton->setArrowPosition(PopUpArrowPosition::NoArrow);
    addButton->setToolTip(QMSLocalizedString("New Connection"));
    addButton->setAccessibilityLabel(QMSLocalizedString("New Connection"));
    // A screen reader hears of the icon over it (which opens its menu), not of both.
    addButton->setAccessibilityRole("AXUnknown");
    addButton->setTranslatesAutoresizingMaskIntoConstraints(false);
    // Turns the button's existing frame into constraints. The frame's y runs upward while the top
    // anchor measures downward, hence the subtraction: in a root 600 high, a button whose maxY is
    // 590 gets a top constant of 10.
    Rect addFrame = addButton->frame();
    LayoutConstraint::activate({addButton->leadingAnchor().constraintEqualTo(root->leadingAnchor(), addFrame.minX()),
                                addButton->topAnchor().constraintEqualTo(root->topAnchor(), root->frame().height() - addFrame.maxY()),
                                addButton->widthAnchor().constraintEqualToConstant(addFrame.width()),
                                addButton->heightAnchor().constraintEqualToConstant(addFrame.height())});

    // 2. The visible add icon over the pull-down.
    navigationAddButton = QMSSectionButton("toolbar_add", 0, act("openNavigationAddMenu:", &QMSConnectionViewController::openNavigationAddMenu), target);
    navigationAddButton->setToolTip(addButton->toolTip());
    navigationAddButton->setAccessibilityLabel(addButton->accessibilityLabel());
    navigationAddButton->setAccessibilityRole("AXMenuButton");
    root->addSubview(navigationAddButton, WindowOrderingMode::Above, addButton);
    LayoutConstraint::activate({navigationAddButton->leadingAnchor().constraintEqualTo(addButton->leadingAnchor()),
                                navigationAddButton->trailingAnchor().constraintEqualTo(addButton->trailingAnchor()),
                                navigationAddButton->topAnchor().constraintEqualTo(addButton->topAnchor()),
                                navigationAddButton->bottomAnchor().constraintEqualTo(addButton->bottomAnchor())});

    // 3-5. Group, console and right-console buttons.
    groupButton = QMSSectionButton("toolbar_tag", 0, act("toggleGroupMode:", &QMSConnectionViewController::toggleGroupMode), target);
    groupButton->setControlSize(ControlSize::Regular);
    groupButton->setToolTip(QMSLocalizedString("Show connections grouped by tag"));
    groupButton->setAccessibilityLabel(QMSLocalizedString("Connection Groups"));
    consoleButton = QMSSectionButton("toolbar_terminal", 0, act("openToolbarLocalConsole:", &QMSConnectionViewController::openToolbarLocalConsole), target);
    consoleButton->setControlSize(ControlSize::Regular);
    consoleButton->setToolTip(QMSLocalizedString("Open Local Console"));
    consoleButton->setAccessibilityLabel(QMSLocalizedString("Open Local Console"));
    rightConsoleButton = QMSSectionButton("toolbar_right_console", 0, act("showToolbarConsole:", &QMSConnectionViewController::showToolbarConsole), target);
    rightConsoleButton->setControlSize(ControlSize::Regular);
    rightConsoleButton->setToolTip(QMSLocalizedString("Show Right Console"));
    rightConsoleButton->setAccessibilityLabel(QMSLocalizedString("Show Right Console"));
    // Starts out disabled and dimmed. refreshToolbarConsoleButton changes the tint together with
    // the enabled state, so the two have to be kept in step.
    rightConsoleButton->setContentTintColor(Color::disabledControlTextColor());
    rightConsoleButton->setEnabled(false);

    // 6. Section buttons.
    sectionButtons.clear();
    // The order matters beyond looks: rail buttons 2 to 5 mirror sectionButtons 0 to 3 by
    // position, and refreshNavigationToolTips lists the types in the same order 10, 1, 2, 3. A
    // change here must be made there too.
    for (auto [icon, tag] : {std::pair{"toolbar_host", 10L}, {"toolbar_local_forward", 1L}, {"toolbar_remote_forward", 2L}, {"toolbar_proxy", 3L}}) {
        auto button = QMSSectionButton(icon, tag, act("toggleIndependentGroup:", &QMSConnectionViewController::toggleIndependentGroup), target);
        button->setToolTip(sectionName(*this, tag));
        button->setAccessibilityLabel(sectionButtonLabel(*this, tag));
        root->addSubview(button);
        sectionButtons.push_back(button);
    }
    root->addSubview(groupButton);
    // Setting the mode to its present value is done for the refresh inside it, which gives the new
    // buttons their first enabled and selected states. All three buttons after the add icon exist
    // by now, as that refresh requires.
    setGroupMode(groupMode_);
    root->addSubview(consoleButton);
    root->addSubview(rightConsoleButton);

    // 7. The drawn capsule and its content view, as wide as the list.
    toolbarCapsuleContentView = QMSConnectionCapsuleContentView::make();
    toolbarCapsuleContentView->setTranslatesAutoresizingMaskIntoConstraints(false);
    auto capsule = std::make_shared<QMSConnectionToolbarCapsuleView>(Rect{});
    capsule->setTranslatesAutoresizingMaskIntoConstraints(false);
    // The capsule goes below the add button and its content view directly above the capsule, so
    // both drawn layers stay behind the buttons and do not cover them.
    root->addSubview(capsule, WindowOrderingMode::Below, addButton);
    root->addSubview(toolbarCapsuleContentView, WindowOrderingMode::Above, capsule);
    LayoutConstraint::activate({
        toolbarCapsuleContentView->leadingAnchor().constraintEqualTo(capsule->leadingAnchor()),
        toolbarCapsuleContentView->trailingAnchor().constraintEqualTo(capsule->trailingAnchor()),
        toolbarCapsuleContentView->topAnchor().constraintEqualTo(capsule->topAnchor()),
        toolbarCapsuleContentView->bottomAnchor().constraintEqualTo(capsule->bottomAnchor()),
        capsule->leadingAnchor().constraintEqualTo(scrollView->leadingAnchor()),
        capsule->trailingAnchor().constraintEqualTo(scrollView->trailingAnchor()),
        capsule->topAnchor().constraintEqualTo(addButton->topAnchor(), -2),
        capsule->bottomAnchor().constraintEqualTo(addButton->bottomAnchor(), 2),
    });
    toolbarCapsule = capsule;

    // 8. The row: add button, 3, section buttons 3 apart, 3, group, 3, console, 3, right console.
    std::vector<std::shared_ptr<View>> row;
    for (auto &b : sectionButtons) row.push_back(b);
    row.push_back(groupButton);
    row.push_back(consoleButton);
    row.push_back(rightConsoleButton);
    std::vector<std::shared_ptr<LayoutConstraint>> constraints;
    // Each button hangs on the trailing edge of the one before it, so the row moves as a chain. A
    // step is 3 + 26 = 29 points; with four section buttons and three others, the right console
    // button ends 7 * 29 = 203 points after the add button.
    std::shared_ptr<View> previous = addButton;
    for (auto &button : row) {
        constraints.push_back(button->widthAnchor().constraintEqualToConstant(26));
        constraints.push_back(button->heightAnchor().constraintEqualTo(addButton->heightAnchor()));
        constraints.push_back(button->centerYAnchor().constraintEqualTo(addButton->centerYAnchor()));
        constraints.push_back(button->leadingAnchor().constraintEqualTo(previous->trailingAnchor(), 3));
        previous = button;
    }
    LayoutConstraint::activate(constraints);

    // 9.
    toolbarCapsuleContentView->alignSelectionWithGroupButton(*groupButton, *rightConsoleButton);
    updateToolbarSelectionAnimated(false);

    // 10. The separator after the add button.
    auto separator = std::make_shared<Box>(Rect{});
    separator->setBoxType(BoxType::Separator);
    separator->setTranslatesAutoresizingMaskIntoConstraints(false);
    root->addSubview(separator, WindowOrderingMode::Above, capsule);
    // Centred 2 points past the add button and 1 point wide, the line covers 1.5 to 2.5 and so
    // fits in the 3 point gap before the first section button.
    LayoutConstraint::activate({separator->centerXAnchor().constraintEqualTo(addButton->trailingAnchor(), 2),
                                separator->centerYAnchor().constraintEqualTo(addButton->centerYAnchor()),
                                separator->widthAnchor().constraintEqualToConstant(1),
                                separator->heightAnchor().constraintEqualToConstant(14)});
    toolbarSeparator = separator;

    // 11. The rounded border over the list.
    auto border = std::make_shared<QMSConnectionScrollBorderView>(Rect{});
    QMSApplyRoundedControlLayerStyle(*border, Color::clear());
    border->setTranslatesAutoresizingMaskIntoConstraints(false);
    root->addSubview(border, WindowOrderingMode::Above, scrollView);
    LayoutConstraint::activate({border->leadingAnchor().constraintEqualTo(scrollView->leadingAnchor()),
                                border->trailingAnchor().constraintEqualTo(scrollView->trailingAnchor()),
                                border->topAnchor().constraintEqualTo(scrollView->topAnchor()),
                                border->bottomAnchor().constraintEqualTo(scrollView->bottomAnchor())});
    listBorder = border;
}

// Can be run again on the same menu: it first takes out every item that it adds itself, recognised
// by action or tag, and then builds them anew. An item added here needs a matching test in the
// removal loop, or each run would leave one more copy.
void QMSConnectionViewController::completeAddMenu() {
    auto menu = addButton->itemMenu();
    auto target = sharedAs<Responder>();
    // The loop walks a copy of the item list, so removing from the menu neither shifts the indexes
    // nor changes which item counts as the one before.
    auto items = menu->items();
    for (size_t i = 0; i < items.size(); ++i) {
        auto &item = items[i];
        const std::string &action = item->action().name;
        if (action == "contextRestoreShare:") {
            // The separator that introduced the restore item goes with it, so no stray line
            // remains. The one after New Host is exempt because the branch below has already
            // removed it in the previous step of the loop.
            if (i > 0 && items[i - 1]->isSeparatorItem() && items[i - 1]->tag() != kAfterNewHostSeparatorTag) menu->removeItem(items[i - 1]);
            menu->removeItem(item);
        } else if (action == "addHost:" || action == "addManualProxyServer:" || action == "addManualProxyRule:" ||
                   item->tag() == kAfterNewHostSeparatorTag || item->tag() == kBeforeScanSeparatorTag ||
                   item->tag() == kBeforeProxySeparatorTag || item->tag() == kScanQRCodeTag) {
            menu->removeItem(item);
        }
    }
    // Takes the untranslated title and localizes it here; the callers only mark the text with
    // QMS_LOCALIZABLE. A tag of 0 means that the item is left untagged.
    auto make = [&](const char *title, const char *action, long tag = 0) {
        auto item = MenuItem::make(QMSLocalizedString(title), Action(action));
        item->setTarget(target);
        if (tag) item->setTag(tag);
        return item;
    };
    auto separator = [&](long tag) {
        auto item = MenuItem::separator();
        item->setTag(tag);
        return item;
    };
    auto newHost = make(QMS_LOCALIZABLE("New Host..."), "addHost:", kNewHostTag);
    // Index 1 is the first real entry, after the button's own face. The clamp covers a short menu:
    // with no items at all the host goes to 0, and the separator, seeing one item, goes to 1
    // instead of 2.
    menu->insertItem(newHost, std::min(1, menu->numberOfItems()));
    menu->insertItem(separator(kAfterNewHostSeparatorTag), std::min(2, menu->numberOfItems()));
    auto server = make(QMS_LOCALIZABLE("New Proxy Server..."), "addManualProxyServer:");
    auto rule = make(QMS_LOCALIZABLE("New Proxy Rule..."), "addManualProxyRule:");
    auto scan = make(QMS_LOCALIZABLE("Scan QR Code"), "scanQRCode:", kScanQRCodeTag);
    menu->addItem(separator(kBeforeProxySeparatorTag));
    menu->addItem(server);
    menu->addItem(rule);
    menu->addItem(separator(kBeforeScanSeparatorTag));
    menu->addItem(scan);
    // Runs over the whole menu and not just the new items, because the entries for local forward,
    // remote forward and local proxy were there before and must get the same look.
    for (auto &item : menu->items()) {
        const std::string &action = item->action().name;
        if (item == scan || item->tag() == kNewHostTag || action == "addLocalForward:" || action == "addRemoteForward:" ||
            action == "addLocalProxy:" || action == "addManualProxyServer:" || action == "addManualProxyRule:")
            QMSApplyCreateMenuItemTypography(item);
    }
}

// Recomputes the button states from the pane's present condition and copies them to the rail, so
// it may be called after any change. The toolbar is worked out first because the rail takes its
// values from the toolbar buttons.
void QMSConnectionViewController::refreshToolbarConsoleButton() {
    // Until buildToolbar has made the buttons there is nothing to update, and the lines below
    // would dereference null pointers.
    if (!groupButton) return;
    // A section button is usable only while the list has a header button for its type.
    for (auto &button : sectionButtons) button->setEnabled(groupHeaderButtons.count(button->tag()) > 0);
    groupButton->setSelectedForToolbar(groupPaneVisible);
    groupButton->setNeedsDisplay();
    bool editor = isDetailEditorActive();
    consoleButton->setEnabled(!editor);
    // Opening a local console is a one-off action with no lasting state, so its button does not
    // stay selected.
    consoleButton->setSelectedForToolbar(false);
    consoleButton->setNeedsDisplay();
    // The button needs at least one embedded console tab and no open detail editor. It is shown
    // selected only if the pane is visible as well: with two tabs and a hidden pane it is enabled
    // but not selected.
    bool rightEnabled = embeddedConsoleTabCount() >= 1 && !editor;
    rightConsoleButton->setEnabled(rightEnabled);
    rightConsoleButton->setContentTintColor(rightEnabled ? Color::labelColor() : Color::disabledControlTextColor());
    rightConsoleButton->setSelectedForToolbar(rightEnabled && !embeddedConsolePaneHidden());
    rightConsoleButton->setNeedsDisplay();
    // The rail has either no buttons or all nine. Buttons 0 and 1, which open the sidebar and the
    // add menu, have no state to mirror; a change in the number of rail buttons must change this
    // test, or the mirroring stops.
    if (navigationRailButtons.size() == 9) {
        for (size_t i = 0; i < 4 && i < sectionButtons.size(); ++i) navigationRailButtons[2 + i]->setEnabled(sectionButtons[i]->isEnabled());
        navigationRailButtons[6]->setSelectedForToolbar(groupPaneVisible);
        navigationRailButtons[6]->setNeedsDisplay();
        navigationRailButtons[7]->setEnabled(consoleButton->isEnabled());
        auto &rail = navigationRailButtons[8];
        rail->setEnabled(rightConsoleButton->isEnabled());
        rail->setContentTintColor(rightConsoleButton->contentTintColor());
        rail->setSelectedForToolbar(rightConsoleButton->selectedForToolbar());
        rail->setNeedsDisplay();
    }
    // A click handler that wants the selection to slide sets the flag first. Without it, this
    // immediate update would move the highlight to its target and leave nothing to animate.
    if (!defersToolbarSelectionUpdate) updateToolbarSelectionAnimated(false);
}

void QMSConnectionViewController::updateToolbarSelectionAnimated(bool animated) {
    if (!toolbarCapsuleContentView || !rightConsoleButton) return;
    // There is one highlight for two buttons, and the group pane takes precedence: if both panes
    // are showing the index is 0, with only the right console it is 1, and -1 means that neither
    // is selected.
    long index = groupPaneVisible ? 0 : rightConsoleButton->selectedForToolbar() ? 1 : -1;
    toolbarCapsuleContentView->setSelectedIndex(index, animated);
}

// Always turns the mode on and does not flip it. setGroupMode refreshes before
// showConnectionGroups has run, so the selection update is held back until both are done and then
// made once, animated.
void QMSConnectionViewController::toggleGroupMode(Object *) {
    defersToolbarSelectionUpdate = true;
    setGroupMode(true);
    showConnectionGroups();
    defersToolbarSelectionUpdate = false;
    updateToolbarSelectionAnimated(true);
}

void QMSConnectionViewController::openToolbarLocalConsole(Object *) {
    // Repeats the condition that disables the button, since the rail's console button leads here
    // too.
    if (isDetailEditorActive()) return;
    defersToolbarSelectionUpdate = true;
    openLocalConsoleEmbedded(true);
    // The refresh has to come before the final update, which reads the selected state that the
    // refresh gives to rightConsoleButton.
    refreshToolbarConsoleButton();
    defersToolbarSelectionUpdate = false;
    updateToolbarSelectionAnimated(true);
}

void QMSConnectionViewController::showToolbarConsole(Object *sender) {
    defersToolbarSelectionUpdate = true;
    showExistingRightConsole(sender);
    defersToolbarSelectionUpdate = false;
    updateToolbarSelectionAnimated(true);
}

// --- Navigation

int QMSNavigationSubviewComparison(const View *a, const View *b, const std::vector<const View *> &order) {
    auto indexOf = [&](const View *v) -> long {
        auto it = std::find(order.begin(), order.end(), v);
        return it == order.end() ? -1 : long(it - order.begin());
    };
    long i = indexOf(a), j = indexOf(b);
    if (i == j) return 0;
    if (i < 0) return -1;
    if (j < 0) return 1;
    return i < j ? -1 : 1;
}

bool QMSNavigationSubviewOrder(const View &a, const View &b, const std::vector<const View *> &order) {
    return QMSNavigationSubviewComparison(&a, &b, order) < 0;
}

// Expects the buttons from buildToolbar to exist. If the detail container has no leading
// constraint it returns before creating anything, and updateNavigationPresentation tests that same
// constraint before it touches the views made here.
void QMSConnectionViewController::installNavigationPresentation(const std::shared_ptr<View> &capsule, const std::shared_ptr<View> &separator,
                                                                const std::shared_ptr<View> &border) {
    auto root = view();
    // 1. Without the detail container's leading constraint there is no navigation at all.
    navigationDetailLeadingConstraint.reset();
    for (auto &constraint : root->constraints()) {
        if (constraint->firstItem() == detailContainer && constraint->firstAttribute() == LayoutAttribute::Leading) {
            navigationDetailLeadingConstraint = constraint;
            break;
        }
    }
    if (!navigationDetailLeadingConstraint) return;
    auto target = sharedAs<Responder>();

    // 2. The overlay surface.
    navigationOverlay = std::make_shared<QMSNavigationSurfaceView>(Rect{});
    navigationOverlay->setWantsLayer(true);
    navigationOverlay->setTranslatesAutoresizingMaskIntoConstraints(false);
    root->addSubview(navigationOverlay, WindowOrderingMode::Above, detailContainer);
    LayoutConstraint::activate({navigationOverlay->leadingAnchor().constraintEqualTo(root->leadingAnchor()),
                                navigationOverlay->topAnchor().constraintEqualTo(root->topAnchor()),
                                navigationOverlay->bottomAnchor().constraintEqualTo(root->bottomAnchor()),
                                navigationOverlay->widthAnchor().constraintEqualToConstant(kPinnedWidth)});

    // 3. The pin button.
    navigationPinButton = std::make_shared<QMSConnectionIconButton>(Rect{});
    navigationPinButton->setBordered(false);
    navigationPinButton->setFocusRingType(FocusRingType::None);
    navigationPinButton->setTitle("");
    navigationPinButton->setImagePosition(ImagePosition::ImageOnly);
    navigationPinButton->setImageScaling(ImageScaling::ProportionallyDown);
    navigationPinButton->setTarget(target);
    navigationPinButton->setAction(act("toggleNavigationPinned:", &QMSConnectionViewController::toggleNavigationPinned));
    navigationPinButton->setTranslatesAutoresizingMaskIntoConstraints(false);
    root->addSubview(navigationPinButton);
    // With a capsule, these constraints also tie its trailing edge to the row: 9 points of gap, 22
    // of pin button and 6 of inset put it 37 points after the right console button.
    std::vector<std::shared_ptr<LayoutConstraint>> pin = {
        navigationPinButton->leadingAnchor().constraintEqualTo(rightConsoleButton->trailingAnchor(), 9),
        navigationPinButton->centerYAnchor().constraintEqualTo(addButton->centerYAnchor()),
        navigationPinButton->widthAnchor().constraintEqualToConstant(22),
        navigationPinButton->heightAnchor().constraintEqualTo(addButton->heightAnchor())};
    if (capsule) pin.push_back(navigationPinButton->trailingAnchor().constraintEqualTo(capsule->trailingAnchor(), -6));
    LayoutConstraint::activate(pin);

    // 4. The pin separator.
    navigationPinSeparator = std::make_shared<Box>(Rect{});
    navigationPinSeparator->setBoxType(BoxType::Separator);
    navigationPinSeparator->setTranslatesAutoresizingMaskIntoConstraints(false);
    root->addSubview(navigationPinSeparator, WindowOrderingMode::Above, capsule);
    LayoutConstraint::activate({navigationPinSeparator->centerXAnchor().constraintEqualTo(rightConsoleButton->trailingAnchor(), 4),
                                navigationPinSeparator->centerYAnchor().constraintEqualTo(addButton->centerYAnchor()),
                                navigationPinSeparator->widthAnchor().constraintEqualToConstant(1),
                                navigationPinSeparator->heightAnchor().constraintEqualToConstant(14)});

    // 5. The sidebar views, in their fixed order, with their own hidden states.
    navigationViews.clear();
    auto push = [&](const std::shared_ptr<View> &v) {
        if (v) navigationViews.push_back(v);
    };
    push(filterBar);
    push(capsule);
    // Only a direct child of the root belongs in this list, because the later sort reorders the
    // root's own subviews.
    if (toolbarCapsuleContentView && toolbarCapsuleContentView->superview() == root) push(toolbarCapsuleContentView);
    push(scrollView);
    push(border);
    push(separator);
    push(navigationPinSeparator);
    push(addButton);
    push(navigationAddButton);
    for (auto &b : sectionButtons) push(b);
    push(groupButton);
    push(consoleButton);
    push(rightConsoleButton);
    push(navigationPinButton);
    // Runs parallel to navigationViews, one entry for each view. It remembers which views were
    // hidden on their own account, so that showing the sidebar again does not reveal them.
    navigationHiddenStates.clear();
    for (auto &v : navigationViews) navigationHiddenStates.push_back(v->isHidden());

    // 6. The rail: a drawn surface holding a vertical stack.
    auto rail = std::make_shared<QMSNavigationSurfaceView>(Rect{});
    rail->setRail(true);
    rail->setTranslatesAutoresizingMaskIntoConstraints(false);
    auto stack = std::make_shared<StackView>(Rect{});
    stack->setOrientation(UserInterfaceLayoutOrientation::Vertical);
    stack->setAlignment(LayoutAttribute::CenterX);
    stack->setSpacing(2);
    stack->setTranslatesAutoresizingMaskIntoConstraints(false);
    rail->addSubview(stack);
    root->addSubview(rail, WindowOrderingMode::Above, navigationOverlay);
    // Kept in a member because the rail leaves the view tree while the sidebar is shown, and the
    // same constraints are switched on again when it returns. The 42 points of width are a 32
    // point button with 5 on either side.
    navigationRailConstraints = {rail->leadingAnchor().constraintEqualTo(root->leadingAnchor(), 5),
                                 rail->topAnchor().constraintEqualTo(root->topAnchor(), 12),
                                 rail->widthAnchor().constraintEqualToConstant(42), rail->heightAnchor().constraintEqualToConstant(326)};
    LayoutConstraint::activate(navigationRailConstraints);
    LayoutConstraint::activate({stack->leadingAnchor().constraintEqualTo(rail->leadingAnchor(), 5),
                                stack->trailingAnchor().constraintEqualTo(rail->trailingAnchor(), -5),
                                stack->topAnchor().constraintEqualTo(rail->topAnchor(), 6),
                                stack->bottomAnchor().constraintEqualTo(rail->bottomAnchor(), -6)});
    navigationRail = rail;

    // 7. The nine rail buttons.
    navigationRailButtons.clear();
    // The position in this list becomes the button's tag. The switch in
    // activateNavigationRailButton, the texts in refreshNavigationToolTips and the mirroring in
    // refreshToolbarConsoleButton all count on this order.
    std::vector<std::shared_ptr<Image>> icons = {
        QMSBundledSymbolIcon("sidebar.left", kImageNameGoForwardTemplate), QMSToolbarIcon("toolbar_add"), QMSToolbarIcon("toolbar_host"),
        QMSToolbarIcon("toolbar_local_forward"), QMSToolbarIcon("toolbar_remote_forward"), QMSToolbarIcon("toolbar_proxy"),
        QMSToolbarIcon("toolbar_tag"), QMSToolbarIcon("toolbar_terminal"), QMSToolbarIcon("toolbar_right_console")};
    for (size_t i = 0; i < icons.size(); ++i) {
        auto button = std::make_shared<QMSConnectionIconButton>(Rect{0, 0, 32, 32});
        button->setBordered(false);
        button->setFocusRingType(FocusRingType::None);
        button->setTitle("");
        button->setImage(icons[i]);
        button->setImagePosition(ImagePosition::ImageOnly);
        button->setImageScaling(ImageScaling::ProportionallyDown);
        button->setNavigationRailButton(true);
        button->setTag(long(i));
        button->setTarget(target);
        button->setAction(act("activateNavigationRailButton:", &QMSConnectionViewController::activateNavigationRailButton));
        stack->addArrangedSubview(button);
        LayoutConstraint::activate({button->widthAnchor().constraintEqualToConstant(32), button->heightAnchor().constraintEqualToConstant(32)});
        navigationRailButtons.push_back(button);
        // The line below the add button is a view of the stack only. It is not put in
        // navigationRailButtons, so the indexes of the buttons after it stay equal to their tags.
        if (i == 1) {
            auto line = std::make_shared<Box>(Rect{0, 0, 18, 1});
            line->setBoxType(BoxType::Separator);
            line->setAlphaValue(0.45);
            stack->addArrangedSubview(line);
            LayoutConstraint::activate({line->widthAnchor().constraintEqualToConstant(18), line->heightAnchor().constraintEqualToConstant(1)});
            stack->setCustomSpacing(5, button);
            stack->setCustomSpacing(5, line);
        }
    }

    // 8, 9. Backdrops.
    navigationCollapsedBackdrop = std::make_shared<QMSNavigationSurfaceView>(Rect{});
    navigationCollapsedBackdrop->setBackdrop(true);
    navigationCollapsedBackdrop->setTranslatesAutoresizingMaskIntoConstraints(false);
    root->addSubview(navigationCollapsedBackdrop);
    LayoutConstraint::activate({navigationCollapsedBackdrop->leadingAnchor().constraintEqualTo(root->leadingAnchor()),
                                navigationCollapsedBackdrop->trailingAnchor().constraintEqualTo(root->trailingAnchor()),
                                navigationCollapsedBackdrop->topAnchor().constraintEqualTo(root->topAnchor()),
                                navigationCollapsedBackdrop->bottomAnchor().constraintEqualTo(root->bottomAnchor())});
    navigationExpandedBackdrop = std::make_shared<QMSNavigationSurfaceView>(Rect{});
    navigationExpandedBackdrop->setBackdrop(true);
    navigationExpandedBackdrop->setTranslatesAutoresizingMaskIntoConstraints(false);
    root->addSubview(navigationExpandedBackdrop);
    LayoutConstraint::activate({navigationExpandedBackdrop->leadingAnchor().constraintEqualTo(root->leadingAnchor()),
                                navigationExpandedBackdrop->topAnchor().constraintEqualTo(root->topAnchor()),
                                navigationExpandedBackdrop->bottomAnchor().constraintEqualTo(root->bottomAnchor()),
                                navigationExpandedBackdrop->widthAnchor().constraintEqualToConstant(kPinnedWidth)});

    // 10.
    refreshNavigationToolTips();
    auto stored = foundation::UserDefaults::standard().object("QMSNavigationCollapsed");
    // With no stored value, or one that is not a number, the sidebar starts pinned open.
    navigationCollapsed = stored && stored->isNumber() && stored->boolValue();
    updateNavigationPresentation();
    // Has to follow the creation of the rail buttons, which get their enabled and selected states
    // from this call.
    refreshToolbarConsoleButton();
}

// Derives everything on screen from two flags. Not collapsed means pinned, collapsed alone means
// the rail, and collapsed with navigationOverlayVisible means the sidebar floats over the detail
// pane. Callers set the flags and then call this; running it twice changes nothing further.
void QMSConnectionViewController::updateNavigationPresentation() {
    if (!navigationDetailLeadingConstraint) return;
    auto root = view();
    bool shown = !navigationCollapsed || navigationOverlayVisible;
    bool railInView = navigationRail && navigationRail->superview() == root;
    // 1, 2.
    navigationDetailLeadingConstraint->setConstant(navigationCollapsed ? kCollapsedWidth : kPinnedWidth);
    // Exactly one of the three surfaces is visible at a time: the overlay, the collapsed backdrop
    // or the expanded backdrop.
    navigationOverlay->setHidden(!navigationOverlayVisible);
    navigationCollapsedBackdrop->setHidden(shown);
    navigationExpandedBackdrop->setHidden(navigationCollapsed || navigationOverlayVisible);
    // 3. No button keeps a hover look across a change of the rail's presence.
    if (shown == railInView) {
        for (auto &b : navigationRailButtons) clearHover(*b);
        for (auto &v : navigationViews)
            if (auto b = std::dynamic_pointer_cast<QMSConnectionIconButton>(v)) clearHover(*b);
    }
    // 4.
    if (shown && railInView) {
        navigationRail->setHidden(true);
        for (auto &c : navigationRailConstraints) c->setActive(false);
        navigationRail->removeFromSuperview();
    }
    // 5.
    bool empty = !rootContents_ || rootContents_->children().empty();
    for (size_t i = 0; i < navigationViews.size(); ++i) {
        auto &v = navigationViews[i];
        bool ownHidden = v == scrollView ? empty : (i < navigationHiddenStates.size() && navigationHiddenStates[i]);
        v->setAlphaValue(shown ? 1 : 0);
        v->setHidden(!shown || ownHidden);
    }
    // 6.
    if (!shown && navigationRail->superview() != root) {
        // The rail must be back in the root before its constraints are activated, since a
        // constraint between two views needs them to share an ancestor.
        root->addSubview(navigationRail, WindowOrderingMode::Above, navigationOverlay);
        for (auto &c : navigationRailConstraints) c->setActive(true);
        navigationRail->setHidden(false);
    }
    // 7. Back to front.
    std::vector<const View *> order;
    if (shown) order.push_back(detailContainer.get());
    order.push_back(navigationOverlay.get());
    order.push_back(navigationExpandedBackdrop.get());
    for (auto &v : navigationViews) {
        order.push_back(v.get());
        // The "No Connections" placeholder stands over the list it replaces.
        if (v == scrollView && emptyView) order.push_back(emptyView.get());
    }
    order.push_back(navigationCollapsedBackdrop.get());
    if (!shown) order.push_back(detailContainer.get());
    order.push_back(navigationRail.get());
    root->sortSubviews([&order](const View &a, const View &b) { return QMSNavigationSubviewOrder(a, b, order); });
    // 8, 9.
    navigationPinButton->setImage(QMSBundledSymbolIcon(navigationCollapsed ? "pin.fill" : "sidebar.left", kImageNameGoBackTemplate));
    refreshNavigationToolTips();
    // 10. The event monitor lives exactly while the overlay shows.
    if (navigationOverlayVisible && !navigationEventMonitor) {
        // The application holds the handler, so a strong reference in it would keep the controller
        // alive for as long as the monitor is installed.
        std::weak_ptr<QMSConnectionViewController> weakSelf = sharedAs<QMSConnectionViewController>();
        EventMask mask = eventMaskFor(EventType::LeftMouseDown) | eventMaskFor(EventType::RightMouseDown) | eventMaskFor(EventType::KeyDown);
        navigationEventMonitor = Application::shared().addLocalMonitorForEvents(mask, [weakSelf](const Event &event) -> std::optional<Event> {
            auto self = weakSelf.lock();
            // Returning the event lets it continue to its normal target, while returning nullopt
            // swallows it.
            if (!self || !self->navigationOverlayVisible) return event;
            if (event.type == EventType::KeyDown) {
                if (event.keyCode == kEscapeKeyCode) {
                    self->hideNavigationOverlay();
                    // Escape is used up by closing the overlay, so nothing else reacts to the same
                    // key press.
                    return std::nullopt;
                }
                return event;
            }
            auto paneWindow = self->view()->window();
            auto eventWindow = event.window.lock();
            // A click in another window leaves the overlay open; navigationWindowDidResignKey is
            // the way it closes when the pane's window gives up key status.
            if (!paneWindow || eventWindow != paneWindow) return event;
            // The null view means that the point is in window coordinates. The overlay is a direct
            // child of this view, so its frame can be compared with the converted point as it is.
            Point p = self->view()->convertPointFrom(event.locationInWindow, nullptr);
            // A click outside closes the overlay and is still passed on, so the same click also
            // works on whatever lies under it.
            if (!self->navigationOverlay->frame().contains(p)) self->hideNavigationOverlay();
            return event;
        });
    } else if (!navigationOverlayVisible && navigationEventMonitor) {
        Application::shared().removeMonitor(*navigationEventMonitor);
        navigationEventMonitor.reset();
    }
}

void QMSConnectionViewController::showNavigationOverlay() {
    // A pinned sidebar is already in view, so rail actions may call this without checking the
    // state first.
    if (!navigationCollapsed || navigationOverlayVisible) return;
    navigationOverlayVisible = true;
    updateNavigationPresentation();
}

void QMSConnectionViewController::hideNavigationOverlay() {
    if (!navigationOverlayVisible) return;
    navigationOverlayVisible = false;
    updateNavigationPresentation();
}

// From the overlay this pins the sidebar open; from the pinned state it collapses to the rail. The
// overlay flag is cleared in both cases because an overlay makes sense only while collapsed. The
// choice is saved under the key that installNavigationPresentation reads.
void QMSConnectionViewController::toggleNavigationPinned(Object *) {
    navigationCollapsed = !navigationCollapsed;
    navigationOverlayVisible = false;
    foundation::UserDefaults::standard().set("QMSNavigationCollapsed", foundation::Value(navigationCollapsed));
    updateNavigationPresentation();
}

void QMSConnectionViewController::navigationWindowDidResignKey() { hideNavigationOverlay(); }

void QMSConnectionViewController::openNavigationAddMenu(Object *) { addButton->performClick(); }

// Handles all nine rail buttons by tag, which is the position in the rail and not a section type
// as on the toolbar's section buttons.
void QMSConnectionViewController::activateNavigationRailButton(Object *sender) {
    auto *button = dynamic_cast<View *>(sender);
    if (!button) return;
    long tag = button->tag();
    switch (tag) {
    case 0: showNavigationOverlay(); break;
    case 1: {
        Rect b = button->bounds();
        // The menu is opened from the rail button because addButton is hidden while the rail
        // shows. For a 32 by 32 button with bounds at the origin the point is {36, 32}, which is 4
        // points past its right edge.
        addButton->itemMenu()->popUp(nullptr, {b.minX() + b.width() + 4, b.minY() + b.height()}, button);
        break;
    }
    case 2:
    case 3:
    case 4:
    case 5: {
        // The sidebar is brought up first, so that the section is on screen when it is opened and
        // scrolled to.
        showNavigationOverlay();
        if (size_t(tag - 2) >= sectionButtons.size()) break;
        auto &sectionButton = sectionButtons[size_t(tag - 2)];
        // The rail index leads to the toolbar button and its tag to the section type: rail button
        // 3 gives sectionButtons[1], whose type is 1.
        long type = sectionButton->tag();
        auto scroll = groupScrollViews.find(type);
        // Toggles only a section that is closed, since a toggle would close an open one. The
        // toolbar button is passed as the sender because its tag is the section type, while the
        // rail button's tag is not.
        if (scroll != groupScrollViews.end() && scroll->second->isHidden()) toggleIndependentGroup(sectionButton.get());
        auto section = groupListSections.find(type);
        if (section != groupListSections.end()) section->second->scrollRectToVisible(section->second->bounds());
        break;
    }
    case 6: toggleGroupMode(sender); break;
    case 7: openToolbarLocalConsole(sender); break;
    case 8: showToolbarConsole(sender); break;
    default: break;
    }
}

// Entry k belongs to rail button k. The section names may have been unavailable or may have
// changed, so they are looked up again at each call.
void QMSConnectionViewController::refreshNavigationToolTips() {
    std::vector<std::string> texts = {QMSLocalizedString("Show Sidebar"),      QMSLocalizedString("New Connection"),
                                      sectionName(*this, 10),                  sectionName(*this, 1),
                                      sectionName(*this, 2),                   sectionName(*this, 3),
                                      QMSLocalizedString("Connection Groups"), QMSLocalizedString("Open Local Console"),
                                      QMSLocalizedString("Show Right Console")};
    // A section's rail button is labelled with the plain title, without the Show or Hide wording
    // of the toolbar, because pressing it opens the section and does not close it. The title also
    // covers sections whose tool tip is empty.
    const long railSections[] = {10, 1, 2, 3};  // rail buttons 2 to 5
    for (size_t k = 0; k < std::min(texts.size(), navigationRailButtons.size()); ++k) {
        navigationRailButtons[k]->setToolTip(texts[k]);
        const bool section = k >= 2 && k < 6;
        navigationRailButtons[k]->setAccessibilityLabel(section ? QMSConnectionSectionTitle(*this, railSections[k - 2]) : texts[k]);
    }
    // Offers the opposite of the present state, so it has to be refreshed whenever
    // navigationCollapsed changes; updateNavigationPresentation does that.
    if (navigationPinButton) {
        std::string pin = navigationCollapsed ? QMSLocalizedString("Keep Sidebar Open") : QMSLocalizedString("Collapse Sidebar");
        navigationPinButton->setToolTip(pin);
        navigationPinButton->setAccessibilityLabel(pin);
    }
}
