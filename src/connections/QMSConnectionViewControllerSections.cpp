// The list sections of the connections pane, their heights, expansion and the selection
// restored after a build or a launch.

#include <algorithm>
#include <cmath>

#include "connections/QMSConnectionRowViews.h"
#include "connections/QMSConnectionViewController.h"
#include "model/QMSConnectionContainer.h"
#include "model/QMSLocalization.h"
#include "platform/foundation/Format.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/foundation/UserDefaults.h"
#include "shell/QMSBundledSymbolIcon.h"

using namespace appkit;

namespace {

// The header height is used both for the header's constraint and for sharing out the space among
// the lists, so the two agree. A list is never planned lower than the minimum; the document grows
// beyond the pane instead.
constexpr double kSectionHeaderHeight = 30, kMinimumListHeight = 80;
// The header constraints that change with the item count shown or not.
constexpr const char *kCountGapIdentifier = "sectionCountGap", *kCountWidthIdentifier = "sectionCountWidth",
                     *kActionGapIdentifier = "sectionActionGap";
// Under this key lies one dictionary that maps the strings of
// QMSConnectionGroupExpansionIdentifier to booleans, for sections and folders alike.
constexpr const char *kExpandedStatesKey = "QMSConnectionGroupExpandedStates";

// Returns a copy, so changes count only once the whole dictionary is written back. A missing entry
// or one of another kind reads as empty, which the callers take as no choice made yet.
foundation::Dictionary storedStates() {
    auto value = foundation::UserDefaults::standard().object(kExpandedStatesKey);
    if (!value || !value->isDictionary()) return {};
    return *value->asDictionary();
}

// Returns the constraint it was given, so one can be labelled in the middle of an activate list.
std::shared_ptr<LayoutConstraint> named(std::shared_ptr<LayoutConstraint> constraint, const char *identifier) {
    constraint->setIdentifier(identifier);
    return constraint;
}

}  // namespace

// Can be called again whenever the setting changes: it finds the label by tag and the constraints
// by identifier, and works on a header that is already laid out.
void QMSShowSectionHeaderCount(View &header, bool shown) {
    auto label = header.viewWithTag(QMSConnectionViewController::kSectionCountTag);
    if (!label) return;
    label->setHidden(!shown);
    // Hidden, the count takes no room: the title reaches to just before the action button.
    for (const auto &constraint : header.constraints()) {
        if (constraint->identifier() == kCountGapIdentifier) constraint->setConstant(shown ? -4 : -2);
        if (constraint->identifier() == kActionGapIdentifier) constraint->setConstant(shown ? -8 : 0);
    }
    // A hidden view still takes part in layout, so hiding alone would leave a gap. The zero-width
    // constraint is present all the time: at priority 1 it yields to the number's own width, and
    // as a required one it squeezes the label to nothing. It concerns the label alone, hence the
    // search in the label's constraints.
    for (const auto &constraint : label->constraints())
        if (constraint->identifier() == kCountWidthIdentifier) constraint->setPriority(shown ? 1 : LayoutPriority::Required);
    header.setNeedsLayout();
}

// Tries the sizes from 13 down to 11 and stops at the first that fits; past 11 the title is left
// too wide. Call it after each change of title as well as of width, since a new title does not
// alter the frame.
void QMSFitSectionHeaderTitle(Button &button) {
    const double room = button.frame().width();
    // A button that has not been laid out has no width. The frame observer set up in buildSection
    // calls again once it has.
    if (room <= 0) return;
    const Color color = QMSConnectionGroupTitleColor(&button);
    for (double size : {13.0, 12.0, 11.5, 11.0}) {
        button.setFont(Font::systemFont(size, FontWeight::Semibold));
        // The coloured title is renewed for each size before measuring, so that
        // intrinsicContentSize reflects the font being tried.
        QMSSetActionButtonTitleColor(button, color);
        // Half a point of tolerance absorbs rounding in layout: a title needing 120.4 is accepted
        // in 120.
        if (button.intrinsicContentSize().width <= room + 0.5) break;
    }
    button.setNeedsDisplay(true);
}

// --- Item functions

long QMSListSectionType(const QMSConnection::Pointer &item) {
    // Sources are tried in order of reliability: a folder's stored type, then the type of the
    // first child, then the stored section type of an empty section, and last the section's name.
    // Null gives 0, which is no section type.
    if (!item) return 0;
    if (QMSIsConnectionFolder(item.get())) return long(item->storedConfigForKey(ConnectionConfigKey::folderConnectionType).integerValue());
    auto children = item->children();
    if (!children.empty()) return children.front()->type();
    auto sectionType = item->storedConfigForKey(ConnectionConfigKey::folderSectionType);
    if (sectionType.isNumber()) return long(sectionType.integerValue());
    return QMSConnectionContainerChildTypeFromLegacyName(item->name());
}

// Containers add what they hold and not themselves. Two connections beside a folder of three make
// 5, and an empty folder adds 0. The given list is taken as it is, while nested levels are read
// from children().
unsigned long QMSConnectionLeafCount(const std::vector<QMSConnection::Pointer> &items) {
    unsigned long count = 0;
    for (auto &item : items) {
        if (!item) continue;
        count += item->type() == ConnectionTypeContainer ? QMSConnectionLeafCount(item->children()) : 1;
    }
    return count;
}

// The three values are those for which the group cell shows its help button. Others give an empty
// string, so callers can ask for any type.
std::string QMSForwardingDescriptionForType(long type) {
    switch (type) {
    case 1: return QMSLocalizedString("Connection that binds to a local port and forwards to a remote port through the SSH tunnel.");
    case 2: return QMSLocalizedString("Connection that binds to a remote port and forwards to a local port through the SSH tunnel.");
    case 3:
        return QMSLocalizedString(
            "SOCKS requests travel through the SSH tunnel to the server, which connects to each requested destination.");
    default: return "";
    }
}

