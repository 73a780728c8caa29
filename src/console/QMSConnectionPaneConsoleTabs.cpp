// The embedded console pane: its buttons, the tab strip rebuilt from the tab view, selecting,
// closing and duplicating tabs, their context menu, and tab drags (reorder inside the strip,
// detach by a release outside it).

#include <algorithm>
#include <cmath>

#include "connections/QMSConnectionViewController.h"
#include "console/QMSConnectionPaneConsoles.h"
#include "console/QMSSFTPWindowController.h"
#include "console/QMSSSHConsoleWindow.h"
#include "model/QMSLocalization.h"
#include "platform/foundation/Format.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/GestureRecognizer.h"
#include "platform/appkit/WindowRenderer.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Identifiers.h"
#include "shell/QMSBundledSymbolIcon.h"

using namespace appkit;

namespace {

constexpr double kStripHeight = 28, kButtonSize = 28, kMinTabWidth = 96, kMaxTabWidth = 190;
// A pan shorter than this is a click.
constexpr double kDragThreshold = 10;

template <class T>
T *as(Object *object) {
    return dynamic_cast<T *>(object);
}

// An action calling method on the pane's consoles while they live.
Action weakAction(const std::weak_ptr<QMSConnectionPaneConsoles> &weakSelf, const char *name,
                  void (QMSConnectionPaneConsoles::*method)(Object *)) {
    // The action holds the consoles weakly: a button or menu item that outlives them does nothing
    // when clicked.
    return Action(name, [weakSelf, method](Object *sender) {
        if (auto self = weakSelf.lock()) ((*self).*method)(sender);
    });
}

// Tab buttons carry their tab's index in the tag, the arrow buttons a step of the selection. A
// sender of neither kind, or null, yields -1.
long tagOf(Object *sender) {
    if (auto *view = as<View>(sender)) return view->tag();
    if (auto *item = as<MenuItem>(sender)) return item->tag();
    return -1;
}

}  // namespace

// The 44 points beside the text leave room for the insets and the close button. Text 100 wide
// gives a tab of 144; text 20 wide gives 64, raised to 96; text 200 wide gives 244, cut to 190,
// where the title truncates its tail.
double QMSConnectionPaneConsoles::tabWidthForLabel(const std::string &label) {
    const double width = TextMetrics::shared().lineWidth(label, Font::systemFont(12)) + 44;
    return std::clamp(width, kMinTabWidth, kMaxTabWidth);
}

// --- Building and showing

