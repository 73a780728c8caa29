// The tag-group pane of the detail area: a title, a line of explanation and a scrolling column of
// tag groups, each a header (name, member count, "Connect All", "Disconnect All") over one row
// per member (name with status light, Connect/Disconnect, status text). The rows' buttons and
// status texts line up under the header's two buttons. Between builds the registries keep the
// status-dependent views current.

#include <algorithm>
#include <cmath>

#include "connections/QMSConnectionViewController.h"
#include "connections/QMSConnectionRowViews.h"
#include "connections/QMSHostEditorViews.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/foundation/Format.h"

using namespace appkit;

namespace {

// kInset is also the gap between the two header buttons, and the width of their stack is computed
// from it.
constexpr double kGroupHeaderHeight = 40, kRowHeight = 36, kInset = 12, kSectionSpacing = 16;
// updateGroupStatusViews tells the header buttons apart by these tags; any tag other than
// kConnectAllTag is handled as disconnecting.
constexpr long kConnectAllTag = 1, kDisconnectAllTag = 2;

// The seven texts a row's status label can show; column B fits the widest.
constexpr const char *kGroupStatusTexts[] = {"Connected",        "Connecting...",    "Authentication Failed", "Waiting to Retry",
                                             "Connection Error", "Disconnected",     "Unavailable"};

// Rounding up keeps a fraction of a point from cutting the text off: 47.2 becomes 48.
double roundedUpWidth(const std::string &text, const Font &font) { return std::ceil(TextMetrics::shared().lineWidth(text, font)); }

// Target, action and represented object are left to the caller. Translating the autoresizing mask
// is switched off because its implied constraints would conflict with the explicit ones.
std::shared_ptr<QMSGroupButton> makeGroupButton(const std::string &title) {
    auto button = std::make_shared<QMSGroupButton>(Rect{});
    button->setTranslatesAutoresizingMaskIntoConstraints(false);
    button->setTitle(title);
    button->setBezelStyle(BezelStyle::Inline);
    button->setControlSize(ControlSize::Small);
    return button;
}

std::shared_ptr<StackView> makeStack(UserInterfaceLayoutOrientation orientation, LayoutAttribute alignment, double spacing) {
    auto stack = std::make_shared<StackView>(Rect{});
    stack->setTranslatesAutoresizingMaskIntoConstraints(false);
    stack->setOrientation(orientation);
    stack->setAlignment(alignment);
    stack->setSpacing(spacing);
    return stack;
}

std::shared_ptr<Image> statusLight(const QMSConnection::Pointer &connection) {
    return Image::named(QMSConnection::imageForStatus(connection->status()).name);
}

}  // namespace

// Green stands for connecting and red for disconnecting, with lighter tones on a dark background.
// The view serves only to find out the appearance. The result is a fixed colour, so it has to be
// asked for again after the appearance changes.
Color QMSConnectionActionTextColor(const View *view, bool connect) {
    if (QMSUsesDarkAppearance(view)) return connect ? Color::sRGB(0.4, 0.86, 0.58) : Color::sRGB(1.0, 0.43, 0.39);
    return connect ? Color::sRGB(0.1, 0.42, 0.23) : Color::sRGB(0.67, 0.12, 0.10);
}