// Both directions are drawn on the same 20 by 16 canvas, so the title beside the arrow does not
// shift when a section opens or closes.
std::shared_ptr<Image> QMSConnectionGroupDisclosureImage(bool expanded) {
    auto glyph = expanded ? QMSBundledSymbolIcon("chevron.down", kImageNameTouchBarGoDownTemplate)
                          : QMSBundledSymbolIcon("chevron.right", kImageNameGoRightTemplate);
    if (glyph && glyph->isSymbol()) {
        SymbolConfiguration configuration;
        configuration.pointSize = 14;
        configuration.weight = FontWeight::Bold;
        // The configured glyph replaces the plain one only if there is one; otherwise the plain
        // glyph is scaled below.
        if (auto configured = glyph->withSymbolConfiguration(configuration)) glyph = configured;
    }
    Size size = glyph ? glyph->size() : Size{14, 14};
    // Scales the glyph to fit a 14-point square, keeping its proportions. A glyph of 28 by 14 gets
    // 0.5 and becomes 14 by 7. Taking at least 1 for each side avoids a division by zero for an
    // empty image.
    double scale = std::min(14 / std::max(size.width, 1.0), 14 / std::max(size.height, 1.0));
    double w = size.width * scale, h = size.height * scale;
    // The glyph and measures are captured by value, because drawing happens after this function
    // has returned.
    auto image = Image::withSize({20, 16}, false, [glyph, w, h](const Rect &) {
        auto *ctx = GraphicsContext::current();
        if (!glyph || !ctx) return glyph != nullptr;
        ctx->drawImage(*glyph, {(14 - w) / 2 + 1, (16 - h) / 2, w, h});
        return true;
    });
    // As a template the image supplies only its shape, and the button's content tint gives the
    // colour.
    image->setTemplate(true);
    return image;
}

// Folders are keyed by their ID, as in "folder:abc", and sections by their type number, as in "2";
// the prefix keeps the two from meeting. These strings are stored, so a change in their form would
// lose the remembered states.
std::optional<std::string> QMSConnectionGroupExpansionIdentifier(const QMSConnection::Pointer &item) {
    if (!item || item->type() != ConnectionTypeContainer) return std::nullopt;
    auto folderID = item->storedConfigForKey(ConnectionConfigKey::folderID);
    if (folderID.isString()) return "folder:" + folderID.stringValue();
    long type = QMSListSectionType(item);
    // A section whose type cannot be determined has no key, and its state is then neither saved
    // nor restored.
    if (type < 1) return std::nullopt;
    return std::to_string(type);
}

// Menu items and buttons both carry the connection as their represented object. The pointer form
// of any_cast gives null for an object of another type instead of throwing, so a foreign or
// missing sender comes out as null.
QMSConnection::Pointer QMSRepresentedConnection(const appkit::Object *sender) {
    const std::any *value = nullptr;
    if (auto *item = dynamic_cast<const appkit::MenuItem *>(sender))
        value = &item->representedObject();
    else if (auto *button = dynamic_cast<const appkit::Button *>(sender))
        value = &button->representedObject();
    auto *held = value ? std::any_cast<QMSConnection::Pointer>(value) : nullptr;
    return held ? *held : nullptr;
}

// Recognises three kinds of item: the root folder by its fixed ID, a folder for one file by its ID
// prefix, and a single connection by the stored source file.
bool QMSIsSystemSSHItem(const QMSConnection::Pointer &item) {
    if (!item) return false;
    auto folderID = item->storedConfigForKey(ConnectionConfigKey::folderID);
    if (folderID.isString()) {
        std::string id = folderID.stringValue();
        // rfind with position 0 tests for the prefix alone and does not search the rest of the
        // string.
        if (id == "system-ssh-hosts" || id.rfind("system-ssh-file:", 0) == 0) return true;
    }
    return item->storedConfigForKey("systemSSHSourceFile").isString();
}

// --- Building the sections

std::shared_ptr<Button> QMSConnectionViewController::makeSectionHeaderButton(const std::string &title, long tag) {
    // Starts out drawn as open, matching a scroll view that is not hidden. setIndependentGroup
    // later changes image and accessibility state together.
    auto button = Button::withTitle("", act("toggleIndependentGroup:", &QMSConnectionViewController::toggleIndependentGroup));
    button->setTarget(sharedAs<Responder>());
    button->setBordered(false);
    button->setRefusesFirstResponder(true);
    button->setFocusRingType(FocusRingType::None);
    button->setAlignment(TextAlignment::Left);
    button->setImagePosition(ImagePosition::ImageLeading);
    button->setImage(QMSConnectionGroupDisclosureImage(true));
    button->setAccessibilityExpanded(true);
    button->setImageScaling(ImageScaling::ProportionallyDown);
    button->setContentTintColor(Color::labelColor().withAlphaComponent(0.72));
    button->setFont(Font::systemFont(13, FontWeight::Semibold));
    // The tag carries the section type. toggleIndependentGroup reads it back to find the scroll
    // view, so it must equal the key used in the group maps.
    button->setTag(tag);
    button->setTitle(title);
    QMSSetActionButtonTitleColor(*button, QMSConnectionGroupTitleColor(button.get()));
    button->setToolTip(title);
    return button;
}

