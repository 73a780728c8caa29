#pragma once
// The thin overlay scroller of the lists, and the hairline width the list drawing shares. The
// class registers with the toolkit under QMSThinScrollerClassName, so scroll views that look
// scrollers up by name (the table hover scroll view) get it.

#include "platform/appkit/ContainerViews.h"

// One device pixel in points: 1 / max(1, the backing scale factor of the view's window); a
// table header counts its table's window.
double QMSHairlineWidth(const appkit::View &view);

// An overlay scroller that draws only a thin knob.
class QMSThinScroller : public appkit::Scroller {
public:
    using appkit::Scroller::Scroller;
    APPKIT_PROPERTY(bool, usesFivePixelKnob, setUsesFivePixelKnob, false)
public:
    // Registers the class under QMSThinScrollerClassName unless a class is registered there.
    static void registerClass();
    // Only this class itself, not a subclass.
    bool isCompatibleWithOverlayScrollers() const override;
    bool isOpaque() const override { return false; }
    void drawRect(const appkit::Rect &dirty) override;
    void drawKnob() override;
    void drawKnobSlotInRect(const appkit::Rect &slot, bool highlight) override {}
};
