// The rows of the section lists: row views with folder tints and guides, the group cells of
// containers and folders, the connection cells with their status icon, badge and buttons, the
// icon inset that lines icons up under the folders' triangles, and badges that follow the
// selection.

#include <algorithm>

#include "connections/QMSConnectionViewController.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/ControlMetrics.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Text.h"
#include "connections/QMSConnectionRowViews.h"
#include "shell/QMSBundledSymbolIcon.h"
#include "shell/QMSFolderColor.h"
#include "shell/QMSPopoverMessages.h"

using namespace appkit;
using foundation::QMSFormat;
using foundation::Value;

namespace {

// The smallest size a group row's title is set in.
constexpr double kLeastGroupTitleSize = 10.5;

// A group row's title: set a size smaller, down to 10.5 points, while its width cannot show it whole
// (a long translation beside the lock and the count of the local ssh configuration's folder).
class QMSGroupTitleField : public TextField {
public:
    // The largest size fitToWidth tries. groupCellFor sets it on every pass, 12.5 for folders and
    // 13 for section rows, because a reused cell may last have held the other kind.
    double fullSize = 13;
    // Layout hands the label its width through here, so each new frame starts the search again
    // from fullSize. A title that shrank in a narrow pane grows back when the pane widens.
    void setFrame(const Rect &frame) override {
        TextField::setFrame(frame);
        fitToWidth();
    }
    void fitToWidth() {
        // The label keeps LabelPadding free on both sides of its text, so the text has the frame's
        // width less twice that. Before the first layout the width is zero and the font stays as
        // it is; the next setFrame does the work.
        const double room = frame().width() - 2 * ControlMetrics::LabelPadding;
        if (room <= 0) return;
        // Sizes run from large to small and the first that fits stays. From 12.5 the steps are
        // 12.5, 12, 11.5, 11 and 10.5; from 13 they end at 11, so the floor matters to smaller
        // starting sizes. If none fits, the last size tried remains and the label's tail
        // truncation shortens the title.
        for (double size : {fullSize, fullSize - 0.5, fullSize - 1, fullSize - 1.5, fullSize - 2}) {
            if (size < kLeastGroupTitleSize) break;
            // The font goes in before the measurement, since lineWidth is asked about font() as it
            // now stands.
            setFont(Font::systemFont(size, FontWeight::Semibold));
            if (TextMetrics::shared().lineWidth(stringValue(), font()) <= room) break;
        }
    }
};

// A reused cell finds its extra subviews again by these tags, so they must differ from each other
// and from the tag of anything else put in the cell.
constexpr long kHelpButtonTag = 94271, kListOptionsTag = 94272, kCountLabelTag = 94273, kLockImageTag = 94275;

// Gives null both when the cell has no view with that tag and when the view is of another class.
// groupCellFor takes null as the sign to build the subview, which is how each cell gets it once
// and keeps it through reuse.
template <class T>
std::shared_ptr<T> tagged(View &cell, long tag) {
    return std::dynamic_pointer_cast<T>(cell.viewWithTag(tag));
}

// The constraint tying view's attribute to the cell's (or the cell's to the view's).
std::shared_ptr<LayoutConstraint> constraintBetween(View &cell, const View &first, LayoutAttribute firstAttribute, const View &second,
                                                    LayoutAttribute secondAttribute) {
    // The match is on the identity of both views and on their order: a constraint written from
    // cell to label is not found by asking from label to cell. Only constraints held by the cell
    // itself are searched.
    for (auto &c : cell.constraints())
        if (c->firstItem().get() == &first && c->firstAttribute() == firstAttribute && c->secondItem().get() == &second &&
            c->secondAttribute() == secondAttribute)
            return c;
    // Callers treat null as nothing to adjust and go on without it.
    return nullptr;
}

// Autoresizing is off and no size is set, so whoever adds the button to a view must also give it
// width, height and position constraints.
std::shared_ptr<Button> iconButton(const std::shared_ptr<Image> &image) {
    auto button = Button::withImage(image);
    button->setBordered(false);
    button->setImagePosition(ImagePosition::ImageOnly);
    button->setImageScaling(ImageScaling::ProportionallyDown);
    button->setTranslatesAutoresizingMaskIntoConstraints(false);
    return button;
}

// Config values may be held as text or as numbers, so a port kept as the integer 2222 and one kept
// as "2222" read the same. A missing value or one of another kind gives an empty string, which the
// callers take as not set.
std::string textOf(const QMSConnection &item, const char *key) {
    Value v = item.configForKey(key);
    if (v.isString()) return v.stringValue();
    if (v.isInteger()) return std::to_string(v.integerValue());
    // With %g a whole number stored as a real loses its decimals: 22.0 reads "22", not
    // "22.000000".
    if (v.isReal()) return QMSFormat("%g", v.doubleValue());
    return {};
}

// Types other than SOCKS get the forwarding text. connectionCellFor calls this for every row,
// hosts included, because it fills in the pause button's texts even while that button is hidden.
std::string blockedTrafficText(ConnectionType type) {
    return QMSLocalizedString(type == ConnectionTypeSOCKSProxy ? "SOCKS traffic is blocked. Click the icon to resume."
                                                               : "Forwarding traffic is blocked. Click the icon to resume.");
}

// These are the types whose traffic can show as paused in connectionCellFor; for others the runner
// is not asked.
bool isForwardType(ConnectionType type) {
    return type == ConnectionTypeLocalForward || type == ConnectionTypeRemoteForward || type == ConnectionTypeSOCKSProxy;
}

}  // namespace