// Builds header and scrolling list for a connection section or, with proxyServers set and no
// container, for the proxy section. It also enters the parts in the maps under sectionType, so two
// sections with the same type would overwrite each other's entries.
std::shared_ptr<View> QMSConnectionViewController::buildSection(size_t index, long sectionType, const std::string &title,
                                                               const std::shared_ptr<View> &list, double listHeight, bool proxyServers,
                                                               const QMSConnection::Pointer &container, const Size &viewport) {
    auto section = View::make();
    section->setTranslatesAutoresizingMaskIntoConstraints(false);
    auto header = std::make_shared<QMSConnectionGroupHeaderView>(Rect{0, 0, viewport.width, kSectionHeaderHeight});
    header->setTranslatesAutoresizingMaskIntoConstraints(false);
    // The topmost section has no line above it. The proxy section has one even when it stands
    // alone.
    header->setDrawsTopSeparator(proxyServers || index > 0);
    if (container && !proxyServers) {
        // A right click on the header (or its title) offers what the section's container offers.
        std::weak_ptr<QMSConnectionViewController> weakSelf = sharedAs<QMSConnectionViewController>();
        std::weak_ptr<QMSConnection> weakContainer = container;
        header->contextMenuProvider = [weakSelf, weakContainer]() -> std::shared_ptr<Menu> {
            auto self = weakSelf.lock();
            auto section = weakContainer.lock();
            return self && section ? self->contextMenuForListContainer(section) : nullptr;
        };
    }

    auto headerButton = makeSectionHeaderButton(title, sectionType);
    headerButton->setTranslatesAutoresizingMaskIntoConstraints(false);
    // A long title gives way before the count and the action button do; its size is then reduced
    // by QMSFitSectionHeaderTitle.
    if (!proxyServers) headerButton->setContentCompressionResistancePriority(250, LayoutOrientation::Horizontal);

    // The proxy section has no container to count, so its label starts at 0.
    unsigned long count = proxyServers ? 0 : QMSConnectionLeafCount(visibleListChildrenForItem(container));
    auto countLabel = TextField::labelWithString(std::to_string(count));
    countLabel->setTranslatesAutoresizingMaskIntoConstraints(false);
    countLabel->setTag(kSectionCountTag);
    countLabel->setAlignment(TextAlignment::Right);
    countLabel->setFont(Font::systemFont(12, FontWeight::Medium));
    countLabel->setTextColor(QMSConnectionGroupTitleColor(countLabel.get()));
    // As wide as its number: the title has the rest of the header.
    countLabel->setContentHuggingPriority(750, LayoutOrientation::Horizontal);

    auto actionButtonView = std::make_shared<Button>(Rect{});
    actionButtonView->setTranslatesAutoresizingMaskIntoConstraints(false);
    actionButtonView->setTarget(sharedAs<Responder>());
    actionButtonView->setBordered(false);
    actionButtonView->setRefusesFirstResponder(true);
    actionButtonView->setFocusRingType(FocusRingType::None);
    actionButtonView->setImagePosition(ImagePosition::ImageOnly);
    actionButtonView->setImageScaling(ImageScaling::ProportionallyDown);
    actionButtonView->setTitle("");
    if (proxyServers) {
        actionButtonView->setImage(QMSBundledSymbolIcon("play.fill", kImageNameActionTemplate));
        actionButtonView->setAction(Action("toggleTransparentProxy:"));
        // Kept because the button's look follows the proxy's state;
        // installIndependentConnectionGroupLists refreshes it once the section is built.
        manualProxyToggleButton = actionButtonView;
        auto menu = std::make_shared<Menu>("");
        auto addServer = menu->addItemWithTitle(QMSLocalizedString("Add Proxy Server"), Action("addManualProxyServer:"));
        auto addCategory = menu->addItemWithTitle(QMSLocalizedString("New Category"), Action("addManualProxyCategory:"));
        addServer->setTarget(sharedAs<Responder>());
        addCategory->setTarget(sharedAs<Responder>());
        // The title button covers much of the header, so the menu is set on both and a right click
        // works on either.
        headerButton->setMenu(menu);
        header->setMenu(menu);
    } else if (sectionType == ConnectionTypeHost) {
        actionButtonView->setImage(QMSBundledSymbolIcon("ellipsis", kImageNameActionTemplate));
        actionButtonView->setAction(Action("showHostGroupMenu:"));
        actionButtonView->setToolTip(QMSLocalizedString("List Options"));
        actionButtonView->setAccessibilityLabel(QMSLocalizedString("List Options"));
    } else {
        actionButtonView->setImage(QMSBundledSymbolIcon("info.circle", kImageNameInfo));
        actionButtonView->setAction(Action("showForwardingHelp:"));
        actionButtonView->setToolTip(title + "\n" + QMSForwardingDescriptionForType(sectionType));
        actionButtonView->setAccessibilityLabel(foundation::QMSFormat(QMSLocalizedString("About %@"), title));
    }
    // The proxy button takes no section tint or tag here.
    if (!proxyServers) {
        actionButtonView->setContentTintColor(QMSConnectionGroupTitleColor(actionButtonView.get()));
        actionButtonView->setTag(sectionType);
    }

    auto scroll = QMSConnectionScrollView::make();
    scroll->setTranslatesAutoresizingMaskIntoConstraints(false);
    scroll->configureOverlayScroller();
    scroll->setAutohidesScrollers(true);
    scroll->setDocumentView(list);

    section->addSubview(scroll);
    section->addSubview(header);
    header->addSubview(headerButton);
    header->addSubview(countLabel);
    header->addSubview(actionButtonView);

    // The list's height is a constraint of its own so that a section can be closed by setting it
    // to 0, which leaves just the header.
    auto height = scroll->heightAnchor().constraintEqualToConstant(listHeight);
    // From top to bottom the header and the scroll view fill the section exactly: 30 points of
    // header plus the list's height. A list of 170 makes a section of 200, and a closed one is 30
    // high.
    LayoutConstraint::activate({
        header->leadingAnchor().constraintEqualTo(section->leadingAnchor()),
        header->trailingAnchor().constraintEqualTo(section->trailingAnchor()),
        header->topAnchor().constraintEqualTo(section->topAnchor()),
        header->heightAnchor().constraintEqualToConstant(kSectionHeaderHeight),
        headerButton->leadingAnchor().constraintEqualTo(header->leadingAnchor(), 8),
        named(headerButton->trailingAnchor().constraintEqualTo(countLabel->leadingAnchor(), -4), kCountGapIdentifier),
        named(countLabel->widthAnchor().constraintEqualToConstant(0), kCountWidthIdentifier),
        headerButton->topAnchor().constraintEqualTo(header->topAnchor()),
        headerButton->bottomAnchor().constraintEqualTo(header->bottomAnchor()),
        named(countLabel->trailingAnchor().constraintEqualTo(actionButtonView->leadingAnchor(), -8), kActionGapIdentifier),
        countLabel->centerYAnchor().constraintEqualTo(header->centerYAnchor()),
        actionButtonView->trailingAnchor().constraintEqualTo(header->trailingAnchor(), -4),
        actionButtonView->centerYAnchor().constraintEqualTo(headerButton->centerYAnchor()),
        actionButtonView->widthAnchor().constraintEqualToConstant(24),
        actionButtonView->heightAnchor().constraintEqualToConstant(24),
        scroll->leadingAnchor().constraintEqualTo(section->leadingAnchor()),
        scroll->trailingAnchor().constraintEqualTo(section->trailingAnchor()),
        scroll->topAnchor().constraintEqualTo(header->bottomAnchor()),
        scroll->bottomAnchor().constraintEqualTo(section->bottomAnchor()),
        height,
    });
    // Runs after activation, since it looks for the named constraints in the header and label,
    // where they are found only once active.
    QMSShowSectionHeaderCount(*header, showsItemCounts);
    groupScrollViews[sectionType] = scroll;
    groupScrollHeightConstraints[sectionType] = height;
    groupListSections[sectionType] = section;
    groupHeaderButtons[sectionType] = headerButton;
    // The button announces frame changes only when asked to, and the observer below lives on those
    // announcements.
    headerButton->setPostsFrameChangedNotifications(true);
    std::weak_ptr<Button> weakButton = headerButton;
    // The returned observers are kept in a list that is emptied when the sections are discarded.
    // The closure holds the button weakly, so the observer does not keep an old header alive.
    sectionTitleObservers_.push_back(foundation::NotificationCenter::defaultCenter().addObserver(
        kViewFrameDidChangeNotification, headerButton.get(), [weakButton](const foundation::Notification &) {
            if (auto button = weakButton.lock()) QMSFitSectionHeaderTitle(*button);
        }));
    return section;
}

