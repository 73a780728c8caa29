// The quick-forward sheet's form: building it, the generated name, the field checks of "Save &
// Connect", the assembled settings and the confirmation round with the presenter.

#include "editing/QMSQuickForwardSheet.h"

#include <algorithm>
#include <cmath>

#include "editing/QMSConnectionWindowController.h"
#include "editing/QMSTypeEditorSupport.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/ControlMetrics.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Text.h"
#include "shell/QMSToast.h"

using namespace appkit;
using foundation::Dictionary;

namespace {

// The detail stack's leading offset in buildForm() has this margin built into its literal 30 (20
// here plus the 10 between label and field), so the two must change together.
constexpr double kSideMargin = 20;
// An address row: the address box, then the port field after this spacing; a diagram node insets
// its row by kNodeContentInset in all.
constexpr double kAddressRowSpacing = 8, kPortFieldWidth = 64, kNodeContentInset = 12;

// The first line holds the default listening address and port shown in the form. The second holds
// the settings keys that handleSave() writes the fields under; these differ by type because the
// listening end changes sides.
struct TypeTexts {
    const char *bindAddress, *bindPort;
    const char *bindAddressKey, *bindPortKey, *targetHostKey, *targetPortKey;
};

// For a remote forward the listening end is stored under remoteBindAddress and remoteBindPort, and
// the destination under localHost and localHostPort. SOCKS has empty target keys, so callers must
// test isProxy() before using them. Any other type is treated as a local forward.
TypeTexts textsForType(ConnectionType type) {
    switch (type) {
    case ConnectionTypeRemoteForward: return {"localhost", "9000", "remoteBindAddress", "remoteBindPort", "localHost", "localHostPort"};
    case ConnectionTypeSOCKSProxy: return {"127.0.0.1", "1080", "localBindAddress", "localBindPort", "", ""};
    default: return {"127.0.0.1", "8080", "localBindAddress", "localBindPort", "remoteHost", "remotePort"};
    }
}

// The example host of a local forward's destination and of the SOCKS hint.
constexpr const char *kExampleHost = "intranet.example.com";

// The host's "sshPort" as text ("22" when unset).
std::string sshPortText(const Dictionary &hostSettings) {
    // The setting may be stored as text or as a number: "2222" and 2222 both give "2222". A
    // missing value, an empty string or a value of another kind falls through to "22".
    const foundation::Value *value = hostSettings.find("sshPort");
    std::string text;
    if (value && value->isString()) text = *value->asString();
    if (value && (value->isInteger() || value->isReal())) text = std::to_string(value->integerValue());
    return text.empty() ? std::string("22") : text;
}

// A null field reads as empty text. handleSave() relies on this for a SOCKS proxy, where the
// target fields are never created.
std::string trimmed(const std::shared_ptr<TextField> &field) {
    return field ? foundation::text::trim(field->stringValue()) : std::string();
}

std::shared_ptr<TextField> secondaryLabel(const std::string &text, double size = 13) {
    auto label = TextField::labelWithString(text);
    label->setFont(Font::systemFont(size));
    label->setTextColor(Color::secondaryLabelColor());
    return label;
}

std::shared_ptr<StackView> horizontalStack(std::vector<std::shared_ptr<View>> views, double spacing) {
    auto stack = StackView::make(std::move(views));
    stack->setOrientation(UserInterfaceLayoutOrientation::Horizontal);
    stack->setSpacing(spacing);
    stack->setAlignment(LayoutAttribute::CenterY);
    stack->setTranslatesAutoresizingMaskIntoConstraints(false);
    return stack;
}

// Whether record is still listed by each of its ancestors (a deleted record keeps its parent
// pointer but is no longer among the parent's children).
bool QMSIsConnectionInTree(const QMSConnection::Pointer &record) {
    // Climbs from the record to its root, checking at each level that the parent still lists the
    // child. Checking just the first level would miss a record whose enclosing group was deleted.
    // A record without a parent counts as a root and gives true; a null record skips the loop and
    // gives false.
    for (auto child = record; child;) {
        auto parent = child->parent();
        if (!parent) return true;
        const auto siblings = parent->children();
        if (std::find(siblings.begin(), siblings.end(), child) == siblings.end()) return false;
        child = parent;
    }
    return false;
}

}  // namespace