void QMSConnectionPaneConsoles::buildEmbeddedConsolePane(QMSConnectionViewController &p) {
    // Builds the pane for the container's present size, or 600 by 600 without a container; the
    // autoresizing masks carry it through later changes. The views are stored in p at the end,
    // where the other methods find them.
    std::weak_ptr<QMSConnectionPaneConsoles> weakSelf = weak_from_this();
    auto action = [weakSelf](const char *name, void (QMSConnectionPaneConsoles::*method)(Object *)) { return weakAction(weakSelf, name, method); };
    const Rect area = p.detailContainer ? p.detailContainer->bounds() : Rect{0, 0, 600, 600};
    const double width = area.width(), height = area.height();
    auto pane = View::make({0, 0, width, height});
    pane->setAutoresizingMask(Autoresizing::WidthSizable | Autoresizing::HeightSizable);
    // The origin is at the bottom, so the y of the top row comes from the height: at 600 it is 600
    // - 10 - 28 = 562.
    const double top = height - 10 - kButtonSize;
    auto button = [&](const char *symbol, const char *fallback, long tag, Action act, const char *tip, Rect frame, unsigned mask) {
        auto b = Button::withImage(QMSBundledSymbolIcon(symbol, fallback), std::move(act));
        b->setBordered(false);
        b->setTag(tag);
        b->setToolTip(QMSLocalizedString(tip));
        b->setAccessibilityLabel(QMSLocalizedString(tip));
        b->setFrame(frame);
        b->setAutoresizingMask(mask);
        return b;
    };
    p.embeddedConsoleBackButton = button("chevron.backward", kImageNameGoBackTemplate, 0,
                                         action("showConnectionDetailsFromConsole:", &QMSConnectionPaneConsoles::showConnectionDetailsFromConsole),
                                         QMS_LOCALIZABLE("Back"), {12, top, kButtonSize, kButtonSize}, Autoresizing::MinYMargin);
    // The tags 1 here and -1 on the previous button are the steps moveEmbeddedConsoleSelection
    // adds to the selected index, which lets both share one action.
    p.embeddedConsoleNextButton = button("chevron.right", kImageNameGoForwardTemplate, 1,
                                         action("moveEmbeddedConsoleSelection:", &QMSConnectionPaneConsoles::moveEmbeddedConsoleSelection),
                                         QMS_LOCALIZABLE("Next Console"), {width - 12 - kButtonSize, top, kButtonSize, kButtonSize},
                                         Autoresizing::MinYMargin | Autoresizing::MinXMargin);
    p.embeddedConsolePreviousButton = button("chevron.left", kImageNameGoBackTemplate, -1,
                                             action("moveEmbeddedConsoleSelection:", &QMSConnectionPaneConsoles::moveEmbeddedConsoleSelection),
                                             QMS_LOCALIZABLE("Previous Console"), {width - 12 - 2 * kButtonSize - 4, top, kButtonSize, kButtonSize},
                                             Autoresizing::MinYMargin | Autoresizing::MinXMargin);
    // The strip fills what the buttons leave. At a width of 600 it starts at 50 and is 600 - 12 -
    // 56 - 4 - 8 - 50 = 470 wide, so it ends at 520, 8 points before the previous button. In a
    // very narrow pane the width stays at least 1.
    const double stripX = 12 + kButtonSize + 10;
    auto scroll = std::make_shared<ScrollView>(Rect{stripX, top, std::max(1.0, width - 12 - 2 * kButtonSize - 4 - 8 - stripX), kStripHeight});
    scroll->setAutoresizingMask(Autoresizing::WidthSizable | Autoresizing::MinYMargin);
    scroll->setDrawsBackground(false);
    scroll->setBorderType(BorderType::NoBorder);
    scroll->setHasVerticalScroller(false);
    scroll->setHasHorizontalScroller(false);
    auto strip = std::make_shared<QMSEmbeddedConsoleTabStripView>(Rect{0, 0, 1, kStripHeight});
    strip->setDropTarget(std::weak_ptr<QMSEmbeddedTabDropTarget>(shared_from_this()));
    strip->setAccessibilityRole("AXGroup");
    strip->setAccessibilityLabel(QMSLocalizedString("Console Tabs"));
    scroll->setDocumentView(strip);
    auto tabs = std::make_shared<TabView>(Rect{4, 2, std::max(1.0, width - 6), std::max(1.0, top - 2 - 2)});
    tabs->setAutoresizingMask(Autoresizing::WidthSizable | Autoresizing::HeightSizable);
    // The tab view draws no tabs of its own. The strip above shows them and has to be refreshed
    // when the items or the selection change.
    tabs->setTabViewType(TabViewType::NoTabsNoBorder);
    tabs->setAccessibilityLabel(QMSLocalizedString("Consoles"));
    tabs->setWantsLayer(true);
    tabs->layer().setCornerRadius(4);
    tabs->layer().setMasksToBounds(true);
    tabs->onDidSelect = [weakSelf](TabView &, TabViewItem &item) {
        if (auto self = weakSelf.lock()) self->tabViewDidSelect(item);
    };
    auto separator = std::make_shared<QMSEmbeddedConsoleTabSeparatorView>(Rect{12, top, std::max(1.0, width - 24), 1});
    separator->setAutoresizingMask(Autoresizing::WidthSizable | Autoresizing::MinYMargin);
    // Later subviews lie above earlier ones: the separator shares its y with the button row, so it
    // goes in first and stays beneath the buttons and the strip.
    for (const std::shared_ptr<View> &v : std::initializer_list<std::shared_ptr<View>>{separator, p.embeddedConsoleBackButton, scroll,
                                                                                      p.embeddedConsolePreviousButton,
                                                                                      p.embeddedConsoleNextButton, tabs})
        pane->addSubview(v);
    p.embeddedConsolePane = pane;
    p.embeddedConsoleTabs = tabs;
    p.embeddedConsoleTabStrip = strip;
    p.embeddedConsoleTabScrollView = scroll;
    if (p.detailContainer) p.detailContainer->addSubview(pane);
}

