// The target row of a local or remote forward: a kind pop-up in place of the row's caption, and a
// socket-path field over the host and port fields while the Unix socket kind is chosen, with a
// menu of well-known paths and the paths that connected before.

#include <algorithm>
#include <cmath>

#include "editing/QMSConnectionWindowController.h"
#include "editing/QMSEditorLayoutViews.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/Screen.h"
#include "platform/appkit/Window.h"
#include "shell/QMSBundledSymbolIcon.h"

using namespace appkit;
namespace Keys = ConnectionConfigKey;

namespace {

// Stored in config under the row's type key. Just the exact text "unix" turns on the socket field;
// an empty or unknown value reads as TCP.
constexpr const char *kUnixKind = "unix", *kTCPKind = "tcp";
// Captions lie wholly left of the fields or wholly between the host and port fields.
constexpr double kCaptionRight = 163, kPortCaptionLeft = 440, kPortCaptionRight = 486;
// Least width of a history row, used when the socket field is narrower than this.
constexpr double kHistoryRowMinimumWidth = 400, kHistoryRowHeight = 25;
// The kind pop-up's least width and its gap to the fields after it.
constexpr double kPickerWidth = 151, kPickerGap = 6;

}  // namespace

// Runs from layoutEditorContentView once the rows stand at their final height, because the pop-up
// and the socket field take their place from the host field's frame. Other connection types get no
// row, and every other method here then finds forwardEndpointRows empty and does nothing.
void QMSConnectionWindowController::installForwardEndpointControlsInView(View &page, double rightEdge) {
    // A second run would lay another pop-up and socket field over the first, so at most one row is
    // ever added here.
    if (!forwardEndpointRows.empty()) return;
    ForwardEndpointRow row;
    if (type == ConnectionTypeLocalForward) {
        // A local forward ends at a host on the remote side and a remote forward at one on the
        // local side, so the keys, fields and side name cross over from the forward's type.
        row = {Keys::remoteTargetEndpointType, Keys::remoteTargetSocketPath, "remote", remoteHostField, remoteHostPortField, nullptr, nullptr, {}};
    } else if (type == ConnectionTypeRemoteForward) {
        row = {Keys::localTargetEndpointType, Keys::localTargetSocketPath, "local", localAddressField, localPortField, nullptr, nullptr, {}};
    } else {
        return;
    }
    if (!row.host || !row.port) return;
    const double centre = row.host->frame().midY();
    // Captions are found by position, as they have no members here. With the host field at 164 to
    // 438 and the port field from 486, a label at 445 to 480 counts as the port's caption, while
    // one at 300 to 450 is left alone.
    for (auto &v : page.subviews()) {
        auto label = std::dynamic_pointer_cast<TextField>(v);
        if (!label || label->isEditable() || std::abs(v->frame().midY() - centre) > 6) continue;
        const Rect f = v->frame();
        if (f.maxX() <= kCaptionRight || (f.minX() >= kPortCaptionLeft && f.maxX() <= kPortCaptionRight)) row.labels.push_back(label);
    }

    // Centred on the host field's row. From x 7 the least width of 151 and the gap of 6 end at
    // 164, where the layout starts the fields.
    row.picker = std::make_shared<QMSAnchoredPopUpButton>(Rect{7, centre - 12.5, kPickerWidth, 25}, false);
    row.picker->setFont(Font::systemFont(13));
    row.picker->setAction(actionFor("forwardEndpointSelectorChanged:", &QMSConnectionWindowController::forwardEndpointSelectorChanged));
    row.picker->setAutoresizingMask(Autoresizing::MaxXMargin | Autoresizing::MinYMargin);

    const Rect host = row.host->frame();
    // Spans the host field, the port caption and the port field, which are hidden while this one
    // shows.
    row.socket = QMSSocketPathComboBox::make({editorFieldsLeft, host.minY(), rightEdge - editorFieldsLeft, host.height()});
    // The controller owns the row, the row owns the field and the field owns this closure, so a
    // strong capture would keep all of them alive for good.
    std::weak_ptr<QMSConnectionWindowController> weak = sharedAs<QMSConnectionWindowController>();
    row.socket->menuAction = [weak](QMSSocketPathComboBox &field) {
        if (auto self = weak.lock()) self->showSocketPaths(&field);
    };
    row.socket->setCompletes(false);
    row.socket->setFont(Font::systemFont(13));
    row.socket->setPlaceholderString(QMSLocalizedString("Socket Path (e.g. /var/run/docker.sock)"));
    row.socket->setDelegate(std::weak_ptr<TextFieldDelegate>(sharedAs<QMSConnectionWindowController>()));
    row.socket->setAutoresizingMask(Autoresizing::MaxXMargin | Autoresizing::MinYMargin);

    page.addSubview(row.picker);
    page.addSubview(row.socket);
    // The row must be in the vector before the refresh, which walks the vector to set titles,
    // widths and visibility.
    forwardEndpointRows.push_back(std::move(row));
    refreshForwardEndpointControls();
}

