// The inline host editor: the form that creates and edits host presets inside the connections
// pane's detail area, with its checks, Save (stays open) and Add/Apply (closes) through the one
// store road, and the hand-over of a host test result made on the same values.

#include <cmath>

#include "connections/QMSConnectionViewController.h"
#include "connections/QMSHostEditorViews.h"
#include "editing/QMSConnectionEditors.h"
#include "editing/QMSHostTestSettings.h"
#include "editing/QMSJumpHostViews.h"
#include "editing/QMSTypeEditorSupport.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/GridView.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Text.h"
#include "shell/QMSThinScroller.h"
#include "shell/QMSToast.h"
#include "tunnel/QMSLibSSH2Transport.h"

using namespace appkit;
using foundation::Dictionary;
using foundation::Value;

namespace {

// The example shown in the empty address field.
constexpr const char *kExampleServer = "server.example.com";

// The label text goes to accessibility alone, because the visible caption is a separate view in
// the grid's first column.
std::shared_ptr<TextField> formField(const std::string &value, const std::string &placeholder, const std::string &label) {
    auto field = TextField::make();
    field->setControlSize(ControlSize::Regular);
    field->setStringValue(value);
    field->setPlaceholderString(placeholder);
    field->setAccessibilityLabel(label);
    return field;
}

// A missing key gives an empty string. A value that isn't a string is turned into text first, so a
// port stored as the number 22 comes out as "22" and can be compared and checked like typed input.
std::string trimmedString(const Dictionary &values, std::string_view key) {
    const Value *value = values.find(key);
    if (!value) return {};
    return foundation::text::trim(value->isString() ? value->stringValue() : value->description());
}

}  // namespace

// Gives the text a form control shows for a key. Missing and null values both become an empty
// string, so the field falls back to its placeholder; a number is shown through its description.
// Nothing is trimmed here, so the user sees the stored text as it is.
std::string QMSHostValueText(const Dictionary &values, std::string_view key) {
    const Value *value = values.find(key);
    if (!value || value->isNull()) return {};
    return value->isString() ? value->stringValue() : value->description();
}

// Writes back each listed key, including those that were missing, which become empty strings.
// After the call the caller can read the listed keys as plain strings. A key left off the list
// keeps its spaces, which matters for passwords and notes.
void QMSTrimHostValues(Dictionary &values, std::initializer_list<std::string_view> keys) {
    for (auto key : keys) values.set(key, trimmedString(values, key));
}

// Wraps a member function as a control action. The closure holds a weak reference, so a button
// never keeps this object alive, and a click that arrives after it is gone does nothing. Because
// of shared_from_this, the object must already be owned by a shared_ptr when this is called.
Action QMSConnectionEditors::hostEditorAction(const char *name, void (QMSConnectionEditors::*method)(Object *)) {
    std::weak_ptr<QMSConnectionEditors> weakSelf = shared_from_this();
    return Action(name, [weakSelf, method](Object *sender) {
        if (auto self = weakSelf.lock()) (self.get()->*method)(sender);
    });
}

// Returns the direct children of the host container, or an empty list when the pane has no root or
// the root has no such container.
std::vector<QMSConnection::Pointer> QMSConnectionEditors::hostProfilesOfPane(const QMSConnectionViewController &pane) {
    auto root = pane.rootContents();
    auto container = root ? root->getContainerForConnectionType(ConnectionTypeHost) : nullptr;
    if (!container) return {};
    return container->children();
}

// --- Opening

void QMSConnectionEditors::stopHostTest() {
    auto p = pane();
    if (!p) return;
    // The generation moves on before the transport is stopped, so a number taken by an earlier run
    // no longer matches by the time that run ends. It is raised even when no test is running.
    ++p->hostTestGeneration;
    if (p->hostTestTransport) p->hostTestTransport->stopAndWait(false);
    p->hostTestTransport.reset();
    p->hostTestSource.reset();
}

