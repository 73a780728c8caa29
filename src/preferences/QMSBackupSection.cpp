/*
 * Builds and runs the backup part of a preferences pane: saving all connections and settings to a
 * password-protected file, or to a WebDAV folder, and putting them back. Both ways in, file and
 * WebDAV, check the data, ask for a password if the backup needs one, and meet in
 * presentImportConfirmationForData(); from there performImportBackupData() stops the connections
 * and finishImportBackupData() replaces the settings. The steps are callbacks of sheets, queues
 * and transfers, so they hold the section weakly and look it and its pane up again when they run.
 * File errors appear as alerts, while WebDAV results go through reportWebDAVOperation() to the log
 * and a toast.
 */
#include "preferences/QMSBackupSection.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "applock/QMSAppSecurity.h"
#include "connections/QMSConnectionViewController.h"
#include "model/QMSAppConfig.h"
#include "model/QMSConnectionLifecycle.h"
#include "model/QMSConnections.h"
#include "model/QMSKeychain.h"
#include "model/QMSLocalization.h"
#include "model/QMSPluralStrings.h"
#include "model/QMSLog.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/SavePanel.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/FileWriting.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"
#include "preferences/QMSBackupService.h"
#include "preferences/QMSGeneralViewController.h"
#include "preferences/QMSWebDAVTransport.h"
#include "shell/QMSBundledSymbolIcon.h"
#include "shell/QMSToast.h"

using namespace appkit;
using foundation::Error;

