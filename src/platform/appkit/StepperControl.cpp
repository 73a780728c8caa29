// The stepper's look and input: two arrows in one bezel, press-and-hold repeat, arrow keys.

#include <cmath>

#include "platform/appkit/ControlDrawing.h"
#include "platform/appkit/TextView.h"
#include "platform/appkit/ValueControls.h"
#include "platform/foundation/Clock.h"

namespace appkit {

// Any size other than Small and Mini takes the regular measure.
Size Stepper::intrinsicContentSize() const {
    switch (controlSize()) {
    case ControlSize::Small: return {15, 22};
    case ControlSize::Mini: return {13, 15};
    default: return {19, 27};
    }
}

void Stepper::drawRect(const Rect &) {
    auto *ctx = GraphicsContext::current();
    if (!ctx) return;
    Rect b = bounds();
    // The bezel never grows past 15 by 24 and stays centred in larger bounds.
    double w = std::min(b.width(), 15.0), h = std::min(b.height(), 24.0);
    // The half-point inset puts the one-point border on whole points. In bounds 19 wide, the bezel
    // runs from 2.5 to 16.5 and its border covers 2 to 17.
    Rect bezel{std::round(b.midX() - w / 2) + 0.5, std::round(b.midY() - h / 2) + 0.5, w - 1, h - 1};
    const control_drawing::Palette pal = control_drawing::Palette::current();
    ctx->setFillColor(pal.bezel());
    ctx->fillRoundedRect(bezel, 4);
    if (pressed_ != 0) {
        ctx->setFillColor(pal.pressedBezel());
        Rect half{bezel.minX(), pressed_ > 0 ? bezel.minY() : bezel.midY(), bezel.width(), bezel.height() / 2};
        ctx->saveGState();
        // Filling the whole bezel through a clip keeps its round outer corners while the inner
        // edge stays straight.
        ctx->clipToRect(half);
        ctx->fillRoundedRect(bezel, 4);
        ctx->restoreGState();
    }
    ctx->setStrokeColor(pal.bezelBorder());
    ctx->setLineWidth(1);
    ctx->strokeRoundedRect(bezel, 4);
    ctx->strokeLine({bezel.minX() + 2, std::floor(bezel.midY()) + 0.5}, {bezel.maxX() - 2, std::floor(bezel.midY()) + 0.5});
    Color arrow = isEnabled() ? Color::controlTextColor() : Color::disabledControlTextColor();
    // The up arrow in the upper quarter, the down arrow in the lower one.
    const double quarter = bezel.height() / 4;
    control_drawing::drawChevron(*ctx, {bezel.midX(), bezel.minY() + quarter + 0.5}, true, arrow);
    control_drawing::drawChevron(*ctx, {bezel.midX(), bezel.maxY() - quarter - 0.5}, false, arrow);
}

void Stepper::mouseDown(const Event &event) {
    if (!isEnabled()) return;
    Point p = convertPointFrom(event.locationInWindow, nullptr);
    // The sign is also the step direction: +1 for the upper half, -1 for the lower. drawRect
    // shades the matching half.
    pressed_ = p.y < bounds().midY() ? +1 : -1;
    setNeedsDisplay();
    step(pressed_);
    if (!autorepeat()) return;
    // Held down, the arrow repeats after a pause until the button goes up.
    std::weak_ptr<Stepper> weak = sharedAs<Stepper>();
    // The EventTracking mode lets the timer fire during mouse tracking. Its weak pointer does not
    // keep the stepper alive.
    repeat_ = foundation::Timer::scheduled(
        kRepeatInterval, true,
        [weak](foundation::Timer &) {
            if (auto self = weak.lock(); self && self->pressed_ != 0) self->step(self->pressed_);
        },
        {foundation::RunLoopMode::Default, foundation::RunLoopMode::EventTracking});
    // Only the first repeat waits for kRepeatDelay; later ones follow at kRepeatInterval.
    repeat_->setFireDate(foundation::Clock::current().uptime() + kRepeatDelay);
}

void Stepper::mouseUp(const Event &) {
    pressed_ = 0;
    // The timer is invalidated first because dropping this pointer alone need not stop a scheduled
    // timer.
    if (repeat_) repeat_->invalidate();
    repeat_.reset();
    setNeedsDisplay();
}

void Stepper::keyDown(const Event &event) {
    std::string command = textCommandForEvent(event);
    if (command == TextCommand::MoveUp) {
        step(+1);
        return;
    }
    if (command == TextCommand::MoveDown) {
        step(-1);
        return;
    }
    Control::keyDown(event);
}

}  // namespace appkit