// Wraps a member function as a control action. The sheet owns its controls and they own their
// actions, so a strong capture would form a cycle and keep the sheet alive for good; with the weak
// one, an action that fires after the sheet is gone does nothing.
Action QMSQuickForwardSheet::action(const char *name, void (QMSQuickForwardSheet::*method)(Object *)) {
    std::weak_ptr<QMSQuickForwardSheet> weakSelf = sharedAs<QMSQuickForwardSheet>();
    return Action(name, [weakSelf, method](Object *sender) {
        if (auto self = weakSelf.lock()) ((*self).*method)(sender);
    });
}

// Creates the sheet in two stages: the object must already be held by a shared_ptr before
// buildForm() runs, because the actions and delegates made there take shared or weak pointers to
// it. The window must be set before that too, since buildForm() installs the content view in it.
std::shared_ptr<QMSQuickForwardSheet> QMSQuickForwardSheet::initWithHost(const QMSConnection::Pointer &host, ConnectionType type) {
    auto sheet = std::make_shared<QMSQuickForwardSheet>();
    // The sheet holds the host weakly, so an open sheet does not keep a deleted record alive. Each
    // use has to lock it and handle null.
    sheet->host = host;
    sheet->forwardType = type;
    // The height of 10 is just a start; scheduleContentSizeUpdate() sets the real size once the
    // content can be measured.
    auto window = Window::make({0, 0, 420, 10}, WindowStyle::Titled | WindowStyle::Closable);
    window->setReleasedWhenClosed(false);
    window->setDelegate(std::static_pointer_cast<WindowDelegate>(sheet));
    window->setTitle(QMSConnection::nameforType(type));
    sheet->setWindow(window);
    sheet->buildForm();
    sheet->refreshGeneratedName();
    return sheet;
}

// Shows the form as a sheet on the parent, or as a centred window of its own when there is none.
// closeAndComplete() makes the matching distinction when it ends.
void QMSQuickForwardSheet::presentInWindow(const std::shared_ptr<Window> &parent) {
    // The presenter set isNameAvailable after the name was first made.
    refreshGeneratedName();
    if (parent) {
        const double width = parent->contentView() ? parent->contentView()->frame().size.width : 0;
        // The form takes 90% of the parent's width within 540 to 1000: a parent of 800 gives 720,
        // one of 500 gives 540 (not 450), and one of 1200 gives 1000 (not 1080).
        if (width > 0) formWidth = std::clamp(std::round(width * 0.9), 540.0, 1000.0);
        // The constraint and formWidth have to agree: the first decides how text wraps when the
        // height is measured, the second is the width the window then gets.
        if (contentWidthConstraint) contentWidthConstraint->setConstant(formWidth);
        scheduleContentSizeUpdate();
        parent->beginSheet(window(), [](ModalResponse) {});
    } else {
        scheduleContentSizeUpdate();
        window()->center();
        window()->makeKeyAndOrderFront();
    }
    // Focus is set last, after the window has been shown on either path, so the user can start
    // typing the listening address at once.
    window()->makeFirstResponder(bindAddressCombo);
}

// --- Building the form

double QMSQuickForwardSheet::labelColumnWidth() const {
    double width = 76;
    for (const char *text : {"Display name", "Local address", "Remote address", "Authentication"}) {
        auto label = secondaryLabel(QMSLocalizedString(text));
        width = std::max(width, std::ceil(label->fittingSize().width));
    }
    return width;
}

std::shared_ptr<View> QMSQuickForwardSheet::quickRow(const std::string &text, const std::shared_ptr<View> &field) {
    auto label = secondaryLabel(text);
    label->setAlignment(TextAlignment::Right);
    label->widthAnchor().constraintEqualToConstant(labelColumnWidth())->setActive(true);
    return horizontalStack({label, field}, 10);
}

std::shared_ptr<QMSQuickAddressComboBox> QMSQuickForwardSheet::makeAddressComboWithDefault(const std::string &value,
                                                                                          const std::string &placeholder) {
    // The completion is off, so typing "local" is not turned into "localhost" under the user's
    // hands; the three usual addresses remain available from the list.
    auto combo = std::make_shared<QMSQuickAddressComboBox>(Rect{0, 0, 200, 22});
    combo->setCompletes(false);
    combo->setNumberOfVisibleItems(3);
    combo->addItemsWithObjectValues({"localhost", "127.0.0.1", "0.0.0.0"});
    combo->setStringValue(value);
    combo->setPlaceholderString(placeholder);
    // Both routes are needed: the action reports a committed value or a choice from the list,
    // while the delegate reports typing through controlTextDidChange(). Either one refreshes the
    // generated name.
    combo->setAction(action("quickFieldChanged:", &QMSQuickForwardSheet::quickFieldChanged));
    // Making this pointer needs a living shared_ptr to the sheet, so the method cannot be called
    // from a constructor.
    combo->setDelegate(std::static_pointer_cast<TextFieldDelegate>(sharedAs<QMSQuickForwardSheet>()));
    combo->setAccessibilityLabel(QMSLocalizedString("Address:"));
    return combo;
}

