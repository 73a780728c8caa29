/*
 * Takes a connection editor from loading through editing to submission. Loading fills config from
 * the stored connection, or from the type's defaults for a new one, and shows it through the
 * bindings; each later control change is copied back into config. Submission runs through three
 * methods in turn, submit, complete and finish, and each can stop with a toast or wait for the
 * answer to a sheet. The result reaches the presenter through a handler or the end of a sheet, and
 * configurationForSave derives the dictionary to store. Callbacks that run later hold the editor
 * weakly.
 */
#include "editing/QMSConnectionWindowController.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "connections/QMSConnectionViewController.h"
#include "editing/QMSEditorKeyboard.h"
#include "editing/QMSEditorLayoutViews.h"
#include "editing/QMSTypeEditorSupport.h"
#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/Application.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Text.h"
#include "shell/QMSToast.h"
#include "tunnel/QMSGetScriptOutput.h"

using namespace appkit;
using foundation::Dictionary;
using foundation::Value;
namespace Keys = ConnectionConfigKey;

namespace {

// Connection settings keys the model has no constant for.
constexpr const char *kNameKey = "name";
constexpr const char *kLastRevisionByKey = "lastRevisionBy";

// Decides whether an edited connection gets the Save button beside Apply; for any type outside
// these four, initWithConnection keeps that button hidden.
bool isForwardType(ConnectionType type) {
    return type == ConnectionTypeLocalForward || type == ConnectionTypeRemoteForward || type == ConnectionTypeSOCKSProxy ||
           type == ConnectionTypeManagedSOCKSProxy;
}

}  // namespace

// initWithConnection here replaces config but leaves shownConfig alone, so the answer is
// meaningful only after rememberShownSettings has run for the current load.
bool QMSConnectionWindowController::hasUnsavedChanges() const { return !QMSEditorBinder::sameSettings(config, shownConfig); }

bool QMSIsHostOrIP(const std::string &text) { return QMSConnection::isValidHost(text) || QMSConnection::isValidIP(text); }

// The script check is shared, so dropping this object's reference need not end it; it is cancelled
// explicitly.
QMSConnectionWindowController::~QMSConnectionWindowController() {
    if (hostnameScriptValidation) hostnameScriptValidation->cancel();
    // The inline host editor drops its Jump Hosts page with this object when it closes.
    closeJumpHostDetails();
}

// --- Life cycle

void QMSConnectionWindowController::initWithWindow() { config = Dictionary(); }

// The order matters: the field lists and bindings refer to controls that buildEditorWindow
// creates, and awakeFromNib dereferences several of them, such as useCustomIDBox, without a null
// check.
void QMSConnectionWindowController::loadWindow() {
    buildEditorWindow();
    setUpFieldLists();
    bindControls();
    awakeFromNib();
    windowDidLoad();
}