// Puts the console pane in place of the container's content. It is built once and kept in p, so
// its tabs outlast a change to other details; later calls add it back if its superview has
// changed, unhide it and rebuild the strip.
void QMSConnectionPaneConsoles::showEmbeddedConsolePane() {
    auto p = pane();
    if (!p) return;
    p->clearDetailContainer();
    p->addDetailSeparator();
    if (!p->embeddedConsolePane) buildEmbeddedConsolePane(*p);
    else if (p->detailContainer && p->embeddedConsolePane->superview() != p->detailContainer)
        p->detailContainer->addSubview(p->embeddedConsolePane);
    p->embeddedConsolePane->setHidden(false);
    refreshEmbeddedConsoleTabStrip();
}

// Rebuilds the strip from scratch. Button tags and menu states hold the indexes of this moment, so
// adding, removing or moving a tab must be followed by a call. The toolbar button is refreshed
// first, even when no pane has been built yet.
void QMSConnectionPaneConsoles::refreshEmbeddedConsoleTabStrip() {
    auto p = pane();
    if (!p) return;
    p->refreshToolbarConsoleButton();
    auto strip = p->embeddedConsoleTabStrip;
    if (!strip || !p->embeddedConsoleTabs) return;
    // Loops over a copy, since removeFromSuperview changes the list being read.
    for (auto &view : std::vector<std::shared_ptr<View>>(strip->subviews())) view->removeFromSuperview();
    const auto &items = p->embeddedConsoleTabs->tabViewItems();
    const int selected = p->embeddedConsoleTabs->indexOfSelectedTabViewItem();
    std::vector<double> widths;
    double total = 0;
    for (const auto &item : items) total += widths.emplace_back(tabWidthForLabel(item->label()));
    strip->setFrame({0, 0, std::max(1.0, total), kStripHeight});

    std::weak_ptr<QMSConnectionPaneConsoles> weakSelf = weak_from_this();
    auto action = [weakSelf](const char *name, void (QMSConnectionPaneConsoles::*method)(Object *)) { return weakAction(weakSelf, name, method); };
    double x = 0;
    Rect selectedFrame;
    for (size_t i = 0; i < items.size(); ++i) {
        const double w = widths[i];
        const bool isSelected = int(i) == selected;
        auto menu = contextMenuForEmbeddedConsoleTab(items[i], int(i));
        // One background per tab, added in tab order: embeddedTabInsertionIndex takes a subview's
        // place in the strip as the tab's index, so other views must not be added to the strip.
        auto background = std::make_shared<QMSEmbeddedConsoleTabBackgroundView>(Rect{x, 0, w, kStripHeight});
        background->setSelected(isSelected);
        background->setMenu(menu);
        // The title ends 26 points before the tab's right edge and the close button starts 24
        // before it: in a tab of 96 the title covers 8 to 70 and the button 72 to 92.
        auto title = std::make_shared<QMSDraggableTabButton>(Rect{8, 1, w - 34, 26});
        title->setTitle(items[i]->label());
        // An SFTP tab names its server: tabs of equally named hosts differ there.
        if (auto *holder = as<QMSPaneSFTPBrowser>(items[i]->identifierObject().get()); holder && holder->browser)
            items[i]->setToolTip(QMSSFTPServerText(holder->browser->connection));
        title->setToolTip(items[i]->toolTip().empty() ? items[i]->label() : items[i]->toolTip());
        title->setBordered(false);
        title->setAlignment(TextAlignment::Left);
        title->setLineBreakMode(LineBreakMode::ByTruncatingTail);
        title->setFont(Font::systemFont(12, isSelected ? FontWeight::Medium : FontWeight::Regular));
        title->setContentTintColor(isSelected ? Color::labelColor() : Color::secondaryLabelColor());
        title->setTag(long(i));
        title->setAction(action("selectEmbeddedConsoleTab:", &QMSConnectionPaneConsoles::selectEmbeddedConsoleTab));
        title->setMenu(menu);
        addGestureRecognizer(*title, std::make_shared<PanGestureRecognizer>(std::weak_ptr<Responder>(),
                                                                            action("dragEmbeddedTab:", &QMSConnectionPaneConsoles::dragEmbeddedTab)));
        auto hover = std::make_shared<QMSEmbeddedTabHoverBackground>(Rect{w - 24, 4, 20, 20});
        hover->setAlphaValue(0);
        hover->setWantsLayer(true);
        auto close = std::make_shared<QMSEmbeddedTabCloseButton>(Rect{w - 24, 4, 20, 20});
        close->setImage(QMSBundledSymbolIcon("xmark", kImageNameStopProgressTemplate));
        close->setImagePosition(ImagePosition::ImageOnly);
        close->setBordered(false);
        close->setImageScaling(ImageScaling::ProportionallyDown);
        close->setContentTintColor(isSelected ? Color::secondaryLabelColor() : Color::tertiaryLabelColor());
        close->setToolTip(QMSLocalizedString("Close"));
        close->setAccessibilityLabel(foundation::QMSFormat(QMSLocalizedString("Close %@"), items[i]->label()));
        close->setTag(long(i));
        close->setAction(action("closeEmbeddedConsoleTab:", &QMSConnectionPaneConsoles::closeEmbeddedConsoleTab));
        close->setMenu(menu);
        close->setHoverBackground(hover);
        background->addSubview(title);
        background->addSubview(hover);
        background->addSubview(close);
        strip->addSubview(background);
        if (isSelected) selectedFrame = background->frame();
        x += w;
    }
    if (p->embeddedConsolePreviousButton) p->embeddedConsolePreviousButton->setEnabled(selected >= 1);
    if (p->embeddedConsoleNextButton) p->embeddedConsoleNextButton->setEnabled(selected >= 0 && size_t(selected) + 1 < items.size());
    if (selected >= 0 && selectedFrame.width() > 0) {
        std::weak_ptr<TabViewItem> item = items[size_t(selected)];
        // By the time this runs the selection or the order may have changed, so index and item
        // must both still match: the index alone could now belong to another tab, and the same
        // item could have moved away from selectedFrame.
        foundation::DispatchQueue::main().async([weakSelf, item, selected, selectedFrame] {
            auto self = weakSelf.lock();
            auto p = self ? self->pane() : nullptr;
            if (!p || !p->embeddedConsoleTabs || !p->embeddedConsoleTabStrip) return;
            if (p->embeddedConsoleTabs->indexOfSelectedTabViewItem() != selected || p->embeddedConsoleTabs->selectedTabViewItem() != item.lock())
                return;
            p->embeddedConsoleTabStrip->scrollRectToVisible(selectedFrame);
        });
    }
}