std::shared_ptr<TextField> QMSQuickForwardSheet::makePortFieldWithDefault(const std::string &value) {
    auto field = TextField::textFieldWithString(value);
    field->setPlaceholderString(QMSLocalizedString("Port"));
    field->setAccessibilityLabel(QMSLocalizedString("Port"));
    field->setAction(action("quickFieldChanged:", &QMSQuickForwardSheet::quickFieldChanged));
    field->setDelegate(std::static_pointer_cast<TextFieldDelegate>(sharedAs<QMSQuickForwardSheet>()));
    field->setTranslatesAutoresizingMaskIntoConstraints(false);
    field->widthAnchor().constraintEqualToConstant(kPortFieldWidth)->setActive(true);
    return field;
}

std::shared_ptr<View> QMSQuickForwardSheet::addressFieldRowWithPrimary(const std::shared_ptr<View> &primary,
                                                                        const std::shared_ptr<TextField> &port) {
    return horizontalStack({primary, port}, kAddressRowSpacing);
}

std::string QMSQuickForwardSheet::proxyDestinationPlaceholder() const {
    // The hint shows the form of a requested destination. With the untranslated format it reads
    // "intranet.example.com:port"; the word "port" stays literal because no single port applies.
    return foundation::QMSFormat(QMSLocalizedString("%@:port"), std::string(kExampleHost));
}

void QMSQuickForwardSheet::prepareAuthenticationDetailViews() {
    // The password field marks the whole set as built, so a second call keeps the existing views
    // and what was entered in them.
    if (passwordField) return;
    passwordField = SecureTextField::make();
    passwordField->setPlaceholderString(QMSLocalizedString("Password"));
    passwordField->setAccessibilityLabel(QMSLocalizedString("Password:"));
    passwordField->setUsesSingleLineMode(true);
    passwordField->setTranslatesAutoresizingMaskIntoConstraints(false);
    identityField = TextField::make();
    // The path can be selected and copied but not typed: it comes from chooseIdentityFile() alone.
    identityField->setEditable(false);
    identityField->setSelectable(true);
    identityField->setPlaceholderString(QMSLocalizedString("Identity file"));
    identityField->setAccessibilityLabel(QMSLocalizedString("Identity file"));
    identityField->setAlignment(TextAlignment::Left);
    identityField->setLineBreakMode(LineBreakMode::ByTruncatingMiddle);
    identityChooseButton = Button::withTitle(QMSLocalizedString("Choose..."),
                                             action("chooseIdentityFile:", &QMSQuickForwardSheet::chooseIdentityFile));
    identityChooseButton->setBezelStyle(BezelStyle::Rounded);
    // The button keeps its natural width in both directions, so the path field takes up the
    // remaining space and shortens its text in the middle, where the loss hurts least.
    identityChooseButton->setContentHuggingPriority(LayoutPriority::Required, LayoutOrientation::Horizontal);
    identityChooseButton->setContentCompressionResistancePriority(LayoutPriority::Required, LayoutOrientation::Horizontal);
    identityDetailRow = horizontalStack({identityField, identityChooseButton}, 8);
}