// Builds the form from one of three sources, records its controls in the pane, then replaces the
// detail pane's content. It does nothing while another detail editor is active, so callers have to
// end that one first. A draft reopens the form with unsaved input, and the error, if given, is
// shown below the grid from the start.
void QMSConnectionEditors::presentHostEditorForHost(const QMSConnection::Pointer &host, const std::optional<Dictionary> &draft,
                                                    const std::optional<std::string> &error) {
    auto p = pane();
    if (!p || isDetailEditorActive() || !p->detailContainer) return;
    if (p->hostTestTransport) stopHostTest();

    p->setGroupMode(false);
    // The casts give the list one element type, since the buttons are not all declared alike.
    // These buttons stay off while the form is open; endHostEditor turns the group button on again
    // and lets the pane work out the console buttons.
    for (auto button : {std::shared_ptr<Control>(p->groupButton), std::shared_ptr<Control>(p->consoleButton),
                        std::shared_ptr<Control>(p->rightConsoleButton)})
        if (button) button->setEnabled(false);
    if (p->rightConsoleButton) p->rightConsoleButton->setContentTintColor(Color::disabledControlTextColor());

    Dictionary values;
    bool isNew;
    // A draft wins over the stored record for the values, but the host still decides whether this
    // is an edit. A draft with a host opens as "Edit Host" with the draft's text; a draft without
    // one opens as "New Host".
    if (draft) {
        values = *draft;
        isNew = !host;
    } else if (host) {
        values = host->connectionConfig();
        isNew = false;
    } else {
        values = QMSConnection::defaultConfigForType(ConnectionTypeHost);
        isNew = true;
    }
    // Asks the host itself when the dictionary carries no password key. The test is for the key
    // and not for an empty value, so a draft in which the user emptied the password is not filled
    // again.
    if (host && !values.contains("sshPassword")) values.set("sshPassword", host->configForKey("sshPassword").stringValue());

    // The fields.
    auto nameField = formField(QMSHostValueText(values, "name"), QMSLocalizedString("Display name"), QMSLocalizedString("Name:"));
    auto addressField = formField(QMSHostValueText(values, "sshServer"), kExampleServer, QMSLocalizedString("IP / Domain:"));
    auto portField = formField(QMSHostValueText(values, "sshPort"), "22", QMSLocalizedString("Port:"));
    auto userField = formField(QMSHostValueText(values, "sshUsername"), QMSLocalizedString("Username"), QMSLocalizedString("User:"));
    auto passwordField = SecureTextField::make();
    passwordField->setStringValue(QMSHostValueText(values, "sshPassword"));
    passwordField->setPlaceholderString(QMSLocalizedString("Password"));
    passwordField->setAccessibilityLabel(QMSLocalizedString("Password:"));
    passwordField->setUsesSingleLineMode(true);
    passwordField->setAutomaticTextCompletionEnabled(false);
    passwordField->setContentType("oneTimeCode");
    auto identityField = formField(QMSHostValueText(values, "sshIdentityFile"), QMSLocalizedString("Use SSH identity file"),
                                   QMSLocalizedString("Identity file"));
    // The path can be selected and copied but not typed; it changes through the file sheet.
    // Cutting in the middle keeps both the start of the path and the file name visible.
    identityField->setEditable(false);
    identityField->setSelectable(true);
    identityField->setLineBreakMode(LineBreakMode::ByTruncatingMiddle);
    auto chooseButton = Button::withTitle(QMSLocalizedString("Choose..."),
                                          hostEditorAction("chooseHostIdentityFile:", &QMSConnectionEditors::chooseHostIdentityFile));
    chooseButton->setBezelStyle(BezelStyle::Rounded);
    chooseButton->setContentHuggingPriority(LayoutPriority::Required, LayoutOrientation::Horizontal);
    // Sets the same enabled states that toggleHostIdentity sets later, as building the check box
    // does not run its action.
    const bool useIdentity = values.boolean("useCustomIdentity");
    auto identityCheckbox =
        Button::checkbox(QMSLocalizedString("Private key"), hostEditorAction("toggleHostIdentity:", &QMSConnectionEditors::toggleHostIdentity));
    identityCheckbox->setState(useIdentity ? ControlStateValue::On : ControlStateValue::Off);
    identityCheckbox->setAccessibilityLabel(QMSLocalizedString("Use ssh identity file"));
    identityField->setEnabled(useIdentity);
    chooseButton->setEnabled(useIdentity);
    auto compressCheckbox = Button::checkbox(QMSLocalizedString("Compress data"));
    compressCheckbox->setState(values.boolean("compressData") ? ControlStateValue::On : ControlStateValue::Off);

    auto trustLabel = TextField::labelWithString("");
    trustLabel->setFont(Font::systemFont(12));
    trustLabel->setTextColor(Color::secondaryLabelColor());
    trustLabel->setSelectable(true);
    trustLabel->setLineBreakMode(LineBreakMode::ByTruncatingMiddle);
    // A fingerprint is long. With low resistance the label shrinks and truncates instead of
    // pushing the reset button out of the row; refreshHostTrustLine puts the full text in the
    // tooltip.
    trustLabel->setContentCompressionResistancePriority(LayoutPriority::DefaultLow, LayoutOrientation::Horizontal);
    auto resetButton = Button::withTitle(QMSLocalizedString("Reset Trust..."), hostEditorAction("resetHostTrust:", &QMSConnectionEditors::resetHostTrust));
    resetButton->setBezelStyle(BezelStyle::Rounded);

    auto notesScroll = TextView::scrollableTextView({0, 0, 300, 96});
    auto notesView = std::dynamic_pointer_cast<TextView>(notesScroll->documentView());
    // Notes are stored as a plain string, so formatting and images are kept out of the view; they
    // would be lost on saving.
    notesView->setRichText(false);
    notesView->setFont(Font::systemFont(Font::systemFontSize()));
    notesView->setAllowsUndo(true);
    notesView->setImportsGraphics(false);
    notesView->setTextContainerInset({5, 5});
    notesView->setString(QMSHostValueText(values, "notes"));
    notesScroll->setBorderType(BorderType::BezelBorder);
    notesScroll->setVerticalScroller(std::make_shared<QMSThinScroller>());
    notesScroll->setAutohidesScrollers(true);
    notesScroll->setTranslatesAutoresizingMaskIntoConstraints(false);
    notesScroll->heightAnchor().constraintEqualToConstant(96)->setActive(true);

    auto title = TextField::labelWithString(QMSLocalizedString(isNew ? "New Host" : "Edit Host"));
    title->setIdentifier("hostEditorTitle");
    title->setAccessibilityRole("AXHeading");
    title->setFont(Font::systemFont(17, FontWeight::Semibold));
    auto subtitle = TextField::wrappingLabelWithString(QMSLocalizedString(
        "Save reusable SSH server details for quick form filling. Password is optional; connections can use an identity file."));
    subtitle->setFont(Font::systemFont(12));
    subtitle->setTextColor(Color::secondaryLabelColor());
    auto errorLabel = TextField::wrappingLabelWithString(error.value_or(""));
    errorLabel->setFont(Font::systemFont(12));
    errorLabel->setTextColor(Color::systemRedColor());
    // The label stays in the layout even while hidden, because the document's bottom edge hangs on
    // it and showHostEditorError fills it later.
    errorLabel->setHidden(!error || error->empty());

    // The grid.
    auto identityRow = StackView::make({identityField, chooseButton});
    identityRow->setSpacing(8);
    auto trustRow = StackView::make({trustLabel, resetButton});
    trustRow->setSpacing(8);
    auto notesLabel = TextField::labelWithString(QMSLocalizedString("Notes:"));
    std::vector<std::vector<std::shared_ptr<View>>> rows = {
        {QMSHostEditorFieldLabelView::initWithTitle(QMSLocalizedString("Name:"), *nameField), nameField},
        {QMSHostEditorFieldLabelView::initWithTitle(QMSLocalizedString("IP / Domain:"), *addressField), addressField},
        {QMSHostEditorFieldLabelView::initWithTitle(QMSLocalizedString("Port:"), *portField), portField},
        {QMSHostEditorFieldLabelView::initWithTitle(QMSLocalizedString("User:"), *userField), userField},
        {QMSHostEditorFieldLabelView::initWithTitle(QMSLocalizedString("Password:"), *passwordField), passwordField},
        {identityCheckbox, identityRow},
    };
    // The jump-host chain: the Jump Hosts page of an editor without a window, over these values.
    auto window = paneWindow();
    // The jump page works on its own controller's config, which starts from these values. Changes
    // made there do not reach this dictionary; currentHostEditorValues reads them back from the
    // controller, so the pane has to hold on to it below.
    auto jumpEditor = QMSConnectionWindowController::make<QMSJumpHostsPageController>();
    jumpEditor->connectionController = p;
    auto jumpPage = jumpEditor->jumpHostsEditorViewForConfiguration(values, window);
    // Taken before the jump row is added, so it is that row's index: six rows are already there,
    // which makes it 6. Rows added above this point move it along by themselves.
    const int jumpRow = int(rows.size());
    rows.push_back({TextField::labelWithString(QMSLocalizedString("Jump Hosts")), jumpPage});
    rows.push_back({nullptr, compressCheckbox});
    rows.push_back({QMSHostEditorFieldLabelView::initWithTitle(QMSLocalizedString("Host key:"), *resetButton), trustRow});
    rows.push_back({notesLabel, notesScroll});
    auto grid = GridView::withRows(rows);
    grid->setIdentifier("hostEditorGrid");
    grid->setRowSpacing(8);
    grid->setColumnSpacing(12);
    grid->setXPlacement(GridCellPlacement::Fill);
    // Measures the translated captions to size the first column. If the widest caption is 71.2
    // points it rounds up to 72, plus 8 makes 80; a check box of 94.5 points rounds up to 95 and
    // wins, so the column becomes 95. A caption added to the grid belongs in this list too.
    double labelWidth = 0;
    for (const char *text : {"Name:", "IP / Domain:", "Port:", "User:", "Password:", "Jump Hosts", "Host key:", "Notes:"}) {
        auto probe = TextField::labelWithString(QMSLocalizedString(text));
        labelWidth = std::max(labelWidth, std::ceil(probe->fittingSize().width));
    }
    // The "Private key" check box shares the column and must not be cut.
    grid->setColumnWidth(0, std::max(labelWidth + 8, std::ceil(identityCheckbox->fittingSize().width)));
    grid->setColumnXPlacement(0, GridCellPlacement::Trailing);
    grid->setRowYPlacement(jumpRow, GridCellPlacement::Fill);
    // The notes row is last, index 9 of ten rows, and is pinned to the top so that its caption
    // lines up with the first line of the tall text view. Adding a row after the notes would move
    // this setting to the wrong row.
    grid->setRowYPlacement(grid->numberOfRows() - 1, GridCellPlacement::Top);
    nameField->widthAnchor().constraintGreaterThanOrEqualToConstant(240)->setActive(true);

    // The page and its footer.
    auto document = std::make_shared<QMSHostEditorDocumentView>();
    document->setIdentifier("hostEditorDocument");
    for (auto &v : std::vector<std::shared_ptr<View>>{title, subtitle, grid, errorLabel}) {
        v->setTranslatesAutoresizingMaskIntoConstraints(false);
        document->addSubview(v);
    }
    auto scroll = ScrollView::make();
    scroll->setIdentifier("hostEditorScrollView");
    scroll->setBackgroundColor(Color::controlBackgroundColor());
    scroll->setBorderType(BorderType::NoBorder);
    scroll->setVerticalScroller(std::make_shared<QMSThinScroller>());
    scroll->setHasVerticalScroller(true);
    scroll->setHasHorizontalScroller(false);
    scroll->setAutohidesScrollers(true);
    scroll->setDocumentView(document);
    scroll->setTranslatesAutoresizingMaskIntoConstraints(false);
    document->setTranslatesAutoresizingMaskIntoConstraints(false);

    auto footer = std::make_shared<VisualEffectView>();
    footer->setIdentifier("hostEditorFooter");
    footer->setMaterial(VisualEffectMaterial::HeaderView);
    footer->setBlendingMode(VisualEffectBlendingMode::WithinWindow);
    footer->setState(VisualEffectState::Active);
    footer->setTranslatesAutoresizingMaskIntoConstraints(false);
    auto footerLine = std::make_shared<Box>();
    footerLine->setBoxType(BoxType::Separator);
    auto testButton =
        Button::withTitle(QMSLocalizedString("Test Connection"), hostEditorAction("testHostConnection:", &QMSConnectionEditors::testHostConnection));
    testButton->setBezelStyle(BezelStyle::Rounded);
    auto progress = ProgressIndicator::make({0, 0, 16, 16});
    progress->setStyle(ProgressIndicatorStyle::Spinning);
    progress->setControlSize(ControlSize::Small);
    // The spinner is invisible unless it runs, so stopping it is enough to remove it from view.
    progress->setDisplayedWhenStopped(false);
    auto cancel = Button::withTitle(QMSLocalizedString("Cancel"), hostEditorAction("cancelHostEditor:", &QMSConnectionEditors::cancelHostEditor));
    // Escape triggers Cancel, and Return triggers the Add/Apply button below, which closes the
    // form. Save has no key of its own.
    cancel->setKeyEquivalent("\x1b");
    auto save = Button::withTitle(QMSLocalizedString("Save"), hostEditorAction("saveHostEditorInPlace:", &QMSConnectionEditors::saveHostEditorInPlace));
    auto submit = Button::withTitle(QMSLocalizedString(isNew ? "Add" : "Apply"),
                                    hostEditorAction("saveHostEditor:", &QMSConnectionEditors::saveHostEditor));
    submit->setKeyEquivalent("\r");
    for (auto &b : {cancel, save, submit}) {
        b->setBezelStyle(BezelStyle::Rounded);
        b->setTranslatesAutoresizingMaskIntoConstraints(false);
        // A common width at least; a longer title (a translation) widens its button instead of being cut off.
        b->setContentCompressionResistancePriority(LayoutPriority::Required, LayoutOrientation::Horizontal);
        b->widthAnchor().constraintGreaterThanOrEqualToConstant(64)->setActive(true);
    }
    // Saving in place needs a stored record to replace, so a new host gets just Cancel and Add.
    // Hidden buttons still take part in the constraints, and Cancel therefore keeps its place to
    // the left of the empty Save slot.
    testButton->setHidden(isNew);
    save->setHidden(isNew);
    for (auto &v : std::vector<std::shared_ptr<View>>{footerLine, testButton, progress, cancel, save, submit}) {
        v->setTranslatesAutoresizingMaskIntoConstraints(false);
        footer->addSubview(v);
    }

    // State, then the detail pane.
    p->hostEditorActive = true;
    p->editingHost = host;
    p->hostNameField = nameField;
    p->hostAddressField = addressField;
    p->hostPortField = portField;
    p->hostUserField = userField;
    p->hostPasswordField = passwordField;
    p->hostIdentityField = identityField;
    p->hostUseIdentityCheckbox = identityCheckbox;
    p->hostCompressDataCheckbox = compressCheckbox;
    p->hostTrustStatusLabel = trustLabel;
    p->hostTrustResetButton = resetButton;
    p->hostNotesView = notesView;
    p->hostEditorErrorLabel = errorLabel;
    p->hostTestButton = testButton;
    p->hostTestProgress = progress;
    // Unlike the controls, this is an owning reference: the controller holds the jump settings
    // being edited and has to live as long as the form. endHostEditor releases it.
    p->hostJumpHostEditorController = jumpEditor;
    // A new host has no record to look up, so it shows as not trusted and the reset button is off.
    refreshHostTrustLine(isNew ? nullptr : host);
    if (p->addButton) p->addButton->setEnabled(false);
    p->detailEditorDidChange();

    // Keyboard order.
    std::vector<std::shared_ptr<View>> order = {nameField, addressField, portField, userField, passwordField, chooseButton,
                                                resetButton, notesView, submit};
    // Links each view to the one after it; nine views give eight links. The bound is written as i
    // + 1 so that the last view is never used as a start.
    for (size_t i = 0; i + 1 < order.size(); ++i) order[i]->setNextKeyView(order[i + 1]);

    auto &detail = *p->detailContainer;
    // The old content goes first, then the new views are added, and the constraints come last:
    // AppKit refuses to activate a constraint between views that have no common ancestor.
    p->clearDetailContainer();
    p->addDetailSeparator();
    detail.addSubview(scroll);
    detail.addSubview(footer);
    // The footer has a fixed height and the scroll view takes what is left above it. The document
    // is as wide as the clip view, so it scrolls vertically only, and its height follows from the
    // chain title, subtitle, grid, error label plus 24 points.
    LayoutConstraint::activate({
        scroll->topAnchor().constraintEqualTo(detail.topAnchor()),
        scroll->leadingAnchor().constraintEqualTo(detail.leadingAnchor()),
        scroll->trailingAnchor().constraintEqualTo(detail.trailingAnchor()),
        scroll->bottomAnchor().constraintEqualTo(footer->topAnchor()),
        footer->leadingAnchor().constraintEqualTo(detail.leadingAnchor()),
        footer->trailingAnchor().constraintEqualTo(detail.trailingAnchor()),
        footer->bottomAnchor().constraintEqualTo(detail.bottomAnchor()),
        footer->heightAnchor().constraintEqualToConstant(54),
        footerLine->topAnchor().constraintEqualTo(footer->topAnchor()),
        footerLine->leadingAnchor().constraintEqualTo(footer->leadingAnchor()),
        footerLine->trailingAnchor().constraintEqualTo(footer->trailingAnchor()),
        footerLine->heightAnchor().constraintEqualToConstant(1),
        testButton->leadingAnchor().constraintEqualTo(footer->leadingAnchor(), 16),
        testButton->centerYAnchor().constraintEqualTo(footer->centerYAnchor()),
        progress->leadingAnchor().constraintEqualTo(testButton->trailingAnchor(), 8),
        progress->centerYAnchor().constraintEqualTo(footer->centerYAnchor()),
        progress->widthAnchor().constraintEqualToConstant(16),
        progress->heightAnchor().constraintEqualToConstant(16),
        submit->trailingAnchor().constraintEqualTo(footer->trailingAnchor(), -16),
        submit->centerYAnchor().constraintEqualTo(footer->centerYAnchor()),
        save->trailingAnchor().constraintEqualTo(submit->leadingAnchor(), -12),
        save->centerYAnchor().constraintEqualTo(footer->centerYAnchor()),
        cancel->trailingAnchor().constraintEqualTo(save->leadingAnchor(), -12),
        cancel->centerYAnchor().constraintEqualTo(footer->centerYAnchor()),
        document->leadingAnchor().constraintEqualTo(scroll->contentView()->leadingAnchor()),
        document->topAnchor().constraintEqualTo(scroll->contentView()->topAnchor()),
        document->widthAnchor().constraintEqualTo(scroll->contentView()->widthAnchor()),
        title->topAnchor().constraintEqualTo(document->topAnchor(), 24),
        title->leadingAnchor().constraintEqualTo(document->leadingAnchor(), 28),
        title->trailingAnchor().constraintLessThanOrEqualTo(document->trailingAnchor(), -28),
        subtitle->topAnchor().constraintEqualTo(title->bottomAnchor(), 6),
        subtitle->leadingAnchor().constraintEqualTo(title->leadingAnchor()),
        subtitle->trailingAnchor().constraintEqualTo(document->trailingAnchor(), -28),
        grid->topAnchor().constraintEqualTo(subtitle->bottomAnchor(), 24),
        grid->leadingAnchor().constraintEqualTo(title->leadingAnchor()),
        grid->trailingAnchor().constraintEqualTo(document->trailingAnchor(), -28),
        errorLabel->topAnchor().constraintEqualTo(grid->bottomAnchor(), 12),
        errorLabel->leadingAnchor().constraintEqualTo(title->leadingAnchor()),
        errorLabel->trailingAnchor().constraintEqualTo(document->trailingAnchor(), -28),
        document->bottomAnchor().constraintEqualTo(errorLabel->bottomAnchor(), 24),
    });

    // Records what the form showed when it opened. It is read back from the controls and not taken
    // from the dictionary, so both sides of a later comparison pass through the same conversions:
    // a port stored as the number 22 is "22" here as well. A draft gets no such record, since its
    // text is not what is stored.
    hostShownValues_.reset();
    if (!draft) hostShownValues_ = currentHostEditorValues();
    std::weak_ptr<TextField> weakName = nameField;
    std::weak_ptr<Window> weakWindow = window;
    // Focus moves on the next turn of the main queue, after the views are in place. The form may
    // be closed or replaced by then, hence the weak references and the check that the field is
    // still in the same window.
    foundation::DispatchQueue::main().async([weakName, weakWindow] {
        auto field = weakName.lock();
        auto w = weakWindow.lock();
        if (field && w && field->window() == w) w->makeFirstResponder(field);
    });
}

