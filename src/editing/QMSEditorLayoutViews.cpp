/*
 * Implements mouse handling and drawing for the editor's custom views, plus the layout step that
 * follows a height change. The resize handle records where a drag starts, turns later pointer
 * positions into a clamped height and passes that to its callback. QMSResizeViewInPage() applies a
 * height to a view and shifts what lies below it. The combo box diverts clicks on its arrow area
 * to menuAction, and the history row redraws as the pointer enters and leaves.
 */
#include "editing/QMSEditorLayoutViews.h"

#include <algorithm>
#include <cmath>

#include "platform/appkit/GraphicsContext.h"

using namespace appkit;

double QMSVerticalResizeHandle::heightForDragToY(double windowY) const {
    // Window y grows upward, so dragging down lowers windowY and raises the height: from height
    // 100 at y 300, a drag to y 260 gives 140.
    double height = dragStartHeight + dragStartY - windowY;
    if (height < minimumHeight) height = minimumHeight;
    // Applied last, so the maximum wins if the limits cross. Both limits start at 0, which makes
    // the result 0 until they are set.
    if (height > maximumHeight) height = maximumHeight;
    return std::round(height);
}

void QMSVerticalResizeHandle::resetCursorRects() { addCursorRect(bounds(), Cursor::ResizeUpDown); }

void QMSVerticalResizeHandle::drawRect(const Rect &) {
    auto *ctx = GraphicsContext::current();
    if (!ctx) return;
    const Rect b = bounds();
    ctx->setFillColor(Color::tertiaryLabelColor().withAlphaComponent(0.65));
    ctx->fillRoundedRect({std::floor((b.width() - 28) / 2), std::floor((b.height() - 2) / 2), 28, 2}, 1);
}

void QMSVerticalResizeHandle::mouseDown(const Event &event) {
    dragStartY = event.locationInWindow.y;
    auto resized = resizedView.lock();
    // Each drag event is measured from this starting height, not from the previous event, so
    // rounding does not add up.
    dragStartHeight = resized ? resized->frame().height() : 0;
}

void QMSVerticalResizeHandle::mouseDragged(const Event &event) {
    if (!heightDidChange) return;
    // The copy keeps the running function alive even if the callback replaces or clears
    // heightDidChange.
    auto callback = heightDidChange;
    callback(heightForDragToY(event.locationInWindow.y));
}

void QMSSocketPathComboBox::mouseDown(const Event &event) {
    const Point p = convertPointFrom(event.locationInWindow, nullptr);
    if (p.x >= bounds().width() - kMenuArrowWidth && menuAction) {
        // Holds the field for the length of the call, since the action may release its last other
        // owner.
        auto keep = sharedAs<QMSSocketPathComboBox>();
        menuAction(*this);
        return;
    }
    ComboBox::mouseDown(event);
}

bool QMSSocketPathComboBox::performClick() {
    if (!menuAction) return false;
    auto keep = sharedAs<QMSSocketPathComboBox>();
    menuAction(*this);
    return true;
}

void QMSSocketPathHistoryRow::updateTrackingAreas() {
    // Clearing first keeps repeated calls from piling up areas. With InVisibleRect the area
    // follows the visible part of the row, so the empty rectangle is not used.
    removeTrackingAreas(this);
    addTrackingArea({Rect{}, TrackingOption::MouseEnteredAndExited | TrackingOption::ActiveInKeyWindow | TrackingOption::InVisibleRect,
                     sharedAs<Responder>(), {}});
}

void QMSSocketPathHistoryRow::mouseEntered(const Event &) {
    hovered = true;
    setNeedsDisplay();
}

void QMSSocketPathHistoryRow::mouseExited(const Event &) {
    hovered = false;
    setNeedsDisplay();
}

void QMSSocketPathHistoryRow::drawRect(const Rect &) {
    auto *ctx = GraphicsContext::current();
    if (!ctx || !hovered) return;
    ctx->setFillColor(Color::selectedContentBackgroundColor().withAlphaComponent(0.13));
    ctx->fillRoundedRect(bounds().insetBy(2, 1), 4);
}

double QMSResizeViewInPage(View &resized, double height, View &page, LayoutConstraint &heightConstraint, const QMSVerticalResizeHandle &handle) {
    const Rect old = resized.frame();
    const double change = height - old.height();
    if (std::abs(change) < 0.5) return 0;
    const bool was = page.autoresizesSubviews();
    // With autoresizing on, the page's own size change below could move or stretch subviews a
    // second time.
    page.setAutoresizesSubviews(false);
    // Positions are compared with the old frame, with one point of tolerance. Growing a view at y
    // 50 from height 100 to 130 moves a view at y 160 to 190, while one at y 140 stays, being
    // above the 149 threshold.
    for (auto &v : page.subviews())
        if (v.get() != &resized && v.get() != &handle && v->frame().minY() >= old.maxY() - 1)
            v->setFrameOrigin({v->frame().minX(), v->frame().minY() + change});
    resized.setFrame({old.minX(), old.minY(), old.width(), height});
    heightConstraint.setConstant(heightConstraint.constant() + change);
    page.setFrameSize({page.frame().width(), page.frame().height() + change});
    page.setAutoresizesSubviews(was);
    return change;
}
