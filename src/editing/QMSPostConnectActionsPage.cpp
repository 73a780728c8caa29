// The After Connect page of the connection editor: the action block ("When connected:"), the
// Local Script block and, for remote forwards, the Remote Script block. The page is built in code
// once per editor; its blocks shrink and grow with the choices (a script block by 170 points,
// the action row by the offsets of "Do nothing" and of the proxy browser), so the group never
// shows empty space. It edits only its own keys of the connection's settings.

#include <algorithm>
#include <cmath>
#include <optional>

#include "editing/QMSConnectionWindowController.h"
#include "model/QMSLocalization.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/URL.h"
#include "shell/QMSThinScroller.h"
#include "shell/QMSToast.h"

using namespace appkit;
using foundation::Dictionary;
namespace Keys = ConnectionConfigKey;

namespace {

// Spelled out here rather than taken from Keys. Loading and saving must both use it, or
// postConnectVNCAppName does not survive a reload.
constexpr const char *kVNCAppNameKey = "postConnectVNCAppName";
// Never read here; each save erases it from the settings, and the page has no field for a VNC
// password.
constexpr const char *kLegacyVNCPasswordKey = "vncPassword";
// How far a script block grows when its editor area shows.
constexpr double kScriptEditorHeight = 170;
// The action block's height above the Local Script block, and the Remote Script block's.
constexpr double kBlockHeight = 244;
// With "Open proxy browser" the browser row is hidden, so the action row drops by this much to
// close the gap. In the compact layout the picker goes from 224 to 144, just above the URL label,
// whose top is at 109 + 17 = 126.
constexpr double kProxyBrowserOffset = 80;
// Compared with std::string::size(), so it counts bytes and not characters: 4096 bytes pass, 4097
// are refused, and a character stored in several bytes counts several times.
constexpr size_t kMaximumScriptBytes = 4096;
constexpr double kPageWidth = 580;
// Place for controls that a compact type has no use for. They are still created, so the code that
// loads, saves and translates the page can use their pointers for each type without a check.
const Rect kCollapsedFrame{14, 38, 1, 1};
// The page's left edge, the script boxes' right edge and the farthest a check box may reach (the
// end of "Open again after reconnect"), with the gap between two controls of a row.
constexpr double kPageLeft = 14, kScriptRight = 534, kRowRight = 566, kRowGap = 10;
// How far the Remote Script title's row is above its check box's.
constexpr double kTitleRowRise = 31;

std::string trimmed(const std::string &text) { return foundation::text::trim(text, true); }

// Gives 0 for a missing pop-up and for one with nothing selected. The scheme picker's callers
// compare with 2, so both cases read as HTTP.
long selectedTag(const PopUpButton *popUp) {
    auto item = popUp ? popUp->selectedItem() : nullptr;
    return item ? item->tag() : 0;
}

Rect offsetFrame(const Rect &frame, double dy) { return {frame.minX(), frame.minY() + dy, frame.width(), frame.height()}; }

// A positive dy moves the view up, because the page's y axis starts at its bottom edge.
void moveBy(View &view, double dy) { view.setFrame(offsetFrame(view.frame(), dy)); }

// The action items for a type: tag and text, in menu order.
std::vector<std::pair<PostConnectActionKind, std::string>> actionItemsForType(ConnectionType type) {
    // The third item depends on the type, so the code identifies an action by its tag and not by
    // its index. A new action needs a tag of its own, and updatePostConnectActionControls must
    // know which rows it shows.
    std::vector<std::pair<PostConnectActionKind, std::string>> items{{PostConnectActionNone, QMSLocalizedString("Do nothing")},
                                                                     {PostConnectActionOpenURL, QMSLocalizedString("Open URL")}};
    if (type == ConnectionTypeSOCKSProxy) items.emplace_back(PostConnectActionOpenProxyBrowser, QMSLocalizedString("Open proxy browser"));
    if (type == ConnectionTypeLocalForward) items.emplace_back(PostConnectActionOpenVNC, QMSLocalizedString("Open VNC"));
    return items;
}

// Clears the picker first, which also drops its selection. A caller that refills a picker in use
// has to remember the tag and select it again, as refreshPostConnectLocalizedContent does.
void fillActionPicker(PopUpButton &picker, ConnectionType type) {
    picker.removeAllItems();
    for (const auto &[tag, title] : actionItemsForType(type)) picker.addItemWithTitle(title)->setTag(tag);
}

// The Local and Remote Script blocks share their form; these are the differences.
struct ScriptBlockTexts {
    // Untranslated keys, marked with QMS_LOCALIZABLE. They are looked up when a block is built and
    // again when the language changes, so a translated text must not be stored here.
    const char *title, *enable, *accessibility, *hint;
};
constexpr ScriptBlockTexts kLocalTexts{QMS_LOCALIZABLE("Local Script"), QMS_LOCALIZABLE("Run local script after connecting"),
                                       QMS_LOCALIZABLE("Local script"),
                                       QMS_LOCALIZABLE("Runs on this computer. Do not put passwords or private keys in the script.")};
constexpr ScriptBlockTexts kRemoteTexts{QMS_LOCALIZABLE("Remote Script"), QMS_LOCALIZABLE("Run remote script after connecting"),
                                        QMS_LOCALIZABLE("Remote script"),
                                        QMS_LOCALIZABLE("Runs on the SSH server. Do not put passwords or private keys in the script.")};

}  // namespace

// --- Building

