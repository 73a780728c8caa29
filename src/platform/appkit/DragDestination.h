#pragma once
// Drops onto any view that registered for dragged types: the view is told that a drag entered
// and moved over it, asked to prepare and to perform the drop.

#include <memory>

#include "platform/appkit/Geometry.h"
#include "platform/appkit/TableView.h"

namespace appkit {

class View;
class Pasteboard;
class Window;

// The outcome of a drop onto a view.
struct ViewDropResult {
    unsigned operation = DragOperation::None;  // what the view answered to the last update
    bool performed = false;                    // performDragOperation accepted the drop
};

// Drags pasteboard onto view at point (view coordinates) and drops it there: entered, updated;
// then, when an operation is allowed, prepare and perform (with conclude after a performed
// drop); otherwise exited. Nothing reaches a view that registered none of the pasteboard's
// types.
ViewDropResult dropPasteboardOnView(View &view, const std::shared_ptr<Pasteboard> &pasteboard, Point point,
                                    unsigned sourceMask = DragOperation::Every, std::weak_ptr<Object> source = {});

// Drops on view, which accepted the drag: prepare, perform and, when performed, conclude.
bool performDrop(View &view, DraggingInfo &info);

// The view of window under point (window coordinates) that registered one of pasteboard's
// types: the view hit there or the nearest of its superviews that did; nullptr when none did.
std::shared_ptr<View> registeredViewAt(Window &window, Point point, const Pasteboard &pasteboard);

// A drag that another program runs over the application's windows (the display backend says
// where the pointer is): the registered view under the pointer hears entered, updated and
// exited as it would for a drag inside the application, and the drop goes to it.
class IncomingDrag {
public:
    // sourceMask: the operations the other program allows.
    IncomingDrag(std::shared_ptr<Pasteboard> pasteboard, unsigned sourceMask);
    ~IncomingDrag();
    IncomingDrag(const IncomingDrag &) = delete;
    IncomingDrag &operator=(const IncomingDrag &) = delete;

    const std::shared_ptr<Pasteboard> &pasteboard() const { return info_.pasteboard; }
    void setSourceMask(unsigned mask) { info_.sourceOperationMask = mask; }
    // The pointer is at point (window coordinates) of window: the operation the view there allows
    // (None: no view takes the drag there).
    unsigned movedTo(Window &window, Point point);
    // The pointer left the application's windows, or the other program gave up.
    void exited();
    // Drops at the last point: the operation done, None when the view refused or none was there.
    unsigned drop();
    std::shared_ptr<View> destination() const { return destination_.lock(); }

private:
    DraggingInfo info_;
    std::weak_ptr<View> destination_;
    unsigned operation_ = 0;
};

}  // namespace appkit