// Changes the constant of the constraint made with the cell instead of adding a new one, so
// repeated reuse does not pile up constraints that contradict each other. Without a matching
// leading constraint nothing happens.
void QMSSetCellLeadingInset(View &cell, const View &subview, double inset) {
    if (auto c = constraintBetween(cell, subview, LayoutAttribute::Leading, cell, LayoutAttribute::Leading)) c->setConstant(inset);
}

// --- Row views

std::shared_ptr<TableRowView> QMSConnectionViewController::rowViewForItem(OutlineView &outline, const Item &item) {
    // The proxy table shares this delegate but holds other items, so it is sent to its own method
    // before the item is read as a connection.
    if (isManualProxyTable(outline)) return tableViewRowViewForRow(outline, outline.rowForItem(item));
    auto connection = item.as<QMSConnection>();
    // Sections and folders share the container type; QMSIsConnectionFolder tells them apart. Only
    // sections get the group row view, while folders go on to the ordinary row view with the
    // header flag set.
    if (connection && connection->type() == ConnectionTypeContainer && !QMSIsConnectionFolder(connection.get()))
        return std::make_shared<QMSConnectionGroupRowView>();
    auto row = std::make_shared<QMSConnectionRowView>();
    if (!connection) return row;
    if (QMSIsConnectionFolder(connection.get())) {
        row->setFolderHeader(true);
        // Compared by identity: folders nested inside the system folder are folder headers too,
        // but do not get this flag.
        row->setSystemFolderHeader(connection == systemSSHFolder);
        row->setFolderTintColor(QMSFolderColorFromString(connection->storedConfigForKey(ConnectionConfigKey::color)));
        return row;
    }
    // From here the item is no folder. A connection directly in a section has no folder to take a
    // tint or guide from and gets the plain row.
    auto parent = displayParentForListItem(connection);
    if (!parent || !QMSIsConnectionFolder(parent.get())) return row;
    // Members read the colour from their folder, not from themselves, so header and members share
    // one tint.
    row->setFolderTintColor(QMSFolderColorFromString(parent->storedConfigForKey(ConnectionConfigKey::color)));
    if (parent != systemSSHFolder) {
        // First and last are judged in the same list of children that is displayed. Of three
        // members A, B and C, A is first, C is last and B is neither; a sole member is both. A
        // change in the folder's membership or order therefore concerns its neighbours' rows too.
        auto members = visibleListChildrenForItem(parent);
        row->setFolderGuideFolder(parent);
        row->setFolderGuideFirst(!members.empty() && members.front() == connection);
        row->setFolderGuideLast(!members.empty() && members.back() == connection);
    }
    return row;
}

// --- Cells

std::shared_ptr<View> QMSConnectionViewController::viewFor(OutlineView &outline, TableColumn *column, const Item &item) {
    // Proxy items are not connections and would give null below, so their table is answered first.
    if (isManualProxyTable(outline)) return tableViewViewForTableColumn(outline, column, outline.rowForItem(item));
    auto connection = item.as<QMSConnection>();
    if (!connection) return nullptr;
    // This covers folders as well as sections; groupCellFor separates the two itself.
    if (connection->type() == ConnectionTypeContainer) return groupCellFor(outline, connection);
    return connectionCellFor(outline, connection);
}

