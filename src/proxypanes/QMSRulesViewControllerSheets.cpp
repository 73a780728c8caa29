// The rule editor sheet and the default-rule sheet as the user sees them (their controls, rows
// and layout), their texts and pop-up items on each language change, and the pop-up helpers the
// editors share; the rule test sheet, which asks the rule engine about one connection without
// sending anything.

#include <algorithm>
#include <any>
#include <utility>

#include "model/QMSLocalization.h"
#include "platform/appkit/Constraint.h"
#include "platform/appkit/Image.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Text.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyconfig/QMSProxyRuleEngine.h"
#include "proxypanes/QMSProxyFormWidgets.h"
#include "proxypanes/QMSRulesViewController.h"
#include "shell/QMSBundledSymbolIcon.h"

using namespace appkit;
using foundation::Dictionary;

namespace {

// The editor's row captions, in the order formLabels holds them.
constexpr const char *kRuleFormLabels[] = {
    QMS_LOCALIZABLE("Name"),         QMS_LOCALIZABLE("Applications"), QMS_LOCALIZABLE("Exclude Apps"),
    QMS_LOCALIZABLE("Target Hosts"), QMS_LOCALIZABLE("Target Ports"), QMS_LOCALIZABLE("Protocol"),
    QMS_LOCALIZABLE("Action"),       QMS_LOCALIZABLE("Proxy Server"), QMS_LOCALIZABLE("DNS Resolution"),
    QMS_LOCALIZABLE("Notes"),
};
// The values index formLabels and must keep the order of kRuleFormLabels: TargetPorts is 4, and
// entry 4 there is "Target Ports". A caption added, removed or moved in one list has to change in
// the other, or rows get the wrong text.
enum FormLabel { Name, Applications, ExcludeApps, TargetHosts, TargetPorts, Protocol, ActionRow, ProxyServerRow, DNSResolution, Notes };
constexpr const char *kDefaultFormLabels[] = {QMS_LOCALIZABLE("Action"), QMS_LOCALIZABLE("Proxy Server")};

// One of each accepted pattern form; the ports example is the same in every language.
constexpr const char *kApplicationsPlaceholder = QMS_LOCALIZABLE("*, com.example.app, com.example.*, com.ex?mple.app");
// The same pattern forms as for the applications, but without the lone "*".
constexpr const char *kExcludedApplicationsPlaceholder = QMS_LOCALIZABLE("com.example.app, com.example.*, com.ex?mple.app");
// The adjacent literals join into one string with two line breaks. That whole string is what gets
// looked up, so an edit to any part of it changes the key.
constexpr const char *kTargetHostsPlaceholder = QMS_LOCALIZABLE(
    "*, example.com, *.example.com, ex?mple.com, %ComputerName%\n"
    "%SimpleHostnames%, 192.0.2.1, 10.12.*, 192.0.2.*, 10.12.0.0/16\n"
    "192.0.2.10-192.0.2.20, 2001:db8::1, 2001:db8::/32");
// Not looked up, so it is set once in buildEditorControls and refreshSheetTexts leaves it alone.
constexpr const char *kTargetPortsPlaceholder = "*, 80, 443, 8000-9000";

// Both tool tips are constants because the same text is the key for the lookup: this one is looked
// up when the control is built and again on each refresh.
constexpr const char *kDNSCacheToolTip = QMS_LOCALIZABLE("When disabled, this rule skips cached DNS answers and does not store new ones.");
constexpr const char *kDNSRouteToolTip =
    QMS_LOCALIZABLE("Choose this rule's active proxy or the global DNS settings for matching DNS queries.");

// These are the values the pop-ups hold as well as the order of their items. DIRECT comes first,
// so it is the choice a pop-up starts with when nothing was selected before.
constexpr const char *kActions[] = {"DIRECT", "PROXY", "DENY"};
// The DIRECT and PROXY titles are looked up by the action itself.
[[maybe_unused]] constexpr const char *kActionKeys[] = {QMS_LOCALIZABLE("DIRECT"), QMS_LOCALIZABLE("PROXY")};
// The rule test also shows the engine's DNS and INVALID decisions.
[[maybe_unused]] constexpr const char *kDecisionKeys[] = {QMS_LOCALIZABLE("DNS"), QMS_LOCALIZABLE("INVALID")};

// The margin is negated for trailing and bottom edges, where an offset inwards is negative.
constexpr double kSheetMargin = 24, kPopupHeight = 32;

// Adds a constraint and does not replace an earlier one, so call it once per view: two different
// constants on one view would conflict.
void fixWidth(View &view, double width) { LayoutConstraint::activate({view.widthAnchor().constraintEqualToConstant(width)}); }

// The target is weak, so a button does not keep the pane alive. The action is sent to it by name.
// Buttons are placed by constraints alone, which is why the autoresizing translation is switched
// off.
std::shared_ptr<Button> sheetButton(const std::string &title, const char *action, const char *key, const std::weak_ptr<Responder> &target) {
    auto button = Button::withTitle(title, Action(action));
    button->setBezelStyle(BezelStyle::Rounded);
    button->setKeyEquivalent(key);
    button->setTarget(target);
    button->setTranslatesAutoresizingMaskIntoConstraints(false);
    return button;
}

// Starts empty, so it shows nothing until a message is set.
std::shared_ptr<TextField> errorLabel() {
    auto label = QMSRuleLabel("", false, 12);
    label->setTextColor(Color::systemRedColor());
    return label;
}

// Replaces the items with (title, value) pairs, keeping the selected value (fallback when none
// was selected; nullopt leaves the first item selected).
void rebuildPopup(PopUpButton &popup, const std::vector<std::pair<std::string, std::string>> &items,
                  std::optional<std::string> fallback = std::nullopt) {
    // Read before removeAllItems, since the selection goes with the items. With "UDP" selected, a
    // language change builds new titles and the selection is found again by the value "UDP", not
    // by its title.
    auto remembered = QMSSelectedPopupValue(popup);
    // The fallback counts only where no value was selected, as on the first fill of an empty
    // pop-up; it does not override a choice the user has made.
    if (!remembered) remembered = std::move(fallback);
    popup.removeAllItems();
    // The pairs hold std::string, so the value is stored as exactly that type. The two lookup
    // helpers below cast to std::string and would not recognise a const char pointer.
    for (const auto &[title, value] : items) popup.addItemWithTitle(title)->setRepresentedObject(value);
    if (remembered) QMSSelectPopupValue(popup, *remembered);
}

// Pairs a title for the user with the raw action word as its value, so code that reads the
// selection does not depend on the language.
std::vector<std::pair<std::string, std::string>> actionItems() {
    std::vector<std::pair<std::string, std::string>> items;
    for (const char *action : kActions) items.emplace_back(QMSRuleActionTitle(action), action);
    return items;
}

// Rows are lined up at their leading edges and keep their own widths; the callers add the outer
// margins themselves.
std::shared_ptr<StackView> formStack(const std::vector<std::shared_ptr<View>> &rows, double spacing) {
    auto stack = StackView::make(rows);
    stack->setOrientation(UserInterfaceLayoutOrientation::Vertical);
    stack->setAlignment(LayoutAttribute::Leading);
    stack->setSpacing(spacing);
    stack->setTranslatesAutoresizingMaskIntoConstraints(false);
    return stack;
}

}  // namespace

