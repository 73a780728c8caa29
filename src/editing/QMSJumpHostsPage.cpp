// The Jump Hosts page of the connection editor (also embedded in the inline host editor): the
// switch, the picker of host presets, the list of hops with move and remove buttons, a popover
// with a hop's details, and the drag handle that resizes the list.

#include <algorithm>
#include <cmath>
#include <string_view>

#include "connections/QMSConnectionViewController.h"
#include "editing/QMSConnectionEditors.h"
#include "editing/QMSConnectionWindowController.h"
#include "editing/QMSEditorLayoutViews.h"
#include "editing/QMSJumpHostViews.h"
#include "editing/QMSTypeEditorSupport.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/ControlMetrics.h"
#include "platform/appkit/GridView.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Format.h"
#include "shell/QMSThinScroller.h"
#include "tunnel/QMSLibSSH2Transport.h"

using namespace appkit;
using foundation::Dictionary;
using foundation::Value;

namespace {

// Height counted for each entry when the stack of rows is sized. In the 108 points first visible,
// four rows (104) fit and a fifth (130) makes the list scroll.
constexpr double kRowHeight = 26;
// Limits of the drag handle. The minimum is the height the panel is built with, so dragging can
// enlarge the list and bring it back, but not shrink it further.
constexpr double kPanelMinimumHeight = 112, kPanelMaximumHeight = 320;
constexpr double kStandaloneHeight = 188;

// Strings of value in order, each once.
std::vector<std::string> chainOf(const Value *value) {
    std::vector<std::string> chain;
    // A missing or non-array value gives an empty chain, and elements that are not strings are
    // dropped. Of a repeated UUID the first place counts: A, B, A becomes A, B.
    if (!value || !value->isArray()) return chain;
    for (auto &element : *value->asArray())
        if (element.isString() && std::find(chain.begin(), chain.end(), element.stringValue()) == chain.end())
            chain.push_back(element.stringValue());
    return chain;
}

// The way back from chainOf: the form in which the edit handlers store a chain under
// "jumpHostUUIDs".
foundation::Array arrayOf(const std::vector<std::string> &chain) {
    foundation::Array array;
    for (auto &uuid : chain) array.push_back(Value(uuid));
    return array;
}

// A missing or empty port reads as 22, the standard SSH port. A port stored as something other
// than a string goes through its description, so both forms can be shown.
std::string portText(const Value &port) {
    if (port.isNull()) return "22";
    const std::string text = port.isString() ? port.stringValue() : port.description();
    return text.empty() ? "22" : text;
}

std::string portTextOf(const QMSConnection &host) { return portText(host.storedConfigForKey("sshPort")); }

std::shared_ptr<Image> rowIcon(const char *symbol, const char *fallback) {
    auto image = Image::systemSymbol(symbol);
    return image ? image : Image::named(fallback);
}

// The highlighted hop's row has the accent backdrop.
void paintRow(View &row, const std::string &selectedUUID) {
    // A row carries its hop's UUID as identifier. The test for an empty selection keeps a cleared
    // selection from matching a view whose identifier is empty too.
    row.layer().setBackgroundColor(!selectedUUID.empty() && row.identifier() == selectedUUID
                                       ? std::optional<Color>(Color::controlAccentColor().withAlphaComponent(0.17))
                                       : std::optional<Color>(Color::clear()));
}

}  // namespace

// --- Derived values

static std::vector<QMSConnection::Pointer> hostPresetsOf(const std::weak_ptr<QMSConnectionViewController> &pane) {
    // The pane is held weakly. Once it is gone the list is empty, so no linked preset is found,
    // nothing is inherited, and the hops of a chain read as missing hosts.
    auto p = pane.lock();
    return p ? QMSConnectionEditors::hostProfilesOfPane(*p) : std::vector<QMSConnection::Pointer>();
}

// An empty uuid finds nothing, even if some preset has no UUID of its own. The first match wins,
// and callers must expect a null result for a preset that no longer exists.
static QMSConnection::Pointer presetWithUUID(const std::vector<QMSConnection::Pointer> &presets, const std::string &uuid) {
    for (auto &preset : presets)
        if (!uuid.empty() && preset->connectionConfig().string("UUID") == uuid) return preset;
    return nullptr;
}

// Looked up afresh on every call, so the answer follows the pane's current presets. Null when no
// preset is linked or the linked one cannot be found.
QMSConnection::Pointer QMSConnectionWindowController::linkedJumpHostProfile() const {
    const std::string uuid = config.string("hostProfileUUID");
    return uuid.empty() ? nullptr : presetWithUUID(hostPresetsOf(connectionController), uuid);
}

// True only for an entry that is not itself a host, has a linked preset that still exists, carries
// no override mark, and has neither hops nor a set switch of its own. Hops stored without the mark
// therefore still win over the preset. Callers dereference linkedJumpHostProfile() without a check
// after a true result, so the test for the preset must stay.
bool QMSConnectionWindowController::usesInheritedJumpHostSettings() const {
    if (type == ConnectionTypeHost || config.boolean("jumpHostOverridesPreset") || !linkedJumpHostProfile()) return false;
    return chainOf(config.find("jumpHostUUIDs")).empty() && !config.boolean("jumpHostsEnabled");
}