// Shows the stored host key's fingerprint. A null host, no fingerprint and an empty one all count
// as not trusted, and the reset button is enabled just when there is something to reset.
void QMSConnectionEditors::refreshHostTrustLine(const QMSConnection::Pointer &host) {
    auto p = pane();
    if (!p) return;
    auto label = p->hostTrustStatusLabel.lock();
    auto button = p->hostTrustResetButton.lock();
    std::optional<std::string> fingerprint;
    if (host) fingerprint = QMSLibSSH2Transport::trustedHostKeyFingerprintForHost(*host);
    const bool trusted = fingerprint && !fingerprint->empty();
    if (label) {
        label->setStringValue(trusted ? *fingerprint : QMSLocalizedString("Not trusted yet"));
        label->setToolTip(trusted ? *fingerprint : std::string());
    }
    if (button) button->setEnabled(trusted);
}

// --- Values

Dictionary QMSConnectionEditors::currentHostEditorValues() const {
    // Starts from the stored record, or the defaults for a new host, and lays the form over it, so
    // settings without a control here survive a save. Text comes back untrimmed;
    // submitHostEditorKeepingOpen trims its own copy.
    auto p = pane();
    if (!p) return {};
    Dictionary values;
    if (auto host = p->editingHost.lock())
        values = host->connectionConfig();
    else
        values = QMSConnection::defaultConfigForType(ConnectionTypeHost);
    // Four keys are taken from the jump page's config. The rest of that config dates from when the
    // form opened and is left alone. A key missing there keeps the value set above.
    if (auto jump = std::dynamic_pointer_cast<QMSConnectionWindowController>(p->hostJumpHostEditorController))
        for (const char *key : {"UUID", "jumpHostUUIDs", "jumpHostsEnabled", "jumpHostOverridesPreset"})
            if (const Value *value = jump->config.find(key)) values.set(key, *value);
    // A control that no longer exists reads as an empty string, and a missing check box below
    // reads as off. Call this while the form is still open, or the values come back blank.
    auto text = [](const auto &weak) {
        auto field = weak.lock();
        return field ? field->stringValue() : std::string();
    };
    values.set("name", text(p->hostNameField));
    values.set("sshServer", text(p->hostAddressField));
    values.set("sshPort", text(p->hostPortField));
    values.set("sshUsername", text(p->hostUserField));
    values.set("sshPassword", text(p->hostPasswordField));
    values.set("sshIdentityFile", text(p->hostIdentityField));
    auto notes = p->hostNotesView.lock();
    values.set("notes", notes ? notes->string() : std::string());
    // Check boxes are stored as the numbers 1 and 0; a mixed state counts as 0.
    auto on = [](const std::weak_ptr<Button> &weak) {
        auto box = weak.lock();
        return box && box->state() == ControlStateValue::On ? 1 : 0;
    };
    values.set("useCustomIdentity", on(p->hostUseIdentityCheckbox));
    values.set("compressData", on(p->hostCompressDataCheckbox));
    return values;
}

