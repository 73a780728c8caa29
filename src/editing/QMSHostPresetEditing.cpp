// Host presets in the editor: the "Preset Host:" picker, linking a connection to a preset (the
// preset's values shown in locked fields, the connection's own values kept aside) and unlinking,
// the one-time copy of a system ssh host, and the notice and resize handle of the custom options.

#include <algorithm>
#include <cmath>

#include "editing/QMSConnectionWindowController.h"
#include "editing/QMSEditorLayoutViews.h"
#include "model/QMSLocalization.h"

using namespace appkit;
using foundation::Dictionary;
using foundation::Value;
namespace Keys = ConnectionConfigKey;

namespace {

// Indentation for folders nested deeper than this stops growing: addPresetHostMenuItems clamps the
// level, so a host at depth 18 is drawn at 15, the highest level an AppKit menu item takes.
constexpr int kMaximumIndentation = 15;
constexpr double kCustomOptionsMinimumHeight = 68, kCustomOptionsMaximumHeight = 240;
// The shift has to stay larger than the notice plus its offset of 1. With these values 36 - (1 +
// 30) leaves 5 points between the notice and the text area above it.
constexpr double kNoticeShift = 36, kNoticeHeight = 30;

// The scroll view of the custom options when it is a direct subview of page.
std::shared_ptr<ScrollView> customOptionsScrollIn(const std::shared_ptr<TextView> &options, const View &page) {
    // The parent is compared by identity, because the callers do frame arithmetic in the
    // coordinates of page. A scroll view nested in some other container gives null, and the
    // callers then leave the layout alone.
    if (!options) return nullptr;
    auto scroll = options->enclosingScrollView();
    return scroll && scroll->superview().get() == &page ? scroll : nullptr;
}

// Text as shown in a field: strings as they are, numbers in decimal, else "".
std::string shownText(const Value &value) { return QMSEditorBinder::textOf(value); }

}  // namespace

// --- The picker

void QMSConnectionWindowController::ensurePresetHostPicker() {
    // The first call that finds nameField builds the label and picker; later calls return here, so
    // the views are not added twice. Before nameField exists nothing is made and a later call can
    // still do it.
    if (presetHostPicker || !nameField) return;
    presetHostPickerLabel = TextField::labelWithString(QMSLocalizedString("Preset Host:"));
    presetHostPickerLabel->setFrame({7, 4, 151, 17});
    presetHostPickerLabel->setAlignment(TextAlignment::Right);
    presetHostPickerLabel->setAutoresizingMask(Autoresizing::MaxXMargin | Autoresizing::MinYMargin);
    presetHostPicker = std::make_shared<QMSAnchoredPopUpButton>(Rect{164, 1, 399, 25}, false);
    presetHostPicker->setAutoresizingMask(Autoresizing::MaxXMargin | Autoresizing::MinYMargin);
    presetHostPicker->setFont(Font::systemFont(13));
    presetHostPicker->setFocusRingType(FocusRingType::None);
    presetHostPicker->setAccessibilityLabel(QMSLocalizedString("Preset Host:"));
    if (auto page = nameField->superview()) {
        page->addSubview(presetHostPickerLabel);
        page->addSubview(presetHostPicker);
    }
    // Puts the picker between the name and the server in the tab order, matching its place in the
    // form. Without both links the keyboard would pass it by.
    nameField->setNextKeyView(presetHostPicker);
    presetHostPicker->setNextKeyView(sshServerField);
    // Until configurePresetHostPickerWithHosts fills the menu there is nothing to choose, so the
    // picker shows its one entry and is disabled.
    presetHostPicker->addItemWithTitle(QMSLocalizedString("Custom"));
    presetHostPicker->setEnabled(false);
}

std::shared_ptr<QMSAnchoredPopUpButton> QMSConnectionWindowController::configurePresetHostPickerWithHosts(
    const std::vector<QMSConnection::Pointer> &hosts, Action action) {
    // As with AppKit window controllers, asking for the window gives it the chance to load first.
    // ensurePresetHostPicker gives up while nameField is null, and this method would then return
    // null.
    window();
    ensurePresetHostPicker();
    if (!presetHostPicker) return nullptr;

    // The menu is rebuilt from scratch on each call: index 0 is the unlinked choice, index 1 a
    // disabled heading, and the hosts follow from index 2, indented one level below the heading.
    presetHostPicker->removeAllItems();
    presetHostPicker->addItemWithTitle(QMSLocalizedString("Custom"));
    presetHostPicker->addItemWithTitle(QMSLocalizedString("My Hosts"))->setEnabled(false);
    // The hosts are added inside this call, and its result decides whether the picker can be used.
    // A tree that holds folders but no host leaves it disabled.
    presetHostPicker->setEnabled(addPresetHostMenuItems(hosts, 1));
    // An earlier selection is lost with the old items. To show a linked preset, it has to be
    // selected on the returned picker after this call.
    presetHostPicker->selectItemAtIndex(0);
    presetHostPicker->setAction(std::move(action));
    return presetHostPicker;
}

