#pragma once
// Tracking areas at work: as the pointer moves over a window, the owners of the areas it enters
// or leaves hear mouseEntered and mouseExited.

#include "platform/appkit/Geometry.h"

namespace appkit {

class Window;
class Event;
enum class Cursor;

// Compares where the pointer of a mouse-moved event is with where it was and tells the owners
// of the areas (MouseEnteredAndExited) it entered or left. An area counts only while it is
// active: always, in the active application, in the key window or as first responder, as its
// options say; InVisibleRect areas follow the view's visible rectangle.
void dispatchMouseTracking(Window &window, const Event &event);
// The pointer left window (event is the window's exit): the owners of every area it was in,
// active or not, hear mouseExited.
void leaveMouseTracking(Window &window, const Event &event);
// Forgets where the pointer was in window (it closed), without events.
void forgetMouseTracking(const Window &window);

// The pointer's shape at point (window coordinates) of window: a pushed cursor first; else the
// cursor rects of the views under the point, the innermost first (a view's resetCursorRects runs
// again when the pointer comes to it or its size changed); else the toolkit's own: an I-beam over
// editable or selectable text, the resize cursors over a split view's dividers and a table
// header's column edges, a pointing hand over link buttons; else the arrow.
Cursor cursorAtPoint(Window &window, Point point);

}  // namespace appkit
