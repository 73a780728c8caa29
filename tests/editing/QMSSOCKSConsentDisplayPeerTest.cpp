// A SOCKS proxy editor on a real X display (Xvfb, xdotool): a click on "Enable UDP over SSH" opens
// the consent alert as a modal run on the display, and a click on its "Enable" button stores the
// server's endpoint.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "EditorFixture.h"
#include "editing/QMSConnectionEditorWindow.h"
#include "platform/foundation/RunLoop.h"
#include "support/ToolkitOnXvfb.h"

using namespace appkit;

namespace {

// The button titled title among view's descendants, or nullptr.
std::shared_ptr<Button> buttonTitled(const View &view, const std::string &title) {
    for (auto &v : view.subviews()) {
        if (auto button = std::dynamic_pointer_cast<Button>(v); button && button->title() == title) return button;
        if (auto inner = buttonTitled(*v, title)) return inner;
    }
    return nullptr;
}

// The point of view's middle in its window's X coordinates (y from the top).
std::pair<int, int> xPointOf(View &view) {
    auto window = view.window();
    const Point p = view.convertPointTo({view.bounds().midX(), view.bounds().midY()}, nullptr);
    return {int(p.x), int(window->contentView()->frame().height() - p.y)};
}

TEST(SOCKSConsentDisplayPeerTest, TheConsentAlertRunsOnTheDisplayAndEnableStoresTheEndpoint) {
    testsupport::ToolkitOnXvfb x;
    ASSERT_TRUE(x.start());
    appkit_test::AppKitScope scope;
    scope.responder->deferKind(ModalKind::Alert);
    scope.responder->deferKind(ModalKind::ModalWindow);
    auto &backend = x.backend();

    auto owner = std::make_shared<editortest::OwnerDouble>();
    auto pane = QMSConnectionViewController::make();
    pane->setRootContents(QMSConnections::init());
    pane->setPrefsController(owner);
    auto editor = QMSConnectionWindowController::make<QMSProxyWindowController>();
    editor->user = editortest::userInGroups({"users"});
    editor->connectionController = pane;
    auto window = Window::make({60, 60, QMSEditorWindowWidth, 640});
    window->setTitle("SOCKS Editor");
    window->setContentView(editor->embeddedEditorViewForHostWindow(window, [](EditorResponse) {}));
    editor->initWithConnection(nullptr);
    for (auto &[field, text] : std::vector<std::pair<std::shared_ptr<QMSPopoverTextField>, std::string>>{
             {editor->sshServerField, "ssh.example.org"}, {editor->sshPortField, "2222"}, {editor->sshUsernameField, "alice"}})
        ASSERT_TRUE(appkit_test::replaceText(*field, text));
    window->endEditing();
    const std::uint32_t id = x.show(window);
    ASSERT_NE(id, 0u);

    auto &box = *editor->socksUDPEnabledButton;
    window->contentView()->layoutSubtreeIfNeeded();
    box.scrollRectToVisible(box.bounds());
    window->contentView()->layoutSubtreeIfNeeded();
    backend.paintPending();
    const auto [boxX, boxY] = xPointOf(box);

    // The alert runs in a loop of its own: a timer finds its window and its "Enable" button on the
    // display, and a thread clicks the check box, then that button.
    std::atomic<std::uint32_t> alertWindow{0};
    std::atomic<int> enableX{0}, enableY{0};
    std::string alertMessage;
    auto watch = foundation::Timer::scheduled(0.05, true, [&](foundation::Timer &) {
        auto modal = Application::shared().modalWindow();
        if (!modal || alertWindow) return;
        auto enable = buttonTitled(*modal->contentView(), "Enable");
        const std::uint32_t native = backend.nativeWindow(*modal);
        if (!enable || !native) return;
        for (auto &v : modal->contentView()->subviews())
            if (auto label = std::dynamic_pointer_cast<TextField>(v); label && label->stringValue() == "Enable UDP over SSH")
                alertMessage = label->stringValue();
        backend.paintPending();
        const auto [x, y] = xPointOf(*enable);
        enableX = x;
        enableY = y;
        alertWindow = native;
    }, foundation::commonModes());
    std::thread input([&, boxX = boxX, boxY = boxY] {
        std::system(("timeout 10 xdotool mousemove --window " + std::to_string(id) + " " + std::to_string(boxX) + " " +
                     std::to_string(boxY) + " click 1")
                        .c_str());
        for (int i = 0; i < 600 && !alertWindow; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!alertWindow) return;
        // Clicks go to the alert once the server shows it.
        const std::string viewable = "timeout 5 xwininfo -id " + std::to_string(alertWindow.load()) + " | grep -q IsViewable";
        for (int i = 0; i < 200 && std::system(viewable.c_str()) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::system(("timeout 10 xdotool mousemove --window " + std::to_string(alertWindow.load()) + " " +
                     std::to_string(enableX.load()) + " " + std::to_string(enableY.load()) + " click 1")
                        .c_str());
    });
    x.pump([&] { return editor->config.contains("socksUDPAuthorizedEndpoint"); }, 40);
    input.join();
    watch->invalidate();

    EXPECT_NE(alertWindow.load(), 0u) << "the consent alert did not show on the display";
    EXPECT_EQ(alertMessage, "Enable UDP over SSH");
    const foundation::Dictionary *authorized = editor->config.dictionary("socksUDPAuthorizedEndpoint");
    ASSERT_TRUE(authorized);
    EXPECT_EQ(*authorized, (foundation::Dictionary{{"host", "ssh.example.org"}, {"port", 2222}, {"user", "alice"}}));
    EXPECT_TRUE(box.isOn());
    editor->endEmbeddedPresentation();
}

}  // namespace
