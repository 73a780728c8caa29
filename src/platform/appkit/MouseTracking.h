#pragma once
// Tracking areas at work: as the pointer moves over a window, the owners of the areas it enters
// or leaves hear mouseEntered and mouseExited.

namespace appkit {

class Window;
class Event;

// Compares where the pointer of a mouse-moved event is with where it was and tells the owners
// of the areas (MouseEnteredAndExited) it entered or left. An area counts only while it is
// active: always, in the active application, in the key window or as first responder, as its
// options say; InVisibleRect areas follow the view's visible rectangle.
void dispatchMouseTracking(Window &window, const Event &event);
// Forgets where the pointer was in window (it closed), without events.
void forgetMouseTracking(const Window &window);

}  // namespace appkit