// Selects the first item that holds this string. Items without a string are passed over, because
// the pointer form of any_cast gives null instead of throwing. If no item matches, the selection
// stays as it was.
void QMSSelectPopupValue(PopUpButton &popup, const std::string &value) {
    for (const auto &item : popup.itemArray()) {
        const auto *stored = std::any_cast<std::string>(&item->representedObject());
        if (stored && *stored == value) {
            popup.selectItem(item);
            return;
        }
    }
}

// Gives nullopt both when nothing is selected and when the selected item holds no string. The
// result is a copy, so it outlives the items, which rebuildPopup relies on.
std::optional<std::string> QMSSelectedPopupValue(const PopUpButton &popup) {
    auto item = popup.selectedItem();
    const auto *value = item ? std::any_cast<std::string>(&item->representedObject()) : nullptr;
    return value ? std::optional<std::string>(*value) : std::nullopt;
}

// DENY is shown as it stands in each language, which is why it is missing from kActionKeys. Other
// words are looked up, including the decisions that runRuleTest passes in.
std::string QMSRuleActionTitle(const std::string &action) { return action == "DENY" ? action : QMSLocalizedString(action); }

// Makes the controls of both the rule editor and the default-rule sheet, so it has to run before
// the two methods that lay them out. It uses shared_from_this, so the pane must already be owned
// by a shared pointer and this cannot run from its constructor.
void QMSRulesViewController::buildEditorControls() {
    auto self = weakResponder();
    formLabels.clear();
    // Filled in the order of FormLabel; the rows and refreshSheetTexts both find a caption by its
    // index.
    for (const char *caption : kRuleFormLabels) formLabels.push_back(QMSRuleLabel(QMSLocalizedString(caption), false, 13));

    actionPopup = QMSAnchoredPopUpButton::regularSelectionPopUpButton();
    proxyButton = QMSAnchoredPopUpButton::regularSelectionPopUpButton<QMSProxyChoicePopUpButton>();
    // This item gives the button a title. The servers to choose from are rows of the table set as
    // choiceView below, not items of the pop-up.
    proxyButton->addItemWithTitle(QMSLocalizedString("Proxy Server"));

    proxyChoicesScrollView = ScrollView::make({0, 0, 390, 36});
    proxyChoicesScrollView->setHasVerticalScroller(false);
    proxyChoicesScrollView->setHasHorizontalScroller(false);
    proxyChoicesScrollView->setAutohidesScrollers(true);
    proxyChoicesScrollView->setBorderType(BorderType::NoBorder);
    proxyChoicesScrollView->setDrawsBackground(false);
    // The width of 390 is repeated for the scroll view, the column and the button, so the list is
    // as wide as the control it opens from; change them together.
    proxySelectionTable = std::make_shared<QMSProxySelectionTableView>(Rect{0, 0, 390, 32});
    proxySelectionTable->setHeaderView(nullptr);
    // heightOfRow returns the same 32 for this table. With no spacing between cells, three rows
    // take 96 points.
    proxySelectionTable->setRowHeight(32);
    proxySelectionTable->setIntercellSpacing({0, 0});
    proxySelectionTable->setBackgroundColor(Color::clear());
    auto controller = std::static_pointer_cast<QMSRulesViewController>(shared_from_this());
    proxySelectionTable->setDelegate(std::static_pointer_cast<TableViewDelegate>(controller));
    proxySelectionTable->setDataSource(std::static_pointer_cast<TableViewDataSource>(controller));
    proxySelectionTable->setColumnAutoresizingStyle(TableViewColumnAutoresizingStyle::LastColumnOnly);
    auto choiceColumn = TableColumn::make("proxyChoice", 390);
    choiceColumn->setResizingMask(ColumnResizing::Autoresizing);
    proxySelectionTable->addTableColumn(choiceColumn);
    // The type must be the one pasteboardWriterForRow writes for this table, or validatedDrag
    // finds no row in the drag.
    proxySelectionTable->registerForDraggedTypes({QMSProxyChoiceRowPasteboardType});
    // Rows can be moved inside the application; the next call rules out dragging them to another
    // one.
    proxySelectionTable->setDraggingSourceOperationMask(DragOperation::Move, true);
    proxySelectionTable->setDraggingSourceOperationMask(DragOperation::None, false);
    proxyChoicesScrollView->setDocumentView(proxySelectionTable);
    proxyButton->choiceView = proxyChoicesScrollView;
    // The pane owns the table and the table owns the closures below. Capturing the pane strongly
    // would form a cycle and keep it alive.
    auto weak = weakSelf();
    // A click on a server's name ticks or unticks it as a click on its box does; the drag handle
    // only drags, and a row reached with the arrows is not toggled.
    proxySelectionTable->setAction(Action("proxyChoiceRowClicked:", [weak](Object *sender) {
        auto pane = weak.lock();
        auto *table = dynamic_cast<TableView *>(sender);
        const Event *event = currentEvent();
        // Acts only on a press of the left button over a row. A click on the empty part of the
        // table has no clicked row, and an action sent for any other event is dropped here.
        if (!pane || !table || table->clickedRow() < 0 || !event || event->type != EventType::LeftMouseDown) return;
        // Climbs from the view under the pointer to the top and stops at a drag handle or a
        // button. The checkbox sends toggleProxyChoice: itself, so toggling here as well would
        // undo its click.
        if (auto window = table->window(); window && window->contentView())
            for (auto v = window->contentView()->hitTest(event->locationInWindow); v; v = v->superview())
                if (std::dynamic_pointer_cast<QMSRuleDragHandleView>(v) || std::dynamic_pointer_cast<Button>(v)) return;
        pane->toggleProxyChoice(table->clickedRow());
    }));
    proxyButton->prepareChoiceView = [weak] {
        if (auto pane = weak.lock()) pane->updateProxyChoiceMenuHeight();
    };

    dnsRoutePopup = QMSAnchoredPopUpButton::regularSelectionPopUpButton();
    protocolPopup = QMSAnchoredPopUpButton::regularSelectionPopUpButton();
    dnsCacheButton = Button::checkbox(QMSLocalizedString("Use DNS Cache"));
    dnsCacheButton->setToolTip(QMSLocalizedString(kDNSCacheToolTip));
    // New controls start without chosen servers, so no choice from an earlier editor is carried
    // over.
    selectedProxyIDs.clear();

    failoverButton = Button::checkbox(QMSLocalizedString("Automatic Failover"), Action("failoverChanged:"));
    failoverButton->setTarget(self);
    failoverTimeoutField = QMSProxyTextField(56, "20");
    auto seconds = std::make_shared<NumberFormatter>();
    // Whole seconds from 3 to 60: 3 and 60 are accepted, while 2, 61 and 4.5 fall outside the
    // format.
    seconds->minimum = 3;
    seconds->maximum = 60;
    seconds->allowsFloats = false;
    failoverTimeoutField->setFormatter(seconds);
    failoverTimeoutLabel = QMSRuleLabel(QMSLocalizedString("Connection timeout (seconds)"), false, 12);
    failoverTimeoutLabel->setTextColor(Color::secondaryLabelColor());
    failoverTimeoutLabel->setAlignment(TextAlignment::Right);

    defaultActionPopup = QMSAnchoredPopUpButton::regularSelectionPopUpButton();
    defaultProxyPopup = QMSAnchoredPopUpButton::regularSelectionPopUpButton();
    // One height for the six pop-ups of both sheets. Their widths are set elsewhere: four at the
    // end of this method, the two default ones in buildDefaultRuleSheet.
    for (auto &popup : std::vector<std::shared_ptr<PopUpButton>>{actionPopup, dnsRoutePopup, protocolPopup, defaultActionPopup,
                                                                 defaultProxyPopup, proxyButton})
        LayoutConstraint::activate({popup->heightAnchor().constraintEqualToConstant(kPopupHeight)});
    // These three report a change to the pane. The protocol and DNS route pop-ups get no action
    // here, so choosing in them does not call it.
    for (auto &[popup, action] : std::vector<std::pair<std::shared_ptr<PopUpButton>, const char *>>{
             {actionPopup, "actionChanged:"}, {defaultActionPopup, "defaultActionChanged:"}, {defaultProxyPopup, "defaultProxyChanged:"}}) {
        popup->setAction(Action(action));
        popup->setTarget(self);
    }

    // A field as wide as width where its row has room.
    auto yielding = [](double width) {
        auto field = TextField::textFieldWithString("");
        QMSPreferWidth(*field, width);
        return field;
    };
    nameField = yielding(520);
    // The placeholders of both application fields, and the items of the action, protocol and DNS
    // route pop-ups, come from refreshSheetTexts. It has to run before the editor is shown.
    applicationsField = QMSRuleResizableTextInput::make();
    excludedApplicationsField = yielding(584);
    patternField = QMSRuleResizableTextInput::make();
    patternField->setPlaceholderString(QMSLocalizedString(kTargetHostsPlaceholder));
    portField = yielding(584);
    portField->setPlaceholderString(kTargetPortsPlaceholder);
    notesField = yielding(584);
    enabledButton = Button::checkbox(QMSLocalizedString("Enabled"));

    chooseApplicationsButton = Button::withImage(QMSSymbolImage("folder", kImageNameFolder), Action("chooseApplications:"));
    chooseApplicationsButton->setBordered(false);
    chooseApplicationsButton->setImagePosition(ImagePosition::ImageOnly);
    chooseApplicationsButton->setImageScaling(ImageScaling::ProportionallyDown);
    chooseApplicationsButton->setTarget(self);
    chooseApplicationsButton->setTranslatesAutoresizingMaskIntoConstraints(false);
    LayoutConstraint::activate({chooseApplicationsButton->widthAnchor().constraintEqualToConstant(28),
                                chooseApplicationsButton->heightAnchor().constraintEqualToConstant(28)});

    saveButton = sheetButton(QMSLocalizedString("Save"), "saveRule:", Key::Return, self);
    cancelButton = sheetButton(QMSLocalizedString("Cancel"), "cancelEditor:", Key::Escape, self);
    editorMessageLabel = errorLabel();
    // The width at which the text wraps depends on where Save ends up, so updateEditorMessageWidth
    // sets it after layout.
    editorMessageLabel->setMaximumNumberOfLines(2);
    editorMessageLabel->setLineBreakMode(LineBreakMode::ByWordWrapping);

    // The wide fields give way to longer captions, so every row stays inside the sheet.
    QMSPreferWidth(*applicationsField, 548);
    // 584 is the width the other full-width fields prefer. The applications field asks for 36
    // less, because the 28-point folder button shares its row.
    QMSPreferWidth(*patternField, 584);
    fixWidth(*actionPopup, 220);
    fixWidth(*protocolPopup, 220);
    fixWidth(*proxyButton, 390);
    fixWidth(*dnsRoutePopup, 390);
    // A minimum, not a fixed width, so a longer translation can widen the label. The text is
    // right-aligned and so ends beside the timeout field.
    LayoutConstraint::activate({failoverTimeoutLabel->widthAnchor().constraintGreaterThanOrEqualToConstant(220)});
}

