#pragma once
// The sharing operations of the connections pane and the pane's share state. The pane's facade
// forwards its share operations here; this component reads the pane only through
// QMSSharePaneAccess, so it is tested over a plain connection tree.
//
// Main thread: the builders read the connection tree and the proxy configuration, which live
// there, and change neither.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "model/QMSConnection.h"
#include "platform/foundation/Value.h"
#include "sharing/QMSSharePassword.h"

namespace appkit {
class Object;
}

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
};

// The problem text of a proxy bundle that depends on an SSH connection that cannot travel.
inline constexpr const char *QMSShareUnavailableSSHSourceProblem =
    "This share depends on an unavailable SSH connection or a jump-host chain. Share the SSH connections "
    "separately or remove that dependency from the rules before sharing.";

class QMSShareActions {
public:
    // A connection or host of the tree, or the id of a proxy server.
    using ShareItem = std::variant<QMSConnection::Pointer, std::string>;

    explicit QMSShareActions(std::shared_ptr<QMSSharePaneAccess> pane);
    virtual ~QMSShareActions();

    // The SharePayload of a connection or host, or of a proxy server (by id); nothing when the
    // item cannot be shared or the payload does not validate. Clears shareGenerationProblem
    // first; a failure caused by an SSH source leaves its reason there.
    std::optional<foundation::Dictionary> sharePayloadForConnection(const ShareItem &item);
    // The ShareProxyBundle of the proxy server proxyID: the rules that use it, the proxies they
    // name, and snapshots of the SSH SOCKS connections that provide those proxies, except the
    // connection excludingSSHSource. Nothing when it cannot be built or does not validate.
    std::optional<foundation::Dictionary> shareProxyBundleForID(const std::string &proxyID,
                                                               const std::optional<std::string> &excludingSSHSource);
    // The share dialog's action for a new password: only after consent; draws a password other
    // than the current one and regenerates the share, or beeps when none is found.
    void randomizeShareCode(appkit::Object *sender);
    // Starts a new generation of the share for the current payload, password and validity.
    // The generation itself belongs to the share dialog, which overrides this.
    virtual void regenerateShare(appkit::Object *sender);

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

private:
    std::optional<foundation::Dictionary> payloadForConnection(const QMSConnection::Pointer &connection);
    std::optional<foundation::Dictionary> payloadForProxyID(const std::string &proxyID);
    std::optional<foundation::Dictionary> categoryForConnection(const QMSConnection::Pointer &connection) const;
    // The snapshot of the SSH connection with UUID sourceUUID; sets the problem text and gives
    // nothing when that connection is missing or uses jump hosts.
    std::optional<foundation::Dictionary> sshSnapshotForSource(const std::string &sourceUUID);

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
};