// Builds the form from top to bottom and ends with authModeChanged(), which completes the parts
// that depend on the chosen mode. It reads the host once for display; handleSave() reads it again,
// so a change made meanwhile still reaches the saved settings.
void QMSQuickForwardSheet::buildForm() {
    auto content = View::make({0, 0, formWidth, 10});
    content->setTranslatesAutoresizingMaskIntoConstraints(false);
    window()->setContentView(content);
    contentWidthConstraint = content->widthAnchor().constraintEqualToConstant(formWidth);
    contentWidthConstraint->setActive(true);

    auto hostRecord = host.lock();
    // If the host is already gone the form is still built, from empty settings; handleSave() is
    // where this becomes an error.
    const Dictionary hostSettings = hostRecord ? hostRecord->connectionConfig() : Dictionary();
    const std::string serverText = foundation::QMSFormat("%@:%@", hostSettings.string("sshServer"), sshPortText(hostSettings));

    // 1. The host header.
    const std::string hostName = hostRecord && !hostRecord->name().empty() ? hostRecord->name() : serverText;
    auto hostCaption = secondaryLabel(QMSLocalizedString("Host:"), 12);
    auto hostValue = TextField::labelWithString(hostName);
    hostValue->setFont(Font::systemFont(12, FontWeight::Semibold));
    hostValue->setLineBreakMode(LineBreakMode::ByTruncatingMiddle);
    auto userCaption = secondaryLabel(QMSLocalizedString("SSH Username:"), 12);
    auto userValue = TextField::labelWithString(hostSettings.string("sshUsername"));
    userValue->setLineBreakMode(LineBreakMode::ByTruncatingMiddle);
    auto header = horizontalStack({hostCaption, hostValue, userCaption, userValue}, 6);
    // The sheet's title: what it forwards through (a toast keeps clear of it).
    header->setAccessibilityRole("AXHeading");
    // The label joins the four separate texts, so a screen reader can read the header as one
    // heading.
    header->setAccessibilityLabel(foundation::QMSFormat("%@ %@, %@ %@", hostCaption->stringValue(), hostName,
                                                        userCaption->stringValue(), userValue->stringValue()));

    // 2. The diagram with the address rows in its nodes.
    const TypeTexts texts = textsForType(forwardType);
    bindAddressCombo = makeAddressComboWithDefault(texts.bindAddress, texts.bindAddress);
    bindPortField = makePortFieldWithDefault(texts.bindPort);
    // Each address and port says which end it is to a screen reader.
    bindAddressCombo->setAccessibilityLabel(QMSLocalizedString("Listening address"));
    bindPortField->setAccessibilityLabel(QMSLocalizedString("Listening port"));
    auto bindRow = addressFieldRowWithPrimary(bindAddressCombo, bindPortField);
    std::shared_ptr<View> targetRow;
    // Without a destination, the target combo, port and row stay null for a SOCKS proxy. Later
    // code either tests isProxy() or checks the pointer.
    if (!isProxy()) {
        targetHostCombo = makeAddressComboWithDefault(
            "", forwardType == ConnectionTypeRemoteForward ? std::string("intranet-server") : std::string(kExampleHost));
        targetPortField = makePortFieldWithDefault("");
        targetHostCombo->setAccessibilityLabel(QMSLocalizedString("Destination address"));
        targetPortField->setAccessibilityLabel(QMSLocalizedString("Destination port"));
        targetRow = addressFieldRowWithPrimary(targetHostCombo, targetPortField);
    }
    const std::string local = QMSLocalizedString("Local"), remote = QMSLocalizedString("Remote");
    if (forwardType == ConnectionTypeRemoteForward) {
        // The node views are passed left to right, under the titles for local and remote. A remote
        // forward listens on the remote side, so its target row goes left and its bind row right,
        // the reverse of a local forward.
        diagram = QMSQuickTunnelDiagramView::make(local, serverText, remote, targetRow, bindRow);
        diagram->flowsRightToLeft = true;
    } else if (isProxy()) {
        // The proxy's right node holds plain text instead of input fields, since the destination
        // is known only when a client asks for one.
        auto hint = secondaryLabel(proxyDestinationPlaceholder(), 12);
        diagram = QMSQuickTunnelDiagramView::make(local, serverText, QMSLocalizedString("Requested destination"), bindRow, hint);
        diagram->mappingRightToLeft = true;
        diagram->mappingStartsAtServer = true;
    } else {
        diagram = QMSQuickTunnelDiagramView::make(local, serverText, remote, bindRow, targetRow);
        diagram->mappingRightToLeft = true;
    }

    // A side node's row shows its address whole: the example host of the destination too.
    double addressWidth = 0;
    for (const auto &combo : {bindAddressCombo, targetHostCombo})
        if (combo) {
            // The box's arrow and the text's insets on either side.
            const double chrome = combo->bounds().width() - combo->titleRectForBounds(combo->bounds()).width() + 2 * ControlMetrics::FieldInsetX;
            for (const std::string &text : {combo->stringValue(), combo->placeholderString()})
                addressWidth = std::max(addressWidth, std::ceil(TextMetrics::shared().lineWidth(text, combo->font()) + chrome) + 2);
        }
    // Adds the fixed parts of the row to the address width: 12 + 8 + 64 = 84, so an address box of
    // 170 needs a node of at least 254.
    diagram->leastSideNodeWidth = kNodeContentInset + addressWidth + kAddressRowSpacing + kPortFieldWidth;

    // 3.-5. Authentication, its detail and the name.
    authModeControl = SegmentedControl::withLabels({QMSLocalizedString("Host credentials"), QMSLocalizedString("Password"),
                                                    QMSLocalizedString("Identity file")},
                                                   SegmentSwitchTracking::SelectOne,
                                                   action("authModeChanged:", &QMSQuickForwardSheet::authModeChanged));
    authModeControl->setSegmentStyle(SegmentStyle::Rounded);
    authModeControl->setSelectedSegment(0);
    auto authRow = quickRow(QMSLocalizedString("Authentication"), authModeControl);
    // This stack stays in the layout even when it is empty, so the name row below always has
    // something to attach to. authModeChanged() fills it with at most one view.
    authDetailStack = StackView::make({});
    authDetailStack->setOrientation(UserInterfaceLayoutOrientation::Vertical);
    authDetailStack->setAlignment(LayoutAttribute::Leading);
    authDetailStack->setSpacing(8);
    authDetailStack->setTranslatesAutoresizingMaskIntoConstraints(false);
    prepareAuthenticationDetailViews();
    nameField = TextField::textFieldWithString("");
    nameField->setDelegate(std::static_pointer_cast<TextFieldDelegate>(sharedAs<QMSQuickForwardSheet>()));
    auto nameRow = quickRow(QMSLocalizedString("Display name"), nameField);

    // 6. The error line.
    errorLabel = TextField::wrappingLabelWithString("");
    errorLabel->setTextColor(Color::systemRedColor());
    errorLabel->setFont(Font::systemFont(12));
    errorLabel->setHidden(true);
    errorLabel->setTranslatesAutoresizingMaskIntoConstraints(false);
    // While there is no message, this height of 0 keeps the hidden label from taking up room.
    // showError() switches it off to let the text set the height. A priority of 999 stays just
    // under required, so the constraint can give way instead of conflicting.
    collapsedErrorHeightConstraint = errorLabel->heightAnchor().constraintEqualToConstant(0);
    collapsedErrorHeightConstraint->setPriority(999);
    collapsedErrorHeightConstraint->setActive(true);

    // 7. The buttons.
    auto cancel = Button::withTitle(QMSLocalizedString("Cancel"), action("handleCancel:", &QMSQuickForwardSheet::handleCancel));
    // Escape cancels, and Return below saves. handleCancel() and handleSave() each test the
    // confirming flag themselves, so neither depends on the button being disabled.
    cancel->setKeyEquivalent("\x1b");
    auto save = Button::withTitle(QMSLocalizedString("Save & Connect"), action("handleSave:", &QMSQuickForwardSheet::handleSave));
    save->setKeyEquivalent("\r");
    for (auto &b : {cancel, save}) b->setBezelStyle(BezelStyle::Rounded);
    // cancelButton and saveButton are weak references, which setConfirming() locks before use; the
    // view tree keeps the buttons alive.
    cancelButton = cancel;
    saveButton = save;
    auto buttons = horizontalStack({cancel, save}, 12);

    for (auto &v : std::vector<std::shared_ptr<View>>{header, diagram, authRow, authDetailStack, nameRow, errorLabel, buttons})
        content->addSubview(v);
    // The views form an unbroken vertical chain from the top of the content to its bottom.
    // scheduleContentSizeUpdate() gets the window height from that chain, so a new row must be
    // linked in at both ends or the measured height will be wrong.
    LayoutConstraint::activate({
        header->topAnchor().constraintEqualTo(content->topAnchor(), 18),
        header->leadingAnchor().constraintEqualTo(content->leadingAnchor(), kSideMargin),
        header->trailingAnchor().constraintLessThanOrEqualTo(content->trailingAnchor(), -kSideMargin),
        diagram->topAnchor().constraintEqualTo(header->bottomAnchor(), 8),
        diagram->leadingAnchor().constraintEqualTo(content->leadingAnchor(), kSideMargin),
        diagram->trailingAnchor().constraintEqualTo(content->trailingAnchor(), -kSideMargin),
        authRow->topAnchor().constraintEqualTo(diagram->bottomAnchor(), 18),
        authRow->leadingAnchor().constraintEqualTo(content->leadingAnchor(), kSideMargin),
        authDetailStack->topAnchor().constraintEqualTo(authRow->bottomAnchor(), 8),
        authDetailStack->leadingAnchor().constraintEqualTo(content->leadingAnchor(), labelColumnWidth() + 30),
        authDetailStack->trailingAnchor().constraintEqualTo(content->trailingAnchor(), -kSideMargin),
        nameRow->topAnchor().constraintEqualTo(authDetailStack->bottomAnchor(), 12),
        nameRow->leadingAnchor().constraintEqualTo(content->leadingAnchor(), kSideMargin),
        nameRow->trailingAnchor().constraintEqualTo(content->trailingAnchor(), -kSideMargin),
        errorLabel->topAnchor().constraintEqualTo(nameRow->bottomAnchor(), 8),
        errorLabel->leadingAnchor().constraintEqualTo(content->leadingAnchor(), kSideMargin),
        errorLabel->trailingAnchor().constraintEqualTo(content->trailingAnchor(), -kSideMargin),
        buttons->topAnchor().constraintEqualTo(errorLabel->bottomAnchor(), 18),
        buttons->trailingAnchor().constraintEqualTo(content->trailingAnchor(), -kSideMargin),
        buttons->bottomAnchor().constraintEqualTo(content->bottomAnchor(), -20),
    });
    // This comes last because it touches the detail stack, the name field and the address fields,
    // all of which must exist by now.
    authModeChanged(nullptr);
}