// Lays out the controls that buildEditorControls made; the captions are read from formLabels by
// index, so that list must be filled. Nothing is shown yet.
void QMSRulesViewController::buildRuleEditorSheet() {
    ruleEditor = Panel::make({0, 0, 760, 672}, WindowStyle::Titled);
    // The pane owns the panel through its pointer and shows it again later, so closing must not
    // release it.
    ruleEditor->setReleasedWhenClosed(false);
    auto content = View::make({0, 0, 760, 672});
    ruleEditor->setContentView(content);
    ruleEditor->setInitialFirstResponder(nameField);

    auto row = [this](int caption, std::vector<std::shared_ptr<View>> views) { return QMSRuleFormRow(formLabels[size_t(caption)], views); };
    // A copy, because blank adds labels to it. Added to formLabels itself, they would be in the
    // list that refreshSheetTexts fills by index.
    std::vector<std::shared_ptr<TextField>> captions = formLabels;
    auto blank = [&captions] {
        // Rows without a caption still get an empty label, so that their controls start in the
        // same column as those of the captioned rows.
        auto label = QMSRuleLabel("", false, 13);
        captions.push_back(label);
        return label;
    };
    // Made ahead of the stack because the wider gap below has to name this row.
    auto targetPorts = row(TargetPorts, {portField});
    auto stack = formStack({row(Name, {nameField, enabledButton}), row(Applications, {applicationsField, chooseApplicationsButton}),
                            row(ExcludeApps, {excludedApplicationsField}), row(TargetHosts, {patternField}), targetPorts,
                            row(Protocol, {protocolPopup}), row(ActionRow, {actionPopup}), row(ProxyServerRow, {proxyButton}),
                            QMSRuleFormRow(blank(), {failoverButton, failoverTimeoutLabel, failoverTimeoutField}),
                            row(DNSResolution, {dnsRoutePopup}), QMSRuleFormRow(blank(), {dnsCacheButton}), row(Notes, {notesField})},
                           10);
    // Twice the usual gap of 10, which sets the rows from Name to Target Ports apart from those
    // that follow.
    stack->setCustomSpacing(20, targetPorts);
    // Has to come after the rows are made, since building them is what adds the blank labels to
    // captions.
    QMSAlignFormCaptions(captions);
    for (const std::shared_ptr<View> &view : std::vector<std::shared_ptr<View>>{stack, saveButton, cancelButton, editorMessageLabel})
        content->addSubview(view);
    // The sheet keeps its size: where wider fonts make the Name row longer, the row may come
    // closer to the trailing edge than the margin.
    auto trailingMargin = stack->trailingAnchor().constraintLessThanOrEqualTo(content->trailingAnchor(), -kSheetMargin);
    // Below the priority at which a window holds its size, so a long row breaks this margin
    // instead of widening the sheet.
    trailingMargin->setPriority(LayoutPriority::DragThatCannotResizeWindow);
    // Cancel is fixed to the bottom right corner, Save follows it and the message follows Save.
    // The message keeps at least 8 points below the form and ends 12 points before Save, so it can
    // grow neither into the rows nor under the buttons.
    LayoutConstraint::activate({
        stack->leadingAnchor().constraintEqualTo(content->leadingAnchor(), kSheetMargin),
        stack->topAnchor().constraintEqualTo(content->topAnchor(), kSheetMargin),
        cancelButton->trailingAnchor().constraintEqualTo(content->trailingAnchor(), -kSheetMargin),
        cancelButton->bottomAnchor().constraintEqualTo(content->bottomAnchor(), -18),
        saveButton->trailingAnchor().constraintEqualTo(cancelButton->leadingAnchor(), -10),
        saveButton->centerYAnchor().constraintEqualTo(cancelButton->centerYAnchor()),
        editorMessageLabel->leadingAnchor().constraintEqualTo(stack->leadingAnchor()),
        editorMessageLabel->topAnchor().constraintGreaterThanOrEqualTo(stack->bottomAnchor(), 8),
        editorMessageLabel->bottomAnchor().constraintEqualTo(saveButton->topAnchor(), -12),
        editorMessageLabel->trailingAnchor().constraintLessThanOrEqualTo(saveButton->leadingAnchor(), -12),
        trailingMargin,
    });
    // Every row keeps the margin (the Name row the sheet's edge, as above): its wide field
    // narrows where the captions widen.
    for (const auto &formRow : stack->arrangedSubviews()) {
        // The first row, Name, may reach the edge of the sheet (inset 0); the others must stop 24
        // points before it.
        const double inset = formRow == stack->arrangedSubviews().front() ? 0 : kSheetMargin;
        auto margin = formRow->trailingAnchor().constraintLessThanOrEqualTo(content->trailingAnchor(), -inset);
        // Set before the constraint is activated, because AppKit does not let an active required
        // constraint become an optional one.
        margin->setPriority(QMSFormRowMarginPriority);
        margin->setActive(true);
    }
}

