// Building the proxy servers pane, its editor panel and the proxy controls strip, and the texts
// re-applied on a language change.

#include "model/QMSLocalization.h"
#include "platform/appkit/Constraint.h"
#include "platform/appkit/Image.h"
#include "proxypanes/QMSProxyFormWidgets.h"
#include "proxypanes/QMSProxyViewController.h"
#include "proxyconfig/QMSProxySettings.h"
#include "proxyservice/QMSProxyService.h"
#include "shell/QMSBundledSymbolIcon.h"
#include "shell/QMSSharedWidgets.h"

using namespace appkit;

namespace {

// The table's columns: identifier, header text, width, minimum width.
struct ProxyColumnSpec {
    // The title is a lookup key, translated when the column is built and again on a language
    // change. The identifier stays fixed, and buildTable compares it to centre the port header.
    const char *identifier;
    const char *title;
    double width, minWidth;
};
// The order here is the order in which columns are added, and refreshLocalizedContent retitles
// them by the same index.
constexpr ProxyColumnSpec kProxyColumns[] = {
    {"name", QMS_LOCALIZABLE("Name"), 180, 100},           {"type", QMS_LOCALIZABLE("Type"), 105, 80},
    {"host", QMS_LOCALIZABLE("Host / IP"), 150, 100},      {"port", QMS_LOCALIZABLE("Port"), 80, 65},
    {"authentication", QMS_LOCALIZABLE("Authentication"), 160, 100}, {"notes", QMS_LOCALIZABLE("Notes"), 180, 100},
};

// The editor form's row captions, in row order.
constexpr const char *kFormLabels[] = {
    QMS_LOCALIZABLE("Name"),     QMS_LOCALIZABLE("Type"),  QMS_LOCALIZABLE("Host / IP"),    QMS_LOCALIZABLE("Port"),
    QMS_LOCALIZABLE("Authentication"), QMS_LOCALIZABLE("Username"), QMS_LOCALIZABLE("Password"), QMS_LOCALIZABLE("Notes"),
    QMS_LOCALIZABLE("Auto Connect"), QMS_LOCALIZABLE("Auto Disconnect"),
};

// Kept as one constant because buildEditorPanel sets this tooltip and refreshLocalizedContent sets
// it again.
constexpr const char *kAutoDisconnectToolTip =
    QMS_LOCALIZABLE("Only automatically connected SSH SOCKS proxies are disconnected; active flows remain connected.");

}  // namespace

// Wraps body in an action that holds the pane weakly. If the pane is gone when the control fires,
// nothing happens; otherwise the locked pointer keeps it alive until body returns. The sender is
// ignored.
Action QMSProxyViewController::whenAlive(const char *name, std::function<void(QMSProxyViewController &)> body) {
    // The controls outlive the pane where the main window keeps them: they act only while it lives.
    auto weak = weakSelf();
    return Action(name, [weak, body](Object *) {
        if (auto self = weak.lock()) body(*self);
    });
}

// The pane must be owned by a shared_ptr before its view loads, because the build methods call
// shared_from_this to set targets, data source and delegate.
std::shared_ptr<QMSProxyViewController> QMSProxyViewController::make() { return std::make_shared<QMSProxyViewController>(); }