void QMSConnectionWindowController::installPostConnectActionsPage() {
    // A set postConnectActionPicker marks the page as built. It stops a second build here, and the
    // other methods of the page return early without it, so it must stay null for types that have
    // no page.
    if (!tabView || postConnectActionPicker) return;
    if (type != ConnectionTypeLocalForward && type != ConnectionTypeRemoteForward && type != ConnectionTypeSOCKSProxy) return;
    const bool compact = type != ConnectionTypeLocalForward;
    // This is the height of the action block alone. Each script block adds kBlockHeight below it:
    // a local forward ends at 340 + 244 = 584, a SOCKS proxy at 300 + 244 = 544 and a remote
    // forward at 300 + 244 + 244 = 788.
    auto page = View::make({0, 0, kPageWidth, compact ? 300.0 : 340.0});
    page->setAutoresizingMask(Autoresizing::WidthSizable);
    auto add = [&](const std::shared_ptr<View> &view, Rect frame) {
        view->setFrame(frame);
        page->addSubview(view);
    };
    // Type 1 frame, or the compact one (nullopt: collapsed, hidden for good on compact types).
    auto frameFor = [&](Rect full, std::optional<Rect> small) { return compact ? small.value_or(kCollapsedFrame) : full; };
    auto label = [&](const std::string &text, Rect frame) {
        auto l = TextField::labelWithString(text);
        add(l, frame);
        return l;
    };
    // Builds a pop-up and looks up its accessibility text itself, so callers pass the untranslated
    // key. A null method leaves it without an action; the browser and shell pickers are built so,
    // as no other control on the page depends on their choice.
    auto popUp = [&](Rect frame, const char *accessibility, const char *actionName,
                     void (QMSConnectionWindowController::*method)(Object *)) {
        auto p = std::make_shared<QMSAnchoredPopUpButton>(Rect{}, false);
        p->setBezelStyle(BezelStyle::Rounded);
        p->setBordered(true);
        p->setAccessibilityLabel(QMSLocalizedString(accessibility));
        if (method) p->setAction(actionFor(actionName, method));
        add(p, frame);
        return p;
    };
    auto medium = [](TextField &l) { l.setFont(Font::systemFont(13, FontWeight::Medium)); };

    // The action block.
    postConnectActionLabel = label(QMSLocalizedString("When connected:"), frameFor({14, 290, 520, 18}, Rect{14, 260, 520, 18}));
    medium(*postConnectActionLabel);
    postConnectActionPicker = popUp(frameFor({14, 252, 270, 25}, Rect{14, 224, 270, 25}), "When connected:",
                                    "postConnectActionChanged:", &QMSConnectionWindowController::postConnectActionChanged);
    fillActionPicker(*postConnectActionPicker, type);
    postConnectOpenOnReconnectCheckbox = Button::checkbox(QMSLocalizedString("Open again after reconnect"));
    add(postConnectOpenOnReconnectCheckbox, frameFor({294, 254, 272, 21}, Rect{294, 226, 272, 21}));
    postConnectSchemeLabel = label(QMSLocalizedString("Web protocol:"), frameFor({14, 215, 520, 17}, std::nullopt));
    postConnectSchemePicker = popUp(frameFor({14, 181, 180, 25}, std::nullopt), QMS_LOCALIZABLE("Web protocol:"), "postConnectSchemeChanged:",
                                    &QMSConnectionWindowController::postConnectSchemeChanged);
    // The tags 1 for HTTP and 2 for HTTPS are relied on wherever the scheme is read or selected,
    // so they must change together with those places.
    postConnectSchemePicker->addItemWithTitle("HTTP")->setTag(1);
    postConnectSchemePicker->addItemWithTitle("HTTPS")->setTag(2);
    postConnectBrowserLabel = label(QMSLocalizedString("Browser:"), frameFor({14, 145, 520, 17}, Rect{14, 183, 520, 17}));
    postConnectBrowserPicker = popUp(frameFor({14, 111, 390, 25}, Rect{14, 149, 390, 25}), QMS_LOCALIZABLE("Browser:"), nullptr, nullptr);
    // Takes the same place as the "Web protocol:" label, and the VNC picker the same place as the
    // scheme picker. That works because the web and VNC rows belong to different actions and are
    // not shown together.
    postConnectVNCLabel = label(QMSLocalizedString("VNC app:"), frameFor({14, 215, 520, 17}, std::nullopt));
    postConnectVNCPicker = popUp(frameFor({14, 181, 270, 25}, std::nullopt), QMS_LOCALIZABLE("VNC app:"), "postConnectVNCAppChanged:",
                                 &QMSConnectionWindowController::postConnectVNCAppChanged);
    postConnectChooseVNCAppButton = Button::withTitle(
        QMSLocalizedString("Choose..."), actionFor("choosePostConnectVNCApp:", &QMSConnectionWindowController::choosePostConnectVNCApp));
    add(postConnectChooseVNCAppButton, frameFor({292, 181, 120, 26}, std::nullopt));
    postConnectVNCUsernameLabel = label(QMSLocalizedString("Username"), frameFor({14, 145, 230, 17}, std::nullopt));
    postConnectVNCUsernameField = TextField::make();
    postConnectVNCUsernameField->setBezelStyle(TextFieldBezelStyle::Rounded);
    postConnectVNCUsernameField->setPlaceholderString(QMSLocalizedString("Username"));
    postConnectVNCUsernameField->setAccessibilityLabel(QMSLocalizedString("Username"));
    add(postConnectVNCUsernameField, frameFor({14, 111, 270, 25}, std::nullopt));
    const std::string urlLabel = compact ? QMSLocalizedString("Custom URL:") : QMSLocalizedString("Local URL:");
    postConnectPreviewLabel = label(urlLabel, frameFor({14, 75, 520, 17}, Rect{14, 109, 520, 17}));
    postConnectPreviewField = TextField::make();
    postConnectPreviewField->setEditable(true);
    postConnectPreviewField->setSelectable(true);
    postConnectPreviewField->setBezelStyle(TextFieldBezelStyle::Rounded);
    postConnectPreviewField->setDrawsBackground(true);
    postConnectPreviewField->setAccessibilityLabel(urlLabel);
    // The controller learns of typing in this field as its delegate. The field holds it weakly, so
    // the two do not keep each other alive.
    postConnectPreviewField->setDelegate(std::weak_ptr<TextFieldDelegate>(sharedAs<QMSConnectionWindowController>()));
    if (compact) postConnectPreviewField->setPlaceholderString("https://example.com/status");
    add(postConnectPreviewField, frameFor({14, 43, 520, 24}, Rect{14, 77, 520, 24}));
    postConnectHelpLabel = TextField::wrappingLabelWithString(QMSLocalizedString("VNC opens the local forwarded port in your default VNC app."));
    postConnectHelpLabel->setMaximumNumberOfLines(2);
    postConnectHelpLabel->setFont(Font::systemFont(11));
    postConnectHelpLabel->setTextColor(Color::secondaryLabelColor());
    add(postConnectHelpLabel, frameFor({14, 3, 520, 42}, Rect{14, 38, 520, 32}));
    // updatePostConnectActionControls does not bring these back on a compact type, since it shows
    // the scheme and VNC rows only for a local forward.
    for (auto &collapsed : std::vector<std::shared_ptr<View>>{postConnectSchemeLabel, postConnectSchemePicker, postConnectVNCLabel,
                                                              postConnectVNCPicker, postConnectChooseVNCAppButton,
                                                              postConnectVNCUsernameLabel, postConnectVNCUsernameField})
        if (compact) collapsed->setHidden(true);

    // Grows page by dy with every view so far moved up as much.
    auto raiseAll = [&](double dy) {
        // Moving the views first and then growing the page leaves dy points free at the bottom.
        // The next script block can therefore use fixed coordinates from the page's lower edge,
        // whatever has been built above it.
        for (auto &v : page->subviews()) moveBy(*v, dy);
        // Autoresizing is off while the height changes, so that the page's resizing does not shift
        // or stretch views that were just moved by hand.
        page->setAutoresizesSubviews(false);
        page->setFrameSize({page->frame().width(), page->frame().height() + dy});
        page->setAutoresizesSubviews(true);
    };
    // A script block at the bottom of the page; the remote one has the shell choice.
    struct Block {
        // The views of one finished block, handed back so that the caller can store them in the
        // local or the remote members.
        std::shared_ptr<TextField> title, hint;
        std::shared_ptr<Button> enable, stop, again;
        std::shared_ptr<ScrollView> scroll;
        std::shared_ptr<TextView> text;
    };
    // Lays the block out between y = 5 and y = 230, inside the strip that raiseAll has just freed.
    // Called without raiseAll before it, the block would lie on top of the views already there.
    auto scriptBlock = [&](const ScriptBlockTexts &texts, Rect enableFrame, const char *actionName,
                           void (QMSConnectionWindowController::*method)(Object *)) {
        Block b;
        b.title = label(QMSLocalizedString(texts.title), {14, 212, 520, 18});
        medium(*b.title);
        b.enable = Button::checkbox(QMSLocalizedString(texts.enable), actionFor(actionName, method));
        add(b.enable, enableFrame);
        b.scroll = TextView::scrollableTextView({0, 0, 520, 120});
        b.scroll->setBorderType(BorderType::BezelBorder);
        b.scroll->setHasVerticalScroller(true);
        b.scroll->setHasHorizontalScroller(false);
        b.scroll->setAutohidesScrollers(true);
        b.scroll->setScrollerStyle(ScrollerStyle::Overlay);
        b.scroll->setAutoresizingMask(Autoresizing::WidthSizable);
        b.scroll->setVerticalScroller(std::make_shared<QMSThinScroller>());
        add(b.scroll, {14, 53, 520, 120});
        b.text = std::dynamic_pointer_cast<TextView>(b.scroll->documentView());
        b.text->setFrame({0, 0, 520, 120});
        // The text view grows downwards with its content and wraps at the width of the scroll
        // view, which is why a horizontal scroller is not needed.
        b.text->setVerticallyResizable(true);
        b.text->setHorizontallyResizable(false);
        b.text->setAutoresizingMask(Autoresizing::WidthSizable);
        b.text->setWidthTracksTextView(true);
        // Smart quotes and dashes would change the script while it is typed: a straight quote
        // turned into a curly one no longer quotes anything for a shell.
        b.text->setAutomaticQuoteSubstitutionEnabled(false);
        b.text->setAutomaticDashSubstitutionEnabled(false);
        b.text->setAccessibilityLabel(QMSLocalizedString(texts.accessibility));
        b.stop = Button::checkbox(QMSLocalizedString("Stop on error"));
        add(b.stop, {14, 27, 235, 19});
        b.again = Button::checkbox(QMSLocalizedString("Run again after reconnect"));
        add(b.again, {264, 27, 270, 19});
        b.hint = label(QMSLocalizedString(texts.hint), {14, 5, 520, 17});
        b.hint->setFont(Font::systemFont(10.5));
        b.hint->setTextColor(Color::secondaryLabelColor());
        return b;
    };

    raiseAll(kBlockHeight);
    Block local = scriptBlock(kLocalTexts, {14, 181, 520, 21}, "localCommandEnabledChanged:",
                              &QMSConnectionWindowController::localCommandEnabledChanged);
    localCommandTitleLabel = local.title;
    localCommandEnabledCheckbox = local.enable;
    localCommandScrollView = local.scroll;
    localCommandTextView = local.text;
    localCommandStopOnErrorCheckbox = local.stop;
    localCommandOnReconnectCheckbox = local.again;
    localCommandCompatibilityLabel = local.hint;

    // The item is added once the action and local blocks are on the page. The remote block below
    // goes into the same page view, so the tab needs no further change for it.
    postConnectTabViewItem = std::make_shared<TabViewItem>("4");
    postConnectTabViewItem->setLabel(QMSLocalizedString("After Connect"));
    postConnectTabViewItem->setView(page);
    tabView->addTabViewItem(postConnectTabViewItem);
    // The flag tells which geometry the page has now, not whether the check box is on. Blocks are
    // built at full height, so it starts true, and updateScriptBlock later compares it with the
    // check box.
    localCommandEditorExpanded = true;

    if (type == ConnectionTypeRemoteForward) {
        // This also lifts the finished local block, so the remote one ends up below it: the Local
        // Script title goes from 212 to 456 while the Remote Script title is placed at 212.
        raiseAll(kBlockHeight);
        Block remote = scriptBlock(kRemoteTexts, {14, 181, 300, 21}, "remoteScriptEnabledChanged:",
                                   &QMSConnectionWindowController::remoteScriptEnabledChanged);
        remoteScriptShellLabel = label(QMSLocalizedString("Shell:"), {318, 183, 62, 18});
        remoteScriptShellLabel->setFont(Font::systemFont(11));
        remoteScriptShellPicker = popUp({381, 179, 153, 25}, QMS_LOCALIZABLE("Shell:"), nullptr, nullptr);
        // The represented object is the value that gets stored. It must be a std::string, because
        // saving reads it with std::any_cast<std::string>, which would not match a plain character
        // pointer. Loading selects by index, so "PowerShell" has to stay second.
        remoteScriptShellPicker->addItemWithTitle("POSIX sh")->setRepresentedObject(std::string("sh"));
        remoteScriptShellPicker->addItemWithTitle("PowerShell")->setRepresentedObject(std::string("powershell"));
        remoteScriptTitleLabel = remote.title;
        remoteScriptEnabledCheckbox = remote.enable;
        remoteScriptScrollView = remote.scroll;
        remoteScriptTextView = remote.text;
        remoteScriptStopOnErrorCheckbox = remote.stop;
        remoteScriptOnReconnectCheckbox = remote.again;
        remoteScriptHelpLabel = remote.hint;
        remoteScriptEditorExpanded = true;
    }

    // Widths are settled before the pickers are filled and the controls updated. As long as
    // postConnectContentHeightConstraint is not set, the updates change only what is shown and
    // enabled, and the blocks keep their full height.
    arrangePostConnectRowsForTexts();
    refreshPostConnectBrowserPicker();
    refreshPostConnectVNCPicker();
    updatePostConnectActionControls();
    updateLocalCommandControls();
    updateRemoteScriptControls();
}

