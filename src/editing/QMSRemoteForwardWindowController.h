#pragma once
// The remote-forward editor (type 2): the listening address and port on the SSH server, the
// target host and port reached from this machine, the bind device, and the remote side's rules
// and texts.

#include "editing/QMSTypeEditorSupport.h"

class QMSRemoteForwardWindowController : public QMSConnectionWindowController {
public:
    static constexpr const char *kInterfaceTable = "RemoteForwardWindow";

    void initWithWindow() override;

    void validateNameField(QMSPopoverTextField &field) override;
    void validateLocalAddressField(QMSPopoverTextField &field) override;
    void validateRemoteHostField(QMSPopoverTextField &field) override;
    void validateGeneralPortField(QMSPopoverTextField &field) override;

    ForwardKeys forwardKeys() const override;

protected:
    void buildEditorWindow() override;
    void setUpFieldLists() override;
    void applyPlaceholders() override;
};
