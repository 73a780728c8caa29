#pragma once
// The quick-forward sheet: makes a local forward, remote forward or SOCKS proxy on an existing
// host preset in one step. It shows the host, a diagram of the tunnel, the listening (and for
// forwards the destination) address and port, how to authenticate and a display name that fills
// itself in until the user types one. "Save & Connect" checks every field, assembles the
// connection's settings and hands them to the presenter (onConfirm), which stores and starts the
// connection; nothing is handed over before every check passed.
//
// Main thread only. The presenter sets isNameAvailable, onConfirm and onCancel before presenting.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "model/QMSConnection.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/SegmentedControl.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextFieldVariants.h"
#include "platform/appkit/ViewController.h"
#include "platform/appkit/Window.h"

// An address box with a preset menu that opens below the box, or above it when there is more
// room there.
class QMSQuickAddressComboBox : public appkit::ComboBox {
public:
    using appkit::ComboBox::ComboBox;
    // True while the preset menu is open.
    bool trackingPresetMenu = false;
    // A click in the rightmost 40 points opens the preset menu; others edit the text.
    void mouseDown(const appkit::Event &event) override;
    bool performClick() override;
    void showAnchoredPresetMenu();
    // Puts the chosen item's text in the box and sends the box's action.
    void selectAddressPreset(appkit::Object *sender);
    // The top-left point of the preset menu (screen coordinates, y up) for a menu of menuHeight:
    // 8 points below the box, or 8 points above it when below is short and above is roomier.
    appkit::Point presetMenuOrigin(double menuHeight) const;
    // The menu last shown (for tests).
    std::shared_ptr<appkit::Menu> lastPresetMenu;
};

// The tunnel diagram: two or three rounded nodes (left, SSH server, right) joined by flow arrows,
// and a dashed line pointing at the node where the forwarded service is offered. Flipped.
class QMSQuickTunnelDiagramView : public appkit::View {
public:
    // The frame and the contents; make() adds the captions and the server label.
    QMSQuickTunnelDiagramView(std::shared_ptr<appkit::View> leftContent, std::shared_ptr<appkit::View> rightContent);
    static std::shared_ptr<QMSQuickTunnelDiagramView> make(const std::string &leftCaption, const std::string &serverAddress,
                                                           const std::optional<std::string> &rightCaption,
                                                           std::shared_ptr<appkit::View> leftContent,
                                                           std::shared_ptr<appkit::View> rightContent);
    bool isFlipped() const override { return true; }
    // The nodes' rectangles: left, server and (with right content) right. The three share the
    // width evenly unless the side nodes need more for their rows (leastSideNodeWidth) and the
    // server node keeps room for its caption and address.
    std::vector<appkit::Rect> nodeRects() const;
    void layout() override;
    void drawRect(const appkit::Rect &dirtyRect) override;
    void viewDidChangeEffectiveAppearance() override { setNeedsDisplay(true); }
    // The mapping line's end points (x of start and end), nullopt when nothing is drawn.
    std::optional<std::pair<double, double>> mappingLineEnds() const;

    std::shared_ptr<appkit::TextField> leftCaptionLabel, serverCaptionLabel, rightCaptionLabel, serverLabel;
    std::shared_ptr<appkit::View> leftContent, rightContent;
    bool flowsRightToLeft = false, mappingRightToLeft = false, mappingStartsAtServer = false;
    // The width a side node's row needs to show its address field's text or placeholder whole.
    double leastSideNodeWidth = 0;

private:
    static std::shared_ptr<appkit::TextField> makeCaption(const std::string &text, bool accent);
    static void arrangeCaption(appkit::View *caption, appkit::View *content, const appkit::Rect &node);
};

