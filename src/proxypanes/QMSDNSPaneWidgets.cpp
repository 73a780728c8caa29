/*
 * Supplies a text view that paints a hint over its empty content, and a factory for a help button.
 * The hint is never part of the text: drawing decides from the current string whether to paint it.
 * Each change of text or hint therefore has to request a redraw.
 */
#include "proxypanes/QMSDNSPaneWidgets.h"

#include <algorithm>

#include "platform/appkit/Font.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/TextMetrics.h"
#include "shell/QMSBundledSymbolIcon.h"

using namespace appkit;

void QMSDNSListTextView::setEmptyPlaceholder(std::string placeholder) {
    emptyPlaceholder_ = std::move(placeholder);
    setNeedsDisplay();
}

void QMSDNSListTextView::drawRect(const Rect &dirty) {
    TextView::drawRect(dirty);
    // The toolkit composes input-method text straight into the storage, so an empty text means
    // nothing is being composed either.
    if (!string().empty() || emptyPlaceholder_.empty()) return;
    auto *ctx = GraphicsContext::current();
    if (!ctx) return;
    TextStyle style;
    // Falls back to the 12-point system font when the view has none set; the line height below is
    // measured from the same font.
    style.font = font().value_or(Font::systemFont(12));
    style.color = Color::placeholderTextColor();
    const Point origin = textOrigin();
    const double height = TextMetrics::shared().lineHeight(style.font);
    // The left offset is also reserved on the right: a width of 200 with an origin of 5 leaves
    // 190. Views narrower than both offsets get zero, not a negative width.
    ctx->drawText(emptyPlaceholder_, Rect{origin.x, origin.y, std::max(0.0, bounds().width() - 2 * origin.x), height}, style);
}

void QMSDNSListTextView::setString(const std::string &text) {
    TextView::setString(text);
    setNeedsDisplay();
}

// Covers changes announced through this hook, keeping the base class's own handling first.
void QMSDNSListTextView::tellDidChange() {
    TextView::tellDidChange();
    setNeedsDisplay();
}

std::shared_ptr<QMSPopoverButton> QMSDNSHelpButton(std::weak_ptr<Responder> target, Action action) {
    auto button = QMSPopoverButton::make({0, 0, 25, 25});
    button->setTitle("");
    button->setBordered(false);
    button->setImage(QMSSymbolImage("info.circle", kImageNameInfo));
    button->setImagePosition(ImagePosition::ImageOnly);
    button->setImageScaling(ImageScaling::ProportionallyDown);
    button->setContentTintColor(Color::secondaryLabelColor());
    button->setTarget(std::move(target));
    button->setAction(std::move(action));
    // Keeps the initial 25 by 25 frame from becoming constraints that could conflict with the
    // pane's layout.
    button->setTranslatesAutoresizingMaskIntoConstraints(false);
    return button;
}
