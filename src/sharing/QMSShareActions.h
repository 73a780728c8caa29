#pragma once
// The sharing operations of the connections pane and the pane's share state: the payload
// builders, the share dialog with its consent, the background generation of the shown share, the
// copy actions and quick share. The pane reaches them through its share service and the actions
// registered on it; this component reads the pane only through QMSSharePaneAccess, so it is
// tested over a plain connection tree.
//
// Main thread, except the generation work, which runs on the private queue
// "app.tallowgate.share-generation" with copies of what it needs and hands its result back on the
// main queue. Make it with std::make_shared: the work and the dialog's controls hold it weakly.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "model/QMSConnection.h"
#include "platform/appkit/Bitmap.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextView.h"
#include "platform/appkit/ValueControls.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Value.h"
#include "sharing/QMSSharePassword.h"
#include "sharing/QMSShareText.h"

// What the sharing operations read of the connections pane.
class QMSSharePaneAccess {
public:
    virtual ~QMSSharePaneAccess() = default;
    // The root of the connection tree (UUID lookups search every container).
    virtual QMSConnection::Pointer rootContents() const = 0;
    // The item the connection list shows as item's parent: its user folder, else its section.
    virtual QMSConnection::Pointer displayParentForListItem(const QMSConnection::Pointer &item) const = 0;
    // YES for a folder the user made (a connection folder that is not one of the system ssh folders).
    virtual bool isUserFolder(const QMSConnection::Pointer &item) const = 0;
    // YES when value names a folder colour the pane can show.
    virtual bool isFolderColor(const foundation::Value &value) const;
    // The application setting appLanguage, or nothing when it is absent.
    virtual std::optional<std::string> appLanguageSetting() const { return std::nullopt; }
    // The window the pane shows in (quick share's toasts go there), or nullptr.
    virtual std::shared_ptr<appkit::Window> paneWindow() const { return nullptr; }
};

// The problem text of a proxy bundle that depends on an SSH connection that cannot travel.
inline constexpr const char *QMSShareUnavailableSSHSourceProblem =
    "This share depends on an unavailable SSH connection or a jump-host chain. Share the SSH connections "
    "separately or remove that dependency from the rules before sharing.";

// The queue, the payload's longest QR message and its longest ShareJSON.
inline constexpr const char *kQMSShareGenerationQueueName = "app.tallowgate.share-generation";
inline constexpr std::size_t kQMSShareMaximumQRMessageBytes = 1852;
inline constexpr std::size_t kQMSShareMaximumPayloadJSONBytes = 65536;

// The texts of the dialog and its toasts (localisation keys).
inline constexpr const char *kQMSShareCapacityMessage =
    "This share exceeds the capacity of a single QR code. Reduce the associated rules or share the connections "
    "separately. No rules have been omitted.";
inline constexpr const char *kQMSShareUnableMessage = "Unable to generate share";
inline constexpr const char *kQMSShareCopyFailedMessage = "Could not copy share to clipboard.";
inline constexpr const char *kQMSShareConsentText =
    "Shared data includes connection settings only. Credentials, private keys, scripts, and SSH server trust records "
    "are not included.\nShare data is encrypted locally and encoded in the QR code. It is not uploaded to the "
    "Tallowgate website or servers.\nAnyone with both the QR code and the share password can import this "
    "configuration. Keep your share password secure and share it only with trusted recipients. You are responsible "
    "for how you share and protect this information.";

// The dialog's text sizes in a language: the consent text's size, from 13 points down in steps of
// 0.5 while it is higher than 272 points at a width of 280 (laid out with line spacing 2 and
// paragraph spacing 4), never below 11; the "Share password" label's, 11 when the title is wider
// than 152 points at 12, else 12.
double QMSShareConsentTextSize(const std::string &text);
double QMSSharePasswordLabelSize(const std::string &title);

class QMSShareActions : public std::enable_shared_from_this<QMSShareActions> {
public:
    // A connection or host of the tree, or the id of a proxy server.
    using ShareItem = std::variant<QMSConnection::Pointer, std::string>;