class QMSQuickForwardSheet : public appkit::WindowController,
                             public appkit::WindowDelegate,
                             public appkit::TextFieldDelegate {
public:
    // The authentication modes (the control's segments).
    enum QuickAuthMode { HostCredentials = 0, Password = 1, IdentityFile = 2 };

    // A sheet for a new connection of type (1, 2 or 3) on host (a host preset, held weakly).
    static std::shared_ptr<QMSQuickForwardSheet> initWithHost(const QMSConnection::Pointer &host, ConnectionType type);
    // As a sheet on parent (its width follows the parent's), or centred on its own.
    void presentInWindow(const std::shared_ptr<appkit::Window> &parent);

    std::function<bool(const std::string &name)> isNameAvailable;
    std::function<void(const foundation::Dictionary &settings, std::function<void(bool saved, bool keychainFailed)> completion)> onConfirm;
    std::function<void()> onCancel;

    // --- Actions
    void handleSave(appkit::Object *sender);
    void handleCancel(appkit::Object *sender);
    void authModeChanged(appkit::Object *sender);
    void chooseIdentityFile(appkit::Object *sender);
    void quickFieldChanged(appkit::Object *sender);
    void controlTextDidChange(appkit::TextField &field) override;
    // While a save is being confirmed the window stays.
    bool windowShouldClose(appkit::Window &window) override { return !confirming; }
    // The close button cancels.
    void windowWillClose(appkit::Window &window) override;

    // --- Inner operations
    bool isProxy() const { return forwardType == ConnectionTypeSOCKSProxy; }
    int authMode() const;
    std::string baseName() const;
    std::string uniqueNameFromBase(const std::string &base) const;
    void refreshGeneratedName();
    // Shows message (empty hides the line) and focuses focus; a message also toasts and beeps.
    void showError(const std::string &message, const std::shared_ptr<appkit::View> &focus);
    static bool isValidBindAddress(const std::string &text);
    double labelColumnWidth() const;

    std::weak_ptr<QMSConnection> host;
    ConnectionType forwardType = ConnectionTypeLocalForward;
    std::shared_ptr<QMSQuickAddressComboBox> bindAddressCombo, targetHostCombo;
    std::shared_ptr<appkit::TextField> bindPortField, targetPortField, nameField, identityField, errorLabel;
    std::shared_ptr<appkit::SegmentedControl> authModeControl;
    std::shared_ptr<appkit::StackView> authDetailStack;
    std::shared_ptr<appkit::SecureTextField> passwordField;
    std::shared_ptr<appkit::Button> identityChooseButton;
    std::shared_ptr<appkit::View> identityDetailRow;
    std::shared_ptr<QMSQuickTunnelDiagramView> diagram;
    std::shared_ptr<appkit::LayoutConstraint> activeAuthDetailWidthConstraint, collapsedErrorHeightConstraint, contentWidthConstraint;
    std::weak_ptr<appkit::Button> cancelButton, saveButton;
    bool nameCustomized = false;
    bool regeneratingName = false;
    bool confirming = false;
    double formWidth = 540;
    bool contentSizeUpdatePending = false;

private:
    // Set once the sheet closes itself (saved or cancelled).
    bool completed_ = false;
    void buildForm();
    void prepareAuthenticationDetailViews();
    void scheduleContentSizeUpdate();
    void closeAndComplete(bool cancelled);
    void setConfirming(bool on);
    void updateKeyViewLoop();
    std::shared_ptr<QMSQuickAddressComboBox> makeAddressComboWithDefault(const std::string &value, const std::string &placeholder);
    std::shared_ptr<appkit::TextField> makePortFieldWithDefault(const std::string &value);
    std::shared_ptr<appkit::View> quickRow(const std::string &label, const std::shared_ptr<appkit::View> &field);
    std::shared_ptr<appkit::View> addressFieldRowWithPrimary(const std::shared_ptr<appkit::View> &primary,
                                                             const std::shared_ptr<appkit::TextField> &port);
    std::string proxyDestinationPlaceholder() const;
    appkit::Action action(const char *name, void (QMSQuickForwardSheet::*method)(appkit::Object *));
};
