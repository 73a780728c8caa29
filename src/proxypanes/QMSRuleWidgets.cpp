/*
 * Implements the small interactive views of the rule editor: a multi-line input with a hint and a
 * resize grip, a draggable divider, a pop-up that hosts a custom list, and a drag handle for table
 * rows. The input and the divider follow a drag the same way: the press records the pointer's
 * height on screen, each movement is measured from the last recorded height, and the release ends
 * tracking. The input resizes itself and its window, whereas the divider only reports the movement
 * through a callback. The drag handle keeps no drag logic and passes its mouse events to the table
 * around it.
 */
#include "proxypanes/QMSRuleWidgets.h"

#include <algorithm>
#include <cmath>

#include "platform/appkit/Font.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/Screen.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/Window.h"
#include "shell/QMSBundledSymbolIcon.h"

using namespace appkit;

namespace {

// Shared by the input text and its hint, so that the two match in size.
constexpr double kInputFontSize = 13;

// The pointer's height on screen for an event sent to view (y upward).
double screenY(const View &view, const Event &e) {
    // Window coordinates would not do here: the input's drag moves the window's bottom edge, which
    // would shift the pointer's position under an unmoving mouse.
    auto window = view.window();
    return window ? window->convertPointToScreen(e.locationInWindow).y : mouseLocation().y;
}

}  // namespace

// --- QMSRulePlaceholderTextView

std::shared_ptr<QMSRulePlaceholderTextView> QMSRulePlaceholderTextView::make(Rect frame) {
    auto view = std::make_shared<QMSRulePlaceholderTextView>(frame);
    // The label is inset from the text view's frame, so a frame of 100 by 64 gives a label of 80
    // by 52. The limits at zero keep a tiny frame from producing a negative size.
    auto label = std::make_shared<QMSRulePlaceholderLabel>(
        Rect{11, 6, std::max(frame.width() - 20, 0.0), std::max(frame.height() - 12, 0.0)});
    label->setStringValue("");
    label->setBordered(false);
    label->setBezeled(false);
    label->setDrawsBackground(false);
    label->setEditable(false);
    label->setSelectable(false);
    label->setLineBreakMode(LineBreakMode::ByWordWrapping);
    label->setMaximumNumberOfLines(3);
    label->setTextColor(Color::placeholderTextColor());
    label->setAutoresizingMask(Autoresizing::WidthSizable | Autoresizing::HeightSizable);
    view->placeholderLabel_ = label;
    view->addSubview(label);
    view->updatePlaceholderVisibility();
    return view;
}

void QMSRulePlaceholderTextView::setHintText(const std::string &hint) {
    // The hint is stored even without a label, because hintText reports it and an appearance
    // change applies it again.
    hintText_ = hint;
    if (!placeholderLabel_) return;
    // The placeholder colour laid over the background, so the hint reads the same on any
    // background and in either appearance.
    const Appearance appearance = effectiveAppearance();
    const ColorComponents p = Color::placeholderTextColor().resolved(appearance);
    const ColorComponents b = backgroundColor().resolved(appearance);
    // Each channel is mixed by the placeholder's alpha: with alpha 0.25, a placeholder channel of
    // 0 over a background of 1 gives 0.75. The result is opaque and fixed, so it has to be worked
    // out again when the background or appearance changes.
    const double a = p.alpha;
    placeholderLabel_->setTextColor(
        Color::sRGB(p.red * a + b.red * (1 - a), p.green * a + b.green * (1 - a), p.blue * a + b.blue * (1 - a), 1));
    placeholderLabel_->setStringValue(hint);
    placeholderLabel_->setFont(font().value_or(Font::systemFont(kInputFontSize)));
    updatePlaceholderVisibility();
}

void QMSRulePlaceholderTextView::setString(const std::string &text) {
    TextView::setString(text);
    // Text set by code and changes reported through tellDidChange arrive by different routes, so
    // both overrides refresh the hint.
    updatePlaceholderVisibility();
}