// Ties each control to one settings key and to the form its value takes there. The four address
// and port keys come from the subclass through forwardKeys, because local and remote forwards and
// proxies store them under different names.
void QMSConnectionWindowController::bindControls() {
    using Kind = QMSEditorBinder::Kind;
    const ForwardKeys keys = forwardKeys();
    const std::pair<std::shared_ptr<View>, std::pair<std::string, Kind>> bindings[] = {
        {nameField, {kNameKey, Kind::Text}},
        {sshServerField, {Keys::sshServer, Kind::Text}},
        {sshPortField, {Keys::sshPort, Kind::Text}},
        {sshUsernameField, {Keys::sshUsername, Kind::Text}},
        {sshPasswordField, {Keys::sshPassword, Kind::Text}},
        {localAddressField, {keys.localAddress, Kind::Text}},
        {localPortField, {keys.localPort, Kind::Text}},
        {remoteHostField, {keys.remoteHost, Kind::Text}},
        {remoteHostPortField, {keys.remotePort, Kind::Text}},
        {useCustomIDBox, {Keys::useCustomIdentity, Kind::Switch}},
        {sshIdentityField, {Keys::sshIdentityFile, Kind::Text}},
        {compressDataBox, {Keys::compressData, Kind::Switch}},
        {useCustomSSHOptionsBox, {Keys::addSSHOptions, Kind::Switch}},
        {customSSHOptions, {Keys::customSSHOptions, Kind::TextView}},
        {startOnLaunchBox, {Keys::startOnLaunch, Kind::Switch}},
        {includeInMenuBox, {Keys::includeInMenu, Kind::Switch}},
        {autoReconnectBox, {Keys::autoReconnect, Kind::Switch}},
        {autoReconnectTime, {Keys::reconnectInterval, Kind::Number}},
        {sshServerAliveInterval, {Keys::sshServerAliveInterval, Kind::Number}},
        {sshServerAliveCountMax, {Keys::sshServerAliveCountMax, Kind::Number}},
        {useScriptBox, {Keys::useScriptForHostname, Kind::Switch}},
        {scriptField, {Keys::hostnameScriptFile, Kind::Text}},
        {useHTTPProxyBox, {Keys::useHTTPProxy, Kind::Switch}},
        {httpProxyAddressField, {Keys::httpProxyHost, Kind::Text}},
        {httpProxyPortField, {Keys::httpProxyPort, Kind::Text}},
        {useHTTPPasswordBox, {Keys::httpProxyNeedsPassword, Kind::Switch}},
        {httpProxyUsernameField, {Keys::httpProxyUsername, Kind::Text}},
        {httpProxyPasswordField, {Keys::httpProxyPassword, Kind::Text}},
        {bindToDevice, {Keys::bindToDevice, Kind::Choice}},
    };
    // A type's window may lack some of these controls, and a type may return an empty forward key
    // for a field it does not use. Both cases are skipped, so that field is neither filled from
    // config nor written to it.
    for (const auto &[control, binding] : bindings)
        if (control && !binding.first.empty()) objectController.bind(control, binding.first, binding.second);
    bindTypeControls();
}

void QMSConnectionWindowController::awakeFromNib() {
    // The footer buttons grow to their titles; Cancel keeps 12 points to the left of Add.
    QMSLayoutActionButtonPair(cancelButton, addButton);
    // Validation stays off from here until initWithConnection has put values in the fields, and
    // submission stays off with it, since an editor without a loaded connection has nothing to
    // submit.
    disableValidation = true;
    setSubmissionEnabled(false);
    useCustomIDBox->setEnabled(true);
    sshIdentityField->setEnabled(false);
    selectIDButton->setEnabled(false);
    compressDataBox->setEnabled(true);
    autoReconnectBox->setEnabled(true);
    sshPasswordField->setContentType("oneTimeCode");
    httpProxyPasswordField->setContentType("oneTimeCode");
    QMSRescanBindDevices(*this);
}

void QMSConnectionWindowController::rescanDevices(Object *) { QMSRescanBindDevices(*this); }

