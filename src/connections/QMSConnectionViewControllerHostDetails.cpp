// The read-only summary of a host preset in the detail area: address, user, whether a password
// is saved, identity file, jump-host chain, compression, trusted host key and notes, with
// "Edit..." and the Actions menu.

#include <cmath>

#include "connections/QMSConnectionDetailViews.h"
#include "connections/QMSConnectionViewController.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/GridView.h"
#include "platform/appkit/Menu.h"
#include "platform/foundation/Format.h"
#include "tunnel/QMSLibSSH2Transport.h"

using namespace appkit;
using foundation::Value;

namespace {

// Accepts booleans and integers; a missing value or a string, even "1", counts as off.
bool flagOf(const Value &value) { return (value.isBool() || value.isInteger()) && value.boolValue(); }

// A stored port as text: a number or a non-empty string; "22" otherwise.
std::string portText(const Value &value) {
    if (value.isInteger()) return std::to_string(value.integerValue());
    // The fraction is cut off, so 2222.0 reads "2222". The limit keeps the value within the range
    // of the integer type, outside which the conversion is undefined; NaN fails the comparison too
    // and ends up at "22".
    if (value.isReal() && std::fabs(value.doubleValue()) < 1e9) return std::to_string(static_cast<long long>(value.doubleValue()));
    if (value.isString() && !value.stringValue().empty()) return value.stringValue();
    return "22";
}

}  // namespace

// Lists the hosts in the order of their UUIDs. With two jump hosts, the second one no longer found
// and the jump hosts switched off, the text reads "Off · Gateway → Missing Host".
std::string QMSHostJumpHostChainText(const QMSConnection &host) {
    auto uuids = host.effectiveJumpHostUUIDs();
    if (uuids.empty()) return QMSLocalizedString("No jump hosts added.");
    auto root = host.root();
    std::string chain;
    for (auto &uuid : uuids) {
        // A host that cannot be found, or has an empty name, keeps its place in the chain as
        // "Missing Host", so a gap in the route stays visible. Without a root this applies to
        // every entry.
        auto found = root ? root->findConnectionWithUUID(uuid) : nullptr;
        std::string name = found ? found->name() : std::string();
        if (!chain.empty()) chain += " \u2192 ";
        chain += name.empty() ? QMSLocalizedString("Missing Host") : name;
    }
    // A chain that is switched off is still listed, with "Off" in front; an empty one has returned
    // above without that mark.
    if (!host.jumpHostsEnabled()) return foundation::QMSFormat("%@ \u00B7 %@", QMSLocalizedString("Off"), chain);
    return chain;
}

