/*
 * Lays out the window for editing a connection: a tab view with three pages (connection, options,
 * advanced) above a footer of buttons. One template serves the local forward, remote forward and
 * proxy editors, and compile-time branches add, drop or rename the rows that differ. Small helpers
 * turn row centres into frames, add the views to a page and wire them to the editor, whose members
 * keep the controls that are needed later. Edits travel back along two paths: text views and
 * fields report through their delegate, while check boxes, the device pop-up and steppers run
 * actions that call controlValueChanged. The callbacks made here hold the editor weakly, and those
 * weak pointers come from sharedAs, so a shared pointer must already own the editor when the
 * window is built.
 */
#include "editing/QMSConnectionEditorWindow.h"

#include <type_traits>

#include "editing/QMSLocalForwardWindowController.h"
#include "editing/QMSProxyWindowController.h"
#include "editing/QMSRemoteForwardWindowController.h"
#include "model/QMSLocalization.h"
#include "shell/QMSInterfaceText.h"

using namespace appkit;

namespace {

// Widths on the pages are often written as R minus something so that the right edges line up: a
// field at x 164 with width R - 164 ends exactly at R.
constexpr double W = QMSEditorPageWidth, R = QMSEditorFieldRight;
constexpr double kFieldHeight = 22;
// The y axis points up, so a flexible bottom margin keeps a view at a fixed distance from the
// page's top when the page changes height.
constexpr unsigned kStickToTop = Autoresizing::MinYMargin;

// The centre of row i of the connection page.
constexpr double connectionRow(int i) { return 372 - 32 * i; }

// Returns the view with its own type, so a caller can make, place and store a control in one
// expression. The page keeps the view as a subview, which is why captions need no member to stay
// alive.
template <class T>
std::shared_ptr<T> place(const std::shared_ptr<View> &page, std::shared_ptr<T> view, Rect frame) {
    view->setFrame(frame);
    view->setAutoresizingMask(kStickToTop);
    page->addSubview(view);
    return view;
}

// A frame of the given x, width and height centred on row centre y.
Rect onRow(double x, double centreY, double width, double height = kFieldHeight) {
    // Working from centres lines up controls of different heights. On row centre 372 a field 22
    // high gets y 361 and a caption 17 high gets y 363.5, and both are centred on 372.
    return {x, centreY - height / 2, width, height};
}

// A caption ending at the field it names (right-aligned, so never a page's top label).
std::shared_ptr<TextField> caption(const std::shared_ptr<View> &page, const std::string &text, double x, double centreY,
                                   double width) {
    auto label = place(page, TextField::labelWithString(text), onRow(x, centreY, width, 17));
    label->setAlignment(TextAlignment::Right);
    return label;
}

// A plain label (left-aligned).
std::shared_ptr<TextField> label(const std::shared_ptr<View> &page, const std::string &text, double x, double centreY,
                                 double width) {
    return place(page, TextField::labelWithString(text), onRow(x, centreY, width, 17));
}

// The page's heading: a left-aligned label at x 20 above everything else.
void topLabel(const std::shared_ptr<View> &page, const std::string &text) {
    // Centre 340 is also connectionRow(1), so this heading fits only pages whose rows start lower.
    // The options and advanced pages begin at 308; the connection page has no heading.
    auto heading = label(page, text, 20, 340, 300);
    heading->setFont(Font::boldSystemFont(13));
    heading->setAccessibilityRole("AXHeading");
}

// Adds an empty page as the last tab and returns it to be filled. The order of the calls is
// therefore the order of the tabs, and the first page made is the one at index 0.
std::shared_ptr<View> makePage(const std::shared_ptr<TabView> &tabs, const std::string &identifier, const std::string &title) {
    auto page = View::make({0, 0, W, QMSEditorPageHeight});
    auto item = std::make_shared<TabViewItem>(identifier);
    item->setLabel(title);
    item->setView(page);
    tabs->addTabViewItem(item);
    return page;
}

// An action that stores the sending control's value in the editor, then runs method (when given).
Action storeValueAction(QMSConnectionWindowController &editor, const char *name,
                        void (QMSConnectionWindowController::*method)(Object *) = nullptr) {
    // The editor holds the controls and a control holds its action, so a strong pointer captured
    // here would form a cycle and neither would be freed. If the editor has gone, the action does
    // nothing.
    std::weak_ptr<QMSConnectionWindowController> weak = editor.sharedAs<QMSConnectionWindowController>();
    return Action(name, [weak, method](Object *sender) {
        if (auto self = weak.lock()) {
            // The value is stored before the method runs, so a method such as toggleUseCustomID
            // already finds the new state in the editor. A sender that isn't a view skips the
            // storing, but the method still runs.
            if (auto view = dynamic_cast<View *>(sender)) self->controlValueChanged(*view);
            if (method) ((*self).*method)(sender);
        }
    });
}

// A check box whose click stores its state, then runs method (when given).
std::shared_ptr<Button> checkBox(QMSConnectionWindowController &editor, const std::string &title, const char *name = nullptr,
                                 void (QMSConnectionWindowController::*method)(Object *) = nullptr) {
    // The name only labels the action; what runs is decided by the method. Without a method, a
    // click just stores the box's state.
    return Button::checkbox(title, storeValueAction(editor, name ? name : "takeValue:", method));
}

// Places an editable text field whose edits the editor hears.
template <class T>
std::shared_ptr<T> editable(QMSConnectionWindowController &editor, const std::shared_ptr<View> &page, std::shared_ptr<T> f,
                            Rect frame) {
    place(page, f, frame);
    // The editor is passed as a weak delegate, so a field doesn't keep its editor alive.
    f->setDelegate(std::weak_ptr<TextFieldDelegate>(editor.sharedAs<QMSConnectionWindowController>()));
    return f;
}

// A single-line field of the popover kind, wired for edits. Number fields, the Bonjour name and
// the HTTP proxy's username use a plain TextField instead.
std::shared_ptr<QMSPopoverTextField> field(QMSConnectionWindowController &editor, const std::shared_ptr<View> &page, Rect frame) {
    return editable(editor, page, QMSPopoverTextField::make(), frame);
}

// A centred field, 58 wide to leave room for a stepper: at x 285 it ends at 343, and its stepper
// starts at 345.
std::shared_ptr<TextField> numberField(QMSConnectionWindowController &editor, const std::shared_ptr<View> &page, double x,
                                       double centreY) {
    auto f = editable(editor, page, TextField::make(), onRow(x, centreY, 58));
    f->setAlignment(TextAlignment::Center);
    return f;
}

// The stepper beside a number field: a step writes the new number into the field (and the
// settings) and checks it as an edit would.
std::shared_ptr<Stepper> stepper(QMSConnectionWindowController &editor, const std::shared_ptr<View> &page,
                                 const std::shared_ptr<TextField> &field, double x, double centreY) {
    // The limits hold for the stepper alone: it stops at 0 and at 86400 instead of wrapping round.
    // Text typed into the field isn't limited here; checking it is left to fieldDidEndEditing.
    auto s = place(page, Stepper::make(), onRow(x, centreY, 15, 22));
    s->setMinValue(0);
    s->setMaxValue(86400);
    s->setValueWraps(false);
    std::weak_ptr<QMSConnectionWindowController> weakEditor = editor.sharedAs<QMSConnectionWindowController>();
    std::weak_ptr<TextField> weakField = field;
    // Both the editor and the field are held weakly, and the step is dropped if either has gone.
    s->setAction(Action("stepNumber:", [weakEditor, weakField](Object *sender) {
        auto self = weakEditor.lock();
        auto target = weakField.lock();
        auto *control = dynamic_cast<Stepper *>(sender);
        if (!self || !target || !control) return;
        // The cast to an integer keeps decimals out of the field: a value of 30 is written as
        // "30", where to_string on the double would give "30.000000".
        target->setStringValue(std::to_string(static_cast<long long>(control->objectValue().doubleValue())));
        // The order matters. The field must show the new number before controlValueChanged reads
        // it, and the check at the end of editing comes last so that it sees the stored value.
        self->controlValueChanged(*target);
        self->fieldDidEndEditing(*target);
    }));
    return s;
}

// Wired like the other fields, but the control hides what is typed. It serves both the SSH
// password and the HTTP proxy's password.
std::shared_ptr<SecureTextField> secureField(QMSConnectionWindowController &editor, const std::shared_ptr<View> &page,
                                             Rect frame) {
    return editable(editor, page, SecureTextField::make(), frame);
}

// The "Choose..." button at the right end of a file field's row.
std::shared_ptr<Button> chooseButton(QMSConnectionWindowController &editor, const std::shared_ptr<View> &page,
                                     const std::string &title, const char *name,
                                     void (QMSConnectionWindowController::*method)(Object *), double centreY) {
    // The button fills the last 90 points before R, so the field on its row has to end sooner. The
    // identity field runs from 177 with width R - 269 and ends at R - 92, leaving a gap of 2.
    return place(page, Button::withTitle(title, editor.actionFor(name, method)), onRow(R - 90, centreY, 90, 28));
}

}  // namespace