// Prepares the reused editor for one presentation. Everything the previous one could have left
// behind has to be set again here: button titles, markers, preset values, the script flag and the
// scroll position. A null argument means a new connection of the current type.
void QMSConnectionWindowController::initWithConnection(const QMSConnection::Pointer &edited) {
    // Asking for the window first makes sure that it is loaded, because the code below uses its
    // controls directly.
    window();
    closeJumpHostDetails();
    if (edited) {
        connection = edited;
        config = edited->connectionConfig();
        // The tree keeps a record's name beside its settings; the name field edits it as "name".
        if (config.string(kNameKey).empty()) config.set(kNameKey, edited->name());
        addButton->setTitle(QMSLocalizedString("Apply"));
        setSubmissionEnabled(true);
        isConnectionEdit = true;
        saveButton->setHidden(!isForwardType(type));
    } else {
        config = QMSConnection::defaultConfigForType(type);
        connection.reset();
        addButton->setTitle(QMSLocalizedString("Add"));
        setSubmissionEnabled(false);
        isConnectionEdit = false;
        // Saving in place needs a stored record, so a new connection offers only Cancel and Add.
        saveButton->setHidden(true);
    }
    // Add and Apply differ in width, so the footer pair is laid out again after each title change.
    QMSLayoutActionButtonPair(cancelButton, addButton);

    // Filling the fields must not count as user edits to be checked. Validation comes back on only
    // after the values, steppers, bind device and placeholders are all in place.
    disableValidation = true;
    objectControllerHasContent_ = true;
    serverFilledByScript = false;
    objectController.show(config);
    // A stored connection keeps its passwords in the keychain, not in its settings: they are
    // shown, and reach the settings only when the user types into their fields.
    if (connection) {
        // A password key present in config wins, even with an empty value. The looked-up text is
        // set with setStringValue rather than setFieldValue, which would copy it into config.
        for (const auto &[field, key] : {std::pair{sshPasswordField, Keys::sshPassword}, std::pair{httpProxyPasswordField, Keys::httpProxyPassword}})
            if (field && !config.contains(key)) field->setStringValue(connection->configForKey(key).stringValue());
    }
    syncSteppersWithFields();
    QMSSelectStoredBindDevice(*this);
    applyPlaceholders();
    disableValidation = false;

    // With a linked host preset the form can show the preset's values, so the connection's own SSH
    // values are set aside here and configurationForSave can put them back. An engaged
    // customSSHFieldValues therefore goes with a link, and a connection without one clears it, so
    // that values of an earlier load cannot leak into this one.
    if (!config.string(Keys::hostProfileUUID).empty()) {
        Dictionary own;
        for (const char *key : {Keys::sshServer, Keys::sshUsername, Keys::sshIdentityFile})
            own.set(key, QMSEditorBinder::textOf(config[key]));
        if (const Value *typed = config.find(Keys::sshPassword)) own.set(Keys::sshPassword, *typed);
        const std::string port = QMSEditorBinder::textOf(config[Keys::sshPort]);
        // An own port that is missing or empty is remembered as "22", so the value put back on
        // saving is never blank.
        own.set(Keys::sshPort, port.empty() ? std::string("22") : port);
        own.set(Keys::useCustomIdentity, config.boolean(Keys::useCustomIdentity));
        own.set(Keys::compressData, config.boolean(Keys::compressData));
        customSSHFieldValues = own;
        // Settings can carry the link without the preset's name; the name is then taken from the
        // resolved preset, if there is one and it has a name.
        if (config.string(Keys::hostProfileName).empty() && connection) {
            if (auto preset = connection->resolvedHostProfile(); preset && !preset->name().empty())
                config.set(Keys::hostProfileName, preset->name());
        }
    } else {
        customSSHFieldValues.reset();
    }

    // Markers left by the previous connection's checks are hidden before the new values are
    // judged.
    for (auto &f : allFields)
        if (auto field = std::dynamic_pointer_cast<QMSPopoverTextField>(f)) field->setButtonHidden(true);

    // The boxes have just been set from config without a click, so their handlers run by hand to
    // bring the dependent fields into line. A null sender tells them that this is a load.
    toggleUseCustomID(nullptr);
    toggleUseCustomSSHOptions(nullptr);
    toggleUseHTTPProxy(nullptr);
    toggleUseHTTPPassword(nullptr);
    toggleUseScript(nullptr);
    // A reused editor shows the loaded connection's endpoint (the preset step refreshes it again).
    refreshForwardEndpointControls();
    // Without the preset step of a presenter, submission settles here: a new connection's Add
    // stays off until its required fields are filled.
    applySubmissionRule();

    // The pages built in code show the loaded connection (consent is read against the fields).
    loadPostConnectSettings();
    refreshSOCKSPerformanceControls();
    // Settings without the switch get it from the chain: two stored hosts give 1, an empty or
    // missing chain gives 0. A switch that is already stored is kept, so a chain that was turned
    // off stays off. This has to come before refreshJumpHostRows reads the settings.
    if (jumpHostsTabViewItem && !config.contains("jumpHostsEnabled")) {
        const foundation::Array *chain = config.array("jumpHostUUIDs");
        config.set("jumpHostsEnabled", std::int64_t(chain && !chain->empty() ? 1 : 0));
    }
    refreshJumpHostRows();

    // The grouped layout has no tabs: its pages stay in their groups.
    if (!groupedEditorLayoutPrepared) tabView->selectTabViewItemAt(0);

    // Scrolling and focus wait for a later turn of the main queue, by which time the presenter can
    // have placed the view in a window. If the name field still has no window then, the focus is
    // left alone.
    std::weak_ptr<QMSConnectionWindowController> weak = sharedAs<QMSConnectionWindowController>();
    foundation::DispatchQueue::main().async([weak] {
        auto self = weak.lock();
        if (!self) return;
        // A reused editor starts at the top, not where the previous connection was left.
        if (auto scroll = self->groupedEditorScrollView) {
            auto clip = scroll->contentView();
            clip->scrollToPoint({0, 0});
            scroll->reflectScrolledClipView(clip);
        }
        if (!self->nameField->window()) return;
        if (auto w = self->presentationWindow()) w->makeFirstResponder(self->nameField);
    });

    if (auto pane = connectionController.lock())
        if (auto owner = pane->prefsController()) appConfig = owner->appConfig();
    // Marks the edited copy with this installation's instance identifier, which reaches storage
    // only if the copy is saved. When the identifier is missing, empty or not a string, the
    // previous mark stays.
    if (appConfig) {
        const Value instance = appConfig->configForKey("instanceUUID");
        if (instance.isString() && !instance.asString()->empty()) config.set(kLastRevisionByKey, instance);
    }
}