// Builds every control first, then constrains them, then connects observers and actions, and only
// at the end fills in texts and data. The later steps use members that the build methods assign,
// so the order matters.
void QMSProxyViewController::loadView() {
    editingServerIndex = -1;
    auto pane = View::make({0, 0, 920, 715});
    // Set before anything else is built: refreshLocalizedContent, called at the end, returns early
    // while no view is loaded.
    setView(pane);
    buildPaneHeader(*pane);
    buildTable(*pane);
    buildEditorPanel();
    buildProxyControls();
    // The header is chained from the right edge: at a pane width of 920 the More button ends at
    // 896 and, being 48 wide, starts at 848, so Edit ends at 840 and Add follows to its left. The
    // title may grow only up to 16 points before Add. The table fills the rest, and the border
    // view matches the scroll view on all four sides.
    LayoutConstraint::activate({
        titleLabel->leadingAnchor().constraintEqualTo(pane->leadingAnchor(), 24),
        titleLabel->topAnchor().constraintEqualTo(pane->topAnchor(), 24),
        titleLabel->trailingAnchor().constraintLessThanOrEqualTo(addButton->leadingAnchor(), -16),
        moreButton->trailingAnchor().constraintEqualTo(pane->trailingAnchor(), -24),
        moreButton->centerYAnchor().constraintEqualTo(titleLabel->centerYAnchor()),
        editButton->trailingAnchor().constraintEqualTo(moreButton->leadingAnchor(), -8),
        editButton->centerYAnchor().constraintEqualTo(moreButton->centerYAnchor()),
        addButton->trailingAnchor().constraintEqualTo(editButton->leadingAnchor(), -8),
        addButton->centerYAnchor().constraintEqualTo(moreButton->centerYAnchor()),
        tableScrollView->leadingAnchor().constraintEqualTo(pane->leadingAnchor(), 24),
        tableScrollView->trailingAnchor().constraintEqualTo(pane->trailingAnchor(), -24),
        tableScrollView->topAnchor().constraintEqualTo(titleLabel->bottomAnchor(), 16),
        tableScrollView->bottomAnchor().constraintEqualTo(pane->bottomAnchor(), -16),
        tableBorderView->leadingAnchor().constraintEqualTo(tableScrollView->leadingAnchor()),
        tableBorderView->trailingAnchor().constraintEqualTo(tableScrollView->trailingAnchor()),
        tableBorderView->topAnchor().constraintEqualTo(tableScrollView->topAnchor()),
        tableBorderView->bottomAnchor().constraintEqualTo(tableScrollView->bottomAnchor()),
    });
    registerObservers();
    registerEditorActions();
    // The texts are applied before the stored servers are read, so the reload works on a pane that
    // is already labelled.
    refreshLocalizedContent();
    reloadConfiguration();
    // Comes last because the status label and the proxy buttons must exist before a new status can
    // be shown in them.
    QMSProxyService::sharedService()->refreshStatus();
}

// Creates the title, the Add and Edit buttons and the More menu, and adds them to the pane. Their
// positions come from loadView, since they depend on one another and on the table.
void QMSProxyViewController::buildPaneHeader(View &pane) {
    auto self = std::static_pointer_cast<Responder>(shared_from_this());
    titleLabel = QMSProxyLabel(QMSLocalizedString("Proxy Servers"), true, 18);
    titleLabel->setAccessibilityRole("AXHeading");
    pane.addSubview(titleLabel);

    addButton = QMSProxyPushButton(QMSLocalizedString("Add"), "addServer:", self);
    addButton->setImage(QMSBundledSymbolIcon("plus", kImageNameAddTemplate));
    addButton->setImagePosition(ImagePosition::ImageLeft);
    editButton = QMSProxyPushButton(QMSLocalizedString("Edit..."), "editSelectedServer:", self);

    // The second argument makes this a pull-down, so it acts as a menu of commands and keeps no
    // chosen item.
    moreButton = std::make_shared<QMSAnchoredPopUpButton>(Rect{0, 0, 48, 32}, true);
    moreButton->setBordered(false);
    moreButton->setTranslatesAutoresizingMaskIntoConstraints(false);
    LayoutConstraint::activate({moreButton->widthAnchor().constraintEqualToConstant(48),
                                moreButton->heightAnchor().constraintEqualToConstant(32)});
    auto menu = Menu::make("");
    // A pull-down shows its first item as the button's face, so this untitled item carries only
    // the icon and is not a command. The real entries start after it.
    auto face = menu->addItemWithTitle("");
    face->setImage(QMSBundledSymbolIcon("ellipsis.circle", kImageNameActionTemplate));
    upMenuItem = menu->addItemWithTitle(QMSLocalizedString("Move Up"), whenAlive("moveServerUp:", &QMSProxyViewController::moveServerUp));
    downMenuItem = menu->addItemWithTitle(QMSLocalizedString("Move Down"), whenAlive("moveServerDown:", &QMSProxyViewController::moveServerDown));
    menu->addItem(MenuItem::separator());
    // Unlike the two moves, Delete carries just an action name with no closure, so it depends on
    // the target set in the loop below.
    removeMenuItem = menu->addItemWithTitle(QMSLocalizedString("Delete"), Action("confirmRemoveSelectedServer:"));
    for (auto &item : {upMenuItem, downMenuItem, removeMenuItem}) item->setTarget(self);
    moreButton->setItemMenu(menu);
    for (auto &view : std::vector<std::shared_ptr<View>>{addButton, editButton, moreButton}) pane.addSubview(view);
}

