// The scanner window with injected screen frames and the manual clock: numbers in reading order,
// the fingerprint rule, generations, hand-over, saved size and position, the error sheet.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "../support/AppKitDriver.h"
#include "../support/TempHome.h"
#include "../support/ViewRecording.h"
#include "platform/appkit/Accessibility.h"
#include "platform/appkit/AnimationClock.h"
#include "platform/appkit/Bitmap.h"
#include "platform/appkit/CairoGraphicsContext.h"
#include "platform/appkit/WindowRenderer.h"
#include "platform/appkit/Screen.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/system/QRCodeGenerator.h"
#include "model/QMSLocalization.h"
#include "sharing/QMSQRCodeScannerWindow.h"
#include "sharing/QMSShareQRToken.h"
#include "sharing/QMSShareRestoreActions.h"

namespace {

constexpr int kScreenW = 1920, kScreenH = 1080;

// The scan line's running sweep, if any.
const appkit::BasicAnimation *scanAnimation(const QMSQRScanView &view) {
    return view.scanLine()->layer().animationForKey(QMSQRScanView::kScanAnimationKey);
}

class QRCodeScannerWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        viewtest::useOnlyScreen(std::make_shared<appkit::Screen>(appkit::Rect{0, 0, kScreenW, kScreenH},
                                                                 appkit::Rect{0, 0, kScreenW, kScreenH - 25}, 1, 1));
        capture = std::make_shared<sys::InjectedScreenCapture>();
        capture->setDisplays({{1, {0, 0, kScreenW, kScreenH}}});
        blankScreen();
        sys::ScreenCapture::setShared(capture);
    }
    void TearDown() override {
        if (auto s = QMSQRCodeScannerController::active()) s->window()->close();
        appkit_test::pumpOnce();
        sys::ScreenCapture::setShared(nullptr);
        appkit::Screen::resetScreens();
    }

    void blankScreen() {
        screen.width = kScreenW;
        screen.height = kScreenH;
        screen.rgba.assign(std::size_t(kScreenW) * kScreenH * 4, 255);
        capture->setScreen(screen);
    }
    // The scan square in global top-left coordinates (the one screen is the main display).
    appkit::Rect squareOnScreen() {
        auto s = QMSQRCodeScannerController::active();
        appkit::Rect r = s->window()->convertRectToScreen(s->scanView()->convertRectTo(s->scanView()->scanRect(), nullptr));
        return {r.minX(), kScreenH - r.maxY(), r.width(), r.height()};
    }
    // Draws a QR code of text with its top-left module at (x, y) of the screen, 4 pixels a module.
    void drawCode(const std::string &text, double x, double y, int moduleSize = 4) {
        auto code = sys::QRCodeGenerate(foundation::Data(text.begin(), text.end()), sys::QRCorrectionLevel::M);
        ASSERT_TRUE(code);
        for (int my = -2; my < code->width + 2; ++my)
            for (int mx = -2; mx < code->width + 2; ++mx)
                for (int py = 0; py < moduleSize; ++py)
                    for (int px = 0; px < moduleSize; ++px) {
                        int sx = int(x) + mx * moduleSize + px, sy = int(y) + my * moduleSize + py;
                        if (sx < 0 || sy < 0 || sx >= kScreenW || sy >= kScreenH) continue;
                        std::uint8_t v = code->dark(mx, my) ? 0 : 255;
                        auto *p = &screen.rgba[(std::size_t(sy) * kScreenW + sx) * 4];
                        p[0] = p[1] = p[2] = v;
                        p[3] = 255;
                    }
        capture->setScreen(screen);
    }
    // Opens the scanner (or brings the live one forward) and lets its access check answer.
    void open(QMSQRCodeScannerController::Handler handler) {
        QMSQRCodeScannerController::scanShareWithHandler(std::move(handler));
        accessChecked();
    }
    // The live scanner's access check (on its queue) answered and the answer was taken.
    void accessChecked() {
        if (auto s = QMSQRCodeScannerController::active()) s->queue().sync([] {});
        appkit_test::pumpOnce();
    }
    void tick() {
        clock->advance(0.4);
        appkit_test::pumpOnce();
        QMSQRCodeScannerController::active()->queue().sync([] {});
        appkit_test::pumpOnce();
    }
    // Keeps the informative text of every alert in text (and answers none).
    void recordInformativeText(std::string &text) {
        kit.responder->onRequest = [&text](const appkit::ModalRequest &r) -> std::optional<appkit::ModalAnswer> {
            text = r.informativeText;
            return std::nullopt;
        };
    }
    std::vector<std::string> contents() {
        std::vector<std::string> out;
        for (auto &c : QMSQRCodeScannerController::active()->candidates()) out.push_back(c.content);
        return out;
    }

    testsupport::TempHome home;
    appkit_test::AppKitScope kit;
    foundation::ManualClockScope clock;
    std::shared_ptr<sys::InjectedScreenCapture> capture;
    sys::ScreenFrame screen;
};