// The chain the page shows, from the linked preset or from config. The tags on the row buttons are
// positions in this list, and the handlers compute it again to resolve them, so both branches must
// drop repeats in the same way, keeping the first.
std::vector<std::string> QMSConnectionWindowController::selectedJumpHostUUIDs() const {
    if (usesInheritedJumpHostSettings()) {
        auto preset = linkedJumpHostProfile();
        auto uuids = preset->effectiveJumpHostUUIDs();
        std::vector<std::string> chain;
        for (auto &uuid : uuids)
            if (std::find(chain.begin(), chain.end(), uuid) == chain.end()) chain.push_back(uuid);
        return chain;
    }
    return chainOf(config.find("jumpHostUUIDs"));
}

// An inherited chain takes the preset's switch. Otherwise a stored switch decides, and without one
// a chain with hops counts as on: hops with no switch give true, the same hops with a stored 0
// give false.
bool QMSConnectionWindowController::jumpHostsEnabledValue() const {
    if (usesInheritedJumpHostSettings()) return linkedJumpHostProfile()->jumpHostsEnabled();
    if (config.contains("jumpHostsEnabled")) return config.boolean("jumpHostsEnabled");
    return !chainOf(config.find("jumpHostUUIDs")).empty();
}

// --- Building

void QMSConnectionWindowController::installJumpHostsPage() {
    // A second call changes nothing. For the types not listed below no page is made and the
    // controls stay unset, which is why the update and refresh methods test for them first.
    if (jumpHostsTabViewItem) return;
    if (type != ConnectionTypeHost && type != ConnectionTypeLocalForward && type != ConnectionTypeRemoteForward &&
        type != ConnectionTypeSOCKSProxy)
        return;
    auto page = std::make_shared<QMSJumpHostsPageView>(Rect{0, 0, 580, 202});
    // The page keeps this callback and the controller keeps the page through its tab item, so a
    // strong reference here would be a cycle that keeps both alive.
    std::weak_ptr<QMSConnectionWindowController> weakSelf = sharedAs<QMSConnectionWindowController>();
    // Where the title takes or gives up its second line, the page's height follows once the
    // resize that changed the width has ended.
    page->widthDidChange = [weakSelf] {
        auto self = weakSelf.lock();
        // jumpHostCheckboxExtra is the extra height applied last. Comparing with it ends the
        // callback for width changes that leave the title's wrapping as it is, including those
        // that follow from the update itself.
        if (!self || self->jumpHostCheckboxExtraHeight() == self->jumpHostCheckboxExtra) return;
        foundation::DispatchQueue::main().async([weakSelf] {
            if (auto alive = weakSelf.lock()) alive->updateJumpHostsEnabledUI();
        });
    };
    jumpHostsEnabledCheckbox = Button::checkbox(QMSLocalizedString("Connect through the selected hosts in order before reaching the SSH server."),
                                                actionFor("jumpHostsEnabledChanged:", &QMSConnectionWindowController::jumpHostsEnabledChanged));
    jumpHostsEnabledCheckbox->setLineBreakMode(LineBreakMode::ByWordWrapping);
    jumpHostsEnabledCheckbox->setFrame({14, 162, 530, 22});
    // The Add button is at least 90 points wide, as wide as its title needs; the picker has the rest.
    jumpHostAddButton = Button::withTitle(QMSLocalizedString("Add"), actionFor("addJumpHost:", &QMSConnectionWindowController::addJumpHost));
    const double addWidth = std::max(90.0, std::ceil(jumpHostAddButton->intrinsicContentSize().width));
    jumpHostAddButton->setFrame({544 - addWidth, 128, addWidth, 26});
    // Both widths share the span from 14 to 544. With an Add button of 90 points the button runs
    // from 454 to 544 and the picker from 14 to 444, which leaves a gap of 10. A longer translated
    // title takes its width from the picker.
    jumpHostPicker = std::make_shared<QMSAnchoredPopUpButton>(Rect{14, 128, 520 - addWidth, 26}, false);
    jumpHostPicker->setBezelStyle(BezelStyle::Rounded);
    jumpHostPicker->setBordered(true);
    jumpHostPicker->setAccessibilityLabel(QMSLocalizedString("Add Jump Host"));
    jumpHostRowsStack = std::make_shared<QMSJumpHostRowsStackView>(Rect{0, 0, 526, 108});
    jumpHostRowsStack->setOrientation(UserInterfaceLayoutOrientation::Vertical);
    jumpHostRowsStack->setAlignment(LayoutAttribute::Leading);
    jumpHostRowsStack->setDistribution(StackViewDistribution::GravityAreas);
    jumpHostRowsStack->setSpacing(4);
    auto panel = std::make_shared<QMSJumpHostPanelView>(Rect{14, 8, 530, 112});
    // The inset of 2 on each side keeps the list clear of the panel's outline: 530 by 112 outside
    // leaves 526 by 108, the size the stack starts with.
    auto scroll = ScrollView::make({2, 2, 526, 108});
    scroll->setAutoresizingMask(Autoresizing::WidthSizable | Autoresizing::HeightSizable);
    scroll->setBorderType(BorderType::NoBorder);
    scroll->setDrawsBackground(false);
    scroll->setHasVerticalScroller(true);
    scroll->setHasHorizontalScroller(false);
    scroll->setAutohidesScrollers(false);
    scroll->setScrollerStyle(ScrollerStyle::Overlay);
    scroll->setVerticalScroller(std::make_shared<QMSThinScroller>());
    scroll->setDocumentView(jumpHostRowsStack);
    panel->addSubview(scroll);
    jumpHostRowsScrollView = scroll;
    // This is a weak reference. The page, which takes the panel as a subview below, is what keeps
    // it alive, so later uses lock it and check the result.
    jumpHostRowsPanel = panel;
    for (auto &v : std::vector<std::shared_ptr<View>>{jumpHostsEnabledCheckbox, jumpHostPicker, jumpHostAddButton, panel}) page->addSubview(v);

    jumpHostsTabViewItem = std::make_shared<TabViewItem>("jump-hosts");
    jumpHostsTabViewItem->setLabel(QMSLocalizedString("Jump Hosts"));
    jumpHostsTabViewItem->setView(page);
    // Without a tab view, as when only the page is wanted, the item merely holds the page.
    // Otherwise the page becomes the second tab, or the first when there are no tabs yet, since
    // index 1 needs an item before it.
    if (tabView) {
        if (tabView->tabViewItems().empty())
            tabView->insertTabViewItem(jumpHostsTabViewItem, 0);
        else
            tabView->insertTabViewItem(jumpHostsTabViewItem, 1);
    }
    // Comes last because it fills the picker, the stack and the scroll view made above and then
    // applies the switch.
    refreshJumpHostRows();
}