// Rebuilds the controls from config, so a new value has to be stored there before this runs.
// Socket text that has not reached config is replaced by the stored path.
void QMSConnectionWindowController::refreshForwardEndpointControls() {
    for (auto &row : forwardEndpointRows) {
        const bool socketMode = config.string(row.typeKey) == kUnixKind;
        const bool remote = row.side == "remote";
        // The titles are added anew so that they follow a language change, and the selection is
        // set again afterwards. The order matters: forwardEndpointSelectorChanged takes index 1 as
        // the Unix socket.
        row.picker->removeAllItems();
        row.picker->addItemWithTitle(remote ? QMSLocalizedString("Remote TCP") : QMSLocalizedString("Local TCP"));
        row.picker->addItemWithTitle(remote ? QMSLocalizedString("Remote Unix Socket") : QMSLocalizedString("Local Unix Socket"));
        row.picker->selectItemAtIndex(socketMode ? 1 : 0);
        row.picker->setAccessibilityLabel(remote ? QMSLocalizedString("Remote endpoint") : QMSLocalizedString("Local endpoint"));
        // The pop-up is as wide as its longest kind and the caption column; the fields after it
        // start past it.
        const Rect picker = row.picker->frame();
        // With the fields at 164, a longest title of 170.2 points gives a width of 171, and the
        // fields then start at 7 + 171 + 6 = 184.
        const double width = std::max({kPickerWidth, editorFieldsLeft - kPickerGap - picker.minX(),
                                       std::ceil(row.picker->intrinsicContentSize().width)});
        row.picker->setFrame({picker.minX(), picker.minY(), width, picker.height()});
        for (const std::shared_ptr<View> &field : {std::shared_ptr<View>(row.socket), std::shared_ptr<View>(row.host)}) {
            const Rect f = field->frame();
            const double left = std::max(editorFieldsLeft, picker.minX() + width + kPickerGap);
            // The right edge stays put: a host field at 164 to 438 becomes 184 to 438. It moves
            // back when a shorter title allows it. A field that starts left of the column is left
            // alone unless the pop-up reaches past the column.
            if (f.minX() != left && (f.minX() >= editorFieldsLeft || left > editorFieldsLeft)) field->setFrame({left, f.minY(), f.maxX() - left, f.height()});
        }

        row.socket->setStringValue(config.string(row.pathKey));
        row.socket->setPlaceholderString(QMSLocalizedString("Socket Path (e.g. /var/run/docker.sock)"));
        row.socket->setAccessibilityLabel(remote ? QMSLocalizedString("Remote Socket Path") : QMSLocalizedString("Local Socket Path"));
        row.socket->setHidden(!socketMode);
        row.host->setHidden(socketMode);
        row.port->setHidden(socketMode);
        // A caption ending left of the host field stays hidden in both modes, since the pop-up
        // stands in its place. The port caption hides in socket mode only. The host frame is read
        // after the move above.
        for (auto &label : row.labels) label->setHidden(label->frame().maxX() <= row.host->frame().minX() || socketMode);
    }
}