// Needs the two default pop-ups from buildEditorControls. Its Cancel button sends the same
// cancelEditor: as the rule editor, so that one action has to serve both sheets.
void QMSRulesViewController::buildDefaultRuleSheet() {
    defaultEditor = Panel::make({0, 0, 440, 190}, WindowStyle::Titled);
    defaultEditor->setReleasedWhenClosed(false);
    defaultEditor->setTitle(QMSLocalizedString("Default Rule"));
    auto content = View::make({0, 0, 440, 190});
    defaultEditor->setContentView(content);

    // Emptied first, so that a second build does not leave old labels at indexes 0 and 1, which
    // the rows and refreshSheetTexts use.
    defaultFormLabels.clear();
    for (const char *caption : kDefaultFormLabels) defaultFormLabels.push_back(QMSRuleLabel(QMSLocalizedString(caption), false, 13));
    fixWidth(*defaultActionPopup, 220);
    fixWidth(*defaultProxyPopup, 220);
    auto stack = formStack({QMSRuleFormRow(defaultFormLabels[0], {defaultActionPopup}), QMSRuleFormRow(defaultFormLabels[1], {defaultProxyPopup})}, 12);
    QMSAlignFormCaptions(defaultFormLabels);
    auto self = weakResponder();
    defaultSaveButton = sheetButton(QMSLocalizedString("Save"), "saveDefaultRule:", Key::Return, self);
    defaultCancelButton = sheetButton(QMSLocalizedString("Cancel"), "cancelEditor:", Key::Escape, self);
    defaultMessageLabel = errorLabel();
    for (const std::shared_ptr<View> &view : std::vector<std::shared_ptr<View>>{stack, defaultSaveButton, defaultCancelButton, defaultMessageLabel})
        content->addSubview(view);
    LayoutConstraint::activate({
        stack->leadingAnchor().constraintEqualTo(content->leadingAnchor(), kSheetMargin),
        stack->topAnchor().constraintEqualTo(content->topAnchor(), kSheetMargin),
        defaultCancelButton->trailingAnchor().constraintEqualTo(content->trailingAnchor(), -kSheetMargin),
        defaultCancelButton->bottomAnchor().constraintEqualTo(content->bottomAnchor(), -20),
        defaultSaveButton->trailingAnchor().constraintEqualTo(defaultCancelButton->leadingAnchor(), -10),
        defaultSaveButton->centerYAnchor().constraintEqualTo(defaultCancelButton->centerYAnchor()),
        defaultMessageLabel->leadingAnchor().constraintEqualTo(stack->leadingAnchor()),
        defaultMessageLabel->bottomAnchor().constraintEqualTo(defaultSaveButton->topAnchor(), -10),
    });
}

