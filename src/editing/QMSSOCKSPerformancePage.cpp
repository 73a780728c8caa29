// The Performance page of a SOCKS proxy's editor: how many SSH sessions carry the proxy, and UDP
// over SSH. The relay runs our Python script on the SSH server, so it is switched on only with the
// user's consent, which names one server, port and account; the connection model compares the
// same {host, port, user} identity at run time.

#include <cmath>

#include "editing/QMSConnectionWindowController.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/foundation/Value.h"
#include "tunnel/QMSConnectionProcess.h"

using namespace appkit;
using foundation::Dictionary;
using foundation::Value;
namespace Keys = ConnectionConfigKey;
using Reason = QMSConnectionProcess::ExternalRunnerReason;

namespace {

constexpr long kSessionChoices[] = {1, 2, 4, 6, 8};
constexpr const char *kExecutionHelp =
    "When enabled, Tallowgate checks the remote Python version and operating system over SSH when connecting. It runs its "
    "built-in Python 3 relay script on the server when forwarding UDP traffic; no manual script startup is required.";
constexpr const char *kUDPTip =
    "Tip: We recommend installing Python 3 on the SSH server to support UDP ASSOCIATE relay; TCP proxying does not require Python 3.";
constexpr const char *kSessionHelp =
    "More sessions use additional SSH server connections. Interactive authentication or jump hosts may limit this to one session.";

// A missing or non-text value reads as empty, so two identities that both lack a user still match
// on that part.
std::string textOf(const Value &value) { return value.isString() ? *value.asString() : std::string(); }

bool sameEndpoint(const Dictionary &a, const Dictionary &b) {
    // Host and user must match exactly, including upper and lower case; the port is compared as a
    // number.
    return textOf(a[UDPEndpointKey::host]) == textOf(b[UDPEndpointKey::host]) &&
           a[UDPEndpointKey::port].integerValue() == b[UDPEndpointKey::port].integerValue() &&
           textOf(a[UDPEndpointKey::user]) == textOf(b[UDPEndpointKey::user]);
}

// The stored count as a picker tag: the number 1, 2, 4, 6 or 8, else 0 ("Automatic"), as the
// connection model reads it.
long sessionTag(const Value &stored) {
    // A count stored as text is not converted and gives Automatic, and so does a number outside
    // the choices, such as 3. The result therefore always has an item in the picker.
    if (!stored.isNumber()) return 0;
    const long count = long(stored.integerValue());
    for (long choice : kSessionChoices)
        if (count == choice) return count;
    return 0;
}

Font helpFont() { return Font::systemFont(11); }

}  // namespace

double QMSSOCKSHelpTextHeight(const std::string &text, const Font &font, double width) {
    // Rounds up and adds two points, so a measured 38.4 becomes 41 and the last line is not cut
    // off.
    return std::ceil(TextMetrics::shared().wrappedHeight(text, font, width)) + 2;
}