// Walks the tree depth first, so each folder is followed directly by its contents one level
// deeper. The result is true when a host was added at any depth: a folder whose subfolder holds
// one host reports true, an empty folder false.
bool QMSConnectionWindowController::addPresetHostMenuItems(const std::vector<QMSConnection::Pointer> &items, int indentation) {
    bool addedHost = false;
    for (auto &item : items) {
        // Null entries and items of other types are skipped together with whatever lies under
        // them, as the recursion below is reached for folders only.
        if (!item || (item->type() != ConnectionTypeContainer && item->type() != ConnectionTypeHost)) continue;
        // The item goes through the menu and not through the button's own addItemWithTitle, which
        // in AppKit removes an existing item of the same title. Two hosts in different folders may
        // share a name.
        auto menuItem = presetHostPicker->itemMenu()->addItemWithTitle(item->name());
        menuItem->setIndentationLevel(std::min(indentation, kMaximumIndentation));
        if (item->type() == ConnectionTypeContainer) {
            menuItem->setEnabled(false);
            if (addPresetHostMenuItems(item->children(), indentation + 1)) addedHost = true;
        } else {
            // The preset travels with its menu item, so the chosen host can be read from the item
            // itself and need not be looked up by a title that may occur twice.
            menuItem->setRepresentedObject(item);
            addedHost = true;
        }
    }
    return addedHost;
}

// --- Linking and unlinking

