/*
 * Plays the destination's side of a drag, either in one go for a single view or move by move
 * across windows. In both cases the view's answer is masked with what the source allows, and an
 * allowed drop ends in performDrop. IncomingDrag remembers the last view weakly and compares it
 * with the one found at each move to decide who hears exited and entered. Its drop uses the answer
 * from the last move, so movedTo has to come first.
 */
#include "platform/appkit/DragDestination.h"

#include "platform/appkit/Pasteboard.h"
#include "platform/appkit/View.h"
#include "platform/appkit/Window.h"

namespace appkit {

namespace {
int nextDragSequence() {
    static int sequence = 0;
    return ++sequence;
}
}  // namespace

ViewDropResult dropPasteboardOnView(View &view, const std::shared_ptr<Pasteboard> &pasteboard, Point point, unsigned sourceMask,
                                    std::weak_ptr<Object> source) {
    ViewDropResult result;
    if (!pasteboard || !pasteboard->availableTypeFrom(view.registeredDraggedTypes())) return result;
    DraggingInfo info;
    info.pasteboard = pasteboard;
    info.source = std::move(source);
    info.sourceOperationMask = sourceMask;
    info.draggingLocation = view.convertPointTo(point, nullptr);
    info.sequenceNumber = nextDragSequence();
    view.draggingEntered(info);
    // A view may answer with operations the source does not allow; only the common bits count.
    unsigned op = view.draggingUpdated(info) & sourceMask;
    result.operation = op;
    if (op == DragOperation::None) {
        view.draggingExited(&info);
        return result;
    }
    result.performed = performDrop(view, info);
    return result;
}

bool performDrop(View &view, DraggingInfo &info) {
    // The short circuit matters: a view that declines to prepare is never asked to perform, and
    // conclude follows only a performed drop.
    if (!view.prepareForDragOperation(info) || !view.performDragOperation(info)) return false;
    view.concludeDragOperation(&info);
    return true;
}

std::shared_ptr<View> registeredViewAt(Window &window, Point point, const Pasteboard &pasteboard) {
    if (!window.contentView()) return nullptr;
    for (auto v = window.contentView()->hitTest(point); v; v = v->superview())
        if (pasteboard.availableTypeFrom(v->registeredDraggedTypes())) return v;
    return nullptr;
}

IncomingDrag::IncomingDrag(std::shared_ptr<Pasteboard> pasteboard, unsigned sourceMask) {
    info_.pasteboard = std::move(pasteboard);
    info_.sourceOperationMask = sourceMask;
    info_.sequenceNumber = nextDragSequence();
}

IncomingDrag::~IncomingDrag() { exited(); }

unsigned IncomingDrag::movedTo(Window &window, Point point) {
    auto now = info_.pasteboard ? registeredViewAt(window, point, *info_.pasteboard) : nullptr;
    auto before = destination_.lock();
    // The old view hears exited before the new one hears entered, and info_ still holds the last
    // location given to a view.
    if (before && before != now) before->draggingExited(&info_);
    destination_ = now;
    operation_ = DragOperation::None;
    if (!now) return operation_;
    info_.draggingLocation = point;
    if (now != before) now->draggingEntered(info_);
    operation_ = now->draggingUpdated(info_) & info_.sourceOperationMask;
    return operation_;
}

void IncomingDrag::exited() {
    auto before = destination_.lock();
    destination_.reset();
    operation_ = DragOperation::None;
    if (before) before->draggingExited(&info_);
}

unsigned IncomingDrag::drop() {
    auto dest = destination_.lock();
    const unsigned operation = operation_;
    if (!dest || operation == DragOperation::None) {
        exited();
        return DragOperation::None;
    }
    // Cleared before the drop runs, so the destructor's call to exited() finds no view and the
    // drop isn't followed by a stray exit.
    destination_.reset();
    operation_ = DragOperation::None;
    return performDrop(*dest, info_) ? operation : DragOperation::None;
}

}  // namespace appkit