// The generator is seeded once and shared by all editors. Both bounds are included, and the port
// is not tested for being free.
std::string QMSConnectionWindowController::randomDynamicPort() {
    static std::mt19937 generator{std::random_device{}()};
    return std::to_string(std::uniform_int_distribution<int>(49152, 65535)(generator));
}

// These texts are more than hints: submission writes the placeholder of an empty shown field into
// the settings, so each one has to be a value that may be stored.
void QMSConnectionWindowController::applyPlaceholders() {
    sshPortField->setPlaceholderString("22");
    const Dictionary defaults = QMSConnection::defaultConfigForType(type);
    autoReconnectTime->setPlaceholderString(QMSEditorBinder::textOf(defaults[Keys::reconnectInterval]));
    sshServerAliveInterval->setPlaceholderString(QMSEditorBinder::textOf(defaults[Keys::sshServerAliveInterval]));
    sshServerAliveCountMax->setPlaceholderString(QMSEditorBinder::textOf(defaults[Keys::sshServerAliveCountMax]));
}

// --- Presentation

std::shared_ptr<View> QMSConnectionWindowController::embeddedEditorViewForHostWindow(const std::shared_ptr<Window> &host,
                                                                                      CompletionHandler completion) {
    // The first call moves the content view out and leaves an empty view of the same size in the
    // editor's own window. Later calls find embeddedEditorView_ set and only replace the host and
    // the completion handler.
    auto own = window();
    if (!embeddedEditorView_) {
        prepareGroupedEditorLayout();
        embeddedEditorView_ = own->contentView();
        own->setContentView(View::make(embeddedEditorView_->frame()));
    }
    embeddedHostWindow_ = host;
    embeddedCompletionHandler_ = std::move(completion);
    return embeddedEditorView_;
}

// Reverses the lending. The view leaves the host first, then goes back to frame-based layout at
// the size of its own window's content, since the host's constraints no longer place it. Clearing
// embeddedEditorView_ lets the next lending start afresh, and clearing the handlers releases what
// the presenter captured.
void QMSConnectionWindowController::endEmbeddedPresentation() {
    closeJumpHostDetails();
    if (embeddedEditorView_) {
        embeddedEditorView_->removeFromSuperview();
        embeddedEditorView_->setTranslatesAutoresizingMaskIntoConstraints(true);
        auto own = window();
        if (auto current = own->contentView()) embeddedEditorView_->setFrame(current->bounds());
        own->setContentView(embeddedEditorView_);
        embeddedEditorView_.reset();
    }
    embeddedCompletionHandler_ = nullptr;
    embeddedHostWindow_.reset();
    saveInPlaceHandler = nullptr;
    canStoreHandler = nullptr;
}

