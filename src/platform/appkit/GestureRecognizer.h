#pragma once
// Gesture recognisers attached to views. The window shows each a release of the primary button
// over its view (or a view inside it) before the view itself sees the event; a recogniser that
// recognises its gesture sends its action to its target (or runs the action's handler). The
// view still gets the event as usual.

#include <memory>
#include <vector>

#include "platform/appkit/Event.h"

namespace appkit {

class View;

class GestureRecognizer : public Object {
public:
    // Discrete gestures go Possible -> Recognized (or Failed); continuous ones (pans) go Began,
    // Changed for each move, then Ended.
    enum class State { Possible, Recognized, Failed, Began, Changed, Ended };

    GestureRecognizer(std::weak_ptr<Responder> target, Action action);
    ~GestureRecognizer() override;

    std::shared_ptr<View> view() const { return view_.lock(); }
    State state() const { return state_; }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled) { enabled_ = enabled; }
    // Where the gesture happened, in the view's coordinates (valid once recognised).
    Point locationInView() const { return location_; }

    // Shows the recogniser a release of the primary button over its view; true when it
    // recognised its gesture (its action has then been sent).
    bool handleMouseUp(const Event &event);
    // Offers event to the recognisers of view and of the views holding it, innermost first,
    // until one recognises its gesture.
    static bool deliverMouseUp(View &view, const Event &event);
    // Shows the recognisers of view and of the views holding it a press of the primary button,
    // and later each drag of that press (continuous gestures follow these).
    static void deliverMouseDown(View &view, const Event &event);
    // The release of a press on view that came up elsewhere: offered to the recognisers of view
    // and its holders that follow a press beyond their view (pans).
    static bool deliverMouseUpAwayFromView(View &view, const Event &event);
    static void deliverMouseDragged(View &view, const Event &event);
    // The event being handled (a press, a drag or the release).
    const Event &currentEvent() const { return event_; }

protected:
    // Whether the gesture follows the pointer out of its view once pressed there.
    virtual bool followsPressBeyondView() const { return false; }
    // The state a recognised release reports.
    virtual State recognizedState() const { return State::Recognized; }
    virtual void mouseDown(const Event &) {}
    virtual void mouseDragged(const Event &) {}
    // Sends the action with the state set to state.
    void sendAction(State state);
    void setState(State state) { state_ = state; }
    // Whether event completes the gesture.
    virtual bool recognizes(const Event &event) const = 0;

private:
    // Shows event to the enabled recognisers of view and its holders through handler.
    static void deliverToHolders(View &view, const Event &event, void (GestureRecognizer::*handler)(const Event &));
    friend void addGestureRecognizer(View &view, std::shared_ptr<GestureRecognizer> recognizer);
    friend void removeGestureRecognizer(View &view, const std::shared_ptr<GestureRecognizer> &recognizer);
    std::weak_ptr<View> view_;
    std::weak_ptr<Responder> target_;
    Action action_;
    State state_ = State::Possible;
    bool enabled_ = true;
    Point location_;
    Event event_;
};

// The recognisers of a view, which holds them for its life; a recogniser belongs to one view.
void addGestureRecognizer(View &view, std::shared_ptr<GestureRecognizer> recognizer);
void removeGestureRecognizer(View &view, const std::shared_ptr<GestureRecognizer> &recognizer);
std::vector<std::shared_ptr<GestureRecognizer>> gestureRecognizers(const View &view);

// Recognises a run of clicks of the primary button (the display's click count, from the time
// between presses), numberOfClicksRequired of them.
class ClickGestureRecognizer : public GestureRecognizer {
public:
    ClickGestureRecognizer(std::weak_ptr<Responder> target, Action action, int numberOfClicksRequired = 1);
    int numberOfClicksRequired() const { return clicks_; }
    void setNumberOfClicksRequired(int clicks) { clicks_ = clicks; }

protected:
    bool recognizes(const Event &event) const override;

private:
    int clicks_;
};

// Follows a drag of the primary button over its view: Began at the first move after the press,
// Changed at every further move, Ended at the release; the action is sent at each.
class PanGestureRecognizer : public GestureRecognizer {
public:
    using GestureRecognizer::GestureRecognizer;
    // How far the pointer moved since the press, in view's coordinates (the window's when null).
    Point translationInView(const View *view) const;

protected:
    bool recognizes(const Event &event) const override;
    State recognizedState() const override { return State::Ended; }
    bool followsPressBeyondView() const override { return true; }
    void mouseDown(const Event &event) override;
    void mouseDragged(const Event &event) override;

private:
    bool pressed_ = false;
    Point start_, current_;  // window coordinates
};

}  // namespace appkit
