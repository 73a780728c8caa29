#pragma once
// The editor of one forwarding connection (local forward, remote forward, SOCKS proxy), one
// subclass per type. The window is built in code as a tab view of three pages (connection,
// options, advanced) with a footer of Cancel, Save and Add; it is normally lent to the connections
// pane's detail area (embeddedEditorViewForHostWindow) and otherwise runs as a sheet.
//
// The editor works on a private copy of the connection's settings (config), bound control by
// control through an explicit binder, checks every field as it is edited (inline markers), and
// tells its presenter once per presentation, by an EditorResponse, whether that copy is to be
// stored; configurationForSave is the dictionary to store. It never writes the connection tree.
//
// One object per type is reused for every add and edit: each presentation begins with
// initWithConnection. Main thread only. Make editors with make<T>().

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "editing/QMSEditorBinder.h"
#include "model/QMSAppConfig.h"
#include "model/QMSConnection.h"
#include "model/QMSUser.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/Popover.h"
#include "platform/appkit/SavePanel.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextView.h"
#include "platform/appkit/ViewController.h"
#include "platform/appkit/ValueControls.h"
#include "platform/system/Workspace.h"
#include "shell/QMSAnchoredPopUpButton.h"
#include "shell/QMSConfirmationDialogs.h"
#include "shell/QMSPopoverMessages.h"
#include "shell/QMSSharedWidgets.h"
#include "tunnel/QMSConnectionProcess.h"

class QMSConnectionViewController;
class QMSGetScriptOutput;
class QMSSocketPathComboBox;
class QMSVerticalResizeHandle;
class QMSJumpHostRowsStackView;
class QMSJumpHostPanelView;

// The result of an editor: 1 store the edited configuration, 0 discard it.
using EditorResponse = long;
inline constexpr EditorResponse EditorResponseDiscard = 0;
inline constexpr EditorResponse EditorResponseStore = 1;