// Replaces the single outline by one list per section inside a common document view. A filled
// groupOutlineViews means it is done, so to build again, call discardConnectionGroupLists first.
// Without a tree, scroll view or outline it does nothing and can be called again later.
void QMSConnectionViewController::installIndependentConnectionGroupLists() {
    if (groupOutlineViews || !rootContents_ || !scrollView || !outlineView) return;
    std::vector<QMSConnection::Pointer> containers;
    for (auto &child : rootContents_->children())
        if (child->type() == ConnectionTypeContainer) containers.push_back(child);
    // Without containers the layout still holds the Proxy Servers section, and the first
    // container added later rebuilds it with that container's section.

    groupOutlineViews.emplace();
    // Remembers which containers the layout stands for, in order.
    // reloadIndependentConnectionGroupLists compares against this to decide between refreshing and
    // rebuilding.
    builtContainers_.assign(containers.begin(), containers.end());
    groupScrollViews.clear();
    groupScrollHeightConstraints.clear();
    groupListSections.clear();
    groupHeaderButtons.clear();
    sectionTitleObservers_.clear();
    groupSectionByOutlineView.clear();

    Rect content = scrollView->contentView()->bounds();
    // Before the first layout the pane has no size, so 280 by 600 serves until
    // connectionGroupViewportDidResize puts in real values.
    Size viewport{content.width() < 1 ? 280 : content.width(), content.height() < 1 ? 600 : content.height()};
    auto document = View::make({0, 0, viewport.width, viewport.height});
    document->setAutoresizingMask(Autoresizing::WidthSizable);
    auto stack = std::make_shared<StackView>(Rect{});
    stack->setTranslatesAutoresizingMaskIntoConstraints(false);
    stack->setOrientation(UserInterfaceLayoutOrientation::Vertical);
    stack->setAlignment(LayoutAttribute::Leading);
    stack->setDistribution(StackViewDistribution::GravityAreas);
    stack->setSpacing(0);
    document->addSubview(stack);
    LayoutConstraint::activate({
        stack->leadingAnchor().constraintEqualTo(document->leadingAnchor()),
        stack->trailingAnchor().constraintEqualTo(document->trailingAnchor()),
        stack->topAnchor().constraintEqualTo(document->topAnchor()),
        stack->bottomAnchor().constraintLessThanOrEqualTo(document->bottomAnchor()),
    });

    double n = double(containers.size());
    // A first estimate that leaves out the proxy section: 600 points and three sections give (600
    // - 90) / 3 = 170. With no containers this floating-point division gives infinity, but the
    // result is then unused because the loop does not run.
    double listHeight = std::max(std::floor((viewport.height - n * kSectionHeaderHeight) / n), kMinimumListHeight);
    std::vector<std::shared_ptr<View>> sections;
    for (size_t i = 0; i < containers.size(); ++i) {
        auto &container = containers[i];
        long type = QMSListSectionType(container);
        auto outline = QMSConnectionOutlineView::make({0, 0, viewport.width, viewport.height});
        auto column = TableColumn::make("MainCell", viewport.width);
        column->setMinWidth(180);
        column->setMaxWidth(1000);
        outline->addTableColumn(column);
        outline->setOutlineTableColumn(column);
        outline->setColumnAutoresizingStyle(TableViewColumnAutoresizingStyle::None);
        // The first section's list takes over as outlineView, so code that knows just the one
        // outline still has a list on screen.
        if (i == 0) {
            outlineView->removeFromSuperview();
            outlineView = outline;
        }
        // Data source and delegate are passed weakly, as the controller owns the lists and must
        // not be owned by them.
        outline->setDataSource(std::weak_ptr<OutlineViewDataSource>(sharedAs<QMSConnectionViewController>()));
        outline->setDelegate(std::weak_ptr<OutlineViewDelegate>(sharedAs<QMSConnectionViewController>()));
        outline->setTarget(sharedAs<Responder>());
        outline->setAction(Action("tableClicked:"));
        configureListOutlineView(*outline);
        outline->setHasHeaderView(false);
        outline->setHeaderView(nullptr);
        outline->setAutoresizingMask(Autoresizing::WidthSizable);
        outline->setRowHeight(showsConnectionSubtitles ? 40 : 28);
        for (auto &c : outline->tableColumns()) {
            c->setWidth(viewport.width);
            // In a pane narrower than 180 the minimum would hold the column wider than the list,
            // so it is lowered to the pane's width.
            c->setMinWidth(std::min(c->minWidth(), viewport.width));
        }
        auto section = buildSection(i, type, container->name(), outline, listHeight, false, container, viewport);
        outline->setAccessibilityLabel(QMSConnectionSectionTitle(*this, type));  // a screen reader's name for the list
        (*groupOutlineViews)[type] = outline;
        // Ties each list to its container. A reload goes through these pairs and locks the list
        // before use.
        groupSectionByOutlineView.emplace_back(outline, container);
        sections.push_back(section);
        stack->addView(section, StackViewGravity::Top);
        // Needed because the stack aligns its sections at the leading edge and does not stretch
        // them to its width.
        section->widthAnchor().constraintEqualTo(stack->widthAnchor())->setActive(true);
    }

    // Proxy Servers.
    auto table = QMSManualProxyTableView::make({0, 0, viewport.width, viewport.height});
    auto column = TableColumn::make("ManualProxy", viewport.width);
    column->setMinWidth(180);
    table->addTableColumn(column);
    // The proxy list is an outline too, with its categories as parents, so it needs a column to
    // draw the triangles in.
    table->setOutlineTableColumn(column);
    table->setIndentationPerLevel(16);
    table->setColumnAutoresizingStyle(TableViewColumnAutoresizingStyle::Uniform);
    std::weak_ptr<QMSConnectionViewController> weakSelf = sharedAs<QMSConnectionViewController>();
    table->contextMenuProvider = [weakSelf](int row) -> std::shared_ptr<Menu> {
        auto self = weakSelf.lock();
        return self ? self->contextMenuForManualProxyAtRow(row) : nullptr;
    };
    // Set before the data source and delegate are attached, which are shared with the connection
    // lists and tell the proxy table apart through isManualProxyTable.
    manualProxyTable = table;
    manualProxyRootItems.clear();
    manualProxyChildrenByCategoryID.clear();
    table->setTarget(sharedAs<Responder>());
    table->setAction(Action("openManualProxy:"));
    table->setDoubleAction(Action("openManualProxy:"));
    table->setStyle(TableViewStyle::Plain);
    table->setRowHeight(showsConnectionSubtitles ? 40 : 28);
    table->setSelectionHighlightStyle(SelectionHighlightStyle::Regular);
    table->setBackgroundColor(Color::windowBackgroundColor());
    table->setIntercellSpacing({0, 0});
    table->setHasHeaderView(false);
    table->setHeaderView(nullptr);
    table->setAutoresizingMask(Autoresizing::WidthSizable);
    table->setDataSource(std::weak_ptr<OutlineViewDataSource>(sharedAs<QMSConnectionViewController>()));
    table->setDelegate(std::weak_ptr<OutlineViewDelegate>(sharedAs<QMSConnectionViewController>()));
    table->registerForDraggedTypes({kManualProxyDragType});
    // Rows can be moved within the application only; the second argument limits the mask to local
    // drags.
    table->setDraggingSourceOperationMask(DragOperation::Move, true);
    // The index after the last container gives the section its place at the end, and the null
    // container leaves out count and context menu.
    auto proxySection = buildSection(containers.size(), kProxyServersSection, QMSLocalizedString("Proxy Servers"), table,
                                     kMinimumListHeight, true, nullptr, viewport);
    updateManualProxyToggleButton();
    stack->addView(proxySection, StackViewGravity::Top);
    proxySection->widthAnchor().constraintEqualTo(stack->widthAnchor())->setActive(true);
    groupListDocumentView = document;

    // Each section scrolls on its own, so the outer view shows no scroller of its own even when
    // the document is taller than the pane.
    scrollView->setHasVerticalScroller(false);
    scrollView->setDocumentView(document);
    auto clip = scrollView->contentView();
    clip->setPostsFrameChangedNotifications(true);
    // Follows the clip view, whose size is the room the lists share. The observer is a member so
    // that a rebuild can drop it before taking the views down.
    viewportObserver_ = foundation::NotificationCenter::defaultCenter().addObserver(
        kViewFrameDidChangeNotification, static_cast<View *>(clip.get()), [weakSelf](const foundation::Notification &) {
            if (auto self = weakSelf.lock()) self->connectionGroupViewportDidResize();
        });

    // Sizes come first, then rows, and expansion last, because an outline can expand only items it
    // has already loaded.
    connectionGroupViewportDidResize();
    reloadIndependentConnectionGroupLists();
    reloadManualProxySection();
    restoreConnectionOutlineExpansion();
}