void QMSConnectionWindowController::adoptPostConnectGroupLayout() {
    if (!postConnectActionPicker) return;
    // Saves the present frames as the expanded baseline, so the script blocks must still be at
    // full height here. The updates at the end then collapse what is switched off and shift these
    // saved frames along, which is why the frames have to be taken first.
    arrangePostConnectRowsForTexts();
    postConnectActionLabelExpandedFrame = postConnectActionLabel->frame();
    postConnectActionPickerExpandedFrame = postConnectActionPicker->frame();
    postConnectOpenOnReconnectExpandedFrame = postConnectOpenOnReconnectCheckbox->frame();
    // How far the action row can drop for "Do nothing" and still end 16 points above the Local
    // Script title. With the frames as built, a local forward gives 496 - 230 - 16 = 250 and a
    // compact type 468 - 230 - 16 = 222. Collapsing a script block moves the row and the title
    // alike, so the value stays right afterwards.
    postConnectCompactOffset =
        std::max(0.0, postConnectActionPickerExpandedFrame.minY() - localCommandTitleLabel->frame().maxY() - 16);
    updateRemoteScriptControls();
    updateLocalCommandControls();
    // Needed even after the two script updates, because they call it only when a block really
    // changes its height.
    updatePostConnectActionControls();
}

// --- Rows that follow their texts

