#include "platform/appkit/PromptWindow.h"

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "platform/appkit/Window.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"

namespace appkit {

namespace {

struct OpenPrompt {
    std::shared_ptr<Window> window;
    std::function<void(ModalResponse)> completion;
    foundation::ObserverToken closing;
};

// The open prompts by window (main thread only).
std::map<const Window *, OpenPrompt> &openPrompts() {
    static auto *prompts = new std::map<const Window *, OpenPrompt>;
    return *prompts;
}

// Takes the prompt of window out of the open ones; nothing when it is not open.
std::optional<OpenPrompt> takePrompt(const Window *window) {
    auto &prompts = openPrompts();
    auto it = prompts.find(window);
    if (it == prompts.end()) return std::nullopt;
    OpenPrompt prompt = std::move(it->second);
    prompts.erase(it);
    return prompt;
}

}  // namespace

void beginPromptWindow(const std::shared_ptr<Window> &window, std::function<void(ModalResponse)> completion) {
    if (!window) return;
    auto &app = Application::shared();
    window->orderFront();
    window->makeKeyWindow();
    ModalRequest request;
    request.kind = ModalKind::ModalWindow;
    request.window = window.get();
    request.messageText = window->title();
    if (auto answer = app.askResponder(request)) {
        window->orderOut();
        if (completion) completion(answer->response);
        return;
    }
    showPromptWindow(window, std::move(completion));
}

void showPromptWindow(const std::shared_ptr<Window> &window, std::function<void(ModalResponse)> completion) {
    if (!window) return;
    window->orderFront();
    window->makeKeyWindow();
    OpenPrompt prompt{window, std::move(completion), {}};
    const Window *key = window.get();
    // Closed by the window manager (its close button, Alt+F4) or by code: a Cancel.
    prompt.closing = foundation::NotificationCenter::defaultCenter().addObserver(
        kWindowWillCloseNotification, key, [key](const foundation::Notification &) {
            foundation::DispatchQueue::main().async([key] { endPromptWindow(key, Response::Cancel); });
        });
    openPrompts()[key] = std::move(prompt);
}

bool endPromptWindow(const Window *window, ModalResponse code) {
    auto prompt = takePrompt(window);
    if (!prompt) return false;
    prompt->window->orderOut();
    // The handler may start the next prompt; the token goes after it returned.
    if (prompt->completion) prompt->completion(code);
    return true;
}

bool dismissPromptWindow(const Window *window) {
    auto prompt = takePrompt(window);
    if (!prompt) return false;
    prompt->window->orderOut();
    return true;
}

void endAllPromptWindows(ModalResponse code) {
    std::vector<const Window *> windows;
    for (const auto &[window, prompt] : openPrompts()) windows.push_back(window);
    // A completion may open or end others: each is looked up again.
    for (const Window *window : windows) endPromptWindow(window, code);
}

std::size_t openPromptWindowCount() { return openPrompts().size(); }

}  // namespace appkit