void QMSConnectionWindowController::applyHostProfile(const QMSConnection::Pointer &preset) {
    // Null unlinks and a host preset links. Linking puts the connection's own sign-in values into
    // customSSHFieldValues, shows the preset's in the fields and locks them; unlinking writes the
    // kept values back to config and fields and unlocks the controls.
    window();
    // A linked preset brings its own server and route; one copied earlier from the ssh
    // configuration goes.
    if (preset) {
        config.erase(Keys::systemSSHJumpHosts);
        config.erase(Keys::systemSSHJumpInvalid);
    }
    if (!preset) {
        // These four keys describe the link and the choices made under it. With the link gone, a
        // leftover override would otherwise still be in config beside the connection's own values.
        for (const char *key : {Keys::hostProfileUUID, Keys::hostProfileName, Keys::hostIdentityOverride, Keys::hostCompressionOverride})
            config.erase(key);
        // Without kept values there is nothing to restore: config and the field texts stay as they
        // are, and the code below just releases the controls.
        if (customSSHFieldValues) {
            const Dictionary own = *customSSHFieldValues;
            // Switches are stored as 0 and 1.
            for (const auto &[key, value] : own) config.set(key, value.isBool() ? Value(value.boolValue() ? 1 : 0) : value);
            sshServerField->setStringValue(own.string(Keys::sshServer));
            const std::string port = own.string(Keys::sshPort);
            sshPortField->setStringValue(port.empty() ? std::string("22") : port);
            sshUsernameField->setStringValue(own.string(Keys::sshUsername));
            // A password the user did not type stays where it is (the keychain) and is only shown.
            sshPasswordField->setStringValue(own.contains(Keys::sshPassword) ? own.string(Keys::sshPassword)
                                             : connection                   ? connection->configForKey(Keys::sshPassword).stringValue()
                                                                            : std::string());
            sshIdentityField->setStringValue(own.string(Keys::sshIdentityFile));
            useCustomIDBox->setOn(own.boolean(Keys::useCustomIdentity));
            compressDataBox->setOn(own.boolean(Keys::compressData));
        }
        for (auto &control : std::vector<std::shared_ptr<Control>>{sshServerField, sshPortField, sshUsernameField, sshPasswordField,
                                                                  useCustomIDBox, compressDataBox, useScriptBox})
            control->setEnabled(true);
        toggleUseCustomID(nullptr);
        toggleUseScript(nullptr);
        // Dropping the kept values makes a second unlink harmless. applySystemSSHHostConfiguration
        // unlinks without checking for a link, and values left here would then overwrite newer
        // edits.
        customSSHFieldValues.reset();
        revalidateDisplayedSSHFields();
        refreshForwardEndpointControls();
        refreshJumpHostRows();
        refreshSOCKSPerformanceControls();
        return;
    }
    if (preset->type() != ConnectionTypeHost) return;

    // The own values are taken only on the step from unlinked to linked. When the user switches
    // from preset A to preset B the fields already show A, and reading them again would store A's
    // server as the connection's own. The overrides are likewise cleared only here, so one made
    // under A still holds under B.
    if (config.string(Keys::hostProfileUUID).empty()) {
        Dictionary own;
        own.set(Keys::sshServer, sshServerField->stringValue());
        const std::string port = sshPortField->stringValue();
        own.set(Keys::sshPort, port.empty() ? std::string("22") : port);
        own.set(Keys::sshUsername, sshUsernameField->stringValue());
        // Read from config and not from the field, because the field may show a stored password
        // that the user did not type. When the key is missing, unlinking falls back to the
        // password of the saved connection.
        if (const Value *typed = config.find(Keys::sshPassword)) own.set(Keys::sshPassword, *typed);
        own.set(Keys::useCustomIdentity, useCustomIDBox->isOn());
        own.set(Keys::sshIdentityFile, sshIdentityField->stringValue());
        own.set(Keys::compressData, compressDataBox->isOn());
        customSSHFieldValues = own;
        config.erase(Keys::hostIdentityOverride);
        config.erase(Keys::hostCompressionOverride);
    }
    const std::string uuid = shownText(preset->storedConfigForKey(Keys::UUID));
    if (uuid.empty()) return;
    config.set(Keys::hostProfileUUID, uuid);
    config.set(Keys::hostProfileName, preset->name());

    // A linked connection takes its server from the preset, so the script for the host name is
    // switched off. The controls are disabled after toggleUseScript, so that their final state is
    // set here whatever the toggle does to them.
    config.set(Keys::useScriptForHostname, 0);
    useScriptBox->setOn(false);
    toggleUseScript(nullptr);
    useScriptBox->setEnabled(false);
    scriptField->setEnabled(false);

    // The preset's values are shown, never written: config keeps the connection's own.
    sshServerField->setStringValue(shownText(preset->configForKey(Keys::sshServer)));
    sshPortField->setStringValue(shownText(preset->configForKey(Keys::sshPort)));
    sshUsernameField->setStringValue(shownText(preset->configForKey(Keys::sshUsername)));
    sshPasswordField->setStringValue(shownText(preset->configForKey(Keys::sshPassword)));
    for (auto &field : std::vector<std::shared_ptr<TextField>>{sshServerField, sshPortField, sshUsernameField, sshPasswordField})
        field->setEnabled(false);
    // The password now shown belongs to the preset. A typed one was copied into
    // customSSHFieldValues above, so removing it here loses nothing when the link is new.
    config.erase(Keys::sshPassword);

    // May be empty, when the connection was already linked and no values were kept in this editor.
    // Compression then starts from off, and the loop over server, port and user below changes
    // nothing.
    const Dictionary own = customSSHFieldValues.value_or(Dictionary());
    // With the override set, the connection's own identity choice wins, even when it is "none":
    // override on and useCustomIdentity 0 leave the box off although the preset names a file.
    // Otherwise both values come from the preset.
    const bool identityOverride = config.boolean(Keys::hostIdentityOverride);
    const bool useIdentity = identityOverride ? config.boolean(Keys::useCustomIdentity)
                                              : preset->storedConfigForKey(Keys::useCustomIdentity).boolValue();
    const std::string identity = identityOverride ? config.string(Keys::sshIdentityFile)
                                                  : shownText(preset->storedConfigForKey(Keys::sshIdentityFile));
    // Unlike server, port and user, the identity and compression in effect are written to config,
    // and their boxes stay enabled, so they can still be changed under a link.
    config.set(Keys::useCustomIdentity, useIdentity ? 1 : 0);
    config.set(Keys::sshIdentityFile, identity);
    useCustomIDBox->setOn(useIdentity);
    sshIdentityField->setStringValue(identity);
    toggleUseCustomID(nullptr);
    useCustomIDBox->setEnabled(true);

    // The later source wins: the connection's own value, then the preset's if it stores one, then
    // an override. With own on, a preset storing 0 gives off, while a preset storing nothing
    // leaves it on.
    bool compress = own.boolean(Keys::compressData);
    if (config.boolean(Keys::hostCompressionOverride)) compress = config.boolean(Keys::compressData);
    else if (Value stored = preset->storedConfigForKey(Keys::compressData); !stored.isNull()) compress = stored.boolValue();
    config.set(Keys::compressData, compress ? 1 : 0);
    compressDataBox->setOn(compress);
    compressDataBox->setEnabled(true);

    // The locked fields now show the preset's server, port and user. Writing the kept ones back
    // makes sure that config still holds the connection's own.
    for (const char *key : {Keys::sshServer, Keys::sshPort, Keys::sshUsername})
        if (const Value *value = own.find(key)) config.set(key, *value);
    revalidateDisplayedSSHFields();
    refreshForwardEndpointControls();
    refreshJumpHostRows();
    // UDP consent is read against the shown server and user.
    refreshSOCKSPerformanceControls();
}