void QMSConnectionWindowController::arrangePostConnectRowsForTexts() {
    if (!postConnectActionPicker) return;
    // Sets x and width and keeps the height. Without a y the view stays at its present level, so a
    // row can be arranged again while blocks are collapsed.
    auto place = [](View &view, double x, double width, std::optional<double> y = std::nullopt) {
        const Rect f = view.frame();
        view.setFrame({x, y.value_or(f.minY()), width, f.height()});
    };
    // Rounded up, so that a fraction of a point does not cut off the widest item.
    auto leastWidth = [](const PopUpButton &popUp) { return std::ceil(popUp.intrinsicContentSize().width); };

    // "Open again after reconnect" keeps its place beside the action pop-up while its title fits,
    // else it moves left, narrowing the pop-up down to its widest item.
    Button &again = *postConnectOpenOnReconnectCheckbox;
    // A title of up to 272 points gives x = 294 and a pop-up 270 wide, as built. A title of 320
    // moves the box to 566 - 320 = 246 and narrows the pop-up to 222. If the widest item needs
    // 240, that wins: the box starts at 14 + 240 + 10 = 264.
    const double againWidth = std::max(272.0, neededTextWidth(again));
    const double againX = std::max(std::min(294.0, kRowRight - againWidth), kPageLeft + leastWidth(*postConnectActionPicker) + kRowGap);
    place(again, againX, againWidth);
    place(*postConnectActionPicker, kPageLeft, std::min(270.0, againX - kRowGap - kPageLeft));
    auto sameX = [](const Rect &frame, const View &view) { return Rect{view.frame().minX(), frame.minY(), view.frame().width(), frame.height()}; };
    // updatePostConnectActionControls places these views from the saved frames, so the new x and
    // width must go there too or the next update would undo them. Only x and width are copied: the
    // present y may include the shift of the chosen action.
    postConnectActionPickerExpandedFrame = sameX(postConnectActionPickerExpandedFrame, *postConnectActionPicker);
    postConnectOpenOnReconnectExpandedFrame = sameX(postConnectOpenOnReconnectExpandedFrame, again);

    // A script block's "Stop on error" and "Run again after reconnect": the second moves left
    // when its title would pass the row's end.
    auto arrangeOptions = [&](Button &stop, Button &rerun) {
        // For a rerun title of 330 points x becomes 566 - 330 = 236, and "Stop on error" shrinks
        // from 235 to 236 - 10 - 14 = 212. It does not shrink below the width of its own title.
        const double width = std::max(270.0, neededTextWidth(rerun));
        const double x = std::max(std::min(264.0, kRowRight - width), kPageLeft + neededTextWidth(stop) + kRowGap);
        place(rerun, x, width);
        place(stop, kPageLeft, std::max(neededTextWidth(stop), std::min(235.0, x - kRowGap - kPageLeft)));
    };
    arrangeOptions(*localCommandStopOnErrorCheckbox, *localCommandOnReconnectCheckbox);
    // Only a remote forward has the second block; for the other types the work ends here.
    if (!remoteScriptEnabledCheckbox) return;
    arrangeOptions(*remoteScriptStopOnErrorCheckbox, *remoteScriptOnReconnectCheckbox);

    // The remote check box shares its row with the shell choice while both fit; otherwise the
    // check box takes the row and the shell choice ends the block's title row. The shell views
    // stay where they show with the block expanded, while the check box moves with the block.
    Button &box = *remoteScriptEnabledCheckbox;
    TextField &label = *remoteScriptShellLabel;
    PopUpButton &shell = *remoteScriptShellPicker;
    // The level the check box has with the block expanded. Collapsed, a box built at 181 stands at
    // 11, and adding 170 gives 181 again, the level to which the shell views are tied.
    const double boxY = box.frame().minY() + (remoteScriptEditorExpanded ? 0 : kScriptEditorHeight);
    const double boxEnd = kPageLeft + std::max(300.0, neededTextWidth(box));
    const double labelWidth = neededTextWidth(label);
    // With titles that fit, boxEnd is 314, and a label of 62 points gives 314 + 4 + 62 + 1 = 381.
    // The picker then has 534 - 381 = 153 points, which are the frames used when building. A
    // longer check box title pushes the label and the picker right until the picker's widest item
    // no longer fits.
    const double shellX = std::max(381.0, boxEnd + 4 + labelWidth + 1);
    if (kScriptRight - shellX >= leastWidth(shell)) {
        place(box, kPageLeft, boxEnd - kPageLeft);
        place(label, boxEnd + 4, shellX - 1 - boxEnd - 4, boxY + 2);
        place(shell, shellX, kScriptRight - shellX, boxY - 2);
        place(*remoteScriptTitleLabel, kPageLeft, kScriptRight - kPageLeft);
    } else {
        place(box, kPageLeft, std::max(kScriptRight, boxEnd) - kPageLeft);
        // The picker returns to its built width, right-aligned with the script box. With boxY at
        // 181 it stands at 209 and its label at 212, level with the block title, which is cut to
        // end 4 points before the label.
        place(shell, kScriptRight - 153, 153, boxY + kTitleRowRise - 3);
        place(label, shell.frame().minX() - 1 - labelWidth, labelWidth, boxY + kTitleRowRise);
        place(*remoteScriptTitleLabel, kPageLeft, label.frame().minX() - 4 - kPageLeft);
    }
}