// Cells are reused between sections, plain folders and the system folder. Subviews are made once,
// and whatever depends on the item is then assigned on every pass, including hidden flags and
// empty strings. A new property set only in a creation block would show what an earlier row left
// behind.
std::shared_ptr<TableCellView> QMSConnectionViewController::groupCellFor(OutlineView &outline, const QMSConnection::Pointer &item) {
    auto cell = std::dynamic_pointer_cast<TableCellView>(outline.makeViewWithIdentifier("GroupCell", this));
    if (!cell) {
        cell = std::make_shared<TableCellView>(Rect{0, 0, outline.bounds().width(), 30});
        cell->setIdentifier("GroupCell");
        auto label = std::make_shared<QMSGroupTitleField>();
        label->setEditable(false);
        label->setSelectable(false);
        label->setBezeled(false);
        label->setBordered(false);
        label->setDrawsBackground(false);
        label->setMaximumNumberOfLines(1);
        label->setLineBreakMode(LineBreakMode::ByTruncatingTail);
        label->setTranslatesAutoresizingMaskIntoConstraints(false);
        cell->addSubview(label);
        cell->setTextField(label);
        // These constants are starting values that are replaced further down on each pass. The
        // trailing constraint is written from cell to label, which makes its gap positive and is
        // the order the later lookup asks for.
        LayoutConstraint::activate({label->leadingAnchor().constraintEqualTo(cell->leadingAnchor(), 4),
                                    cell->trailingAnchor().constraintEqualTo(label->trailingAnchor(), 48),
                                    label->centerYAnchor().constraintEqualTo(cell->centerYAnchor())});
    }
    auto label = cell->textField();
    const bool folder = QMSIsConnectionFolder(item.get());
    // The system test also matches single connections from the ssh configuration, so it is
    // combined with the folder test here.
    const bool system = folder && QMSIsSystemSSHItem(item);
    const bool perSection = containerForOutlineView(outline) != nullptr;
    // A list of its own per section needs less inset, 12, for any row. In a shared outline,
    // folders get 28 and sections 24.
    QMSSetCellLeadingInset(*cell, *label, perSection ? 12 : folder ? 28 : 24);
    // The gap keeps the title clear of what stands at the right. With counts shown, the lock of a
    // system folder ends 44 from the edge and is 24 wide, so it begins at 68 and a gap of 74
    // leaves 6 points. Without counts the lock begins at 28 and 48 is enough.
    if (auto gap = constraintBetween(*cell, *cell, LayoutAttribute::Trailing, *label, LayoutAttribute::Trailing))
        gap->setConstant(system ? (showsItemCounts ? 74 : 48) : folder ? 64 : 48);
    // Direct children are counted, so a nested folder counts as one. The section headers use
    // QMSConnectionLeafCount instead, which counts the connections inside folders.
    const unsigned long count = visibleListChildrenForItem(item).size();
    // A folder has a separate count label, so its title stays bare. A section row carries the
    // number in the title, such as "Name (3)", and drops it when counts are off.
    label->setStringValue(folder || !showsItemCounts ? item->name() : QMSFormat(QMSLocalizedString("%@ (%lu)"), item->name(), count));
    // The count label is kept from screen readers, so for a folder the number is spoken as part of
    // its title, even while counts are hidden.
    label->setAccessibilityLabel(folder ? QMSFormat(QMSLocalizedString("%@ (%lu)"), item->name(), count) : std::string());
    std::string sourceFile = item->storedConfigForKey(ConnectionConfigKey::systemSSHSourceFile).stringValue();
    label->setToolTip(system ? (sourceFile.empty() ? QMSLocalizedString("Read-only SSH config") : sourceFile) : std::string());
    label->setFont(Font::systemFont(folder ? 12.5 : 13, FontWeight::Semibold));
    // Changing the text or font does not change the frame, so setFrame cannot be relied on to
    // refit. The call has to come after the new string and fullSize are in place, as it measures
    // the one and starts from the other.
    if (auto *title = dynamic_cast<QMSGroupTitleField *>(label.get())) {
        title->fullSize = folder ? 12.5 : 13;
        title->fitToWidth();
    }
    const Color titleColor = QMSConnectionGroupTitleColor(&outline);
    label->setTextColor(folder ? titleColor : Color::labelColor());

    // The count has a fixed column 40 points wide, centred 20 from the trailing edge, so it
    // reaches from the edge to 40 points in. The lock's offset of 44 below is built on that width.
    auto countLabel = tagged<TextField>(*cell, kCountLabelTag);
    if (!countLabel) {
        countLabel = TextField::labelWithString("");
        countLabel->setTag(kCountLabelTag);
        countLabel->setAlignment(TextAlignment::Center);
        countLabel->setFont(Font::systemFont(11.5, FontWeight::Medium));
        countLabel->setAccessibilityElement(false);
        countLabel->setTranslatesAutoresizingMaskIntoConstraints(false);
        cell->addSubview(countLabel);
        LayoutConstraint::activate({countLabel->widthAnchor().constraintEqualToConstant(40),
                                    countLabel->centerXAnchor().constraintEqualTo(cell->trailingAnchor(), -20),
                                    countLabel->centerYAnchor().constraintEqualTo(cell->centerYAnchor())});
    }
    countLabel->setStringValue(folder ? QMSFormat("%lu", count) : std::string());
    countLabel->setHidden(!folder || !showsItemCounts);
    countLabel->setTextColor(titleColor);

    auto lock = tagged<ImageView>(*cell, kLockImageTag);
    if (!lock) {
        lock = ImageView::withImage(QMSBundledSymbolIcon("lock", kImageNameLockLockedTemplate));
        lock->setTag(kLockImageTag);
        lock->setImageScaling(ImageScaling::ProportionallyDown);
        lock->setTranslatesAutoresizingMaskIntoConstraints(false);
        cell->addSubview(lock);
        auto trailing = lock->trailingAnchor().constraintEqualTo(cell->trailingAnchor(), -4);
        // The identifier lets later passes find this constraint and move the lock, as the
        // constraint itself is not kept in a member.
        trailing->setIdentifier("QMSSystemSSHLockTrailing");
        LayoutConstraint::activate({lock->widthAnchor().constraintEqualToConstant(24), lock->heightAnchor().constraintEqualToConstant(24),
                                    lock->centerYAnchor().constraintEqualTo(label->centerYAnchor()), trailing});
    }
    // With counts on, the lock moves left of the 40-point count column with 4 points to spare.
    // With counts off it goes to the edge.
    for (auto &c : cell->constraints())
        if (c->identifier() == "QMSSystemSSHLockTrailing") c->setConstant(showsItemCounts ? -44 : -4);
    // Each group cell owns a lock, and hiding it is what makes the cell fit for ordinary folders
    // and sections after reuse.
    lock->setHidden(!system);
    lock->setContentTintColor(Color::secondaryLabelColor());
    lock->setToolTip(QMSLocalizedString("Read-only SSH config"));

    auto help = tagged<Button>(*cell, kHelpButtonTag);
    auto options = tagged<Button>(*cell, kListOptionsTag);
    // The two buttons are made as a pair and only the first is tested. They must go on being
    // created together, because options is used below without a null check of its own.
    if (!help) {
        help = iconButton(QMSBundledSymbolIcon("info.circle", kImageNameInfo));
        help->setTag(kHelpButtonTag);
        help->setBezelStyle(BezelStyle::RegularSquare);
        help->setTarget(sharedAs<Responder>());
        help->setAction(Action("showForwardingHelp:"));
        options = iconButton(QMSBundledSymbolIcon("ellipsis", kImageNameActionTemplate));
        options->setTag(kListOptionsTag);
        options->setTarget(sharedAs<Responder>());
        options->setAction(Action("showHostGroupMenu:"));
        // Both buttons take the same spot, 8 points from the edge. That works while the host type
        // lies outside 1 to 3, so that a row shows at most one of them.
        for (auto &button : {help, options}) {
            cell->addSubview(button);
            LayoutConstraint::activate({button->widthAnchor().constraintEqualToConstant(24), button->heightAnchor().constraintEqualToConstant(24),
                                        button->trailingAnchor().constraintEqualTo(cell->trailingAnchor(), -8),
                                        button->centerYAnchor().constraintEqualTo(cell->centerYAnchor())});
        }
    }
    // Folders get -1, which matches neither button, so help and list options appear on section
    // rows alone. The description is then an empty string.
    const long sectionType = folder ? -1 : QMSListSectionType(item);
    const std::string description = QMSForwardingDescriptionForType(sectionType);
    help->setHidden(sectionType < 1 || sectionType > 3);
    help->setAccessibilityLabel(item->name());
    help->setAccessibilityHelp(description);
    help->setToolTip(QMSFormat("%@\n%@", item->name(), description));
    help->setContentTintColor(titleColor);
    options->setHidden(sectionType != ConnectionTypeHost);
    options->setToolTip(QMSLocalizedString("List Options"));
    options->setAccessibilityLabel(QMSLocalizedString("List Options"));
    options->setContentTintColor(titleColor);
    return cell;
}