// --- Selecting, closing, moving

void QMSConnectionPaneConsoles::selectEmbeddedConsoleTab(Object *sender) {
    auto p = pane();
    const long tag = tagOf(sender);
    // embeddedConsoleTabCount is 0 while there is no tab view, so this test also guards the access
    // below.
    if (!p || tag < 0 || tag >= embeddedConsoleTabCount()) return;
    p->embeddedConsoleTabs->selectTabViewItemAt(int(tag));
}

void QMSConnectionPaneConsoles::closeEmbeddedConsoleTab(Object *sender) {
    auto p = pane();
    const long tag = tagOf(sender);
    if (!p || tag < 0 || tag >= embeddedConsoleTabCount()) return;
    closeTabObject(p->embeddedConsoleTabs->tabViewItems()[size_t(tag)]->identifierObject());
}

// Closes what a tab holds, not the tab. An SSH console closes itself, and consoleWindowDidFinish
// takes its tab away when the end is announced; another object goes to the pane as an SFTP
// browser. Null is ignored.
void QMSConnectionPaneConsoles::closeTabObject(const std::shared_ptr<Object> &object) {
    if (!object) return;
    if (auto *console = as<QMSSSHConsoleWindow>(object.get()))
        console->closeEmbedded();
    else if (auto p = pane())
        p->closeEmbeddedSFTP(*object);
}

// Moves the selection by the sender's tag without wrapping around: from tab 0 a step of -1 gives
// -1, and from the last of three tabs a step of 1 gives 3; both are refused.
void QMSConnectionPaneConsoles::moveEmbeddedConsoleSelection(Object *sender) {
    auto p = pane();
    if (!p || !p->embeddedConsoleTabs) return;
    const int selected = p->embeddedConsoleTabs->indexOfSelectedTabViewItem();
    if (selected < 0) return;
    const long target = selected + tagOf(sender);
    if (target >= 0 && target < embeddedConsoleTabCount()) p->embeddedConsoleTabs->selectTabViewItemAt(int(target));
}