std::shared_ptr<View> QMSConnectionWindowController::jumpHostsEditorViewForConfiguration(const Dictionary &configuration,
                                                                                        const std::shared_ptr<Window> &hostWindow) {
    // Type and config must be in place before the page is installed: installation returns early
    // for an unsuitable type, and its first refresh reads the chain from config.
    type = ConnectionTypeHost;
    config = configuration;
    embeddedHostWindow_ = hostWindow;
    installJumpHostsPage();
    auto page = jumpHostsTabViewItem->view();
    page->setFrameSize({page->frame().width(), kStandaloneHeight});
    jumpHostsEnabledCheckbox->setAutoresizingMask(Autoresizing::WidthSizable);
    jumpHostPicker->setAutoresizingMask(Autoresizing::WidthSizable);
    jumpHostAddButton->setAutoresizingMask(Autoresizing::MinXMargin);
    if (auto panel = jumpHostRowsPanel.lock()) panel->setAutoresizingMask(Autoresizing::WidthSizable);
    jumpHostRowsStack->setAutoresizingMask(Autoresizing::WidthSizable);
    // updateJumpHostsEnabledUI leaves frames alone until it has both this view and the height
    // constraint. The refresh during installation therefore only set visibility here, and the
    // first real layout is the call at the end of this method.
    jumpHostContentView = page;
    jumpHostExpandedHeight = kStandaloneHeight;
    page->setTranslatesAutoresizingMaskIntoConstraints(false);
    jumpHostContentHeightConstraint = page->heightAnchor().constraintEqualToConstant(kStandaloneHeight);
    jumpHostContentHeightConstraint->setActive(true);

    const double width = page->frame().width();
    // The embedded page has no side margins. Everything moves left by the 14 points it was built
    // with, then is stretched to the page's width: at 580 with an Add button of 90, the button
    // starts at 490 and the picker runs from 0 to 480, again 10 apart.
    auto shift = [](View &v) { v.setFrameOrigin({v.frame().minX() - 14, v.frame().minY()}); };
    shift(*jumpHostsEnabledCheckbox);
    shift(*jumpHostPicker);
    shift(*jumpHostAddButton);
    auto panel = jumpHostRowsPanel.lock();
    if (panel) shift(*panel);
    Rect add = jumpHostAddButton->frame();
    jumpHostAddButton->setFrameOrigin({width - add.width(), add.minY()});
    Rect picker = jumpHostPicker->frame();
    jumpHostPicker->setFrame({picker.minX(), picker.minY(), width - add.width() - 10 - picker.minX(), picker.height()});
    if (panel) panel->setFrame({0, panel->frame().minY(), width, panel->frame().height()});
    Rect box = jumpHostsEnabledCheckbox->frame();
    jumpHostsEnabledCheckbox->setFrame({0, box.minY(), width, box.height()});
    // Recorded before the update below, which takes the check box's expanded position and its
    // one-line height from this frame. Once the switch is off, the live frame no longer holds that
    // position.
    jumpHostCheckboxExpandedFrame = jumpHostsEnabledCheckbox->frame();
    updateJumpHostsEnabledUI();
    return page;
}

// --- State