// --- Identity controls

void QMSConnectionEditors::toggleHostIdentity(Object *) {
    auto p = pane();
    if (!p) return;
    auto box = p->hostUseIdentityCheckbox.lock();
    auto field = p->hostIdentityField.lock();
    if (!box || !field) return;
    const bool on = box->state() == ControlStateValue::On;
    field->setEnabled(on);
    // The Choose button is not recorded in the pane, so it is found as the button that shares the
    // row with the path field. Another button placed in that row would be switched along with it.
    // The path itself stays in the field when the box is turned off.
    if (auto row = field->superview())
        for (auto &v : row->subviews())
            if (auto button = std::dynamic_pointer_cast<Button>(v)) button->setEnabled(on);
}

// Opens the file sheet at the current path. The form may close before the sheet answers, so the
// field is held weakly and a late answer is dropped. The chosen path goes into the field and is
// stored only on submission.
void QMSConnectionEditors::chooseHostIdentityFile(Object *) {
    auto p = pane();
    auto window = paneWindow();
    if (!p || !window) return;
    std::weak_ptr<TextField> weakField = p->hostIdentityField;
    auto field = p->hostIdentityField.lock();
    QMSBeginIdentityFileSheet(window, field ? field->stringValue() : std::string(), [weakField](const std::string &path) {
        if (auto field = weakField.lock()) field->setStringValue(path);
    });
}

