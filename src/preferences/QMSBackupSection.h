#pragma once
// The General tab's Backup and WebDAV Backup sections: exporting the settings to a file,
// importing them from one, backing up to and restoring from a WebDAV folder, the backup password
// prompt, the confirmation before all settings are replaced, stopping the running connections,
// and bringing the whole application in line with restored settings.
//
// Main thread only; the running connections are waited for on a user-initiated global queue
// (the tree itself, with its reconnect timers, is touched only here on the main thread).
// WebDAV transfers report on the main queue.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/QMSConnection.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/ValueControls.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/URL.h"
#include "preferences/QMSBackupCredentials.h"
#include "preferences/QMSBackupService.h"
#include "shell/QMSGeneralPaneSection.h"

class QMSGeneralViewController;
class QMSWebDAVTransport;

// The message after a restore: what it switched off, record by record (an After Connect action by
// its own name), so the user knows where to look before switching it on again; long lists name
// the first records only.
std::string QMSRestoredSettingsMessage(const std::vector<QMSSwitchedOffCommands> &switchedOff);

class QMSBackupSection : public QMSGeneralPaneSection, public std::enable_shared_from_this<QMSBackupSection> {
public:
    static std::shared_ptr<QMSBackupSection> make(std::weak_ptr<QMSGeneralViewController> pane);
    explicit QMSBackupSection(std::weak_ptr<QMSGeneralViewController> pane) : pane_(std::move(pane)) {}

    // Stops what runs of the tree before an import and calls done on the main queue. The
    // default clears reconnect timers and collects the running records on the main thread,
    // then waits for each to stop on a user-initiated global queue.
    std::function<void(std::function<void()> done)> stopConnectionsForReplacement;
    // Makes the transport of one WebDAV operation (tests shorten its time-outs).
    std::function<std::shared_ptr<QMSWebDAVTransport>(const foundation::URL &, const std::string &, const std::string &)>
        makeTransport;

    // ---- Section hooks
    void buildInPane(appkit::View &pane) override;
    void layoutInPane(appkit::View &pane) override;
    void refreshLocalizedContent() override;

    // ---- Operations
    void presentBackupError(const std::optional<foundation::Error> &error, const std::string &title);
    void reportWebDAVOperation(const std::string &operation, const std::string &phase,
                               const std::optional<foundation::Error> &error, const std::optional<std::string> &successMessage);
    void finishWebDAVOperationWithError(const std::optional<foundation::Error> &error, const std::string &phase,
                                        const std::optional<std::string> &successMessage);
    void performWebDAVBackup(const foundation::URL &url, const std::string &username, const std::string &password);
    void performWebDAVRestore(const foundation::URL &url, const std::string &username, const std::string &password);
    // The folder URL with user name and password, or nothing after reporting the problem.
    struct WebDAVFolder {
        foundation::URL url;
        std::string username, password;
    };
    std::optional<WebDAVFolder> configuredWebDAVURLForOperation(const std::string &operation);
    // The folder of the fields, once its password is in the keychain: then runs with it (on
    // the main queue when the keyring had to be asked; the buttons wait meanwhile). A password
    // the keychain did not take is reported with the reason, and then does not run.
    void withStoredWebDAVFolder(const std::string &operation, std::function<void(const WebDAVFolder &)> then);
    void backupToWebDAV();
    void restoreFromWebDAV();
    // Asks for the backup password (confirm: twice, for a new backup). Two passwords that differ
    // ask again, saying so (notice: the text shown in place of the prompt's explanation).
    void requestBackupPasswordWithConfirmation(bool confirm, std::function<void(const std::string &)> completion,
                                               std::function<void(const foundation::Error &)> errorHandler = nullptr,
                                               const std::string &notice = {});
    // securityChangeAuthorized: the user proved to be the owner, so the backup may change the
    // app lock's settings (only asked while a master password exists).
    void finishImportBackupData(const std::string &data, const std::optional<std::string> &password, bool webDAV,
                                bool securityChangeAuthorized = false);
    void performImportBackupData(const std::string &data, const std::optional<std::string> &password,
                                 bool disconnectActiveConnections, bool webDAV, bool securityChangeAuthorized = false);
    void exportBackup();
    void presentImportConfirmationForData(const std::string &data, const std::optional<std::string> &password, bool webDAV);
    void importBackup();
    // Sizes the WebDAV label (at most 116 wide, two lines) and centres it on the URL field.
    void layoutWebDAVSectionLabel();

    const std::shared_ptr<QMSWebDAVTransport> &webDAVTransport() const { return webDAVTransport_; }

    // ---- Controls (made by buildInPane)
    std::shared_ptr<appkit::TextField> backupSectionLabel, webDAVSectionLabel;
    std::shared_ptr<appkit::Button> exportBackupButton, importBackupButton, webDAVBackupButton, webDAVRestoreButton;
    std::shared_ptr<appkit::TextField> webDAVURLField, webDAVUsernameField;
    std::shared_ptr<appkit::SecureTextField> webDAVPasswordField;
    std::shared_ptr<appkit::ProgressIndicator> webDAVProgressIndicator;

    // A backup-domain error with its localized text (21, 22, 44, 45, 46).
    static foundation::Error backupError(long code);
    // The reason word of a WebDAV log line for error.
    static std::string webDAVReason(const foundation::Error &error);

private:
    std::shared_ptr<appkit::Window> window() const;
    void setWebDAVBusy(bool busy);
    // Lets the transport's session finish and releases it; the WebDAV buttons work again.
    void endWebDAVTransfer();
    void setBackupButtonsEnabled(bool enabled);
    // switchedOff: the settings that run commands the restore switched off, per record.
    void applyRestoredSettings(const std::vector<QMSSwitchedOffCommands> &switchedOff, bool webDAV);

    std::weak_ptr<QMSGeneralViewController> pane_;
    std::shared_ptr<QMSWebDAVTransport> webDAVTransport_;
};