double QMSConnectionWindowController::jumpHostCheckboxExtraHeight() const {
    const double width = jumpHostsEnabledCheckbox->frame().width();
    // The title fits on one line, so nothing is added.
    if (jumpHostsEnabledCheckbox->intrinsicContentSize().width <= width) return 0;
    // The title wraps beside the box, so the box and its gap come off the width. The lower limit
    // of 1 keeps the width positive on a very narrow page.
    const double titleWidth = std::max(width - ControlMetrics::CheckBoxSize - ControlMetrics::CheckBoxGap, 1.0);
    const double wrapped = std::ceil(TextMetrics::shared().wrappedHeight(jumpHostsEnabledCheckbox->title(), jumpHostsEnabledCheckbox->font(), titleWidth));
    // Measured against the remembered one-line height, not the current frame, which may already
    // include an earlier extra. With a wrapped text of 32 points and a frame of 22, the extra is
    // 32 + 4 - 22 = 14 on every call.
    return std::max(0.0, wrapped + 4 - jumpHostCheckboxExpandedFrame.height());
}

// Brings the controls in line with config, which is the authority here: the check box is set from
// it and not read. Handlers must therefore store a changed switch before they call this.
void QMSConnectionWindowController::updateJumpHostsEnabledUI() {
    if (!jumpHostsEnabledCheckbox) return;
    const bool enabled = jumpHostsEnabledValue();
    jumpHostsEnabledCheckbox->setOn(enabled);
    jumpHostPicker->setHidden(!enabled);
    jumpHostAddButton->setHidden(!enabled);
    if (auto panel = jumpHostRowsPanel.lock()) panel->setHidden(!enabled);
    if (auto handle = jumpHostResizeHandle.lock()) handle->setHidden(!enabled);
    // The rows are hidden with the switch off, so a popover pointing at one of them must go as
    // well.
    if (!enabled) closeJumpHostDetails();
    // Without an embedded page the height is not managed here, and showing or hiding the controls
    // is all there is to do.
    if (!jumpHostContentView || !jumpHostContentHeightConstraint) return;
    auto &page = *jumpHostContentView;
    const bool was = page.autoresizesSubviews();
    // The frames below are set by hand while the page changes its height. With autoresizing on,
    // the page would move or stretch its subviews a second time. The former setting is put back
    // afterwards.
    page.setAutoresizesSubviews(false);
    // Where the page is too narrow for the check box's title on one line, the title wraps and
    // the check box grows upwards by its second line, the page with it.
    const Rect now = jumpHostsEnabledCheckbox->frame();
    // The origin is at the bottom. Expanded, the check box sits above the picker and list, at 162
    // as built; collapsed it drops to 8, since nothing is shown below it. The width stays that of
    // the last resize.
    Rect box{now.minX(), enabled ? jumpHostCheckboxExpandedFrame.minY() : 8, now.width(), jumpHostCheckboxExpandedFrame.height()};
    const double extra = jumpHostCheckboxExtra = jumpHostCheckboxExtraHeight();
    box.size.height += extra;
    jumpHostsEnabledCheckbox->setFrame(box);
    // With an extra of 14, an expanded page of 188 becomes 202, and a collapsed host page of 34
    // becomes 48. The extra is added here and never stored in jumpHostExpandedHeight, so it cannot
    // pile up.
    const double height = (enabled ? jumpHostExpandedHeight : (type == ConnectionTypeHost ? 34 : 38)) + extra;
    // The constraint and the frame get the same height, so the page has its new size at once and a
    // later layout pass agrees with it.
    jumpHostContentHeightConstraint->setConstant(height);
    page.setFrameSize({page.frame().width(), height});
    page.setAutoresizesSubviews(was);
    if (groupedEditorScrollView) groupedEditorScrollView->reflectScrolledClipView(groupedEditorScrollView->contentView());
}

