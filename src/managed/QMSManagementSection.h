#pragma once
// The management-server section of the General tab: switches the management-server client on
// and off (enableManagedConnections), names this Mac (managedInstanceName), registers it with
// the account the registration sheet asks for, and shows the client's state: unconnected
// (Register shown, disabled), connected without stored credentials (Register enabled),
// registering (spinner), registered (available light, name locked), registered but disconnected
// (unavailable light). The account's password is kept in the legacy keychain item named by
// managedConnectionKeyChainName (type 0); with it, the section registers by itself each time it
// sees the client connect.
//
// Main thread only. The application adds it to the General pane before the pane's view loads;
// it follows the client from the moment the pane wakes.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "managed/QMSConnectionManagerClient.h"
#include "managed/QMSManagedRegistrationSheet.h"
#include "model/QMSAppConfig.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/ValueControls.h"
#include "shell/QMSGeneralPaneSection.h"

class QMSManagementSection : public QMSGeneralPaneSection,
                             public appkit::TextFieldDelegate,
                             public std::enable_shared_from_this<QMSManagementSection> {
public:
    // What the section takes from the General pane.
    struct Host {
        std::shared_ptr<QMSAppConfig> appConfig;
        // The client; without one the section only shows its controls.
        std::shared_ptr<QMSConnectionManagerClient> client;
        // The pane's defaultName: the computer name, or "None".
        std::function<std::string()> defaultName;
        // The window the pane shows in (the sheet goes on it).
        std::function<std::shared_ptr<appkit::Window>()> window;
    };
    static std::shared_ptr<QMSManagementSection> make(Host host);
    explicit QMSManagementSection(Host host) : host_(std::move(host)) {}

    // ---- General pane hooks
    // Makes the controls, sets their first state and starts observing the client.
    void awakeFromNib() override;
    void buildInPane(appkit::View &pane) override;
    void layoutInPane(appkit::View &pane) override;
    void refreshLocalizedContent() override;
    bool checkAction(appkit::Object &sender) override;

    // ---- Operations
    // Applies the enable box: on starts the client, off stops it and deletes the stored password.
    void setManagedConnectionFields();
    // Runs the registration sheet; OK stores the account and registers.
    void registerAction();
    // Registers with the stored account and password.
    void registerClient();
    void handleRegistrationStateChange(bool registered);
    void handleConnectStateChange(bool connected);
    void handleConnectionManagerError(bool error);
    // Makes the client follow enableManagedConnections after the settings were replaced.
    bool synchronizeConnectionManagerWithConfig() override;

    // ---- Client-name field
    bool doCommandBySelector(appkit::TextField &control, appkit::TextView &textView, const std::string &command) override;
    void controlTextDidEndEditing(appkit::TextField &field, appkit::TextMovement movement) override;

    // ---- Controls
    std::shared_ptr<appkit::TextField> sectionLabel, nameLabel;
    std::shared_ptr<appkit::Button> enableMangedConnectionsCheckBox;
    std::shared_ptr<appkit::TextField> managedInstanceName;
    std::shared_ptr<appkit::Button> registerButton;
    std::shared_ptr<appkit::ImageView> managedStatusLight;
    std::shared_ptr<appkit::ProgressIndicator> managedProgressIndicator;
    std::shared_ptr<appkit::TextField> connectionManagerErrorMessage;
    std::shared_ptr<QMSManagedRegistrationSheet> registrationSheet;

    // Distances from the pane's top edge to the bottom of the section's rows, right column.
    static constexpr double kColumnX = 600, kColumnWidth = 300;
    static constexpr double kTitleRow = 572, kBoxRow = 598, kNameRow = 628, kRegisterRow = 662, kErrorRow = 688;

private:
    void fitLocalizedWidths();
    void buildControls();
    // The setting for key, null without settings.
    foundation::Value setting(const char *key) const;
    std::string keychainName() const;
    void save();
    // Ends the editing of the client-name field: an empty name becomes defaultName; saved.
    void endNameEditing();
    void storeNameFromField();

    Host host_;
    std::vector<std::shared_ptr<void>> observations_;
};