// Runs after both sheets are built, since it writes straight to their controls. Pop-ups are
// refilled here and not only retitled, so this is also what fills them the first time. Selections
// survive because rebuildPopup finds them again by value.
void QMSRulesViewController::refreshSheetTexts() {
    // Bounded by both lists, so it does nothing while the labels have not been made.
    for (size_t i = 0; i < formLabels.size() && i < std::size(kRuleFormLabels); ++i) formLabels[i]->setStringValue(QMSLocalizedString(kRuleFormLabels[i]));
    for (size_t i = 0; i < defaultFormLabels.size() && i < std::size(kDefaultFormLabels); ++i)
        defaultFormLabels[i]->setStringValue(QMSLocalizedString(kDefaultFormLabels[i]));
    for (auto *button : {saveButton.get(), defaultSaveButton.get()}) button->setTitle(QMSLocalizedString("Save"));
    for (auto *button : {cancelButton.get(), defaultCancelButton.get()}) button->setTitle(QMSLocalizedString("Cancel"));
    defaultEditor->setTitle(QMSLocalizedString("Default Rule"));
    enabledButton->setTitle(QMSLocalizedString("Enabled"));
    failoverButton->setTitle(QMSLocalizedString("Automatic Failover"));
    dnsCacheButton->setTitle(QMSLocalizedString("Use DNS Cache"));
    dnsCacheButton->setToolTip(QMSLocalizedString(kDNSCacheToolTip));
    failoverTimeoutLabel->setStringValue(QMSLocalizedString("Connection timeout (seconds)"));
    updateProxyButtonTitle();
    // No fallback is given, so on the first fill the first item, "ruleProxy", is the selected one;
    // the order of the pairs decides that default.
    rebuildPopup(*dnsRoutePopup, {{QMSLocalizedString("Through Current Rule Proxy"), "ruleProxy"}, {QMSLocalizedString("Global DNS Settings"), "globalProvider"}});
    dnsRoutePopup->setToolTip(QMSLocalizedString(kDNSRouteToolTip));
    applicationsField->setPlaceholderString(QMSLocalizedString(kApplicationsPlaceholder));
    patternField->setPlaceholderString(QMSLocalizedString(kTargetHostsPlaceholder));
    excludedApplicationsField->setPlaceholderString(QMSLocalizedString(kExcludedApplicationsPlaceholder));
    applicationsField->textView()->setAccessibilityLabel(QMSLocalizedString("Applications"));
    patternField->textView()->setAccessibilityLabel(QMSLocalizedString("Target Hosts"));
    // "TCP" and "UDP" read the same in every language.
    rebuildPopup(*protocolPopup, {{QMSLocalizedString("Any Protocol"), "ANY"}, {"TCP", "TCP"}, {"UDP", "UDP"}}, std::string("ANY"));
    chooseApplicationsButton->setToolTip(QMSLocalizedString("Choose Applications..."));
    // The same items for a rule and for the default rule, yet each pop-up keeps its own selection.
    // On the first fill both start at DIRECT.
    rebuildPopup(*actionPopup, actionItems());
    rebuildPopup(*defaultActionPopup, actionItems());
    // Comes last: new button titles change the width of Save and Cancel, and with it the room left
    // for the message.
    updateEditorMessageWidth();
}

