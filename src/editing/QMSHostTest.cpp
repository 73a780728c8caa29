// The host test of a host preset (a sign-in on the in-process transport that ends right after
// authentication), the host-key question with its retry, the stored result, and the trust reset.

#include "connections/QMSConnectionViewController.h"
#include "editing/QMSConnectionEditors.h"
#include "editing/QMSHostTestSettings.h"
#include "editing/QMSTypeEditorSupport.h"
#include "model/QMSLocalization.h"
#include "model/QMSSSHConfig.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Format.h"
#include "shell/QMSToast.h"
#include "tunnel/QMSConnectionProcess.h"
#include "tunnel/QMSLibSSH2Error.h"
#include "tunnel/QMSLibSSH2Transport.h"

using namespace appkit;
using foundation::Dictionary;
using foundation::Value;

namespace {

// Counts a value as set only when it is a boolean or a number other than zero. A missing key and a
// text such as "1" both give false.
bool flagOf(const Dictionary &values, std::string_view key) {
    const Value *value = values.find(key);
    return value && (value->isBool() || value->isInteger() || value->isReal()) && value->boolValue();
}

// The chain as compared: its elements, and whether it is used.
std::pair<bool, foundation::Array> jumpChain(const Dictionary &values) {
    // Without the switch, a chain that has elements counts as used: a list of one host and no
    // switch compares equal to the same list with the switch on. The elements are part of the
    // result even when the switch is off, so two unused but different chains still differ.
    const foundation::Array *array = values.array("jumpHostUUIDs");
    foundation::Array chain = array ? *array : foundation::Array();
    const bool enabled = values.contains("jumpHostsEnabled") ? flagOf(values, "jumpHostsEnabled") : !chain.empty();
    return {enabled, chain};
}

// The text an error carries itself ("" when it has none).
std::string ownDescription(const foundation::Error &error) { return error.userInfo.string(foundation::kLocalizedDescriptionKey); }

}  // namespace

// The first problem found is returned, in the order address, port, user, identity, or nothing when
// the values pass. The trimming changes the caller's dictionary, so the test that follows uses the
// same trimmed text that was checked here.
std::optional<QMSHostValueProblem> QMSHostSignInProblem(Dictionary &values) {
    QMSTrimHostValues(values, {"sshServer", "sshPort", "sshUsername"});
    const std::string server = values.string("sshServer");
    if (!QMSConnection::isValidHost(server) && !QMSConnection::isValidIP(server))
        return QMSHostValueProblem{QMS_LOCALIZABLE("Enter a valid IP address or domain name."), QMSHostValueField::Address};
    if (!QMSConnection::isValidPort(values.string("sshPort"))) return QMSHostValueProblem{QMS_LOCALIZABLE("Enter a port from 1 to 65535."), QMSHostValueField::Port};
    if (values.string("sshUsername").empty()) return QMSHostValueProblem{QMS_LOCALIZABLE("Name, IP / domain, and user are required."), QMSHostValueField::User};
    // An identity file is required only while its switch is on. A path left over with the switch
    // off is not looked at.
    if (flagOf(values, "useCustomIdentity") && QMSHostValueText(values, "sshIdentityFile").empty())
        return QMSHostValueProblem{QMS_LOCALIZABLE("Select an identity file."), QMSHostValueField::Identity};
    return std::nullopt;
}

// Compares what affects a sign-in and leaves out the rest, such as the name: a renamed host still
// matches. recordHostTestResult uses this to tell whether a test ran on the saved settings or on
// edits not yet saved.
bool QMSHostTestSettingsMatch(const Dictionary &a, const Dictionary &b) {
    for (const char *key : {"sshServer", "sshPort", "sshUsername", "sshPassword", "sshIdentityFile"})
        if (QMSHostValueText(a, key) != QMSHostValueText(b, key)) return false;
    for (const char *key : {"useCustomIdentity", "compressData", "strictHostKeys", "hostTrustReset"})
        if (flagOf(a, key) != flagOf(b, key)) return false;
    return jumpChain(a) == jumpChain(b);
}

// Builds the same kind of dictionary that the editor supplies. The name and password are added
// because startHostTestWithValues reads both from the values and not from the host.
Dictionary QMSConnectionEditors::hostTestSettingsForHost(const QMSConnection &host) {
    Dictionary values = host.connectionConfig();
    values.set("name", host.name());
    values.set("sshPassword", host.configForKey("sshPassword").stringValue());
    return values;
}

// --- Starting