// Takes down what the builder entered and resets groupOutlineViews, which lets the builder run
// again. outlineView is left alone, since the builder refuses to work without one.
void QMSConnectionViewController::discardConnectionGroupLists() {
    if (groupOutlineViews) {
        for (auto &[type, outline] : *groupOutlineViews) outline->removeFromSuperview();
    }
    groupOutlineViews.reset();
    groupScrollViews.clear();
    groupScrollHeightConstraints.clear();
    groupListSections.clear();
    groupHeaderButtons.clear();
    sectionTitleObservers_.clear();
    groupSectionByOutlineView.clear();
    groupListDocumentView.reset();
}

// Refreshes titles, counts and rows while the containers are the same, and rebuilds the layout
// when they are not. The builder calls this method itself; by then the remembered containers
// match, so that call takes the refresh path and does not start over.
void QMSConnectionViewController::reloadIndependentConnectionGroupLists() {
    std::vector<QMSConnection::Pointer> containers;
    if (rootContents_)
        for (auto &child : rootContents_->children())
            if (child->type() == ConnectionTypeContainer) containers.push_back(child);
    // Compares in order, so moving a container also causes a rebuild. One that has since been
    // released locks to null and cannot equal a live container.
    const bool sameContainers =
        std::equal(containers.begin(), containers.end(), builtContainers_.begin(), builtContainers_.end(),
                   [](const QMSConnection::Pointer &now, const std::weak_ptr<QMSConnection> &built) { return now == built.lock(); });
    if (groupOutlineViews && !sameContainers) {
        // Dropped first so that no resize reaches the controller while the maps are being emptied.
        viewportObserver_ = {};
        // Holds on to one of the lists while the maps are cleared, so that the builder finds an
        // outlineView to replace.
        if (!groupOutlineViews->empty()) outlineView = groupOutlineViews->begin()->second;
        discardConnectionGroupLists();
        installIndependentConnectionGroupLists();
        return;
    }
    if (!groupOutlineViews) {
        // The sections were never built (no tree at set-up): build them now.
        installIndependentConnectionGroupLists();
        // The builder may still have had nothing to work with; then the single outline remains in
        // use and is reloaded as it is.
        if (!groupOutlineViews && outlineView) outlineView->reloadData();
        return;
    }
    for (auto &[view, container] : groupSectionByOutlineView) {
        long type = QMSListSectionType(container);
        // count is asked first because indexing the map with an unknown type would add an empty
        // entry.
        auto button = groupHeaderButtons.count(type) ? groupHeaderButtons[type] : nullptr;
        if (button) {
            button->setTitle(container->name());
            // The header's frame may stay the same under a longer or shorter name, so the observer
            // would not notice and the title is fitted here.
            QMSFitSectionHeaderTitle(*button);
            Color color = QMSConnectionGroupTitleColor(button.get());
            button->setContentTintColor(color);
            QMSSetActionButtonTitleColor(*button, color);
            if (auto header = button->superview())
                if (auto label = std::dynamic_pointer_cast<TextField>(header->viewWithTag(kSectionCountTag)))
                    label->setStringValue(std::to_string(QMSConnectionLeafCount(visibleListChildrenForItem(container))));
        }
        if (auto outline = view.lock()) outline->reloadData();
    }
    reloadManualProxySection();
}