void QMSRulePlaceholderTextView::tellDidChange() {
    TextView::tellDidChange();
    updatePlaceholderVisibility();
}

void QMSRulePlaceholderTextView::viewDidChangeEffectiveAppearance() {
    TextView::viewDidChangeEffectiveAppearance();
    // Setting the same hint again recomputes its mixed colour, which does not adapt by itself.
    setHintText(hintText_);
}

void QMSRulePlaceholderTextView::updatePlaceholderVisibility() {
    if (placeholderLabel_) placeholderLabel_->setHidden(!string().empty() || hintText_.empty());
}

// --- QMSRuleResizableTextInput

std::shared_ptr<QMSRuleResizableTextInput> QMSRuleResizableTextInput::make() {
    // Instances have to come from here: build creates the text view that the string accessors use
    // without a null check, and the height constraint that dragging changes.
    auto input = std::make_shared<QMSRuleResizableTextInput>(Rect{0, 0, 100, kMinimumHeight});
    input->build();
    return input;
}

void QMSRuleResizableTextInput::build() {
    setTranslatesAutoresizingMaskIntoConstraints(false);
    // The strip of kGripHeight left free below the scroll view is where the grip is drawn; the
    // constraints below keep it free at every size.
    scrollView_ = ScrollView::make({0, kGripHeight, 100, kMinimumHeight - kGripHeight});
    scrollView_->setBorderType(BorderType::BezelBorder);
    scrollView_->setHasVerticalScroller(true);
    scrollView_->setHasHorizontalScroller(false);
    scrollView_->setAutohidesScrollers(true);
    scrollView_->setTranslatesAutoresizingMaskIntoConstraints(false);

    textView_ = QMSRulePlaceholderTextView::make({0, 0, 100, 64});
    textView_->setRichText(false);
    textView_->setImportsGraphics(false);
    textView_->setAutomaticQuoteSubstitutionEnabled(false);
    textView_->setAutomaticSpellingCorrectionEnabled(false);
    textView_->setContinuousSpellCheckingEnabled(false);
    textView_->setFont(Font::systemFont(kInputFontSize));
    textView_->setTextContainerInset({6, 6});
    // The text view grows downwards with its content and scrolls, while its width follows the
    // scroll view so that lines wrap.
    textView_->setVerticallyResizable(true);
    textView_->setHorizontallyResizable(false);
    textView_->setWidthTracksTextView(true);
    textView_->setMinSize({0, 64});
    textView_->setAutoresizingMask(Autoresizing::WidthSizable);
    textView_->placeholderLabel()->setFont(Font::systemFont(kInputFontSize));
    scrollView_->setDocumentView(textView_);
    addSubview(scrollView_);

    // Kept in a member because dragging the grip works by changing this constant.
    heightConstraint_ = heightAnchor().constraintEqualToConstant(kMinimumHeight);
    LayoutConstraint::activate({
        scrollView_->leadingAnchor().constraintEqualTo(leadingAnchor()),
        scrollView_->trailingAnchor().constraintEqualTo(trailingAnchor()),
        scrollView_->topAnchor().constraintEqualTo(topAnchor()),
        scrollView_->bottomAnchor().constraintEqualTo(bottomAnchor(), -kGripHeight),
        heightConstraint_,
    });
}

std::string QMSRuleResizableTextInput::stringValue() const { return textView_->string(); }

void QMSRuleResizableTextInput::setStringValue(const std::string &text) {
    textView_->setString(text);
    setNeedsDisplay();
}

std::string QMSRuleResizableTextInput::placeholderString() const { return textView_->hintText(); }

void QMSRuleResizableTextInput::setPlaceholderString(const std::string &text) {
    textView_->setHintText(text);
    setNeedsDisplay();
}