void QMSConnectionWindowController::forwardEndpointSelectorChanged(Object *sender) {
    auto it = std::find_if(forwardEndpointRows.begin(), forwardEndpointRows.end(),
                           [&](const ForwardEndpointRow &row) { return row.picker.get() == sender; });
    if (it == forwardEndpointRows.end()) return;
    // Only the kind is written; the stored path is untouched and shows again when the user
    // switches back. Config comes first because the refresh reads the kind from it.
    config.set(it->typeKey, std::string(it->picker->indexOfSelectedItem() == 1 ? kUnixKind : kTCPKind));
    refreshForwardEndpointControls();
    updateForwardEndpointSubmission();
}

// The result points into forwardEndpointRows and is valid until that vector changes; nullptr for a
// field that is no row's socket field.
const QMSConnectionWindowController::ForwardEndpointRow *
QMSConnectionWindowController::forwardEndpointRowForSocketField(const TextField &field) const {
    for (auto &row : forwardEndpointRows)
        if (row.socket.get() == &field) return &row;
    return nullptr;
}

void QMSConnectionWindowController::showSocketPaths(Object *sender) {
    auto field = dynamic_cast<TextField *>(sender);
    const ForwardEndpointRow *row = field ? forwardEndpointRowForSocketField(*field) : nullptr;
    if (!row) return;
    // A strong reference of its own, so the field outlives whatever the menu's actions do to the
    // row.
    auto socket = row->socket;

    auto menu = Menu::make();
    auto header = menu->addItemWithTitle(QMSLocalizedString("Common socket paths"));
    header->setEnabled(false);
    for (const auto &path : QMSConnection::socketPathPresets()) {
        auto item = menu->addItemWithTitle(path, actionFor("selectSocketPath:", &QMSConnectionWindowController::selectSocketPath));
        // Stored for selectSocketPath, which reads it back as a std::string and ignores a value of
        // another type.
        item->setRepresentedObject(path);
    }
    const auto history = QMSConnection::socketPathHistoryForType(type);
    if (!history.empty()) {
        menu->addItem(MenuItem::separator());
        menu->addItemWithTitle(QMSLocalizedString("Socket path history"))->setEnabled(false);
        const double width = std::max(socket->bounds().width(), kHistoryRowMinimumWidth);
        for (const auto &path : history) {
            // This item has no action of its own. Its view holds two buttons, one to use the path
            // and one to remove it, and their handlers have to close the menu themselves.
            auto item = menu->addItemWithTitle(path);
            auto rowView = std::make_shared<QMSSocketPathHistoryRow>(Rect{0, 0, width, kHistoryRowHeight});
            auto title = Button::withTitle(path, actionFor("selectSocketPathFromButton:",
                                                               &QMSConnectionWindowController::selectSocketPathFromButton));
            title->setBordered(false);
            title->setAlignment(TextAlignment::Left);
            title->setFont(Font::menuFont(13));
            // The handlers learn the path from the identifier of the button pressed, so both
            // buttons carry it.
            title->setIdentifier(path);
            // In a row 400 wide the title takes 12 to 366 and the remove button 368 to 394.
            title->setFrame({12, 0, width - 46, kHistoryRowHeight});
            auto remove = Button::withImage(QMSBundledSymbolIcon("trash", "NSTrashEmpty"),
                                            actionFor("removeSocketPathHistoryFromButton:",
                                                         &QMSConnectionWindowController::removeSocketPathHistoryFromButton));
            remove->setBordered(false);
            remove->setImagePosition(ImagePosition::ImageOnly);
            remove->setContentTintColor(Color::secondaryLabelColor());
            remove->setToolTip(QMSLocalizedString("Remove from history"));
            remove->setAccessibilityLabel(QMSLocalizedString("Remove from history"));
            remove->setIdentifier(path);
            remove->setFrame({width - 32, 0, 26, kHistoryRowHeight});
            rowView->addSubview(title);
            rowView->addSubview(remove);
            item->setView(rowView);
        }
    }

    // Below the field when the menu fits there as well as above, else above it.
    const Rect onScreen = socket->convertRectToScreen(socket->bounds());
    menu->setMinimumWidth(onScreen.width());
    std::shared_ptr<Screen> screen;
    if (auto w = socket->window()) screen = w->screen();
    if (!screen) screen = Screen::mainScreen();
    // With no screen at all the field's own rectangle stands in; both rooms are then 0 and the
    // menu goes below.
    const Rect visible = screen ? screen->visibleFrame() : onScreen;
    const double menuHeight = menu->size().height;
    const double roomBelow = onScreen.minY() - visible.minY(), roomAbove = visible.maxY() - onScreen.maxY();
    // The origin is the menu's top left corner, with y growing upwards. A 200 point menu with 150
    // below and 500 above goes above, as 208 exceeds 150. With just 120 above it goes below, where
    // there is more room.
    const Point origin = std::min(menuHeight + 8, roomAbove) <= roomBelow ? Point{onScreen.minX(), onScreen.minY() - 8}
                                                                          : Point{onScreen.minX(), onScreen.maxY() + menuHeight + 8};
    // Set before popUp, which returns when tracking ends, because the history buttons fire in
    // between and close the menu through this member.
    activeSocketPathMenu = menu;
    // Keeps the controller alive until popUp returns; the reset after it still touches a member.
    auto keep = sharedAs<QMSConnectionWindowController>();
    menu->popUp(nullptr, origin, nullptr);
    activeSocketPathMenu.reset();
}