// --- Submitting

void QMSConnectionEditors::resetHostTestControls() {
    auto p = pane();
    if (!p) return;
    // Puts the test button and spinner back to their idle look. It does not stop a test;
    // stopHostTest does that and is called first on submission.
    if (auto button = p->hostTestButton.lock()) {
        button->setTitle(QMSLocalizedString("Test Connection"));
        button->setEnabled(true);
    }
    if (auto progress = p->hostTestProgress.lock()) progress->stopAnimation();
}

// An empty message clears and hides the label without moving focus or showing a toast. Any other
// message appears in the form and as a toast, and focus moves to the given view if there is one.
void QMSConnectionEditors::showHostEditorError(const std::string &message, const std::shared_ptr<View> &focus) {
    auto p = pane();
    if (!p) return;
    if (auto label = p->hostEditorErrorLabel.lock()) {
        label->setStringValue(message);
        label->setHidden(message.empty());
    }
    if (message.empty()) return;
    auto window = paneWindow();
    if (focus && window) window->makeFirstResponder(focus);
    QMSToastShow(window, QMSToastKindError, message);
}

// Drops the tested values, the result and its time together, because submission uses them only
// when all three are present.
void QMSConnectionEditors::clearPendingHostTest() {
    auto p = pane();
    if (!p) return;
    p->pendingHostTestValues.reset();
    p->pendingHostTestResult.reset();
    p->pendingHostTestTime.reset();
}