std::optional<std::string> QMSConnectionEditors::hostSignInValidationErrorForValues(Dictionary &values,
                                                                                   std::shared_ptr<View> *invalidField) const {
    auto problem = QMSHostSignInProblem(values);
    if (!problem) return std::nullopt;
    // Cleared first, so that the caller does not keep an older view when there is no pane or the
    // field is gone. The context menu test passes no pointer, as it has no field to point at.
    if (invalidField) *invalidField = nullptr;
    if (auto p = pane(); p && invalidField) {
        switch (problem->field) {
        case QMSHostValueField::Address: *invalidField = p->hostAddressField.lock(); break;
        case QMSHostValueField::Port: *invalidField = p->hostPortField.lock(); break;
        case QMSHostValueField::User: *invalidField = p->hostUserField.lock(); break;
        case QMSHostValueField::Identity: *invalidField = p->hostUseIdentityCheckbox.lock(); break;
        }
    }
    // The problem carries the untranslated text, which serves as the lookup key. It is translated
    // here, so QMSHostSignInProblem stays independent of the language.
    return QMSLocalizedString(problem->message);
}

void QMSConnectionEditors::testHostConnection(Object *) {
    auto p = pane();
    if (!p) return;
    // A running transport turns the button into a cancel button. It is disabled against a second
    // click, and the completion in startHostTestWithValues resets the controls.
    if (p->hostTestTransport) {
        if (auto button = p->hostTestButton.lock()) button->setEnabled(false);
        p->hostTestTransport->stopAndWait(false);
        return;
    }
    auto host = p->editingHost.lock();
    if (!p->hostEditorActive || !host) return;
    // Takes what the editor shows now, so changes can be tested before they are saved.
    Dictionary values = currentHostEditorValues();
    std::shared_ptr<View> field;
    if (auto message = hostSignInValidationErrorForValues(values, &field)) {
        showHostEditorError(*message, field);
        return;
    }
    if (auto label = p->hostEditorErrorLabel.lock()) label->setHidden(true);
    // Raising the generation makes an earlier completion or host-key sheet stale, since both
    // compare the number they captured with the current one.
    startHostTestWithValues(values, host, ++p->hostTestGeneration);
}

void QMSConnectionEditors::contextTestHostConnection(Object *sender) {
    auto p = pane();
    auto host = QMSRepresentedConnection(sender);
    if (!p || !host) return;
    // Refused while a detail editor is open, which has its own test button and shares the pane's
    // single test slot. Items from the system ssh configuration are not tested either.
    if (host->type() != ConnectionTypeHost || QMSIsSystemSSHItem(host) || isDetailEditorActive()) return;
    if (p->hostTestTransport) {
        // Choosing the test again for the host under test cancels it. For a different host the
        // request is dropped, as one test runs at a time.
        if (p->hostTestSource.lock() == host) p->hostTestTransport->stopAndWait(false);
        return;
    }
    Dictionary values = hostTestSettingsForHost(*host);
    if (auto message = hostSignInValidationErrorForValues(values)) {
        QMSToastShow(paneWindow(), QMSToastKindError, *message);
        return;
    }
    startHostTestWithValues(values, host, ++p->hostTestGeneration);
}

