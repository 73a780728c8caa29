#pragma once
// The text caret's blinking, shared by text views and edited text fields: shown for the first half
// of each blink period after the last edit or caret move, hidden for the second half, and shown
// for good once the user has left it alone for the blink time-out (as desktop toolkits do).

#include <memory>

namespace appkit {

class View;

// The full blink period in seconds (shown and hidden), the desktop's cursor blink time; 0 turns
// blinking off (the caret always shows).
double caretBlinkPeriod();
void setCaretBlinkPeriod(double seconds);
// Seconds without an edit or move after which the caret stops blinking and stays shown.
double caretBlinkTimeout();
void setCaretBlinkTimeout(double seconds);
// An edit or caret move: the caret shows at once and the period starts again.
void restartCaretBlink();
// Whether the caret is in its shown phase now.
bool isCaretBlinkShown();
// Asks view to be drawn again when the caret's phase next changes (the drawing of a caret calls
// it); nothing while a redraw for view is already pending or the caret has stopped blinking.
void scheduleCaretBlink(View &view);

}  // namespace appkit