void QMSConnectionPaneConsoles::showConnectionDetailsFromConsole(Object *) {
    if (auto p = pane()) p->showConnectionDetails(p->selectedConnection);
}

// Rebuilds the strip at once, while the keyboard focus follows in a later block on the main queue,
// and only for an SSH console.
void QMSConnectionPaneConsoles::tabViewDidSelect(TabViewItem &item) {
    refreshEmbeddedConsoleTabStrip();
    auto console = std::dynamic_pointer_cast<QMSSSHConsoleWindow>(item.identifierObject());
    if (!console) return;
    // Of several selections in a row only the last may take the focus: if A gets 5 and B gets 6
    // before the queue runs, A's block sees 6 and stops.
    const unsigned long generation = ++selectionGeneration_;
    std::weak_ptr<QMSConnectionPaneConsoles> weakSelf = weak_from_this();
    std::weak_ptr<TabViewItem> weakItem = std::static_pointer_cast<TabViewItem>(item.shared_from_this());
    std::weak_ptr<QMSSSHConsoleWindow> weakConsole = console;
    foundation::DispatchQueue::main().async([weakSelf, weakItem, weakConsole, generation] {
        auto self = weakSelf.lock();
        auto p = self ? self->pane() : nullptr;
        auto console = weakConsole.lock();
        if (!p || !console || generation != self->selectionGeneration_ || self->embeddedConsolePaneHidden()) return;
        // Selecting an SFTP tab does not raise the generation, so a switch to one in the meantime
        // is caught by comparing the selected item.
        if (p->embeddedConsoleTabs->selectedTabViewItem() != weakItem.lock()) return;
        self->focusEmbeddedConsole(*console);
    });
}

// --- Context menu, closing several, duplicating

std::shared_ptr<Menu> QMSConnectionPaneConsoles::contextMenuForEmbeddedConsoleTab(const TabPointer &tab, int index) {
    // Builds the menu shared by the tab's background, title and close button. The tags of its
    // closing items choose a rule in closeEmbeddedConsoleTabsFromMenu: 0 this tab, 1 the others, 2
    // those to the left, 3 those to the right, 4 all.
    auto menu = std::make_shared<Menu>();
    menu->setAutoenablesItems(false);
    std::weak_ptr<QMSConnectionPaneConsoles> weakSelf = weak_from_this();
    auto add = [&](const char *title, const char *name, void (QMSConnectionPaneConsoles::*method)(Object *), long tag, std::any represented,
                   bool enabled) {
        auto item = menu->addItemWithTitle(QMSLocalizedString(title), weakAction(weakSelf, name, method));
        item->setTag(tag);
        item->setRepresentedObject(std::move(represented));
        item->setEnabled(enabled);
        return item;
    };
    auto object = tab ? tab->identifierObject() : nullptr;
    auto console = std::dynamic_pointer_cast<QMSSSHConsoleWindow>(object);
    constexpr auto closeTabs = &QMSConnectionPaneConsoles::closeEmbeddedConsoleTabsFromMenu;
    if (!console) {
        add(QMS_LOCALIZABLE("Close"), "closeEmbeddedConsoleTabsFromMenu:", closeTabs, 0, tab, true);
        return menu;
    }
    const int count = embeddedConsoleTabCount();
    // The key the console's view answers (QMSConsoleTerminalView): Command-Shift-D, Ctrl+Shift+D here.
    auto duplicate = add(QMS_LOCALIZABLE("Duplicate"), "duplicateConsoleFromMenu:", &QMSConnectionPaneConsoles::duplicateConsoleFromMenu,
                         0, std::shared_ptr<Object>(console), true);
    duplicate->setKeyEquivalent("d");
    duplicate->setKeyEquivalentModifierMask(Modifier::Command | Modifier::Shift);
    menu->addItem(MenuItem::separator());
    add(QMS_LOCALIZABLE("Close Current Console"), "closeEmbeddedConsoleTabsFromMenu:", closeTabs, 0, tab, true);
    add(QMS_LOCALIZABLE("Close Other Consoles"), "closeEmbeddedConsoleTabsFromMenu:", closeTabs, 1, tab, count > 1);
    menu->addItem(MenuItem::separator());
    add(QMS_LOCALIZABLE("Close Consoles to the Left"), "closeEmbeddedConsoleTabsFromMenu:", closeTabs, 2, tab, index >= 1);
    add(QMS_LOCALIZABLE("Close Consoles to the Right"), "closeEmbeddedConsoleTabsFromMenu:", closeTabs, 3, tab, index + 1 < count);
    menu->addItem(MenuItem::separator());
    add(QMS_LOCALIZABLE("Close All Consoles"), "closeEmbeddedConsoleTabsFromMenu:", closeTabs, 4, tab, true);
    return menu;
}