void QMSRuleResizableTextInput::drawRect(const Rect &dirty) {
    View::drawRect(dirty);
    auto *ctx = GraphicsContext::current();
    if (!ctx) return;
    const Rect b = bounds();
    ctx->saveGState();
    ctx->setStrokeColor(Color::tertiaryLabelColor());
    ctx->setLineWidth(1);
    // The y axis points up, so these two strokes lie in the bottom strip. In a view 100 points
    // wide they run from x 84 to 95.
    for (double y : {3.0, 6.0}) {
        BezierPath line;
        line.moveTo({b.maxX() - 16, b.minY() + y});
        line.lineTo({b.maxX() - 5, b.minY() + y});
        ctx->strokePath(line);
    }
    ctx->restoreGState();
}

void QMSRuleResizableTextInput::resetCursorRects() {
    const Rect b = bounds();
    // This only sets the pointer's shape; a drag starts from any press that reaches this view
    // itself.
    addCursorRect({b.width() - 24, 0, 24, kGripHeight}, Cursor::ResizeUpDown);
}

void QMSRuleResizableTextInput::mouseDown(const Event &e) {
    tracking_ = true;
    lastMouseY_ = screenY(*this, e);
}

void QMSRuleResizableTextInput::mouseDragged(const Event &e) {
    auto window = this->window();
    if (!tracking_ || !window || !heightConstraint_) return;
    const double y = screenY(*this, e);
    // Screen y grows upwards, so pulling the grip down gives a positive delta and a taller input.
    const double delta = lastMouseY_ - y;
    auto screen = window->screen();
    const Rect frame = window->frame();
    // The window may grow only down to the bottom of the screen's visible area. Without a screen
    // there is no room, and the input can only shrink.
    const double room = screen ? std::max(frame.minY() - screen->visibleFrame().minY(), 0.0) : 0.0;
    // The upper limit is the room on screen and the lower one the height left above the minimum.
    // With room for 12, a delta of 50 gives 12; with the height 30 above the minimum, a delta of
    // -50 gives -30.
    const double d = std::max(std::min(delta, room), kMinimumHeight - heightConstraint_->constant());
    // Smaller movements add up until they reach half a point.
    if (std::fabs(d) < 0.5) return;
    heightConstraint_->setConstant(heightConstraint_->constant() + d);
    // The origin drops by as much as the height grows, so the window's top edge stays in place.
    // The constraint and the window change by the same amount, which leaves the other views their
    // space.
    window->setFrame({frame.minX(), frame.minY() - d, frame.width(), frame.height() + d}, true);
    lastMouseY_ = y;
}

void QMSRuleResizableTextInput::mouseUp(const Event &) { tracking_ = false; }

void QMSRuleResizableTextInput::viewDidChangeEffectiveAppearance() {
    View::viewDidChangeEffectiveAppearance();
    setNeedsDisplay();
}

// --- QMSRuleDividerView

void QMSRuleDividerView::drawRect(const Rect &) {
    auto *ctx = GraphicsContext::current();
    if (!ctx) return;
    auto window = this->window();
    double scale = window ? window->backingScaleFactor() : 1;
    // The scale is a divisor below, so zero has to be replaced.
    if (scale == 0) scale = 1;
    const Rect b = bounds();
    const double midX = b.midX();
    const double y = std::floor(scale * (b.minY() + b.height() / 2)) / scale + 0.5 / scale;
    ctx->saveGState();
    ctx->setStrokeColor(Color::separatorColor());
    ctx->setLineWidth(1 / scale);
    BezierPath line;
    line.moveTo({0, y});
    // The line is left open around the middle. In a view narrower than the gap both ends are
    // clamped to the edges, and the two pieces shrink to nothing.
    line.lineTo({std::max(midX - kGapHalfWidth, 0.0), y});
    line.moveTo({std::min(b.maxX(), midX + kGapHalfWidth), y});
    line.lineTo({b.maxX(), y});
    ctx->strokePath(line);
    ctx->restoreGState();
}

void QMSRuleDividerView::resetCursorRects() {
    const Rect b = bounds();
    const double midX = b.midX(), right = std::min(b.maxX(), midX + kGapHalfWidth);
    // These two areas leave out the same middle gap as the drawing and hitTest, so all three have
    // to change together.
    addCursorRect({0, 0, std::max(midX - kGapHalfWidth, 0.0), b.height()}, Cursor::ResizeUpDown);
    addCursorRect({right, 0, std::max(b.maxX() - right, 0.0), b.height()}, Cursor::ResizeUpDown);
}