// Rebuilds the whole pane and does nothing outside group mode, while a detail editor is active or
// without a container. Later changes of status do not need this; updateGroupStatusViews handles
// them on the existing views.
void QMSConnectionViewController::showConnectionGroups() {
    if (!groupMode_ || isDetailEditorActive() || !detailContainer) return;
    clearDetailContainer();
    addDetailSeparator();
    // Must come before the sections are built, because groupSectionForTag fills the registries
    // again. Entries left from the last build would keep updates going to views no longer shown.
    clearGroupRegistries();

    auto title = TextField::labelWithString(QMSLocalizedString("Connection Groups"));
    title->setTranslatesAutoresizingMaskIntoConstraints(false);
    title->setFont(Font::systemFont(20, FontWeight::Semibold));
    title->setAccessibilityRole("AXHeading");
    auto subtitle = TextField::wrappingLabelWithString(QMSLocalizedString("Manage tagged connections together."));
    subtitle->setTranslatesAutoresizingMaskIntoConstraints(false);
    subtitle->setFont(Font::systemFont(12));
    subtitle->setTextColor(Color::secondaryLabelColor());

    auto scroll = ScrollView::make();
    scroll->setTranslatesAutoresizingMaskIntoConstraints(false);
    scroll->setBorderType(BorderType::NoBorder);
    scroll->setDrawsBackground(false);
    scroll->setHasVerticalScroller(true);
    scroll->setHasHorizontalScroller(false);
    scroll->setAutohidesScrollers(true);
    scroll->setScrollerStyle(ScrollerStyle::Overlay);
    scroll->contentView()->setDrawsBackground(false);
    // The thin scroller clears its own area before drawing the knob: on a layer of its own that
    // leaves the rows under it drawn.
    auto scroller = std::make_shared<QMSThinScroller>(Rect{0, 0, Scroller::scrollerWidth(), 100});
    scroller->setWantsLayer(true);
    scroller->layer().setBackgroundColor(Color::clear());
    scroller->layer().setOpaque(false);
    scroll->setVerticalScroller(scroller);
    // The document is as wide as the clip view and takes its height from the stack. Nothing ties
    // its bottom to the clip view, so a long list grows past it and scrolls vertically only.
    auto document = std::make_shared<QMSHostEditorDocumentView>(Rect{});
    document->setTranslatesAutoresizingMaskIntoConstraints(false);
    scroll->setDocumentView(document);
    auto stack = makeStack(UserInterfaceLayoutOrientation::Vertical, LayoutAttribute::Leading, kSectionSpacing);
    document->addSubview(stack);

    std::vector<std::shared_ptr<LayoutConstraint>> constraints;
    // A vertical stack with leading alignment does not stretch its views, so each one is tied to
    // the stack's width explicitly.
    auto arrange = [&](const std::shared_ptr<View> &view) {
        stack->addArrangedSubview(view);
        constraints.push_back(view->widthAnchor().constraintEqualTo(stack->widthAnchor()));
    };
    auto groups = connectionTagGroups();
    for (auto &group : groups) arrange(groupSectionForTag(group.name, group.members));
    // With no groups, a centred message takes the place of the sections, arranged at full width in
    // the same way.
    if (groups.empty()) {
        auto empty = TextField::wrappingLabelWithString(QMSLocalizedString("No connections are available for grouping."));
        empty->setTranslatesAutoresizingMaskIntoConstraints(false);
        empty->setTextColor(Color::secondaryLabelColor());
        empty->setAlignment(TextAlignment::Center);
        arrange(empty);
    }

    // The views have to be in detailContainer before the constraints are activated: a constraint
    // between views without a common ancestor raises an exception.
    for (auto &view : std::vector<std::shared_ptr<View>>{title, subtitle, scroll}) detailContainer->addSubview(view);
    auto clip = scroll->contentView();
    auto &c = detailContainer;
    constraints.insert(constraints.end(), {
        title->leadingAnchor().constraintEqualTo(c->leadingAnchor(), 20),
        title->topAnchor().constraintEqualTo(c->topAnchor(), 24),
        title->trailingAnchor().constraintLessThanOrEqualTo(c->trailingAnchor(), -20),
        subtitle->leadingAnchor().constraintEqualTo(title->leadingAnchor()),
        subtitle->topAnchor().constraintEqualTo(title->bottomAnchor(), 5),
        subtitle->trailingAnchor().constraintLessThanOrEqualTo(c->trailingAnchor(), -20),
        scroll->leadingAnchor().constraintEqualTo(c->leadingAnchor(), 20),
        scroll->trailingAnchor().constraintEqualTo(c->trailingAnchor(), -20),
        scroll->topAnchor().constraintEqualTo(subtitle->bottomAnchor(), 20),
        scroll->bottomAnchor().constraintEqualTo(c->bottomAnchor(), -20),
        document->leadingAnchor().constraintEqualTo(clip->leadingAnchor()),
        document->topAnchor().constraintEqualTo(clip->topAnchor()),
        document->widthAnchor().constraintEqualTo(clip->widthAnchor()),
        stack->leadingAnchor().constraintEqualTo(document->leadingAnchor()),
        stack->trailingAnchor().constraintEqualTo(document->trailingAnchor()),
        stack->topAnchor().constraintEqualTo(document->topAnchor()),
        stack->bottomAnchor().constraintEqualTo(document->bottomAnchor()),
    });
    LayoutConstraint::activate(constraints);

    // The rows were built with "Connect" as a provisional title and without an enabled state. This
    // pass gives the toggles and the header buttons their real title, state and colour.
    updateGroupStatusViews();
    groupPaneVisible = true;
    refreshToolbarConsoleButton();
}