// Fills the editor's members with new controls and gives it the finished window. The controls are
// left without the connection's values; none are loaded here. Editor must derive from
// QMSConnectionWindowController and supply kInterfaceTable.
template <class Editor>
void QMSBuildConnectionEditorWindow(Editor &editor) {
    // These choose the rows at compile time. A branch that isn't taken is not instantiated, so it
    // may use members that only one editor class has, provided they are reached through editor and
    // not through the base reference e.
    constexpr bool isLocal = std::is_same_v<Editor, QMSLocalForwardWindowController>;
    constexpr bool isRemote = std::is_same_v<Editor, QMSRemoteForwardWindowController>;
    constexpr bool isProxy = std::is_same_v<Editor, QMSProxyWindowController>;
    // Controls common to the three kinds are set through the base class; those of one kind, such
    // as the Bonjour or automatic proxy controls, go through editor.
    auto &e = static_cast<QMSConnectionWindowController &>(editor);

    e.localizationTableName = Editor::kInterfaceTable;
    auto window = Window::make({0, 0, QMSEditorWindowWidth, QMSEditorWindowHeight}, WindowStyle::Titled | WindowStyle::Closable);
    // Shared pointers own the window, so closing it must not release it as well. It stays usable
    // and can be shown again.
    window->setReleasedWhenClosed(false);
    window->setTitle(QMSInterfaceString("Connection", Editor::kInterfaceTable));
    auto content = View::make({0, 0, QMSEditorWindowWidth, QMSEditorWindowHeight});
    window->setContentView(content);

    // The tab view's content area (inside a 1-point border, below the tab strip) is exactly a
    // page wide, so every page keeps the width its row geometry assumes.
    e.tabView = std::make_shared<TabView>(Rect{(QMSEditorWindowWidth - W) / 2 - 1, 56, W + 2, QMSEditorPageHeight + 40});
    e.tabView->setAutoresizingMask(Autoresizing::WidthSizable | Autoresizing::HeightSizable);
    // The tab view starts at y 56, and the footer buttons reach from 12 to 44, which leaves 12
    // points between them.
    content->addSubview(e.tabView);

    // --- Page 1: the connection.
    auto page = makePage(e.tabView, "1", QMSInterfaceString("Connection", Editor::kInterfaceTable));
    // Counts the rows used so far, so a row left out moves the later ones up without a gap. The
    // centres go down by 32: 372, 340, 308 and so on.
    int row = 0;
    caption(page, QMSInterfaceString("Name:", Editor::kInterfaceTable), 20, connectionRow(row), 140);
    e.nameField = field(e, page, onRow(164, connectionRow(row), R - 164));
    ++row;
    // Must come before the next two lines, which use the picker and its label without a null
    // check. Unlike their neighbours, these two are not passed to place, so only their frames are
    // set here.
    e.ensurePresetHostPicker();
    e.presetHostPickerLabel->setFrame(onRow(7, connectionRow(row), 151, 17));
    e.presetHostPicker->setFrame(onRow(164, connectionRow(row), R - 164, 25));
    ++row;
    caption(page, QMSInterfaceString("SSH Server:", Editor::kInterfaceTable), 20, connectionRow(row), 140);
    // The server, local and remote rows share these columns: the field ends at 438, the port
    // caption takes 446 to 482, and the port field runs from 486 to R.
    e.sshServerField = field(e, page, onRow(164, connectionRow(row), 274));
    caption(page, QMSInterfaceString("Port:", Editor::kInterfaceTable), 446, connectionRow(row), 36);
    e.sshPortField = field(e, page, onRow(486, connectionRow(row), R - 486));
    ++row;
    caption(page, QMSInterfaceString("Username:", Editor::kInterfaceTable), 20, connectionRow(row), 140);
    e.sshUsernameField = field(e, page, onRow(164, connectionRow(row), 134));
    caption(page, QMSInterfaceString("Password:", Editor::kInterfaceTable), 302, connectionRow(row), 74);
    e.sshPasswordField = secureField(e, page, onRow(380, connectionRow(row), R - 380));
    ++row;
    std::string localCaption = QMSInterfaceString("Local Address:", Editor::kInterfaceTable);
    // A remote forward listens on the server's side and connects to a host reached from this one,
    // so the words "host" and "address" change places in the two captions. The members behind the
    // fields stay the same for both directions.
    if constexpr (isRemote) localCaption = QMSInterfaceString("Local Host:", Editor::kInterfaceTable);
    caption(page, localCaption, 20, connectionRow(row), 140);
    e.localAddressField = field(e, page, onRow(164, connectionRow(row), 274));
    caption(page, QMSInterfaceString("Port:", Editor::kInterfaceTable), 446, connectionRow(row), 36);
    e.localPortField = field(e, page, onRow(486, connectionRow(row), R - 486));
    ++row;
    // A proxy has no fixed destination, so it gets no remote row and its two remote fields are not
    // created here. The device row then lands on row 5 (centre 212) for a proxy and on row 6
    // (centre 180) for a forward.
    if constexpr (!isProxy) {
        std::string remoteCaption = QMSInterfaceString("Remote Host:", Editor::kInterfaceTable);
        if constexpr (isRemote) remoteCaption = QMSInterfaceString("Remote Address:", Editor::kInterfaceTable);
        caption(page, remoteCaption, 20, connectionRow(row), 140);
        e.remoteHostField = field(e, page, onRow(164, connectionRow(row), 274));
        caption(page, QMSInterfaceString("Port:", Editor::kInterfaceTable), 446, connectionRow(row), 36);
        e.remoteHostPortField = field(e, page, onRow(486, connectionRow(row), R - 486));
        ++row;
    }
    caption(page, QMSInterfaceString("Bind to Device:", Editor::kInterfaceTable), 20, connectionRow(row), 140);
    e.bindToDevice = place(page, PopUpButton::make(), onRow(164, connectionRow(row), 195, 26));
    // No method is given, so despite its name this action only stores the chosen device.
    e.bindToDevice->setAction(storeValueAction(e, "bindToDeviceChanged:"));
    // A plain command with no value to store, so it doesn't go through storeValueAction. No member
    // keeps the button; the page does.
    auto rescan = place(page, Button::withTitle(QMSInterfaceString("Rescan", Editor::kInterfaceTable),
                                                e.actionFor("rescan_devices:", &QMSConnectionWindowController::rescanDevices)),
                        onRow(366, connectionRow(row), 90, 28));
    rescan->setBezelStyle(BezelStyle::Rounded);
    ++row;
    if constexpr (isProxy) {
        // Takes row 6, the place the device row has in a forward, so the lowest row is centred on
        // 180 for all three kinds.
        editor.autoConfigProxy = place(page, checkBox(e, QMSInterfaceString("Configure system proxy automatically", Editor::kInterfaceTable)),
                                       onRow(164, connectionRow(row), 300, 18));
        editor.autoConfigHelp = place(page, QMSPopoverButton::make(), onRow(470, connectionRow(row), 21, 21));
        editor.autoConfigHelp->setBezelStyle(BezelStyle::HelpButton);
        // The help bezel draws its own question mark, so any title would be drawn as well.
        editor.autoConfigHelp->setTitle("");
        // The pointer has the concrete type because the handler calls clickHelpButton on the proxy
        // editor itself. The word template is required since Editor is a template parameter.
        std::weak_ptr<Editor> weakEditor = editor.template sharedAs<Editor>();
        editor.autoConfigHelp->setAction(Action("clickHelpButton:", [weakEditor](Object *sender) {
            if (auto self = weakEditor.lock()) self->clickHelpButton(sender);
        }));
    }

    // --- Page 2: options.
    page = makePage(e.tabView, "2", QMSInterfaceString("Options", Editor::kInterfaceTable));
    topLabel(page, QMSInterfaceString("Options", Editor::kInterfaceTable));
    e.useCustomIDBox = place(page, checkBox(e, QMSInterfaceString("Use identity file:", Editor::kInterfaceTable), "toggleUseCustomID:",
                                            &QMSConnectionWindowController::toggleUseCustomID),
                             onRow(27, 308, 142, 18));
    e.sshIdentityField = field(e, page, onRow(177, 308, R - 269));
    e.selectIDButton = chooseButton(e, page, QMSInterfaceString("Choose...", Editor::kInterfaceTable), "selectCustomID:",
                                    &QMSConnectionWindowController::selectCustomID, 308);
    e.compressDataBox = place(page, checkBox(e, QMSInterfaceString("Compress data", Editor::kInterfaceTable), "compressDataChanged:",
                                             &QMSConnectionWindowController::compressDataChanged),
                              onRow(27, 280, 300, 18));
    e.startOnLaunchBox = place(page, checkBox(e, QMSInterfaceString("Connect when Tallowgate starts", Editor::kInterfaceTable)),
                               onRow(27, 252, 300, 18));
    e.useCustomSSHOptionsBox = place(page, checkBox(e, QMSInterfaceString("Custom SSH options:", Editor::kInterfaceTable),
                                                    "toggleUseCustomSSHOptions:", &QMSConnectionWindowController::toggleUseCustomSSHOptions),
                                     onRow(27, 224, 300, 18));
    // This frame gives the bottom edge, not a row centre. The box spans y 135 to 203, between the
    // check box above, which ends at 215, and the one below, whose top is at 125.
    auto optionsScroll = place(page, TextView::scrollableTextView(), Rect{44, 135, W - 61, 68});
    optionsScroll->setBorderType(BorderType::LineBorder);
    // The text view is the scroll view's document, and the page owns the scroll view. The cast
    // gives null for any other kind of document, hence the tests before the member is used.
    e.customSSHOptions = std::dynamic_pointer_cast<TextView>(optionsScroll->documentView());
    if (e.customSSHOptions)
        e.customSSHOptions->setDelegate(std::weak_ptr<TextViewDelegate>(e.sharedAs<QMSConnectionWindowController>()));
    e.includeInMenuBox = place(page, checkBox(e, QMSInterfaceString("Show in the status menu", Editor::kInterfaceTable)),
                               onRow(27, 116, 300, 18));
    e.autoReconnectBox = place(page, checkBox(e, QMSInterfaceString("Reconnect automatically after", Editor::kInterfaceTable),
                                              "toggleReconnect:", &QMSConnectionWindowController::toggleReconnect),
                               onRow(27, 88, 250, 18));
    e.autoReconnectTime = numberField(e, page, 285, 88);
    // The field has to exist first, because the stepper keeps a weak pointer to it and writes its
    // numbers there.
    e.autoReconnectStepper = stepper(e, page, e.autoReconnectTime, 345, 88);
    label(page, QMSInterfaceString("seconds", Editor::kInterfaceTable), 365, 88, 80);
    if constexpr (isLocal) {
        // Only a local forward has this row; in the other kinds the space at centre 60 stays
        // empty. The name field starts at x 285, in line with the reconnect field above.
        editor.toggleEnableBonjour = place(page, checkBox(e, QMSInterfaceString("Advertise with Bonjour as:", Editor::kInterfaceTable)),
                                           onRow(27, 60, 250, 18));
        editor.bonjourServiceField = editable(e, page, TextField::make(), onRow(285, 60, 160));
    }

    // --- Page 3: advanced.
    page = makePage(e.tabView, "3", QMSInterfaceString("Advanced", Editor::kInterfaceTable));
    topLabel(page, QMSInterfaceString("Advanced", Editor::kInterfaceTable));
    label(page, QMSInterfaceString("Keep-alive interval:", Editor::kInterfaceTable), 27, 308, 180);
    e.sshServerAliveInterval = numberField(e, page, 215, 308);
    e.aliveIntervalStepper = stepper(e, page, e.sshServerAliveInterval, 275, 308);
    label(page, QMSInterfaceString("seconds", Editor::kInterfaceTable), 295, 308, 80);
    label(page, QMSInterfaceString("Keep-alive count:", Editor::kInterfaceTable), 27, 276, 180);
    e.sshServerAliveCountMax = numberField(e, page, 215, 276);
    // This stepper has the same range as the ones for seconds, although it sets a count.
    e.aliveCountStepper = stepper(e, page, e.sshServerAliveCountMax, 275, 276);
    e.useScriptBox = place(page, checkBox(e, QMSInterfaceString("Server from script:", Editor::kInterfaceTable), "toggleUseScript:",
                                          &QMSConnectionWindowController::toggleUseScript),
                           onRow(27, 244, 185, 18));
    // Ends at R - 95, which leaves 5 points before the button that starts at R - 90.
    e.scriptField = field(e, page, onRow(220, 244, R - 315));
    e.selectScriptButton = chooseButton(e, page, QMSInterfaceString("Choose...", Editor::kInterfaceTable), "selectHostnameScript:",
                                        &QMSConnectionWindowController::selectHostnameScript, 244);
    e.useHTTPProxyBox = place(page, checkBox(e, QMSInterfaceString("HTTP proxy:", Editor::kInterfaceTable), "toggleUseHTTPProxy:",
                                             &QMSConnectionWindowController::toggleUseHTTPProxy),
                              onRow(27, 212, 185, 18));
    // Address, colon and port share the space up to R: the address ends at R - 84, the colon takes
    // R - 78 to R - 65, and the port fills the last 61 points.
    e.httpProxyAddressField = field(e, page, onRow(220, 212, R - 304));
    e.httpProxyPortSeparatorLabel = label(page, ":", R - 78, 212, 13);
    e.httpProxyPortField = field(e, page, onRow(R - 61, 212, 61));
    e.useHTTPPasswordBox = place(page, checkBox(e, QMSInterfaceString("Proxy requires a password", Editor::kInterfaceTable),
                                                "toggleUseHTTPPassword:", &QMSConnectionWindowController::toggleUseHTTPPassword),
                                 onRow(47, 180, 300, 18));
    // The credentials are indented to x 47, in line with the password check box they belong to.
    // Their labels are kept in members, unlike the captions on the first page.
    e.httpProxyUsernameLabel = label(page, QMSInterfaceString("Username:", Editor::kInterfaceTable), 47, 148, 108);
    e.httpProxyUsernameField = editable(e, page, TextField::make(), onRow(161, 148, 134));
    e.httpProxyPasswordLabel = label(page, QMSInterfaceString("Password:", Editor::kInterfaceTable), 305, 148, 77);
    e.httpProxyPasswordField = secureField(e, page, onRow(388, 148, R - 388));

    // Names for screen readers where the caption beside a field is shared or missing (three
    // "Port:" captions, a check box or a ":" before the field).
    e.sshPortField->setAccessibilityLabel(QMSLocalizedString("SSH server port"));
    e.localPortField->setAccessibilityLabel(QMSLocalizedString("Local port"));
    // Null for a proxy, whose first page has no remote row.
    if (e.remoteHostField) e.remoteHostField->setAccessibilityLabel(QMSLocalizedString("Remote host"));
    if (e.remoteHostPortField) e.remoteHostPortField->setAccessibilityLabel(QMSLocalizedString("Remote port"));
    e.sshIdentityField->setAccessibilityLabel(QMSLocalizedString("Identity file"));
    if (e.customSSHOptions) e.customSSHOptions->setAccessibilityLabel(QMSLocalizedString("Custom SSH options"));
    e.autoReconnectTime->setAccessibilityLabel(QMSLocalizedString("Seconds before reconnecting"));
    // The stepper has the same label as its field because both set the same number.
    e.autoReconnectStepper->setAccessibilityLabel(QMSLocalizedString("Seconds before reconnecting"));
    if constexpr (isLocal) editor.bonjourServiceField->setAccessibilityLabel(QMSLocalizedString("Bonjour name"));
    e.scriptField->setAccessibilityLabel(QMSLocalizedString("Server script"));
    e.httpProxyAddressField->setAccessibilityLabel(QMSLocalizedString("HTTP proxy host"));
    e.httpProxyPortField->setAccessibilityLabel(QMSLocalizedString("HTTP proxy port"));
    // The HTTP proxy's credentials share their captions with the SSH login's.
    e.httpProxyUsernameField->setAccessibilityLabel(QMSLocalizedString("HTTP proxy username"));
    e.httpProxyPasswordField->setAccessibilityLabel(QMSLocalizedString("HTTP proxy password"));

    e.tabView->selectTabViewItemAt(0);

    // --- Footer: Save (only while editing), Cancel, Add.
    e.saveButton = place(content, Button::withTitle(QMSLocalizedString("Save"), e.actionFor("saveConnection:", &QMSConnectionWindowController::saveConnection)),
                         Rect{QMSEditorWindowWidth - 16 - 76 * 3 - 24, 12, 76, 32});
    // Starts hidden, so a new window offers Cancel and Add. Its place stays reserved: the three
    // buttons are 76 wide with gaps of 12, and Save ends 12 points before Cancel.
    e.saveButton->setHidden(true);
    e.cancelButton = place(content, Button::withTitle(QMSInterfaceString("Cancel", Editor::kInterfaceTable),
                                                      e.actionFor("cancelWindow:", &QMSConnectionWindowController::cancelWindow)),
                           Rect{QMSEditorWindowWidth - 16 - 76 * 2 - 12, 12, 76, 32});
    // Escape presses Cancel, and Return, set below, presses Add.
    e.cancelButton->setKeyEquivalent("\x1b");
    e.addButton = place(content, Button::withTitle(QMSLocalizedString("Add"), e.actionFor("addConnection:", &QMSConnectionWindowController::addConnection)),
                        Rect{QMSEditorWindowWidth - 16 - 76, 12, 76, 32});
    e.addButton->setKeyEquivalent("\r");
    // Replaces the mask that place set. With a flexible left margin, the buttons keep their
    // distance from the right and bottom edges instead of from the top.
    for (auto &b : {e.saveButton, e.cancelButton, e.addButton}) b->setAutoresizingMask(Autoresizing::MinXMargin);

    // Until this call only the local pointer owns the window. Handing it over last means the
    // controller receives it with its pages and footer complete.
    e.setWindow(window);
}

// The template's body is in this source file, so other sources can link only against the kinds
// instantiated here. A new editor class needs its own line, or its call won't link.
template void QMSBuildConnectionEditorWindow<QMSLocalForwardWindowController>(QMSLocalForwardWindowController &);
template void QMSBuildConnectionEditorWindow<QMSRemoteForwardWindowController>(QMSRemoteForwardWindowController &);
template void QMSBuildConnectionEditorWindow<QMSProxyWindowController>(QMSProxyWindowController &);