void QMSConnectionWindowController::completePresentationWithResponse(EditorResponse response) {
    if (hostnameScriptValidation) hostnameScriptValidation->cancel();
    hostnameScriptValidation.reset();
    closeJumpHostDetails();
    if (embeddedCompletionHandler_) {
        // The handler is moved out before it runs, so that it may end this presentation or start
        // another, and a second completion cannot call it again. The explicit nullptr is needed
        // because a moved-from std::function has no specified content.
        auto handler = std::move(embeddedCompletionHandler_);
        embeddedCompletionHandler_ = nullptr;
        handler(response);
        return;
    }
    if (auto parent = myParent()) parent->endSheet(window(), response);
}

std::shared_ptr<Window> QMSConnectionWindowController::presentationWindow() {
    if (auto host = embeddedHostWindow_.lock()) return host;
    return window();
}

std::shared_ptr<Window> QMSConnectionWindowController::myParent() {
    if (auto host = embeddedHostWindow_.lock()) return host;
    auto own = window();
    for (auto &w : Application::shared().windows())
        if (w != own && w->attachedSheet() == own) return w;
    return nullptr;
}

// Controls owned by the editor keep their actions, so a strong reference here would form a cycle
// and the editor would never be freed. Once the editor is gone, the action does nothing.
Action QMSConnectionWindowController::actionFor(const char *name, void (QMSConnectionWindowController::*method)(Object *)) {
    std::weak_ptr<QMSConnectionWindowController> weak = sharedAs<QMSConnectionWindowController>();
    return Action(name, [weak, method](Object *sender) {
        if (auto self = weak.lock()) ((*self).*method)(sender);
    });
}

void QMSConnectionWindowController::cancelWindow(Object *) {
    if (hostnameScriptValidation) hostnameScriptValidation->cancel();
    hostnameScriptValidation.reset();
    disableValidation = true;
    completePresentationWithResponse(EditorResponseDiscard);
    // Cleared only after the presenter has been told, as is connection, so its handler can still
    // read both. From here until the next load, controlValueChanged no longer writes to config.
    objectControllerHasContent_ = false;
    connection.reset();
}

// --- Submission

void QMSConnectionWindowController::setSubmissionEnabled(bool enabled) {
    if (addButton) addButton->setEnabled(enabled);
    if (saveButton) saveButton->setEnabled(enabled);
}

// Text made only of blanks does not count, and an identity path counts only while its box is on. A
// false result does not block submission; it makes the submit step ask first.
bool QMSConnectionWindowController::hasConfiguredSSHAuthentication() const {
    if (!foundation::text::trim(sshPasswordField->stringValue()).empty()) return true;
    return useCustomIDBox->isOn() && !foundation::text::trim(sshIdentityField->stringValue()).empty();
}

// First step of submission, shared by Save (keepOpen true) and Add or Apply (false). An invalid
// socket setup ends it at once, with the focus on the first endpoint that is set to a Unix socket.
void QMSConnectionWindowController::submitConnectionKeepingEditorOpen(bool keepOpen) {
    if (auto error = QMSConnection::forwardSocketConfigurationErrorForType(type, config)) {
        QMSToastShow(presentationWindow(), QMSToastKindError, *error);
        for (auto &row : forwardEndpointRows)
            if (config.string(row.typeKey) == "unix") {
                presentationWindow()->makeFirstResponder(row.socket);
                break;
            }
        return;
    }
    // Empty shown fields store the default their placeholder shows.
    for (auto &field : allFields) {
        // Hidden fields are left empty, so a default is never stored for an option the user cannot
        // see. A shown, empty SSH port, for example, becomes "22" in both the field and config.
        if (!field || field->isHiddenOrHasHiddenAncestor() || !field->stringValue().empty()) continue;
        if (field->placeholderString().empty()) continue;
        setFieldValue(*field, field->placeholderString());
    }
    // Save keeps the editor open, and the keyboard where it was.
    if (keepOpen)
        QMSEndEditingKeepingKeyboard(*presentationWindow());
    else
        presentationWindow()->endEditing();
    if (hasConfiguredSSHAuthentication()) {
        completeAddConnectionKeepingEditorOpen(keepOpen);
        return;
    }
    authenticationAlert_ = std::make_shared<Alert>();
    authenticationAlert_->setMessageText(QMSLocalizedString("No SSH authentication method selected"));
    authenticationAlert_->setInformativeText(QMSLocalizedString(
        "Enter a password or select an SSH identity file. You can also continue and provide authentication when the connection starts."));
    authenticationAlert_->addButtonWithTitle(QMSLocalizedString("Continue"));
    authenticationAlert_->addButtonWithTitle(QMSLocalizedString("Back"));
    std::weak_ptr<QMSConnectionWindowController> weak = sharedAs<QMSConnectionWindowController>();
    // The first button, Continue, goes on without authentication; any other response returns to
    // the form with its input intact. The alert is held in a member while the sheet is up and
    // released here.
    authenticationAlert_->beginSheetModal(presentationWindow(), [weak, keepOpen](ModalResponse response) {
        auto self = weak.lock();
        if (!self) return;
        self->authenticationAlert_.reset();
        if (response == Response::AlertFirstButton) self->completeAddConnectionKeepingEditorOpen(keepOpen);
    });
}