void QMSConnectionWindowController::installSOCKSPerformancePage() {
    // The picker doubles as the sign that the page exists: a second call stops here, and the
    // refresh methods return early while it is null.
    if (type != ConnectionTypeSOCKSProxy || socksSessionPicker || !tabView) return;
    const std::string execution = QMSLocalizedString(kExecutionHelp);
    const std::string tip = QMSLocalizedString(kUDPTip);
    const std::string sessions = QMSLocalizedString(kSessionHelp);
    // The widths used for measuring, 515 here and 535 below, must equal the label widths set
    // further down, or the text would wrap differently from what was measured.
    const double h1 = std::max(QMSSOCKSHelpTextHeight(execution, helpFont(), 515), 52.0);
    // Room for the longest text the tip's place shows.
    double h2 = QMSSOCKSHelpTextHeight(tip, helpFont(), 535);
    for (auto reason : {Reason::CustomSSHOptions, Reason::HostnameScript, Reason::SystemProxy, Reason::PrivilegedPort,
                        Reason::SecurityKey, Reason::TransportOff})
        h2 = std::max(h2, QMSSOCKSHelpTextHeight(QMSConnectionProcess::udpNotCarriedText(reason), helpFont(), 535));
    const double h3 = QMSSOCKSHelpTextHeight(sessions, helpFont(), 535);
    // The positions build up from the bottom, since y grows upwards: execution help, checkbox,
    // tip, session help, picker and its label at the top. With h1 = 52 and h2 = h3 = 30 they are
    // yC 64, yT 94, yS 134, yP 173 and yL 206, and the page is 234 high.
    const double yC = h1 + 12, yT = yC + 30, yS = yT + h2 + 10, yP = yS + h3 + 9, yL = yP + 33;

    auto page = View::make({0, 0, 580, yL + 28});
    page->setAutoresizingMask(Autoresizing::WidthSizable);
    auto help = [&](const std::string &text, Rect frame) {
        auto label = TextField::wrappingLabelWithString(text);
        label->setFont(helpFont());
        label->setTextColor(Color::secondaryLabelColor());
        label->setFrame(frame);
        page->addSubview(label);
        return label;
    };
    socksUDPExecutionHelpLabel = help(execution, {34, 4, 515, h1});
    socksUDPEnabledButton = Button::checkbox(QMSLocalizedString("Enable UDP over SSH"),
                                             actionFor("socksUDPEnabledChanged:", &QMSConnectionWindowController::socksUDPEnabledChanged));
    socksUDPEnabledButton->setFrame({14, yC, 535, 22});
    page->addSubview(socksUDPEnabledButton);
    socksUDPTipLabel = help(tip, {14, yT, 535, h2});
    socksSessionHelpLabel = help(sessions, {14, yS, 535, h3});
    socksSessionPicker = std::make_shared<QMSAnchoredPopUpButton>(Rect{14, yP, 230, 25}, false);
    socksSessionPicker->setFont(Font::systemFont(13));
    socksSessionPicker->setAccessibilityLabel(QMSLocalizedString("SSH sessions:"));
    socksSessionPicker->setAction(actionFor("socksSessionCountChanged:", &QMSConnectionWindowController::socksSessionCountChanged));
    // Automatic must stay the first item with tag 0: sessionTag() returns 0 for it, and the
    // language refresh renames the item at index 0.
    socksSessionPicker->addItemWithTitle(QMSLocalizedString("Automatic"))->setTag(0);
    for (long choice : kSessionChoices) socksSessionPicker->addItemWithTitle(std::to_string(choice))->setTag(choice);
    page->addSubview(socksSessionPicker);
    socksSessionLabel = TextField::labelWithString(QMSLocalizedString("SSH sessions:"));
    socksSessionLabel->setFont(Font::systemFont(13, FontWeight::Medium));
    socksSessionLabel->setFrame({14, yL, 520, 18});
    page->addSubview(socksSessionLabel);

    auto item = std::make_shared<TabViewItem>("socks-performance");
    item->setLabel(QMSLocalizedString("Performance"));
    item->setView(page);
    // The page becomes the third tab. With fewer than two tabs, index 2 would lie past the end, so
    // it is appended instead.
    if (tabView->tabViewItems().size() < 2) tabView->addTabViewItem(item);
    else tabView->insertTabViewItem(item, 2);
    // Comes last because it writes to the controls created above.
    refreshSOCKSPerformanceControls();
}

// Built from the fields as they are now, not from the stored settings. Editing the server, port or
// account after consent therefore makes the stored endpoint stop matching, without anything having
// to clear it.
Dictionary QMSConnectionWindowController::socksUDPEndpointIdentity() const {
    auto text = [](const std::shared_ptr<QMSPopoverTextField> &field) { return field ? field->stringValue() : std::string(); };
    // Submission stores the placeholder's port for an empty field, so consent names that port.
    std::string port = text(sshPortField);
    if (port.empty() && sshPortField) port = sshPortField->placeholderString();
    return Dictionary{{UDPEndpointKey::host, Value(text(sshServerField))},
                      {UDPEndpointKey::port, Value(Value(port).integerValue())},
                      {UDPEndpointKey::user, Value(text(sshUsernameField))}};
}

void QMSConnectionWindowController::refreshSOCKSPerformanceControls() {
    if (!socksSessionPicker) return;
    socksSessionPicker->selectItemWithTag(sessionTag(config[Keys::socksSessionCount]));
    const Dictionary *authorized = config.dictionary(Keys::socksUDPAuthorizedEndpoint);
    // The stored switch alone is not enough: an endpoint must also be stored and equal the one now
    // in the fields.
    const bool consented = config[Keys::socksUDPEnabled].boolValue() && authorized && sameEndpoint(*authorized, socksUDPEndpointIdentity());
    socksUDPEnabledButton->setOn(consented);
    refreshSOCKSUDPAvailability();
}

QMSConnectionProcess::ExternalRunnerReason QMSConnectionWindowController::socksExternalRunnerReason() const {
    // The engine choice reads a record with its host preset resolved: the editor's settings as
    // they would be saved, with what the preset lends them written in.
    Dictionary probe = configurationForSave();
    // An empty local port is stored as the port its field suggests.
    if (QMSEditorBinder::textOf(probe[Keys::localBindPort]).empty() && localPortField &&
        !localPortField->placeholderString().empty())
        probe.set(Keys::localBindPort, localPortField->placeholderString());
    if (auto preset = linkedJumpHostProfile()) {
        // The preset's identity settings are copied only if the connection does not override them.
        // They go into the probe alone, so the editor's own settings stay unchanged.
        if (!probe.boolean(Keys::hostIdentityOverride))
            for (const char *key : {Keys::useCustomIdentity, Keys::sshIdentityFile}) probe.set(key, preset->configForKey(key));
    }
    // With the preset's values written in, the link to it is dropped. The jump hosts chosen in the
    // editor then go in, marked as overriding the preset, so that the answer follows the current
    // choice and not the last saved one.
    probe.erase(Keys::hostProfileUUID);
    foundation::Array chain;
    for (const std::string &uuid : selectedJumpHostUUIDs()) chain.push_back(Value(uuid));
    probe.set(Keys::jumpHostUUIDs, chain);
    probe.set(Keys::jumpHostsEnabled, jumpHostsEnabledValue());
    probe.set(Keys::jumpHostOverridesPreset, true);
    // A throwaway record, made only to ask which reason applies; its name plays no part here, so
    // it is empty.
    auto record = QMSConnection::initWithName("", type, probe);
    return QMSConnectionProcess::externalRunnerReason(*record);
}