// --- Visibility and geometry

void QMSConnectionWindowController::postConnectActionChanged(Object *) { updatePostConnectActionControls(); }

// Derives the whole action block from the selected tag: first which rows show, then their position
// and the group height, then the help text and the URL. It can be called at any time, since it
// works from saved state and not from the result of the previous call.
void QMSConnectionWindowController::updatePostConnectActionControls() {
    if (!postConnectActionPicker) return;
    const long t = selectedTag(postConnectActionPicker.get());
    const bool custom = type != ConnectionTypeLocalForward;
    const bool web = t == PostConnectActionOpenURL || (t == PostConnectActionOpenProxyBrowser && type == ConnectionTypeSOCKSProxy);
    const bool vnc = t == PostConnectActionOpenVNC && !custom;
    for (auto &v : std::vector<std::shared_ptr<Control>>{postConnectSchemeLabel, postConnectSchemePicker}) {
        v->setHidden(!(web && !custom));
        v->setEnabled(web);
    }
    // "Open proxy browser" shows the URL field but not this row, so the test is for "Open URL"
    // alone and not for web.
    for (auto &v : std::vector<std::shared_ptr<Control>>{postConnectBrowserLabel, postConnectBrowserPicker}) {
        v->setHidden(t != PostConnectActionOpenURL);
        v->setEnabled(t == PostConnectActionOpenURL);
    }
    postConnectPreviewLabel->setHidden(!web);
    postConnectPreviewField->setHidden(!web);
    for (auto &v : std::vector<std::shared_ptr<View>>{postConnectVNCLabel, postConnectVNCPicker, postConnectChooseVNCAppButton,
                                                      postConnectVNCUsernameLabel, postConnectVNCUsernameField})
        v->setHidden(!vnc);
    postConnectVNCPicker->setEnabled(vnc);
    postConnectChooseVNCAppButton->setEnabled(vnc);
    postConnectHelpLabel->setHidden(t == PostConnectActionNone);
    postConnectOpenOnReconnectCheckbox->setHidden(t == PostConnectActionNone);
    postConnectOpenOnReconnectCheckbox->setEnabled(t != PostConnectActionNone);

    // Views are placed from the saved expanded frames, never from where they stand now, so
    // repeated calls do not add up. The group height shrinks by the same offset that moves the row
    // down, which keeps the space above the row constant.
    if (postConnectContentHeightConstraint) {
        double offset = 0;
        if (t == PostConnectActionNone) offset = postConnectCompactOffset;
        else if (t == PostConnectActionOpenProxyBrowser && custom) offset = kProxyBrowserOffset;
        postConnectActionLabel->setFrame(offsetFrame(postConnectActionLabelExpandedFrame, -offset));
        postConnectActionPicker->setFrame(offsetFrame(postConnectActionPickerExpandedFrame, -offset));
        postConnectOpenOnReconnectCheckbox->setFrame(offsetFrame(postConnectOpenOnReconnectExpandedFrame, -offset));
        postConnectContentHeightConstraint->setConstant(postConnectExpandedHeight - offset);
    }

    // The help text is set for "Do nothing" as well, but its label is hidden then.
    if (custom) {
        postConnectPreviewLabel->setStringValue(QMSLocalizedString("Custom URL:"));
        postConnectHelpLabel->setStringValue(
            t == PostConnectActionOpenProxyBrowser
                ? QMSLocalizedString("Opens a separate Chrome, Edge or Chromium window through this SOCKS proxy. URL is optional.")
                : QMSLocalizedString("Enter a custom URL to open after connection. Leave blank to skip opening."));
    } else {
        postConnectHelpLabel->setStringValue(web ? QMSLocalizedString("The URL is built from this connection's local address and port.")
                                                 : QMSLocalizedString("VNC opens the local forwarded port in your default VNC app."));
    }
    // The scheme and action may have changed, so a URL that the user has not edited is built anew.
    refreshPostConnectPreview();
}

namespace {

// What a script block needs for its update: its views and its expanded flag.
struct ScriptBlockViews {
    // The shared update takes both script blocks in this form, so the local and the remote one
    // differ only in the views listed by their callers.
    std::shared_ptr<Button> enable, stop, again;
    std::shared_ptr<TextView> text;
    std::shared_ptr<ScrollView> scroll;
    std::shared_ptr<TextField> hint;
    std::vector<std::shared_ptr<View>> extraHidden;  // hidden with the editor area (remote: shell)
    std::vector<std::shared_ptr<View>> staying;      // views that do not move on collapse
};

}  // namespace

void QMSConnectionWindowController::localCommandEnabledChanged(Object *) { updateLocalCommandControls(); }
void QMSConnectionWindowController::remoteScriptEnabledChanged(Object *) { updateRemoteScriptControls(); }

// Applies on/off to a script block and collapses or expands it when the group exists and the
// state differs from the block's flag.
static void updateScriptBlock(QMSConnectionWindowController &editor, const ScriptBlockViews &block, bool &expanded) {
    // The check box decides everything below. A block that is off keeps its text, which is only
    // locked, dimmed and hidden, so switching it on again brings the script back.
    const bool on = block.enable->isOn();
    block.text->setEditable(on);
    block.text->setTextColor(on ? Color::labelColor() : Color::disabledControlTextColor());
    block.stop->setEnabled(on);
    block.again->setEnabled(on);
    for (auto &v : block.extraHidden) v->setHidden(!on);
    for (auto &v : std::vector<std::shared_ptr<View>>{block.scroll, block.stop, block.again, block.hint}) v->setHidden(!on);
    auto page = block.enable->superview();
    // Comparing with the flag makes the call repeatable: without it, loading settings twice with
    // the block off would move the page's views down twice.
    if (!editor.postConnectContentHeightConstraint || !page || on == expanded) return;
    // Views above the editor area, including the block's own title and check box, move by 170,
    // while those listed as staying keep their place. Switched off, a check box at 181 drops to
    // 11, over the area of the now hidden editor.
    const double dy = on ? kScriptEditorHeight : -kScriptEditorHeight;
    for (auto &v : page->subviews())
        if (std::find(block.staying.begin(), block.staying.end(), v) == block.staying.end()) moveBy(*v, dy);
    // The action row was moved with the other views, but updatePostConnectActionControls sets it
    // from these saved frames. Without the same shift the row would jump back to its old level.
    for (Rect *frame : {&editor.postConnectActionLabelExpandedFrame, &editor.postConnectActionPickerExpandedFrame,
                        &editor.postConnectOpenOnReconnectExpandedFrame})
        *frame = offsetFrame(*frame, dy);
    // With both script blocks of a remote forward off, the expanded height is 2 x 170 = 340 points
    // smaller. The call below passes the new height on to the constraint.
    editor.postConnectExpandedHeight += dy;
    expanded = on;
    editor.updatePostConnectActionControls();
}