// Rebuilds the picker and all rows from the current chain without changing config. Since the row
// buttons carry positions in the chain, each handler that alters the chain has to end here, or old
// tags would point at the wrong hops.
void QMSConnectionWindowController::refreshJumpHostRows() {
    if (!jumpHostPicker || !jumpHostRowsStack) return;
    const auto chain = selectedJumpHostUUIDs();
    // The popover is anchored to a row that is about to be removed, so it is closed first.
    closeJumpHostDetails();
    // The highlight survives a rebuild, for example after a move, but not the removal of its hop.
    if (std::find(chain.begin(), chain.end(), selectedJumpHostUUID) == chain.end()) selectedJumpHostUUID.clear();

    const auto presets = hostPresetsOf(connectionController);
    // A host cannot be its own jump host, and another entry cannot jump through the host it is
    // linked to, so that UUID is kept out of the picker.
    const std::string excluded = config.string(type == ConnectionTypeHost ? "UUID" : "hostProfileUUID");
    jumpHostPicker->removeAllItems();
    // This disabled first item has no represented object, so pressing Add while it is still
    // selected gives addJumpHost no host to add.
    jumpHostPicker->addItemWithTitle(QMSLocalizedString("Choose Host..."))->setEnabled(false);
    for (auto &preset : presets) {
        const std::string uuid = preset->connectionConfig().string("UUID");
        if (preset->type() != ConnectionTypeHost || uuid.empty() || uuid == excluded) continue;
        // Hops already in the chain are not offered again, since a chain holds each host once.
        if (std::find(chain.begin(), chain.end(), uuid) != chain.end()) continue;
        auto item = MenuItem::make(preset->name());
        // addJumpHost gets the preset back from this object, so presets with equal names remain
        // distinct.
        item->setRepresentedObject(preset);
        jumpHostPicker->menu()->addItem(item);
    }

    std::vector<std::shared_ptr<View>> rows;
    for (size_t i = 0; i < chain.size(); ++i) {
        auto preset = presetWithUUID(presets, chain[i]);
        // A hop whose preset is gone keeps its row, so it can still be seen, moved and removed. As
        // the second hop it reads "2. Missing Host  :22", with an empty server and the default
        // port.
        const std::string name = preset && !preset->name().empty() ? preset->name() : QMSLocalizedString("Missing Host");
        const std::string title = foundation::QMSFormat("%lu. %@  %@:%@", static_cast<unsigned long>(i + 1), name,
                                                        preset ? preset->storedConfigForKey("sshServer").stringValue() : std::string(),
                                                        preset ? portTextOf(*preset) : std::string("22"));
        auto titleButton = Button::withTitle(title, actionFor("selectJumpHost:", &QMSConnectionWindowController::selectJumpHost));
        titleButton->setBordered(false);
        titleButton->setAlignment(TextAlignment::Left);
        titleButton->setFont(Font::systemFont(13));
        titleButton->setLineBreakMode(LineBreakMode::ByTruncatingTail);
        titleButton->setToolTip(title);
        titleButton->setTag(long(i));
        // The low priorities let the title give way: it takes the space left beside the three
        // buttons and is cut with an ellipsis when there is too little, with the full text in its
        // tool tip.
        titleButton->setContentHuggingPriority(250, LayoutOrientation::Horizontal);
        titleButton->setContentCompressionResistancePriority(250, LayoutOrientation::Horizontal);
        // Makes one of the row's small buttons. The tag tells the handler which hop is meant; the
        // identifier tells the two arrows apart, as both call moveJumpHost.
        auto action = [&](const char *symbol, const char *fallback, const char *tip, const char *identifier, bool enabled, Action act) {
            auto button = std::make_shared<QMSJumpHostActionButton>(Rect{0, 0, 24, 22});
            button->setImage(rowIcon(symbol, fallback));
            button->setImagePosition(ImagePosition::ImageOnly);
            button->setBordered(false);
            button->setControlSize(ControlSize::Small);
            button->setTag(long(i));
            button->setToolTip(QMSLocalizedString(tip));
            button->setIdentifier(identifier);
            button->setAction(std::move(act));
            button->setEnabled(enabled);
            return button;
        };
        // The first hop cannot go up and the last cannot go down: of three hops, index 0 has only
        // the down arrow enabled, index 1 both, and index 2 only the up arrow. A single hop has
        // neither.
        auto up = action("arrow.up", "NSGoBackTemplate", "Move Up", "jumpHostMoveUp", i > 0,
                         actionFor("moveJumpHost:", &QMSConnectionWindowController::moveJumpHost));
        auto down = action("arrow.down", "NSGoForwardTemplate", "Move Down", "jumpHostMoveDown", i + 1 < chain.size(),
                           actionFor("moveJumpHost:", &QMSConnectionWindowController::moveJumpHost));
        auto remove = action("trash", "NSTrashEmpty", "Remove", "jumpHostRemove", true,
                             actionFor("removeJumpHost:", &QMSConnectionWindowController::removeJumpHost));
        auto row = StackView::make({up, down, remove, titleButton});
        row->setOrientation(UserInterfaceLayoutOrientation::Horizontal);
        row->setAlignment(LayoutAttribute::CenterY);
        row->setDistribution(StackViewDistribution::Fill);
        row->setSpacing(6);
        // paintRow compares this identifier with the selection, and addJumpHost finds its new row
        // by it.
        row->setIdentifier(chain[i]);
        row->setWantsLayer(true);
        row->layer().setCornerRadius(4);
        paintRow(*row, selectedJumpHostUUID);
        rows.push_back(row);
    }
    // The route of a host of the ssh configuration, copied with its settings, follows the chain
    // above at every connect: shown as it is, since that configuration is where it is changed.
    std::size_t listed = 0;
    if (const foundation::Array *route = config.array("systemSSHJumpHosts"); route && !route->empty()) {
        auto caption = TextField::labelWithString(QMSLocalizedString("Then, from the SSH configuration:"));
        caption->setFont(Font::systemFont(12));
        caption->setTextColor(Color::secondaryLabelColor());
        caption->setIdentifier("systemSSHJumpHostsCaption");
        rows.push_back(caption);
        for (const Value &hop : *route) {
            const foundation::Dictionary *settings = hop.asDictionary();
            // An entry that is not a dictionary is passed over before the counter moves, so the
            // numbers stay consecutive. They continue those of the chain: after two hops, the
            // first route entry is number 3.
            if (!settings) continue;
            const std::string title = foundation::QMSFormat(
                "%lu. %@  %@:%@", static_cast<unsigned long>(chain.size() + ++listed), settings->string("name"),
                settings->string("sshServer"), portText((*settings)["sshPort"]));
            auto label = TextField::labelWithString(title);
            label->setFont(Font::systemFont(13));
            label->setLineBreakMode(LineBreakMode::ByTruncatingTail);
            label->setToolTip(title);
            label->setIdentifier("systemSSHJumpHost");
            rows.push_back(label);
        }
    }
    // An empty list explains itself, and the text differs according to whether there are any
    // presets to choose from.
    if (chain.empty() && listed == 0) {
        auto label = TextField::labelWithString(QMSLocalizedString(presets.empty() ? "No preset hosts available." : "No jump hosts added."));
        label->setFont(Font::systemFont(12));
        label->setTextColor(Color::secondaryLabelColor());
        rows.push_back(label);
    }
    // Loops over a copy, because the body changes the stack's own list. Taking a view out of the
    // arrangement does not take it out of the view tree, hence the second call.
    for (auto &old : std::vector<std::shared_ptr<View>>(jumpHostRowsStack->arrangedSubviews())) {
        jumpHostRowsStack->removeArrangedSubview(old);
        old->removeFromSuperview();
    }
    for (auto &row : rows) jumpHostRowsStack->addView(row, StackViewGravity::Top);
    const Rect visible = jumpHostRowsScrollView->documentVisibleRect();
    const double width = jumpHostRowsScrollView->contentSize().width;
    // The stack is at least as tall as the visible area and grows with its entries, the caption
    // counting as one: three hops and two route entries make 26 * (3 + 2 + 1) = 156. The visible
    // width stands in while the scroll view reports no content width.
    jumpHostRowsStack->setFrame({0, 0, width > 0 ? width : visible.width(), std::max(visible.height(), kRowHeight * double(chain.size() + (listed ? listed + 1 : 0)))});
    jumpHostRowsScrollView->scrollToTop();
    updateJumpHostsEnabledUI();
}