// Creates the table, its columns, the scroll view and the border view. The pane serves as both
// data source and delegate.
void QMSProxyViewController::buildTable(View &pane) {
    auto self = std::static_pointer_cast<Responder>(shared_from_this());
    table = std::make_shared<TableView>(Rect{0, 0, 872, 600});
    table->setRowHeight(34);
    table->setIntercellSpacing({0, 0});
    table->setUsesAlternatingRowBackgroundColors(false);
    table->setAllowsColumnResizing(true);
    // Columns keep the width the user gives them rather than sharing out spare room. The initial
    // widths add up to 855, which fits the 872 points left by a 920 pane with margins of 24 on
    // each side.
    table->setColumnAutoresizingStyle(TableViewColumnAutoresizingStyle::None);
    table->setGridStyleMask(GridStyle::SolidVerticalLine | GridStyle::SolidHorizontalLine);
    table->setSelectionHighlightStyle(SelectionHighlightStyle::Regular);
    for (const ProxyColumnSpec &spec : kProxyColumns) {
        auto column = QMSProxyPaneTableColumn(spec.identifier, spec.width, spec.minWidth, ColumnResizing::User);
        column->setTitle(QMSLocalizedString(spec.title));
        auto cell = column->headerCell();
        cell->setFont(Font::systemFont(11, FontWeight::Medium));
        if (std::string(spec.identifier) == "port") cell->setAlignment(TextAlignment::Center);
        table->addTableColumn(column);
    }
    table->setHeaderView(QMSProxyTableHeaderView::make({0, 0, 872, 28}));
    auto source = std::static_pointer_cast<QMSProxyViewController>(shared_from_this());
    table->setDataSource(std::static_pointer_cast<TableViewDataSource>(source));
    table->setDelegate(std::static_pointer_cast<TableViewDelegate>(source));
    table->registerForDraggedTypes({QMSProxyRowPasteboardType});
    // Rows may be moved within the application, which is how they are reordered, while a drag to
    // another application is offered no operation.
    table->setDraggingSourceOperationMask(DragOperation::Move, true);
    table->setDraggingSourceOperationMask(DragOperation::None, false);
    table->setTarget(self);
    // A double click sends the same action as the Edit button, so both open the editor the same
    // way.
    table->setDoubleAction(Action("editSelectedServer:"));

    tableScrollView = QMSTableHoverScrollView::make({24, 75, 872, 600});
    tableScrollView->setBorderType(BorderType::BezelBorder);
    tableScrollView->setDocumentView(table);
    // Switched off so that the constraints in loadView decide the position; the frame given above
    // is only a starting size.
    tableScrollView->setTranslatesAutoresizingMaskIntoConstraints(false);
    pane.addSubview(tableScrollView);
    tableBorderView = std::make_shared<QMSProxyTableBorderView>(tableScrollView->frame());
    tableBorderView->setScrollView(tableScrollView);
    tableBorderView->setTranslatesAutoresizingMaskIntoConstraints(false);
    // Added after the scroll view so that it lies in front of it and its border is not covered by
    // the table.
    pane.addSubview(tableBorderView);
}