void QMSConnectionPaneConsoles::closeEmbeddedConsoleTabsFromMenu(Object *sender) {
    auto *item = as<MenuItem>(sender);
    auto p = pane();
    if (!item || !p || !p->embeddedConsoleTabs) return;
    const auto *tab = std::any_cast<TabPointer>(&item->representedObject());
    // A copy of the list, since closing tabs changes the tab view's own.
    const auto items = p->embeddedConsoleTabs->tabViewItems();
    // Finds the tab by identity, because its index may have changed since the menu was built; a
    // tab already gone closes nothing.
    auto found = tab ? std::ranges::find(items, *tab) : items.end();
    if (found == items.end()) return;
    const size_t index = size_t(found - items.begin());
    // Collected as owning pointers before the first one closes, so that each object lives until
    // its turn.
    std::vector<std::shared_ptr<Object>> doomed;
    for (size_t i = 0; i < items.size(); ++i) {
        // With four tabs and index 2, tag 1 closes tabs 0, 1 and 3, tag 2 closes 0 and 1, and tag
        // 3 closes 3. A tag outside 0 to 4 closes none.
        const bool close = item->tag() == 0 ? i == index : item->tag() == 1 ? i != index : item->tag() == 2 ? i < index
                           : item->tag() == 3 ? i > index : item->tag() == 4;
        if (close) doomed.push_back(items[i]->identifierObject());
    }
    for (const auto &object : doomed) closeTabObject(object);
}

void QMSConnectionPaneConsoles::duplicateConsoleFromMenu(Object *sender) {
    auto *item = as<MenuItem>(sender);
    // any_cast needs the exact stored type, which is why the menu stores the console as a shared
    // pointer to Object; a pointer to the console class would give null here.
    if (const auto *console = item ? std::any_cast<std::shared_ptr<Object>>(&item->representedObject()) : nullptr) duplicateConsole(*console);
}

// Opens another console like the given one, passing its tab as the one to follow. A remote console
// goes through openConsoleForConnection as not yet authorized, so a protected connection asks
// again. Without a recorded source connection nothing happens.
void QMSConnectionPaneConsoles::duplicateConsole(const std::shared_ptr<Object> &object) {
    auto p = pane();
    auto console = std::dynamic_pointer_cast<QMSSSHConsoleWindow>(object);
    if (!p || !console) return;
    const int index = p->embeddedConsoleTabs ? p->embeddedConsoleTabs->indexOfTabViewItemWithIdentifierObject(console.get()) : -1;
    if (index < 0) {
        // A console with its own window stays the only one: its window comes forward.
        if (p->consoleWindows.contains(object)) p->bringConsoleWindowForward(*console);
        return;
    }
    auto tab = p->embeddedConsoleTabs->tabViewItems()[size_t(index)];
    if (console->isLocalConsole())
        p->openLocalConsoleEmbedded(true, tab);
    else if (auto source = p->consoleSourceConnection(*console))
        openConsoleForConnection(source, true, tab, false);
}

// --- Tab drags