TEST_F(QRCodeScannerWindowTest, CodesAreNumberedInReadingOrderWithButtonsInsideTheSquare) {
    open([](const std::string &) { return true; });
    auto scanner = QMSQRCodeScannerController::active();
    ASSERT_TRUE(scanner);
    EXPECT_EQ(scanner->window()->title(), "Scan QR Code");
    EXPECT_TRUE(scanAnimation(*scanner->scanView()));
    appkit::Rect sq = squareOnScreen();
    // Two codes at the same height: the left is 1; a lower one is 3. The right code touches the
    // square's right edge.
    drawCode("left", sq.minX() + 20, sq.minY() + 20);
    drawCode("right", sq.maxX() - 110, sq.minY() + 20);
    drawCode("below", sq.minX() + 150, sq.minY() + 200, 3);
    tick();
    ASSERT_EQ(contents(), (std::vector<std::string>{"left", "right", "below"}));
    EXPECT_TRUE(scanner->isAwaitingSelection());
    EXPECT_TRUE(scanner->scanView()->scanLine()->isHidden());
    EXPECT_FALSE(scanAnimation(*scanner->scanView()));
    EXPECT_EQ(scanner->scanView()->hint()->stringValue(), "Click a green number to select a QR code.");
    appkit::Rect square = scanner->scanView()->scanRect();
    for (auto &c : scanner->candidates()) {
        appkit::Rect f = c.button->frame();
        EXPECT_EQ(f.width(), 36);
        EXPECT_GE(f.minX(), square.minX());
        EXPECT_LE(f.maxX(), square.maxX());
        EXPECT_EQ(c.button->superview().get(), scanner->scanView().get());
        EXPECT_EQ(c.button->accessibilityLabel(), "QR Code " + std::to_string(c.number));
    }
}

TEST_F(QRCodeScannerWindowTest, SmallChangesKeepTheNumbersLargeOnesReplaceThem) {
    open([](const std::string &) { return true; });
    auto scanner = QMSQRCodeScannerController::active();
    appkit::Rect sq = squareOnScreen();
    drawCode("first", sq.minX() + 30, sq.minY() + 30);
    tick();
    ASSERT_EQ(contents(), std::vector<std::string>{"first"});
    auto button = scanner->candidates()[0].button;
    // A few pixels change: the same buttons stay.
    for (int i = 0; i < 3; ++i) screen.rgba[(std::size_t(sq.minY() + 2) * kScreenW + int(sq.maxX()) - 3 - i) * 4] = 0;
    capture->setScreen(screen);
    tick();
    ASSERT_EQ(scanner->candidates().size(), 1u);
    EXPECT_EQ(scanner->candidates()[0].button, button);
    // Another code in its place: the numbers follow the new frame.
    blankScreen();
    drawCode("second", sq.minX() + 60, sq.minY() + 60);
    tick();
    EXPECT_EQ(contents(), std::vector<std::string>{"second"});
}

TEST_F(QRCodeScannerWindowTest, MovingDropsTheNumbersAndScansAgain) {
    open([](const std::string &) { return true; });
    auto scanner = QMSQRCodeScannerController::active();
    appkit::Rect sq = squareOnScreen();
    drawCode("code", sq.minX() + 30, sq.minY() + 30);
    tick();
    ASSERT_EQ(scanner->candidates().size(), 1u);
    auto frame = scanner->window()->frame();
    scanner->window()->setFrameOrigin({frame.minX() + 10, frame.minY()});
    EXPECT_TRUE(scanner->candidates().empty());
    EXPECT_FALSE(scanner->scanView()->scanLine()->isHidden());
    EXPECT_TRUE(scanAnimation(*scanner->scanView()));
    EXPECT_EQ(scanner->scanView()->hint()->stringValue(), "Move this window over a QR code. Scanning is automatic.");

}

// The square is see-through in the window, but for the numbers shown over the codes; a capture
// that shows the numbers (the screen beneath with them on it) keeps them, a change elsewhere
// replaces them.
TEST_F(QRCodeScannerWindowTest, TheSquareIsSeeThroughButForTheNumbersWhichLaterCapturesShow) {
    open([](const std::string &) { return true; });
    auto scanner = QMSQRCodeScannerController::active();
    auto view = scanner->scanView();
    auto window = std::dynamic_pointer_cast<appkit::SeeThroughWindow>(scanner->window());
    ASSERT_TRUE(window);
    const appkit::Rect squareInWindow = view->convertRectTo(view->scanRect(), nullptr);
    EXPECT_EQ(window->transparentRegion(), std::vector<appkit::Rect>{squareInWindow});

    appkit::Rect sq = squareOnScreen();
    drawCode("code", sq.minX() + 30, sq.minY() + 30);
    tick();
    ASSERT_EQ(scanner->candidates().size(), 1u);
    auto button = scanner->candidates()[0].button;
    const appkit::Rect disc = view->convertRectTo(button->frame(), nullptr);
    const auto &region = window->transparentRegion();
    auto holds = [&](appkit::Point p) {
        return std::any_of(region.begin(), region.end(), [&](const appkit::Rect &r) {
            return p.x >= r.minX() && p.x < r.maxX() && p.y >= r.minY() && p.y < r.maxY();
        });
    };
    EXPECT_FALSE(holds({disc.midX(), disc.midY()})) << "the number shows in the square";
    EXPECT_TRUE(holds({squareInWindow.minX() + 1, squareInWindow.minY() + 1}));

    // The next captures show the disc where the button is drawn: the numbers stay.
    appkit::Rect onScreen = scanner->window()->convertRectToScreen(disc);
    for (int y = int(kScreenH - onScreen.maxY()); y < int(kScreenH - onScreen.minY()); ++y)
        for (int x = int(onScreen.minX()); x < int(onScreen.maxX()); ++x) {
            auto *p = &screen.rgba[(std::size_t(y) * kScreenW + x) * 4];
            p[0] = 20, p[1] = 130, p[2] = 40;
        }
    capture->setScreen(screen);
    tick();
    tick();
    ASSERT_EQ(scanner->candidates().size(), 1u);
    EXPECT_EQ(scanner->candidates()[0].button, button);
    EXPECT_TRUE(scanner->isAwaitingSelection());

    // Moving the window scans again over the whole square.
    auto frame = scanner->window()->frame();
    scanner->window()->setFrameOrigin({frame.minX() + 10, frame.minY()});
    EXPECT_EQ(window->transparentRegion(), std::vector<appkit::Rect>{squareInWindow});
}