// Builds the editor once, as a panel that the pane keeps and reuses. Only structure and texts are
// set here; no server's values are loaded into the fields.
void QMSProxyViewController::buildEditorPanel() {
    auto self = std::static_pointer_cast<Responder>(shared_from_this());
    serverEditor = Panel::make({0, 0, 560, 515}, WindowStyle::Titled);
    // The pane owns the panel through a shared_ptr and shows it again later, so closing it must
    // not release it.
    serverEditor->setReleasedWhenClosed(false);
    auto content = View::make({0, 0, 560, 515});
    serverEditor->setContentView(content);

    nameField = QMSProxyTextField(330);
    typePopup = QMSAnchoredPopUpButton::regularSelectionPopUpButton();
    // The items carry the stored type values.
    typePopup->addItemWithTitle(QMSLocalizedString("SOCKS5"))->setRepresentedObject(std::string(kProxyTypeSOCKS5));
    // The position matters as well as the stored value: testServer takes index 1 as HTTPS, and
    // refreshLocalizedContent retitles the items by index. The represented object stays the same
    // in every language.
    typePopup->addItemWithTitle(QMSLocalizedString("HTTPS"))->setRepresentedObject(std::string(kProxyTypeHTTPS));
    typePopup->setAction(Action("proxyTypeChanged:"));
    typePopup->setTarget(self);
    LayoutConstraint::activate({typePopup->widthAnchor().constraintEqualToConstant(150),
                                typePopup->heightAnchor().constraintEqualToConstant(32)});
    hostField = QMSProxyTextField(330);
    hostField->setPlaceholderString("socks.example.com");
    portField = QMSProxyTextField(110, "1080");
    authenticationButton = Button::checkbox(QMSLocalizedString("Enable"), Action("authenticationChanged:"));
    authenticationButton->setTarget(self);
    usernameField = QMSProxyTextField(330);

    passwordBox = QMSRevealableSecretField::make(330);
    passwordBox->setTranslatesAutoresizingMaskIntoConstraints(false);
    LayoutConstraint::activate({passwordBox->widthAnchor().constraintEqualToConstant(330),
                                passwordBox->heightAnchor().constraintEqualToConstant(24)});
    // The box holds a secure and a plain field for the same password, plus the button that
    // switches between them. The members point at those parts so that other methods can reach them
    // directly.
    passwordField = passwordBox->secureField();
    visiblePasswordField = passwordBox->plainField();
    passwordVisibilityButton = passwordBox->revealButton();
    // Both fields get identical settings, so revealing the password changes nothing but its
    // visibility.
    for (auto field : std::vector<std::shared_ptr<TextField>>{passwordField, visiblePasswordField}) {
        field->setUsesSingleLineMode(true);
        field->setAutomaticTextCompletionEnabled(false);
        field->setContentType("oneTimeCode");
        field->setAccessibilityLabel(QMSLocalizedString("Password"));
    }
    passwordVisibilityButton->setImage(QMSBundledSymbolIcon("eye", kImageNameQuickLookTemplate));
    passwordVisibilityButton->setContentTintColor(Color::secondaryLabelColor());

    notesField = QMSProxyTextField(330);
    autoConnectButton = Button::checkbox(QMSLocalizedString("Connect when traffic matches a rule"), Action("autoConnectChanged:"));
    autoConnectButton->setTarget(self);
    autoDisconnectButton = Button::checkbox(QMSLocalizedString("Enable"), Action("autoDisconnectChanged:"));
    autoDisconnectButton->setTarget(self);
    autoDisconnectButton->setToolTip(QMSLocalizedString(kAutoDisconnectToolTip));
    idleDisconnectField = QMSProxyTextField(70, "300");
    idleDisconnectField->setAlignment(TextAlignment::Right);
    idleDisconnectUnitLabel = QMSProxyLabel(QMSLocalizedString("seconds without matched traffic"), false, 12);
    idleDisconnectUnitLabel->setTextColor(Color::secondaryLabelColor());
    // The checkbox, the number and its unit are grouped into one view, because each form row takes
    // exactly one control.
    auto autoDisconnectControls = StackView::make({autoDisconnectButton, idleDisconnectField, idleDisconnectUnitLabel});
    autoDisconnectControls->setSpacing(8);
    autoDisconnectControls->setTranslatesAutoresizingMaskIntoConstraints(false);

    // Pairs with kFormLabels by position, ten entries in each. The loop below is bounded by this
    // list alone, so a control added here needs a caption at the same place there, or the lookup
    // would run past the array.
    std::vector<std::shared_ptr<View>> controls{nameField, typePopup, hostField, portField, authenticationButton,
                                                usernameField, passwordBox, notesField, autoConnectButton, autoDisconnectControls};
    auto form = StackView::make({});
    form->setOrientation(UserInterfaceLayoutOrientation::Vertical);
    form->setAlignment(LayoutAttribute::Leading);
    form->setSpacing(14);
    form->setTranslatesAutoresizingMaskIntoConstraints(false);
    // Emptied first so that building the panel again would not leave captions of the earlier one
    // in the list.
    formLabels.clear();
    for (size_t i = 0; i < controls.size(); ++i) {
        auto label = QMSProxyLabel(QMSLocalizedString(kFormLabels[i]), false, 13);
        formLabels.push_back(label);
        auto row = QMSProxyFormRow(label, controls[i]);
        // Rows 8 and 9 are Auto Connect and Auto Disconnect, counted from 0. A row inserted above
        // them shifts these numbers, which must then be changed too.
        if (i == 8) autoConnectRow = row;
        if (i == 9) autoDisconnectRow = row;
        form->addArrangedSubview(row);
    }
    // Runs after the loop because the captions can be aligned with each other only once all of
    // them exist.
    QMSAlignFormCaptions(formLabels);
    content->addSubview(form);

    saveButton = Button::withTitle(QMSLocalizedString("Save"), Action("saveServer:"));
    // Return triggers Save, and Escape, set below, triggers Cancel.
    saveButton->setKeyEquivalent("\r");
    cancelButton = Button::withTitle(QMSLocalizedString("Cancel"), Action("cancelEditor:"));
    cancelButton->setKeyEquivalent("\x1b");
    testButton = Button::withTitle(QMSLocalizedString("Test Connection"), Action("testServer:"));
    testButton->setToolTip(QMSProxyTestToolTip());
    editorMessageLabel = QMSProxyLabel("", false, 12);
    editorMessageLabel->setTextColor(Color::systemRedColor());
    for (auto &button : {saveButton, cancelButton, testButton}) {
        button->setTarget(self);
        button->setTranslatesAutoresizingMaskIntoConstraints(false);
        content->addSubview(button);
    }
    content->addSubview(editorMessageLabel);
    // The form hangs from the top while the buttons and the message are placed from the bottom up:
    // Cancel sits 20 points above the edge, Save and Test share its centre line, and the message
    // ends 10 points above Save. A taller form therefore eats into the gap between them instead of
    // pushing the buttons.
    LayoutConstraint::activate({
        form->leadingAnchor().constraintEqualTo(content->leadingAnchor(), 24),
        form->topAnchor().constraintEqualTo(content->topAnchor(), 24),
        form->trailingAnchor().constraintLessThanOrEqualTo(content->trailingAnchor(), -24),
        cancelButton->trailingAnchor().constraintEqualTo(content->trailingAnchor(), -24),
        cancelButton->bottomAnchor().constraintEqualTo(content->bottomAnchor(), -20),
        saveButton->trailingAnchor().constraintEqualTo(cancelButton->leadingAnchor(), -10),
        saveButton->centerYAnchor().constraintEqualTo(cancelButton->centerYAnchor()),
        testButton->leadingAnchor().constraintEqualTo(form->leadingAnchor()),
        testButton->centerYAnchor().constraintEqualTo(cancelButton->centerYAnchor()),
        editorMessageLabel->leadingAnchor().constraintEqualTo(form->leadingAnchor()),
        editorMessageLabel->trailingAnchor().constraintLessThanOrEqualTo(content->trailingAnchor(), -24),
        editorMessageLabel->bottomAnchor().constraintEqualTo(saveButton->topAnchor(), -10),
    });
}

