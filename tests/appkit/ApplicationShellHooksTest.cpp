// Hooks the application shell relies on: windows that let mouse events through, the sheet
// did-end notification heard by anyone (not only the window's delegate) and the standard error
// presentation.

#include <gtest/gtest.h>

#include "platform/appkit/Button.h"
#include "platform/appkit/View.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/NotificationCenter.h"
#include "support/AppKitDriver.h"

using namespace appkit;

namespace {

TEST(ApplicationShellHooksTest, AWindowIgnoringMouseEventsDropsClicks) {
    appkit_test::AppKitScope scope;
    auto window = Window::make({0, 0, 200, 100});
    int clicks = 0;
    auto button = Button::withTitle("Go", Action("go:", [&](Object *) { ++clicks; }));
    // The frame spans x 10 to 90 and y 10 to 40, so the clicks at {50, 25} below land inside the
    // button. A count of zero then comes from the window's flag and not from a miss.
    button->setFrame({10, 10, 80, 30});
    auto content = View::make();
    window->setContentView(content);
    content->addSubview(button);
    window->orderFront();

    window->setIgnoresMouseEvents(true);
    appkit_test::clickAt(window, {50, 25});
    EXPECT_EQ(clicks, 0);

    // The same point is clicked again as a control: the button and its action work, and clearing
    // the flag is enough to bring clicks back.
    window->setIgnoresMouseEvents(false);
    appkit_test::clickAt(window, {50, 25});
    EXPECT_EQ(clicks, 1);
}

TEST(ApplicationShellHooksTest, EndingASheetPostsDidEndBeforeTheCompletion) {
    appkit_test::AppKitScope scope;
    // Deferring sheets keeps the scripted responder from answering this one, so the test itself
    // decides when it ends.
    scope.responder->deferKind(ModalKind::Sheet);
    auto window = Window::make();
    window->orderFront();
    auto sheet = Window::make({0, 0, 100, 50});

    std::vector<std::string> order;
    auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        kWindowDidEndSheetNotification, nullptr, [&](const foundation::Notification &n) {
            // The observer is added with a null object, so the handler checks for itself that the
            // notification names the parent window and not the sheet.
            EXPECT_EQ(n.object, window.get());
            // The sheet must already be detached when observers run, so that one of them could
            // look at the window and find it free.
            EXPECT_EQ(window->attachedSheet(), nullptr);
            order.push_back("notification");
        });
    ASSERT_TRUE(window->beginSheet(sheet, [&](ModalResponse r) {
        EXPECT_EQ(r, Response::OK);
        order.push_back("completion");
    }));
    // One turn of the loop shows that the sheet stays open until endSheet is called.
    appkit_test::pumpOnce();
    EXPECT_TRUE(order.empty());
    // Both entries are checked with no further pumping, so the notification and the completion
    // must have run before endSheet returns.
    window->endSheet(sheet, Response::OK);
    EXPECT_EQ(order, (std::vector<std::string>{"notification", "completion"}));
}

TEST(ApplicationShellHooksTest, PresentErrorShowsDescriptionAndReasonWithOneButton) {
    appkit_test::AppKitScope scope;
    foundation::Error error("test", 7);
    error.userInfo.set(foundation::kLocalizedDescriptionKey, foundation::Value("The proxy could not stop."));
    error.userInfo.set(foundation::kLocalizedFailureReasonKey, foundation::Value("It timed out."));

    std::vector<ModalRequest> requests;
    // Copies every request it is given and answers at once with the first button, so presentError
    // can return without anyone pressing it.
    struct Recorder : ModalResponder {
        std::vector<ModalRequest> *out;
        std::optional<ModalAnswer> answer(const ModalRequest &r) override {
            out->push_back(r);
            return ModalAnswer{Response::AlertFirstButton, {}, {}};
        }
    };
    auto recorder = std::make_shared<Recorder>();
    recorder->out = &requests;
    Application::shared().setModalResponder(recorder);

    EXPECT_EQ(Application::shared().presentError(error), Response::AlertFirstButton);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].kind, ModalKind::Alert);
    EXPECT_FALSE(requests[0].asSheet);
    // The localized description becomes the bold message and the failure reason the smaller text
    // beneath it; swapping the two keys would fail here.
    EXPECT_EQ(requests[0].messageText, "The proxy could not stop.");
    EXPECT_EQ(requests[0].informativeText, "It timed out.");
    EXPECT_EQ(requests[0].buttonTitles, (std::vector<std::string>{"OK"}));
}

}  // namespace
