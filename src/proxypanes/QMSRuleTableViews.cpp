/*
 * Handles the shortcut keys and row painting of the rule tables and builds their cells. Key
 * presses are turned into actions sent to the table's target or delegate, and whatever no receiver
 * takes goes on to the base table. Row painting depends on flags that must be set on the row
 * before it draws, and splits the work between the background and selection passes. The cell
 * factories create the subviews, register them with the cell and fix the layout, leaving texts,
 * images and checkbox states for the caller to fill in.
 */
#include "proxypanes/QMSRuleTableViews.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/appkit/Application.h"
#include "platform/appkit/Constraint.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/TextField.h"
#include "proxypanes/QMSRuleWidgets.h"

using namespace appkit;

namespace {

// Modifier bits outside this mask are ignored when the shortcut is compared, so only these four
// decide whether Command was pressed alone.
constexpr unsigned kCheckedModifiers = Modifier::Shift | Modifier::Control | Modifier::Option | Modifier::Command;

std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Fills the dirty part of the row with colour, composited over what is below.
void tint(const Rect &area, const Color &colour) {
    auto *ctx = GraphicsContext::current();
    // An empty area or a missing drawing context makes this a no-op, so callers need no checks of
    // their own.
    if (!ctx || area.isEmpty()) return;
    // The saved state keeps the fill colour and compositing mode from leaking into whatever is
    // drawn next in the same context.
    ctx->saveGState();
    ctx->setCompositingOperation(CompositingOperation::SourceOver);
    ctx->setFillColor(colour);
    ctx->fillRect(area);
    ctx->restoreGState();
}

}  // namespace

void QMSRuleTableView::keyDown(const Event &e) {
    const int row = selectedRow();
    // The characters without modifiers are preferred, since held modifiers can alter the others;
    // those are the fallback when the first are empty.
    const std::string key = e.charactersIgnoringModifiers.empty() ? e.characters : e.charactersIgnoringModifiers;
    // Sending the action comes last because it has an effect and must run only once the key and
    // row have passed. With five rows, rows 0 to 3 qualify; row 4 is the default rule and -1 means
    // no selection.
    if ((e.modifiers() & kCheckedModifiers) == Modifier::Command && lowercased(key) == "d" && row >= 0 &&
        row != numberOfRows() - 1 && Application::shared().sendAction("duplicateSelectedRule:", target().get(), this))
        return;
    TableView::keyDown(e);
}

void QMSProxySelectionTableView::keyDown(const Event &e) {
    // Only Option is tested, so the shortcut also works with further modifiers held.
    if ((e.modifiers() & Modifier::Option) && (e.keyCode == KeyCode::UpArrow || e.keyCode == KeyCode::DownArrow)) {
        // The action needs a Responder to receive it. A delegate that is absent or of another kind
        // gives null here, and the arrow key keeps its usual table behaviour.
        auto receiver = std::dynamic_pointer_cast<Responder>(delegate());
        const char *action = e.keyCode == KeyCode::UpArrow ? "moveSelectedProxyUp:" : "moveSelectedProxyDown:";
        if (receiver && Application::shared().sendAction(action, receiver.get(), this)) return;
    }
    TableView::keyDown(e);
}

// A row flagged as both monitor and default rule is painted as a monitor row, because each test
// gives the monitor flag precedence.
void QMSRuleTableRowView::drawBackgroundInRect(const Rect &dirty) {
    if (!monitorRow() && !defaultRule()) {
        TableRowView::drawBackgroundInRect(dirty);
        return;
    }
    // This base must go down first: the tints that follow are nearly transparent and take their
    // look from the colour beneath them.
    tint(dirty, Color::controlBackgroundColor());
    if (defaultRule() && !monitorRow()) {
        tint(dirty, Color::secondaryLabelColor().withAlphaComponent(0.04));
        return;
    }
    if (alternateRow()) tint(dirty, Color::secondaryLabelColor().withAlphaComponent(0.045));
    // The accent is laid over the alternate band rather than replacing it, so a selected odd row
    // carries both tints.
    if (isSelected()) tint(dirty, Color::controlAccentColor().withAlphaComponent(0.2));
}

void QMSRuleTableRowView::drawSelectionInRect(const Rect &dirty) {
    // The background pass has already tinted a selected monitor row; painting here as well would
    // apply the accent twice.
    if (monitorRow()) return;
    QMSAccentSelectionRowView::drawSelectionInRect(dirty);
}

// The checkbox is centred and the handle hangs off its leading edge. With a 16-point handle and a
// 6-point gap, the handle starts 22 points before the checkbox, so the column has to be wide
// enough for that on both sides of its centre.
std::shared_ptr<QMSRuleEnabledCellView> QMSRuleEnabledCellView::make(const std::string &identifier) {
    auto cell = std::make_shared<QMSRuleEnabledCellView>();
    cell->setIdentifier(identifier);
    cell->checkbox = Button::checkbox("");
    // Each view placed by constraints needs this off; otherwise its initial frame would be turned
    // into constraints that conflict with those below.
    cell->checkbox->setTranslatesAutoresizingMaskIntoConstraints(false);
    cell->dragHandle = QMSRuleDragHandleView::make({0, 0, 16, 16});
    cell->dragHandle->setTranslatesAutoresizingMaskIntoConstraints(false);
    cell->addSubview(cell->checkbox);
    cell->addSubview(cell->dragHandle);
    LayoutConstraint::activate({
        cell->checkbox->centerXAnchor().constraintEqualTo(cell->centerXAnchor()),
        cell->checkbox->centerYAnchor().constraintEqualTo(cell->centerYAnchor()),
        cell->dragHandle->widthAnchor().constraintEqualToConstant(16),
        cell->dragHandle->heightAnchor().constraintEqualToConstant(16),
        cell->dragHandle->centerYAnchor().constraintEqualTo(cell->centerYAnchor()),
        cell->dragHandle->trailingAnchor().constraintEqualTo(cell->checkbox->leadingAnchor(), -6),
    });
    return cell;
}