void QMSConnectionEditors::startHostTestWithValues(const Dictionary &values, const QMSConnection::Pointer &source, std::uint64_t generation) {
    auto p = pane();
    // A first attempt passes the number it has just raised, a retry the one it started with. If
    // test 7 is waiting for an answer about the host key and test 8 begins, the retry of 7 ends
    // here.
    if (!p || !source || generation != p->hostTestGeneration) return;
    // A record outside the tree; through the values' "UUID" it shares the source's known hosts.
    auto record = QMSConnection::initWithName(values.string("name"), ConnectionTypeHost, values);
    record->setParent(source->parent());
    record->setRuntimeSSHPassword(QMSHostValueText(values, "sshPassword"));
    auto transport = QMSLibSSH2Transport::initWithConnection(record);
    // Stored before the test starts, because the completion accepts a result only from the
    // transport found here. The same pointer tells both test commands that a test is running.
    p->hostTestTransport = transport;
    p->hostTestSource = source;
    // The button and the progress indicator belong to the editor. A test from the context menu
    // runs without them and reports by toast.
    if (p->hostEditorActive) {
        if (auto button = p->hostTestButton.lock()) {
            button->setTitle(QMSLocalizedString("Cancel Test"));
            button->setEnabled(true);
        }
        if (auto progress = p->hostTestProgress.lock()) progress->startAnimation();
    }
    std::weak_ptr<QMSConnectionEditors> weakSelf = shared_from_this();
    // Registered once, with the first test, and kept for later ones. The observer holds this
    // object weakly and so does not extend its life.
    if (!hostTestTerminationObserver_)
        hostTestTerminationObserver_.emplace(foundation::NotificationCenter::defaultCenter().addObserver(
            appkit::kApplicationWillTerminateNotification, nullptr, [weakSelf](const foundation::Notification &) {
                if (auto self = weakSelf.lock()) self->stopHostTest();
            }));
    // Held weakly in the completion, because a transport that stores its own completion would
    // otherwise keep itself alive. The source and the record are held strongly and last until the
    // completion is gone.
    std::weak_ptr<QMSLibSSH2Transport> weakTransport = transport;
    transport->testHostWithCompletion([weakSelf, weakTransport, source, record, values, generation](const std::optional<foundation::Error> &error) {
        auto self = weakSelf.lock();
        auto p = self ? self->pane() : nullptr;
        auto transport = weakTransport.lock();
        // A late result must not touch a newer test: generation, transport and source all have to
        // be the current ones. Otherwise the completion leaves without clearing the slot, which
        // may belong to another test.
        if (!p || generation != p->hostTestGeneration || !transport || transport != p->hostTestTransport ||
            p->hostTestSource.lock() != source)
            return;
        // The slot is freed before the outcome is handled, since a retry after the host-key
        // question fills it again. The local pointer keeps the transport alive until this callback
        // returns.
        p->hostTestTransport.reset();
        p->hostTestSource.reset();
        if (p->hostEditorActive) self->resetHostTestControls();
        // Without the editor, the result matters only while its host is still selected. If the
        // user has moved on, it is neither recorded nor shown.
        if (!p->hostEditorActive && p->selectedConnection != source) return;
        // A cancelled test says nothing about the host, so the previous result stays and no
        // message appears.
        if (error && error->is(foundation::kCocoaErrorDomain, foundation::kUserCancelledError)) return;
        // An unknown or changed host key is a question for the user and not yet a failure, so no
        // result is recorded before the retry.
        if (error && error->domain == QMSLibSSH2ErrorDomain &&
            (error->code == QMSSSHUnknownHostKeyErrorCode || error->code == QMSSSHChangedHostKeyErrorCode)) {
            self->askToTrustHostKey(source, record, values, generation, *error);
            return;
        }
        self->hostTestFinished(source, values, generation, error);
    });
}

// --- The outcome

void QMSConnectionEditors::hostTestFinished(const std::shared_ptr<QMSConnection> &source, const Dictionary &values, std::uint64_t,
                                            const std::optional<foundation::Error> &error) {
    auto p = pane();
    if (!p) return;
    const std::string name = source->name();
    const std::string unsaved = "\n" + QMSLocalizedString("Test result could not be saved.");
    if (!error) {
        // Recorded before the message is composed, because the toast depends on it: if the save
        // fails, a successful test is shown as a warning with an extra line. A result held back
        // for unsaved edits also counts as recorded.
        const bool recorded = recordHostTestResult("success", source, values);
        if (p->hostEditorActive) {
            if (auto label = p->hostEditorErrorLabel.lock()) label->setHidden(true);
            refreshHostTrustLine(source);
        } else if (p->selectedConnection == source) {
            p->showHostDetails(source);
        }
        std::string text = foundation::QMSFormat(QMSLocalizedString("%@ SSH connection test succeeded."), name);
        if (!recorded) text += unsaved;
        QMSToastShow(paneWindow(), recorded ? QMSToastKindSuccess : QMSToastKindWarning, text);
        return;
    }
    // The text is chosen in steps: the error's own description, replaced by the explanation for
    // security keys when that applies, and a general sentence if it is still empty.
    std::string message = ownDescription(*error);
    if (QMSConnectionProcess::isSecurityKeyUnsupportedError(*error))
        message = QMSLocalizedString("The host test cannot sign in with a security key: the installed libssh2 is older than "
                                     "1.11. Connections to this host run through the OpenSSH client, which can, but it cannot serve as a jump host.");
    if (message.empty()) message = QMSLocalizedString("Connection test failed.");
    if (p->hostEditorActive)
        if (auto label = p->hostEditorErrorLabel.lock()) {
            label->setStringValue(message);
            label->setHidden(false);
        }
    const bool recorded = recordHostTestResult("failure", source, values);
    std::string text = foundation::QMSFormat(QMSLocalizedString("%@ SSH connection test failed: %@"), name, message);
    if (!recorded) text += unsaved;
    QMSToastShow(paneWindow(), QMSToastKindError, text);
}

