#pragma once
// A rectangle that takes part in layout without being a view a user sees: constraints place it
// through its anchors, the layout pass gives it a frame, and it is never drawn and never takes a
// mouse event. It lives among its owning view's subviews (at the bottom) so that the layout
// engine solves it with the rest of the tree.

#include <memory>

#include "platform/appkit/View.h"

namespace appkit {

class LayoutGuide : public View {
public:
    LayoutGuide();
    static std::shared_ptr<LayoutGuide> make() { return std::make_shared<LayoutGuide>(); }

    // Adds guide to owner, below every subview (a guide already owned elsewhere moves).
    static void addTo(View &owner, const std::shared_ptr<LayoutGuide> &guide);
    // The view the guide was added to, or nullptr.
    std::shared_ptr<View> owningView() const { return superview(); }
    // The solved rectangle in the owning view's coordinates.
    Rect layoutFrame() const { return frame(); }

    std::shared_ptr<View> hitTest(Point) override { return nullptr; }
    void drawRect(const Rect &) override {}
    bool canBecomeKeyView() const override { return false; }
};

}  // namespace appkit