// Shared by Save and Add/Apply. It reads and trims the form, checks it, decides which test result
// to keep, makes sure an edited record still exists, and then stores. A failed check returns
// before anything is stored, and the form stays open with its input.
void QMSConnectionEditors::submitHostEditorKeepingOpen(bool keepOpen) {
    auto p = pane();
    if (!p || !p->hostEditorActive) return;
    // A test still running is ended before the values are read. The result of a finished test is
    // kept, as it may be stored with these values further down.
    stopHostTest();
    resetHostTestControls();

    Dictionary values = currentHostEditorValues();
    // The password is left out on purpose of the trimming rule: spaces at its ends can be part of
    // it.
    QMSTrimHostValues(values, {"name", "sshServer", "sshPort", "sshUsername"});
    const std::string name = values.string("name"), server = values.string("sshServer");
    const std::string port = values.string("sshPort"), user = values.string("sshUsername");
    auto host = p->editingHost.lock();
    auto root = p->rootContents();

    std::optional<std::string> message;
    std::shared_ptr<View> focus;
    // When both are empty, focus goes to the name, the first field of the two.
    if (name.empty() || server.empty()) {
        message = QMSLocalizedString("Name, IP / domain, and user are required.");
        focus = name.empty() ? p->hostNameField.lock() : p->hostAddressField.lock();
    } else {
        message = hostSignInValidationErrorForValues(values, &focus);
        // The name check runs only when the sign-in check found nothing, so one message is shown
        // at a time. A host may keep its own name: "web" saved again as "web" passes, but renaming
        // it to "db" fails if another host is called "db".
        if (!message && root && root->checkDuplicateName(name, ConnectionTypeHost) && !(host && host->name() == name)) {
            message = QMSLocalizedString("A host with this name already exists.");
            focus = p->hostNameField.lock();
        }
    }
    if (message) {
        showHostEditorError(*message, focus);
        Application::shared().beep();
        return;
    }

    // The test result rides along only while it still describes these values.
    if (host) {
        if (!QMSHostTestSettingsMatch(values, hostTestSettingsForHost(*host))) {
            values.erase("hostLastTestResult");
            values.erase("hostLastTestTime");
        }
        if (p->pendingHostTestValues && p->pendingHostTestResult && p->pendingHostTestTime &&
            QMSHostTestSettingsMatch(*p->pendingHostTestValues, values)) {
            values.set("hostLastTestResult", *p->pendingHostTestResult);
            values.set("hostLastTestTime", p->pendingHostTestTime->secondsSince1970);
        }
    }
    // Stays empty for a new host; for an edit it is the name the record is found under, even if
    // the user has typed a different one.
    const std::string oldName = host ? host->name() : std::string();
    // The host may have gone meanwhile (a sync, a script, a restore): the editor stays open with
    // the user's input rather than closing on a record it can no longer replace.
    const std::weak_ptr<QMSConnection> none;
    // Tells a new host from an edited one that has vanished, as lock() gives null for both. An
    // expired weak pointer still differs in ownership from an empty one, while one that never had
    // a target compares as equal. So a new host gives false and a vanished one true.
    const bool editsStoredHost = p->editingHost.owner_before(none) || none.owner_before(p->editingHost);
    if (editsStoredHost && (!host || !root || !root->getConnectionByName(oldName, ConnectionTypeHost))) {
        showHostEditorError(QMSLocalizedString("Could not save settings."), nullptr);
        return;
    }

    // A second submission while the first waits for the keychain (its prompt) is not a second store.
    if (storing_) return;
    StoringScope scope(storing_);
    if (!keepOpen) {
        // The form closes before the store, which clears the fields, the edited host and the
        // pending test. What the store needs is already in the local values, oldName and host, so
        // nothing may be read from the form after this line.
        endHostEditor();
        auto stored = finishAddEditConnection(int(EditorResponseStore), ConnectionTypeHost, oldName, values);
        // A failed write comes before a password notice, and that before the success message. A
        // new host that is stored without a notice gets no toast.
        if (!p->lastConnectionWriteSucceeded)
            QMSToastShow(paneWindow(), QMSToastKindError, QMSLocalizedString("Could not save settings."));
        else if (auto notice = passwordNotice(stored))
            QMSToastShow(paneWindow(), notice->first, notice->second);
        else if (host)
            QMSToastShow(paneWindow(), QMSToastKindSuccess, QMSLocalizedString("Applied successfully"));
        return;
    }

    // Saving in place replaces an existing record; without one there is nothing to do here.
    if (!host) return;
    // An emptied password or a changed host-key mode removes stored items only with the write.
    QMSDeferredStoredItemRemoval removal(root);
    // Looked up again under the new name after the update, since the tree may now hold another
    // object than the one edited. It stays null if there is no root, the update fails or the name
    // isn't found. Past the check below, the root is therefore known to exist.
    QMSConnection::Pointer stored;
    if (root && updateConnection(QMSConnection::initWithName(name, ConnectionTypeHost, values), oldName))
        stored = root->getConnectionByName(name, ConnectionTypeHost);
    if (!stored) {
        QMSToastShow(paneWindow(), QMSToastKindError, QMSLocalizedString("Could not save settings."));
        return;
    }
    const bool written = root->saveConnections();
    // The pending test result is given up only once the write has succeeded, so a retry after a
    // failure can still store it.
    if (written) clearPendingHostTest();
    // The form now edits the new record. Without this, a second Save after renaming "web" to "db"
    // would look for "web" and be refused.
    p->editingHost = stored;
    p->selectedConnection = stored;
    // Puts the trimmed text back, so the form shows what was stored: " web " becomes "web".
    if (auto f = p->hostNameField.lock()) f->setStringValue(name);
    if (auto f = p->hostAddressField.lock()) f->setStringValue(server);
    if (auto f = p->hostPortField.lock()) f->setStringValue(port);
    if (auto f = p->hostUserField.lock()) f->setStringValue(user);
    if (auto outline = p->outlineViewForConnection(stored)) {
        int row = outline->rowForItem(stored);
        // The row is negative when the outline does not currently show the item; the selection is
        // then left as it is.
        if (row >= 0) outline->selectRowIndexes({row});
    }
    if (auto label = p->hostEditorErrorLabel.lock()) label->setHidden(true);
    // Has to follow the new editingHost and the trimmed fields, because currentHostEditorValues
    // reads both.
    hostShownValues_ = currentHostEditorValues();
    if (!written)
        QMSToastShow(paneWindow(), QMSToastKindError, QMSLocalizedString("Could not save settings."));
    else if (auto notice = passwordNotice(stored))
        QMSToastShow(paneWindow(), notice->first, notice->second);
    else
        QMSToastShow(paneWindow(), QMSToastKindSuccess, QMSLocalizedString("Saved successfully"));
}