// Finds the list an item is shown in. Before the sections exist, for null, and for a type without
// a section it falls back to outlineView, so the result may be a list without that item. Callers
// that need a row check rowForItem.
std::shared_ptr<OutlineView> QMSConnectionViewController::outlineViewForConnection(const QMSConnection::Pointer &item) const {
    if (!item || !groupOutlineViews || groupOutlineViews->empty()) return outlineView;
    // Containers and folders by their section's type, connections by their own.
    long type = item->type() == ConnectionTypeContainer ? QMSListSectionType(item) : item->type();
    auto it = groupOutlineViews->find(type);
    return it != groupOutlineViews->end() ? std::shared_ptr<OutlineView>(it->second) : outlineView;
}

// --- Heights and expansion

double QMSConnectionViewController::openListHeight() const {
    // All headers take their height, open or not, and the open lists share the rest equally. With
    // 600 points, four sections and two open, each gets (600 - 120) / 2 = 240. With 400 points and
    // all four open, 70 is raised to the minimum of 80.
    double total = double(groupScrollViews.size());
    double open = 0;
    for (auto &[type, scroll] : groupScrollViews) open += !scroll->isHidden();
    // With all sections closed there is nothing to share, and this also avoids dividing by zero.
    if (open == 0) return 0;
    double height = scrollView ? scrollView->contentView()->bounds().height() : 0;
    return std::max(std::floor((height - kSectionHeaderHeight * total) / open), kMinimumListHeight);
}

// Opens or closes one section on screen without saving the choice; callers save it where they want
// it kept. An unknown type is ignored, so a container without a section does no harm.
void QMSConnectionViewController::setIndependentGroup(long sectionType, bool expanded) {
    auto it = groupScrollViews.find(sectionType);
    if (it == groupScrollViews.end()) return;
    // The hidden flag is the record of a section being closed. Heights, toggling and saving all
    // read it, so it has to change before openListHeight is called.
    it->second->setHidden(!expanded);
    if (auto button = groupHeaderButtons[sectionType]) {
        button->setImage(QMSConnectionGroupDisclosureImage(expanded));
        button->setAccessibilityExpanded(expanded);
    }
    double h = openListHeight();
    // One section opening or closing changes the share of the others, so all heights are set
    // again.
    for (auto &[type, scroll] : groupScrollViews)
        if (auto &constraint = groupScrollHeightConstraints[type]) constraint->setConstant(scroll->isHidden() ? 0 : h);
}

void QMSConnectionViewController::toggleIndependentGroup(Object *sender) {
    auto *view = dynamic_cast<View *>(sender);
    if (!view) return;
    long tag = view->tag();
    auto it = groupScrollViews.find(tag);
    if (it == groupScrollViews.end()) return;
    // The scroll view is hidden while closed, so its present state is also the wish: hidden now
    // means open next.
    bool open = it->second->isHidden();
    if (open && exclusiveGroupExpansion) {
        // The proxy section has no container in the tree, so the loop below would miss it. Its
        // state is not among those saved here.
        if (tag != kProxyServersSection) setIndependentGroup(kProxyServersSection, false);
        for (auto &child : rootContents_ ? rootContents_->children() : std::vector<QMSConnection::Pointer>{}) {
            long type = QMSListSectionType(child);
            if (type == tag) continue;
            // The others are closed before the clicked section opens, and each is saved as closed,
            // so a later launch does not bring back several open sections.
            setIndependentGroup(type, false);
            saveExpansionState(false, child);
        }
    }
    setIndependentGroup(tag, open);
    if (tag != kProxyServersSection) saveExpansionState(open, listSectionForType(tag));
    // Lays the sections out at once, so frames are current for whatever reads them after the
    // click.
    if (groupListDocumentView) groupListDocumentView->layoutSubtreeIfNeeded();
}

// Fits lists and document to the pane. Runs on each frame change of the clip view and once at the
// end of the build.
void QMSConnectionViewController::connectionGroupViewportDidResize() {
    if (groupScrollViews.empty() || !scrollView) return;
    Rect content = scrollView->contentView()->bounds();
    // A pane without size would squeeze the lists to the minimum for nothing; a frame change
    // brings another call.
    if (content.width() <= 0 || content.height() <= 0) return;
    double h = openListHeight();
    double open = 0;
    for (auto &[type, scroll] : groupScrollViews) {
        open += !scroll->isHidden();
        auto &constraint = groupScrollHeightConstraints[type];
        double wanted = scroll->isHidden() ? 0 : h;
        // Differences up to half a point are ignored, so resizing does not trigger layout over and
        // over for rounding.
        if (constraint && std::fabs(constraint->constant() - wanted) > 0.5) constraint->setConstant(wanted);
    }
    if (!groupListDocumentView) return;
    double width = content.width();
    // The document fills the pane and is taller only if the lists need it: in a pane of 400 with
    // four open lists at 80, it is 4 * 80 + 4 * 30 = 440 high.
    double height = std::max(content.height(), open * h + kSectionHeaderHeight * double(groupScrollViews.size()));
    Rect frame = groupListDocumentView->frame();
    if (std::fabs(frame.width() - width) > 0.5 || std::fabs(frame.height() - height) > 0.5)
        groupListDocumentView->setFrame({frame.origin, {width, height}});
}

