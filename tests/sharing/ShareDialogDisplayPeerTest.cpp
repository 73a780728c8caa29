// The share dialog on a real X display: run modally as the pane runs it, consent given and
// "Copy QR Code" clicked with xdotool; the clipboard's PNG, read by xclip, and a screenshot of the
// dialog as it shows the code are both read by zbarimg as the share's QR message.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/appkit/display/DisplayBackend.h"
#include "ShareDialogSupport.h"
#include "sharing/QMSShareQRToken.h"
#include "support/ToolkitOnXvfb.h"
#include "support/XvfbDisplay.h"

using namespace appkit;

namespace {

class ShareDialogDisplayPeerTest : public sharingtest::ShareDialogTestBase {};

}  // namespace

// The dialog runs modally on the main thread, so a second thread plays the user and reaches the
// dialog's state through the main queue.
TEST_F(ShareDialogDisplayPeerTest, ConsentAndCopyQRCodeClickedOnTheDisplayGiveAReadableCode) {
    testsupport::XvfbDisplay xvfb;
    ASSERT_TRUE(xvfb.start());
    scope_->responder->deferKind(ModalKind::ModalWindow);
    auto backend = display::connectDisplay(xvfb.name());
    ASSERT_TRUE(backend);
    auto record = addSOCKS("Office");
    const std::string image = tempHome().root() + "/copied.png";
    const std::string screenshot = tempHome().root() + "/screen.png";

    // Content-view points of the checkbox's and "Copy QR Code"'s middles, from the top left.
    constexpr int kHeight = 696;
    // View coordinates count up from the bottom and xdotool's count down from the top, so y is
    // taken from the height. The checkbox lands at 180, 390 and the button at 103, 664.
    const int checkboxX = 120 + 20 + 40, checkboxY = kHeight - (254 + 40 + 12);
    const int copyX = 20 + 83, copyY = kHeight - (16 + 16);
    // Written by the driver thread through references and read here after join, so they need no
    // lock.
    std::string windowID, failure;
    bool shown = false, copied = false;
    std::string token;
    std::thread driver([&] {
        // Waits up to 30 seconds for the window to become visible and keeps the first match; no
        // output means it did not appear.
        windowID = testsupport::commandOutput("timeout 30 xdotool search --sync --onlyvisible --name '^Generate SOCKS Proxy Share QR Code$' | head -1");
        if (windowID.empty()) failure = "the dialog did not appear on the display";
        if (failure.empty())
            testsupport::commandOutput("timeout 20 xdotool mousemove --window " + windowID + " " + std::to_string(checkboxX) + " " +
                std::to_string(checkboxY) + " click 1");
        shown = failure.empty() && testsupport::waitOnMain([&] {
            auto view = actions_->shareQRCodeView();
            return view && view->image() && !actions_->isShareGenerating();
        }, 120);
        if (shown) {
            // Token and painting are handled in one step on the main thread, so the screenshot
            // shows the code that belongs to this token.
            foundation::DispatchQueue::main().sync([&] {
                token = actions_->shareQRToken();
                backend->paintPending();
            });
            testsupport::commandOutput("timeout 20 import -window " + windowID + " png:'" + screenshot + "'");
            testsupport::commandOutput("timeout 20 xdotool mousemove --window " + windowID + " " + std::to_string(copyX) + " " + std::to_string(copyY) +
                " click 1");
            copied = testsupport::waitOnMain([] { return Pasteboard::general()->dataForType(kPasteboardTypePNG).has_value(); }, 20);
            // In X the owner of a selection hands out its data on request, so xclip has to ask
            // while the dialog is still running.
            if (copied) testsupport::commandOutput("timeout 20 xclip -selection clipboard -t image/png -o > '" + image + "'");
        }
        // Posted on every path, failures included, because the modal call below returns only once
        // the dialog is closed.
        foundation::DispatchQueue::main().async([&] { actions_->closeShareDialog(nullptr); });
    });
    // Blocks until the driver closes the dialog.
    actions_->contextGenerateShare(menuItemFor(record).get());
    // Comes before any assertion: a fatal one returns from the test, and destroying a thread that
    // is not joined ends the process.
    driver.join();
    ASSERT_EQ(failure, "");
    ASSERT_TRUE(shown) << "consent clicked on the display generates the share";
    ASSERT_TRUE(copied) << "Copy QR Code clicked on the display fills the clipboard";
    auto message = QMSShareQRMessage(token);
    ASSERT_TRUE(message);
    EXPECT_EQ(testsupport::commandOutput("zbarimg --raw -q '" + image + "'"), std::string(message->begin(), message->end()));
    EXPECT_EQ(testsupport::commandOutput("zbarimg --raw -q '" + screenshot + "'"), std::string(message->begin(), message->end()))
        << "the code as the dialog shows it on the screen";
    EXPECT_FALSE(actions_->shareDialogWindow()) << "the session ended";
    backend->disconnect();
}