// Copies the settings once, without a link: the values go into config as well as into the fields,
// which stay editable, and later changes to the ssh configuration do not follow.
void QMSConnectionWindowController::applySystemSSHHostConfiguration(const Dictionary &settings) {
    // Unlinking has to come first. It may restore kept values into config and fields, and run
    // later it would overwrite the copied ones.
    applyHostProfile(nullptr);
    config.set(Keys::useScriptForHostname, 0);
    useScriptBox->setOn(false);
    toggleUseScript(nullptr);

    const Value &server = settings[Keys::sshServer];
    const Value &port = settings[Keys::sshPort];
    const Value &user = settings[Keys::sshUsername];
    const Value &identity = settings[Keys::sshIdentityFile];
    const std::string serverText = server.isString() ? *server.asString() : std::string();
    // A missing port becomes "22", and a numeric one is stored as decimal text: 2222 gives "2222".
    // A server or identity that is not a string counts as empty.
    const std::string portText = port.isNull() ? std::string("22") : shownText(port);
    // Without a user in the settings the login name of the editor's user is taken, or else that of
    // the current user, much as ssh itself falls back to the local login name.
    const std::string userText = user.isString() ? *user.asString() : (this->user ? this->user : QMSUser::currentUser())->userName();
    const std::string identityText = identity.isString() ? *identity.asString() : std::string();

    config.set(Keys::sshServer, serverText);
    config.set(Keys::sshPort, portText);
    config.set(Keys::sshUsername, userText);
    // The emptied password field is stored as such: the old server's password is removed from the
    // keychain with the save instead of being offered to this server.
    config.set(Keys::sshPassword, std::string());
    config.set(Keys::useCustomIdentity, identityText.empty() ? 0 : 1);
    config.set(Keys::sshIdentityFile, identityText);
    // The host's route comes with it: without its jump hosts the connection would go straight to
    // the server, which the configuration reaches only through them.
    config.erase(Keys::systemSSHJumpHosts);
    config.erase(Keys::systemSSHJumpInvalid);
    // An empty route is not stored. The erase above has removed the one from an earlier copy, so a
    // host without jump hosts ends up without the key.
    if (const foundation::Array *route = settings.array(Keys::systemSSHJumpHosts); route && !route->empty())
        config.set(Keys::systemSSHJumpHosts, *route);
    if (settings.boolean(Keys::systemSSHJumpInvalid)) config.set(Keys::systemSSHJumpInvalid, 1);
    sshServerField->setStringValue(serverText);
    sshPortField->setStringValue(portText);
    sshUsernameField->setStringValue(userText);
    sshPasswordField->setStringValue("");
    useCustomIDBox->setOn(!identityText.empty());
    sshIdentityField->setStringValue(identityText);
    toggleUseCustomID(nullptr);
    revalidateDisplayedSSHFields();
    refreshJumpHostRows();
}

// --- Custom options: notice and resize handle

void QMSConnectionWindowController::installCustomOptionsCompatibilityNoticeInContentView(View &page) {
    auto scroll = customOptionsScrollIn(customSSHOptions, page);
    // The lock tells whether a notice is still alive in the page. A second call would otherwise
    // shift the views by another 36 points.
    if (!scroll || customOptionsCompatibilityNotice.lock()) return;
    const Rect old = scroll->frame();
    const bool was = page.autoresizesSubviews();
    // Autoresizing is off while views are moved by hand, so that resizing masks cannot move them a
    // second time. The page's former setting is put back at the end.
    page.setAutoresizesSubviews(false);
    // Moves the text area and everything level with or above it, opening a strip where its lower
    // edge was. The tolerance of 1 catches neighbours that are slightly off: with the area at 100
    // a view at 99 moves and one at 98 stays. The page's own height is not changed here.
    for (auto &v : page.subviews())
        if (v->frame().minY() >= old.minY() - 1) v->setFrameOrigin({v->frame().minX(), v->frame().minY() + kNoticeShift});
    const std::string text = QMSLocalizedString("Custom SSH options use OpenSSH compatibility mode; traffic statistics are estimated.");
    auto notice = TextField::wrappingLabelWithString(text);
    // With the area formerly at 100, the notice covers 101 to 131 and the area now begins at 136.
    notice->setFrame({old.minX(), old.minY() + 1, old.width(), kNoticeHeight});
    notice->setAutoresizingMask(Autoresizing::WidthSizable | Autoresizing::MinYMargin);
    notice->setFont(Font::systemFont(10.5));
    notice->setTextColor(Color::secondaryLabelColor());
    notice->setMaximumNumberOfLines(2);
    notice->setLineBreakMode(LineBreakMode::ByWordWrapping);
    notice->setToolTip(text);
    page.addSubview(notice);
    page.setAutoresizesSubviews(was);
    customOptionsCompatibilityNotice = notice;
}