// --- Authentication mode

int QMSQuickForwardSheet::authMode() const { return std::max(0, authModeControl ? authModeControl->selectedSegment() : 0); }

// Swaps the detail view under the mode control. The views are only detached, and the sheet's
// members keep them, so a typed password or chosen path is still there when the user switches
// back.
void QMSQuickForwardSheet::authModeChanged(Object *) {
    // The width constraint ties the old detail to the stack, so it is released before the view
    // leaves the hierarchy they share.
    if (activeAuthDetailWidthConstraint) activeAuthDetailWidthConstraint->setActive(false);
    activeAuthDetailWidthConstraint.reset();
    // The loop runs over a copy, because removing a view changes the stack's own list.
    for (auto view : std::vector<std::shared_ptr<View>>(authDetailStack->arrangedSubviews())) {
        authDetailStack->removeArrangedSubview(view);
        view->removeFromSuperview();
    }
    std::shared_ptr<View> detail;
    if (authMode() == Password) detail = passwordField;
    if (authMode() == IdentityFile) detail = identityDetailRow;
    if (detail) {
        authDetailStack->addArrangedSubview(detail);
        activeAuthDetailWidthConstraint = detail->widthAnchor().constraintEqualTo(authDetailStack->widthAnchor());
        activeAuthDetailWidthConstraint->setActive(true);
    }
    updateKeyViewLoop();
    scheduleContentSizeUpdate();
}

