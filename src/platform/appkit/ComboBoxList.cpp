// The combo box's arrow button and its list, shown as a borderless pop-up window below the
// field.

#include <algorithm>
#include <cmath>

#include "platform/appkit/ControlDrawing.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextFieldVariants.h"
#include "platform/appkit/Window.h"

namespace appkit {

namespace {

// The rows of the list; a click chooses one, moving the pointer highlights it.
class ComboBoxListView : public View {
public:
    // The box owns the list window and through it this view, so the view holds the box weakly to
    // avoid a cycle.
    explicit ComboBoxListView(std::weak_ptr<ComboBox> box, Rect frame) : View(frame), box_(std::move(box)) {}
    bool isFlipped() const override { return true; }

    // Gives -1 above the first row, below the last one, or once the box is gone. With an item
    // height of 20, y = 45 is row 2. The x position is not looked at.
    int rowAt(Point p) const {
        auto box = box_.lock();
        if (!box || p.y < 0) return -1;
        int row = int(std::floor(p.y / box->itemHeight()));
        return row < box->numberOfItems() ? row : -1;
    }

    void drawRect(const Rect &) override {
        auto *ctx = GraphicsContext::current();
        auto box = box_.lock();
        if (!ctx || !box) return;
        Rect b = bounds();
        ctx->setFillColor(Color::controlBackgroundColor());
        ctx->fillRect(b);
        double h = box->itemHeight();
        for (int i = 0; i < box->numberOfItems(); ++i) {
            Rect row{0, i * h, b.width(), h};
            // Rows that start below the view's bottom edge are not drawn, which ends the loop
            // early for long lists.
            if (row.minY() > b.maxY()) break;
            bool lit = i == box->highlightedIndex();
            if (lit) {
                ctx->setFillColor(Color::selectedContentBackgroundColor());
                ctx->fillRect(row);
            }
            control_drawing::drawLine(*ctx, box->itemObjectValueAtIndex(i), {6, row.minY(), b.width() - 12, h}, box->font(),
                                      lit ? Color::whiteColor() : Color::labelColor());
        }
        ctx->setStrokeColor(Color::separatorColor());
        ctx->setLineWidth(1);
        ctx->strokeRect(b.insetBy(0.5, 0.5));
    }