// Builds the parts and constraints that are the same for each connection. Badge, row buttons and
// spinner start hidden, and connectionCellFor fills in the rest, also right after creation.
std::shared_ptr<QMSConnectionCellView> QMSConnectionViewController::makeConnectionCell(double width) {
    auto cell = std::make_shared<QMSConnectionCellView>(Rect{0, 0, width, 44});
    // This must be the identifier connectionCellFor asks the outline for, or finished cells would
    // not be found for reuse.
    cell->setIdentifier("MainCell");
    cell->statusLight = ImageView::withImage(nullptr);
    cell->statusLight->setImageScaling(ImageScaling::ProportionallyDown);
    cell->connectionName = TextField::labelWithString("");
    cell->connectionName->setLineBreakMode(LineBreakMode::ByTruncatingTail);
    cell->setTextField(cell->connectionName);
    cell->serverName = TextField::labelWithString("");
    cell->serverName->setFont(Font::systemFont(11.5));
    cell->serverName->setTextColor(Color::secondaryLabelColor());
    cell->serverName->setLineBreakMode(LineBreakMode::ByTruncatingTail);
    auto badge = QMSPopoverButton::make();
    badge->setBezelStyle(BezelStyle::Inline);
    badge->setHidden(true);
    cell->infoPopupButton = badge;
    // Captures by reference, which is fine because it is called only before this method returns.
    // The image may be missing, and then the button is made without one.
    auto rowButton = [&](const char *symbol, const Color &tint) {
        auto image = QMSBundledSymbolIcon(symbol, kImageNameStopProgressTemplate);
        SymbolConfiguration config;
        config.pointSize = 15;
        config.weight = FontWeight::Regular;
        if (image) image = image->withSymbolConfiguration(config);
        auto button = iconButton(image);
        // A click on a row button must not take the keyboard focus away from the list.
        button->setRefusesFirstResponder(true);
        button->setFocusRingType(FocusRingType::None);
        button->setContentTintColor(tint);
        button->setTarget(sharedAs<Responder>());
        button->setHidden(true);
        return button;
    };
    cell->disconnectButton = rowButton("power", Color::sRGB(0.71, 0.14, 0.1, 1));
    cell->disconnectButton->setToolTip(QMSLocalizedString("Disconnect"));
    cell->disconnectButton->setAccessibilityLabel(QMSLocalizedString("Disconnect"));
    cell->disconnectButton->setAction(Action("disconnectConnectionFromRow:"));
    // No tool tip or label here: the text depends on the connection's type, and connectionCellFor
    // sets it on each pass.
    cell->trafficPauseButton = rowButton("nosign", Color::systemOrangeColor());
    cell->trafficPauseButton->setAction(Action("toggleForwardingTrafficPause:"));
    cell->busyIndicator = ProgressIndicator::make();
    cell->busyIndicator->setStyle(ProgressIndicatorStyle::Spinning);
    cell->busyIndicator->setControlSize(ControlSize::Small);
    cell->busyIndicator->setIndeterminate(true);
    cell->busyIndicator->setDisplayedWhenStopped(false);
    cell->busyIndicator->setHidden(true);
    std::vector<std::shared_ptr<View>> parts{cell->statusLight,      cell->connectionName,     cell->serverName,   cell->infoPopupButton,
                                             cell->disconnectButton, cell->trafficPauseButton, cell->busyIndicator};
    View &light = *cell->statusLight, &name = *cell->connectionName, &server = *cell->serverName, &info = *cell->infoPopupButton;
    View &disconnect = *cell->disconnectButton, &pause = *cell->trafficPauseButton, &busy = *cell->busyIndicator;
    // The parts have to be in the cell before the constraints are activated, since a constraint
    // needs a common ancestor of its two views.
    for (auto &part : parts) {
        part->setTranslatesAutoresizingMaskIntoConstraints(false);
        cell->addSubview(part);
    }
    // Three constraints are kept as members so that their constants can be changed after the
    // build; connectionCellFor moves the badge through infoTrailingConstraint.
    cell->connectionNameTopConstraint = name.topAnchor().constraintEqualTo(cell->topAnchor(), 4);
    cell->serverNameBottomConstraint = server.bottomAnchor().constraintEqualTo(cell->bottomAnchor(), -4);
    cell->infoTrailingConstraint = info.trailingAnchor().constraintEqualTo(cell->trailingAnchor(), -12);
    // The row hangs together from the left: both texts follow the light, so an inset of 10 puts
    // them at 10 + 16 + 8 = 34, and changing the inset moves all three. At the right both texts
    // end before the badge, even when it is hidden. The pause button lies over the disconnect
    // button and the spinner over the badge, so each pair shows one at a time.
    LayoutConstraint::activate({
        light.leadingAnchor().constraintEqualTo(cell->leadingAnchor(), 10),
        light.centerYAnchor().constraintEqualTo(cell->centerYAnchor()),
        light.widthAnchor().constraintEqualToConstant(16),
        light.heightAnchor().constraintEqualToConstant(16),
        name.leadingAnchor().constraintEqualTo(server.leadingAnchor()),
        cell->connectionNameTopConstraint,
        name.trailingAnchor().constraintLessThanOrEqualTo(info.leadingAnchor(), -8),
        server.leadingAnchor().constraintEqualTo(light.trailingAnchor(), 8),
        server.topAnchor().constraintEqualTo(name.bottomAnchor(), -1),
        cell->serverNameBottomConstraint,
        server.trailingAnchor().constraintLessThanOrEqualTo(info.leadingAnchor(), -8),
        cell->infoTrailingConstraint,
        info.centerYAnchor().constraintEqualTo(cell->centerYAnchor()),
        info.widthAnchor().constraintEqualToConstant(16),
        info.heightAnchor().constraintEqualToConstant(18),
        disconnect.trailingAnchor().constraintEqualTo(cell->trailingAnchor(), -4),
        disconnect.centerYAnchor().constraintEqualTo(cell->centerYAnchor()),
        disconnect.widthAnchor().constraintEqualToConstant(24),
        disconnect.heightAnchor().constraintEqualToConstant(24),
        pause.trailingAnchor().constraintEqualTo(disconnect.trailingAnchor()),
        pause.centerYAnchor().constraintEqualTo(disconnect.centerYAnchor()),
        pause.widthAnchor().constraintEqualToConstant(24),
        pause.heightAnchor().constraintEqualToConstant(24),
        busy.centerXAnchor().constraintEqualTo(info.centerXAnchor()),
        busy.centerYAnchor().constraintEqualTo(cell->centerYAnchor()),
        busy.widthAnchor().constraintEqualToConstant(16),
        busy.heightAnchor().constraintEqualToConstant(16),
    });
    return cell;
}