// Rebuilds the Tab order to follow the form downwards. It runs at each mode change because the
// detail control differs: the password field, the Choose button (the path field is not editable)
// or none.
void QMSQuickForwardSheet::updateKeyViewLoop() {
    std::vector<std::shared_ptr<View>> order{bindAddressCombo, bindPortField};
    if (!isProxy()) {
        order.push_back(targetHostCombo);
        order.push_back(targetPortField);
    }
    order.push_back(authModeControl);
    if (authMode() == Password) order.push_back(passwordField);
    if (authMode() == IdentityFile) order.push_back(identityChooseButton);
    order.push_back(nameField);
    // Links each view to the next and stops one short of the end, so the name field's own next
    // view is left as it was.
    for (size_t i = 0; i + 1 < order.size(); ++i) order[i]->setNextKeyView(order[i + 1]);
    window()->setInitialFirstResponder(order.front());
}

void QMSQuickForwardSheet::chooseIdentityFile(Object *) {
    std::weak_ptr<QMSQuickForwardSheet> weakSelf = sharedAs<QMSQuickForwardSheet>();
    // The chooser starts from the current path. Its answer may arrive after the sheet has gone,
    // hence the weak pointer.
    QMSBeginIdentityFileSheet(window(), identityField ? identityField->stringValue() : std::string(), [weakSelf](const std::string &path) {
        if (auto self = weakSelf.lock()) self->identityField->setStringValue(path);
    });
}

// --- The generated name

std::string QMSQuickForwardSheet::baseName() const {
    const std::string type = QMSConnection::nameforType(forwardType);
    const std::string port = trimmed(bindPortField);
    return port.empty() ? type : type + " " + port;
}

std::string QMSQuickForwardSheet::uniqueNameFromBase(const std::string &base) const {
    if (!isNameAvailable || isNameAvailable(base)) return base;
    // Numbering starts at 2, as the plain base counts as the first: if "Web 8080" is taken, "Web
    // 8080 2" is tried, then "Web 8080 3". If all up to 999 are taken the base is returned
    // although it is in use, and the name check in handleSave() then stops the save.
    for (int n = 2; n <= 999; ++n) {
        std::string candidate = foundation::QMSFormat("%@ %d", base, n);
        if (isNameAvailable(candidate)) return candidate;
    }
    return base;
}