// A capture under way when scanning starts over (the handler answered NO) belongs to the old
// generation: its result is dropped although the window has not moved.
// A capture that waits for the test before it returns.
class HeldScreenCapture : public sys::InjectedScreenCapture {
public:
    std::optional<sys::ScreenFrame> capture(const sys::ScreenRect &rect) override {
        entered.set_value();
        released.wait();
        return InjectedScreenCapture::capture(rect);
    }
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
};

TEST_F(QRCodeScannerWindowTest, ACaptureThatOutlivesTheScannerReleasesItOnTheMainThread) {
    auto held = std::make_shared<HeldScreenCapture>();
    held->setDisplays({{1, {0, 0, kScreenW, kScreenH}}});
    held->setScreen(screen);
    sys::ScreenCapture::setShared(held);
    open([](const std::string &) { return false; });
    std::weak_ptr<QMSQRCodeScannerController> weak = QMSQRCodeScannerController::active();
    foundation::DispatchQueue queue = weak.lock()->queue();
    auto entered = held->entered.get_future();
    clock->advance(0.4);
    appkit_test::pumpOnce();
    entered.wait();  // the capture runs and holds the controller
    weak.lock()->window()->close();
    appkit_test::pumpOnce();
    ASSERT_FALSE(QMSQRCodeScannerController::active());
    held->release.set_value();
    queue.sync([] {});
    // The capture has ended; only the main queue may hold the controller now.
    EXPECT_FALSE(weak.expired());
    appkit_test::pumpOnce();
    EXPECT_TRUE(weak.expired());
}

// Asking whether the screen can be captured can wait on the desktop portal: the window opens and
// the main thread goes on meanwhile, and capture starts once the answer came.
class SlowAccessScreenCapture : public sys::InjectedScreenCapture {
public:
    bool hasAccess() override {
        asked.set_value();
        answered = released.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        return InjectedScreenCapture::hasAccess();
    }
    std::promise<void> asked, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> answered{false};
};