    explicit QMSShareActions(std::shared_ptr<QMSSharePaneAccess> pane);
    virtual ~QMSShareActions();

    // The SharePayload of a connection or host, or of a proxy server (by id); nothing when the
    // item cannot be shared or the payload does not validate. Clears shareGenerationProblem
    // first; a failure caused by an SSH source leaves its reason there.
    std::optional<foundation::Dictionary> sharePayloadForConnection(const ShareItem &item);
    // The payload of a menu item's represented object (a QMSConnection::Pointer or a proxy server
    // id); nothing for another sender or object.
    std::optional<foundation::Dictionary> sharePayloadForSender(appkit::Object *sender);
    // The ShareProxyBundle of the proxy server proxyID: the rules that use it, the proxies they
    // name, and snapshots of the SSH SOCKS connections that provide those proxies, except the
    // connection excludingSSHSource. Nothing when it cannot be built or does not validate.
    std::optional<foundation::Dictionary> shareProxyBundleForID(const std::string &proxyID,
                                                               const std::optional<std::string> &excludingSSHSource);
    // The share dialog's action for a new password: only after consent; draws a password other
    // than the current one and regenerates the share, or beeps when none is found.
    void randomizeShareCode(appkit::Object *sender);
    // Starts a new generation of the share for the current payload, password and validity (the
    // action of the hours field, the stepper and "Regenerate"; nullptr from code, which starts
    // one only when the hours changed or nothing is shown). Nothing without consent; hours
    // outside 1..99 beep and show the stepper's value again.
    virtual void regenerateShare(appkit::Object *sender);
    // Abandons a running generation: its result is dropped and the copy buttons disabled; what
    // the dialog shows stays.
    void cancelShareGeneration();
    // Enables the copy buttons of the dialog when flag is set and consent is given.
    void setShareCopyEnabled(bool flag);
    // YES when the shown share may be copied now (consent, no generation, editing ended, a
    // nontrivial password, an image shown); may start a generation for changed hours.
    bool prepareCurrentShareForCopy();
    // "Copy QR Code": the captioned code as PNG and TIFF in one item, with a toast on the dialog.
    void copyCurrentShareQRCode(appkit::Object *sender);
    // "Copy Share Text": the four information lines as plain text, with a toast on the dialog.
    void copyCurrentShareInformation(appkit::Object *sender);

    // ---- The share dialog and quick share ----------------------------------------------------------
    // Appends "Generate Share QR Code" for item (a connection or host) to menu, sent to target.
    void addShareActionsForConnection(const QMSConnection::Pointer &item, appkit::Menu &menu, bool enabled,
                                      const std::shared_ptr<appkit::Responder> &target);
    // Opens the modal share dialog for the sender's represented object (a QMSConnection::Pointer
    // or a proxy server id); returns when it has closed. Without a payload: an alert instead.
    void contextGenerateShare(appkit::Object *sender);
    // The dialog panel of a payload with the state of a fresh opening (no consent, hours 1, no
    // password), not yet shown; contextGenerateShare runs it. Tests drive it directly.
    std::shared_ptr<appkit::Panel> makeShareDialog(const foundation::Dictionary &payload);
    // Runs the dialog made by makeShareDialog modally and clears the share state when it ends.
    void runShareDialog(const std::shared_ptr<appkit::Panel> &panel);
    // The consent checkbox's action.
    void updateShareConsent(appkit::Object *sender);
    // "Close" (and Escape): ends the dialog's modal session.
    void closeShareDialog(appkit::Object *sender);
    // One-hour share of the sender's represented object on the general pasteboard in one item
    // (rich text, HTML, PNG, TIFF, plain text), with a toast on the pane's window. Offered in no
    // menu: it puts the QR code and its password together and asks no consent.
    void contextQuickGenerateShare(appkit::Object *sender);
    // Registers the actions above on responder (the pane) by their action names.
    void registerActions(appkit::Responder &responder);

