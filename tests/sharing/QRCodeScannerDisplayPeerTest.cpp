// The screen QR scanner on a real X display (Xvfb): a share code shown by another window is
// seen through the scanner's square, read from a capture of the screen, offered as a number
// that a click (xdotool) picks, and the share behind it is restored.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "RestorePane.h"
#include "RestoreTestSupport.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Bitmap.h"
#include "platform/appkit/ValueControls.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"
#include "platform/system/ScreenCapture.h"
#include "sharing/QMSQRCodeScannerWindow.h"
#include "sharing/QMSShareQRCode.h"
#include "sharing/QMSShareQRToken.h"
#include "sharing/QMSShareRestoreActions.h"
#include "support/AppKitDriver.h"
#include "support/TempHome.h"
#include "support/ToolkitOnXvfb.h"

using namespace appkit;

namespace {

// A window showing the QR code of a host share, as the share dialog draws it.
std::shared_ptr<Window> shareCodeWindow(Rect content) {
    auto context = QMSShareCreationContext::standard(QMSShareStandardPayloadHooks());
    auto created = QMSCreateShareTextWithHours(restoretest::hostPayload(), 2, std::string(restoretest::kSharePassword), context);
    if (!created) return nullptr;
    auto token = QMSShareQRToken(created->packet);
    auto bitmap = token ? QMSShareQRCodePremiumWithIconCancellable(*token, nullptr, QMSShareQRStyleForType(ConnectionTypeHost))
                        : std::nullopt;
    if (!bitmap) return nullptr;
    auto window = Window::make(content, WindowStyle::Titled);
    window->setTitle("Share Code");
    auto image = ImageView::withImage(bitmap->image());
    image->setFrame({0, 0, content.width(), content.height()});
    image->setImageScaling(ImageScaling::ProportionallyUpOrDown);
    auto view = std::make_shared<View>(Rect{0, 0, content.width(), content.height()});
    view->addSubview(image);
    window->setContentView(view);
    return window;
}

TEST(QRCodeScannerDisplayPeerTest, AShareCodeBeneathTheSquareIsFoundOfferedAndRestored) {
    testsupport::TempHome home;
    ASSERT_TRUE(foundation::paths::createDirectories(foundation::paths::preferences()).ok());
    foundation::UserDefaults::resetForTesting();
    security::Keychain::setBackend(std::make_shared<security::MemoryKeychainStore>());
    {
        appkit_test::AppKitScope scope;
        testsupport::ToolkitOnXvfb x;
        ASSERT_TRUE(x.start(1600, 1000));
        // Whatever happens, the scanner closes and the capture lets the server go before it stops.
        struct Closing {
            ~Closing() {
                if (auto s = QMSQRCodeScannerController::active()) s->window()->close();
                sys::ScreenCapture::setShared(nullptr);
            }
        } closing;
        sys::ScreenCapture::setShared(nullptr);  // made again for the server DISPLAY names
        ASSERT_TRUE(sys::ScreenCapture::shared()->hasAccess());

        auto code = shareCodeWindow({1150, 150, 300, 300});  // clear of the pane's window in the middle
        ASSERT_TRUE(code);
        ASSERT_NE(x.show(code), 0u);

        auto pane = std::make_shared<restoretest::RestorePane>();
        auto restore = std::make_shared<QMSShareRestoreActions>(pane);
        restore->scanQRCode(nullptr);
        auto scanner = QMSQRCodeScannerController::active();
        ASSERT_TRUE(scanner);
        auto window = scanner->window();
        ASSERT_TRUE(x.pump([&] { return x.backend().nativeWindow(*window) != 0; }));
        // Away from the code nothing is found; moved so that its square lies over the code, the
        // code is found through the square.
        window->setFrameOrigin({60, 100});
        ASSERT_FALSE(x.pump([&] { return !scanner->candidates().empty(); }, 1.5));
        auto view = scanner->scanView();
        {
            // On the screen the scan line runs across the square (the desktop shows through the
            // rest of it): some row of the square is green nearly from side to side.
            const Rect sq = window->convertRectToScreen(view->convertRectTo(view->scanRect(), nullptr));
            const sys::ScreenRect area{sq.minX(), 1000 - sq.maxY(), sq.width(), sq.height()};
            int widest = 0, greenRows = 0;
            auto lineShown = [&] {
                auto frame = sys::ScreenCapture::shared()->capture(area);
                if (!frame) return false;
                widest = greenRows = 0;
                for (int y = 0; y < frame->height; ++y) {
                    int run = 0;
                    for (int x = 0; x < frame->width; ++x) {
                        const std::uint8_t *p = &frame->rgba[(std::size_t(y) * frame->width + x) * 4];
                        run += p[1] > p[0] + 60 && p[1] > p[2] + 60;
                    }
                    widest = std::max(widest, run);
                    greenRows += run > frame->width / 2;
                }
                return widest > frame->width * 8 / 10;
            };
            EXPECT_TRUE(x.pump(lineShown, 10)) << "the widest green row of the square has " << widest << " of " << int(sq.width()) << " pixels";
            EXPECT_LE(greenRows, 4) << "the line is a thin band";
        }
        Rect square = window->convertRectToScreen(view->convertRectTo(view->scanRect(), nullptr));
        Rect shown = code->convertRectToScreen(code->contentView()->frame());
        window->setFrameOrigin({window->frame().minX() + shown.midX() - square.midX(), window->frame().minY() + shown.midY() - square.midY()});
        bool found = x.pump([&] { return !scanner->candidates().empty(); }, 30);
        ASSERT_TRUE(found) << "no code was found through the square";
        ASSERT_EQ(scanner->candidates().size(), 1u);
        // The numbers drawn over the code show in later captures: they stay.
        auto button = scanner->candidates()[0].button;
        x.pump([] { return false; }, 1.5);
        ASSERT_EQ(scanner->candidates().size(), 1u);
        EXPECT_EQ(scanner->candidates()[0].button, button);

        std::vector<std::string> asked;
        scope.responder->onRequest = [&](const ModalRequest &r) -> std::optional<ModalAnswer> {
            asked.push_back(r.messageText);
            if (r.messageText == "Restore Connection Share" && r.alert) {
                std::dynamic_pointer_cast<SecureTextField>(r.alert->accessoryView())->setStringValue(restoretest::kSharePassword);
                return ModalAnswer{Response::AlertFirstButton, {}, {}};
            }
            return std::nullopt;
        };
        scope.responder->clickButton("Restore Connection?", "Restore");
        // The number is clicked where it shows inside the square.
        const std::uint32_t id = x.backend().nativeWindow(*window);
        const Rect r = button->convertRectTo(button->bounds(), nullptr);
        const double clientHeight = window->clientRectForFrameRect(window->frame()).height();
        ASSERT_TRUE(x.xdotool("mousemove --window " + std::to_string(id) + " " + std::to_string(int(r.midX())) + " " +
                              std::to_string(int(clientHeight - r.midY())) + " click 1"));
        ASSERT_TRUE(x.pump([&] { return !pane->namesOfType(ConnectionTypeHost).empty(); }, 30))
            << "asked: " << asked.size();
        EXPECT_EQ(pane->namesOfType(ConnectionTypeHost), std::vector<std::string>{"Bastion"});
        EXPECT_FALSE(QMSQRCodeScannerController::active()) << "the scanner closes after the restore";
    }
    security::Keychain::setBackend(nullptr);
    foundation::UserDefaults::resetForTesting();
}

}  // namespace