TEST_F(QRCodeScannerWindowTest, TheAccessCheckDoesNotHoldUpTheMainThread) {
    auto slow = std::make_shared<SlowAccessScreenCapture>();
    slow->setDisplays({{1, {0, 0, kScreenW, kScreenH}}});
    slow->setScreen(screen);
    sys::ScreenCapture::setShared(slow);
    auto asked = slow->asked.get_future();
    QMSQRCodeScannerController::scanShareWithHandler([](const std::string &) { return true; });
    auto scanner = QMSQRCodeScannerController::active();
    ASSERT_TRUE(scanner);
    EXPECT_TRUE(scanner->window()->isVisible());
    EXPECT_FALSE(scanner->isCapturing());
    ASSERT_EQ(asked.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    slow->release.set_value();
    scanner->queue().sync([] {});
    EXPECT_TRUE(slow->answered) << "the opening waited for the answer";
    appkit_test::pumpOnce();
    EXPECT_TRUE(scanner->isCapturing());
    tick();
    EXPECT_EQ(slow->captureCount(), 1);
}

// The number shows over its disc, white; the focus ring only while the button has the keyboard,
// all round just inside the disc (the rest of the frame is see-through on the screen).
TEST_F(QRCodeScannerWindowTest, ANumberButtonDrawsItsNumberInWhiteOverTheDisc) {
    auto window = appkit::Window::make({0, 0, 80, 80});
    window->setContentView(appkit::View::make({0, 0, 80, 80}));
    auto button = std::make_shared<QMSQRNumberButton>();
    button->setBordered(false);
    button->setFrame({26, 26, 36, 36});
    button->setNumber(7);
    window->contentView()->addSubview(button);
    window->makeKeyAndOrderFront();
    window->makeFirstResponder(nullptr);
    EXPECT_EQ(button->title(), "7");
    // Pixels matching predicate: in each quadrant of the frame, and outside the disc.
    struct Count {
        int quadrant[4] = {0, 0, 0, 0};
        int outsideDisc = 0;
        int total() const { return quadrant[0] + quadrant[1] + quadrant[2] + quadrant[3]; }
    };
    auto count = [&](auto predicate) {
        Count c;
        auto bitmap = appkit::renderViewToBitmap(*button);
        if (!bitmap) return c;
        const int w = bitmap->width(), h = bitmap->height();
        const double radius = QMSQRCodeScanner::numberDisc(button->bounds()).width() / 2;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const std::size_t i = std::size_t(y * w + x) * 4;
                const auto &p = bitmap->rgba();
                if (!predicate(p[i], p[i + 1], p[i + 2], p[i + 3])) continue;
                const double dx = x + 0.5 - w / 2.0, dy = y + 0.5 - h / 2.0;
                ++c.quadrant[(dx < 0 ? 0 : 1) + (dy < 0 ? 0 : 2)];
                if (std::hypot(dx, dy) > radius + 0.5) ++c.outsideDisc;
            }
        return c;
    };
    auto white = [](int r, int g, int b, int a) { return a > 200 && r > 220 && g > 220 && b > 220; };
    auto green = [](int r, int g, int b, int a) { return a > 200 && g > r + 40 && g > b + 40; };
    auto ring = [](int r, int g, int b, int a) { return a > 200 && b > g + 30 && b > r + 30; };
    EXPECT_GT(count(white).total(), 8) << "the number is drawn";
    EXPECT_GT(count(green).total(), 200) << "over the disc";
    EXPECT_EQ(count(green).outsideDisc, 0);
    EXPECT_EQ(count(ring).total(), 0) << "no ring without the keyboard";
    ASSERT_TRUE(window->makeFirstResponder(button));
    const Count focused = count(ring);
    for (int q = 0; q < 4; ++q) EXPECT_GT(focused.quadrant[q], 15) << "the ring goes all round, quadrant " << q;
    EXPECT_EQ(focused.outsideDisc, 0) << "the ring lies inside the disc";
}

TEST_F(QRCodeScannerWindowTest, ACaptureOfAnEarlierGenerationIsDropped) {
    std::vector<std::string> handed;
    open([&](const std::string &text) {
        handed.push_back(text);
        return false;
    });
    auto scanner = QMSQRCodeScannerController::active();
    appkit::Rect sq = squareOnScreen();
    drawCode("code", sq.minX() + 30, sq.minY() + 30);
    tick();
    ASSERT_EQ(scanner->candidates().size(), 1u);
    const auto frame = scanner->window()->frame();

    std::promise<void> release;
    std::shared_future<void> held = release.get_future().share();
    scanner->queue().async([held] { held.wait(); });  // the next capture waits behind this
    blankScreen();
    drawCode("other", sq.minX() + 60, sq.minY() + 60);  // that capture finds a new code
    clock->advance(0.4);
    appkit_test::pumpOnce();
    scanner->selectCandidate(scanner->candidates()[0].number);
    ASSERT_EQ(handed, std::vector<std::string>{"code"});
    EXPECT_TRUE(scanner->candidates().empty());
    release.set_value();
    scanner->queue().sync([] {});
    appkit_test::pumpOnce();
    EXPECT_EQ(scanner->window()->frame(), frame);
    EXPECT_TRUE(scanner->candidates().empty());
}

// What restoring from a scanned code needs of the pane before its password is checked: nothing.
class NoPane : public QMSShareRestorePane {
public:
    QMSConnections::Pointer rootContents() const override { return nullptr; }
    QMSConnection::Pointer finishAddEditConnection(int, ConnectionType, const std::string &, const foundation::Dictionary &) override {
        return nullptr;
    }
    bool lastConnectionWriteSucceeded() const override { return false; }
    QMSConnection::Pointer listSectionForType(long) const override { return nullptr; }
    std::vector<QMSConnection::Pointer> *listChildrenForType(long) override { return nullptr; }
    void registerListFolder(const std::string &, const QMSConnection::Pointer &) override {}
    bool isUserFolder(const QMSConnection::Pointer &) const override { return false; }
    bool saveFolderLayoutForSection(const QMSConnection::Pointer &, const std::optional<foundation::Value> &) override { return false; }
    void reloadConnectionListPreservingSelection() override {}
    void revealFolder(long, const QMSConnection::Pointer &) override {}
    void selectManualProxy(const std::string &) override {}
    std::shared_ptr<appkit::Window> paneWindow() const override { return nullptr; }
};