    // ---- Environment (tests) -----------------------------------------------------------------------
    // The creation context of shares (random bytes, clock, compressors); its hooks are replaced
    // by the standard payload hooks. Default: QMSShareCreationContext::standard.
    void setCreationContext(QMSShareCreationContext context) { creationContext_ = std::move(context); }
    // The folder the application icon is read from (default: the main bundle's resources).
    void setIconResourceFolder(std::string folder) { iconResourceFolder_ = std::move(folder); }
    // The time zone of validity stamps ("" the local zone).
    void setTimeZone(std::string zone) { timeZone_ = std::move(zone); }

    // ---- Share state of the pane ----------------------------------------------------------------
    const std::optional<foundation::Dictionary> &sharePayload() const { return sharePayload_; }
    void setSharePayload(std::optional<foundation::Dictionary> payload) { sharePayload_ = std::move(payload); }
    bool isShareAcknowledged() const { return shareAcknowledged_; }
    void setShareAcknowledged(bool acknowledged) { shareAcknowledged_ = acknowledged; }
    const std::string &shareCode() const { return shareCode_; }
    void setShareCode(std::string code) { shareCode_ = std::move(code); }
    const std::string &shareText() const { return shareText_; }
    void setShareText(std::string text) { shareText_ = std::move(text); }
    const std::string &shareQRToken() const { return shareQRToken_; }
    void setShareQRToken(std::string token) { shareQRToken_ = std::move(token); }
    const std::optional<foundation::Date> &shareExpirationDate() const { return shareExpirationDate_; }
    void setShareExpirationDate(std::optional<foundation::Date> date) { shareExpirationDate_ = date; }
    std::int64_t shareValidityHours() const { return shareValidityHours_; }
    void setShareValidityHours(std::int64_t hours) { shareValidityHours_ = hours; }
    // The reason the last build gave nothing, when it was an SSH source; empty otherwise.
    const std::string &shareGenerationProblem() const { return shareGenerationProblem_; }
    void setShareGenerationProblem(std::string problem) { shareGenerationProblem_ = std::move(problem); }
    std::uint64_t shareGenerationRevision() const { return shareGenerationRevision_; }
    void setShareGenerationRevision(std::uint64_t revision) { shareGenerationRevision_ = revision; }
    bool isShareGenerating() const { return shareGenerating_; }
    void setShareGenerating(bool generating) { shareGenerating_ = generating; }
    const foundation::Data &shareQRCodePNG() const { return shareQRCodePNG_; }
    void setShareQRCodePNG(foundation::Data png) { shareQRCodePNG_ = std::move(png); }
    const foundation::Data &shareQRCodeTIFF() const { return shareQRCodeTIFF_; }
    void setShareQRCodeTIFF(foundation::Data tiff) { shareQRCodeTIFF_ = std::move(tiff); }

    // The draw behind new passwords (the secure random source when unset); for tests.
    void setRandomSource(QMSShareRandomSource source) { randomSource_ = std::move(source); }