void QMSConnectionWindowController::refreshSOCKSUDPAvailability() {
    if (!socksSessionPicker) return;
    // A proxy that the OpenSSH client runs carries TCP only: the tip says why and the consent
    // cannot be given. A consent given before stays stored for when the reason goes away.
    const Reason reason = socksExternalRunnerReason();
    socksUDPTipLabel->setStringValue(reason == Reason::None ? QMSLocalizedString(kUDPTip)
                                                            : QMSConnectionProcess::udpNotCarriedText(reason));
    socksUDPEnabledButton->setEnabled(reason == Reason::None);
    // Only the checkbox changes, not the settings, so the box must not be read as the stored
    // consent.
    if (reason != Reason::None) socksUDPEnabledButton->setOn(false);
    else {
        const Dictionary *authorized = config.dictionary(Keys::socksUDPAuthorizedEndpoint);
        // Worked out afresh on each call. After consent for port 22, changing the field to 2222
        // clears the box, and going back to 22 checks it again, because the stored endpoint was
        // not touched.
        socksUDPEnabledButton->setOn(config[Keys::socksUDPEnabled].boolValue() && authorized &&
                                     sameEndpoint(*authorized, socksUDPEndpointIdentity()));
    }
}

void QMSConnectionWindowController::socksSessionCountChanged(Object *) {
    auto item = socksSessionPicker ? socksSessionPicker->selectedItem() : nullptr;
    // Stored as a number because sessionTag() accepts nothing else. With no item selected the
    // count becomes 0, which is Automatic.
    config.set(Keys::socksSessionCount, std::int64_t(item ? item->tag() : 0));
}

void QMSConnectionWindowController::socksUDPEnabledChanged(Object *) {
    if (!socksUDPEnabledButton) return;
    // Switching off needs no question and also removes the stored endpoint, so switching on again
    // always asks anew.
    if (!socksUDPEnabledButton->isOn()) {
        config.erase(Keys::socksUDPAuthorizedEndpoint);
        config.set(Keys::socksUDPEnabled, std::int64_t(0));
        return;
    }
    auto alert = Alert::make();
    alert->setMessageText(QMSLocalizedString("Enable UDP over SSH"));
    alert->setInformativeText(QMSLocalizedString(
        "Allow Tallowgate to detect Python 3 and run its built-in UDP relay script on this SSH server? This permission applies to this "
        "server and account only. TCP proxying does not require this permission."));
    alert->addButtonWithTitle(QMSLocalizedString("Enable"));
    alert->addButtonWithTitle(QMSLocalizedString("Cancel"));
    // The checkbox is already on while the question shows, so any answer other than the first
    // button has to switch it back. The settings have not been written at this point and stay as
    // they were.
    if (alert->runModal() != Response::AlertFirstButton) {
        socksUDPEnabledButton->setOn(false);
        return;
    }
    // Endpoint and switch are stored together, because the refresh shows the box checked only when
    // both are there. An endpoint dismissed earlier is forgotten, as the user has now agreed.
    config.set(Keys::socksUDPAuthorizedEndpoint, socksUDPEndpointIdentity());
    config.erase(Keys::socksUDPDismissedEndpoint);
    config.set(Keys::socksUDPEnabled, std::int64_t(1));
}

void QMSConnectionWindowController::refreshSOCKSPerformanceLocalizedContent() {
    if (!socksSessionPicker) return;
    socksSessionLabel->setStringValue(QMSLocalizedString("SSH sessions:"));
    socksSessionHelpLabel->setStringValue(QMSLocalizedString(kSessionHelp));
    // The tip is not simply translated again: its text depends on whether something keeps UDP from
    // being carried, so the availability refresh chooses it.
    refreshSOCKSUDPAvailability();
    socksUDPEnabledButton->setTitle(QMSLocalizedString("Enable UDP over SSH"));
    socksUDPExecutionHelpLabel->setStringValue(QMSLocalizedString(kExecutionHelp));
    socksSessionPicker->itemAtIndex(0)->setTitle(QMSLocalizedString("Automatic"));
    socksSessionPicker->setAccessibilityLabel(QMSLocalizedString("SSH sessions:"));
}