// "Scan QR Code" on the pane: a picked share code asks for its password in a masked field that
// has the keyboard; Cancel (or a password that fails) answers NO and the scanner scans on.
TEST_F(QRCodeScannerWindowTest, APickedShareCodeAsksItsPasswordAndCancelScansOn) {
    auto restore = std::make_shared<QMSShareRestoreActions>(std::make_shared<NoPane>());
    restore->scanQRCode(nullptr);
    accessChecked();
    auto scanner = QMSQRCodeScannerController::active();
    ASSERT_TRUE(scanner);
    foundation::Data packet(120, 7);
    const std::string token = *QMSShareQRToken(packet);
    const foundation::Data message = *QMSShareQRMessage(token);
    appkit::Rect sq = squareOnScreen();
    drawCode(std::string(message.begin(), message.end()), sq.minX() + 20, sq.minY() + 20, 3);
    tick();
    ASSERT_EQ(scanner->candidates().size(), 1u);

    std::string informative;
    bool maskedFieldHasKeyboard = false;
    kit.responder->onRequest = [&](const appkit::ModalRequest &r) -> std::optional<appkit::ModalAnswer> {
        if (r.messageText != "Restore Connection Share" || !r.alert) return std::nullopt;
        informative = r.informativeText;
        auto field = std::dynamic_pointer_cast<appkit::SecureTextField>(r.alert->accessoryView());
        maskedFieldHasKeyboard = field && field->placeholderString() == "Share password" && field->currentEditor() &&
                                 r.alert->window()->firstResponder() == field->currentEditor();
        return std::nullopt;  // Cancel
    };
    scanner->candidates()[0].button->performClick();
    appkit_test::pumpOnce();
    EXPECT_NE(informative.find("The six-digit share password is required"), std::string::npos);
    EXPECT_TRUE(maskedFieldHasKeyboard) << informative;
    EXPECT_TRUE(scanner->window()->isVisible()) << "NO: the scanner scans on";
    EXPECT_FALSE(scanner->isFinished());

    // Continue with a password under which the code does not verify: the failure alert, NO.
    kit.responder->onRequest = [&](const appkit::ModalRequest &r) -> std::optional<appkit::ModalAnswer> {
        if (r.messageText != "Restore Connection Share" || !r.alert) return std::nullopt;
        std::dynamic_pointer_cast<appkit::SecureTextField>(r.alert->accessoryView())->setStringValue("482915");
        return appkit::ModalAnswer{appkit::Response::AlertFirstButton, {}, {}};
    };
    tick();
    ASSERT_EQ(scanner->candidates().size(), 1u);
    scanner->candidates()[0].button->performClick();
    appkit_test::pumpOnce();
    EXPECT_EQ(kit.responder->seen().back().message, "Cannot restore share");
    EXPECT_FALSE(scanner->isFinished());
}

TEST_F(QRCodeScannerWindowTest, HandlerAnswersNoToScanOnAndYesToCloseAndTheNextOpensWhereItWas) {
    std::vector<std::string> handed;
    bool answer = false;
    bool hiddenDuringHandler = false;
    open([&](const std::string &text) {
        handed.push_back(text);
        hiddenDuringHandler = !QMSQRCodeScannerController::active()->window()->isVisible();
        return answer;
    });
    auto scanner = QMSQRCodeScannerController::active();
    // A second request keeps the first handler.
    bool secondCalled = false;
    open([&](const std::string &) { return secondCalled = true; });
    EXPECT_EQ(QMSQRCodeScannerController::active(), scanner);

    appkit::Rect sq = squareOnScreen();
    drawCode("token", sq.minX() + 30, sq.minY() + 30);
    tick();
    ASSERT_EQ(scanner->candidates().size(), 1u);
    scanner->candidates()[0].button->performClick();
    appkit_test::pumpOnce();
    EXPECT_EQ(handed, std::vector<std::string>{"token"});
    EXPECT_TRUE(hiddenDuringHandler);
    EXPECT_TRUE(scanner->window()->isVisible());
    EXPECT_TRUE(scanner->candidates().empty());
    EXPECT_FALSE(scanner->isFinished());

    tick();
    ASSERT_EQ(scanner->candidates().size(), 1u);
    answer = true;
    scanner->window()->setFrame({200, 300, 500, 600});
    blankScreen();
    sq = squareOnScreen();
    drawCode("token", sq.minX() + 30, sq.minY() + 30);
    tick();
    ASSERT_EQ(scanner->candidates().size(), 1u);
    scanner->candidates()[0].button->performClick();
    EXPECT_FALSE(secondCalled);
    EXPECT_TRUE(scanner->isFinished());
    EXPECT_FALSE(scanner->window()->isVisible());
    EXPECT_FALSE(QMSQRCodeScannerController::active());
    EXPECT_FALSE(scanner->isCapturing());

    open([](const std::string &) { return true; });
    auto next = QMSQRCodeScannerController::active();
    ASSERT_TRUE(next);
    EXPECT_NE(next, scanner);
    EXPECT_EQ(next->window()->frame(), (appkit::Rect{200, 300, 500, 600}));
}

TEST_F(QRCodeScannerWindowTest, SavedCornerOnARemovedScreenLandsOnTheNearest) {
    foundation::Dictionary corner;
    corner.set("x", 5000.0);
    corner.set("y", 900.0);
    foundation::UserDefaults::standard().set("QMSQRCodeScannerWindowTopLeft", foundation::Value(corner));
    open([](const std::string &) { return true; });
    auto f = QMSQRCodeScannerController::active()->window()->frame();
    EXPECT_EQ(f.maxX(), kScreenW);
    EXPECT_EQ(f.maxY(), 900);
}