// Brings a new or reused cell in line with the item. Later steps read what earlier ones set: the
// spinner looks at whether the badge is hidden, and the badge's position at whether the disconnect
// button is. Keep that order when adding steps.
std::shared_ptr<QMSConnectionCellView> QMSConnectionViewController::connectionCellFor(OutlineView &outline, const QMSConnection::Pointer &item) {
    auto cell = std::dynamic_pointer_cast<QMSConnectionCellView>(outline.makeViewWithIdentifier("MainCell", this));
    if (!cell) cell = makeConnectionCell(outline.bounds().width());
    const ConnectionType type = item->type();
    const ConnectionStatus status = item->status();
    // The status holds a state under the mask together with separate flag bits. The state is
    // compared after masking, while errors, sync failures and updates are tested on the whole
    // value, so a connected row can also carry an error.
    const ConnectionStatus state = status & ConnectionStatusStateMask;
    const bool host = type == ConnectionTypeHost;
    const bool system = QMSIsSystemSSHItem(item);
    auto runner = item->connectionProcess();
    // A host row is never treated as connected, which keeps both row buttons hidden for it.
    const bool connected = !host && state == ConnectionStatusConnected;
    // The runner may be null, so it is tested before being asked. Paused implies connected; the
    // choice between the two row buttons rests on that.
    const bool paused = connected && isForwardType(type) && runner && runner->isForwardingTrafficPaused();

    // 1-2.
    QMSSetCellLeadingInset(*cell, *cell->statusLight, iconLeadingInsetForItem(item, outline));
    cell->connectionName->setFont(Font::systemFont(13));
    cell->connectionName->setTextColor(Color::labelColor());
    cell->serverName->setFont(Font::systemFont(11.5));
    cell->serverName->setTextColor(Color::secondaryLabelColor());
    // 3. The managed marker in the managed-name attributes.
    if (item->isManaged()) {
        // formatAttributes is a member shared by all rows, so the colour must be set before the
        // marker is appended.
        formatAttributes.foregroundColor = colorForManagedStatus(item);
        AttributedString name(item->name());
        name.append(QMSLocalizedString(" MANAGED"), formatAttributes);
        cell->connectionName->setAttributedStringValue(name);
    } else {
        cell->connectionName->setStringValue(item->name());
    }
    // 4. Subtitle.
    std::string subtitle;
    // A host reads as "server:port · user". Port 22, the SSH default, stands in when none is set,
    // and the user part is left off when empty: "web1:22" or "web1:22 · admin".
    if (host) {
        std::string port = textOf(*item, ConnectionConfigKey::sshPort);
        subtitle = QMSFormat("%@:%@", textOf(*item, ConnectionConfigKey::sshServer), port.empty() ? std::string("22") : port);
        std::string user = textOf(*item, ConnectionConfigKey::sshUsername);
        if (!user.empty()) subtitle = QMSFormat("%@ · %@", subtitle, user);
    } else {
        subtitle = item->verboseDescription(false);
    }
    cell->serverName->setStringValue(subtitle);
    // 5. Tool tips.
    std::string sourceTip;
    // Entries read from the ssh configuration say where they come from, in the form "Source:
    // file:line". This text also replaces the icon's tip further down.
    if (system)
        sourceTip = QMSFormat("%@: %@:%@", QMSLocalizedString("Source"), textOf(*item, ConnectionConfigKey::systemSSHSourceFile),
                              textOf(*item, ConnectionConfigKey::systemSSHSourceLine));
    // For other connections the tip repeats the subtitle, which may be cut short in the row. The
    // name's tip is cleared explicitly, since the cell may have shown a system entry before.
    cell->serverName->setToolTip(system ? sourceTip : subtitle);
    cell->connectionName->setToolTip(system ? sourceTip : std::string());
    // 6.
    cell->setShowsSubtitle(showsConnectionSubtitles);
    // 7-9. Status icon.
    auto &light = *cell->statusLight;
    std::string iconTip;
    if (host) {
        auto icon = QMSBundledSymbolIcon("server.rack");
        if (!icon) icon = QMSBundledSymbolIcon("desktopcomputer", kImageNameNetwork);
        light.setImage(icon);
        Value time = item->configForKey(ConnectionConfigKey::hostLastTestTime);
        std::string result = textOf(*item, ConnectionConfigKey::hostLastTestResult);
        Color tint = Color::secondaryLabelColor();
        // A result counts only together with a numeric test time. Without one, or with a result
        // other than "success" or "failure", the icon stays grey and has no tip.
        if (time.isInteger() || time.isReal()) {
            // The fixed pattern and POSIX locale give the same digits and order whatever the
            // user's regional settings are.
            std::string date = foundation::text::formatDate(foundation::Date{time.doubleValue()}, "yyyy-MM-dd HH:mm", "en_US_POSIX", "");
            if (result == "success") {
                tint = Color::systemGreenColor();
                iconTip = QMSFormat(QMSLocalizedString("Last SSH test succeeded: %@"), date);
            } else if (result == "failure") {
                tint = Color::systemRedColor();
                iconTip = QMSFormat(QMSLocalizedString("Last SSH test failed: %@"), date);
            }
        }
        light.setContentTintColor(tint);
    } else {
        // A host shown earlier in this cell leaves its tint behind, which would colour the status
        // image, so it is cleared.
        light.setContentTintColor(std::nullopt);
        // A paused forward is still connected, so it borrows the image of the connecting state to
        // stand apart from one that carries traffic.
        light.setImage(Image::named(QMSConnection::imageForStatus(paused ? ConnectionStatusConnecting : status).name));
        if (paused) iconTip = blockedTrafficText(type);
    }
    if (system) iconTip = sourceTip;
    light.setToolTip(iconTip);
    // A screen reader reads a connection's state from its light (the row's name then says it).
    light.setAccessibilityLabel(host || paused || system ? iconTip : groupStatusTitleForConnection(item));
    // 10. Status badge: errors win over sync failures.
    auto badge = std::static_pointer_cast<QMSPopoverButton>(cell->infoPopupButton);
    if (status & (ConnectionStatusError | ConnectionStatusSyncFailure)) {
        // Title, colour, message and action all follow this one flag. With both bits set, only the
        // error is shown and the sync message stays out of sight.
        const bool error = status & ConnectionStatusError;
        badge->setTitle(error ? "!" : "i");
        badge->setHidden(false);
        badge->setBadgeFillColor(error ? Color::systemRedColor() : Color::system(SystemColor::Blue));
        QMSSetStatusPopupTitleColor(*badge, Color::whiteColor());
        badge->setTarget(sharedAs<Responder>());
        // The action receives just the button, so the connection travels with it.
        badge->setAssociatedObject(item);
        std::string message = item->statusForKey(error ? ConnectionStatusKey::message : ConnectionStatusKey::syncMessage).stringValue();
        badge->setPopoverMessage(QMSFormat(QMSLocalizedString(error ? "Error: %@" : "Warning: %@"), message));
        // Named by what it shows when pressed, not by its "!".
        badge->setAccessibilityLabel(badge->popoverMessage());
        badge->setAction(error ? act("showErrorPopup:", &QMSConnectionViewController::showErrorPopup)
                               : act("showWarningPopup:", &QMSConnectionViewController::showWarningPopup));
    } else {
        badge->setBadgeFillColor(std::nullopt);
        badge->setAccessibilityLabel({});
        badge->setHidden(true);
    }
    // 11.
    const bool busy = (status & ConnectionStatusUpdatingConfig) && badge->isHidden();
    cell->busyIndicator->setHidden(!busy);
    if (busy)
        cell->busyIndicator->startAnimation();
    else
        cell->busyIndicator->stopAnimation();
    // 12. Row buttons; while an editor occupies the detail pane they do nothing, and look so.
    const bool editing = isDetailEditorActive();
    cell->disconnectButton->setHidden(!connected || paused);
    cell->disconnectButton->setEnabled(connected && !editing && !(status & (ConnectionStatusInvalid | ConnectionStatusUpdatingConfig)));
    cell->trafficPauseButton->setHidden(!paused);
    cell->trafficPauseButton->setEnabled(paused && !editing);
    cell->trafficPauseButton->setToolTip(blockedTrafficText(type));
    cell->trafficPauseButton->setAccessibilityLabel(blockedTrafficText(type));
    // The button spans 4 to 28 points from the edge and a badge at -12 would span 12 to 28, on top
    // of it. At -42 the badge ends 14 points before the button. Paused rows use -42 even without a
    // badge, which ends the texts further left.
    cell->infoTrailingConstraint->setConstant(paused || (!cell->disconnectButton->isHidden() && !badge->isHidden()) ? -42 : -12);
    return cell;
}