void QMSConnectionWindowController::updateLocalCommandControls() {
    if (!localCommandEnabledCheckbox) return;
    ScriptBlockViews block{localCommandEnabledCheckbox, localCommandStopOnErrorCheckbox, localCommandOnReconnectCheckbox,
                           localCommandTextView,        localCommandScrollView,         localCommandCompatibilityLabel,
                           {},                          {}};
    // The title and the check box are left out on purpose: they have to come down with the views
    // above them when the editor closes.
    block.staying = {localCommandScrollView, localCommandStopOnErrorCheckbox, localCommandOnReconnectCheckbox,
                     localCommandCompatibilityLabel};
    // The remote block lies below the local one, so it must not move when the local editor opens
    // or closes.
    if (remoteScriptEnabledCheckbox)
        for (auto &v : std::vector<std::shared_ptr<View>>{remoteScriptTitleLabel, remoteScriptEnabledCheckbox, remoteScriptShellLabel,
                                                          remoteScriptShellPicker, remoteScriptScrollView, remoteScriptStopOnErrorCheckbox,
                                                          remoteScriptOnReconnectCheckbox, remoteScriptHelpLabel})
            block.staying.push_back(v);
    updateScriptBlock(*this, block, localCommandEditorExpanded);
}

void QMSConnectionWindowController::updateRemoteScriptControls() {
    if (!remoteScriptEnabledCheckbox) return;
    ScriptBlockViews block{remoteScriptEnabledCheckbox, remoteScriptStopOnErrorCheckbox, remoteScriptOnReconnectCheckbox,
                           remoteScriptTextView,        remoteScriptScrollView,          remoteScriptHelpLabel,
                           {remoteScriptShellLabel, remoteScriptShellPicker}, {}};
    // The local block is missing here because it lies above and has to move along. The shell views
    // stay, as arrangePostConnectRowsForTexts expects when it works out the check box's expanded
    // level.
    block.staying = {remoteScriptShellLabel,          remoteScriptShellPicker,         remoteScriptScrollView,
                     remoteScriptStopOnErrorCheckbox, remoteScriptOnReconnectCheckbox, remoteScriptHelpLabel};
    updateScriptBlock(*this, block, remoteScriptEditorExpanded);
}

// --- The URL

void QMSConnectionWindowController::postConnectSchemeChanged(Object *) {
    if (!postConnectPreviewField) return;
    // A URL still built from the address and port is simply built again with the new scheme. Once
    // the user has edited it, only its scheme is exchanged and the rest of the text is kept.
    if (!postConnectURLCustomized) {
        refreshPostConnectPreview();
        return;
    }
    const std::string text = postConnectPreviewField->stringValue();
    auto url = foundation::URL::parse(text);
    // Text without a scheme does not parse and stays as typed; other schemes are not ours to change.
    if (!url || (url->scheme() != "http" && url->scheme() != "https")) return;
    const std::string scheme = selectedTag(postConnectSchemePicker.get()) == 2 ? "https" : "http";
    postConnectPreviewField->setStringValue(foundation::URL::replacingScheme(text, scheme).value_or(text));
}

void QMSConnectionWindowController::refreshPostConnectPreview() {
    // An edited URL is never overwritten here. The other types have no local web address to build
    // from, so their field keeps what was loaded or typed.
    if (type != ConnectionTypeLocalForward || !postConnectPreviewField || postConnectURLCustomized) return;
    // The typed address comes first, then the field's placeholder, then "localhost". The port goes
    // the same way but has no last fallback, so without a valid one the URL field becomes empty.
    std::string address = localAddressField ? trimmed(localAddressField->stringValue()) : std::string();
    if (address.empty() && localAddressField) address = localAddressField->placeholderString();
    if (address.empty()) address = "localhost";
    std::string port = localPortField ? trimmed(localPortField->stringValue()) : std::string();
    if (port.empty() && localPortField) port = localPortField->placeholderString();
    // Checked before std::stoll below, which throws on text that is not a number.
    if (!QMSConnection::isValidPort(port)) {
        postConnectPreviewField->setStringValue("");
        return;
    }
    const std::string scheme = selectedTag(postConnectSchemePicker.get()) == 2 ? "https" : "http";
    postConnectPreviewField->setStringValue(
        QMSConnection::localForwardWebURLForAddress(address, std::stoll(port), scheme).value_or(std::string()));
}

// The counterpart of postConnectSchemeChanged: here the picker follows the typed URL. Text that
// does not parse, or that has another scheme, leaves the picker as it was, so it does not flicker
// during typing.
void QMSConnectionWindowController::updatePostConnectSchemeFromURLField() {
    if (!postConnectPreviewField || !postConnectSchemePicker) return;
    auto url = foundation::URL::parse(trimmed(postConnectPreviewField->stringValue()));
    if (!url) return;
    if (url->scheme() == "https") postConnectSchemePicker->selectItemWithTag(2);
    else if (url->scheme() == "http") postConnectSchemePicker->selectItemWithTag(1);
}

// Returns true only for the URL field. An edit of the local address or port refreshes the preview
// but still returns false.
bool QMSConnectionWindowController::postConnectFieldDidChange(const TextField &field) {
    if (!postConnectPreviewField) return false;
    if (&field == postConnectPreviewField.get()) {
        // Clearing the field is an edit too: the flag stays set and an empty URL is stored. The
        // next load takes an empty URL as not edited and, on a local forward, builds it again.
        postConnectURLCustomized = true;
        if (type == ConnectionTypeLocalForward) updatePostConnectSchemeFromURLField();
        return true;
    }
    if (&field == localAddressField.get() || &field == localPortField.get()) refreshPostConnectPreview();
    return false;
}

bool QMSConnectionWindowController::isValidPostConnectURL(const std::string &text) {
    auto url = foundation::URL::parse(trimmed(text));
    return url && (url->scheme() == "http" || url->scheme() == "https") && !url->host().empty() && url->user().empty() &&
           url->password().empty();
}

// The looser rule for "Open URL" on compact types: any scheme will do, and neither the host nor a
// user name is looked at.
bool QMSConnectionWindowController::isValidCustomPostConnectURL(const std::string &text) {
    auto url = foundation::URL::parse(trimmed(text));
    return url && !url->scheme().empty();
}

// --- Loading and saving

