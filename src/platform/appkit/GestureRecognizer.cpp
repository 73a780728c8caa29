/*
 * Attaches gesture recognisers to views through one shared table and feeds them the events of a
 * press. Presses and drags go to the enabled recognisers of the view and all its superviews, while
 * a release stops at the first that recognises it. A recogniser stores the event before its action
 * is sent, since the action's location comes from it. A pan depends on the order press, drags,
 * release; a click judges the release alone.
 */
#include "platform/appkit/GestureRecognizer.h"

#include "platform/appkit/Application.h"
#include "platform/appkit/View.h"

#include <algorithm>
#include <map>

namespace appkit {

namespace {
// View -> its recognisers, keyed by the view's control block (so a new view never inherits the
// recognisers of a dead one at the same address). Main thread. Entries of views that are gone
// are dropped whenever the table changes.
using Table = std::map<std::weak_ptr<View>, std::vector<std::shared_ptr<GestureRecognizer>>, std::owner_less<std::weak_ptr<View>>>;
Table &table() {
    static Table recognizers;
    return recognizers;
}
// Expired keys can still be ordered and erased, because owner_less compares control blocks, which
// last as long as a weak_ptr to them.
void pruneTable() { std::erase_if(table(), [](const auto &entry) { return entry.first.expired(); }); }
}  // namespace

void addGestureRecognizer(View &view, std::shared_ptr<GestureRecognizer> recognizer) {
    if (!recognizer) return;
    // Leaves the old view first, or both views' lists would hold the recogniser. The by-value
    // argument keeps it alive in between.
    if (auto old = recognizer->view(); old && old.get() != &view) removeGestureRecognizer(*old, recognizer);
    pruneTable();
    auto &list = table()[view.sharedAs<View>()];
    if (std::find(list.begin(), list.end(), recognizer) != list.end()) return;
    // Must precede the push_back, whose move empties recognizer.
    recognizer->view_ = view.sharedAs<View>();
    list.push_back(std::move(recognizer));
}

void removeGestureRecognizer(View &view, const std::shared_ptr<GestureRecognizer> &recognizer) {
    auto it = table().find(view.sharedAs<View>());
    if (it == table().end()) return;
    auto &list = it->second;
    auto found = std::find(list.begin(), list.end(), recognizer);
    if (found == list.end()) return;
    (*found)->view_.reset();
    list.erase(found);
    pruneTable();
}

std::vector<std::shared_ptr<GestureRecognizer>> gestureRecognizers(const View &view) {
    // find, unlike [], adds no empty entry for a view without recognisers. The list is returned as
    // a copy, so callers can loop over it while actions change the table.
    auto it = table().find(const_cast<View &>(view).sharedAs<View>());
    return it == table().end() ? std::vector<std::shared_ptr<GestureRecognizer>>{} : it->second;
}

GestureRecognizer::GestureRecognizer(std::weak_ptr<Responder> target, Action action)
    : target_(std::move(target)), action_(std::move(action)) {}

GestureRecognizer::~GestureRecognizer() = default;

void GestureRecognizer::sendAction(State state) {
    state_ = state;
    // Reads event_, so callers store the event first. If the view is gone, the previous location
    // stays.
    if (auto view = view_.lock()) location_ = view->convertPointFrom(event_.locationInWindow, nullptr);
    if (action_.handler) action_.handler(this);
    else if (!action_.name.empty()) Application::shared().sendAction(action_.name, target_.lock().get(), this);
}

// Clicks are left out here: their test looks at event type and click count, not position, so it
// would accept a release outside the view.
bool GestureRecognizer::deliverMouseUpAwayFromView(View &view, const Event &event) {
    for (auto v = view.sharedAs<View>(); v; v = v->superview())
        for (const auto &recognizer : gestureRecognizers(*v))
            if (recognizer->followsPressBeyondView() && recognizer->handleMouseUp(event)) return true;
    return false;
}

// Nothing stops the walk, so an inner recogniser does not keep the event from outer ones. The call
// through the member pointer is still virtual and reaches a subclass's override.
void GestureRecognizer::deliverToHolders(View &view, const Event &event, void (GestureRecognizer::*handler)(const Event &)) {
    for (auto v = view.sharedAs<View>(); v; v = v->superview())
        for (const auto &recognizer : gestureRecognizers(*v))
            if (recognizer->enabled_) {
                recognizer->event_ = event;
                ((*recognizer).*handler)(event);
            }
}

void GestureRecognizer::deliverMouseDown(View &view, const Event &event) { deliverToHolders(view, event, &GestureRecognizer::mouseDown); }

void GestureRecognizer::deliverMouseDragged(View &view, const Event &event) {
    deliverToHolders(view, event, &GestureRecognizer::mouseDragged);
}

bool GestureRecognizer::handleMouseUp(const Event &event) {
    auto view = view_.lock();
    if (!view || !enabled_) return false;
    event_ = event;
    if (!recognizes(event)) {
        state_ = State::Failed;
        return false;
    }
    sendAction(recognizedState());
    // Comes after the action, which must still see Recognized or Ended; the next gesture then
    // starts from Possible.
    state_ = State::Possible;
    return true;
}

bool GestureRecognizer::deliverMouseUp(View &view, const Event &event) {
    for (auto v = view.sharedAs<View>(); v; v = v->superview()) {
        // A copy: an action may change the view's recognisers.
        auto recognizers = gestureRecognizers(*v);
        for (const auto &recognizer : recognizers)
            if (recognizer->handleMouseUp(event)) return true;
    }
    return false;
}

ClickGestureRecognizer::ClickGestureRecognizer(std::weak_ptr<Responder> target, Action action, int numberOfClicksRequired)
    : GestureRecognizer(std::move(target), std::move(action)), clicks_(numberOfClicksRequired) {}

// The count must match exactly: with 2 required, the first release of a double click (count 1)
// fails and the second (count 2) is recognised.
bool ClickGestureRecognizer::recognizes(const Event &event) const {
    return event.type == EventType::LeftMouseUp && event.clickCount == clicks_;
}

Point PanGestureRecognizer::translationInView(const View *view) const {
    if (!view) return {current_.x - start_.x, current_.y - start_.y};
    // Converts both points before subtracting, so the result follows the view's axes: (100, 100)
    // to (110, 95) is (10, -5) in the window but (10, 5) in a flipped view.
    const Point a = view->convertPointFrom(start_, nullptr), b = view->convertPointFrom(current_, nullptr);
    return {b.x - a.x, b.y - a.y};
}

void PanGestureRecognizer::mouseDown(const Event &event) {
    pressed_ = true;
    start_ = current_ = event.locationInWindow;
    setState(State::Possible);
}

void PanGestureRecognizer::mouseDragged(const Event &event) {
    // Before any press there is no start point to measure from.
    if (!pressed_) return;
    current_ = event.locationInWindow;
    // Three drags after a press send Began, Changed, Changed.
    sendAction(state() == State::Began || state() == State::Changed ? State::Changed : State::Began);
}

// The release ends a pan that began; a press without moves is no pan.
bool PanGestureRecognizer::recognizes(const Event &event) const {
    return pressed_ && event.type == EventType::LeftMouseUp && (state() == State::Began || state() == State::Changed);
}

}  // namespace appkit