void QMSRulesViewController::updateEditorMessageWidth() {
    // A long message wraps (two lines at most) in the room left of Save, which depends on the
    // buttons' titles.
    auto content = ruleEditor ? ruleEditor->contentView() : nullptr;
    // Without the sheet there is no frame to measure.
    if (!content) return;
    // The frame of Save is read next, and it would still be the old one if the titles had changed
    // since the last layout.
    content->layoutSubtreeIfNeeded();
    // The margin is where the message begins and 12 is the gap its constraint keeps before Save.
    // With Save starting at 560, the room is 560 - 12 - 24 = 524.
    const double room = saveButton->frame().minX() - 12 - kSheetMargin;
    // Before Save has a useful position the difference can be negative, so it is held at 0.
    editorMessageLabel->setPreferredMaxLayoutWidth(std::max(room, 0.0));
    // The label's height follows from the new wrapping width, so its old measured size has to be
    // dropped.
    editorMessageLabel->invalidateIntrinsicContentSize();
}

// ---- The rule test sheet

namespace {

// The port of a rule test: decimal digits only (leading zeros allowed), 1 to 65535.
std::optional<unsigned> ruleTestPort(const std::string &text) {
    if (text.empty()) return std::nullopt;
    unsigned long value = 0;
    for (char c : text) {
        // Turns down signs, inner spaces and decimal points, so "+80" and "80.0" are not ports.
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + unsigned(c - '0');
        // Checked after each digit, so the value stays below 655360 however long the text is and
        // cannot overflow. "70000" fails at its last digit; "00443" passes as 443.
        if (value > 65535) return std::nullopt;
    }
    // Catches "0" and "000", which pass the digit check.
    if (value < 1) return std::nullopt;
    return unsigned(value);
}

}  // namespace

