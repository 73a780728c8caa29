#pragma once
// Restoring shares on the connections pane: the paste dialog, the scan prompt over the screen QR
// scanner, the restore itself (a new connection or host through the pane's add-and-edit road, or
// a proxy server merged into the proxy configuration), the placement of a restored connection in
// the folder of its shared category, and the merge of proxy bundles.
//
// The component reads the pane only through QMSShareRestorePane, so it is tested over a plain
// connection tree. Main thread only; the dialogs run application-modal inside the calling action,
// key derivation included.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/QMSConnections.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/Event.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextView.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Value.h"
#include "sharing/QMSShareRestore.h"

// What restoring reads and changes of the connections pane.
class QMSShareRestorePane {
public:
    virtual ~QMSShareRestorePane() = default;
    virtual QMSConnections::Pointer rootContents() const = 0;
    // The add-and-edit road: stores config as a new record of type (response 1) and saves.
    virtual QMSConnection::Pointer finishAddEditConnection(int response, ConnectionType type, const std::string &oldName,
                                                           const foundation::Dictionary &config) = 0;
    virtual bool lastConnectionWriteSucceeded() const = 0;
    // The section container of a list type, or nullptr.
    virtual QMSConnection::Pointer listSectionForType(long type) const = 0;
    // The section's top-level list items in layout order, or nullptr when the lists have none.
    virtual std::vector<QMSConnection::Pointer> *listChildrenForType(long type) = 0;
    // Enters a new user folder in the pane's folder registry under its folder id.
    virtual void registerListFolder(const std::string &folderID, const QMSConnection::Pointer &folder) = 0;
    // YES for a folder the user made (not one of the system ssh folders).
    virtual bool isUserFolder(const QMSConnection::Pointer &item) const = 0;
    // Writes the section's layout from its list items and saves; on failure the previous layout is
    // back and the user was told.
    virtual bool saveFolderLayoutForSection(const QMSConnection::Pointer &section,
                                            const std::optional<foundation::Value> &previousLayout) = 0;
    virtual void reloadConnectionListPreservingSelection() = 0;
    // Opens the section of type and expands folder in its list.
    virtual void revealFolder(long type, const QMSConnection::Pointer &folder) = 0;
    // Selects the proxy server proxyID in the Proxy Servers section and remembers it.
    virtual void selectManualProxy(const std::string &proxyID) = 0;
    // The window the pane's toasts show on, or nullptr.
    virtual std::shared_ptr<appkit::Window> paneWindow() const = 0;
};

// Texts of the restore (localisation keys).
inline constexpr const char *kQMSRestoreShareTitle = "Restore Connection Share";
inline constexpr const char *kQMSRestoreFailedTitle = "Cannot restore share";

class QMSShareRestoreActions : public std::enable_shared_from_this<QMSShareRestoreActions> {
public:
    explicit QMSShareRestoreActions(std::shared_ptr<QMSShareRestorePane> pane) : pane_(std::move(pane)) {}

    // The paste dialog; the sender's tag is the expected type (0: any).
    void contextRestoreShare(appkit::Object *sender);
    // The screen QR scanner for shares; each picked code is offered with a password prompt.
    void scanQRCode(appkit::Object *sender);
    // The scan handler's answer for a picked code: the password prompt, then the restore.
    bool restoreScannedText(const std::string &text);
    // YES when a connection was added or a proxy bundle merged.
    bool restoreShareText(const std::string &text, const std::string &password, std::int64_t expectedType);
    // Puts connection into the user folder named by category ({name, color}), made when missing.
    void placeRestoredConnection(const QMSConnection::Pointer &connection, const foundation::Dictionary &category);
    // Merges bundle into a copy of configuration and saves it, with an SSH SOCKS connection for
    // each SSH-backed proxy; everything or nothing. primaryID receives the shared proxy's new id.
    bool restoreProxyBundle(const foundation::Dictionary &bundle, const foundation::Dictionary &configuration,
                            const std::optional<std::string> &existingPrimaryID, std::string *primaryID);
    // Registers contextRestoreShare: and scanQRCode: on responder (the pane).
    void registerActions(appkit::Responder &responder);

    // The paste dialog's alert and its controls, before it runs (tests and the display check).
    struct PasteDialog {
        std::shared_ptr<appkit::Alert> alert;
        std::shared_ptr<appkit::SecureTextField> passwordField;
        std::shared_ptr<appkit::TextView> textView;
    };
    PasteDialog makePasteDialog() const;

    // ---- Environment (tests) -------------------------------------------------------------------
    // Milliseconds since 1970 (default: the process clock).
    void setClock(std::function<std::int64_t()> clock) { clock_ = std::move(clock); }
    void setKeyDerivation(QMSShareKeyDerivation derive) { derive_ = std::move(derive); }
    // The scanner's entry (default: the screen QR scanner's share scan).
    using ScanStarter = std::function<void(std::function<bool(const std::string &)>)>;
    void setScanStarter(ScanStarter starter) { scanStarter_ = std::move(starter); }

private:
    // The alerts of a failed restore.
    void showFailure(const std::string &message, const std::string &information) const;
    bool confirm(const std::string &message, const std::string &information) const;
    bool restoreConnection(const foundation::Dictionary &payload);
    bool restoreProxyServer(const foundation::Dictionary &payload);
    std::int64_t nowMs() const;
    void toastFailure(const std::optional<std::string> &text) const;

    std::shared_ptr<QMSShareRestorePane> pane_;
    std::function<std::int64_t()> clock_;
    QMSShareKeyDerivation derive_;
    ScanStarter scanStarter_;
};

// The unique name of a restored record: name, "%@ Copy", then "%@ Copy %d" from 2 on, the first
// free in the tree's container of type.
std::string QMSRestoredConnectionName(const QMSConnections &root, const std::string &name, ConnectionType type);
// The informative text of a confirmation that adds rules, with the line on SSH SOCKS connections
// when sshProxies is above 0.
std::string QMSRestoreRulesInformation(const std::string &name, long rules, long sshProxies);