std::shared_ptr<QMSVerticalResizeHandle> QMSConnectionWindowController::installResizeHandleUnderView(
    View &resized, View &page, const std::shared_ptr<LayoutConstraint> &heightConstraint, double minimum, double maximum,
    const std::string &label, void (QMSConnectionWindowController::*resize)(double, View &, LayoutConstraint &, QMSVerticalResizeHandle &)) {
    // The strip is 10 high and centred on the lower edge of the view: an edge at 200 gives a strip
    // from 195 to 205, so it can be grabbed from either side.
    const Rect f = resized.frame();
    auto handle = QMSVerticalResizeHandle::make({f.minX(), f.minY() - 5, f.width(), 10});
    handle->resizedView = resized.sharedAs<View>();
    handle->minimumHeight = minimum;
    handle->maximumHeight = maximum;
    handle->setAccessibilityRole("AXSplitter");
    handle->setAccessibilityLabel(label);
    // The handle owns this callback, so a strong reference to the handle would keep it alive for
    // good. The other references are weak too, and a drag that arrives after one of them is gone
    // does nothing.
    std::weak_ptr<QMSConnectionWindowController> weakEditor = sharedAs<QMSConnectionWindowController>();
    std::weak_ptr<View> weakPage = page.sharedAs<View>();
    std::weak_ptr<LayoutConstraint> weakConstraint = heightConstraint;
    std::weak_ptr<QMSVerticalResizeHandle> weakHandle = handle;
    handle->heightDidChange = [weakEditor, weakPage, weakConstraint, weakHandle, resize](double height) {
        auto editor = weakEditor.lock();
        auto content = weakPage.lock();
        auto constraint = weakConstraint.lock();
        auto strip = weakHandle.lock();
        if (editor && content && constraint && strip) ((*editor).*resize)(height, *content, *constraint, *strip);
    };
    // Half of the strip overlaps the resized view. It has to lie above that view to receive the
    // mouse there.
    page.addSubview(handle, WindowOrderingMode::Above, resized.sharedAs<View>());
    return handle;
}

void QMSConnectionWindowController::installResizeHandleForCustomOptionsInContentView(
    View &page, const std::shared_ptr<LayoutConstraint> &heightConstraint) {
    auto scroll = customOptionsScrollIn(customSSHOptions, page);
    if (!scroll) return;
    auto handle = installResizeHandleUnderView(*scroll, page, heightConstraint, kCustomOptionsMinimumHeight, kCustomOptionsMaximumHeight,
                                               QMSLocalizedString("Resize text area"), &QMSConnectionWindowController::resizeCustomOptionsToHeight);
    // With the same mask as the text area, the strip keeps to its edge when the page is resized.
    handle->setAutoresizingMask(scroll->autoresizingMask());
    handle->resetCursorRects();
    customOptionsResizeHandle = handle;
}

void QMSConnectionWindowController::resizeCustomOptionsToHeight(double height, View &page, LayoutConstraint &heightConstraint,
                                                                QMSVerticalResizeHandle &handle) {
    auto scroll = customOptionsScrollIn(customSSHOptions, page);
    if (!scroll) return;
    // Read before the resize, because the handle is placed from it afterwards, on the same lower
    // edge and with the same width. A result of 0 means that the height did not change, and
    // nothing else needs an update.
    const Rect old = scroll->frame();
    if (QMSResizeViewInPage(*scroll, height, page, heightConstraint, handle) == 0) return;
    handle.setFrame({old.minX(), old.minY() - 5, old.width(), handle.frame().height()});
    // The cursor areas still belong to the handle's former frame and have to be built anew for the
    // current one.
    handle.discardCursorRects();
    handle.resetCursorRects();
    if (groupedEditorScrollView) groupedEditorScrollView->reflectScrolledClipView(groupedEditorScrollView->contentView());
}