    void mouseMoved(const Event &e) override {
        // Off the rows rowAt gives -1, which clears the highlight. Pressing and dragging take the
        // same path.
        if (auto box = box_.lock()) box->setHighlightedIndex(rowAt(convertPointFrom(e.locationInWindow, nullptr)));
    }
    void mouseDragged(const Event &e) override { mouseMoved(e); }
    void mouseDown(const Event &e) override { mouseMoved(e); }
    // The choice is made on release, so a press can still slide to another row. Releasing off the
    // rows chooses nothing.
    void mouseUp(const Event &e) override {
        auto box = box_.lock();
        if (!box) return;
        int row = rowAt(convertPointFrom(e.locationInWindow, nullptr));
        if (row >= 0) box->chooseItemAt(row);
    }

private:
    std::weak_ptr<ComboBox> box_;
};

}  // namespace

Rect ComboBox::buttonRectForBounds(const Rect &b) const {
    return {b.maxX() - kButtonWidth, b.minY(), std::min(kButtonWidth, b.width()), b.height()};
}

Rect ComboBox::titleRectForBounds(const Rect &b) const {
    // A box narrower than the button leaves a text area of width 0, not a negative one.
    return {b.minX(), b.minY(), std::max(0.0, b.width() - kButtonWidth), b.height()};
}

void ComboBox::drawRect(const Rect &) {
    auto *ctx = GraphicsContext::current();
    if (!ctx) return;
    Rect button = buttonRectForBounds(bounds());
    ctx->setFillColor(isEnabled() ? Color::controlAccentColor() : Color::systemGrayColor());
    ctx->fillRoundedRect(button.insetBy(1.5, 1.5), 4);
    // A single chevron pointing down, drawn upright whatever the view's flipping.
    double dir = isFlipped() ? 1 : -1;
    BezierPath p;
    p.moveTo({button.midX() - 3.5, button.midY() - dir * 1.5});
    p.lineTo({button.midX(), button.midY() + dir * 2});
    p.lineTo({button.midX() + 3.5, button.midY() - dir * 1.5});
    ctx->setStrokeColor(Color::whiteColor());
    ctx->setLineWidth(1.5);
    ctx->setLineCap(LineCap::Round);
    ctx->setLineJoin(LineJoin::Round);
    ctx->strokePath(p);
}

void ComboBox::mouseDown(const Event &event) {
    Point p = convertPointFrom(event.locationInWindow, nullptr);
    // The button toggles the list; clicks elsewhere, and those on a disabled box, go on to the
    // text field.
    if (isEnabled() && buttonRectForBounds(bounds()).contains(p)) {
        if (isListShown())
            dismissList();
        else
            popUpList();
        return;
    }
    TextField::mouseDown(event);
}

void ComboBox::setHighlightedIndex(int index) {
    if (index < -1 || index >= numberOfItems()) index = -1;
    // Pointer moves within one row stop here, without a redraw or a notification.
    if (index == highlighted_) return;
    highlighted_ = index;
    if (listWindow_ && listWindow_->contentView()) listWindow_->contentView()->setNeedsDisplay();
    propertyDidChange("highlightedIndex");
}

void ComboBox::openListWindow() {
    auto window = this->window();
    if (!window) return;
    // Thirty items with ten visible give 10 rows, and an empty list still gets one. The inner max
    // keeps the upper bound at 1 or more, as std::clamp needs bounds in order.
    int rows = std::clamp(numberOfItems(), 1, int(std::max(1L, numberOfVisibleItems())));
    double height = rows * itemHeight() + 2;
    Rect below = convertRectToScreen(bounds());
    // Screen y grows upwards, so subtracting the height from the field's lower edge puts the
    // list's top right against it.
    auto list = Window::make({below.minX(), below.minY() - height, below.width(), height}, WindowStyle::Borderless);
    list->setLevel(WindowLevel::PopUpMenu);
    list->setReleasedWhenClosed(false);
    list->setContentView(std::make_shared<ComboBoxListView>(sharedAs<ComboBox>(), Rect{0, 0, below.width(), height}));
    // Set directly and not through setHighlightedIndex, so no change is announced; the new window
    // starts with the selected item lit.
    highlighted_ = indexOfSelectedItem();
    listWindow_ = list;
    list->orderFront();
}

void ComboBox::closeListWindow() {
    // Moving the pointer out empties listWindow_ before close runs, so anything called during the
    // close finds no list window.
    auto list = std::move(listWindow_);
    if (list) list->close();
    highlighted_ = -1;
}

bool ComboBox::editorDoCommand(FieldEditor &editor, const std::string &command) {
    if (TextField::editorDoCommand(editor, command)) return true;
    // Holds the box alive until the method returns, even if something called below drops the last
    // other reference.
    auto keep = sharedAs<ComboBox>();
    if (command == TextCommand::MoveDown || command == TextCommand::MoveUp) {
        // With the list closed, Down opens it and Up is consumed without effect.
        if (!isListShown()) {
            if (command == TextCommand::MoveDown) popUpList();
            return true;
        }
        int next = highlighted_ + (command == TextCommand::MoveDown ? 1 : -1);
        // The highlight stops at both ends instead of wrapping. From -1 either key lands on row 0;
        // in an empty list setHighlightedIndex turns that 0 back into -1.
        setHighlightedIndex(std::clamp(next, 0, std::max(0, numberOfItems() - 1)));
        return true;
    }
    if (isListShown() && command == TextCommand::InsertNewline && highlighted_ >= 0) {
        chooseItemAt(highlighted_);
        // The editor still holds the typed text, so it gets the chosen item's text before Return
        // ends the edit.
        editor.setString(stringValue());
        pickedByReturn_ = true;
        return false;  // Return still ends the edit as usual.
    }
    // The first Escape only closes the list; with no list open the command is reported as
    // unhandled.
    if (isListShown() && command == TextCommand::CancelOperation) {
        dismissList();
        return true;
    }
    return false;
}

}  // namespace appkit
