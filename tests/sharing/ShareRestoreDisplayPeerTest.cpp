// The paste dialog of a share restore on a real X display (Xvfb, xdotool, xclip): the share text
// another application put on the clipboard is filled in, the password is typed into the field that
// has the keyboard, and Return on the dialog and on "Restore Connection?" adds the shared host.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "RestorePane.h"
#include "RestoreTestSupport.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"
#include "sharing/QMSShareRestoreActions.h"
#include "support/AppKitDriver.h"
#include "support/TempHome.h"
#include "support/ToolkitOnXvfb.h"

using namespace appkit;

namespace {

constexpr const char *kDisplayPassword = restoretest::kSharePassword;

// Whether view or one of its descendants is a button titled title.
bool hasButton(const View &view, const std::string &title) {
    for (auto &v : view.subviews()) {
        if (auto button = std::dynamic_pointer_cast<Button>(v); button && button->title() == title) return true;
        if (hasButton(*v, title)) return true;
    }
    return false;
}

// Waits until the modal window with a button titled button is key, drawn on the server and has
// the keyboard there (keys xdotool types go to the focused window).
bool waitForModalShowing(display::DisplayBackend &backend, const std::string &button, const Window *notThis,
                         const Window **shown) {
    std::uint32_t native = 0;
    if (!testsupport::waitOnMain([&] {
            auto modal = Application::shared().modalWindow();
            if (!modal || modal.get() == notThis || !modal->isKeyWindow() || !hasButton(*modal->contentView(), button))
                return false;
            backend.paintPending();
            if (!backend.isShowingLatestFrame(*modal)) return false;
            *shown = modal.get();
            native = backend.nativeWindow(*modal);
            return true;
        }, 60))
        return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (testsupport::commandOutput("timeout 10 xdotool getwindowfocus") != std::to_string(native)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

TEST(ShareRestoreDisplayPeerTest, CopiedShareTextTypedPasswordAndReturnRestoreTheConnection) {
    testsupport::TempHome home;
    ASSERT_TRUE(foundation::paths::createDirectories(foundation::paths::preferences()).ok());
    foundation::UserDefaults::resetForTesting();
    security::Keychain::setBackend(std::make_shared<security::MemoryKeychainStore>());
    {
        // The scope's responder goes first: the display's responder wraps it and the alerts run
        // their own loops on the display.
        appkit_test::AppKitScope scope;
        scope.responder->deferKind(ModalKind::Alert);
        scope.responder->deferKind(ModalKind::ModalWindow);
        testsupport::ToolkitOnXvfb x;
        ASSERT_TRUE(x.start());
        auto pane = std::make_shared<restoretest::RestorePane>();
        auto restore = std::make_shared<QMSShareRestoreActions>(pane);

        const std::string text = restoretest::shareOf(restoretest::hostPayload());
        ASSERT_FALSE(text.empty());
        const std::string textFile = home.root() + "/share.txt";
        {
            FILE *f = std::fopen(textFile.c_str(), "w");
            ASSERT_TRUE(f);
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
        // Copied in another application: the display reads it into the general pasteboard.
        ASSERT_TRUE(testsupport::runCommandPumping("timeout 60 xclip -i -selection clipboard -loops 1 '" + textFile + "' &"));
        ASSERT_TRUE(x.pump([&] { return Pasteboard::general()->stringForType().value_or("") == text; }, 30))
            << "the clipboard's text did not reach the general pasteboard";

        std::string failure;
        std::atomic<bool> driven{false};
        std::thread driver([&] {
            const Window *paste = nullptr, *confirm = nullptr;
            if (!waitForModalShowing(x.backend(), "Continue", nullptr, &paste)) {
                failure = "the paste dialog did not show on the display";
            } else if (std::system((std::string("timeout 20 xdotool type --delay 40 ") + kDisplayPassword +
                                   " && timeout 20 xdotool key Return").c_str()) != 0) {
                failure = "xdotool could not type into the paste dialog";
            } else if (!waitForModalShowing(x.backend(), "Restore", paste, &confirm)) {
                failure = "the confirmation did not show on the display";
            } else if (std::system("timeout 20 xdotool key Return") != 0) {
                failure = "xdotool could not press Return on the confirmation";
            }
            // Whatever still runs is ended, so a failure does not wait for the modal timeout.
            if (!failure.empty())
                foundation::DispatchQueue::main().async([] { Application::shared().stopAllModalRunsWithCode(Response::Cancel); });
            driven = true;
        });
        auto item = MenuItem::make("Restore Connection Share...", Action("contextRestoreShare:"));
        restore->contextRestoreShare(item.get());
        // A dialog that ended early leaves the driver asking the main thread: it is answered.
        x.pump([&] { return driven.load(); }, 180);
        driver.join();

        ASSERT_EQ(failure, "");
        EXPECT_EQ(pane->namesOfType(ConnectionTypeHost), std::vector<std::string>{"Bastion"});
    }
    security::Keychain::setBackend(nullptr);
    foundation::UserDefaults::resetForTesting();
}

}  // namespace
