/*
 * Draws a scroller as a bare rounded knob over a cleared background. Drawing first erases the
 * dirty area, then derives a thin bar from the toolkit's knob rectangle, lying along the longer
 * side of the bounds. The device-pixel width helper sizes and aligns the five-pixel form of the
 * vertical knob.
 */
#include "shell/QMSThinScroller.h"

#include <algorithm>
#include <cmath>
#include <typeinfo>

#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/TableHeaderView.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/Window.h"
#include "shell/QMSSharedWidgets.h"

using namespace appkit;

double QMSHairlineWidth(const View &view) {
    auto window = view.window();
    if (!window)
        if (auto header = dynamic_cast<const TableHeaderView *>(&view))
            if (auto table = header->tableView()) window = table->window();
    double scale = window ? window->backingScaleFactor() : 0;
    // With no window the scale is 0 and the result is 1 point; a scale of 2 gives 0.5.
    return 1 / std::max(1.0, scale);
}

void QMSThinScroller::registerClass() {
    if (scrollerClassNamed(QMSThinScrollerClassName)) return;
    registerScrollerClass(QMSThinScrollerClassName, [] { return std::make_shared<QMSThinScroller>(Rect{0, 0, Scroller::scrollerWidth(), 100}); });
}

bool QMSThinScroller::isCompatibleWithOverlayScrollers() const { return typeid(*this) == typeid(QMSThinScroller); }

void QMSThinScroller::drawRect(const Rect &dirty) {
    if (auto *ctx = GraphicsContext::current()) {
        ctx->saveGState();
        // Clears old knob pixels to transparent; the saved state is restored so that the knob
        // itself is painted normally.
        ctx->setCompositingOperation(CompositingOperation::Clear);
        ctx->fillRect(dirty);
        ctx->restoreGState();
    }
    drawKnob();
}

void QMSThinScroller::drawKnob() {
    auto *ctx = GraphicsContext::current();
    Rect knob = rectForPart(ScrollerPart::Knob);
    if (!ctx || knob.isEmpty()) return;
    Rect bar;
    double t;
    if (bounds().width() > bounds().height()) {
        // A third of the knob's thickness in whole points, at least 2: 11 gives 3, 5 gives 2.
        t = std::max(std::floor(knob.height() / 3), 2.0);
        bar = Rect{knob.minX(), knob.midY() - t / 2, knob.width(), t}.insetBy(1, 0);
    } else {
        double left;
        if (usesFivePixelKnob()) {
            double pixel = QMSHairlineWidth(*this);
            t = 5 * pixel;
            // Snaps the right edge down to a device pixel: at scale 2, a knob ending at 15.3 gives
            // 15.0 - 2.5 = 12.5.
            left = std::floor(knob.maxX() / pixel) * pixel - t;
        } else {
            t = std::max(std::floor(knob.width() / 3), 2.0);
            left = knob.midX() - t / 2;
        }
        bar = Rect{left, knob.minY(), t, knob.height()}.insetBy(0, 1);
    }
    ctx->setFillColor(isHighlighted() ? Color::secondaryLabelColor() : Color::tertiaryLabelColor());
    ctx->fillRoundedRect(bar, t / 2);
}