// Has three answers: open, closed, and nothing stored. Callers compare with false, so an item
// without an entry counts as open.
std::optional<bool> QMSConnectionViewController::storedState(const foundation::Dictionary &states, const QMSConnection::Pointer &item) const {
    auto key = QMSConnectionGroupExpansionIdentifier(item);
    if (!key) return std::nullopt;
    auto value = states.find(*key);
    if (!value || !value->isNumber()) return std::nullopt;
    return value->boolValue();
}

// Applies the stored states to sections and their folders. With exclusive expansion, the first
// section not stored as closed opens and any later one is closed and saved so. Three sections
// without entries end as open, closed, closed.
void QMSConnectionViewController::restoreConnectionOutlineExpansion() {
    if (!rootContents_) return;
    foundation::Dictionary states = storedStates();
    // While this is set, the expand and collapse handlers neither save nor close other sections.
    // Without it, restoring would overwrite the very states it reads.
    restoringExpansionState = true;
    bool exclusiveOpened = false;
    for (auto &child : rootContents_->children()) {
        bool open;
        if (storedState(states, child) == false) {
            open = false;
        } else if (exclusiveGroupExpansion && exclusiveOpened) {
            open = false;
            saveExpansionState(false, child);
        } else {
            open = true;
            if (exclusiveGroupExpansion) exclusiveOpened = true;
        }
        // With separate lists a section opens by showing its scroll view; in the single outline
        // its container is an item to expand.
        if (groupOutlineViews) {
            setIndependentGroup(QMSListSectionType(child), open);
        } else if (outlineView) {
            if (open)
                outlineView->expandItem(child);
            else
                outlineView->collapseItem(child);
        }
        // Folders of a closed section are left for later; their stored states stay as they are.
        if (open) restoreFolderExpansionForSection(child, states);
    }
    restoringExpansionState = false;
}

// Works on the children of one section and calls itself only for system folders, whose children
// may be folders for single files. A folder stored as closed ends its branch, so what lies under
// it is not expanded.
void QMSConnectionViewController::restoreFolderExpansionForSection(const QMSConnection::Pointer &item, const foundation::Dictionary &states) {
    for (auto &child : visibleListChildrenForItem(item)) {
        if (!QMSIsConnectionFolder(child.get())) continue;
        auto outline = outlineViewForConnection(child);
        if (!outline) continue;
        if (storedState(states, child) == false) {
            outline->collapseItem(child);
            continue;
        }
        outline->expandItem(child);
        if (QMSIsSystemSSHItem(child)) restoreFolderExpansionForSection(child, states);
    }
}

// Reads, changes one entry and writes back, so the states of other items survive. Items without a
// key, such as null or a plain connection, are passed over, and callers need not check first.
void QMSConnectionViewController::saveExpansionState(bool expanded, const QMSConnection::Pointer &item) {
    auto key = QMSConnectionGroupExpansionIdentifier(item);
    if (!key) return;
    foundation::Dictionary states = storedStates();
    states.set(*key, foundation::Value(expanded));
    foundation::UserDefaults::standard().set(kExpandedStatesKey, foundation::Value(states));
}

// Records what is on screen now. It starts from the stored dictionary, so folders in closed
// sections keep their last known state.
void QMSConnectionViewController::saveConnectionGroupExpansionStates() {
    if (!outlineView || !rootContents_) return;
    foundation::Dictionary states = storedStates();
    for (auto &child : rootContents_->children()) {
        bool open;
        std::shared_ptr<OutlineView> outline = outlineView;
        if (groupOutlineViews) {
            auto it = groupScrollViews.find(QMSListSectionType(child));
            // A separate list shows only the section's contents, so the outline cannot say whether
            // the section is open; its scroll view can.
            open = it != groupScrollViews.end() && !it->second->isHidden();
            outline = outlineViewForConnection(child);
        } else {
            open = outlineView->isItemExpanded(child);
        }
        if (auto key = QMSConnectionGroupExpansionIdentifier(child)) states.set(*key, foundation::Value(open));
        // In a closed section the folders' state on screen is not taken as the user's choice, so
        // their entries are not touched.
        if (!open) continue;
        for (auto &folder : visibleListChildrenForItem(child)) {
            if (!QMSIsConnectionFolder(folder.get())) continue;
            if (auto key = QMSConnectionGroupExpansionIdentifier(folder))
                states.set(*key, foundation::Value(outline && outline->isItemExpanded(folder)));
        }
    }
    foundation::UserDefaults::standard().set(kExpandedStatesKey, foundation::Value(states));
}