// --- Editing the chain

void QMSConnectionWindowController::jumpHostsEnabledChanged(Object *) {
    // The chain is read before the override mark is set. For an inheriting entry this copies the
    // preset's hops into config; with the mark set first, the entry would already count as having
    // its own, still empty, chain.
    config.set("jumpHostUUIDs", arrayOf(selectedJumpHostUUIDs()));
    config.set("jumpHostOverridesPreset", true);
    config.set("jumpHostsEnabled", std::int64_t(jumpHostsEnabledCheckbox->isOn() ? 1 : 0));
    // The hops are the same as before, so the rows need no rebuild, only showing or hiding.
    updateJumpHostsEnabledUI();
}

void QMSConnectionWindowController::addJumpHost(Object *) {
    auto host = QMSRepresentedConnection(jumpHostPicker ? jumpHostPicker->selectedItem().get() : nullptr);
    if (!host || host->type() != ConnectionTypeHost) return;
    const std::string uuid = host->connectionConfig().string("UUID");
    // May be the inherited chain, which the lines below then store as the entry's own with the new
    // hop at the end. The duplicate test repeats the picker's filter against the chain as it is
    // now.
    auto chain = selectedJumpHostUUIDs();
    if (uuid.empty() || std::find(chain.begin(), chain.end(), uuid) != chain.end()) return;
    chain.push_back(uuid);
    config.set("jumpHostOverridesPreset", true);
    config.set("jumpHostUUIDs", arrayOf(chain));
    config.set("jumpHostsEnabled", true);
    // Set before the refresh, which paints the new row as selected and keeps the selection because
    // the UUID is now in the chain.
    selectedJumpHostUUID = uuid;
    refreshJumpHostRows();
    std::weak_ptr<QMSConnectionWindowController> weakSelf = sharedAs<QMSConnectionWindowController>();
    // The details open in a later turn of the main queue, when the new row has been put in place.
    // By then the controller may be gone, another hop selected or the row outside the presenting
    // window, so each is checked before a popover is anchored to it.
    foundation::DispatchQueue::main().async([weakSelf, uuid] {
        auto self = weakSelf.lock();
        if (!self || self->selectedJumpHostUUID != uuid || !self->jumpHostRowsStack) return;
        for (auto &row : self->jumpHostRowsStack->arrangedSubviews())
            if (row->identifier() == uuid && row->window() && row->window() == self->presentationWindow())
                self->showJumpHostDetailsForRow(row, uuid);
    });
}

void QMSConnectionWindowController::removeJumpHost(Object *sender) {
    auto *control = dynamic_cast<Control *>(sender);
    auto chain = selectedJumpHostUUIDs();
    // The tag is checked against the chain as computed now, since it becomes an index for the
    // erase below.
    if (!control || control->tag() < 0 || size_t(control->tag()) >= chain.size()) return;
    chain.erase(chain.begin() + control->tag());
    // With the mark set, a chain emptied by its last removal stays empty instead of falling back
    // to the linked preset's hops.
    config.set("jumpHostOverridesPreset", true);
    config.set("jumpHostUUIDs", arrayOf(chain));
    config.set("jumpHostsEnabled", std::int64_t(jumpHostsEnabledCheckbox->isOn() ? 1 : 0));
    refreshJumpHostRows();
}