class QMSConnectionWindowController : public appkit::WindowController,
                                      public appkit::TextFieldDelegate,
                                      public appkit::TextViewDelegate {
public:
    using CompletionHandler = std::function<void(EditorResponse)>;
    // Stores the editor's configurationForSave in place; returns the stored record, or nullptr
    // when storing failed.
    using SaveInPlaceHandler = std::function<QMSConnection::Pointer()>;

    template <class T>
    static std::shared_ptr<T> make() {
        auto editor = std::make_shared<T>();
        editor->initWithWindow();
        return editor;
    }
    QMSConnectionWindowController() = default;
    ~QMSConnectionWindowController() override;

    // --- Life cycle
    // config becomes a new empty dictionary; subclasses then fix their type.
    virtual void initWithWindow();
    // Builds the window (buildEditorWindow), then awakeFromNib and windowDidLoad.
    void loadWindow() override;
    // Footer button sizing, the initial control states and the bind-device items.
    virtual void awakeFromNib();
    // (Re)fills the editor for connection, or for a new connection of type() when none.
    virtual void initWithConnection(const QMSConnection::Pointer &connection);

    // --- Presentation
    // Lends the window's content view to host (taken once; a second call returns the same view).
    std::shared_ptr<appkit::View> embeddedEditorViewForHostWindow(const std::shared_ptr<appkit::Window> &host,
                                                                   CompletionHandler completion);
    // Takes the content back and forgets the presenter (host window, handlers).
    void endEmbeddedPresentation();
    // Ends the presentation: the completion handler runs once, or the sheet ends with response.
    void completePresentationWithResponse(EditorResponse response);
    // The host window while embedded, else the editor's own window.
    std::shared_ptr<appkit::Window> presentationWindow();
    // The host window while embedded; else the window the editor's window is a sheet of; else none.
    std::shared_ptr<appkit::Window> myParent();
    std::shared_ptr<appkit::View> embeddedEditorView() const { return embeddedEditorView_; }
    std::shared_ptr<appkit::Window> embeddedHostWindow() const { return embeddedHostWindow_.lock(); }
    bool hasCompletionHandler() const { return static_cast<bool>(embeddedCompletionHandler_); }
    SaveInPlaceHandler saveInPlaceHandler;
    // Answers whether the edited record can still be replaced (it may have gone meanwhile);
    // without it, or true, Apply ends the presentation.
    std::function<bool()> canStoreHandler;

    // --- Actions
    // An action named name that runs method on this editor while it lives.
    appkit::Action actionFor(const char *name, void (QMSConnectionWindowController::*method)(appkit::Object *));
    void cancelWindow(appkit::Object *sender);
    void addConnection(appkit::Object *sender) { submitConnectionKeepingEditorOpen(false); }
    void saveConnection(appkit::Object *sender) { submitConnectionKeepingEditorOpen(true); }
    void submitConnectionKeepingEditorOpen(bool keepOpen);
    void completeAddConnectionKeepingEditorOpen(bool keepOpen);
    void finishConnectionSubmissionKeepingEditorOpen(bool keepOpen);
    // A password, or an identity file while the identity box is on.
    bool hasConfiguredSSHAuthentication() const;
    void setSubmissionEnabled(bool enabled);
    // The dictionary the presenter stores: config, with a linked preset's fields put back.
    foundation::Dictionary configurationForSave() const;

    // --- Field events (the editor is every text field's delegate)
    void controlTextDidChange(appkit::TextField &field) override;
    void controlTextDidEndEditing(appkit::TextField &field, appkit::TextMovement movement) override;
    void textDidChange(appkit::TextView &textView) override;
    // The end-of-editing procedure of one field without a notification.
    void fieldDidEndEditing(appkit::TextField &field);
    // A bound control changed (a click, a choice): its value goes into config.
    void controlValueChanged(const appkit::View &control);
    // The steppers take the numbers of their fields (the placeholder's for an empty field).
    void syncSteppersWithFields();

    // --- Field rules (each shows or hides the field's marker)
    bool checkConnectionName(const std::string &name) const;
    virtual void validateNameField(QMSPopoverTextField &field);
    void validateSSHAddressField(QMSPopoverTextField &field);
    virtual void validateLocalAddressField(QMSPopoverTextField &field);
    virtual void validateBindDeviceField(QMSPopoverTextField &field);
    virtual void validateRemoteHostField(QMSPopoverTextField &field);
    virtual void validateGeneralPortField(QMSPopoverTextField &field);
    void validateUsernameField(QMSPopoverTextField &field);
    void validateSSHIdentityField(QMSPopoverTextField &field);
    void validateProxyAddressField(QMSPopoverTextField &field);
    void validateNumberField(appkit::TextField &field, const std::string &key);
    void validateHostnameScript(QMSPopoverTextField &field);
    void revalidateDisplayedSSHFields();
    // Enables submission exactly when the required fields are filled, no shown field carries an
    // error marker and the forward's socket settings are valid.
    void applySubmissionRule();

    // --- Check boxes and pickers (sender nullptr: run by a load, not a click)
    void toggleUseCustomID(appkit::Object *sender);
    // The custom SSH options follow their box: unticked, they are kept but greyed, not editable
    // and out of the Tab order.
    void toggleUseCustomSSHOptions(appkit::Object *sender);
    void toggleUseScript(appkit::Object *sender);
    void toggleUseHTTPProxy(appkit::Object *sender);
    void toggleUseHTTPPassword(appkit::Object *sender);
    void toggleReconnect(appkit::Object *sender);
    void compressDataChanged(appkit::Object *sender);
    void selectCustomID(appkit::Object *sender);
    // Rebuilds the bind-device pop-up: "No", then the interface items.
    void rescanDevices(appkit::Object *sender);
    void selectHostnameScript(appkit::Object *sender);

    // --- Grouped layout (QMSGroupedEditorLayout.cpp). The tab pages become titled groups in one
    // scrolling column above a footer of Cancel, Save and Add; built once, on the first lending.
    void prepareGroupedEditorLayout();
    // One group (header with the item's label, then the page) from a tab item.
    std::shared_ptr<appkit::View> groupedSectionForTabViewItem(const std::shared_ptr<appkit::TabViewItem> &item);
    // The fixed row geometry of nib page identifier (1, 2, or any other for the advanced page).
    void layoutEditorContentView(appkit::View &page, long identifier);
    // Fonts, control sizes and focus rings of every control under view.
    static void styleEditorControlsInView(appkit::View &view);
    // Moves every direct subview of page within 6 points of view's centre to centre y.
    static void moveRowContainingView(const appkit::View *view, appkit::View &page, double centreY);
    // The page's check boxes (direct subviews), highest first.
    static std::vector<std::shared_ptr<appkit::Button>> checkboxesInContentView(const appkit::View &page);
    // Flows the row of view (label, number field, stepper, unit) from x leadingX.
    static void layoutInlineNumericRowContainingView(const appkit::View *view, appkit::View &page, double leadingX);
    // Widens the connection page's caption column to its widest caption: the fields that start at
    // editorFieldsLeft move right by what it gains, keeping their right edges.
    void fitCaptionColumnInView(appkit::View &page);
    // Widens every caption, check box and push button of page whose text does not fit, taking the
    // room from the field beside it on its row.
    static void fitRowTextsInView(appkit::View &page);
    // The width the text of view needs, shown or hidden (a one-line caption or a titled button),
    // or 0 for any other view.
    static double neededTextWidth(const appkit::View &view);
    // Records object's text value under keyPath when it is a text of localizationTableName.
    void registerLocalizedObject(const std::shared_ptr<appkit::Object> &object, const std::string &keyPath,
                                 const std::string &value);
    // Records the texts of a view tree (titles, labels, placeholders, tool tips, accessibility).
    void captureLocalizedContentInView(const std::shared_ptr<appkit::View> &view);
    // Re-applies every recorded and code-set text in the current language and re-flows the
    // numeric rows; no view is added or removed.
    void refreshLocalizedContent();
    // Installers of the pages built in code (After Connect, Jump Hosts, Performance): each adds
    // its tab item for the types that have the page.
    void installPostConnectActionsPage();
    void installJumpHostsPage();
    // A drag strip along the bottom of resized in page (minimum to maximum points high) that calls
    // resize with the dragged height while the editor, page, constraint and strip live.
    std::shared_ptr<QMSVerticalResizeHandle> installResizeHandleUnderView(
        appkit::View &resized, appkit::View &page, const std::shared_ptr<appkit::LayoutConstraint> &heightConstraint, double minimum,
        double maximum, const std::string &label,
        void (QMSConnectionWindowController::*resize)(double, appkit::View &, appkit::LayoutConstraint &, QMSVerticalResizeHandle &));
    void installSOCKSPerformancePage();

    struct LocalizedInterfaceBinding {
        std::weak_ptr<appkit::Object> object;
        std::string keyPath, key;
    };
    bool groupedEditorLayoutPrepared = false;
    std::shared_ptr<appkit::ScrollView> groupedEditorScrollView;
    std::vector<std::shared_ptr<appkit::View>> editorContentViews;
    // The table of this window's interface texts (its interface file's name).
    std::string localizationTableName;
    std::vector<LocalizedInterfaceBinding> localizedInterfaceBindings;
    std::shared_ptr<appkit::VisualEffectView> footerBar;
    std::shared_ptr<appkit::TextField> postConnectSectionTitleLabel;
    std::shared_ptr<appkit::LayoutConstraint> postConnectContentHeightConstraint, jumpHostContentHeightConstraint;
    double postConnectExpandedHeight = 0, jumpHostExpandedHeight = 0;
    // How far the action row of the After Connect group moves down for "Do nothing".
    double postConnectCompactOffset = 0;
    appkit::Rect postConnectActionLabelExpandedFrame, postConnectActionPickerExpandedFrame,
        postConnectOpenOnReconnectExpandedFrame;
    std::shared_ptr<appkit::View> jumpHostContentView;
    // The steppers beside the number fields (reconnect time, keep-alive interval and count).
    std::shared_ptr<appkit::Stepper> autoReconnectStepper, aliveIntervalStepper, aliveCountStepper;

    // --- Jump hosts (QMSJumpHostsPage.cpp): the ordered chain of host presets the SSH server is
    // reached through. A connection linked to a preset shows the preset's chain until the first
    // change here copies it into its own settings ("jumpHostOverridesPreset").
    // The page for the inline host editor over configuration (this editor takes type 10 and it
    // as its settings; read the chain keys back from config); installed once.
    std::shared_ptr<appkit::View> jumpHostsEditorViewForConfiguration(const foundation::Dictionary &configuration,
                                                                      const std::shared_ptr<appkit::Window> &hostWindow);
    // The preset the settings link to, whether its chain is shown instead of an own one, and the
    // chain shown (strings only, each once, in order).
    QMSConnection::Pointer linkedJumpHostProfile() const;
    bool usesInheritedJumpHostSettings() const;
    std::vector<std::string> selectedJumpHostUUIDs() const;
    bool jumpHostsEnabledValue() const;
    void updateJumpHostsEnabledUI();
    // The height the check box's title needs beyond one line at the check box's width (0: none).
    double jumpHostCheckboxExtraHeight() const;
    // The extra height the page was last laid out with.
    double jumpHostCheckboxExtra = 0;
    void refreshJumpHostRows();
    void jumpHostsEnabledChanged(appkit::Object *sender);
    void addJumpHost(appkit::Object *sender);
    void removeJumpHost(appkit::Object *sender);
    void moveJumpHost(appkit::Object *sender);
    void selectJumpHost(appkit::Object *sender);
    void showJumpHostDetailsForRow(const std::shared_ptr<appkit::View> &row, const std::string &hostUUID);
    // Closes a hop's details popover, if shown: it belongs to this presentation of the editor.
    void closeJumpHostDetails();
    void installResizeHandleForJumpHostsInContentView(appkit::View &page, const std::shared_ptr<appkit::LayoutConstraint> &heightConstraint);
    void resizeJumpHostListToHeight(double height, appkit::View &page, appkit::LayoutConstraint &heightConstraint,
                                    QMSVerticalResizeHandle &handle);
    std::shared_ptr<appkit::TabViewItem> jumpHostsTabViewItem;
    std::shared_ptr<appkit::Button> jumpHostsEnabledCheckbox, jumpHostAddButton;
    std::shared_ptr<QMSAnchoredPopUpButton> jumpHostPicker;
    std::shared_ptr<QMSJumpHostRowsStackView> jumpHostRowsStack;
    std::shared_ptr<appkit::ScrollView> jumpHostRowsScrollView;
    std::weak_ptr<QMSJumpHostPanelView> jumpHostRowsPanel;
    std::weak_ptr<QMSVerticalResizeHandle> jumpHostResizeHandle;
    appkit::Rect jumpHostCheckboxExpandedFrame;
    std::string selectedJumpHostUUID;
    std::shared_ptr<appkit::Popover> jumpHostDetailsPopover;

    // --- Forward endpoints (QMSForwardEndpoints.cpp): the target of a local or remote forward is a
    // TCP host and port or a Unix socket path, chosen by a kind pop-up in the target row.
    struct ForwardEndpointRow {
        std::string typeKey, pathKey, side;
        std::shared_ptr<QMSPopoverTextField> host, port;
        std::shared_ptr<QMSAnchoredPopUpButton> picker;
        std::shared_ptr<QMSSocketPathComboBox> socket;
        std::vector<std::shared_ptr<appkit::TextField>> labels;
    };
    // Builds the row's pop-up and socket field once (types 1 and 2), fields ending at rightEdge.
    void installForwardEndpointControlsInView(appkit::View &page, double rightEdge);
    // Shows every row as config says (kind, path, which fields and captions show).
    void refreshForwardEndpointControls();
    void forwardEndpointSelectorChanged(appkit::Object *sender);
    // Opens the socket-path menu (presets, then the history) under or over the field.
    void showSocketPaths(appkit::Object *sender);
    void selectSocketPath(appkit::Object *sender);
    void selectSocketPathFromButton(appkit::Object *sender);
    void removeSocketPathHistoryFromButton(appkit::Object *sender);
    // Puts path in the socket field and config, and focuses the field.
    void useSocketPath(const std::string &path);
    // Submission as far as the endpoint goes (the full rule, skipped while loading values).
    void updateForwardEndpointSubmission();
    // The row whose socket field is field, or nullptr.
    const ForwardEndpointRow *forwardEndpointRowForSocketField(const appkit::TextField &field) const;
    std::vector<ForwardEndpointRow> forwardEndpointRows;
    // Where the connection page's fields start, right of its caption column.
    double editorFieldsLeft = 164;
    // The socket-path menu while it is open.
    std::shared_ptr<appkit::Menu> activeSocketPathMenu;

    // --- After Connect page (QMSPostConnectActionsPage.cpp, QMSPostConnectApplications.cpp): what
    // happens once the connection is up (open a URL, a VNC viewer or the proxy browser) and the
    // local and remote scripts. Types 1, 2 and 3; the Remote Script block for type 2 only.
    void postConnectActionChanged(appkit::Object *sender);
    void postConnectSchemeChanged(appkit::Object *sender);
    // Visibility, enabling, help text and action-row position for the chosen action.
    void updatePostConnectActionControls();
    void localCommandEnabledChanged(appkit::Object *sender);
    void remoteScriptEnabledChanged(appkit::Object *sender);
    // Each enables, shows, and (once the group exists) collapses or expands its script block.
    void updateLocalCommandControls();
    void updateRemoteScriptControls();
    // The generated web URL of a local forward whose URL is not customised.
    void refreshPostConnectPreview();
    void updatePostConnectSchemeFromURLField();
    // An edit of field as the page hears it (URL, local address and port); true when field is
    // the URL field, which no binding holds.
    bool postConnectFieldDidChange(const appkit::TextField &field);
    // The web rule (http or https, a host, no user or password) and the custom rule (any
    // scheme) on the trimmed text.
    static bool isValidPostConnectURL(const std::string &text);
    static bool isValidCustomPostConnectURL(const std::string &text);
    // Fills the page from config (a load), and writes its keys into out (a save).
    void loadPostConnectSettings();
    void writePostConnectSettings(foundation::Dictionary &out) const;
    // The checks before storing: false (a toast shown, focus moved) when one fails.
    bool checkPostConnectSettingsBeforeStoring();
    // Re-applies the page's texts in the current language.
    void refreshPostConnectLocalizedContent();
    // Stores the group geometry once the grouped layout placed the page (Part of its build).
    void adoptPostConnectGroupLayout();
    // Gives the page's check boxes the widths of their titles in the current language, taking
    // the room from what shares their rows; the shell choice moves up to the Remote Script
    // title's row when the remote check box needs its whole row.
    void arrangePostConnectRowsForTexts();

    // An application a pop-up offers: desktop ID, name, desktop file, icon (a PNG, or empty).
    struct PostConnectApplication {
        std::string bundleID, name, URL, iconPath;
    };
    std::vector<PostConnectApplication> availableWebBrowsers() const;
    std::vector<PostConnectApplication> availableVNCApplications() const;
    void refreshPostConnectBrowserPicker();
    void refreshPostConnectVNCPicker();
    void postConnectVNCAppChanged(appkit::Object *sender);
    void choosePostConnectVNCApp(appkit::Object *sender);
    // Takes a chosen desktop file: held as a bookmark, or the failure alert.
    void takeChosenPostConnectVNCApp(const std::string &path);
    // Makes the bookmark of a chosen application (Workspace::bookmarkForApplication unless set).
    std::function<foundation::Expected<std::string>(const sys::Workspace::ApplicationInfo &)> postConnectBookmarkMaker;

    std::shared_ptr<appkit::TabViewItem> postConnectTabViewItem;
    std::shared_ptr<appkit::TextField> postConnectActionLabel, postConnectSchemeLabel, postConnectBrowserLabel,
        postConnectVNCLabel, postConnectVNCUsernameLabel, postConnectPreviewLabel, postConnectHelpLabel;
    std::shared_ptr<QMSAnchoredPopUpButton> postConnectActionPicker, postConnectSchemePicker, postConnectBrowserPicker,
        postConnectVNCPicker;
    std::shared_ptr<appkit::Button> postConnectOpenOnReconnectCheckbox, postConnectChooseVNCAppButton;
    std::shared_ptr<appkit::TextField> postConnectVNCUsernameField, postConnectPreviewField;
    bool postConnectConfigurationLoaded = false, postConnectURLCustomized = false;
    std::string postConnectVNCBundleID, postConnectVNCBookmark, postConnectVNCAppName;
    std::shared_ptr<appkit::TextField> localCommandTitleLabel, localCommandCompatibilityLabel;
    std::shared_ptr<appkit::Button> localCommandEnabledCheckbox, localCommandOnReconnectCheckbox, localCommandStopOnErrorCheckbox;
    std::shared_ptr<appkit::TextView> localCommandTextView;
    std::shared_ptr<appkit::ScrollView> localCommandScrollView;
    bool localCommandEditorExpanded = true;
    std::shared_ptr<appkit::TextField> remoteScriptTitleLabel, remoteScriptShellLabel, remoteScriptHelpLabel;
    std::shared_ptr<appkit::Button> remoteScriptEnabledCheckbox, remoteScriptOnReconnectCheckbox, remoteScriptStopOnErrorCheckbox;
    std::shared_ptr<QMSAnchoredPopUpButton> remoteScriptShellPicker;
    std::shared_ptr<appkit::TextView> remoteScriptTextView;
    std::shared_ptr<appkit::ScrollView> remoteScriptScrollView;
    bool remoteScriptEditorExpanded = true;
    // The failure alert of a chosen VNC application while it shows.
    std::shared_ptr<appkit::Alert> postConnectVNCAlert;

    // --- Performance page of SOCKS proxies (QMSSOCKSPerformancePage.cpp): SSH session count and
    // UDP over SSH with the user's consent, bound to one server, port and account.
    void refreshSOCKSPerformanceControls();
    void socksSessionCountChanged(appkit::Object *sender);
    void socksUDPEnabledChanged(appkit::Object *sender);
    // {host, port, user} of the server the fields name; the port is the one the connection will
    // store (the placeholder's for an empty field), as a number.
    foundation::Dictionary socksUDPEndpointIdentity() const;
    void refreshSOCKSPerformanceLocalizedContent();
    // Why the proxy as edited would run through the OpenSSH client (None: the in-process
    // transport, which carries UDP); the tip and the consent's check box follow it.
    QMSConnectionProcess::ExternalRunnerReason socksExternalRunnerReason() const;
    void refreshSOCKSUDPAvailability();
    std::shared_ptr<appkit::TextField> socksSessionLabel, socksSessionHelpLabel, socksUDPTipLabel, socksUDPExecutionHelpLabel;
    std::shared_ptr<QMSAnchoredPopUpButton> socksSessionPicker;
    std::shared_ptr<appkit::Button> socksUDPEnabledButton;

    // --- Host presets (QMSHostPresetEditing.cpp)
    // Creates the "Preset Host:" pop-up once, refills it ("Custom", "My Hosts", then hosts), and
    // returns it.
    std::shared_ptr<QMSAnchoredPopUpButton> configurePresetHostPickerWithHosts(const std::vector<QMSConnection::Pointer> &hosts,
                                                                              appkit::Action action);
    // Appends folders (disabled) and hosts from items at indentation (at most 15); true when a
    // host was added at any depth.
    bool addPresetHostMenuItems(const std::vector<QMSConnection::Pointer> &items, int indentation);
    // Links to preset (type 10), or unlinks for nullptr.
    void applyHostProfile(const QMSConnection::Pointer &preset);
    // Copies a system ssh host's values into the form, unlinked.
    void applySystemSSHHostConfiguration(const foundation::Dictionary &settings);
    void installCustomOptionsCompatibilityNoticeInContentView(appkit::View &page);
    void installResizeHandleForCustomOptionsInContentView(appkit::View &page,
                                                          const std::shared_ptr<appkit::LayoutConstraint> &heightConstraint);
    void resizeCustomOptionsToHeight(double height, appkit::View &page, appkit::LayoutConstraint &heightConstraint,
                                     QMSVerticalResizeHandle &handle);
    // Creates the picker and its label in the name field's page (once).
    void ensurePresetHostPicker();
    std::shared_ptr<appkit::TextField> presetHostPickerLabel;
    std::shared_ptr<QMSAnchoredPopUpButton> presetHostPicker;
    std::weak_ptr<appkit::TextField> customOptionsCompatibilityNotice;
    std::weak_ptr<QMSVerticalResizeHandle> customOptionsResizeHandle;

    // --- State
    QMSConnection::Pointer connection;
    foundation::Dictionary config;
    // The settings as the editor showed them once opened (and after a save in place).
    foundation::Dictionary shownConfig;
    // Takes config as what the editor shows unchanged.
    void rememberShownSettings() { shownConfig = config; }
    // Whether config differs from what was shown: a value typed, chosen or ticked. The forms one
    // value takes in stored settings and in the fields (a port as text or as a number, a missing
    // switch or an empty field) count as the same.
    bool hasUnsavedChanges() const;
    ConnectionType type = 0;
    bool isConnectionEdit = false;
    bool disableValidation = false;
    std::vector<std::shared_ptr<appkit::TextField>> allFields, requiredFields;
    std::shared_ptr<QMSConfirmationSheet> confirmSheet;
    std::shared_ptr<QMSAppConfig> appConfig;
    std::weak_ptr<QMSConnectionViewController> connectionController;
    std::shared_ptr<QMSGetScriptOutput> hostnameScriptValidation;
    std::optional<foundation::Dictionary> customSSHFieldValues;
    // The user whose rights decide the port and proxy rules (the current user unless set).
    std::shared_ptr<QMSUser> user;
    // Time limit of the hostname-script check, in seconds.
    double hostnameScriptTimeout = 15;
    QMSEditorBinder objectController;

    // --- Outlets (made by the window builder)
    std::shared_ptr<appkit::TabView> tabView;
    std::shared_ptr<appkit::Button> addButton, cancelButton, saveButton;
    std::shared_ptr<QMSPopoverTextField> nameField, sshServerField, sshPortField, sshUsernameField;
    std::shared_ptr<appkit::SecureTextField> sshPasswordField;
    std::shared_ptr<QMSPopoverTextField> localAddressField, localPortField, remoteHostField, remoteHostPortField;
    std::shared_ptr<QMSPopoverTextField> bindDeviceField;
    std::shared_ptr<appkit::Button> useCustomIDBox, selectIDButton, compressDataBox, useCustomSSHOptionsBox;
    std::shared_ptr<QMSPopoverTextField> sshIdentityField;
    std::shared_ptr<appkit::TextView> customSSHOptions;
    std::shared_ptr<appkit::Button> startOnLaunchBox, includeInMenuBox, autoReconnectBox;
    std::shared_ptr<appkit::TextField> autoReconnectTime, sshServerAliveInterval, sshServerAliveCountMax;
    std::shared_ptr<appkit::Button> useScriptBox, selectScriptButton;
    std::shared_ptr<QMSPopoverTextField> scriptField;
    std::shared_ptr<appkit::Button> useHTTPProxyBox, useHTTPPasswordBox;
    std::shared_ptr<QMSPopoverTextField> httpProxyAddressField, httpProxyPortField;
    std::shared_ptr<appkit::TextField> httpProxyUsernameLabel, httpProxyUsernameField;
    // The ":" between the proxy's address and port and the caption of its password: they fade
    // with their fields.
    std::shared_ptr<appkit::TextField> httpProxyPortSeparatorLabel, httpProxyPasswordLabel;
    std::shared_ptr<appkit::SecureTextField> httpProxyPasswordField;
    // The bind-device pop-up of the type editors.
    std::shared_ptr<appkit::PopUpButton> bindToDevice;
    // The open panel delegates, kept while a panel is open.
    std::shared_ptr<QMSSelectIdentityDelegate> delegate;
    std::shared_ptr<QMSSelectHostnameScriptDelegate> selectScriptDelegate;

    // The keys the forward's address and port fields edit, fixed by each type.
    struct ForwardKeys {
        std::string localAddress, localPort, remoteHost, remotePort;
    };
    virtual ForwardKeys forwardKeys() const = 0;
    // The SOCKS editor's automatic-proxy check box (a row of the connection page), else nullptr.
    virtual std::shared_ptr<appkit::View> autoConfigProxyControl() const { return nullptr; }

protected:
    // Builds the window and connects every outlet.
    virtual void buildEditorWindow() = 0;
    // Fixes allFields and requiredFields (only while they are empty).
    virtual void setUpFieldLists() = 0;
    // Every text field of a forward's window (local or remote), for allFields.
    std::vector<std::shared_ptr<appkit::TextField>> forwardEditorFields() const;
    // Connects the bindings of the type's own controls.
    virtual void bindTypeControls() {}
    // Shows a message (nullopt hides the marker) on field.
    static void mark(QMSPopoverTextField &field, const std::optional<std::string> &message, PopoverMessageType type);
    // The error of a text that is no host or IP.
    static std::string invalidHostMessage(const std::string &text);
    // The port rule's first half: an empty field (warning) or a text that is no port (error);
    // false, with the marker untouched, for a valid port.
    bool markEmptyOrInvalidPort(QMSPopoverTextField &field);
    // A required host: empty shows emptyMessage, a text that is no host or IP the invalid-host
    // error; otherwise the marker hides.
    static void markRequiredHost(QMSPopoverTextField &field, const std::string &emptyMessage);
    // An optional listening address: empty shows blankWarning, "*" or a host or IP hides the
    // marker, anything else shows invalidFormat (with the text for "%@") as an error.
    static void markBindAddress(QMSPopoverTextField &field, const std::string &blankWarning, const std::string &invalidFormat);
    // Puts text into field and writes it under the field's key.
    void setFieldValue(appkit::TextField &field, const std::string &text);
    // The stored value of key of the edited connection, else the type's default.
    foundation::Value storedOrDefaultValue(const std::string &key) const;
    // The rights of user (the current user when none is set).
    bool userIsAdministrator() const;
    std::string userFullName() const;
    // Sets the placeholders of a load (defaults, and fresh random ports).
    virtual void applyPlaceholders();
    // A port drawn from 49152-65535.
    static std::string randomDynamicPort();

private:
    void bindControls();
    void runFileChooser(bool identity);
    std::shared_ptr<appkit::View> embeddedEditorView_;
    std::weak_ptr<appkit::Window> embeddedHostWindow_;
    CompletionHandler embeddedCompletionHandler_;
    // The script path the running check was started for.
    std::string hostnameScriptPath_;
    // The shown server came from the hostname script (not typed by the user).
    bool serverFilledByScript = false;
    // The object controller holds config (false from Cancel until the next load).
    bool objectControllerHasContent_ = false;
    std::shared_ptr<appkit::Alert> authenticationAlert_;
};

// The integer under "postConnectAction" and the tags of the action pop-up.
using PostConnectActionKind = long;
inline constexpr PostConnectActionKind PostConnectActionNone = 0, PostConnectActionOpenURL = 1,
                                       PostConnectActionOpenVNC = 2, PostConnectActionOpenProxyBrowser = 3;

// The height of text wrapped at width in font, rounded up to a whole point, plus 2.
double QMSSOCKSHelpTextHeight(const std::string &text, const appkit::Font &font, double width);

// Whether text is a host name or an IPv4 address.
bool QMSIsHostOrIP(const std::string &text);