void QMSConnectionEditors::askToTrustHostKey(const std::shared_ptr<QMSConnection> &source, const QMSConnection::Pointer &record,
                                             const Dictionary &values, std::uint64_t generation, const foundation::Error &error) {
    auto window = paneWindow();
    // The question needs a window for its sheet. Without one the test ends here and no result is
    // stored.
    if (!window) return;
    const bool changed = error.code == QMSSSHChangedHostKeyErrorCode;
    // For these two errors the description is used as the fingerprint itself. The same string is
    // shown to the user and handed to the retry, so what is trusted is exactly what was confirmed.
    const std::string fingerprint = ownDescription(error);
    auto alert = Alert::make();
    alert->setAlertStyle(changed ? AlertStyle::Warning : AlertStyle::Informational);
    alert->setMessageText(QMSLocalizedString(changed ? "Host key changed" : "Confirm host key"));
    const char *explanation = changed ? "Warning: The host key fingerprint of this server has changed. Please confirm the new host "
                                        "key fingerprint below is valid:"
                                      : "The authenticity of this host cannot be confirmed. Please confirm the host key fingerprint "
                                        "below is valid:";
    alert->setInformativeText(foundation::QMSFormat("%@\n\n%@", QMSLocalizedString(explanation), fingerprint));
    // The order of the buttons matters: the handler takes the first one as consent, so this has to
    // be added before Cancel.
    alert->addButtonWithTitle(QMSLocalizedString("Trust and Retry"));
    alert->addButtonWithTitle(QMSLocalizedString("Cancel"));
    std::weak_ptr<QMSConnectionEditors> weakSelf = shared_from_this();
    alert->beginSheetModal(window, [weakSelf, source, record, values, generation, changed, fingerprint](ModalResponse response) {
        auto self = weakSelf.lock();
        auto p = self ? self->pane() : nullptr;
        if (!p || response != Response::AlertFirstButton || generation != p->hostTestGeneration) return;
        // The sheet may be answered after the pane has changed. The retry goes ahead only if the
        // host is still the one being edited or, without the editor, the one selected.
        const bool inFront = p->hostEditorActive ? p->editingHost.lock() == source : p->selectedConnection == source;
        if (!inFront) return;
        // The old key goes before the retry: a retry that fails leaves no trusted key behind.
        if (changed) QMSRemoveKnownHostFile(*record);
        // The confirmed fingerprint goes into a copy of the tested values, and so into the record
        // of the retry. The source's configuration is not changed here. The generation stays the
        // same, so the retry counts as part of the same test.
        Dictionary retry = values;
        retry.set("hostKeyFingerPrint", fingerprint);
        self->startHostTestWithValues(retry, source, generation);
    });
}

bool QMSConnectionEditors::recordHostTestResult(const std::string &result, const QMSConnection::Pointer &host, const Dictionary &testedValues) {
    auto p = pane();
    if (!p || !host) return false;
    const double now = foundation::wallTime();
    // A result for unsaved edits must not be stamped on the saved host. If port 22 is saved and
    // 2222 was tested, the result waits in the pane with the values it belongs to. True is
    // returned because nothing failed to save.
    if (p->hostEditorActive && !QMSHostTestSettingsMatch(testedValues, hostTestSettingsForHost(*host))) {
        p->pendingHostTestValues = testedValues;
        p->pendingHostTestResult = result;
        p->pendingHostTestTime = foundation::Date{now};
        return true;
    }
    // The new result is for the saved settings, so one still waiting from an earlier test is out
    // of date.
    clearPendingHostTest();
    return saveHostTestResult(result, now, host);
}

bool QMSConnectionEditors::saveHostTestResult(const std::string &result, double time, const QMSConnection::Pointer &host) {
    auto p = pane();
    auto root = p ? p->rootContents() : nullptr;
    if (!root || !host) return false;
    // Copied before the two keys change, so that a failed save can put them back. The host in
    // memory then agrees with what was last saved.
    const Dictionary before = host->connectionConfig();
    host->setConfigForKey("hostLastTestResult", result);
    host->setConfigForKey("hostLastTestTime", time);
    if (root->saveConnections()) {
        if (auto outline = p->outlineViewForConnection(host)) {
            int row = outline->rowForItem(host);
            // An outline gives a negative row for an item it does not currently show, for instance
            // in a collapsed folder. There is then no row to redraw.
            if (row >= 0) outline->reloadItem(host);
        }
        return true;
    }
    for (const char *key : {"hostLastTestResult", "hostLastTestTime"}) {
        // A key that was absent before is set back to a null value, so a host without a test does
        // not appear to have one.
        const Value *old = before.find(key);
        host->setConfigForKey(key, old ? *old : Value());
    }
    return false;
}