std::shared_ptr<View> QMSRuleDividerView::hitTest(Point pointInSuperview) {
    auto hit = View::hitTest(pointInSuperview);
    // A hit on a subview, or no hit at all, passes through unchanged; only the divider's own
    // surface has the gap.
    if (hit.get() != this) return hit;
    const Point local = convertPointFrom(pointInSuperview, superview().get());
    // Returning null in the gap lets the click reach a view lying behind the divider there.
    return std::fabs(local.x - bounds().midX()) < kGapHalfWidth ? nullptr : hit;
}

void QMSRuleDividerView::mouseDown(const Event &e) {
    tracking_ = true;
    lastMouseY_ = screenY(*this, e);
}

void QMSRuleDividerView::mouseDragged(const Event &e) {
    if (!tracking_) return;
    const double y = screenY(*this, e);
    // The callback gets the step since the previous event, not the total, and a positive value
    // means upwards. That is the opposite sign to the input's delta.
    if (onDrag) onDrag(y - lastMouseY_);
    lastMouseY_ = y;
}

void QMSRuleDividerView::mouseUp(const Event &) { tracking_ = false; }

void QMSRuleDividerView::viewDidChangeEffectiveAppearance() {
    View::viewDidChangeEffectiveAppearance();
    setNeedsDisplay();
}

// --- QMSProxyChoicePopUpButton

bool QMSProxyChoicePopUpButton::showAnchoredMenu() {
    // This runs before choiceView is read, so it may still create or replace the view.
    if (prepareChoiceView) prepareChoiceView();
    // The open menu shows the choice list in the selected item's place; the button shows its
    // title again once the menu closed.
    auto item = selectedItem();
    if (item) item->setView(choiceView);
    const bool chosen = QMSAnchoredPopUpButton::showAnchoredMenu();
    if (item) item->setView(nullptr);
    return chosen;
}

// --- QMSRuleDragHandleView

std::shared_ptr<QMSRuleDragHandleView> QMSRuleDragHandleView::make(Rect frame) {
    auto handle = std::make_shared<QMSRuleDragHandleView>(frame);
    handle->setImage(QMSSymbolImage("line.3.horizontal", kImageNameListViewTemplate));
    handle->setImageScaling(ImageScaling::ProportionallyDown);
    handle->setImageAlignment(ImageAlignment::Center);
    handle->setContentTintColor(Color::secondaryLabelColor());
    return handle;
}

void QMSRuleDragHandleView::resetCursorRects() { addCursorRect(bounds(), Cursor::OpenHand); }

void QMSRuleDragHandleView::mouseDown(const Event &e) {
    // Forgets any table from an earlier press, so that a press outside a table cannot send its
    // drag there.
    pressedTable_.reset();
    auto scroll = enclosingScrollView();
    auto table = scroll ? std::dynamic_pointer_cast<TableView>(scroll->documentView()) : nullptr;
    if (!table) {
        ImageView::mouseDown(e);
        return;
    }
    pressedTable_ = table;
    // The handle covers part of the row and would otherwise swallow the press; passing it on lets
    // the table select the row and begin dragging it.
    table->mouseDown(e);
}

void QMSRuleDragHandleView::mouseDragged(const Event &e) {
    // The table is looked up again for each event because the handle does not own it and it may be
    // gone by now; the image view's own handling then applies.
    if (auto table = pressedTable_.lock()) table->mouseDragged(e);
    else ImageView::mouseDragged(e);
}

void QMSRuleDragHandleView::mouseUp(const Event &e) {
    // The locked pointer keeps the table alive for the call below, while the member is cleared
    // first so that the press counts as finished.
    auto table = pressedTable_.lock();
    pressedTable_.reset();
    if (table) table->mouseUp(e);
    else ImageView::mouseUp(e);
}