// Creates the status label and the start, stop and initialize buttons without adding them to the
// pane. They are meant to be placed by whoever asks for them, and so can outlive it, which is why
// the buttons use whenAlive.
void QMSProxyViewController::buildProxyControls() {
    auto self = std::static_pointer_cast<Responder>(shared_from_this());
    statusLabel = QMSProxyLabel("", false, 12);
    statusLabel->setTextColor(Color::secondaryLabelColor());
    statusLabel->setAlignment(TextAlignment::Right);
    // As wide as its text where the header has the room, else wrapped at the width it is given
    // (on as many lines as it takes, back to fewer when the window widens): all of it shows.
    statusLabel->setLineBreakMode(LineBreakMode::ByWordWrapping);
    statusLabel->setUsesSingleLineMode(false);
    // Zero means no limit on the number of lines.
    statusLabel->setMaximumNumberOfLines(0);
    // A low resistance lets the layout squeeze the label below the width of its text, which is
    // what makes it wrap instead of pushing its neighbours aside.
    statusLabel->setContentCompressionResistancePriority(250, LayoutOrientation::Horizontal);
    startButton = QMSProxyPushButton(QMSLocalizedString("Start Proxy"), "startProxy:", self);
    // Replaces the plain action given to the button above with one that checks that the pane still
    // lives. The null completion means nobody waits for the outcome of a click.
    startButton->setAction(whenAlive("startProxy:", [](QMSProxyViewController &pane) { pane.startProxyWithCompletion(nullptr); }));
    stopButton = QMSProxyPushButton(QMSLocalizedString("Stop Proxy"), "stopProxy:", self);
    stopButton->setAction(whenAlive("stopProxy:", [](QMSProxyViewController &pane) { pane.stopProxyWithCompletion(nullptr); }));
    initializeButton = QMSProxyPushButton(QMSLocalizedString("Initialize"), "initializeExtension:", self);
    initializeButton->setAction(whenAlive("initializeExtension:", &QMSProxyViewController::initializeExtension));
    initializeButton->setToolTip(QMSLocalizedString("Remove and reinstall the system extension."));
    proxyControlsView_ = StackView::make({startButton, stopButton, initializeButton});
    proxyControlsView_->setSpacing(8);
    proxyControlsView_->setAlignment(LayoutAttribute::CenterY);
}

