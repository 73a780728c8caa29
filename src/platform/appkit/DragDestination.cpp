#include "platform/appkit/DragDestination.h"

#include "platform/appkit/Pasteboard.h"
#include "platform/appkit/View.h"

namespace appkit {

ViewDropResult dropPasteboardOnView(View &view, const std::shared_ptr<Pasteboard> &pasteboard, Point point, unsigned sourceMask,
                                    std::weak_ptr<Object> source) {
    ViewDropResult result;
    if (!pasteboard || !pasteboard->availableTypeFrom(view.registeredDraggedTypes())) return result;
    static int sequence = 0;
    DraggingInfo info;
    info.pasteboard = pasteboard;
    info.source = std::move(source);
    info.sourceOperationMask = sourceMask;
    info.draggingLocation = view.convertPointTo(point, nullptr);
    info.sequenceNumber = ++sequence;
    view.draggingEntered(info);
    unsigned op = view.draggingUpdated(info) & sourceMask;
    result.operation = op;
    if (op == DragOperation::None) {
        view.draggingExited(&info);
        return result;
    }
    if (!view.prepareForDragOperation(info)) return result;
    result.performed = view.performDragOperation(info);
    if (result.performed) view.concludeDragOperation(&info);
    return result;
}

}  // namespace appkit