    // ---- The dialog's views (held weakly) and the generation -----------------------------------
    std::shared_ptr<appkit::Panel> shareDialogWindow() const { return shareDialogWindow_.lock(); }
    std::shared_ptr<appkit::Box> shareConsentOverlay() const { return shareConsentOverlay_.lock(); }
    std::shared_ptr<appkit::Button> shareConsentButton() const { return shareConsentButton_.lock(); }
    std::shared_ptr<appkit::TextField> shareHoursField() const { return shareHoursField_.lock(); }
    std::shared_ptr<appkit::Stepper> shareHoursStepper() const { return shareHoursStepper_.lock(); }
    std::shared_ptr<appkit::TextField> shareCodeField() const { return shareCodeField_.lock(); }
    std::shared_ptr<appkit::ImageView> shareQRCodeView() const { return shareQRCodeView_.lock(); }
    std::shared_ptr<appkit::ProgressIndicator> shareProgressIndicator() const { return shareProgressIndicator_.lock(); }
    std::shared_ptr<appkit::TextField> shareURLCaption() const { return shareURLCaption_.lock(); }
    std::shared_ptr<appkit::TextField> shareValidityCaption() const { return shareValidityCaption_.lock(); }
    std::shared_ptr<appkit::TextView> shareCreatedField() const { return shareCreatedField_.lock(); }
    const std::shared_ptr<foundation::OperationQueue> &shareWorkQueue() const { return shareWorkQueue_; }
    const std::optional<foundation::OperationQueue::Operation> &shareGenerationOperation() const {
        return shareGenerationOperation_;
    }
    // Runs before each generation's work starts, on the queue (tests hold the first one back).
    void setGenerationWillStart(std::function<void()> hook) { generationWillStart_ = std::move(hook); }

private:
    std::optional<foundation::Dictionary> payloadForConnection(const QMSConnection::Pointer &connection);
    std::optional<foundation::Dictionary> payloadForProxyID(const std::string &proxyID);
    std::optional<foundation::Dictionary> categoryForConnection(const QMSConnection::Pointer &connection) const;
    // The snapshot of the SSH connection with UUID sourceUUID; sets the problem text and gives
    // nothing when that connection is missing or uses jump hosts.
    std::optional<foundation::Dictionary> sshSnapshotForSource(const std::string &sourceUUID);

    struct Generation;
    struct Outcome;
    // The generation's work on the queue, and its result back on the main thread.
    static std::shared_ptr<Outcome> generate(const Generation &job, const foundation::OperationQueue::Operation &operation);
    void finishGeneration(const Generation &job, const Outcome &outcome);
    // The interface language's ICU locale.
    std::string interfaceLocale() const;
    QMSShareCreationContext creationContext() const;
    // Direct button subviews of the dialog's content view, and whether one sends action.
    std::vector<std::shared_ptr<appkit::Button>> dialogButtons() const;
    void clearShownShare();
    // Every control but "Close" and the consent checkbox: the buttons, the hours field and
    // stepper, the password field.
    void setDialogControlsEnabled(bool enabled);
    // Adds the dialog's views to panel's content view and keeps the outlets.
    void buildDialogViews(appkit::Panel &panel);
    appkit::Action shareAction(const char *name, void (QMSShareActions::*method)(appkit::Object *));

    std::shared_ptr<QMSSharePaneAccess> pane_;
    std::optional<foundation::Dictionary> sharePayload_;
    bool shareAcknowledged_ = false;
    std::string shareCode_;
    std::string shareText_;
    std::string shareQRToken_;
    std::optional<foundation::Date> shareExpirationDate_;
    std::int64_t shareValidityHours_ = 0;
    std::string shareGenerationProblem_;
    std::uint64_t shareGenerationRevision_ = 0;
    bool shareGenerating_ = false;
    foundation::Data shareQRCodePNG_;
    foundation::Data shareQRCodeTIFF_;
    QMSShareRandomSource randomSource_;
    std::optional<QMSShareCreationContext> creationContext_;
    std::string iconResourceFolder_;
    std::string timeZone_;
    std::weak_ptr<appkit::Panel> shareDialogWindow_;
    std::weak_ptr<appkit::Box> shareConsentOverlay_;
    std::weak_ptr<appkit::Button> shareConsentButton_;
    std::weak_ptr<appkit::TextField> shareHoursField_;
    std::weak_ptr<appkit::Stepper> shareHoursStepper_;
    std::weak_ptr<appkit::TextField> shareCodeField_;
    std::weak_ptr<appkit::ImageView> shareQRCodeView_;
    std::weak_ptr<appkit::ProgressIndicator> shareProgressIndicator_;
    std::weak_ptr<appkit::TextField> shareURLCaption_;
    std::weak_ptr<appkit::TextField> shareValidityCaption_;
    std::weak_ptr<appkit::TextView> shareCreatedField_;
    std::shared_ptr<foundation::OperationQueue> shareWorkQueue_;
    std::optional<foundation::OperationQueue::Operation> shareGenerationOperation_;
    std::function<void()> generationWillStart_;
};