std::shared_ptr<TextField> QMSProxyViewController::proxyStatusView() {
    // Forces the view to load, since statusLabel is assigned in buildProxyControls and would
    // otherwise still be null.
    view();
    return statusLabel;
}

// Sets every text again from its key, both at the end of loadView and after a language change. It
// must not build anything, because it runs on controls already in use.
void QMSProxyViewController::refreshLocalizedContent() {
    // With no view there are no controls to retitle, and loadView calls this method itself once
    // they exist.
    if (!isViewLoaded()) return;
    titleLabel->setStringValue(QMSLocalizedString("Proxy Servers"));
    table->setAccessibilityLabel(QMSLocalizedString("Proxy Servers"));  // for screen readers: the heading above it
    // Bounded by both lengths, so a list that is shorter than the other is never read past its
    // end.
    for (size_t i = 0; i < formLabels.size() && i < std::size(kFormLabels); ++i) formLabels[i]->setStringValue(QMSLocalizedString(kFormLabels[i]));
    saveButton->setTitle(QMSLocalizedString("Save"));
    cancelButton->setTitle(QMSLocalizedString("Cancel"));
    testButton->setTitle(QMSLocalizedString("Test Connection"));
    testButton->setToolTip(QMSProxyTestToolTip());
    authenticationButton->setTitle(QMSLocalizedString("Enable"));
    passwordField->setAccessibilityLabel(QMSLocalizedString("Password"));
    visiblePasswordField->setAccessibilityLabel(passwordField->accessibilityLabel());
    startButton->setTitle(QMSLocalizedString("Start Proxy"));
    stopButton->setTitle(QMSLocalizedString("Stop Proxy"));
    addButton->setTitle(QMSLocalizedString("Add"));
    if (typePopup->numberOfItems() >= 2) {
        // Only the titles change; the selection and the stored type values remain.
        typePopup->itemAtIndex(0)->setTitle(QMSLocalizedString("SOCKS5"));
        typePopup->itemAtIndex(1)->setTitle(QMSLocalizedString("HTTPS"));
    }
    autoConnectButton->setTitle(QMSLocalizedString("Connect when traffic matches a rule"));
    autoDisconnectButton->setTitle(QMSLocalizedString("Enable"));
    autoDisconnectButton->setToolTip(QMSLocalizedString(kAutoDisconnectToolTip));
    idleDisconnectUnitLabel->setStringValue(QMSLocalizedString("seconds without matched traffic"));
    editButton->setTitle(QMSLocalizedString("Edit..."));
    moreButton->setToolTip(QMSLocalizedString("Actions"));
    moreButton->setAccessibilityLabel(QMSLocalizedString("Actions"));
    removeMenuItem->setTitle(QMSLocalizedString("Delete"));
    upMenuItem->setTitle(QMSLocalizedString("Move Up"));
    downMenuItem->setTitle(QMSLocalizedString("Move Down"));
    for (size_t i = 0; i < std::size(kProxyColumns) && i < table->tableColumns().size(); ++i)
        table->tableColumns()[i]->setTitle(QMSLocalizedString(kProxyColumns[i].title));
    if (table->numberOfRows() > 0) {
        // Collects every row index, for example 0, 1 and 2 for three rows, so that just the name
        // cells are rebuilt and the other columns are left alone.
        IndexSet all;
        for (int r = 0; r < table->numberOfRows(); ++r) all.insert(r);
        reloadNameCells(all);
    }
    // These three work out their results from the current selection, proxy status and password
    // visibility, so they are run again here instead of being given fixed texts.
    updateSelectionActions();
    updateStatus();
    updatePasswordVisibilityButton();
}