// Builds a new panel each time, so the fields do not carry over an earlier test and the captions
// are in the current language. For that reason refreshSheetTexts has nothing to do for this sheet.
void QMSRulesViewController::openRuleTest() {
    // testRulePanel can hold one panel, so an open one is ended before its pointer is overwritten.
    if (testRulePanel) closeRuleTest();
    auto self = weakResponder();
    testRulePanel = Panel::make({0, 0, 480, 300}, WindowStyle::Titled);
    testRulePanel->setReleasedWhenClosed(false);
    testRulePanel->setTitle(QMSLocalizedString("Test Rule"));
    auto content = View::make({0, 0, 480, 300});
    testRulePanel->setContentView(content);

    testApplicationField = QMSProxyTextField(300);
    testHostField = QMSProxyTextField(300);
    testPortField = QMSProxyTextField(300, "443");
    testProtocolPopup = QMSAnchoredPopUpButton::regularSelectionPopUpButton();
    // Wrapped in std::string because QMSSelectedPopupValue looks for that type; a bare literal
    // would read as no value at all.
    for (const char *protocol : {"TCP", "UDP"}) testProtocolPopup->addItemWithTitle(protocol)->setRepresentedObject(std::string(protocol));
    testProtocolPopup->selectItemAtIndex(0);
    fixWidth(*testProtocolPopup, 160);
    testResultLabel = QMSRuleLabel("", false, 13);
    testResultLabel->setMaximumNumberOfLines(2);
    testResultLabel->setLineBreakMode(LineBreakMode::ByWordWrapping);

    // The captions are marked for translation where the rows are made, and looked up in here.
    auto row = [](const char *caption, const std::shared_ptr<View> &control) {
        return QMSRuleFormRow(QMSRuleLabel(QMSLocalizedString(caption), false, 13), {control});
    };
    auto stack = formStack({row(QMS_LOCALIZABLE("Application ID"), testApplicationField), row(QMS_LOCALIZABLE("Target Host"), testHostField),
                            row(QMS_LOCALIZABLE("Target Port"), testPortField), row(QMS_LOCALIZABLE("Protocol"), testProtocolPopup)},
                           10);
    // The two buttons are local: the content view keeps them, and no other method needs to reach
    // them.
    auto testButton = sheetButton(QMSLocalizedString("Test"), "runRuleTest:", Key::Return, self);
    auto closeButton = sheetButton(QMSLocalizedString("Close"), "closeRuleTest:", Key::Escape, self);
    for (const std::shared_ptr<View> &view : std::vector<std::shared_ptr<View>>{stack, testResultLabel, testButton, closeButton})
        content->addSubview(view);
    // Both ends of the result label are fixed, so a long result wraps onto its second line within
    // the sheet. Close takes its bottom edge from Test, so the two move together.
    LayoutConstraint::activate({
        stack->leadingAnchor().constraintEqualTo(content->leadingAnchor(), kSheetMargin),
        stack->topAnchor().constraintEqualTo(content->topAnchor(), 20),
        testResultLabel->leadingAnchor().constraintEqualTo(stack->leadingAnchor()),
        testResultLabel->trailingAnchor().constraintEqualTo(content->trailingAnchor(), -kSheetMargin),
        testResultLabel->topAnchor().constraintEqualTo(stack->bottomAnchor(), 16),
        closeButton->trailingAnchor().constraintEqualTo(content->trailingAnchor(), -kSheetMargin),
        testButton->trailingAnchor().constraintEqualTo(closeButton->leadingAnchor(), -10),
        testButton->bottomAnchor().constraintEqualTo(content->bottomAnchor(), -18),
        closeButton->bottomAnchor().constraintEqualTo(testButton->bottomAnchor()),
    });
    testRulePanel->setInitialFirstResponder(testApplicationField);
    // Asks for the view without loading it. If the pane has no view or no window, the panel is
    // built but not shown, and closeRuleTest then takes its branch for a panel without a parent.
    auto pane = viewIfLoaded();
    if (auto window = pane ? pane->window() : nullptr) window->beginSheet(testRulePanel);
}