// Builds one group and activates the constraints inside it; the caller only adds the width. The
// member list is stored in the header buttons as it is now, so a change of membership needs a new
// build, not just a status update.
std::shared_ptr<View> QMSConnectionViewController::groupSectionForTag(const std::string &tag,
                                                                      const std::vector<QMSConnection::Pointer> &connections) {
    auto target = sharedAs<Responder>();
    auto section = std::make_shared<View>(Rect{});
    section->setTranslatesAutoresizingMaskIntoConstraints(false);
    auto header = std::make_shared<QMSGroupOverviewHeaderView>(Rect{});
    header->setTranslatesAutoresizingMaskIntoConstraints(false);
    section->addSubview(header);

    // The cast makes the argument match %lu. A tag "web" with three members reads "web (3)".
    auto label = TextField::labelWithString(foundation::QMSFormat("%@ (%lu)", tag, (unsigned long)connections.size()));
    label->setTranslatesAutoresizingMaskIntoConstraints(false);
    label->setFont(Font::systemFont(12, FontWeight::Semibold));
    label->setLineBreakMode(LineBreakMode::ByTruncatingTail);
    header->addSubview(label);

    auto connectAll = makeGroupButton(QMSLocalizedString("Connect All"));
    connectAll->setTag(kConnectAllTag);
    connectAll->setTarget(target);
    connectAll->setAction(act("connectTagGroup:", &QMSConnectionViewController::connectTagGroup));
    // updateGroupStatusViews casts this back to exactly a vector of connection pointers. With
    // another type the cast gives null and the button stays disabled.
    connectAll->setRepresentedObject(connections);
    auto disconnectAll = makeGroupButton(QMSLocalizedString("Disconnect All"));
    disconnectAll->setTag(kDisconnectAllTag);
    disconnectAll->setTarget(target);
    disconnectAll->setAction(act("disconnectTagGroup:", &QMSConnectionViewController::disconnectTagGroup));
    disconnectAll->setRepresentedObject(connections);
    // Registered so that the status pass can enable or disable them without searching the view
    // tree.
    groupActionButtons.push_back(connectAll);
    groupActionButtons.push_back(disconnectAll);
    auto buttons = makeStack(UserInterfaceLayoutOrientation::Horizontal, LayoutAttribute::CenterY, kInset);
    buttons->addArrangedSubview(connectAll);
    buttons->addArrangedSubview(disconnectAll);
    header->addSubview(buttons);

    // Column A holds the rows' Connect/Disconnect buttons under "Connect All", column B their
    // status texts under "Disconnect All".
    const Font smallFont = Font::systemFont(Font::smallSystemFontSize()), statusFont = Font::systemFont(11);
    // Both titles are measured because a toggle switches between them without a new layout. If
    // "Connect" needs 45 + 20 = 65, "Disconnect" 59 + 20 = 79 and "Connect All" 70, the column is
    // 79 wide.
    double columnA = std::max({64.0, roundedUpWidth(QMSLocalizedString("Connect"), smallFont) + 20,
                               roundedUpWidth(QMSLocalizedString("Disconnect"), smallFont) + 20,
                               std::ceil(connectAll->intrinsicContentSize().width)});
    double columnB = std::max(80.0, std::ceil(disconnectAll->intrinsicContentSize().width));
    // Widens the column for the longest localized status, so a change of status does not move
    // anything. A button width of 92 and a longest text of 118 give 118.
    for (const char *text : kGroupStatusTexts) columnB = std::max(columnB, roundedUpWidth(QMSLocalizedString(text), statusFont));

    auto rows = makeStack(UserInterfaceLayoutOrientation::Vertical, LayoutAttribute::Leading, 0);
    section->addSubview(rows);
    // The width of the button stack must equal both columns plus the spacing between them, or the
    // constraints contradict each other: 79 + 118 + 12 = 209. The section gets its height from its
    // content, so three members make 40 + 3 * 36 = 148.
    std::vector<std::shared_ptr<LayoutConstraint>> constraints = {
        header->topAnchor().constraintEqualTo(section->topAnchor()),
        header->leadingAnchor().constraintEqualTo(section->leadingAnchor()),
        header->trailingAnchor().constraintEqualTo(section->trailingAnchor()),
        header->heightAnchor().constraintEqualToConstant(kGroupHeaderHeight),
        label->leadingAnchor().constraintEqualTo(header->leadingAnchor(), kInset),
        label->centerYAnchor().constraintEqualTo(header->centerYAnchor()),
        label->trailingAnchor().constraintLessThanOrEqualTo(buttons->leadingAnchor(), -kInset),
        buttons->trailingAnchor().constraintEqualTo(header->trailingAnchor(), -kInset),
        buttons->centerYAnchor().constraintEqualTo(header->centerYAnchor()),
        buttons->widthAnchor().constraintEqualToConstant(columnA + columnB + kInset),
        connectAll->widthAnchor().constraintEqualToConstant(columnA),
        disconnectAll->widthAnchor().constraintEqualToConstant(columnB),
        rows->topAnchor().constraintEqualTo(header->bottomAnchor()),
        rows->leadingAnchor().constraintEqualTo(section->leadingAnchor()),
        rows->trailingAnchor().constraintEqualTo(section->trailingAnchor()),
        rows->bottomAnchor().constraintEqualTo(section->bottomAnchor()),
    };

    // Each row keeps the connection itself in its buttons, so their actions need no lookup by name
    // or position.
    for (auto &connection : connections) {
        auto row = std::make_shared<View>(Rect{});
        row->setTranslatesAutoresizingMaskIntoConstraints(false);

        std::string name = connection->name();
        auto open = std::make_shared<QMSGroupNavigationButton>(Rect{});
        open->setTranslatesAutoresizingMaskIntoConstraints(false);
        open->setTitle(name);
        open->setTarget(target);
        open->setAction(act("openConnectionFromGroup:", &QMSConnectionViewController::openConnectionFromGroup));
        open->setRepresentedObject(connection);
        open->setBordered(false);
        open->setAlignment(TextAlignment::Left);
        open->setFont(Font::systemFont(12.5));
        open->setImage(statusLight(connection));
        open->setImagePosition(ImagePosition::ImageLeading);
        open->setLineBreakMode(LineBreakMode::ByTruncatingTail);
        // The tooltip shows the full name, since the title is truncated when space runs short.
        open->setToolTip(name);
        // A low resistance lets a long name shrink first, while the toggle and the status keep
        // their fixed column widths.
        open->setContentCompressionResistancePriority(250, LayoutOrientation::Horizontal);

        // Only a starting title; the status pass replaces it when the connection can be
        // disconnected.
        auto toggle = makeGroupButton(QMSLocalizedString("Connect"));
        toggle->setFont(smallFont);
        toggle->setTarget(target);
        toggle->setAction(act("toggleConnectionFromGroup:", &QMSConnectionViewController::toggleConnectionFromGroup));
        toggle->setRepresentedObject(connection);

        // The text is right from the start, and the status pass later refreshes it through the
        // same function.
        auto status = TextField::labelWithString(groupStatusTitleForConnection(connection));
        status->setTranslatesAutoresizingMaskIntoConstraints(false);
        status->setFont(statusFont);
        status->setTextColor(Color::secondaryLabelColor());
        status->setAlignment(TextAlignment::Center);

        auto separator = std::make_shared<Box>(Rect{});
        separator->setTranslatesAutoresizingMaskIntoConstraints(false);
        separator->setBoxType(BoxType::Separator);

        for (auto &view : std::vector<std::shared_ptr<View>>{open, toggle, status, separator}) row->addSubview(view);
        rows->addArrangedSubview(row);
        // Toggle and status are centred under the header buttons and not placed from the row's
        // edge. As they have the same widths as those buttons, the columns line up and the gap
        // between them is again kInset.
        constraints.insert(constraints.end(), {
            row->heightAnchor().constraintEqualToConstant(kRowHeight),
            row->widthAnchor().constraintEqualTo(rows->widthAnchor()),
            open->leadingAnchor().constraintEqualTo(row->leadingAnchor(), kInset),
            open->centerYAnchor().constraintEqualTo(row->centerYAnchor()),
            open->trailingAnchor().constraintEqualTo(toggle->leadingAnchor(), -kInset),
            toggle->widthAnchor().constraintEqualToConstant(columnA),
            toggle->centerXAnchor().constraintEqualTo(connectAll->centerXAnchor()),
            toggle->centerYAnchor().constraintEqualTo(row->centerYAnchor()),
            toggle->trailingAnchor().constraintLessThanOrEqualTo(status->leadingAnchor(), -kInset),
            status->widthAnchor().constraintEqualToConstant(columnB),
            status->centerXAnchor().constraintEqualTo(disconnectAll->centerXAnchor()),
            status->centerYAnchor().constraintEqualTo(row->centerYAnchor()),
            separator->leadingAnchor().constraintEqualTo(row->leadingAnchor(), kInset),
            separator->trailingAnchor().constraintEqualTo(row->trailingAnchor()),
            separator->bottomAnchor().constraintEqualTo(row->bottomAnchor()),
        });

        // Each registry holds a list per identity, so a connection that appears in several groups
        // has all of its rows updated.
        std::string identity = groupIdentityForConnection(connection);
        groupStatusLabelsByUUID[identity].push_back(status);
        groupConnectionButtonsByUUID[identity].push_back(open);
        groupToggleButtonsByUUID[identity].push_back(toggle);
    }
    // Activated only now because the rows refer to the header's buttons: by this point both are
    // inside the section, their common ancestor.
    LayoutConstraint::activate(constraints);
    return section;
}