// Second step: checks the After Connect settings, then the custom SSH options, and asks for
// consent when the edited connection is in use. Only then does the final step store anything.
void QMSConnectionWindowController::completeAddConnectionKeepingEditorOpen(bool keepOpen) {
    if (!checkPostConnectSettingsBeforeStoring()) return;
    if (config.boolean(Keys::addSSHOptions)) {
        // Matches per line and without regard to case: "LocalCommand echo hi" and "
        // localcommand=echo" are refused. "# LocalCommand x" and "PermitLocalCommand yes" pass,
        // because only blanks may stand before the keyword. Options that are switched off are not
        // examined.
        static const auto pattern = foundation::Regex::compile("(?im)^[ \\t]*LocalCommand(?:[ \\t]+|[ \\t]*=[ \\t]*)\\S.*$");
        const Value &options = config[Keys::customSSHOptions];
        if (pattern.ok() && pattern->search(options.isString() ? *options.asString() : std::string())) {
            QMSToastShow(presentationWindow(), QMSToastKindError,
                         QMSLocalizedString("OpenSSH LocalCommand is reserved for connection detection. Use Local Script instead."));
            return;
        }
    }
    // The state is held in the low 16 bits of the status. Higher bits are masked off, as one of
    // them being set would make the comparisons below fail for a connected connection.
    const ConnectionStatus state = connection ? (connection->status() & 0xFFFF) : 0;
    if (isConnectionEdit && connection && (state == ConnectionStatusConnected || state == ConnectionStatusConnecting)) {
        auto host = presentationWindow();
        confirmSheet = QMSConfirmationSheet::make();
        confirmSheet->setConfirmationText(foundation::QMSFormat(
            QMSLocalizedString("The connection \"%@\" is currently active. You must reconnect it for any network related changes to take effect."),
            connection->name()));
        confirmSheet->moveStuff();
        confirmSheet->setParent(host);
        std::weak_ptr<QMSConnectionWindowController> weak = sharedAs<QMSConnectionWindowController>();
        host->beginSheet(confirmSheet->window(), [weak, keepOpen](ModalResponse response) {
            auto self = weak.lock();
            if (!self) return;
            self->confirmSheet.reset();
            if (response == Response::OK) self->finishConnectionSubmissionKeepingEditorOpen(keepOpen);
        });
        return;
    }
    finishConnectionSubmissionKeepingEditorOpen(keepOpen);
}

// Last step. Save stores through the presenter's handler and keeps the editor open, while Add and
// Apply end the presentation with the store response.
void QMSConnectionWindowController::finishConnectionSubmissionKeepingEditorOpen(bool keepOpen) {
    if (keepOpen) {
        if (!saveInPlaceHandler) return;
        // A failed save returns null, and connection then keeps pointing to the record being
        // edited.
        if (auto stored = saveInPlaceHandler()) connection = stored;
        return;
    }
    // The input stays in the editor when the record it replaces is gone.
    if (canStoreHandler && !canStoreHandler()) {
        QMSToastShow(presentationWindow(), QMSToastKindError, QMSLocalizedString("Could not save settings."));
        return;
    }
    completePresentationWithResponse(EditorResponseStore);
    // Released after the completion call, so the presenter's handler can still see which record
    // was edited.
    connection.reset();
}