void QMSConnectionWindowController::selectSocketPath(Object *sender) {
    auto item = dynamic_cast<MenuItem *>(sender);
    if (!item) return;
    // The pointer form of any_cast yields null for another type, so such an item does nothing
    // instead of throwing.
    if (auto path = std::any_cast<std::string>(&item->representedObject())) useSocketPath(*path);
}

void QMSConnectionWindowController::selectSocketPathFromButton(Object *sender) {
    auto button = dynamic_cast<View *>(sender);
    if (!button) return;
    // Copied before the menu is cancelled, since closing it may release the row and this button
    // with it.
    const std::string path = button->identifier();
    if (activeSocketPathMenu) activeSocketPathMenu->cancelTracking();
    useSocketPath(path);
}

void QMSConnectionWindowController::removeSocketPathHistoryFromButton(Object *sender) {
    auto button = dynamic_cast<View *>(sender);
    if (!button) return;
    const std::string path = button->identifier();
    if (activeSocketPathMenu) activeSocketPathMenu->cancelTracking();
    // Closing the menu first avoids showing a row that is gone; the next opening reads the history
    // again. The field and config keep the path if it is in use.
    QMSConnection::forgetSocketPath(path, type);
}

// Takes the first row, which suffices because installation adds no more than one.
void QMSConnectionWindowController::useSocketPath(const std::string &path) {
    if (forwardEndpointRows.empty()) return;
    const ForwardEndpointRow &row = forwardEndpointRows.front();
    row.socket->setStringValue(path);
    // Config gets the text as the field now holds it, so the two agree, and it gets it before the
    // submission rule is applied.
    config.set(row.pathKey, row.socket->stringValue());
    updateForwardEndpointSubmission();
    if (auto w = presentationWindow()) w->makeFirstResponder(row.socket);
}

void QMSConnectionWindowController::updateForwardEndpointSubmission() {
    if (disableValidation) return;
    applySubmissionRule();
}