// --- Closing

void QMSConnectionEditors::endHostEditor() {
    auto p = pane();
    if (!p) return;
    // Ends the test while the pane still knows its controls, then drops the result. The flag, the
    // controls and the jump controller go after that, before detailEditorDidChange is called, so
    // that whoever responds finds the form already closed.
    stopHostTest();
    clearPendingHostTest();
    p->hostEditorActive = false;
    hostShownValues_.reset();
    p->hostJumpHostEditorController.reset();
    p->editingHost.reset();
    p->hostNameField.reset();
    p->hostAddressField.reset();
    p->hostPortField.reset();
    p->hostUserField.reset();
    p->hostPasswordField.reset();
    p->hostIdentityField.reset();
    p->hostUseIdentityCheckbox.reset();
    p->hostCompressDataCheckbox.reset();
    p->hostTrustStatusLabel.reset();
    p->hostTrustResetButton.reset();
    p->hostNotesView.reset();
    p->hostEditorErrorLabel.reset();
    p->hostTestButton.reset();
    p->hostTestProgress.reset();
    if (p->addButton) p->addButton->setEnabled(true);
    if (p->groupButton) p->groupButton->setEnabled(true);
    // The console buttons are not simply switched on, unlike Add and Group; the pane decides their
    // state.
    p->refreshToolbarConsoleButton();
    p->detailEditorDidChange();
    // The form's views are still in the detail pane at this point. The caller has to put other
    // content there, as cancelHostEditor does.
    returnKeyboardToList(nullptr);
}

void QMSConnectionEditors::cancelHostEditor(Object *) {
    // Leaves without storing anything further. Changes already stored with Save stay, and the
    // details shown are those of the selected connection, which Save set to the record it stored.
    auto p = pane();
    if (!p || !p->hostEditorActive) return;
    endHostEditor();
    p->showConnectionDetails(p->selectedConnection);
}
