#pragma once
// The local-forward editor (type 1): listening address and port on this machine, target host and
// port reached from the SSH server, the bind device and the Bonjour service name.

#include "editing/QMSTypeEditorSupport.h"

class QMSLocalForwardWindowController : public QMSConnectionWindowController {
public:
    static constexpr const char *kInterfaceTable = "LocalForwardWindow";

    void initWithWindow() override;
    void initWithConnection(const QMSConnection::Pointer &connection) override;
    void controlTextDidEndEditing(appkit::TextField &field, appkit::TextMovement movement) override;
    // Proposes "bonjourServiceName" from the service name of the remote port (else the local
    // port), only while the user never decided "useBonjour".
    void guessBonjourServiceName();

    ForwardKeys forwardKeys() const override;

    std::shared_ptr<appkit::Button> toggleEnableBonjour;
    std::shared_ptr<appkit::TextField> bonjourServiceField;

protected:
    void buildEditorWindow() override;
    void setUpFieldLists() override;
    void applyPlaceholders() override;
    void bindTypeControls() override;
};