void QMSQuickForwardSheet::refreshGeneratedName() {
    if (nameCustomized || !nameField) return;
    // The flag marks the change as the sheet's own. Without it, a text change reported during this
    // call would look like typing, set nameCustomized and end the automatic naming.
    regeneratingName = true;
    nameField->setStringValue(uniqueNameFromBase(baseName()));
    regeneratingName = false;
}

void QMSQuickForwardSheet::quickFieldChanged(Object *) { refreshGeneratedName(); }

void QMSQuickForwardSheet::controlTextDidChange(TextField &field) {
    if (&field == nameField.get()) {
        // Once the user has typed a name, later edits of the port leave it alone, even if the name
        // is then cleared.
        if (!regeneratingName) nameCustomized = true;
        return;
    }
    refreshGeneratedName();
}

// --- Saving

bool QMSQuickForwardSheet::isValidBindAddress(const std::string &text) { return QMSIsHostOrIP(text); }

// Shows a message under the form, or clears the last one when the message is empty; in that case
// it returns before the toast and the beep. The focus view is optional and points the user to the
// field to correct.
void QMSQuickForwardSheet::showError(const std::string &message, const std::shared_ptr<View> &focus) {
    errorLabel->setStringValue(message);
    errorLabel->setHidden(message.empty());
    // Has to follow the label's visibility: left active with a message, it would squeeze the text
    // to no height.
    collapsedErrorHeightConstraint->setActive(message.empty());
    if (!message.empty()) scheduleContentSizeUpdate();
    if (focus) window()->makeFirstResponder(focus);
    if (message.empty()) return;
    QMSToastShow(window(), QMSToastKindError, message);
    Application::shared().beep();
}

// Locks the sheet while the presenter works on the settings. The window's close button is
// included, since closing that way goes past the test in handleCancel().
void QMSQuickForwardSheet::setConfirming(bool on) {
    confirming = on;
    for (auto &weak : {cancelButton, saveButton})
        if (auto button = weak.lock()) button->setEnabled(!on);
    if (auto close = window()->standardWindowButton(WindowButton::Close)) close->setEnabled(!on);
}