TEST_F(QRCodeScannerWindowTest, WithoutAccessTheErrorSheetStopsCaptureForGood) {
    capture->setAccess(false);
    std::string informative;
    recordInformativeText(informative);
    open([](const std::string &) { return true; });
    auto scanner = QMSQRCodeScannerController::active();
    appkit_test::pumpOnce();
    ASSERT_FALSE(kit.responder->seen().empty());
    EXPECT_EQ(kit.responder->seen().back().message, "QR Scanner Unavailable");
    EXPECT_EQ(informative, "Screen capture is not available in this session.");
    EXPECT_TRUE(kit.responder->seen().back().asSheet);
    EXPECT_FALSE(scanner->isCapturing());
    capture->setAccess(true);
    auto f = scanner->window()->frame();
    scanner->window()->setFrameOrigin({f.minX() + 5, f.minY()});
    tick();
    EXPECT_EQ(capture->captureCount(), 0);
}

TEST_F(QRCodeScannerWindowTest, ARefusedScreenshotEndsScanningWithTheRefusal) {
    std::string informative;
    recordInformativeText(informative);
    open([](const std::string &) { return true; });
    auto scanner = QMSQRCodeScannerController::active();
    ASSERT_TRUE(scanner->isCapturing());
    capture->setRefused(true);  // the desktop says no to the first screenshot
    tick();
    ASSERT_FALSE(kit.responder->seen().empty());
    EXPECT_EQ(kit.responder->seen().back().message, "QR Scanner Unavailable");
    EXPECT_NE(informative.find("The desktop refused screen capture."), std::string::npos) << informative;
    EXPECT_FALSE(scanner->isCapturing());
}

TEST_F(QRCodeScannerWindowTest, ResizeKeepsTheWindowNoWiderThanItsSquare) {
    open([](const std::string &) { return true; });
    auto scanner = QMSQRCodeScannerController::active();
    appkit::Rect sq = squareOnScreen();
    drawCode("code", sq.minX() + 30, sq.minY() + 30);
    tick();
    ASSERT_EQ(scanner->candidates().size(), 1u);
    scanner->window()->resizeByUser({{900, 500}});
    auto f = scanner->window()->frame();
    double titlebar = f.height() - scanner->window()->contentLayoutRect().height();
    EXPECT_LE(f.width(), f.height() - titlebar - 60);
    EXPECT_TRUE(scanner->candidates().empty());
    auto saved = foundation::UserDefaults::standard().dictionary("QMSQRCodeScannerWindowSize");
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["width"].doubleValue(), f.width());
}

TEST_F(QRCodeScannerWindowTest, ReduceMotionLeavesTheScanLineStillInTheMiddle) {
    appkit::Accessibility::setShouldReduceMotion(true);
    open([](const std::string &) { return true; });
    auto view = QMSQRCodeScannerController::active()->scanView();
    appkit::Accessibility::setShouldReduceMotion(false);
    appkit::Rect square = view->scanRect();
    EXPECT_FALSE(scanAnimation(*view));
    // The line crosses the square, 4 points short of either side.
    EXPECT_EQ(view->scanLine()->frame(), (appkit::Rect{square.minX() + 4, square.minY() + square.width() / 2, square.width() - 8, 2}));
    // With motion allowed again the next layout starts it, from just inside the square's bottom.
    view->layout();
    ASSERT_TRUE(scanAnimation(*view));
    EXPECT_EQ(scanAnimation(*view)->fromValue, square.minY() + 5);
    EXPECT_EQ(scanAnimation(*view)->toValue, square.maxY() - 5);
}

