#pragma once
// The SOCKS proxy editor (type 3, also the managed SOCKS proxy, type 9): listening address and
// port, the bind device and the automatic system-proxy option, which only administrators may
// turn on.

#include "editing/QMSTypeEditorSupport.h"

class QMSProxyWindowController : public QMSConnectionWindowController {
public:
    static constexpr const char *kInterfaceTable = "ProxyWindow";

    void initWithWindow() override;
    void awakeFromNib() override;
    void initWithConnection(const QMSConnection::Pointer &connection) override;
    // Shows the help popover of the automatic proxy option.
    void clickHelpButton(appkit::Object *sender);

    ForwardKeys forwardKeys() const override;
    std::shared_ptr<appkit::View> autoConfigProxyControl() const override { return autoConfigProxy; }

    std::shared_ptr<appkit::Button> autoConfigProxy;
    std::shared_ptr<QMSPopoverButton> autoConfigHelp;

protected:
    void buildEditorWindow() override;
    void setUpFieldLists() override;
    void applyPlaceholders() override;
    void bindTypeControls() override;
};
