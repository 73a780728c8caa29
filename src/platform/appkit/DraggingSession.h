#pragma once
// Drags inside the application: a view starts a session with a pasteboard and an image; the
// image follows the pointer, the destinations it passes over (views registered for one of the
// pasteboard's types, frontmost window first) are told entered, updated and exited, and the
// release drops where the pointer is. Escape cancels. The source hears the operation.

#include <functional>
#include <memory>
#include <optional>

#include "platform/appkit/Event.h"
#include "platform/appkit/Geometry.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/TableView.h"

namespace appkit {

class DraggingSession;
class Pasteboard;
class View;

// The side that started a drag. Every method is optional.
class DraggingSource {
public:
    virtual ~DraggingSource() = default;
    // The operations the source allows (DragOperation bits).
    virtual unsigned sourceOperationMask(DraggingSession &session) { return DragOperation::Every; }
    virtual void draggingSessionMoved(DraggingSession &session, Point screenPoint) {}
    // The drag ended at screenPoint with operation (None: cancelled or refused).
    virtual void draggingSessionEnded(DraggingSession &session, Point screenPoint, unsigned operation) {}
};

// Drop targets of other programs, which the display backend finds under the pointer when a
// drag of ours leaves the application's windows.
class OutsideDropTargets {
public:
    virtual ~OutsideDropTargets() = default;
    // The pointer moved to screenPoint: the operation that another program's window under it
    // allows (None: it refuses, or takes no drops), or nullopt when none is there (the
    // application's own windows, or nothing, are under the pointer).
    virtual std::optional<unsigned> draggingMoved(DraggingSession &session, Point screenPoint) = 0;
    // The button came up over that window: it takes the drop. finished is called once (later,
    // when the other program says it is done, or gave up) with the operation done, None when the
    // drop failed.
    virtual void drop(DraggingSession &session, std::function<void(unsigned operation)> finished) = 0;
    // The drag was cancelled over that window.
    virtual void draggingExited(DraggingSession &session) = 0;
};

class DraggingSession : public Object {
public:
    // Where drags that leave the application's windows may go (the display backend sets it while
    // connected; nullptr: nowhere).
    static void setOutsideDropTargets(std::shared_ptr<OutsideDropTargets> targets);

    // The session under way, if any (one at a time; the pointer can drag only one thing).
    static std::shared_ptr<DraggingSession> current();
    // Starts a drag from view at the event's location (view's window coordinates): the image is
    // shown there, offset as it lies in the view at imageFrame (view coordinates). Refused
    // (nullptr) while another drag runs or the view has no window.
    static std::shared_ptr<DraggingSession> begin(View &view, std::shared_ptr<Pasteboard> pasteboard,
                                                  std::shared_ptr<Image> image, Rect imageFrame, const Event &event,
                                                  std::weak_ptr<DraggingSource> source);

    std::shared_ptr<Pasteboard> pasteboard() const { return pasteboard_; }
    std::shared_ptr<Image> image() const { return image_; }
    // Where the image is now, in screen coordinates (bottom-left origin).
    Rect draggedImageFrame() const { return imageFrame_; }
    // The view that is told of the drag now, and what it answered last.
    std::shared_ptr<View> destination() const { return destination_.lock(); }
    unsigned operation() const { return operation_; }
    // The operations the source allows.
    unsigned sourceOperationMask() const { return info_.sourceOperationMask; }
    bool isActive() const { return active_; }
    // Whether a cancelled or refused drag's image slides back to where it started (the display
    // backend animates it); the image just vanishes when off.
    bool animatesToStartingPositionsOnCancelOrFail() const { return slideBack_; }
    void setAnimatesToStartingPositionsOnCancelOrFail(bool on) { slideBack_ = on; }

    // The pointer moved to screenPoint: the image follows, destinations hear of it.
    void movedTo(Point screenPoint);
    // The button came up at screenPoint: the destination there takes the drop, or nothing does.
    void endAt(Point screenPoint);
    // Escape: the destination hears the drag left, the source that nothing happened.
    void cancel();

private:
    void finish(Point screenPoint, unsigned operation);
    // The registered view under screenPoint, frontmost window first.
    std::shared_ptr<View> destinationAt(Point screenPoint) const;
    void fillInfo(View &destination, Point screenPoint);
    // The drop went to another program: the drag ends here for the pointer, and for the source
    // once that program is done.
    void dropOutside(Point screenPoint);

    std::shared_ptr<Pasteboard> pasteboard_;
    std::shared_ptr<Image> image_;
    std::weak_ptr<View> sourceView_;
    std::weak_ptr<DraggingSource> source_;
    Rect imageFrame_;
    Point grab_;  // the pointer's offset from the image's origin
    std::weak_ptr<View> destination_;
    DraggingInfo info_;
    unsigned operation_ = DragOperation::None;
    bool active_ = false;
    bool slideBack_ = true;
    std::optional<unsigned> outside_;  // over another program's window: what it allows
};

}  // namespace appkit