void QMSConnectionWindowController::loadPostConnectSettings() {
    if (!postConnectActionPicker) return;
    // The flag is false while the controls are being filled and becomes true just before the VNC
    // picker is refreshed.
    postConnectConfigurationLoaded = false;
    // The stored action may be one this type does not offer, such as "Open VNC" on a SOCKS proxy.
    // No item has that tag then, and the first one, "Do nothing", is chosen.
    if (!postConnectActionPicker->selectItemWithTag(config[Keys::postConnectAction].integerValue()))
        postConnectActionPicker->selectItemAtIndex(0);
    postConnectOpenOnReconnectCheckbox->setOn(config[Keys::postConnectOpenOnReconnect].boolValue());
    // Anything but "https", in whatever case, selects HTTP, and so does a missing value.
    const bool https = foundation::text::lowercase(config.string(Keys::postConnectScheme)) == "https";
    postConnectSchemePicker->selectItemWithTag(https ? 2 : 1);
    const std::string storedURL = config.string(Keys::postConnectURL);
    postConnectPreviewField->setStringValue(storedURL);
    postConnectVNCUsernameField->setStringValue(config.string(Keys::postConnectVNCUsername));
    // A stored URL exists only if the user edited it, so its presence restores the flag. Its own
    // scheme then overrides the separately stored one, so that picker and text agree.
    postConnectURLCustomized = !storedURL.empty();
    if (postConnectURLCustomized) updatePostConnectSchemeFromURLField();
    // The chosen VNC app lives in these members and not in a control; saving writes them back as
    // they are.
    postConnectVNCBundleID = config.string(Keys::postConnectVNCBundleID);
    postConnectVNCBookmark = config.string(Keys::postConnectVNCAppBookmark);
    postConnectVNCAppName = config.string(kVNCAppNameKey);

    localCommandEnabledCheckbox->setOn(config[Keys::localCommandEnabled].boolValue());
    localCommandOnReconnectCheckbox->setOn(config[Keys::localCommandOnReconnect].boolValue());
    // Defaults to on when the settings do not hold the key yet.
    localCommandStopOnErrorCheckbox->setOn(config[Keys::localCommandStopOnError].boolValue(true));
    localCommandTextView->setString(config.string(Keys::localCommandScript));
    updateLocalCommandControls();
    if (remoteScriptEnabledCheckbox) {
        remoteScriptEnabledCheckbox->setOn(config[Keys::remoteScriptEnabled].boolValue());
        remoteScriptOnReconnectCheckbox->setOn(config[Keys::remoteScriptOnReconnect].boolValue());
        remoteScriptStopOnErrorCheckbox->setOn(config[Keys::remoteScriptStopOnError].boolValue(true));
        remoteScriptTextView->setString(config.string(Keys::remoteScriptText));
        // Any value other than "powershell", a missing one included, selects "POSIX sh".
        remoteScriptShellPicker->selectItemAtIndex(config.string(Keys::remoteScriptShell) == "powershell" ? 1 : 0);
        updateRemoteScriptControls();
    }
    refreshPostConnectBrowserPicker();
    postConnectConfigurationLoaded = true;
    refreshPostConnectVNCPicker();
    // The script updates call this only when a block changes its height, so it is called here to
    // apply the loaded action in each case.
    updatePostConnectActionControls();
}

// Copies the controls into out and leaves config alone. It does not judge the values;
// checkPostConnectSettingsBeforeStoring does that.
void QMSConnectionWindowController::writePostConnectSettings(Dictionary &out) const {
    if (!postConnectActionPicker) return;
    auto flag = [](const std::shared_ptr<Button> &box) { return foundation::Value(std::int64_t(box->isOn() ? 1 : 0)); };
    // The pointer form of any_cast gives null for an item without a string instead of throwing, so
    // an empty selection and an item without a value both end in the fallback.
    auto represented = [](const std::shared_ptr<QMSAnchoredPopUpButton> &popUp, const std::string &fallback) {
        auto item = popUp->selectedItem();
        const std::string *text = item ? std::any_cast<std::string>(&item->representedObject()) : nullptr;
        return text ? *text : fallback;
    };
    out.set(Keys::postConnectAction, std::int64_t(selectedTag(postConnectActionPicker.get())));
    out.set(Keys::postConnectOpenOnReconnect, flag(postConnectOpenOnReconnectCheckbox));
    out.set(Keys::postConnectScheme, selectedTag(postConnectSchemePicker.get()) == 2 ? "https" : "http");
    out.set(Keys::postConnectBrowserBundleID, represented(postConnectBrowserPicker, ""));
    out.set(Keys::postConnectVNCBundleID, postConnectVNCBundleID);
    out.set(Keys::postConnectVNCAppBookmark, postConnectVNCBookmark);
    out.set(kVNCAppNameKey, postConnectVNCAppName);
    out.set(Keys::postConnectVNCUsername, trimmed(postConnectVNCUsernameField->stringValue()));
    out.erase(kLegacyVNCPasswordKey);
    // A URL that follows the address and port is not stored. Storing it would make the next load
    // treat it as edited, and it would no longer follow those fields.
    if (postConnectURLCustomized) out.set(Keys::postConnectURL, trimmed(postConnectPreviewField->stringValue()));
    else out.erase(Keys::postConnectURL);
    // The script is stored even while its check box is off, and without trimming, so switching it
    // off does not lose the text.
    out.set(Keys::localCommandEnabled, flag(localCommandEnabledCheckbox));
    out.set(Keys::localCommandOnReconnect, flag(localCommandOnReconnectCheckbox));
    out.set(Keys::localCommandStopOnError, flag(localCommandStopOnErrorCheckbox));
    out.set(Keys::localCommandScript, localCommandTextView->string());
    // For types without a remote block, remote script keys already in out are left untouched.
    if (remoteScriptEnabledCheckbox) {
        out.set(Keys::remoteScriptEnabled, flag(remoteScriptEnabledCheckbox));
        out.set(Keys::remoteScriptOnReconnect, flag(remoteScriptOnReconnectCheckbox));
        out.set(Keys::remoteScriptStopOnError, flag(remoteScriptStopOnErrorCheckbox));
        out.set(Keys::remoteScriptText, remoteScriptTextView->string());
        out.set(Keys::remoteScriptShell, represented(remoteScriptShellPicker, "sh"));
    }
}