// The scan line is drawn across the see-through square, not beside it: the window keeps the
// line's pixels (its band is left out of the see-through area) wherever the sweep has it now.
TEST_F(QRCodeScannerWindowTest, TheScanLineCrossesTheSquareWhereverTheSweepHasIt) {
    appkit::Accessibility::setShouldReduceMotion(true);
    open([](const std::string &) { return true; });
    auto scanner = QMSQRCodeScannerController::active();
    auto view = scanner->scanView();
    auto window = std::dynamic_pointer_cast<appkit::SeeThroughWindow>(scanner->window());
    ASSERT_TRUE(window);
    const appkit::Rect square = view->convertRectTo(view->scanRect(), nullptr);
    // Still in the middle: drawn green from near the left side to near the right one.
    appkit::CairoGraphicsContext canvas(int(window->frame().width()), int(window->frame().height()));
    appkit::drawWindow(*window, canvas);
    const appkit::Bitmap drawn = appkit::Bitmap::fromContext(canvas);
    const appkit::Rect line = view->convertRectTo(view->scanLine()->frame(), nullptr);
    const int row = int(window->frame().height() - line.midY());
    auto green = [](std::uint32_t p) {
        const int r = int(p >> 16 & 0xff), g = int(p >> 8 & 0xff), b = int(p & 0xff);
        return (p >> 24) > 200 && g > r + 60 && g > b + 60;
    };
    for (double x : {square.minX() + 8, square.midX(), square.maxX() - 8})
        EXPECT_TRUE(green(drawn.pixel(int(x), row))) << "x " << x << " pixel " << std::hex << drawn.pixel(int(x), row);
    // The see-through area is the square less the line's band.
    auto seeThrough = [&](appkit::Point p) {
        const auto region = window->effectiveTransparentRegion();
        return std::any_of(region.begin(), region.end(), [&](const appkit::Rect &r) {
            return p.x >= r.minX() && p.x < r.maxX() && p.y >= r.minY() && p.y < r.maxY();
        });
    };
    EXPECT_FALSE(seeThrough({square.midX(), line.midY()}));
    EXPECT_TRUE(seeThrough({square.midX(), line.midY() + 10}));
    EXPECT_TRUE(seeThrough({square.minX() + 1, line.midY()}));  // beside the line's end

    // Sweeping: the kept band follows the line.
    appkit::Accessibility::setShouldReduceMotion(false);
    view->layout();
    ASSERT_TRUE(scanAnimation(*view));
    clock->advance(0.3);
    const appkit::Rect moved = view->convertRectTo(appkit::presentationFrame(*view->scanLine()), nullptr);
    ASSERT_GT(std::abs(moved.midY() - line.midY()), 10);
    EXPECT_FALSE(seeThrough({square.midX(), moved.midY()}));
    EXPECT_TRUE(seeThrough({square.midX(), line.midY()}));
    // Hidden (numbers shown instead), it keeps nothing.
    view->scanLine()->setHidden(true);
    EXPECT_TRUE(seeThrough({square.midX(), moved.midY()}));
}

TEST_F(QRCodeScannerWindowTest, TheOpenScannerFollowsAReduceMotionChange) {
    open([](const std::string &) { return true; });
    auto scanner = QMSQRCodeScannerController::active();
    auto view = scanner->scanView();
    scanner->window()->layoutIfNeeded();
    ASSERT_TRUE(scanAnimation(*view));
    // The desktop turns animations off: the next layout (the next frame drawn) stops the line.
    appkit::Accessibility::setShouldReduceMotion(true);
    EXPECT_TRUE(view->needsLayout());
    scanner->window()->layoutIfNeeded();
    EXPECT_FALSE(scanAnimation(*view));
    // And on again: it sweeps again.
    appkit::Accessibility::setShouldReduceMotion(false);
    EXPECT_TRUE(view->needsLayout());
    scanner->window()->layoutIfNeeded();
    EXPECT_TRUE(scanAnimation(*view));
}

TEST_F(QRCodeScannerWindowTest, EscapeClosesTheScannerAsTheCloseButtonDoes) {
    bool handled = false;
    open([&](const std::string &) { return handled = true; });
    auto scanner = QMSQRCodeScannerController::active();
    ASSERT_TRUE(scanner);
    EXPECT_TRUE(scanner->window()->canBecomeKeyWindow());
    // From a number button as first responder too: the key goes up the chain to the window.
    appkit::Rect sq = squareOnScreen();
    drawCode("code", sq.minX() + 30, sq.minY() + 30);
    tick();
    ASSERT_EQ(scanner->candidates().size(), 1u);
    scanner->window()->makeFirstResponder(scanner->candidates()[0].button);
    appkit_test::pressEscape(scanner->window());
    EXPECT_FALSE(handled);
    EXPECT_TRUE(scanner->isFinished());
    EXPECT_FALSE(scanner->isCapturing());
    EXPECT_FALSE(scanner->window()->isVisible());
    EXPECT_FALSE(QMSQRCodeScannerController::active());
    // Its corner and size were remembered as on a close.
    EXPECT_TRUE(foundation::UserDefaults::standard().dictionary("QMSQRCodeScannerWindowTopLeft"));
}

TEST_F(QRCodeScannerWindowTest, AnOpaqueBandLiesUnderTheTitleBar) {
    open([](const std::string &) { return true; });
    auto scanner = QMSQRCodeScannerController::active();
    auto window = scanner->window();
    const double titlebar = window->frame().height() - window->contentLayoutRect().height();
    EXPECT_GT(titlebar, 0);
    EXPECT_EQ(window->minSize().height, titlebar + 380);
    std::shared_ptr<appkit::View> band;
    for (auto &v : window->contentView()->subviews())
        if (std::dynamic_pointer_cast<QMSQRTitlebarBackground>(v)) band = v;
    ASSERT_TRUE(band);
    EXPECT_TRUE(band->isOpaque());
    EXPECT_EQ(band->frame(), (appkit::Rect{0, window->contentView()->bounds().height() - titlebar,
                                           window->contentView()->bounds().width(), titlebar}));
    EXPECT_EQ(scanner->scanView()->frame().maxY(), band->frame().minY());
    // The band keeps its place and height as the window grows.
    window->setFrame({100, 100, 600, 700});
    EXPECT_EQ(band->frame().height(), titlebar);
    EXPECT_EQ(band->frame().maxY(), window->contentView()->bounds().height());
    // Drawn headless, the title bar shows the window background colour of the appearance in
    // use, in light and dark, not the clear window below it.
    for (auto appearance : {appkit::Appearance::aqua(), appkit::Appearance::darkAqua()}) {
        window->setAppearance(appearance);
        appkit::CairoGraphicsContext canvas(int(window->frame().width()), int(window->frame().height()));
        appkit::drawWindow(*window, canvas);
        const appkit::Bitmap drawn = appkit::Bitmap::fromContext(canvas);
        auto expected = appkit::Color::windowBackgroundColor().resolved(appearance);
        std::uint32_t p = drawn.pixel(int(window->frame().width()) - 8, 4);
        EXPECT_NEAR(((p >> 16) & 0xff) / 255.0, expected.red, 0.02);
        EXPECT_NEAR((p & 0xff) / 255.0, expected.blue, 0.02);
        EXPECT_EQ(p >> 24, 0xffu);
    }
}