// The colour depends on the manager alone and is the same for all managed connections; the item is
// not looked at. No manager counts as not registered.
Color QMSConnectionViewController::colorForManagedStatus(const QMSConnection::Pointer &) const {
    return connectionManager && connectionManager->isRegistered() ? Color::controlAccentColor() : Color::secondaryLabelColor();
}

// Works out where the status icon goes so that its middle falls under a folder's disclosure
// triangle. The reference is a folder beside the item, else the folder holding it, else one in the
// hosts list. The result is an inset inside the cell, not an outline coordinate.
double QMSConnectionViewController::iconLeadingInsetForItem(const QMSConnection::Pointer &item, OutlineView &outline) {
    auto parent = displayParentForListItem(item);
    const bool inFolder = parent && QMSIsConnectionFolder(parent.get());
    const double fallback = inFolder ? 19 : 10;
    const int row = outline.rowForItem(item);
    // The item has no row yet, so there is no geometry to measure and the fixed inset is used, 19
    // in a folder and 10 outside.
    if (row < 0) return fallback;
    auto columnLeft = [](OutlineView &list) { return list.numberOfColumns() > 0 ? list.rectOfColumn(0).minX() : 0.0; };
    // The folder whose triangle the icons line up under, the list it is drawn in, and an offset.
    QMSConnection::Pointer reference;
    OutlineView *referenceList = &outline;
    double offset = 0;
    // The first folder among the item's siblings is enough, as siblings stand at the same level.
    if (parent)
        for (auto &sibling : visibleListChildrenForItem(parent))
            if (QMSIsConnectionFolder(sibling.get())) {
                reference = sibling;
                break;
            }
    // Members line up one step, 16 points, to the right of their own folder's triangle.
    if (!reference && inFolder) {
        reference = parent;
        offset = 16;
    }
    // A section list without folders borrows the triangle of a folder in the hosts list, so icons
    // line up across the separate lists. That folder must have a row there, since the triangle's
    // frame is read from it.
    if (!reference && containerForOutlineView(outline) && groupOutlineViews) {
        auto hosts = groupOutlineViews->find(ConnectionTypeHost);
        auto hostSection = listSectionForType(ConnectionTypeHost);
        if (hosts != groupOutlineViews->end() && hostSection)
            for (auto &candidate : visibleListChildrenForItem(hostSection))
                if (QMSIsConnectionFolder(candidate.get()) && hosts->second->rowForItem(candidate) >= 0) {
                    reference = candidate;
                    referenceList = hosts->second.get();
                    break;
                }
    }
    double x;
    if (!reference) {
        // With no folder anywhere to line up with, the icon starts 28 points from the column's
        // left edge.
        x = columnLeft(outline) + 28;
    } else {
        int referenceRow = referenceList->rowForItem(reference);
        if (referenceRow < 0) return fallback;
        Rect triangle = referenceList->frameOfOutlineCellAtRow(referenceRow);
        // An empty frame means no triangle is drawn or laid out for that row, and measuring from
        // it would put the icon in the wrong place.
        if (triangle.isEmpty()) return fallback;
        // Takes the triangle's middle, carries it from the reference list's column to this one,
        // and steps back 8, half the 16-point icon. A triangle at 4 that is 12 wide has its middle
        // at 10, giving 2 with equal columns, or 18 with the offset of 16.
        x = offset + (triangle.minX() + triangle.width() / 2 + columnLeft(outline) - columnLeft(*referenceList)) - 8;
    }
    // The cell may start to the right because of indentation, so its own left edge is taken off.
    // With x at 18 and the cell at 6 the inset is 12; results under 4 become 4, which keeps the
    // icon off the cell's edge.
    return std::max(4.0, x - outline.frameOfCellAtColumn(0, row).minX());
}