// From the leading edge the checkbox covers 4 to 26, the image 29 to 45, and the label starts at
// 51. The handle is pinned to the trailing edge, so the label takes up changes in width.
std::shared_ptr<QMSProxyChoiceCellView> QMSProxyChoiceCellView::make(const std::string &identifier) {
    auto cell = std::make_shared<QMSProxyChoiceCellView>();
    cell->setIdentifier(identifier);
    cell->checkbox = Button::checkbox("");
    auto image = std::make_shared<ImageView>(Rect{0, 0, 16, 16});
    image->setImageScaling(ImageScaling::None);
    auto label = TextField::labelWithString("");
    label->setLineBreakMode(LineBreakMode::ByTruncatingTail);
    label->setMaximumNumberOfLines(1);
    cell->dragHandle = QMSRuleDragHandleView::make({0, 0, 16, 16});
    // Registering the image and label lets table code reach them through the cell's standard
    // accessors; it is the loop below that puts them into the view tree, in the order listed.
    cell->setImageView(image);
    cell->setTextField(label);
    for (const std::shared_ptr<View> &view : std::vector<std::shared_ptr<View>>{cell->checkbox, image, label, cell->dragHandle}) {
        view->setTranslatesAutoresizingMaskIntoConstraints(false);
        cell->addSubview(view);
    }
    // An upper limit rather than an equality lets a short name keep its natural width, while a
    // long one is truncated 8 points before the handle.
    auto labelTrailing = label->trailingAnchor().constraintLessThanOrEqualTo(cell->dragHandle->leadingAnchor(), -8);
    LayoutConstraint::activate({
        cell->checkbox->leadingAnchor().constraintEqualTo(cell->leadingAnchor(), 4),
        cell->checkbox->centerYAnchor().constraintEqualTo(cell->centerYAnchor()),
        cell->checkbox->widthAnchor().constraintEqualToConstant(22),
        cell->checkbox->heightAnchor().constraintEqualToConstant(18),
        image->leadingAnchor().constraintEqualTo(cell->checkbox->trailingAnchor(), 3),
        image->centerYAnchor().constraintEqualTo(cell->centerYAnchor()),
        image->widthAnchor().constraintEqualToConstant(16),
        image->heightAnchor().constraintEqualToConstant(16),
        label->leadingAnchor().constraintEqualTo(image->trailingAnchor(), 6),
        label->centerYAnchor().constraintEqualTo(cell->centerYAnchor()),
        labelTrailing,
        cell->dragHandle->trailingAnchor().constraintEqualTo(cell->trailingAnchor()),
        cell->dragHandle->centerYAnchor().constraintEqualTo(cell->centerYAnchor()),
        cell->dragHandle->widthAnchor().constraintEqualToConstant(16),
        cell->dragHandle->heightAnchor().constraintEqualToConstant(16),
    });
    return cell;
}

// The label is pinned on all four sides, so the cell's height follows the wrapped text: its height
// plus 14 points, at a width 16 points less than the cell's.
std::shared_ptr<TableCellView> QMSRuleTextCellView(const std::string &identifier, bool withImage, bool centred) {
    auto cell = std::make_shared<TableCellView>();
    cell->setIdentifier(identifier);
    auto label = TextField::wrappingLabelWithString("");
    // Shown only: a click on it is a click on the row (selection, double click to edit, drag).
    label->setSelectable(false);
    label->setLineBreakMode(LineBreakMode::ByWordWrapping);
    // Zero means no limit, which an action listing many proxies needs.
    label->setMaximumNumberOfLines(0);
    label->setFont(Font::systemFont(12));
    if (centred) label->setAlignment(TextAlignment::Center);
    label->setTranslatesAutoresizingMaskIntoConstraints(false);
    cell->setTextField(label);
    cell->addSubview(label);
    LayoutConstraint::activate({
        label->leadingAnchor().constraintEqualTo(cell->leadingAnchor(), 8),
        label->trailingAnchor().constraintEqualTo(cell->trailingAnchor(), -8),
        label->topAnchor().constraintEqualTo(cell->topAnchor(), 7),
        label->bottomAnchor().constraintEqualTo(cell->bottomAnchor(), -7),
    });
    // The image shares the label's leading edge and relies on the 20-point indent from
    // QMSRuleActionText for room: it covers 8 to 24, and the indented names start at 28. Its top
    // is 15 points below the label's, which brings it down past the title line. Changing the
    // indent, the font size or the insets means adjusting these numbers too.
    if (withImage) {
        auto image = std::make_shared<ImageView>(Rect{0, 0, 16, 16});
        image->setImageScaling(ImageScaling::None);
        image->setTranslatesAutoresizingMaskIntoConstraints(false);
        cell->setImageView(image);
        cell->addSubview(image);
        LayoutConstraint::activate({
            image->leadingAnchor().constraintEqualTo(cell->leadingAnchor(), 8),
            image->topAnchor().constraintEqualTo(label->topAnchor(), 15),
            image->widthAnchor().constraintEqualToConstant(16),
            image->heightAnchor().constraintEqualToConstant(16),
        });
    }
    return cell;
}