TEST(QRCodeScannerFrameTest, FramesAboveTheBoundAreScaledDown) {
    struct Case { int w, h, outW, outH; };
    for (Case c : {Case{800, 600, 800, 600}, Case{3200, 1000, 1600, 500}, Case{1000, 4000, 400, 1600}}) {
        sys::GreyFrame f, scaled;
        f.width = c.w;
        f.height = c.h;
        f.grey.assign(std::size_t(c.w) * c.h, 200);
        const sys::GreyFrame &out = QMSQRScannerBoundedFrame(f, scaled);
        EXPECT_EQ(out.width, c.outW);
        EXPECT_EQ(out.height, c.outH);
        EXPECT_EQ(out.grey.size(), std::size_t(c.outW) * c.outH);
        EXPECT_EQ(out.grey[out.width * out.height / 2], 200);
    }
}

// Frames of a still picture with the scan line sweeping: a code that the line breaks in one
// frame is read in the next, where the line lies apart from it; a code put under a resting
// square is read at the next tick.
TEST(QRCodeScannerFrameTest, CodesAreFoundUnderAMovingScanLineAndOnAStillPicture) {
    auto capture = std::make_shared<sys::InjectedScreenCapture>();
    capture->setDisplays({{1, {0, 0, 400, 400}}});
    sys::ScreenCapture::setShared(capture);
    struct Reset {
        ~Reset() { sys::ScreenCapture::setShared(nullptr); }
    } reset;
    const int module = 2, left = 100, top = 100;
    auto screenWith = [&](std::optional<std::string> text, int lineRow) {
        sys::ScreenFrame screen{400, 400, std::vector<std::uint8_t>(400 * 400 * 4, 255)};
        auto put = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
            std::uint8_t *p = &screen.rgba[(std::size_t(y) * 400 + x) * 4];
            p[0] = r, p[1] = g, p[2] = b;
        };
        if (text) {
            auto code = sys::QRCodeGenerate(foundation::Data(text->begin(), text->end()), sys::QRCorrectionLevel::M);
            for (int y = 0; y < code->width * module; ++y)
                for (int x = 0; x < code->width * module; ++x)
                    if (code->dark(x / module, y / module)) put(left + x, top + y, 0, 0, 0);
        }
        // The line: two rows across the square (50 .. 350), green as the scanner draws it.
        for (int y = lineRow; y < lineRow + 2; ++y)
            for (int x = 54; x < 346; ++x) put(x, y, 52, 199, 89);
        return screen;
    };
    const sys::ScreenRect square{50, 50, 300, 300};
    QMSQRFrameScanner scanner;
    auto scan = [&](std::optional<std::string> text, int lineRow) {
        capture->setScreen(screenWith(text, lineRow));
        return scanner.scan(square, 1, std::nullopt, (lineRow + 1 - square.y) / square.height);
    };

    // The line across the code's finder patterns (module rows 2 and 3) breaks it.
    const int through = top + 2 * module + 2;
    auto first = scan("under the line", through);
    ASSERT_TRUE(first.detected);
    ASSERT_TRUE(first.observations.empty()) << "the line no longer breaks the code: move it";
    auto second = scan("under the line", 300);
    EXPECT_TRUE(second.detected);
    EXPECT_TRUE(second.withoutLine);
    ASSERT_EQ(second.observations.size(), 1u);
    EXPECT_EQ(second.observations[0].payloadStringValue, "under the line");

    // A blank square rests once seen with the line in two places ...
    EXPECT_TRUE(scan(std::nullopt, 80).detected);
    EXPECT_TRUE(scan(std::nullopt, 200).detected);
    EXPECT_FALSE(scan(std::nullopt, 120).detected);
    EXPECT_FALSE(scan(std::nullopt, 200).detected);
    // ... until a code shows under it.
    auto shown = scan("shown later", 250);
    EXPECT_TRUE(shown.detected);
    ASSERT_EQ(shown.observations.size(), 1u);
    EXPECT_EQ(shown.observations[0].payloadStringValue, "shown later");
    EXPECT_TRUE(shown.fingerprint);
}

}  // namespace