// Checks the fields from top to bottom and stops at the first problem, then assembles the settings
// and hands them to onConfirm. The sheet stays open until the presenter answers, so a failed save
// loses none of the input.
void QMSQuickForwardSheet::handleSave(Object *) {
    // Ignores a second Save while the first is still waiting for its answer, which could otherwise
    // create the connection twice.
    if (confirming) return;
    const std::string bindAddress = trimmed(bindAddressCombo), bindPort = trimmed(bindPortField), name = trimmed(nameField);
    const std::string targetHost = trimmed(targetHostCombo), targetPort = trimmed(targetPortField);
    const std::string invalidAddress = QMSLocalizedString("Enter a valid IP address or domain name.");
    const std::string invalidPort = QMSLocalizedString("Enter a port from 1 to 65535.");
    if (!isValidBindAddress(bindAddress)) return showError(invalidAddress, bindAddressCombo);
    if (!QMSConnection::isValidPort(bindPort)) return showError(invalidPort, bindPortField);
    if (!isProxy()) {
        if (targetHost.empty()) return showError(QMSLocalizedString("Enter a destination host."), targetHostCombo);
        if (!isValidBindAddress(targetHost)) return showError(invalidAddress, targetHostCombo);
        if (!QMSConnection::isValidPort(targetPort)) return showError(invalidPort, targetPortField);
    }
    if (name.empty()) return showError(QMSLocalizedString("Name:"), nameField);
    // Checked again even for a generated name, because another connection may have taken it since.
    // Without a check from the presenter, any name that is not empty passes.
    if (isNameAvailable && !isNameAvailable(name))
        return showError(QMSLocalizedString("A connection with this name already exists."), nameField);
    if (authMode() == IdentityFile && trimmed(identityField).empty())
        return showError(QMSLocalizedString("Select an identity file."), identityChooseButton);
    // Removes the message of an earlier attempt now that the fields have passed.
    showError("", nullptr);

    // Starts from the type's defaults, so settings this short form does not offer still get a
    // value.
    Dictionary settings = QMSConnection::defaultConfigForType(forwardType);
    settings.set("name", name);
    const TypeTexts texts = textsForType(forwardType);
    settings.set(texts.bindAddressKey, bindAddress);
    settings.set(texts.bindPortKey, bindPort);
    if (!isProxy()) {
        settings.set(texts.targetHostKey, targetHost);
        settings.set(texts.targetPortKey, targetPort);
    }
    // The host may have been deleted while the sheet was open: a forward without it would have
    // no server.
    auto hostRecord = host.lock();
    if (!hostRecord || !QMSIsConnectionInTree(hostRecord))
        return showError(QMSLocalizedString("The selected host no longer exists."), nullptr);
    // Read again here instead of being kept from buildForm(), so the forward gets the host's
    // server, port and user as they are now.
    const Dictionary hostSettings = hostRecord->connectionConfig();
    // With host credentials the forward refers to the host by UUID and name and carries no
    // password of its own. The other modes do the reverse: they drop the reference and copy
    // server, port and user, so later edits of the host do not reach them.
    if (authMode() == HostCredentials) {
        settings.set("hostProfileUUID", hostSettings.string("UUID"));
        settings.set("hostProfileName", hostRecord->name());
        settings.erase("sshPassword");
    } else {
        settings.erase("hostProfileUUID");
        settings.erase("hostProfileName");
        settings.set("sshServer", hostSettings.string("sshServer"));
        settings.set("sshPort", sshPortText(hostSettings));
        settings.set("sshUsername", hostSettings.string("sshUsername"));
        if (authMode() == Password) {
            // Taken exactly as typed, unlike the other fields, since leading or trailing spaces
            // can belong to a password.
            settings.set("sshPassword", passwordField->stringValue());
            settings.set("useCustomIdentity", false);
        } else {
            settings.set("useCustomIdentity", true);
            settings.set("sshIdentityFile", trimmed(identityField));
        }
    }

    // Must come before onConfirm: the presenter may answer within the call itself, and locking
    // afterwards would undo the unlock done in that answer.
    setConfirming(true);
    if (!onConfirm) return closeAndComplete(false);
    std::weak_ptr<QMSQuickForwardSheet> weakSelf = sharedAs<QMSQuickForwardSheet>();
    // The presenter reports the outcome through this callback. If the sheet has gone by then, the
    // answer is dropped. On success the sheet closes; on failure it is unlocked with its input
    // intact for another try, and keychainFailed merely selects the message.
    onConfirm(settings, [weakSelf](bool saved, bool keychainFailed) {
        auto self = weakSelf.lock();
        if (!self) return;
        self->confirming = false;
        if (saved) return self->closeAndComplete(false);
        self->setConfirming(false);
        self->showError(QMSLocalizedString(keychainFailed ? "The password could not be saved to Keychain." : "An unknown error occurred."),
                        self->passwordField);
    });
}

void QMSQuickForwardSheet::handleCancel(Object *) {
    if (!confirming) closeAndComplete(true);
}

// Catches a close that did not come from the form's own buttons, such as the title bar button, and
// reports it as a cancel. completed_ is set before the callback, so onCancel runs no more than
// once.
void QMSQuickForwardSheet::windowWillClose(Window &) {
    if (completed_) return;
    completed_ = true;
    if (onCancel) onCancel();
}

void QMSQuickForwardSheet::closeAndComplete(bool cancelled) {
    // Set before the window closes: windowWillClose() would otherwise take a successful save for a
    // cancel.
    completed_ = true;
    // The local pointer keeps the window alive until the closing is done, and onCancel is called
    // only after that.
    auto own = window();
    if (auto parent = own->sheetParent())
        parent->endSheet(own);
    else
        own->close();
    if (cancelled && onCancel) onCancel();
}

// Fits the window to its content on a later turn of the main queue, after the caller has finished
// its changes. Several requests before that turn result in a single resize, because the pending
// flag turns the others away.
void QMSQuickForwardSheet::scheduleContentSizeUpdate() {
    if (contentSizeUpdatePending) return;
    contentSizeUpdatePending = true;
    std::weak_ptr<QMSQuickForwardSheet> weakSelf = sharedAs<QMSQuickForwardSheet>();
    foundation::DispatchQueue::main().async([weakSelf] {
        auto self = weakSelf.lock();
        if (!self) return;
        // Cleared before measuring, so a change made from here on can schedule a new update.
        self->contentSizeUpdatePending = false;
        auto content = self->window()->contentView();
        // Rounded up so the last row is not cut: 411.2 becomes 412. A height of 0 means there is
        // nothing to measure, and the window keeps its size.
        const double height = content ? std::ceil(content->fittingSize().height) : 0;
        if (height > 0) self->window()->setContentSize({self->formWidth, height});
    });
}