// Takes a snapshot: the values are read once while the page is built, so a later change to the
// host shows only after another call. With no host or no container it returns before clearing, and
// the present content stays.
void QMSConnectionViewController::showHostDetails(const QMSConnection::Pointer &host) {
    if (!host || !detailContainer) return;
    auto &detail = *detailContainer;
    clearDetailContainer();
    addDetailSeparator();

    auto title = QMSDetailTitleLabel(host->name(), LineBreakMode::ByTruncatingTail);
    auto subtitle = TextField::labelWithString(QMSLocalizedString("Host"));
    subtitle->setTextColor(Color::secondaryLabelColor());
    auto edit = Button::withTitle(QMSLocalizedString("Edit..."), act("editSelectedConnection:", &QMSConnectionViewController::editSelectedConnection));
    edit->setBezelStyle(BezelStyle::Push);
    edit->setTarget(sharedAs<Responder>());

    const std::optional<std::string> fingerprint = QMSLibSSH2Transport::trustedHostKeyFingerprintForHost(*host);
    // A missing and an empty fingerprint both count as not trusted. The same flag enables the
    // "Reset Trust..." item and picks the text of the host key row, so the two agree.
    const bool trusted = fingerprint && !fingerprint->empty();
    auto menu = QMSDetailActionsMenu();
    const auto target = sharedAs<Responder>();
    QMSAddDetailMenuItem(*menu, QMSLocalizedString("Duplicate"), act("duplicateConnection", &QMSConnectionViewController::duplicateConnection),
                         target, "d");
    QMSAddDetailMenuItem(*menu, QMSLocalizedString("Reset Trust..."), act("resetHostTrust:", &QMSConnectionViewController::resetHostTrust), target)
        ->setEnabled(trusted);
    QMSAddDetailQuickShareItem(*menu, host, target);
    menu->addItem(MenuItem::separator());
    QMSAddDetailMenuItem(*menu, QMSLocalizedString("Delete..."), act("minusClicked:", &QMSConnectionViewController::minusClicked), target);
    auto actions = QMSDetailActionsButton(menu);

    // The password is read through the keychain and never shown.
    const bool passwordSaved = !host->configForKey("sshPassword").stringValue().empty();
    const std::string notes = host->storedConfigForKey("notes").stringValue();
    // The notes must stay the last pair, because the code below finds their row as the last one of
    // the grid. Ports and switches go through portText and flagOf, as the stored values may have
    // different types. The identity file is shown only while its switch is on; a path stored with
    // the switch off reads "No".
    const std::pair<std::string, std::string> rows[] = {
        {QMSLocalizedString("IP / Domain:"),
         foundation::QMSFormat("%@:%@", host->storedConfigForKey("sshServer").stringValue(), portText(host->storedConfigForKey("sshPort")))},
        {QMSLocalizedString("User:"), host->storedConfigForKey("sshUsername").stringValue()},
        {QMSLocalizedString("Password:"), QMSLocalizedString(passwordSaved ? "Saved in Keychain" : "Not saved")},
        {foundation::QMSFormat("%@:", QMSLocalizedString("Use SSH identity file")),
         flagOf(host->storedConfigForKey("useCustomIdentity")) ? host->storedConfigForKey("sshIdentityFile").stringValue() : QMSLocalizedString("No")},
        {foundation::QMSFormat("%@:", QMSLocalizedString("Jump Hosts")), QMSHostJumpHostChainText(*host)},
        {foundation::QMSFormat("%@:", QMSLocalizedString("Compression")),
         QMSLocalizedString(flagOf(host->storedConfigForKey("compressData")) ? "On" : "Off")},
        {QMSLocalizedString("Host key:"), trusted ? *fingerprint : QMSLocalizedString("Not trusted yet")},
        {QMSLocalizedString("Notes:"), notes},
    };
    auto grid = QMSDetailGrid({std::begin(rows), std::end(rows)});
    grid->setIdentifier("hostDetailsGrid");
    // The notes start at the top of their row and show only when there are notes.
    const int notesRow = grid->numberOfRows() - 1;
    grid->setRowYPlacement(notesRow, GridCellPlacement::Top);
    grid->setRowAlignment(notesRow, GridRowAlignment::None);
    grid->setRowHidden(notesRow, notes.empty());

    // The views have to be in the container before the constraints are activated, since a
    // constraint needs a common ancestor for the views it ties together.
    QMSAddDetailSubviews(detail, {title, subtitle, edit, actions, grid});
    auto layout = QMSDetailEditAndActionsLayout(detail, *edit, *actions);
    // The title may grow only up to 20 points before the Edit button, so a long name is cut at its
    // tail instead of running under the buttons.
    layout.insert(layout.end(), {
                                    title->leadingAnchor().constraintEqualTo(detail.leadingAnchor(), 20),
                                    title->topAnchor().constraintEqualTo(detail.topAnchor(), 24),
                                    title->trailingAnchor().constraintLessThanOrEqualTo(edit->leadingAnchor(), -20),
                                    subtitle->leadingAnchor().constraintEqualTo(title->leadingAnchor()),
                                    subtitle->topAnchor().constraintEqualTo(title->bottomAnchor(), 3),
                                    grid->leadingAnchor().constraintEqualTo(title->leadingAnchor()),
                                    grid->topAnchor().constraintEqualTo(subtitle->bottomAnchor(), 34),
                                    grid->trailingAnchor().constraintEqualTo(detail.trailingAnchor(), -20),
                                });
    LayoutConstraint::activate(layout);
    // Recorded last, after the old content was cleared and the new page is complete, so both
    // members refer to the page now on screen.
    detailConnection = host;
    detailEditButton = edit;
}