// Refreshes texts, lights, titles and enabled states in place, without building or removing views.
// It finds them through the registries, so it depends on those matching the pane that is shown.
void QMSConnectionViewController::updateGroupStatusViews() {
    if (!groupMode_) return;
    const Color disabled = Color::disabledControlTextColor();
    for (auto &connection : taggableConnections()) {
        std::string identity = groupIdentityForConnection(connection);
        if (auto labels = groupStatusLabelsByUUID.find(identity); labels != groupStatusLabelsByUUID.end())
            for (auto &label : labels->second) label->setStringValue(groupStatusTitleForConnection(connection));
        if (auto buttons = groupConnectionButtonsByUUID.find(identity); buttons != groupConnectionButtonsByUUID.end())
            for (auto &button : buttons->second) button->setImage(statusLight(connection));
        auto toggles = groupToggleButtonsByUUID.find(identity);
        // A connection without a toggle in the pane has nothing further to update.
        if (toggles == groupToggleButtonsByUUID.end()) continue;
        // Disconnecting takes precedence: if it is possible the button offers it, whether or not
        // connecting is possible too. If neither is, the button reads "Connect" and is disabled.
        const bool disconnect = canBatchDisconnectConnection(connection);
        const bool enabled = disconnect || canBatchConnectConnection(connection);
        for (auto &button : toggles->second) {
            button->setTitle(QMSLocalizedString(disconnect ? "Disconnect" : "Connect"));
            button->setEnabled(enabled);
            // Reads the title just set, so it has to follow setTitle. The connection's name is
            // added because the rows' buttons otherwise sound alike, as in "Disconnect: web-1".
            button->setAccessibilityLabel(foundation::QMSFormat("%@: %@", button->title(), connection->name()));
            // The colour follows the action on offer, hence the negation: a button that
            // disconnects asks for the red tone.
            QMSSetActionButtonTitleColor(*button, enabled ? QMSConnectionActionTextColor(button.get(), !disconnect) : disabled);
        }
    }
    // A header button is enabled as soon as one member can take its action. In a group with one
    // connected and two idle members both buttons can therefore be enabled at once.
    for (auto &button : groupActionButtons) {
        const bool connect = button->tag() == kConnectAllTag;
        const auto *members = std::any_cast<std::vector<QMSConnection::Pointer>>(&button->representedObject());
        bool enabled = false;
        // Without a member list, or with an empty one, the button stays disabled.
        if (members)
            enabled = std::any_of(members->begin(), members->end(), [&](const QMSConnection::Pointer &member) {
                // The same two tests decide the rows' toggles, so a header button and the rows
                // below it agree.
                return connect ? canBatchConnectConnection(member) : canBatchDisconnectConnection(member);
            });
        button->setEnabled(enabled);
        QMSSetActionButtonTitleColor(*button, enabled ? QMSConnectionActionTextColor(button.get(), connect) : disabled);
    }
}
