/*
 * Runs one drag from its start in a view to its release or cancellation. begin makes the session
 * current and sends it a first move; each movedTo shifts the image, tells the source, asks the
 * outside targets and only then looks for a view in the application's own windows. endAt repeats
 * the move at the release point, so the drop rests on a fresh answer. A session ends through
 * finish, or through dropOutside when another program takes the drop and reports later.
 */
#include "platform/appkit/DraggingSession.h"

#include "platform/appkit/DragDestination.h"

#include "platform/appkit/Application.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/appkit/View.h"
#include "platform/appkit/Window.h"

namespace appkit {

namespace {
// This reference is what keeps a session alive while it runs, even if the caller of begin drops
// the result.
std::shared_ptr<DraggingSession> &running() {
    static std::shared_ptr<DraggingSession> session;
    return session;
}

std::shared_ptr<OutsideDropTargets> &outsideTargets() {
    static std::shared_ptr<OutsideDropTargets> targets;
    return targets;
}
}  // namespace

std::shared_ptr<DraggingSession> DraggingSession::current() { return running(); }

void DraggingSession::setOutsideDropTargets(std::shared_ptr<OutsideDropTargets> targets) { outsideTargets() = std::move(targets); }

std::shared_ptr<DraggingSession> DraggingSession::begin(View &view, std::shared_ptr<Pasteboard> pasteboard,
                                                        std::shared_ptr<Image> image, Rect imageFrame, const Event &event,
                                                        std::weak_ptr<DraggingSource> source) {
    auto window = view.window();
    if (running() || !window || !pasteboard) return nullptr;
    auto s = std::make_shared<DraggingSession>();
    s->pasteboard_ = std::move(pasteboard);
    s->image_ = std::move(image);
    s->sourceView_ = view.sharedAs<View>();
    s->source_ = std::move(source);
    Point pointer = window->convertPointToScreen(event.locationInWindow);
    Rect inWindow = view.convertRectTo(imageFrame, nullptr);
    Rect onScreen = window->convertRectToScreen(inWindow);
    s->imageFrame_ = onScreen;
    // The grab offset stays fixed for the whole drag. A pointer at (110, 220) over an image at
    // (100, 200) gives (10, 20), which each move subtracts from the pointer again.
    s->grab_ = {pointer.x - onScreen.minX(), pointer.y - onScreen.minY()};
    s->active_ = true;
    static int sequence = 0;
    s->info_.pasteboard = s->pasteboard_;
    s->info_.source = view.weak_from_this();
    s->info_.sequenceNumber = ++sequence;
    s->info_.sourceOperationMask = DragOperation::Every;
    // A source that is missing or already gone leaves every operation allowed.
    if (auto src = s->source_.lock()) s->info_.sourceOperationMask = src->sourceOperationMask(*s);
    // Made current before the first move, so views and the source that are called from it can find
    // the session through current().
    running() = s;
    s->propertyDidChange("active");
    s->movedTo(pointer);
    return s;
}

std::shared_ptr<View> DraggingSession::destinationAt(Point screenPoint) const {
    for (auto &w : Application::shared().orderedWindows()) {
        // Windows that ignore the mouse are looked through. The first other one under the pointer
        // settles the search, even when none of its views takes the drag.
        if (w->ignoresMouseEvents() || !w->frame().contains(screenPoint) || !w->contentView()) continue;
        // The frontmost window under the pointer hides those behind it.
        return registeredViewAt(*w, w->convertPointFromScreen(screenPoint), *pasteboard_);
    }
    return nullptr;
}

void DraggingSession::fillInfo(View &destination, Point screenPoint) {
    // Destinations expect window coordinates, so the screen point is converted for the window of
    // the view about to be told.
    if (auto w = destination.window()) info_.draggingLocation = w->convertPointFromScreen(screenPoint);
}

void DraggingSession::movedTo(Point screenPoint) {
    if (!active_) return;
    // The callbacks below may end the session and release the current reference; this one keeps
    // the object alive until the method returns.
    auto keep = sharedAs<DraggingSession>();
    imageFrame_.origin = {screenPoint.x - grab_.x, screenPoint.y - grab_.y};
    propertyDidChange("draggedImageFrame");
    if (auto src = source_.lock()) src->draggingSessionMoved(*this, screenPoint);
    // Another program's window under the pointer hides the application's.
    auto outside = outsideTargets();
    outside_ = outside ? outside->draggingMoved(*this, screenPoint) : std::nullopt;
    auto now = outside_ ? nullptr : destinationAt(screenPoint);
    auto before = destination_.lock();
    // Also runs when the pointer passes to another program's window: now is null then, so the last
    // view hears the exit.
    if (before && before != now) {
        fillInfo(*before, screenPoint);
        before->draggingExited(&info_);
        operation_ = DragOperation::None;
    }
    destination_ = now;
    if (!now) {
        // The other program's answer is masked with the source's operations, just as a view's is.
        operation_ = outside_ ? *outside_ & info_.sourceOperationMask : DragOperation::None;
        return;
    }
    fillInfo(*now, screenPoint);
    if (now != before) now->draggingEntered(info_);
    operation_ = now->draggingUpdated(info_) & info_.sourceOperationMask;
}

void DraggingSession::endAt(Point screenPoint) {
    if (!active_) return;
    auto keep = sharedAs<DraggingSession>();
    movedTo(screenPoint);
    if (outside_) {
        dropOutside(screenPoint);
        return;
    }
    auto dest = destination_.lock();
    unsigned done = DragOperation::None;
    if (dest && operation_ != DragOperation::None) {
        fillInfo(*dest, screenPoint);
        // A view that refuses at this stage leaves the result at None, which is what the source
        // then hears.
        if (performDrop(*dest, info_)) done = operation_;
    } else if (dest) {
        // The view was entered but allows nothing, so it is told the drag left instead of being
        // offered a drop.
        dest->draggingExited(&info_);
    }
    finish(screenPoint, done);
}

void DraggingSession::cancel() {
    if (!active_) return;
    auto keep = sharedAs<DraggingSession>();
    if (auto dest = destination_.lock()) dest->draggingExited(&info_);
    if (auto outside = outsideTargets(); outside && outside_) outside->draggingExited(*this);
    outside_.reset();
    // No event comes with a cancel, so the last pointer position is recovered as image origin plus
    // grab offset.
    finish({imageFrame_.minX() + grab_.x, imageFrame_.minY() + grab_.y}, DragOperation::None);
}

void DraggingSession::dropOutside(Point screenPoint) {
    auto outside = outsideTargets();
    // Checked before anything is handed over: without an allowed operation, this ends as an
    // ordinary refused drag.
    const unsigned operation = operation_;
    outside_.reset();
    if (!outside || operation == DragOperation::None) {
        if (outside) outside->draggingExited(*this);
        finish(screenPoint, DragOperation::None);
        return;
    }
    // The pointer is free at once (the image goes, a new drag may start); the source hears the
    // outcome when the other program reports it.
    active_ = false;
    destination_.reset();
    if (running().get() == this) running().reset();
    propertyDidChange("active");
    auto keep = sharedAs<DraggingSession>();
    // The callback holds the session, which is no longer current, so it survives until the other
    // program answers. Only here does the source learn the result.
    outside->drop(*this, [keep, screenPoint](unsigned done) {
        keep->operation_ = done;
        if (auto src = keep->source_.lock()) src->draggingSessionEnded(*keep, screenPoint, done);
    });
}

void DraggingSession::finish(Point screenPoint, unsigned operation) {
    active_ = false;
    destination_.reset();
    operation_ = operation;
    // The session is inactive and no longer current before the source is told, so the source may
    // begin a new drag from that call.
    if (running().get() == this) running().reset();
    propertyDidChange("active");
    if (auto src = source_.lock()) src->draggingSessionEnded(*this, screenPoint, operation);
}

}  // namespace appkit