// Returns true when the page may be stored. The first rule that fails shows its message, moves the
// focus to the control concerned and ends the check, so only one problem is reported at a time.
bool QMSConnectionWindowController::checkPostConnectSettingsBeforeStoring() {
    if (!postConnectActionPicker) return true;
    const std::string u = trimmed(postConnectPreviewField->stringValue());
    const long t = selectedTag(postConnectActionPicker.get());
    const bool compact = type != ConnectionTypeLocalForward;
    const std::string webRule = QMSLocalizedString("Use a complete HTTP or HTTPS URL without a username or password.");
    auto refuse = [&](const std::string &message, const std::shared_ptr<View> &focus) {
        QMSToastShow(presentationWindow(), QMSToastKindError, message);
        presentationWindow()->makeFirstResponder(focus);
        return false;
    };
    const bool webAction = t == PostConnectActionOpenURL || t == PostConnectActionOpenProxyBrowser;
    // A local forward needs a URL for a web action, so an empty field, as left by an invalid port,
    // is refused here. The compact types may leave it blank; "Open URL" then takes any scheme,
    // while the proxy browser keeps to HTTP and HTTPS.
    if (!compact && webAction && !isValidPostConnectURL(u)) return refuse(webRule, postConnectPreviewField);
    if (compact && t == PostConnectActionOpenURL && !u.empty() && !isValidCustomPostConnectURL(u))
        return refuse(QMSLocalizedString("Enter a complete URL, including its scheme."), postConnectPreviewField);
    if (compact && t == PostConnectActionOpenProxyBrowser && !u.empty() && !isValidPostConnectURL(u))
        return refuse(webRule, postConnectPreviewField);
    if (localCommandEnabledCheckbox->isOn()) {
        const std::string script = localCommandTextView->string();
        // Text of only spaces or line breaks counts as empty. The length below is taken from the
        // untrimmed text, because that is what gets stored.
        if (trimmed(script).empty()) return refuse(QMSLocalizedString("Enter a local script before enabling it."), localCommandTextView);
        if (script.size() > kMaximumScriptBytes)
            return refuse(QMSLocalizedString("Local script must be 4096 bytes or shorter."), localCommandTextView);
    }
    if (remoteScriptEnabledCheckbox && remoteScriptEnabledCheckbox->isOn()) {
        const std::string script = remoteScriptTextView->string();
        if (trimmed(script).empty()) return refuse(QMSLocalizedString("Enter a remote script before enabling it."), remoteScriptTextView);
        if (script.size() > kMaximumScriptBytes)
            return refuse(QMSLocalizedString("Remote script must be 4096 bytes or shorter."), remoteScriptTextView);
        // These two options are read from config and not from a control of this page. Either one
        // rules out an enabled remote script.
        if (config.boolean(Keys::addSSHOptions) || config.boolean(Keys::useScriptForHostname))
            return refuse(QMSLocalizedString("Remote scripts require the built-in SSH transport. Disable custom SSH options and hostname scripts."),
                          remoteScriptTextView);
    }
    return true;
}

// --- Language

void QMSConnectionWindowController::refreshPostConnectLocalizedContent() {
    if (!postConnectActionPicker) return;
    // Refilling the picker drops its selection, so the tag is kept across it. The index would
    // serve as well only as long as the items keep their order.
    const long tag = selectedTag(postConnectActionPicker.get());
    fillActionPicker(*postConnectActionPicker, type);
    postConnectActionPicker->selectItemWithTag(tag);
    postConnectActionPicker->setAccessibilityLabel(QMSLocalizedString("When connected:"));
    postConnectOpenOnReconnectCheckbox->setTitle(QMSLocalizedString("Open again after reconnect"));
    postConnectActionLabel->setStringValue(QMSLocalizedString("When connected:"));
    postConnectSchemeLabel->setStringValue(QMSLocalizedString("Web protocol:"));
    postConnectSchemePicker->setAccessibilityLabel(QMSLocalizedString("Web protocol:"));
    postConnectBrowserLabel->setStringValue(QMSLocalizedString("Browser:"));
    postConnectBrowserPicker->setAccessibilityLabel(QMSLocalizedString("Browser:"));
    postConnectVNCLabel->setStringValue(QMSLocalizedString("VNC app:"));
    postConnectVNCPicker->setAccessibilityLabel(QMSLocalizedString("VNC app:"));
    postConnectChooseVNCAppButton->setTitle(QMSLocalizedString("Choose..."));
    const std::string username = QMSLocalizedString("Username");
    postConnectVNCUsernameLabel->setStringValue(username);
    postConnectVNCUsernameField->setPlaceholderString(username);
    postConnectVNCUsernameField->setAccessibilityLabel(username);
    const std::string urlLabel = type != ConnectionTypeLocalForward ? QMSLocalizedString("Custom URL:") : QMSLocalizedString("Local URL:");
    postConnectPreviewLabel->setStringValue(urlLabel);
    postConnectPreviewField->setAccessibilityLabel(urlLabel);
    postConnectTabViewItem->setLabel(QMSLocalizedString("After Connect"));
    // Unlike the other labels here, this one is not created with the page, so it may be null.
    if (postConnectSectionTitleLabel) postConnectSectionTitleLabel->setStringValue(QMSLocalizedString("After Connect"));
    // Sets the same texts as scriptBlock did when building; the script itself is not touched. A
    // text added to one place has to be added to the other.
    auto block = [](const ScriptBlockTexts &texts, TextField &title, Button &enable, TextView &text, TextField &hint, Button &stop,
                    Button &again) {
        title.setStringValue(QMSLocalizedString(texts.title));
        enable.setTitle(QMSLocalizedString(texts.enable));
        text.setAccessibilityLabel(QMSLocalizedString(texts.accessibility));
        hint.setStringValue(QMSLocalizedString(texts.hint));
        stop.setTitle(QMSLocalizedString("Stop on error"));
        again.setTitle(QMSLocalizedString("Run again after reconnect"));
    };
    block(kLocalTexts, *localCommandTitleLabel, *localCommandEnabledCheckbox, *localCommandTextView, *localCommandCompatibilityLabel,
          *localCommandStopOnErrorCheckbox, *localCommandOnReconnectCheckbox);
    if (remoteScriptEnabledCheckbox) {
        block(kRemoteTexts, *remoteScriptTitleLabel, *remoteScriptEnabledCheckbox, *remoteScriptTextView, *remoteScriptHelpLabel,
              *remoteScriptStopOnErrorCheckbox, *remoteScriptOnReconnectCheckbox);
        remoteScriptShellLabel->setStringValue(QMSLocalizedString("Shell:"));
        remoteScriptShellPicker->setAccessibilityLabel(QMSLocalizedString("Shell:"));
    }
    // The new titles have other widths, so the rows are arranged after all texts are set. The last
    // call then renews the help text and places the action row from the adjusted frames.
    arrangePostConnectRowsForTexts();
    refreshPostConnectBrowserPicker();
    refreshPostConnectVNCPicker();
    updatePostConnectActionControls();
}