void QMSConnectionPaneConsoles::dragEmbeddedTab(Object *sender) {
    auto *gesture = as<PanGestureRecognizer>(sender);
    auto p = pane();
    // A pan reports many changes. Once a session has begun, draggingEmbeddedTabItem is set and the
    // rest of them are ignored.
    if (!gesture || !p || gesture->state() != GestureRecognizer::State::Changed || p->draggingEmbeddedTabItem) return;
    auto button = std::dynamic_pointer_cast<Button>(gesture->view());
    if (!button || !p->embeddedConsoleTabScrollView) return;
    const Point moved = gesture->translationInView(p->embeddedConsoleTabScrollView.get());
    const long tag = button->tag();
    // A move of 6 and 8 has the length 10 and starts the drag; 6 and 7 gives about 9.2 and still
    // counts as a click.
    if (std::hypot(moved.x, moved.y) < kDragThreshold || tag < 0 || tag >= embeddedConsoleTabCount()) return;
    auto background = button->superview();
    if (!background) return;
    auto snapshot = renderViewToBitmap(*background);
    if (!snapshot) return;
    const Rect bounds = background->bounds();
    auto image = Image::withSize(bounds.size, false, [snapshot = *snapshot, bounds](const Rect &) {
        auto *context = GraphicsContext::current();
        if (!context) return false;
        context->setFillColor(Color::windowBackgroundColor().withAlphaComponent(0.96));
        context->fillRoundedRect({bounds.minX() + 0.5, bounds.minY() + 0.5, bounds.width() - 1, bounds.height() - 1}, 5);
        context->drawBitmap(snapshot, bounds);
        return true;
    });
    PasteboardItem item;
    // The string is a fresh identifier that is not read back here: canReorderEmbeddedTab tests the
    // type, and the tab itself comes from draggingEmbeddedTabItem.
    item.setString(foundation::makeUUID(), QMSEmbeddedTabPasteboardType);
    auto pasteboard = Pasteboard::withUniqueName();
    pasteboard->writeObjects({item});
    // The drag state is set before the session begins, because the dragging callbacks read it.
    // Clearing the flag keeps an earlier drop from counting for this drag.
    p->embeddedTabDragReordered = false;
    p->draggingEmbeddedTabItem = p->embeddedConsoleTabs->tabViewItems()[size_t(tag)];
    p->draggingEmbeddedTabButton = button;
    button->setAlphaValue(0.35);
    auto session = DraggingSession::begin(*background, pasteboard, image, bounds, gesture->currentEvent(),
                                          std::weak_ptr<DraggingSource>(shared_from_this()));
    // No session has begun, so the dimming and the drag state are undone here; an item left set
    // would block later drags at the first test.
    if (!session) {
        button->setAlphaValue(1);
        p->draggingEmbeddedTabItem.reset();
        p->draggingEmbeddedTabButton.reset();
        return;
    }
    // A release outside the strip detaches the tab, so the image must not slide back as if the
    // drag had failed.
    session->setAnimatesToStartingPositionsOnCancelOrFail(false);
    // Paired with popCursor in draggingSessionEnded, hence pushed only once a session exists.
    pushCursor(Cursor::ClosedHand);
}

// Accepts only a drag this pane began: a tab from another pane may carry the pasteboard type, but
// leaves draggingEmbeddedTabItem empty here.
bool QMSConnectionPaneConsoles::canReorderEmbeddedTab(DraggingInfo &info) const {
    auto p = pane();
    return p && p->draggingEmbeddedTabItem && info.pasteboard && info.pasteboard->availableTypeFrom({QMSEmbeddedTabPasteboardType});
}

// Returns a gap, not a tab: 0 lies before the first tab, the count after the last. The drop goes
// before the first tab whose middle is right of the pointer: with tabs 100 wide, x = 120 gives 1
// and x = 170 gives 2.
int QMSConnectionPaneConsoles::embeddedTabInsertionIndex(DraggingInfo &info) const {
    auto p = pane();
    if (!p || !p->embeddedConsoleTabStrip) return 0;
    auto &strip = *p->embeddedConsoleTabStrip;
    const Point location = strip.convertPointFrom(info.draggingLocation, nullptr);
    const auto &groups = strip.subviews();
    for (size_t i = 0; i < groups.size(); ++i)
        if (groups[i]->frame().midX() > location.x) return int(i);
    return embeddedConsoleTabCount();
}

unsigned QMSConnectionPaneConsoles::draggingEntered(DraggingInfo &info) {
    return canReorderEmbeddedTab(info) ? DragOperation::Move : DragOperation::None;
}

unsigned QMSConnectionPaneConsoles::draggingUpdated(DraggingInfo &info) { return draggingEntered(info); }

bool QMSConnectionPaneConsoles::prepareForDragOperation(DraggingInfo &info) { return canReorderEmbeddedTab(info); }