namespace {

// These hold the untranslated literals. Each use passes them through QMSLocalizedString() at that
// moment, so a language chosen later still applies.
constexpr const char *kUnableToContinue = QMS_LOCALIZABLE("Unable to Continue");
constexpr const char *kUnableToExport = QMS_LOCALIZABLE("Unable to Export Backup");
constexpr const char *kUnableToImport = QMS_LOCALIZABLE("Unable to Import Backup");
constexpr const char *kUnknownError = QMS_LOCALIZABLE("An unknown error occurred.");
constexpr const char *kBackupUploaded = QMS_LOCALIZABLE("The timestamped backup and latest backup were uploaded.");

// Rows measured down from the pane's top edge to the control's bottom edge.
constexpr double kBackupLabelRow = 521, kBackupButtonsRow = 529, kURLRow = 565, kCredentialsRow = 599, kWebDAVButtonsRow = 635;
// The left column ends at 158 + 160 = 318, which leaves 8 points before the right column starts at
// 326.
constexpr double kLabelX = 28, kLabelWidth = kSectionHeadingWidth, kLeftX = 158, kLeftWidth = 160, kRightX = 326;
// The least room between two headings one above the other.
constexpr double kStackedHeadingsGap = 8;

// Gives text that can be shown in any case: a missing error and an error with an empty description
// both become the generic sentence.
std::string descriptionOf(const std::optional<Error> &error) {
    const std::string text = error ? error->localizedDescription() : std::string();
    return text.empty() ? QMSLocalizedString(kUnknownError) : text;
}

bool hasControlCharacter(const std::string &text) {
    // The parameter is unsigned because bytes of UTF-8 letters are 0x80 and above; as a signed
    // char they would be negative and count as below 0x20. So "é" (0xC3 0xA9) passes, while a tab
    // (0x09) or DEL (0x7F) is found.
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// A field's text as typed so far, also while it is being edited.
std::string currentText(const TextField &field) {
    auto editor = field.currentEditor();
    return editor ? editor->string() : field.stringValue();
}

// The type of backup files for the file panels: the extension's type, which conforms to generic
// data even when nothing declares it (a dynamic type, so the panels still filter by the extension
// and add it to a bare name), or generic data when the extension names a type that is not data.
std::string backupContentType() {
    const std::string type = ContentType::forFilenameExtension(QMSSettingsBackupFileExtension);
    return ContentType::conforms(type, ContentType::Data) ? type : std::string(ContentType::Data);
}

}  // namespace

// Builds the text shown after a successful restore. With nothing switched off it is one sentence;
// otherwise an explanation and a list follow, one line per connection, such as “Office”: local
// script, remote script.
std::string QMSRestoredSettingsMessage(const std::vector<QMSSwitchedOffCommands> &switchedOff) {
    const std::string inUse = QMSLocalizedString("The restored settings are now in use.");
    if (switchedOff.empty()) return inUse;
    namespace Keys = ConnectionConfigKey;
    auto settingName = [](const std::string &key, long action) -> std::string {
        if (key == Keys::addSSHOptions) return QMSLocalizedString("custom SSH options");
        if (key == Keys::useScriptForHostname) return QMSLocalizedString("hostname script");
        if (key == Keys::localCommandEnabled) return QMSLocalizedString("local script");
        if (key == Keys::remoteScriptEnabled) return QMSLocalizedString("remote script");
        // Whatever key is left by now is treated as the After Connect setting, and the action
        // number picks its name: 2 gives "After Connect: Open VNC", while 0 or 7 finds no title
        // and gives the general wording below.
        const char *title = action == 1 ? QMS_LOCALIZABLE("Open URL")
                            : action == 2 ? QMS_LOCALIZABLE("Open VNC")
                            : action == 3 ? QMS_LOCALIZABLE("Open proxy browser")
                                          : nullptr;
        return title ? foundation::QMSFormat(QMSLocalizedString("After Connect: %@"), QMSLocalizedString(title))
                     : QMSLocalizedString("After Connect action");
    };
    // Caps the list so that a large backup cannot make the alert or toast grow without limit. With
    // 12 entries, 10 are named and the last line reads "and 2 more connections"; with exactly 10
    // there is no such line.
    constexpr std::size_t kNamedRecords = 10;
    std::string lines;
    for (std::size_t i = 0; i < switchedOff.size() && i < kNamedRecords; ++i) {
        std::string settings;
        for (const std::string &key : switchedOff[i].keys)
            settings += (settings.empty() ? "" : ", ") + settingName(key, switchedOff[i].postConnectAction);
        lines += "\n" + foundation::QMSFormat(QMSLocalizedString("\u201C%@\u201D: %@"), switchedOff[i].name, settings);
    }
    // The remainder is passed twice: first to choose the singular or plural sentence, then as the
    // number printed in it. The subtraction is unsigned and relies on this size check to stay
    // above zero.
    if (switchedOff.size() > kNamedRecords)
        lines += "\n" + foundation::QMSFormat(
                             QMSLocalizedPluralString("and %lu more connection", "and %lu more connections",
                                                      static_cast<long long>(switchedOff.size() - kNamedRecords)),
                             static_cast<unsigned long>(switchedOff.size() - kNamedRecords));
    // Each list line already begins with a line break, so the one in this format leaves a blank
    // line between the explanation and the list.
    return foundation::QMSFormat("%@ %@\n%@", inUse,
                                 QMSLocalizedString("These imported settings stay switched off until you review them "
                                                    "in the connection's editor and switch them on again:"),
                                 lines);
}

// Creates the section and fills in its two replaceable steps. This happens after make_shared
// because the closure needs a weak pointer to an object that a shared_ptr already owns; the other
// methods rely on the same ownership when they call weak_from_this().
std::shared_ptr<QMSBackupSection> QMSBackupSection::make(std::weak_ptr<QMSGeneralViewController> pane) {
    auto section = std::make_shared<QMSBackupSection>(pane);
    std::weak_ptr<QMSBackupSection> weak = section;
    // Whatever is put here has to call done on the main thread, even when nothing was running,
    // since performImportBackupData() continues the import and frees the buttons only from that
    // call.
    section->stopConnectionsForReplacement = [weak](std::function<void()> done) {
        auto self = weak.lock();
        auto owner = self ? self->pane_.lock() : nullptr;
        // Reconnect timers and the records' state belong to the main thread; only the waiting
        // for the runners leaves it.
        std::vector<QMSConnection::Pointer> running;
        if (owner && owner->connections()) running = owner->connections()->prepareConnectionsForReplacement();
        // The list is captured by value, so the record pointers stay valid while the worker stops
        // one connection after another. If the pane is already gone the list is empty and done is
        // still called.
        foundation::DispatchQueue::global(foundation::QoS::UserInitiated).async([running, done = std::move(done)] {
            for (const auto &record : running) QMSConnectionLifecycle::stopConnectionSynchronous(record);
            foundation::DispatchQueue::main().async(done);
        });
    };
    section->makeTransport = [](const foundation::URL &url, const std::string &user, const std::string &password) {
        return QMSWebDAVTransport::make(url, user, password);
    };
    return section;
}

// Makes the section's own errors. Code 21 is used for an oversized file, 22 when there are no
// stores to restore into, and 44 to 46 for an empty, mismatched or unsaved backup password.
Error QMSBackupSection::backupError(long code) {
    const char *text = "";
    switch (code) {
    case 21: text = QMS_LOCALIZABLE("The selected backup file is invalid or too large."); break;
    case 22: text = QMS_LOCALIZABLE("The connection settings could not be restored."); break;
    case 44: text = QMS_LOCALIZABLE("Enter the backup password."); break;
    case 45: text = QMS_LOCALIZABLE("The backup passwords do not match."); break;
    case 46: text = QMS_LOCALIZABLE("The backup password could not be saved to Keychain."); break;
    default: break;
    }
    return Error::make(QMSBackupErrorDomain, code, QMSLocalizedString(text));
}

// The window is looked up afresh for every sheet and toast instead of being stored, and is null
// once the pane has gone.
std::shared_ptr<Window> QMSBackupSection::window() const {
    auto pane = pane_.lock();
    return pane ? pane->paneWindow() : nullptr;
}

// ---- Controls

void QMSBackupSection::buildInPane(View &view) {
    // Creates the controls without titles or positions. refreshLocalizedContent() supplies the
    // texts and layoutInPane() the frames, and both return at once if this has not run yet.
    std::weak_ptr<QMSBackupSection> weak = weak_from_this();
    auto button = [&](const char *action, void (QMSBackupSection::*method)()) {
        // The section owns its buttons and each button owns its action, so a strong pointer in the
        // action would keep the section alive for good. A click after the section is gone does
        // nothing.
        auto b = Button::withTitle("", Action(action, [weak, method](Object *) {
                                       if (auto self = weak.lock()) (self.get()->*method)();
                                   }));
        b->setBezelStyle(BezelStyle::Rounded);
        view.addSubview(b);
        return b;
    };
    auto label = [&](double size) {
        auto l = TextField::labelWithString("");
        l->setFont(Font::boldSystemFont(size));
        view.addSubview(l);
        return l;
    };
    backupSectionLabel = label(13);
    webDAVSectionLabel = label(12);
    // Lets a long translation wrap onto a second line; layoutWebDAVSectionLabel() measures the
    // label and moves it accordingly.
    webDAVSectionLabel->setMaximumNumberOfLines(2);
    exportBackupButton = button("exportBackup:", &QMSBackupSection::exportBackup);
    importBackupButton = button("importBackup:", &QMSBackupSection::importBackup);
    auto &defaults = foundation::UserDefaults::standard();
    // The URL and username come back from the user defaults, where withStoredWebDAVFolder() puts
    // them once the password was saved. The password itself is kept only in the keychain.
    webDAVURLField = TextField::textFieldWithString(defaults.string(QMSWebDAVBackupURLKey));
    webDAVUsernameField = TextField::textFieldWithString(defaults.string(QMSWebDAVBackupUsernameKey));
    webDAVPasswordField = SecureTextField::make();
    // A locked keyring is asked on the keychain's queue; the field fills once it answered,
    // unless the user typed a password meanwhile.
    QMSKeychain::whenAnswered([] { return QMSKeychain::webDAVPassword(); },
                              [field = std::weak_ptr<SecureTextField>(webDAVPasswordField)](std::optional<std::string> stored) {
                                  auto f = field.lock();
                                  if (f && stored && f->stringValue().empty() && !f->isBeingEdited()) f->setStringValue(*stored);
                              });
    webDAVPasswordField->setAutomaticTextCompletionEnabled(false);
    webDAVPasswordField->setContentType("oneTimeCode");
    for (const std::shared_ptr<TextField> &field : {webDAVURLField, webDAVUsernameField,
                                                    std::static_pointer_cast<TextField>(webDAVPasswordField)}) {
        field->setMaximumNumberOfLines(1);
        view.addSubview(field);
    }
    webDAVBackupButton = button("backupToWebDAV:", &QMSBackupSection::backupToWebDAV);
    webDAVRestoreButton = button("restoreFromWebDAV:", &QMSBackupSection::restoreFromWebDAV);
    webDAVProgressIndicator = std::make_shared<ProgressIndicator>();
    webDAVProgressIndicator->setStyle(ProgressIndicatorStyle::Spinning);
    webDAVProgressIndicator->setIndeterminate(true);
    webDAVProgressIndicator->setDisplayedWhenStopped(false);
    view.addSubview(webDAVProgressIndicator);
}

// Places the controls in two columns from the pane's current height. It has to run after the pane
// has placed its checkNowButton, because that button's right edge can widen the right column.
void QMSBackupSection::layoutInPane(View &view) {
    if (!backupSectionLabel) return;
    auto pane = pane_.lock();
    const double height = view.frame().height();
    double right = kRightX + kLeftWidth;
    // The right column ends at 326 + 160 = 486 unless checkNowButton reaches further. If that
    // button ends at 500, the column becomes 174 wide, so the edges line up.
    if (pane && pane->checkNowButton) right = std::max(right, pane->checkNowButton->frame().maxX());
    const double rightWidth = right - kRightX;
    // Rows count down from the top but frames count up from the bottom. In a pane 700 high, row
    // 529 gives y = 171. The flexible bottom margin then keeps the distance to the top edge when
    // the pane changes height.
    auto place = [&](const std::shared_ptr<View> &v, double x, double row, double width, double h) {
        v->setFrame({x, height - row, width, h});
        v->setAutoresizingMask(Autoresizing::MinYMargin);
    };
    place(backupSectionLabel, kLabelX, kBackupLabelRow, kLabelWidth, 17);
    place(exportBackupButton, kLeftX, kBackupButtonsRow, kLeftWidth, 32);
    place(importBackupButton, kRightX, kBackupButtonsRow, rightWidth, 32);
    place(webDAVURLField, kLeftX, kURLRow, right - kLeftX, 24);
    place(webDAVUsernameField, kLeftX, kCredentialsRow, kLeftWidth, 24);
    place(webDAVPasswordField, kRightX, kCredentialsRow, rightWidth, 24);
    place(webDAVBackupButton, kLeftX, kWebDAVButtonsRow, kLeftWidth, 32);
    place(webDAVRestoreButton, kRightX, kWebDAVButtonsRow, rightWidth, 32);
    // Centres the spinner on the buttons beside it: they span rows 603 to 635 and it spans 611 to
    // 627, so both have their middle at 619.
    place(webDAVProgressIndicator, right + 1, kWebDAVButtonsRow - 8, 16, 16);
    // Comes last because it reads the frames just given to the URL field and the "Backup" heading.
    layoutWebDAVSectionLabel();
}

// Sizes the WebDAV heading to its text and lines it up with the URL field. It is called from the
// layout and again whenever the texts change, since another language can need another width or a
// second line.
void QMSBackupSection::layoutWebDAVSectionLabel() {
    if (!webDAVSectionLabel || !webDAVURLField) return;
    // Has to be set before the size is read, because the measured height depends on the width at
    // which the text wraps.
    webDAVSectionLabel->setPreferredMaxLayoutWidth(kLabelWidth);
    const auto natural = webDAVSectionLabel->intrinsicContentSize();
    // A label that reports no height, for instance before it has a text, is given 16 points so
    // that the centring below still has something to work with.
    const double height = natural.height > 0 ? std::ceil(natural.height) : 16;
    // The y of 0 is only a placeholder until the next line centres the label on the URL field.
    webDAVSectionLabel->setFrame({kLabelX, 0, std::min(kLabelWidth, std::ceil(natural.width)), height});
    QMSCenterViewVerticallyToView(*webDAVSectionLabel, *webDAVURLField);
    // A "Backup" heading wrapped onto two lines reaches down to this row: the label goes as far
    // down as keeps a line's gap under it, so the two headings read apart.
    if (backupSectionLabel) {
        // Coordinates grow upwards, so the lower edge of the "Backup" heading less 8 is the
        // highest point this label may reach. If that heading's lower edge is at 162, the limit is
        // 154, and a label 32 high whose top would be at 163 moves down to y = 122.
        const double top = backupSectionLabel->frame().minY() - kStackedHeadingsGap;
        if (webDAVSectionLabel->frame().maxY() > top) QMSSetViewOriginY(*webDAVSectionLabel, top - height);
    }
    // It keeps its distance to the top edge, as the row it names does.
    webDAVSectionLabel->setAutoresizingMask(Autoresizing::MinYMargin);
}

// Sets every text of the section in the current language. It is needed once after buildInPane(),
// which leaves the buttons and headings blank, and again after each change of language.
void QMSBackupSection::refreshLocalizedContent() {
    if (!backupSectionLabel) return;
    QMSSetSectionHeadingText(*backupSectionLabel, QMSLocalizedString("Backup"));
    webDAVSectionLabel->setStringValue(QMSLocalizedString("WebDAV Backup"));
    // Each row holds a button, its visible title and its spoken label. The WebDAV buttons have
    // short titles that make sense only beside their heading, so the spoken labels name WebDAV as
    // well.
    const std::tuple<std::shared_ptr<Button>, const char *, const char *> buttons[] = {
        {exportBackupButton, QMS_LOCALIZABLE("Export Backup..."), QMS_LOCALIZABLE("Export Backup...")},
        {importBackupButton, QMS_LOCALIZABLE("Import Backup..."), QMS_LOCALIZABLE("Import Backup...")},
        {webDAVBackupButton, QMS_LOCALIZABLE("Backup"), QMS_LOCALIZABLE("WebDAV Backup")},
        {webDAVRestoreButton, QMS_LOCALIZABLE("Restore"), QMS_LOCALIZABLE("WebDAV Restore")}};
    for (const auto &[b, title, accessibility] : buttons) {
        b->setTitle(QMSLocalizedString(title));
        b->setAccessibilityLabel(QMSLocalizedString(accessibility));
    }
    webDAVURLField->setPlaceholderString("https://dav.example.com/backups/tallowgate");
    webDAVURLField->setToolTip(QMSLocalizedString(
        "Enter the HTTP or HTTPS URL of an existing WebDAV folder. The folder path belongs in the URL. HTTP sends "
        "credentials and backup data without transport encryption."));
    webDAVURLField->setAccessibilityLabel(QMSLocalizedString("Server URL"));
    webDAVUsernameField->setPlaceholderString(QMSLocalizedString("Username"));
    webDAVUsernameField->setAccessibilityLabel(webDAVUsernameField->placeholderString());
    webDAVPasswordField->setPlaceholderString(QMSLocalizedString("Password"));
    webDAVPasswordField->setAccessibilityLabel(webDAVPasswordField->placeholderString());
    layoutWebDAVSectionLabel();
}

// Blocks both WebDAV buttons while a transfer runs or the keyring is being asked, which keeps a
// second operation from replacing webDAVTransport_ under the first. The null checks allow a call
// before the controls exist.
void QMSBackupSection::setWebDAVBusy(bool busy) {
    if (webDAVBackupButton) webDAVBackupButton->setEnabled(!busy);
    if (webDAVRestoreButton) webDAVRestoreButton->setEnabled(!busy);
    if (!webDAVProgressIndicator) return;
    if (busy)
        webDAVProgressIndicator->startAnimation();
    else
        webDAVProgressIndicator->stopAnimation();
}

// Ends a transfer whether it succeeded or failed. An empty webDAVTransport_ is also a signal: the
// step between the two uploads of a backup takes it to mean that the transfer was cancelled.
void QMSBackupSection::endWebDAVTransfer() {
    if (webDAVTransport_ && webDAVTransport_->session()) webDAVTransport_->session()->finishTasksAndInvalidate();
    webDAVTransport_.reset();
    setWebDAVBusy(false);
}

// Covers only the file export and import buttons; the WebDAV pair is switched by setWebDAVBusy().
void QMSBackupSection::setBackupButtonsEnabled(bool enabled) {
    if (exportBackupButton) exportBackupButton->setEnabled(enabled);
    if (importBackupButton) importBackupButton->setEnabled(enabled);
}

// ---- Reports

void QMSBackupSection::presentBackupError(const std::optional<Error> &error, const std::string &title) {
    // Only informs: nothing depends on the answer, so the sheet's handler is empty. A missing
    // error still produces a readable text through descriptionOf().
    auto alert = Alert::make();
    alert->setAlertStyle(AlertStyle::Warning);
    alert->setMessageText(title);
    alert->setInformativeText(descriptionOf(error));
    alert->addButtonWithTitle(QMSLocalizedString("Okay"));
    alert->beginSheetModal(window(), [](ModalResponse) {});
}

// Turns an error into the reason written to the log. The section's own two domains use their
// description, network errors become fixed code words that do not vary with the language, and any
// other domain is logged as "system_error".
std::string QMSBackupSection::webDAVReason(const Error &error) {
    if (error.domain == QMSWebDAVErrorDomain || error.domain == QMSBackupErrorDomain) {
        const std::string text = error.localizedDescription();
        return text.empty() ? "unknown" : text;
    }
    if (error.domain != sys::kURLErrorDomain) return "system_error";
    // What the transfer met, in the words of the log's other reason codes.
    switch (error.code) {
    case sys::kURLErrorUserAuthenticationRequired: return "authentication_required";
    case sys::kURLErrorUserCancelledAuthentication: return "authentication_challenge_refused";
    case sys::kURLErrorBadServerResponse: return "bad_server_response";
    case sys::kURLErrorNotConnectedToInternet: return "network_unreachable";
    case sys::kURLErrorHTTPTooManyRedirects: return "too_many_redirects";
    case sys::kURLErrorNetworkConnectionLost: return "connection_lost";
    case sys::kURLErrorCannotConnectToHost: return "connection_refused";
    case sys::kURLErrorCannotFindHost: return "host_not_found";
    case sys::kURLErrorTimedOut: return "timed_out";
    case sys::kURLErrorCancelled: return "cancelled";
    case sys::kURLErrorSecureConnectionFailed: return "tls_handshake_failed";
    case sys::kURLErrorServerCertificateUntrusted: return "server_certificate_untrusted";
    default: return "transfer_failed";
    }
}

void QMSBackupSection::reportWebDAVOperation(const std::string &operation, const std::string &phase,
                                             const std::optional<Error> &error, const std::optional<std::string> &successMessage) {
    // A missing error is what marks success here. The success message is used only in this branch,
    // so callers may pass one together with an error and it is ignored.
    if (!error) {
        QMS_LOG_INFO("WebDAV operation=%@ phase=%@ result=success", operation, phase);
        QMSToastShow(window(), QMSToastKindSuccess, successMessage);
        return;
    }
    // In the WebDAV domain a code from 100 to 599 is an HTTP status, so 404 is logged as
    // http_status=404 with that status's text. Codes outside that range, and all other domains,
    // are logged as error_code with webDAVReason().
    if (error->domain == QMSWebDAVErrorDomain && error->code >= 100 && error->code <= 599) {
        QMS_LOG_ERROR("WebDAV operation=%@ phase=%@ result=error http_status=%ld reason=%@", operation, phase, error->code,
                      sys::HTTPURLResponse::localizedStringForStatusCode(error->code));
    } else {
        QMS_LOG_ERROR("WebDAV operation=%@ phase=%@ result=error error_code=%ld reason=%@", operation, phase, error->code,
                      webDAVReason(*error));
    }
    QMSToastShow(window(), QMSToastKindError, descriptionOf(error));
}

// ---- Password prompt

void QMSBackupSection::requestBackupPasswordWithConfirmation(bool confirm, std::function<void(const std::string &)> completion,
                                                             std::function<void(const Error &)> errorHandler,
                                                             const std::string &notice) {
    // Asks for the backup password on a sheet and returns at once. The completion gets a password
    // that is not empty; Cancel calls neither callback, so a caller must not leave anything
    // waiting for an answer. An empty password or a failed save goes to errorHandler, or to an
    // alert when there is none. A mismatch goes to neither: the sheet is shown again with the
    // reason as its notice.
    auto alert = Alert::make();
    alert->setMessageText(QMSLocalizedString(confirm ? "Set Backup Data Protection Password" : "Enter Backup Password"));
    alert->setInformativeText(!notice.empty() ? notice
                                              : QMSLocalizedString(confirm ? "This password encrypts the saved connection passwords. It "
                                                                             "cannot be recovered if forgotten."
                                                                           : "Enter the password used when this backup was exported."));
    // The order matters: the handler below takes the first button added as consent and treats
    // every other response as a cancel.
    alert->addButtonWithTitle(QMSLocalizedString("Continue"));
    alert->addButtonWithTitle(QMSLocalizedString("Cancel"));

    // With confirmation the fields start at y = 72 and 40 above the checkbox at 2; without it the
    // height of 60 puts the only field at 32. The 28 subtracted below is the field's height of 24
    // plus 4 of space above it.
    const double height = confirm ? 100 : 60;
    auto accessory = View::make({0, 0, 320, height});
    auto secureField = [&](double y, const char *placeholder) {
        auto field = SecureTextField::make({0, y, 320, 24});
        field->setPlaceholderString(QMSLocalizedString(placeholder));
        field->setMaximumNumberOfLines(1);
        field->setAutomaticTextCompletionEnabled(false);
        field->setContentType("oneTimeCode");
        accessory->addSubview(field);
        return field;
    };
    auto passwordField = secureField(height - 28, QMS_LOCALIZABLE("Backup password"));
    std::shared_ptr<SecureTextField> confirmField;
    if (confirm) confirmField = secureField(40, QMS_LOCALIZABLE("Confirm backup password"));
    auto remember = Button::checkbox(QMSLocalizedString("Remember backup password in Keychain"));
    remember->setFrame({0, 2, 320, 20});
    accessory->addSubview(remember);
    // A password already in the keychain fills both fields and ticks the box, so the user can just
    // continue, and leaving the box ticked saves it again.
    if (const auto remembered = QMSKeychain::backupPassword()) {
        remember->setState(ControlStateValue::On);
        passwordField->setStringValue(*remembered);
        if (confirmField) confirmField->setStringValue(*remembered);
    }
    alert->setAccessoryView(accessory);
    alert->layout();
    if (auto panel = alert->window()) panel->setInitialFirstResponder(passwordField);

    std::weak_ptr<QMSBackupSection> weak = weak_from_this();
    // The single way out for errors 44 and 46. The caller's handler comes first, which lets the
    // WebDAV operations log the failure under their own phase instead of showing an alert.
    auto fail = [weak, errorHandler](const Error &error) {
        if (errorHandler) return errorHandler(error);
        if (auto self = weak.lock()) self->presentBackupError(error, QMSLocalizedString(kUnableToContinue));
    };
    alert->beginSheetModal(window(), [weak, alert, passwordField, confirmField, remember, completion, errorHandler,
                                      fail](ModalResponse response) {
        if (response != Response::AlertFirstButton) return;
        // Read through currentText() because a field may still be in edit mode when Continue is
        // pressed. The text is not trimmed, so spaces count as part of the password.
        const std::string password = currentText(*passwordField);
        if (password.empty()) return fail(backupError(44));
        // confirmField is null when an existing backup is being opened, and then there is nothing
        // to compare.
        if (confirmField && currentText(*confirmField) != password) {
            // Asked again once this sheet is gone, saying why.
            foundation::DispatchQueue::main().async([weak, completion, errorHandler] {
                if (auto self = weak.lock())
                    self->requestBackupPasswordWithConfirmation(true, completion, errorHandler,
                                                                backupError(45).localizedDescription() + " " +
                                                                    QMSLocalizedString("Enter the same password twice."));
            });
            return;
        }
        // An unticked box does more than skip the saving: it also removes a password remembered
        // earlier. The operation goes on with the typed password either way.
        if (remember->state() != ControlStateValue::On) {
            QMSKeychain::removeBackupPassword();
            return completion(password);
        }
        // Here the keychain can be written directly and the completion runs before this handler
        // returns. In both ways of saving, a failed write stops the operation with error 46
        // instead of going on without the password the user asked to keep.
        if (!security::Keychain::interactionRefusedHere()) {
            if (!QMSKeychain::setBackupPassword(password)) return fail(backupError(46));
            return completion(password);
        }
        // The keyring may ask the user (to unlock it): the write waits on the keychain's queue.
        security::Keychain::performWithResult([password] { return QMSKeychain::setBackupPassword(password); },
                                              [password, completion, fail](bool saved) {
                                                  if (!saved) return fail(backupError(46));
                                                  completion(password);
                                              });
    });
    // The sheet takes the first responder once it is up.
    foundation::DispatchQueue::main().async([alert, passwordField] {
        // The sheet may have been closed again before this runs, hence the check that its window
        // is visible.
        if (auto panel = alert->window(); panel && panel->isVisible()) panel->makeFirstResponder(passwordField);
    });
}

// ---- File export and import

void QMSBackupSection::exportBackup() {
    // Asks for the password, builds the encrypted data and only then asks for a place to save it.
    // A failure to build the backup is therefore shown before the user picks a file, and the file
    // holds the settings as they were when the password was entered.
    std::weak_ptr<QMSBackupSection> weak = weak_from_this();
    requestBackupPasswordWithConfirmation(true, [weak](const std::string &password) {
        auto self = weak.lock();
        auto pane = self ? self->pane_.lock() : nullptr;
        if (!pane || !pane->connections() || !pane->appConfig()) return;
        auto data = QMSBackupService::backupDataForConnections(*pane->connections(), *pane->appConfig(), password);
        if (!data) return self->presentBackupError(data.error(), QMSLocalizedString(kUnableToExport));
        auto panel = SavePanel::savePanel();
        panel->setAllowedContentTypes({backupContentType()});
        panel->setAllowsOtherFileTypes(false);
        panel->setCanCreateDirectories(true);
        panel->setNameFieldStringValue(QMSBackupService::defaultBackupFilename());
        panel->beginSheetModal(self->window(), [weak, panel, bytes = std::move(*data)](ModalResponse response) {
            auto self = weak.lock();
            if (!self || response != Response::OK || panel->URL().empty()) return;
            // The atomic write keeps a failed export from leaving a half-written file in place of
            // an older backup. Mode 0600 lets only the file's owner read and write it.
            if (auto written = foundation::writeFileAtomically(panel->URL(), bytes, 0600); !written)
                self->presentBackupError(written.error(), QMSLocalizedString(kUnableToExport));
            else
                QMSToastShow(self->window(), QMSToastKindSuccess,
                             foundation::QMSFormat(QMSLocalizedString("Backup exported to %@."), panel->URL()));
        });
    });
}

void QMSBackupSection::importBackup() {
    // Checks the chosen file in steps of rising cost: its size, its contents, then the password if
    // it needs one. Nothing is replaced yet; every path that passes ends at the confirmation.
    auto panel = OpenPanel::openPanel();
    panel->setAllowedContentTypes({backupContentType()});
    panel->setAllowsOtherFileTypes(false);
    panel->setCanChooseFiles(true);
    panel->setCanChooseDirectories(false);
    panel->setAllowsMultipleSelection(false);
    std::weak_ptr<QMSBackupSection> weak = weak_from_this();
    panel->beginSheetModal(window(), [weak, panel](ModalResponse response) {
        auto self = weak.lock();
        if (!self || response != Response::OK || panel->URLs().empty()) return;
        const std::string path = panel->URLs().front();
        const std::string title = QMSLocalizedString(kUnableToImport);
        std::error_code sizeError;
        const auto size = std::filesystem::file_size(path, sizeError);
        // Has to come before the size test. On failure file_size() returns the largest possible
        // number, so a missing file would otherwise be reported as too large.
        if (sizeError) return self->presentBackupError(Error::posix(sizeError.value()), title);
        // The size is tested before the file is read, so that a huge file is not loaded into
        // memory first. A file of exactly the maximum size is accepted.
        if (size > QMSSettingsBackupMaximumSize) return self->presentBackupError(backupError(21), title);
        auto data = foundation::readFile(path);
        if (!data) return self->presentBackupError(Error::posix(int(data.error().code)), title);
        if (auto valid = QMSBackupService::validateBackupData(*data); !valid)
            return self->presentBackupError(valid.error(), title);
        // Without a password there is nothing to unlock, so std::nullopt goes along to the restore
        // to say that none was asked for.
        if (!QMSBackupService::backupDataRequiresPassword(*data))
            return self->presentImportConfirmationForData(*data, std::nullopt, false);
        self->requestBackupPasswordWithConfirmation(false, [weak, data = *data, title](const std::string &password) {
            auto self = weak.lock();
            if (!self) return;
            // Tries the password now, so that a wrong one is reported before any connection is
            // stopped or any setting replaced.
            if (auto opened = QMSBackupService::validateBackupPassword(password, data); !opened)
                return self->presentBackupError(opened.error(), title);
            self->presentImportConfirmationForData(data, password, false);
        });
    });
}

// ---- Replacing the settings

void QMSBackupSection::presentImportConfirmationForData(const std::string &data, const std::optional<std::string> &password,
                                                        bool webDAV) {
    auto pane = pane_.lock();
    // Chooses the wording of the question here and the button title during the import. It is read
    // before the sheet opens and does not decide whether connections are stopped.
    const bool active = pane && pane->connections() && pane->connections()->hasActiveConnections();
    auto alert = Alert::make();
    alert->setAlertStyle(AlertStyle::Warning);
    alert->setMessageText(QMSLocalizedString("Replace Current Settings?"));
    alert->setInformativeText(QMSLocalizedString(
        active ? "Importing this backup will replace all current connections and settings. Active connections will be "
                 "disconnected automatically."
               : "Importing this backup will replace all current connections and settings."));
    alert->addButtonWithTitle(QMSLocalizedString("Import Backup"));
    alert->addButtonWithTitle(QMSLocalizedString("Cancel"));
    std::weak_ptr<QMSBackupSection> weak = weak_from_this();
    alert->beginSheetModal(window(), [weak, data, password, webDAV, active](ModalResponse response) {
        auto self = weak.lock();
        auto pane = self ? self->pane_.lock() : nullptr;
        if (!pane || response != Response::AlertFirstButton) return;
        // A backup must not weaken the app lock behind the owner's back: when it would change the
        // lock's settings, the owner is asked first, and without a yes the current ones stay.
        if (!QMSAppSecurity::hasMasterPassword() || !pane->appConfig() ||
            !QMSBackupService::backupDataChangesSecuritySettings(data, *pane->appConfig()))
            return self->performImportBackupData(data, password, active, webDAV, true);
        pane->authorizeProtectedAction(QMSLocalizedString("To restore the backup's security settings"),
                                       [weak, data, password, webDAV, active](bool authorized) {
                                           // A refusal does not cancel the import. It goes on with
                                           // authorized = false, and restoreBackupData() receives
                                           // that answer.
                                           if (auto self = weak.lock()) self->performImportBackupData(data, password, active, webDAV, authorized);
                                       });
    });
}

void QMSBackupSection::performImportBackupData(const std::string &data, const std::optional<std::string> &password,
                                               bool disconnectActiveConnections, bool webDAV, bool securityChangeAuthorized) {
    // First half of the replacement: blocks the file buttons, stops the connection manager and
    // then the connections. The manager is stopped first so that it is not at work while they are
    // being taken down.
    auto pane = pane_.lock();
    if (!pane) return;
    setBackupButtonsEnabled(false);
    if (pane->connectionManager()) pane->connectionManager()->stop();
    // The title is remembered before it becomes "Disconnecting...", and the callback puts it back.
    // Without active connections the same title is simply set again.
    const std::string title = importBackupButton ? importBackupButton->title() : std::string();
    if (disconnectActiveConnections && importBackupButton) importBackupButton->setTitle(QMSLocalizedString("Disconnecting..."));
    std::weak_ptr<QMSBackupSection> weak = weak_from_this();
    // Called even when no connection was active. The flag above affects only the button title, and
    // the settings are replaced after this step has reported back in either case.
    stopConnectionsForReplacement([weak, data, password, webDAV, title, securityChangeAuthorized] {
        auto self = weak.lock();
        if (!self || !self->pane_.lock()) return;
        if (self->importBackupButton) self->importBackupButton->setTitle(title);
        self->finishImportBackupData(data, password, webDAV, securityChangeAuthorized);
    });
}

void QMSBackupSection::finishImportBackupData(const std::string &data, const std::optional<std::string> &password, bool webDAV,
                                              bool securityChangeAuthorized) {
    auto pane = pane_.lock();
    if (!pane) return;
    // Read from the backup's data rather than from the restored records. It lists the command
    // settings the backup had enabled, which the success message names as switched off.
    const std::vector<QMSSwitchedOffCommands> switchedOff = QMSBackupService::enabledCommandSettings(data);
    // Starts as a failure, so if the pane has lost its connections or config, error 22 is reported
    // instead of a success that never happened.
    foundation::Expected<void> restored = backupError(22);
    if (pane->connections() && pane->appConfig())
        restored = QMSBackupService::restoreBackupData(data, *pane->connections(), *pane->appConfig(), password,
                                                       securityChangeAuthorized);
    setBackupButtonsEnabled(true);
    if (restored) return applyRestoredSettings(switchedOff, webDAV);
    // The manager was stopped before the restore, so it has to be brought back in line with the
    // config after a failure too. On success applyRestoredSettings() does this.
    pane->synchronizeConnectionManagerWithConfig();
    if (webDAV)
        reportWebDAVOperation("restore", "import", restored.error(), std::nullopt);
    else
        presentBackupError(restored.error(), QMSLocalizedString(kUnableToImport));
}

void QMSBackupSection::applyRestoredSettings(const std::vector<QMSSwitchedOffCommands> &switchedOff, bool webDAV) {
    // Makes the running app follow the restored config. It is reached only after a successful
    // restore, which needed a config, so the pointer is used without a check. The language is
    // applied first, because the refreshed controls and the final message look up their texts
    // after it.
    auto pane = pane_.lock();
    if (!pane) return;
    auto config = pane->appConfig();
    pane->setAppConfig(config);
    // Reads a text setting; a key that is missing or holds something other than text gives the
    // fallback.
    auto stored = [&](const char *key, const char *fallback) {
        const auto value = config->configForKey(key);
        return value.asString() ? *value.asString() : std::string(fallback);
    };
    // As the Language pop-up applies it: "auto" keeps following the system.
    if (pane->services().applyLanguage) pane->services().applyLanguage(stored("appLanguage", "auto"));
    if (pane->services().applyAppearance) pane->services().applyAppearance(config->configForKey("appAppearance"));
    if (pane->services().applyDockVisibility) pane->services().applyDockVisibility(config->configForKey("showInDock").boolValue());
    foundation::Dictionary info;
    info.set(QMSConsoleAppearanceKey, foundation::Value(stored("consoleAppearance", "auto")));
    foundation::NotificationCenter::defaultCenter().post(QMSConsoleAppearanceDidChange, pane.get(), std::move(info));
    if (auto window = this->window())
        window->setLevel(config->configForKey("keepPreferencesWindowOnTop").boolValue() ? WindowLevel::Floating : WindowLevel::Normal);
    // The connections pane may not exist, in which case there is nothing to reload.
    if (auto connectionsPane = pane->connectionViewController()) connectionsPane->refreshAfterConnectionsReload();
    pane->refreshLocalizedContent();
    pane->synchronizeConnectionManagerWithConfig();
    foundation::NotificationCenter::defaultCenter().post(QMSLanguageDidChangeNotification, pane.get());

    const std::string message = QMSRestoredSettingsMessage(switchedOff);
    // A WebDAV restore ends in the log and a toast like its other phases, while a file import
    // shows the same message in an alert.
    if (webDAV) return reportWebDAVOperation("restore", "import", std::nullopt, message);
    auto alert = Alert::make();
    alert->setMessageText(QMSLocalizedString("Backup Imported"));
    alert->setInformativeText(message);
    alert->addButtonWithTitle(QMSLocalizedString("Okay"));
    alert->beginSheetModal(window(), [](ModalResponse) {});
}

// ---- WebDAV

std::optional<QMSBackupSection::WebDAVFolder> QMSBackupSection::configuredWebDAVURLForOperation(const std::string &operation) {
    // Reads the three fields and returns them only if they can be used. Otherwise it has already
    // reported the "configuration" error, so callers just stop. Before the controls exist it
    // returns nothing and reports nothing.
    if (!webDAVURLField) return std::nullopt;
    // Only the URL is trimmed, since a pasted address often brings spaces along. The username and
    // password are taken exactly as typed.
    const std::string text = foundation::text::trim(currentText(*webDAVURLField));
    const std::string username = currentText(*webDAVUsernameField);
    const std::string password = currentText(*webDAVPasswordField);
    const auto url = foundation::URL::parse(text);
    const bool usable = url && (url->scheme() == "http" || url->scheme() == "https") && !url->host().empty() &&
                        url->user().empty() && url->password().empty() && !url->query() && !url->fragment() &&
                        !username.empty() && !password.empty() &&
                        username.find(':') == std::string::npos && !hasControlCharacter(username);
    if (!usable) {
        reportWebDAVOperation(operation, "configuration", QMSWebDAVError(QMSWebDAVErrorConfiguration), std::nullopt);
        return std::nullopt;
    }
    return WebDAVFolder{*url, username, password};
}

// Both WebDAV operations start here: the fields are checked, the password is saved, and only then
// does the actual work run through "then". If the password cannot be saved, the operation stops
// and the stored URL and username remain as they were.
void QMSBackupSection::withStoredWebDAVFolder(const std::string &operation, std::function<void(const WebDAVFolder &)> then) {
    auto folder = configuredWebDAVURLForOperation(operation);
    if (!folder) return;
    std::weak_ptr<QMSBackupSection> weak = weak_from_this();
    const std::string password = folder->password;
    const bool answered = QMSKeychain::whenAnswered(
        [password] {
            // The status is read in the same task, right after the write, so that it describes
            // this write and not a later keychain call.
            const bool saved = QMSKeychain::setWebDAVPassword(password);
            return std::make_pair(saved, QMSKeychain::lastStatus());
        },
        [weak, operation, folder = *folder, then = std::move(then)](std::pair<bool, security::OSStatus> result) {
            auto self = weak.lock();
            if (!self) return;
            // Has to come before then(): a restore marks the pane busy again as soon as it starts,
            // and clearing the state afterwards would free the buttons in the middle of the
            // download.
            self->setWebDAVBusy(false);
            if (!result.first) {
                const Error error = Error::make(QMSWebDAVErrorDomain, QMSWebDAVErrorKeychain,
                                                QMSWebDAVError(QMSWebDAVErrorKeychain).localizedDescription() + " " +
                                                    QMSKeychain::failureReason(result.second));
                self->reportWebDAVOperation(operation, "keychain", error, std::nullopt);
                return;
            }
            auto &defaults = foundation::UserDefaults::standard();
            defaults.set(QMSWebDAVBackupURLKey, foundation::Value(folder.url.string()));
            defaults.set(QMSWebDAVBackupUsernameKey, foundation::Value(folder.username));
            (void)defaults.synchronize();
            then(folder);
        });
    // True means that the keyring did not have to be waited for. Marking the pane busy in that
    // case would have no later answer to clear it.
    if (answered) return;
    // The keyring asks the user first: the buttons wait, and the pane says why.
    setWebDAVBusy(true);
    QMSToastShow(window(), QMSToastKindInformation, QMSLocalizedString("Waiting for the keyring\u2026"));
}

void QMSBackupSection::backupToWebDAV() {
    std::weak_ptr<QMSBackupSection> weak = weak_from_this();
    withStoredWebDAVFolder("backup", [weak](const WebDAVFolder &folder) {
        if (auto self = weak.lock()) self->performWebDAVBackup(folder.url, folder.username, folder.password);
    });
}

void QMSBackupSection::restoreFromWebDAV() {
    std::weak_ptr<QMSBackupSection> weak = weak_from_this();
    withStoredWebDAVFolder("restore", [weak](const WebDAVFolder &folder) {
        if (auto self = weak.lock()) self->performWebDAVRestore(folder.url, folder.username, folder.password);
    });
}

void QMSBackupSection::finishWebDAVOperationWithError(const std::optional<Error> &error, const std::string &phase,
                                                      const std::optional<std::string> &successMessage) {
    // The transfer is ended before the report, so the buttons are free again by the time the toast
    // appears. The operation is always logged as "backup"; a restore reports for itself.
    endWebDAVTransfer();
    reportWebDAVOperation("backup", phase, error, error ? std::nullopt : successMessage);
}

void QMSBackupSection::performWebDAVBackup(const foundation::URL &url, const std::string &username, const std::string &password) {
    // Asks for the backup password, encrypts the settings and uploads the same bytes twice, one
    // upload after the other: first under a name with a timestamp, then under the fixed name of
    // the latest backup. If the first upload fails, the second is not tried and the latest backup
    // on the server is left alone.
    std::weak_ptr<QMSBackupSection> weak = weak_from_this();
    requestBackupPasswordWithConfirmation(
        true,
        [weak, url, username, password](const std::string &backupPassword) {
            auto self = weak.lock();
            auto pane = self ? self->pane_.lock() : nullptr;
            if (!pane || !pane->connections() || !pane->appConfig()) return;
            auto data = QMSBackupService::backupDataForConnections(*pane->connections(), *pane->appConfig(), backupPassword);
            if (!data) return self->reportWebDAVOperation("backup", "encrypt", data.error(), std::nullopt);
            // Set only now, because the password sheet can be cancelled without any callback,
            // which would leave the buttons disabled.
            self->setWebDAVBusy(true);
            self->webDAVTransport_ = self->makeTransport(url, username, password);
            // The time is in UTC with a fixed locale, so the name does not depend on the user's
            // region. Its parts run from year to millisecond, which makes names sort in order of
            // time and keeps two backups within one second apart.
            const std::string name = "Tallowgate-" +
                                     foundation::text::formatDate(foundation::Date::now(), "yyyyMMdd'T'HHmmssSSS'Z'",
                                                                  "en_US_POSIX", "UTC") +
                                     ".tallowgatebackup";
            // The bytes are copied into the callback because the second upload needs them after
            // this function has returned.
            self->webDAVTransport_->uploadData(*data, name, [weak, bytes = *data](std::optional<Error> error) {
                auto self = weak.lock();
                if (!self) return;
                // Without a transport there is nothing to send the second copy with, so this
                // counts as a cancelled transfer instead of a success.
                if (!error && !self->webDAVTransport_) error = sys::makeURLError(sys::kURLErrorCancelled);
                if (error) return self->finishWebDAVOperationWithError(error, "archive_upload", std::nullopt);
                self->webDAVTransport_->uploadData(bytes, QMSWebDAVLatestBackupFilename, [weak](std::optional<Error> error) {
                    if (auto self = weak.lock())
                        self->finishWebDAVOperationWithError(error, "latest_upload", QMSLocalizedString(kBackupUploaded));
                });
            });
        },
        [weak](const Error &error) {
            if (auto self = weak.lock()) self->reportWebDAVOperation("backup", "password", error, std::nullopt);
        });
}

void QMSBackupSection::performWebDAVRestore(const foundation::URL &url, const std::string &username, const std::string &password) {
    // Downloads the latest backup and takes it through the same checks as importBackup(), but each
    // failure is reported with its own phase: download, validate, password or decrypt.
    setWebDAVBusy(true);
    webDAVTransport_ = makeTransport(url, username, password);
    std::weak_ptr<QMSBackupSection> weak = weak_from_this();
    webDAVTransport_->downloadLatest([weak](std::optional<std::string> data, std::optional<Error> error) {
        auto self = weak.lock();
        if (!self) return;
        // The transfer is over before any sheet opens, so cancelling the password or the
        // confirmation leaves nothing busy.
        self->endWebDAVTransfer();
        // A reply with neither data nor error is turned into an error here, which is what allows
        // the data to be used below without another check.
        if (!error && !data) error = sys::makeURLError(sys::kURLErrorUnknown);
        if (error) return self->reportWebDAVOperation("restore", "download", error, std::nullopt);
        if (auto valid = QMSBackupService::validateBackupData(*data); !valid)
            return self->reportWebDAVOperation("restore", "validate", valid.error(), std::nullopt);
        if (!QMSBackupService::backupDataRequiresPassword(*data))
            return self->presentImportConfirmationForData(*data, std::nullopt, true);
        self->requestBackupPasswordWithConfirmation(
            false,
            [weak, bytes = *data](const std::string &password) {
                auto self = weak.lock();
                if (!self) return;
                // As with a file, a wrong password ends the restore here, before the confirmation
                // and before any connection is stopped.
                if (auto opened = QMSBackupService::validateBackupPassword(password, bytes); !opened)
                    return self->reportWebDAVOperation("restore", "decrypt", opened.error(), std::nullopt);
                self->presentImportConfirmationForData(bytes, password, true);
            },
            [weak](const Error &error) {
                if (auto self = weak.lock()) self->reportWebDAVOperation("restore", "password", error, std::nullopt);
            });
    });
}
