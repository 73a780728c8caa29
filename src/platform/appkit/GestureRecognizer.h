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
    enum class State { Possible, Recognized, Failed };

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

protected:
    // Whether event completes the gesture.
    virtual bool recognizes(const Event &event) const = 0;

private:
    friend void addGestureRecognizer(View &view, std::shared_ptr<GestureRecognizer> recognizer);
    friend void removeGestureRecognizer(View &view, const std::shared_ptr<GestureRecognizer> &recognizer);
    std::weak_ptr<View> view_;
    std::weak_ptr<Responder> target_;
    Action action_;
    State state_ = State::Possible;
    bool enabled_ = true;
    Point location_;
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

}  // namespace appkit