// Rebuilds the attributed title from the button's present plain title. Call it after setTitle, as
// the colour is tied to the text it was given; an empty title is left alone.
void QMSSetStatusPopupTitleColor(Button &button, const Color &color) {
    std::string title = button.title();
    if (title.empty()) return;
    TextAttributes attributes;
    attributes.font = button.hasFont() ? button.font() : Font::boldSystemFont(Font::smallSystemFontSize());
    attributes.foregroundColor = color;
    button.setAttributedTitle(AttributedString(title, attributes));
}

// Goes through all rows and not just the selected ones, because rows that lost the selection need
// their badge colour back too.
void QMSConnectionViewController::selectionDidChange(OutlineView &outline) {
    if (isManualProxyTable(outline)) return;
    auto selected = outline.selectedRowIndexes();
    for (int row = 0; row < outline.numberOfRows(); ++row) {
        auto connection = outline.itemAtRow(row).as<QMSConnection>();
        if (!connection || connection->type() == ConnectionTypeContainer) continue;
        // Only cells that exist: none is made for this.
        auto cell = std::dynamic_pointer_cast<QMSConnectionCellView>(outline.viewAtColumn(0, row, false));
        // A hidden badge keeps its old title, so it is passed over.
        if (!cell || !cell->infoPopupButton || cell->infoPopupButton->isHidden()) continue;
        // Selection is asked first, then the error flag, in the same order of weight as when the
        // badge was built: error before sync failure.
        Color color = selected.count(row)                            ? Color::whiteColor()
                      : (connection->status() & ConnectionStatusError) ? Color::system(SystemColor::Red)
                                                                       : Color::system(SystemColor::Blue);
        QMSSetStatusPopupTitleColor(*cell->infoPopupButton, color);
    }
}