void QMSConnectionWindowController::moveJumpHost(Object *sender) {
    auto *control = dynamic_cast<Control *>(sender);
    if (!control) return;
    auto chain = selectedJumpHostUUIDs();
    // The button says which way: its identifier, not its (translated) tool tip.
    const long index = control->tag();
    const long other = control->identifier() == "jumpHostMoveUp" ? index - 1 : index + 1;
    // The signs are tested before the casts, because -1 as size_t would be a huge number. Moving
    // index 2 up swaps it with 1; a neighbour outside the chain means no swap.
    if (index >= 0 && other >= 0 && size_t(index) < chain.size() && size_t(other) < chain.size()) std::swap(chain[index], chain[other]);
    config.set("jumpHostOverridesPreset", true);
    config.set("jumpHostUUIDs", arrayOf(chain));
    config.set("jumpHostsEnabled", std::int64_t(jumpHostsEnabledCheckbox->isOn() ? 1 : 0));
    refreshJumpHostRows();
}

// --- Details

void QMSConnectionWindowController::selectJumpHost(Object *sender) {
    auto *button = dynamic_cast<Button *>(sender);
    const auto chain = selectedJumpHostUUIDs();
    if (!button || button->tag() < 0 || size_t(button->tag()) >= chain.size()) return;
    // The title button sits directly in its row, so its superview is the row to which the popover
    // is attached.
    showJumpHostDetailsForRow(button->superview(), chain[size_t(button->tag())]);
}

// Does nothing when no popover is open, so callers need not ask first.
void QMSConnectionWindowController::closeJumpHostDetails() {
    if (jumpHostDetailsPopover) jumpHostDetailsPopover->close();
    jumpHostDetailsPopover.reset();
}

void QMSConnectionWindowController::showJumpHostDetailsForRow(const std::shared_ptr<View> &row, const std::string &hostUUID) {
    selectedJumpHostUUID = hostUUID;
    // Repaints every view in the list, which also clears the previous highlight. Captions and
    // route labels carry other identifiers and stay clear.
    if (jumpHostRowsStack)
        for (auto &v : jumpHostRowsStack->arrangedSubviews())
            paintRow(*v, hostUUID);
    closeJumpHostDetails();
    auto preset = presetWithUUID(hostPresetsOf(connectionController), hostUUID);
    // A hop without a preset is highlighted all the same, but there are no details to show.
    if (!preset || !row) return;

    auto container = View::make({0, 0, 338, 256});
    auto title = TextField::labelWithString(preset->name());
    title->setFont(Font::systemFont(14, FontWeight::Semibold));
    title->setLineBreakMode(LineBreakMode::ByTruncatingTail);
    title->setToolTip(preset->name());
    auto flag = [&](const char *key) { return preset->storedConfigForKey(key).boolValue(); };
    auto fingerprint = QMSLibSSH2Transport::trustedHostKeyFingerprintForHost(*preset);
    // Pairs of an English caption, which is also its translation key, and a finished value. Of the
    // password only whether one exists is shown, and an empty fingerprint is treated like a
    // missing one.
    const std::pair<const char *, std::string> rows[] = {
        {"IP / Domain:", foundation::QMSFormat("%@:%@", preset->storedConfigForKey("sshServer").stringValue(), portTextOf(*preset))},
        {"User:", preset->storedConfigForKey("sshUsername").stringValue()},
        {"Password:", QMSLocalizedString(preset->configForKey("sshPassword").stringValue().empty() ? "Not saved" : "Saved in Keychain")},
        {"Use SSH identity file", flag("useCustomIdentity") ? preset->storedConfigForKey("sshIdentityFile").stringValue() : QMSLocalizedString("No")},
        {"Compression", QMSLocalizedString(flag("compressData") ? "On" : "Off")},
        {"Host key:", fingerprint && !fingerprint->empty() ? *fingerprint : QMSLocalizedString("Not trusted yet")},
        {"Notes:", preset->storedConfigForKey("notes").stringValue()},
    };
    std::vector<std::vector<std::shared_ptr<View>>> cells;
    for (auto &[caption, value] : rows) {
        auto captionLabel = TextField::wrappingLabelWithString(QMSLocalizedString(caption));
        captionLabel->setFont(Font::systemFont(12));
        captionLabel->setTextColor(Color::secondaryLabelColor());
        captionLabel->setSelectable(false);
        // A caption longer than its column ("Use SSH identity file") wraps rather than being cut.
        captionLabel->setMaximumNumberOfLines(2);
        captionLabel->setLineBreakMode(LineBreakMode::ByWordWrapping);
        auto valueLabel = TextField::wrappingLabelWithString(value);
        valueLabel->setFont(Font::systemFont(12));
        valueLabel->setTextColor(Color::labelColor());
        valueLabel->setSelectable(true);
        valueLabel->setMaximumNumberOfLines(2);
        valueLabel->setLineBreakMode(LineBreakMode::ByTruncatingMiddle);
        // Compares the untranslated caption, so the test works in every language, and by content
        // rather than by pointer.
        if (std::string_view(caption) == "Host key:" && fingerprint && !fingerprint->empty()) {
            // A fingerprint is compared character by character: it is shown whole, broken
            // anywhere, never shortened into the text of a key that does not exist.
            valueLabel->setMaximumNumberOfLines(0);
            valueLabel->setLineBreakMode(LineBreakMode::ByCharWrapping);
        }
        // Values cut in the middle after two lines can still be read whole here.
        valueLabel->setToolTip(value);
        cells.push_back({captionLabel, valueLabel});
    }
    auto grid = GridView::withRows(cells);
    grid->setIdentifier("jumpHostDetailsGrid");
    grid->setColumnSpacing(12);
    grid->setRowSpacing(8);
    grid->setColumnWidth(0, 110);
    // The columns fill the popover's width exactly: 16 + 110 + 12 + 184 + 16 = 338, the outer 16s
    // being the margins set below.
    grid->setColumnWidth(1, 184);
    for (auto &v : std::vector<std::shared_ptr<View>>{title, grid}) {
        v->setTranslatesAutoresizingMaskIntoConstraints(false);
        container->addSubview(v);
    }
    // The grid is fixed at its top and only limited at its bottom and right, so short values leave
    // free space instead of stretching the rows.
    LayoutConstraint::activate({
        title->leadingAnchor().constraintEqualTo(container->leadingAnchor(), 16),
        title->trailingAnchor().constraintEqualTo(container->trailingAnchor(), -16),
        title->topAnchor().constraintEqualTo(container->topAnchor(), 14),
        grid->leadingAnchor().constraintEqualTo(container->leadingAnchor(), 16),
        grid->trailingAnchor().constraintLessThanOrEqualTo(container->trailingAnchor(), -16),
        grid->topAnchor().constraintEqualTo(title->bottomAnchor(), 14),
        grid->bottomAnchor().constraintLessThanOrEqualTo(container->bottomAnchor(), -14),
    });
    auto controller = std::make_shared<ViewController>();
    controller->setView(container);
    auto popover = Popover::make();
    popover->setContentViewController(controller);
    popover->setContentSize(container->frame().size);
    popover->setBehavior(PopoverBehavior::Transient);
    // Kept so that closeJumpHostDetails can dismiss the popover before its row is replaced or
    // hidden.
    jumpHostDetailsPopover = popover;
    popover->showRelativeTo(row->bounds(), row, RectEdge::MaxX);
}