// Restores expansion and then settles the selection, trying in turn the current choice, the
// remembered one and the first connection to be found. Expansion goes first, since the check for a
// row depends on which folders are open.
void QMSConnectionViewController::expandList() {
    restoreConnectionOutlineExpansion();
    // The group pane has a view of its own, so no single connection is selected in this mode.
    if (groupMode_) {
        if (!groupPaneVisible)
            showConnectionGroups();
        else
            updateGroupStatusViews();
        return;
    }
    // A successful selection ends the search; if the proxy is gone, the search goes on with the
    // connections.
    if (selectedManualProxyID && !selectedManualProxyID->empty() && selectManualProxyWithID(*selectedManualProxyID)) return;
    if (selectedConnection) {
        auto outline = outlineViewForConnection(selectedConnection);
        // A selection that still has a row is kept, so a rebuild does not move the user elsewhere.
        if (outline && outline->rowForItem(selectedConnection) >= 0) return;
    }
    auto &defaults = foundation::UserDefaults::standard();
    auto remembered = defaults.object("QMSLastSelectedNavigationItem");
    bool rememberedDictionary = remembered && remembered->isDictionary();
    std::string kind, id;
    if (rememberedDictionary) {
        const auto &item = *remembered->asDictionary();
        // Each field is checked for its type, so a damaged entry leaves the string empty and
        // counts as nothing remembered.
        if (auto k = item.find("kind"); k && k->isString()) kind = k->stringValue();
        if (auto i = item.find("id"); i && i->isString()) id = i->stringValue();
    }
    if (kind == "manualProxy" && selectManualProxyWithID(id)) return;
    // The UUID comes from the remembered item if that was a connection, and otherwise from the
    // separate UUID entry. A remembered proxy that no longer exists therefore still leads to a
    // connection, if one was stored.
    std::string uuid = kind == "connection" ? id : [&] {
        auto v = defaults.object("QMSLastSelectedConnectionUUID");
        return v && v->isString() ? v->stringValue() : std::string();
    }();
    if (!uuid.empty() && rootContents_) {
        if (auto found = rootContents_->findConnectionWithUUID(uuid)) {
            selectConnection(found);
            return;
        }
        // The entries read from the ssh configuration are searched separately, one folder deep:
        // single connections directly, and those of a file's folder through its children.
        if (systemSSHFolder) {
            for (auto &child : systemSSHFolder->children()) {
                std::vector<QMSConnection::Pointer> candidates =
                    QMSIsConnectionFolder(child.get()) ? child->children() : std::vector<QMSConnection::Pointer>{child};
                for (auto &candidate : candidates) {
                    if (candidate->configForKey(ConnectionConfigKey::UUID).stringValue() == uuid) {
                        selectConnection(candidate);
                        return;
                    }
                }
            }
        }
    }
    // The remembered connection may belong to a scan that has not ended. Choosing another now
    // would replace the user's selection, so nothing is chosen and the entry is kept for the next
    // call.
    if (!uuid.empty() && !systemSSHScanCompleted) return;
    // At this point the remembered item is known to be missing, so both entries are cleared and
    // the next launch does not look for it again.
    if (rememberedDictionary) defaults.set("QMSLastSelectedNavigationItem", foundation::Value());
    if (!uuid.empty()) defaults.set("QMSLastSelectedConnectionUUID", foundation::Value());
    if (rootContents_) {
        // Takes the first connection in display order, looking directly in each section and one
        // folder deep. Deeper levels are not searched, so with nothing found the first proxy
        // server is next.
        for (auto &child : rootContents_->children()) {
            for (auto &item : visibleListChildrenForItem(child)) {
                if (item->type() != ConnectionTypeContainer) {
                    selectConnection(item);
                    return;
                }
                for (auto &inner : visibleListChildrenForItem(item)) {
                    if (inner->type() != ConnectionTypeContainer) {
                        selectConnection(inner);
                        return;
                    }
                }
            }
        }
    }
    if (!manualProxies.empty()) selectManualProxyWithID(manualProxies.front().string("id"));
}

void QMSConnectionViewController::checkNeedsEmptyTable() {
    // The list also holds the Proxy Servers section: a proxy server alone is something to list.
    bool hasChildren = (rootContents_ && !rootContents_->children().empty()) || !manualProxies.empty();
    if (emptyView) emptyView->setHidden(hasChildren);
    // With nothing to list, the scroll view is hidden whatever the navigation's state. Otherwise
    // it is hidden only while the navigation is collapsed and not shown as an overlay.
    if (scrollView) scrollView->setHidden(hasChildren ? (navigationCollapsed && !navigationOverlayVisible) : true);
}

// --- Expanding and collapsing list items

namespace {
// Folders have the container type too and are excluded here, so exclusive expansion and the
// restoring of folders start from sections alone.
bool isSectionContainer(const QMSConnection::Pointer &item) {
    return item && item->type() == ConnectionTypeContainer && !QMSIsConnectionFolder(item.get());
}
}  // namespace

// Never refuses; it uses the question to close the other sections and save the new state. During a
// restore it does neither.
bool QMSConnectionViewController::shouldExpandItem(OutlineView &outline, const Item &item) {
    auto connection = item.as<QMSConnection>();
    if (!restoringExpansionState && exclusiveGroupExpansion && isSectionContainer(connection) && rootContents_) {
        for (auto &other : rootContents_->children()) {
            if (other == connection) continue;
            // With separate lists the other section belongs to another outline, so that one is
            // asked whether the item is expanded, not the outline that sent the question.
            auto list = groupOutlineViews ? outlineViewForConnection(other) : outline.sharedAs<OutlineView>();
            if (list && list->isItemExpanded(other)) list->collapseItem(other);
        }
    }
    // For the proxy table the connection is null, and saveExpansionState then does nothing.
    if (!restoringExpansionState) saveExpansionState(true, connection);
    return true;
}

// Also never refuses. If the selected connection sits directly under the item, its row is about to
// vanish, so the selection is dropped and the buttons that act on it are disabled.
bool QMSConnectionViewController::shouldCollapseItem(OutlineView &outline, const Item &item) {
    auto connection = item.as<QMSConnection>();
    if (selectedConnection && connection && outline.parentForItem(selectedConnection).as<QMSConnection>() == connection) {
        outline.deselectAll();
        if (minusButton) minusButton->setEnabled(false);
        if (actionButton) actionButton->setEnabled(false);
    }
    if (!restoringExpansionState) saveExpansionState(false, connection);
    return true;
}

void QMSConnectionViewController::itemDidExpand(OutlineView &outline, const Item &item) {
    // Proxy categories keep their state separately, and their items must not be read as
    // connections.
    if (isManualProxyTable(outline)) return manualProxyCategoryExpanded(item, true);
    auto connection = item.as<QMSConnection>();
    // Expanding folders below would lead back here, so the flag is tested first. Folders need
    // nothing further, as only a section brings its folders along.
    if (restoringExpansionState || !isSectionContainer(connection)) return;
    restoringExpansionState = true;
    // The folders get rows only once their section is open, so their stored states are applied now
    // and not before the expansion.
    restoreFolderExpansionForSection(connection, storedStates());
    restoringExpansionState = false;
}

void QMSConnectionViewController::itemDidCollapse(OutlineView &outline, const Item &item) {
    // Connection items need nothing here, because shouldCollapseItem has already saved their
    // state.
    if (isManualProxyTable(outline)) manualProxyCategoryExpanded(item, false);
}
