#pragma once
// Drops onto any view that registered for dragged types: the view is told that a drag entered
// and moved over it, asked to prepare and to perform the drop.

#include <memory>

#include "platform/appkit/Geometry.h"
#include "platform/appkit/TableView.h"

namespace appkit {

class View;
class Pasteboard;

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

}  // namespace appkit