// --- Trust reset

void QMSConnectionEditors::resetHostTrust(Object *) {
    auto p = pane();
    auto window = paneWindow();
    if (!p || !window) return;
    QMSConnection::Pointer host = p->hostEditorActive ? p->editingHost.lock() : p->selectedConnection;
    if (!host || host->type() != ConnectionTypeHost) return;
    // Without a trusted fingerprint there is nothing to reset, and the user is not asked.
    auto fingerprint = QMSLibSSH2Transport::trustedHostKeyFingerprintForHost(*host);
    if (!fingerprint || fingerprint->empty()) return;
    auto alert = Alert::make();
    alert->setMessageText(QMSLocalizedString("Reset trusted host key?"));
    alert->setInformativeText(
        foundation::QMSFormat(QMSLocalizedString("The next connection to \"%@\" will require host key confirmation."), host->name()));
    alert->addButtonWithTitle(QMSLocalizedString("Reset Trust"));
    alert->addButtonWithTitle(QMSLocalizedString("Cancel"));
    std::weak_ptr<QMSConnectionEditors> weakSelf = shared_from_this();
    // The sheet holds the host it asked about, so the answer applies to that host even if the
    // selection changes meanwhile.
    alert->beginSheetModal(window, [weakSelf, host](ModalResponse response) {
        auto self = weakSelf.lock();
        if (self && response == Response::AlertFirstButton) self->finishHostTrustReset(host);
    });
}

// The configuration is saved first and the known-hosts file removed after that. If the save fails,
// the old values return and the file has not been touched, so the trust stays as it was.
void QMSConnectionEditors::finishHostTrustReset(const QMSConnection::Pointer &host) {
    auto p = pane();
    auto root = p ? p->rootContents() : nullptr;
    if (!root) return;
    const Dictionary before = host->connectionConfig();
    const Value fingerprintBefore = host->configForKey("hostKeyFingerPrint");
    host->setConfigForKey("hostTrustReset", true);
    host->setConfigForKey("hostKeyFingerPrint", Value());
    // The last test result was obtained under the trust now being withdrawn, so it goes with it.
    host->setConfigForKey("hostLastTestResult", Value());
    host->setConfigForKey("hostLastTestTime", Value());
    if (!root->saveConnections()) {
        const Value *reset = before.find("hostTrustReset");
        host->setConfigForKey("hostTrustReset", reset ? *reset : Value());
        host->setConfigForKey("hostKeyFingerPrint", fingerprintBefore);
        // Both keys were set to null above, so only those that had a value before need restoring.
        for (const char *key : {"hostLastTestResult", "hostLastTestTime"})
            if (const Value *old = before.find(key)) host->setConfigForKey(key, *old);
        QMSToastShow(paneWindow(), QMSToastKindError, QMSLocalizedString("Could not reset host key trust."));
        return;
    }
    QMSRemoveKnownHostFile(*host);
    const bool editingIt = p->hostEditorActive && p->editingHost.lock() == host;
    // A result still waiting in the editor also dates from before the reset and must not outlive
    // it.
    if (editingIt) clearPendingHostTest();
    if (auto outline = p->outlineViewForConnection(host))
        if (outline->rowForItem(host) >= 0) outline->reloadItem(host);
    // The transport is asked again after the removal, and the reset counts as done only when it no
    // longer finds a trusted fingerprint. Otherwise the user gets the error and not the success
    // message.
    auto fingerprint = QMSLibSSH2Transport::trustedHostKeyFingerprintForHost(*host);
    if (fingerprint && !fingerprint->empty()) {
        QMSToastShow(paneWindow(), QMSToastKindError, QMSLocalizedString("Could not reset host key trust."));
        return;
    }
    // The editor refreshes its trust line, while the details are rebuilt when the host is selected
    // and no editor is open. If another host is in front, its view stays as it is.
    if (editingIt)
        refreshHostTrustLine(host);
    else if (!p->hostEditorActive && p->selectedConnection == host)
        p->showHostDetails(host);
    QMSToastShow(paneWindow(), QMSToastKindSuccess, QMSLocalizedString("Host key trust reset."));
}
