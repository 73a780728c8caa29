#pragma once
// Prompt windows that stand side by side: each is shown and answered on its own, with no modal
// run of the main loop, so a second prompt never nests inside the first one's wait and every open
// prompt stays answerable. The modal responder is asked first, as for a modal window: a test's (or
// a headless application's) answer ends the prompt at once.

#include <functional>
#include <memory>

#include "platform/appkit/Application.h"

namespace appkit {

class Window;

// Shows window as a prompt (in front and key) and calls completion once it is answered: at once
// when the modal responder answers (without a responder: Cancel), otherwise when endPromptWindow
// is called for it or the window closes (Cancel). completion runs once, on the main thread.
void beginPromptWindow(const std::shared_ptr<Window> &window, std::function<void(ModalResponse)> completion);
// The same without asking the responder: for a caller that asked it already (an alert asks with
// its own texts).
void showPromptWindow(const std::shared_ptr<Window> &window, std::function<void(ModalResponse)> completion);
// Ends the open prompt of window with code: the window is ordered out and its completion runs.
// False when window shows no open prompt.
bool endPromptWindow(const Window *window, ModalResponse code);
// Ends the open prompt of window without calling its completion (its question went away); the
// window is ordered out. False when window shows no open prompt.
bool dismissPromptWindow(const Window *window);
// Ends every open prompt with code (a termination), oldest window first.
void endAllPromptWindows(ModalResponse code);
// How many prompts are open.
std::size_t openPromptWindowCount();

}  // namespace appkit
