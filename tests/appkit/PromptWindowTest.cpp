// Prompt windows that stand side by side, each answered on its own, with no modal run.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/appkit/Alert.h"
#include "platform/appkit/PromptWindow.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/RunLoop.h"
#include "support/AppKitDriver.h"

using namespace appkit;

namespace {

// Three prompts open at once: none runs the main loop modally, each ends by its own answer in
// any order (a button, a close by the window manager, a termination), and each completion runs
// once. An answering responder ends a prompt before it shows.
TEST(PromptWindowTest, PromptsStandSideBySideAndEndInAnyOrder) {
    appkit_test::AppKitScope scope;
    scope.responder->deferKind(ModalKind::ModalWindow);
    scope.responder->deferKind(ModalKind::Alert);
    std::vector<std::pair<int, ModalResponse>> ended;
    std::vector<std::shared_ptr<Window>> windows;
    for (int i = 0; i < 2; ++i) {
        windows.push_back(Window::make({100.0 + 30 * i, 100, 300, 120}));
        beginPromptWindow(windows.back(), [&ended, i](ModalResponse response) { ended.emplace_back(i, response); });
    }
    auto alert = Alert::make();
    alert->setMessageText("Third");
    alert->addButtonWithTitle("OK");
    alert->addButtonWithTitle("Cancel");
    alert->beginPrompt([&ended](ModalResponse response) { ended.emplace_back(2, response); });
    EXPECT_EQ(openPromptWindowCount(), 3u);
    EXPECT_EQ(Application::shared().modalRunCount(), 0u);
    for (const auto &window : windows) EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(alert->window()->isVisible());

    alert->buttons()[0]->performClick();                 // the last one first
    windows[0]->close();                                 // the window manager closes the first
    foundation::RunLoop::main().runUntil([&] { return ended.size() == 2; }, 5);
    EXPECT_FALSE(endPromptWindow(windows[0].get(), Response::OK)) << "ended twice";
    endAllPromptWindows(Response::Abort);                // a termination ends the rest
    EXPECT_EQ(ended, (std::vector<std::pair<int, ModalResponse>>{
                         {2, Response::AlertFirstButton}, {0, Response::Cancel}, {1, Response::Abort}}));
    EXPECT_EQ(openPromptWindowCount(), 0u);
    EXPECT_FALSE(windows[1]->isVisible());

    // A prompt whose question went away closes without an answer.
    auto quiet = Window::make({0, 0, 200, 100});
    bool answered = false;
    beginPromptWindow(quiet, [&answered](ModalResponse) { answered = true; });
    EXPECT_TRUE(dismissPromptWindow(quiet.get()));
    EXPECT_FALSE(quiet->isVisible());
    EXPECT_FALSE(answered);

    // Answered by the responder: at once, and nothing stays open.
    scope.responder->onRequest = [](const ModalRequest &) -> std::optional<ModalAnswer> { return ModalAnswer{Response::OK, {}, {}}; };
    std::optional<ModalResponse> immediate;
    beginPromptWindow(Window::make({0, 0, 200, 100}), [&immediate](ModalResponse response) { immediate = response; });
    EXPECT_EQ(immediate, Response::OK);
    EXPECT_EQ(openPromptWindowCount(), 0u);
}

}  // namespace