// --- Resizing the list (grouped editor)

void QMSConnectionWindowController::installResizeHandleForJumpHostsInContentView(View &page,
                                                                                 const std::shared_ptr<LayoutConstraint> &heightConstraint) {
    auto panel = jumpHostRowsPanel.lock();
    // The handle works within one page, so the panel must be a direct subview of the page passed
    // in; otherwise no handle is installed.
    if (!panel || panel->superview().get() != &page) return;
    jumpHostResizeHandle = installResizeHandleUnderView(*panel, page, heightConstraint, kPanelMinimumHeight, kPanelMaximumHeight,
                                                        QMSLocalizedString("Jump Hosts"),
                                                        &QMSConnectionWindowController::resizeJumpHostListToHeight);
}

void QMSConnectionWindowController::resizeJumpHostListToHeight(double height, View &page, LayoutConstraint &heightConstraint,
                                                               QMSVerticalResizeHandle &handle) {
    auto panel = jumpHostRowsPanel.lock();
    if (!panel) return;
    // The change in height that took effect, which the values remembered for the expanded state
    // must follow.
    const double delta = QMSResizeViewInPage(*panel, height, page, heightConstraint, handle);
    if (delta == 0) return;
    // The check box's expanded frame is remembered for switching the chain on and off; it moves too.
    jumpHostCheckboxExpandedFrame = {jumpHostCheckboxExpandedFrame.minX(), jumpHostCheckboxExpandedFrame.minY() + delta,
                                     jumpHostCheckboxExpandedFrame.width(), jumpHostCheckboxExpandedFrame.height()};
    // Enlarging the list by 50 turns an expanded height of 188 into 238 and a check box position
    // of 162 into 212. Without both, the update below would lay the page out at its old size.
    jumpHostExpandedHeight += delta;
    updateJumpHostsEnabledUI();
    const Rect visible = jumpHostRowsScrollView->documentVisibleRect();
    jumpHostRowsStack->setFrameSize(
        {jumpHostRowsStack->frame().width(), std::max(visible.height(), kRowHeight * double(selectedJumpHostUUIDs().size()))});
    jumpHostRowsScrollView->reflectScrolledClipView(jumpHostRowsScrollView->contentView());
    if (groupedEditorScrollView) groupedEditorScrollView->reflectScrolledClipView(groupedEditorScrollView->contentView());
    handle.resetCursorRects();
}