bool QMSConnectionPaneConsoles::performDragOperation(DraggingInfo &info) {
    auto p = pane();
    if (!canReorderEmbeddedTab(info)) return false;
    auto &tabs = *p->embeddedConsoleTabs;
    const auto &items = tabs.tabViewItems();
    auto dragged = p->draggingEmbeddedTabItem;
    auto found = std::ranges::find(items, dragged);
    if (found == items.end()) return false;
    const int current = int(found - items.begin());
    int target = embeddedTabInsertionIndex(info);
    // The gap was counted with the dragged tab still in place, and taking it out shifts the later
    // gaps by one. Tab 0 dropped in gap 2 gets index 1; tab 1 dropped in gap 2 stays where it is.
    if (current < target) --target;
    target = std::clamp(target, 0, int(items.size()) - 1);
    if (target != current) {
        // Taking a tab out can change the selection, so the tab selected before the move is
        // remembered and selected again by its new index.
        auto previouslySelected = tabs.selectedTabViewItem();
        tabs.removeTabViewItem(dragged);
        tabs.insertTabViewItem(dragged, size_t(target));
        auto reselect = previouslySelected ? previouslySelected : dragged;
        const auto &now = tabs.tabViewItems();
        tabs.selectTabViewItemAt(int(std::ranges::find(now, reselect) - now.begin()));
        refreshEmbeddedConsoleTabStrip();
    }
    // Set even when the tab kept its place: a drop inside the strip must not let
    // draggingSessionEnded detach it.
    p->embeddedTabDragReordered = true;
    return true;
}

unsigned QMSConnectionPaneConsoles::sourceOperationMask(DraggingSession &) { return DragOperation::Move; }

void QMSConnectionPaneConsoles::draggingSessionEnded(DraggingSession &, Point screenPoint, unsigned) {
    // Comes before the pane test, because the pushed cursor has to go even if the pane no longer
    // lives.
    popCursor();
    auto p = pane();
    if (!p) return;
    if (auto button = p->draggingEmbeddedTabButton.lock()) button->setAlphaValue(1);
    p->draggingEmbeddedTabButton.reset();
    // The drag state leaves p before the tests below, so each early return leaves the pane ready
    // for the next drag.
    auto item = std::move(p->draggingEmbeddedTabItem);
    p->draggingEmbeddedTabItem.reset();
    const bool reordered = std::exchange(p->embeddedTabDragReordered, false);
    if (reordered || !item || !p->embeddedConsoleTabs || !p->embeddedConsoleTabScrollView) return;
    const auto &items = p->embeddedConsoleTabs->tabViewItems();
    auto found = std::ranges::find(items, item);
    if (found == items.end()) return;
    auto &scroll = *p->embeddedConsoleTabScrollView;
    // Measured on the scroll view, the visible part, because the strip inside it can be far wider
    // than what is shown.
    const Rect stripOnScreen = scroll.convertRectToScreen(scroll.bounds());
    if (!stripOnScreen.contains(screenPoint)) detachEmbeddedTabAtIndex(int(found - items.begin()), screenPoint);
}

// Turns a tab into a window at screenPoint. The tab leaves the tab view first, while object keeps
// its content alive; at the end the strip is rebuilt and the pane is asked to show the details if
// no console tab is left.
void QMSConnectionPaneConsoles::detachEmbeddedTabAtIndex(int index, Point screenPoint) {
    auto p = pane();
    if (!p || index < 0 || index >= embeddedConsoleTabCount()) return;
    auto tab = p->embeddedConsoleTabs->tabViewItems()[size_t(index)];
    auto object = tab->identifierObject();
    p->embeddedConsoleTabs->removeTabViewItem(tab);
    // An empty view takes the place of the content's view, so the tab no longer holds that view
    // when the content detaches.
    tab->setView(View::make({}));
    if (auto *holder = as<QMSPaneSFTPBrowser>(object.get())) {
        holder->browser->detachEmbeddedAtPoint(screenPoint);
        if (holder->browser->window) p->observeDetachedSFTPWindow(*holder->browser->window);
    } else if (auto *console = as<QMSSSHConsoleWindow>(object.get())) {
        // The console changes registry before it detaches: out of the embedded ones, where it can
        // stand under more than one key, and into consoleWindows, where consoleWindowDidFinish and
        // consoleDuplicateRequested look for it next.
        std::erase_if(p->embeddedConsolesByUUID, [&](const auto &entry) { return entry.second == object; });
        p->consoleWindows.insert(object);
        console->detachEmbeddedAtPoint(screenPoint);
    }
    refreshEmbeddedConsoleTabStrip();
    p->showDetailsWhenNoConsoleTabLeft();
}