// Works on a copy, so saving in place leaves the form's own settings untouched. Without a linked
// preset the copy is complete once the After Connect keys are in it; with one, values shown from
// the preset must not be stored as the connection's own.
Dictionary QMSConnectionWindowController::configurationForSave() const {
    Dictionary out = config;
    writePostConnectSettings(out);
    if (out.string(Keys::hostProfileUUID).empty()) return out;
    // A linked connection's settings are stored without the SSH password.
    out.erase(Keys::sshPassword);
    const Dictionary own = customSSHFieldValues.value_or(Dictionary());
    // Each override flag picks the source. With the identity override on, the box and path on
    // screen are stored; with it off, the connection's own remembered values are. Compression
    // works the same way, except that without a remembered value the copy keeps what it has.
    if (out.boolean(Keys::hostIdentityOverride)) {
        out.set(Keys::useCustomIdentity, useCustomIDBox->isOn() ? 1 : 0);
        out.set(Keys::sshIdentityFile, sshIdentityField->stringValue());
    } else {
        out.set(Keys::useCustomIdentity, own.boolean(Keys::useCustomIdentity) ? 1 : 0);
        out.set(Keys::sshIdentityFile, own.string(Keys::sshIdentityFile));
    }
    if (out.boolean(Keys::hostCompressionOverride))
        out.set(Keys::compressData, compressDataBox->isOn() ? 1 : 0);
    else if (own.contains(Keys::compressData))
        out.set(Keys::compressData, own.boolean(Keys::compressData) ? 1 : 0);
    // Server, port and user have no override here. If the form shows the preset's port 2222 and
    // the remembered own port is 22, then 22 is stored.
    for (const char *key : {Keys::sshServer, Keys::sshPort, Keys::sshUsername})
        if (const Value *value = own.find(key)) out.set(key, *value);
    return out;
}

// --- Binding

void QMSConnectionWindowController::controlValueChanged(const View &control) {
    // Before the first load and after Cancel, config does not belong to a presentation, so control
    // events must not alter it.
    if (objectControllerHasContent_) objectController.take(control, config);
    // Several settings decide which engine runs a proxy (the desktop's proxy, custom options, the
    // hostname script, the local port, the identity), and so whether UDP is carried.
    if (type == ConnectionTypeSOCKSProxy) refreshSOCKSUDPAvailability();
}

// For text set by code: the explicit call puts the value into config just as a typed change would.
void QMSConnectionWindowController::setFieldValue(TextField &field, const std::string &text) {
    field.setStringValue(text);
    controlValueChanged(field);
}

void QMSConnectionWindowController::textDidChange(TextView &textView) { controlValueChanged(textView); }

void QMSConnectionWindowController::syncSteppersWithFields() {
    const std::pair<std::shared_ptr<Stepper>, std::shared_ptr<TextField>> pairs[] = {
        {autoReconnectStepper, autoReconnectTime}, {aliveIntervalStepper, sshServerAliveInterval}, {aliveCountStepper, sshServerAliveCountMax}};
    for (auto &[stepper, field] : pairs) {
        if (!stepper || !field) continue;
        // An empty field stands for its placeholder, so with a placeholder of 10 the stepper
        // counts on from 10 and not from its previous value. Text that is not a number leaves the
        // stepper as it was.
        const std::string text = field->stringValue().empty() ? field->placeholderString() : field->stringValue();
        if (QMSEditorBinder::isNumberText(text)) stepper->setObjectValue(Value(std::strtod(text.c_str(), nullptr)));
    }
}

// An entry is null where the window has no such control, so code that walks allFields has to check
// each one, as the submit step does.
std::vector<std::shared_ptr<TextField>> QMSConnectionWindowController::forwardEditorFields() const {
    return {nameField,       sshUsernameField, bindDeviceField, sshServerField,        localAddressField,
            remoteHostField, sshPortField,     localPortField,  remoteHostPortField,   sshIdentityField,
            httpProxyAddressField, httpProxyPortField, scriptField};
}