void QMSRulesViewController::runRuleTest() {
    // closeRuleTest empties this pointer, so an action that arrives after closing ends here.
    if (!testRulePanel) return;
    const std::string application = foundation::text::trim(testApplicationField->stringValue());
    const std::string host = foundation::text::trim(testHostField->stringValue());
    const std::optional<unsigned> port = ruleTestPort(foundation::text::trim(testPortField->stringValue()));
    // One message covers each kind of missing or wrong input, and the engine is not asked. Spaces
    // around an entry are trimmed beforehand, so " 443 " is a valid port.
    if (application.empty() || host.empty() || !port) {
        testResultLabel->setStringValue(QMSLocalizedString("Enter an application ID, host, and port from 1 to 65535."));
        return;
    }
    // What is saved decides, not the pane's working copy (unless nothing can be loaded).
    const std::optional<Dictionary> stored = QMSProxyConfiguration::load();
    // A reference, to avoid copying the document; stored stays in scope for as long as it is used.
    const Dictionary &document = stored ? *stored : configuration;
    // An optional without a value does not equal "UDP", so a missing selection is tested like TCP.
    const Dictionary decision = QMSSelectedPopupValue(*testProtocolPopup) == std::string("UDP")
                                    ? QMSProxyRuleEngine::decisionForUDPHost(host, *port, application, document)
                                    : QMSProxyRuleEngine::decisionForHost(host, *port, application, document);

    // A decision without a rule name is shown as the default rule.
    const std::string &ruleName = QMSString(decision, decisionkeys::kRuleName);
    const std::string rule = ruleName.empty() ? QMSLocalizedString("Default Rule") : ruleName;
    const std::string &actionCode = QMSString(decision, decisionkeys::kAction);
    // A decision without an action is reported as invalid, not left blank.
    const std::string action = QMSRuleActionTitle(actionCode.empty() ? std::string(kRuleActionInvalid) : actionCode);
    std::string proxyName;
    // The host stands in for a server without a name. If there is no proxy, or it has neither, the
    // text below leaves out its third part.
    if (const Dictionary *proxy = decision.dictionary(decisionkeys::kProxy)) {
        proxyName = QMSString(*proxy, proxykeys::kName);
        if (proxyName.empty()) proxyName = QMSString(*proxy, proxykeys::kHost);
    }
    // With a rule "Office", the action PROXY and a server "Tunnel", the English text reads
    // "Matched rule: Office · PROXY · Tunnel". The separate shorter format avoids a trailing dot
    // when there is no server to name.
    testResultLabel->setStringValue(proxyName.empty()
                                        ? foundation::QMSFormat(QMSLocalizedString("Matched rule: %@ · %@"), rule, action)
                                        : foundation::QMSFormat(QMSLocalizedString("Matched rule: %@ · %@ · %@"), rule, action, proxyName));
}

void QMSRulesViewController::closeRuleTest() {
    // The field is emptied before the sheet ends, so a second call meanwhile finds nothing to
    // close. The local pointer keeps the panel alive until this method returns.
    auto panel = std::exchange(testRulePanel, nullptr);
    if (!panel) return;
    // A panel that was not attached to a window has no parent to end it, so it is just taken off
    // the screen.
    if (auto parent = panel->sheetParent()) parent->endSheet(panel, 0);
    else panel->orderOut();
}
