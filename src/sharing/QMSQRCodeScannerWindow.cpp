/*
 * Runs a see-through window whose square frames part of the screen, looks for QR codes there and
 * hands the chosen code's content to a handler. A timer starts captures on the main thread,
 * QMSQRFrameScanner captures and detects on a serial queue, and applyResult takes the outcome back
 * on the main thread. Codes become numbered buttons, and scanning pauses until one is clicked or
 * the picture changes. generation_ ties a result to the state it was captured in: moving,
 * resizing, selecting and resuming raise it, and late results are dropped. finish saves the
 * window's place and ends everything once.
 */
#include "sharing/QMSQRCodeScannerWindow.h"

#include <algorithm>
#include <cmath>

#include "model/QMSLocalization.h"
#include "platform/appkit/Accessibility.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/AnimationClock.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Color.h"
#include "platform/appkit/Font.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Screen.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/system/QRCodeDetector.h"
#include "sharing/QMSShareQRContent.h"

namespace {

// Both keys hold dictionaries: the corner as "x" and "y", with y the window's top edge, and the
// size as "width" and "height". Their readers are savedTopLeft and scanWindowSizeForSavedValue.
constexpr const char *kTopLeftKey = "QMSQRCodeScannerWindowTopLeft";
constexpr const char *kSizeKey = "QMSQRCodeScannerWindowSize";
constexpr const char *kScanHint = "Move this window over a QR code. Scanning is automatic.";
constexpr const char *kSelectHint = "Click a green number to select a QR code.";
constexpr const char *kTitle = "Scan QR Code";
// No way to read the screen in this session (no display, or a Wayland desktop without a portal).
constexpr const char *kNoCaptureError = QMS_LOCALIZABLE("Screen capture is not available in this session.");
// The desktop's portal was asked and the user or the desktop said no.
constexpr const char *kRefusedError =
    QMS_LOCALIZABLE("The desktop refused screen capture. Allow screenshots for this app in the desktop's privacy settings, then open the scanner again.");
// Seconds between timer ticks. A tick that finds a capture still under way does nothing, so slow
// captures lower the rate instead of queueing up.
constexpr double kInterval = 0.4;
constexpr int kMaxCaptureSide = 1600;
constexpr double kLineInset = 4;  // the scan line's ends, inside the square's sides

// The reference that keeps the open scanner alive from scanShareWithHandler to finish. Timer,
// observers and button actions hold weak ones, so without it the scanner would end as soon as it
// was opened.
std::shared_ptr<QMSQRCodeScannerController> &activeScanner() {
    static std::shared_ptr<QMSQRCodeScannerController> scanner;
    return scanner;
}

// The number is put in by hand, so a translation without %lu is shown as it stands and is not
// treated as a printf format.
std::string numberLabel(unsigned long number) {
    std::string format = QMSLocalizedString("QR Code %lu");
    auto at = format.find("%lu");
    if (at != std::string::npos) format.replace(at, 3, std::to_string(number));
    return format;
}

// base moved fraction of the way toward target (resolved for the current appearance).
appkit::Color blend(const appkit::Color &base, double fraction, const appkit::Color &target, double alpha = 1) {
    // Colours are resolved at each call, so a view that blends while drawing follows a change
    // between light and dark appearance.
    auto a = base.resolved(), b = target.resolved();
    auto mix = [&](double x, double y) { return x + (y - x) * fraction; };
    return appkit::Color::sRGB(mix(a.red, b.red), mix(a.green, b.green), mix(a.blue, b.blue), mix(a.alpha, b.alpha) * alpha);
}

void bringForward(appkit::Window &window) {
    appkit::Application::shared().activate(true);
    window.makeKeyAndOrderFront();
    window.orderFrontRegardless();
}

}  // namespace

// Returns frame itself when it is small enough, else scaled; the result is valid as long as both
// arguments are and scaled is not refilled. A 3200 x 2000 frame becomes 1600 x 1000, each pixel
// the mean of 2 x 2. frame.grey must hold width * height bytes.
const sys::GreyFrame &QMSQRScannerBoundedFrame(const sys::GreyFrame &frame, sys::GreyFrame &scaled) {
    int longer = std::max(frame.width, frame.height);
    if (longer <= kMaxCaptureSide || frame.width <= 0 || frame.height <= 0) return frame;
    double scale = double(kMaxCaptureSide) / longer;
    scaled.width = std::max(1, int(std::ceil(frame.width * scale)));
    scaled.height = std::max(1, int(std::ceil(frame.height * scale)));
    scaled.grey.assign(std::size_t(scaled.width) * scaled.height, 0);
    for (int y = 0; y < scaled.height; ++y) {
        // The source range has at least one row, and the limit that follows keeps it inside the
        // frame. Columns are treated the same way below.
        int y0 = int(double(y) * frame.height / scaled.height), y1 = std::max(y0 + 1, int(double(y + 1) * frame.height / scaled.height));
        y1 = std::min(y1, frame.height);
        for (int x = 0; x < scaled.width; ++x) {
            int x0 = int(double(x) * frame.width / scaled.width), x1 = std::max(x0 + 1, int(double(x + 1) * frame.width / scaled.width));
            x1 = std::min(x1, frame.width);
            unsigned long sum = 0;
            for (int sy = y0; sy < y1; ++sy)
                for (int sx = x0; sx < x1; ++sx) sum += frame.grey[std::size_t(sy) * frame.width + sx];
            unsigned long n = std::max(1, (y1 - y0) * (x1 - x0));
            scaled.grey[std::size_t(y) * scaled.width + x] = std::uint8_t(sum / n);
        }
    }
    return scaled;
}

// --- Scan view

QMSQRScanView::QMSQRScanView() {
    setWantsLayer(true);
    scanLine_ = std::make_shared<appkit::View>();
    scanLine_->setWantsLayer(true);
    scanLine_->layer().setBackgroundColor(appkit::Color::systemGreenColor());
    scanLine_->layer().setShadowColor(appkit::Color::systemGreenColor());
    scanLine_->layer().setShadowOpacity(0.7);
    scanLine_->layer().setShadowRadius(5);
    hint_ = appkit::TextField::wrappingLabelWithString(QMSLocalizedString(kScanHint));
    hint_->setAlignment(appkit::TextAlignment::Center);
    hint_->setFont(appkit::Font::systemFont(13));
    hint_->setTextColor(appkit::Color::secondaryLabelColor());
    // The callback holds a bare this, so the observer must not outlive the view. The layout it
    // asks for is what starts or stops the sweep.
    reduceMotionObserver_ = foundation::NotificationCenter::defaultCenter().addObserver(
        appkit::kAccessibilityDisplayOptionsDidChangeNotification, nullptr, [this](const foundation::Notification &) {
            setNeedsLayout(true);
            setNeedsDisplay(true);
        });
}

// Scan views must come from here: the constructor creates the line and the hint but does not add
// them, so a view constructed directly shows neither.
std::shared_ptr<QMSQRScanView> QMSQRScanView::make() {
    auto view = std::make_shared<QMSQRScanView>();
    view->addSubview(view->scanLine_);
    view->addSubview(view->hint_);
    return view;
}

// Places the hint and the line, starts or stops the sweep, and cuts the window open again for the
// new square. resumeScanning relies on it to bring the sweep back after the numbers go.
void QMSQRScanView::layout() {
    appkit::Rect square = scanRect();
    double side = square.width();
    hint_->setFrame({20, square.minY() - 60, bounds().width() - 40, 42});
    // The line runs across the square; the square is cut out of the window, and the window keeps
    // the line's own pixels wherever the line is drawn (see updateTransparentRegion).
    scanLine_->setFrame({square.minX() + kLineInset, square.minY() + side / 2, side - 2 * kLineInset, 2});
    appkit::Layer &line = scanLine_->layer();
    // Without the animation the line rests at its own frame, in the middle of the square.
    if (scanLine_->isHidden() || appkit::Accessibility::shouldReduceMotion()) {
        line.removeAllAnimations();
    } else if (!line.animationForKey(kScanAnimationKey) || animatedRect_ != square) {
        // Reached when no sweep runs or the square has changed, so repeated layouts do not throw
        // the line back to its start. One pass takes 2.4 seconds and the way back as long. For a
        // square at y 90 with side 348 it runs from 95 to 433.
        auto sweep = appkit::BasicAnimation::withKeyPath("position.y");
        sweep.fromValue = square.minY() + 5;
        sweep.toValue = square.minY() + side - 5;
        sweep.duration = 2.4;
        sweep.autoreverses = true;
        sweep.repeatCount = appkit::BasicAnimation::kRepeatForever;
        sweep.timingFunction = appkit::TimingFunction::EaseInEaseOut;
        line.addAnimation(sweep, kScanAnimationKey);
        animatedRect_ = square;
    }
    updateTransparentRegion();
    setNeedsDisplay(true);
}

// Cuts the square out of the window except where number buttons lie. It must run again whenever
// the square or the set of buttons changes, or clicks and captures would meet an outdated opening.
void QMSQRScanView::updateTransparentRegion() {
    auto own = std::dynamic_pointer_cast<appkit::SeeThroughWindow>(window());
    // Until the view is in a see-through window there is nothing to cut, which is why build calls
    // layout once more after adding it.
    if (!own) return;
    appkit::Rect square = scanRect();
    std::vector<appkit::Rect> buttons;
    // Any visible subview other than the line and the hint is taken for a number button, and just
    // the disc in its frame is kept. A new kind of subview would have to be told apart here.
    for (auto &v : subviews())
        if (v != scanLine_ && v != hint_ && !v->isHidden() && v->frame().intersects(square)) buttons.push_back(v->frame());
    std::vector<appkit::Rect> region;
    for (const appkit::Rect &r : QMSQRCodeScanner::seeThroughRects(square, buttons)) region.push_back(convertRectTo(r, nullptr));
    own->setTransparentRegion(std::move(region));
    // The line moves all the time, so it is named as a view to keep instead of being part of the
    // computed rectangles.
    own->setViewsOverTransparentRegion({scanLine_});
}

void QMSQRScanView::drawRect(const appkit::Rect &) {
    auto *gc = appkit::GraphicsContext::current();
    if (!gc) return;
    appkit::Rect square = scanRect();
    gc->saveGState();
    appkit::BezierPath outside = appkit::BezierPath::rect(bounds());
    // Under the even-odd rule the square lies inside two outlines and is left out, so the fill
    // covers the surroundings and leaves the square untouched.
    outside.appendRect(square);
    gc->clipToPath(outside, appkit::FillRule::EvenOdd);
    gc->setFillColor(blend(appkit::Color::windowBackgroundColor(), 0.06, appkit::Color::labelColor(), 0.94));
    gc->fillRect(bounds());
    gc->restoreGState();
    gc->setStrokeColor(appkit::Color::systemGreenColor());
    gc->setLineWidth(4);
    // The corner marks lie on the frame just outside the square, which is see-through.
    const double mark = 20;
    // The strokes are 4 wide and centred 2 points outside the square, so their inner side ends at
    // its edge and the marks stay out of the captured area.
    appkit::Rect around = square.insetBy(-2, -2);
    for (double x : {around.minX(), around.maxX()})
        for (double y : {around.minY(), around.maxY()}) {
            // The arms point toward the middle of each side. Comparing with == is exact here,
            // since x and y are copies of these same edges.
            double dx = x == around.minX() ? mark : -mark, dy = y == around.minY() ? mark : -mark;
            gc->strokeLine({x, y}, {x + dx, y});
            gc->strokeLine({x, y}, {x, y + dy});
        }
}

// The window's own background is clear and its content reaches under the title bar, so without
// this fill the screen would show through there.
void QMSQRTitlebarBackground::drawRect(const appkit::Rect &) {
    auto *gc = appkit::GraphicsContext::current();
    if (!gc) return;
    gc->setFillColor(appkit::Color::windowBackgroundColor());
    gc->fillRect(bounds());
}

// --- Window

QMSQRWindow::QMSQRWindow(appkit::Rect contentRect, unsigned styleMask) : appkit::SeeThroughWindow(contentRect, styleMask) {
    // This is the action the Escape key sends. Closing goes through windowWillClose and so through
    // finish, as with the close button.
    registerAction("cancelOperation:", [this](appkit::Object *) { performClose(); });
}

// Windows must come from here, as the constructor alone does not register them with the
// application.
std::shared_ptr<QMSQRWindow> QMSQRWindow::make(appkit::Rect contentRect, unsigned styleMask) {
    auto window = std::make_shared<QMSQRWindow>(contentRect, styleMask);
    window->registerWithApplication();
    return window;
}

void QMSQRNumberButton::setNumber(unsigned long number) {
    setTitle(std::to_string(number));
    appkit::TextAttributes attributes;
    attributes.font = appkit::Font::systemFont(14);
    attributes.foregroundColor = appkit::Color::whiteColor();
    appkit::ParagraphStyle centred;
    centred.alignment = appkit::TextAlignment::Center;
    attributes.paragraphStyle = centred;
    setAttributedTitle(appkit::AttributedString(std::to_string(number), attributes));
}

// The disc goes beneath the standard look, which draws the number over it.
void QMSQRNumberButton::drawBeneathStandardLook(const appkit::Rect &) {
    auto *gc = appkit::GraphicsContext::current();
    if (!gc) return;
    // The green is darkened by a fifth toward black, which sets off the white number, and
    // lightened again while the button is pressed.
    appkit::Color fill = blend(appkit::Color::systemGreenColor(), 0.2, appkit::Color::black());
    if (isHighlighted()) fill = blend(fill, 0.15, appkit::Color::whiteColor());
    gc->setFillColor(fill);
    gc->fillPath(focusRingMask());
}

// The same disc is used for the fill, the focus ring and seeThroughRects. If its shape changed in
// one place alone, part of the button would be cut away or a rim of the window would stay opaque.
appkit::BezierPath QMSQRNumberButton::focusRingMask() const {
    return appkit::BezierPath::oval(QMSQRCodeScanner::numberDisc(bounds()));
}

// --- Controller

QMSQRCodeScannerController::QMSQRCodeScannerController()
    : queue_(foundation::DispatchQueue::serial("app.tallowgate.qr")), frameScanner_(std::make_unique<QMSQRFrameScanner>()) {}

// Covers a controller that ends without finish, which otherwise stops the timer through
// stopCapture.
QMSQRCodeScannerController::~QMSQRCodeScannerController() {
    if (timer_) timer_->invalidate();
}

std::shared_ptr<QMSQRCodeScannerController> QMSQRCodeScannerController::active() { return activeScanner(); }

// One scanner is open at a time: a second call brings the open window forward, and the new handler
// is not used.
void QMSQRCodeScannerController::scanShareWithHandler(Handler handler) {
    if (auto live = activeScanner()) {
        bringForward(*live->window_);
        return;
    }
    std::shared_ptr<QMSQRCodeScannerController> scanner(new QMSQRCodeScannerController());
    // Stored before build runs, because build and startScreen take weak references that need an
    // owning shared_ptr to exist.
    activeScanner() = scanner;
    scanner->shareHandler_ = std::move(handler);
    scanner->build();
    scanner->window_->setTitle(QMSLocalizedString(kTitle));
    scanner->restoreSizeAndPosition();
    bringForward(*scanner->window_);
    scanner->startScreen();
}

// The content view fills the whole window, title bar included, so the bar's height is what
// contentLayoutRect leaves over.
double QMSQRCodeScannerController::titlebarHeight() const {
    return window_->frame().height() - window_->contentLayoutRect().height();
}

// Creates the window and its views and registers the observers, but starts no capture.
// titlebarHeight needs window_ to be set, so it can be used from the minimum size on.
void QMSQRCodeScannerController::build() {
    using namespace appkit;
    window_ = QMSQRWindow::make({0, 0, 420, 480}, WindowStyle::Titled | WindowStyle::Closable | WindowStyle::Resizable |
                                                 WindowStyle::FullSizeContentView);
    window_->setDelegate(weak_from_this());
    // window_ owns the window; closing must not release it, since code after close still uses it.
    window_->setReleasedWhenClosed(false);
    window_->setTitlebarAppearsTransparent(false);
    // At the minimum size the scan view is 320 x 380, where scanRect's two limits agree: 320 - 72
    // and 380 - 132 are both 248.
    window_->setMinSize({320, titlebarHeight() + 380});
    window_->setLevel(1000);
    // The user works in other applications to bring a code under the square, so the window must
    // stay visible when this one is not active.
    window_->setHidesOnDeactivate(false);
    window_->setMovableByWindowBackground(true);
    window_->setOpaque(false);
    window_->setBackgroundColor(Color::clear());
    window_->setHasShadow(false);
    if (!window_->contentView()) window_->setContentView(std::make_shared<View>());
    auto content = window_->contentView();
    content->setWantsLayer(true);
    Rect layoutRect = window_->contentLayoutRect();
    double contentHeight = content->bounds().height();
    auto titlebar = std::make_shared<QMSQRTitlebarBackground>();
    titlebar->setFrame({0, layoutRect.height(), content->bounds().width(), contentHeight - layoutRect.height()});
    // The flexible margin below keeps the strip at the top with its height unchanged while the
    // scan view beneath takes up the change.
    titlebar->setAutoresizingMask(Autoresizing::WidthSizable | Autoresizing::MinYMargin);
    content->addSubview(titlebar);
    scanView_ = QMSQRScanView::make();
    scanView_->setFrame({0, 0, content->bounds().width(), layoutRect.height()});
    scanView_->setAutoresizingMask(Autoresizing::WidthSizable | Autoresizing::HeightSizable);
    content->addSubview(scanView_);
    scanView_->layout();

    // The controller owns these observers through observers_; a strong reference in their blocks
    // would form a cycle and keep it alive.
    std::weak_ptr<QMSQRCodeScannerController> weak = weak_from_this();
    auto &center = foundation::NotificationCenter::defaultCenter();
    // Closing the window runs finish, which saves position and size before the application ends.
    observers_.push_back(center.addObserver(kApplicationWillTerminateNotification, nullptr, [weak](const foundation::Notification &) {
        if (auto self = weak.lock(); self && self->window_) self->window_->close();
    }));
    observers_.push_back(center.addObserver(kApplicationDidResignActiveNotification, nullptr, [weak](const foundation::Notification &) {
        if (auto self = weak.lock()) self->keepOnTop();
    }));
    observers_.push_back(center.addObserver(QMSLanguageDidChangeNotification, nullptr, [weak](const foundation::Notification &) {
        // The change updates window and views, so it is moved to the main thread whatever thread
        // posted it.
        foundation::runOnMain([weak] {
            if (auto self = weak.lock()) self->languageDidChange();
        });
    }));
}

// Chooses a screen, then the size, then the position. The order matters: the limits come from the
// screen, and placing the top-left corner needs the final height.
void QMSQRCodeScannerController::restoreSizeAndPosition() {
    auto &defaults = foundation::UserDefaults::standard();
    std::optional<appkit::Point> topLeft = QMSQRCodeScanner::savedTopLeft(defaults.object(kTopLeftKey).value_or(foundation::Value()));
    auto screens = appkit::Screen::screens();
    std::shared_ptr<appkit::Screen> screen = window_->screen();
    if (!screen) screen = appkit::Screen::mainScreen();
    if (!screen && !screens.empty()) screen = screens.front();
    // With no screen there is nothing to fit into. The size is still recorded so that
    // scanWindowSize_ holds a real value when finish saves it.
    if (!screen) {
        scanWindowSize_ = window_->frame().size;
        window_->center();
        return;
    }
    if (topLeft && !screens.empty()) {
        std::vector<appkit::Rect> frames;
        for (auto &s : screens) frames.push_back(s->visibleFrame());
        // The saved corner decides the screen; if that screen is gone, the nearest remaining one
        // takes the window. The list is known to be non-empty here.
        screen = screens[QMSQRCodeScanner::nearestFrameIndex(*topLeft, frames)];
    }
    appkit::Rect visible = screen->visibleFrame();
    appkit::Size size = QMSQRCodeScanner::scanWindowSizeForSavedValue(defaults.object(kSizeKey).value_or(foundation::Value()),
                                                                      window_->frame().size, visible, window_->minSize(),
                                                                      titlebarHeight());
    window_->setFrame({window_->frame().origin, size});
    // Read back from the window, whose frame may differ from the size asked for.
    scanWindowSize_ = window_->frame().size;
    if (topLeft)
        window_->setFrame(QMSQRCodeScanner::frameRestoringTopLeft(*topLeft, window_->frame().size, visible));
    else
        window_->center();
}

void QMSQRCodeScannerController::startScreen() {
    std::weak_ptr<QMSQRCodeScannerController> weak = weak_from_this();
    // Whether capture is possible can take the desktop portal's answer (a bus that does not
    // answer makes that seconds): asked on the scanner's queue, the window meanwhile shown.
    queue_.async([weak] {
        auto capture = sys::ScreenCapture::shared();
        const bool access = capture->hasAccess();
        const bool refused = !access && capture->accessWasRefused();
        foundation::DispatchQueue::main().async([weak, access, refused] {
            auto self = weak.lock();
            // The answer may arrive after the scanner closed, while an error is up or once a timer
            // runs; a second timer would double the captures.
            if (!self || self->finished_ || self->errorPresented_ || self->timer_) return;
            if (!access) return self->showError(refused ? kRefusedError : kNoCaptureError);
            // The common modes keep the timer firing while the run loop tracks a resize or a menu.
            self->timer_ = foundation::Timer::scheduled(kInterval, true, [weak](foundation::Timer &) {
                if (auto scanner = weak.lock()) scanner->captureScreen();
            }, foundation::commonModes());
        });
    });
}

// Notes on the main thread where the square and the line are, then leaves the capture to the
// queue. busy_ lets one capture run per generation; resumeScanning may clear it while an old scan
// still runs, and the serial queue then keeps the two from using frameScanner_ at once.
void QMSQRCodeScannerController::captureScreen() {
    if (finished_ || showingResult_ || busy_ || !window_->isVisible() || appkit::Application::shared().isHidden()) return;
    appkit::Rect square = scanView_->scanRect();
    appkit::Rect onScreen = window_->convertRectToScreen(scanView_->convertRectTo(square, nullptr));
    // applyResult compares this frame with the window's current one and places the codes relative
    // to captureArea_.
    captureWindowFrame_ = window_->frame();
    captureArea_ = square;
    auto main = appkit::Screen::mainScreen();
    double mainHeight = main ? main->frame().height() : 0;
    // Screen capture counts y down from the main screen's top, views count it up. On a main screen
    // 1000 high, a square from y 400 to 748 starts at 1000 - 748 = 252.
    sys::ScreenRect rect{onScreen.minX(), mainHeight - (onScreen.minY() + onScreen.height()), onScreen.width(), onScreen.height()};
    std::uint64_t generation = generation_;
    // Where the scan line is drawn now, from the square's top: it shows in the capture.
    std::optional<double> lineFraction;
    if (const auto &line = scanView_->scanLine(); !line->isHidden() && square.height() > 0)
        lineFraction = (square.maxY() - appkit::presentationFrame(*line).midY()) / square.height();
    busy_ = true;
    std::weak_ptr<QMSQRCodeScannerController> weak = weak_from_this();
    // Everything the capture needs is copied now; its result is checked against the generation.
    queue_.async([weak, rect, generation, held = selectionFingerprint_, lineFraction] {
        auto self = weak.lock();
        if (!self) return;
        self->processFrame(rect, generation, held, lineFraction);
        // The scanner may have closed meanwhile, leaving this the last reference: the controller,
        // its window and views must end on the main thread.
        foundation::DispatchQueue::main().async([last = std::move(self)] {});
    });
}

// Works in one of two modes. While numbers are shown (held), a frame is detected when its
// fingerprint has moved away from the held one; while scanning, the gate decides. The frame and
// scaling buffers are kept between calls, so calls must not overlap.
QMSQRFrameScanner::Result QMSQRFrameScanner::scan(const sys::ScreenRect &rect, std::uint64_t generation,
                                                 const std::optional<foundation::Data> &held,
                                                 std::optional<double> lineFraction) {
    Result result;
    if (sys::ScreenCapture::shared()->captureGrey(rect, frame_)) {
        const sys::GreyFrame *detect = nullptr;
        if (held) {
            result.fingerprint = QMSQRCodeScanner::fingerprintForImage(frame_);
            result.differed = QMSQRCodeScanner::fingerprintDiffersFrom(result.fingerprint, held);
            if (result.differed) detect = &frame_;
            // Numbers are shown: scanning starts afresh once they go.
            gate_.reset();
        } else {
            // Only a frame that is detected can give the fingerprint the numbers are held by.
            std::optional<double> lineRow;
            // A fraction is used because the captured image may have more rows than the square has
            // points: 0.25 in an image of 696 rows is row 174.
            if (lineFraction) lineRow = *lineFraction * frame_.height;
            detect = gate_.frameToDetect(frame_, generation, lineRow);
            // Taken from the frame as captured, not from the gate's image, which may be put
            // together from two frames. Later captures are compared in the same form.
            if (detect) result.fingerprint = QMSQRCodeScanner::fingerprintForImage(frame_);
            result.withoutLine = detect && gate_.lastWasWithoutLine();
        }
        if (detect) {
            result.detected = true;
            const sys::GreyFrame &bounded = QMSQRScannerBoundedFrame(*detect, scaled_);
            sys::QRDetectorImage image{bounded.grey.data(), bounded.width, bounded.height, bounded.width,
                                       sys::QRDetectorImage::Format::Gray8};
            if (auto found = sys::QRCodeDetect(image))
                for (auto &o : *found)
                    if (auto text = QMSShareQRContent(o); text && !text->empty()) result.observations.push_back(o);
            // The gate hears just about images it chose itself; while numbers are held it was
            // reset above.
            if (!held) gate_.detectionFound(!result.observations.empty());
        }
    } else if (held) {
        // A failed capture counts as a changed picture, so numbers do not stay over a screen that
        // can no longer be checked.
        result.differed = QMSQRCodeScanner::fingerprintDiffersFrom(std::nullopt, held);
    }
    return result;
}

// Runs on the scanner's queue and touches no view. The outcome is moved to the main thread and
// dropped if the controller is gone by then.
void QMSQRCodeScannerController::processFrame(const sys::ScreenRect &rect, std::uint64_t generation,
                                              std::optional<foundation::Data> held, std::optional<double> lineFraction) {
    QMSQRFrameScanner::Result result = frameScanner_->scan(rect, generation, held, lineFraction);
    const bool differed = result.differed, detected = result.detected;
    std::vector<sys::QRCodeObservation> observations = std::move(result.observations);
    std::optional<foundation::Data> fingerprint = std::move(result.fingerprint);
    std::weak_ptr<QMSQRCodeScannerController> weak = weak_from_this();
    foundation::DispatchQueue::main().async([weak, generation, differed, detected, observations = std::move(observations),
                                             fingerprint = std::move(fingerprint)]() mutable {
        if (auto self = weak.lock())
            self->applyResult(generation, differed, detected, std::move(observations), std::move(fingerprint));
    });
}

void QMSQRCodeScannerController::applyResult(std::uint64_t generation, bool differed, bool detected,
                                             std::vector<sys::QRCodeObservation> observations,
                                             std::optional<foundation::Data> fingerprint) {
    // Must come before busy_ is cleared: a late result from an earlier generation would otherwise
    // release the flag of a capture that is still running.
    if (generation != generation_) return;
    busy_ = false;
    // The desktop's answer to the first screenshot may be no: scanning ends there.
    if (sys::ScreenCapture::shared()->accessWasRefused()) return showError(kRefusedError);
    // If the window has moved since the capture, the codes' places no longer fit the square.
    if (finished_ || showingResult_ || window_->frame() != captureWindowFrame_) return;
    // Resuming removes the old numbers and clears awaitingSelection_, so updateCandidates below
    // can place new ones from this same result.
    if (selectionFingerprint_ && differed) resumeScanning();
    if (detected) {
        bool wasAwaiting = awaitingSelection_;
        // The first result with codes places the numbers. The second finds them awaiting, changes
        // no button and supplies the fingerprint; from the third on, captures are compared with
        // it.
        updateCandidates(observations, captureArea_);
        // The numbers just placed over the codes show in the square from the next capture on:
        // that one, not this, is what later frames are compared with.
        if (awaitingSelection_ && wasAwaiting) selectionFingerprint_ = std::move(fingerprint);
    }
}

void QMSQRCodeScannerController::updateCandidates(const std::vector<sys::QRCodeObservation> &observations,
                                                  const appkit::Rect &reference) {
    // Numbers already shown stay as they are, so a button does not move or change its code just
    // before a click. It also means candidates_ is empty past this point and no old button is left
    // in the view.
    if (finished_ || showingResult_ || awaitingSelection_) return;
    if (!observations.empty()) {
        awaitingSelection_ = true;
        // The moving line must be gone before the next capture, or it would make the held
        // fingerprint differ from later frames.
        scanView_->removeScanAnimations();
        scanView_->scanLine()->setHidden(true);
    }
    appkit::Rect square = scanView_->scanRect();
    std::vector<QMSQRCandidate> made;
    unsigned long number = 0;
    std::weak_ptr<QMSQRCodeScannerController> weak = weak_from_this();
    // Numbers start at 1 and follow reading order, not the detector's order.
    for (std::size_t index : QMSQRCodeScanner::readingOrder(observations)) {
        const auto &o = observations[index];
        QMSQRCandidate c;
        c.number = ++number;
        c.content = QMSShareQRContent(o).value_or("");
        c.bounds = QMSQRCodeScanner::candidateBounds(o.boundingBox, reference);
        c.button = std::make_shared<QMSQRNumberButton>();
        c.button->setBordered(false);
        c.button->setNumber(c.number);
        c.button->setTag(long(c.number));
        c.button->setAccessibilityLabel(numberLabel(c.number));
        unsigned long n = c.number;
        // The action holds the number and a weak reference: the controller owns the button, so a
        // strong one would form a cycle.
        c.button->setAction("selectCandidate:", [weak, n](appkit::Object *) {
            if (auto self = weak.lock()) self->selectCandidate(n);
        });
        c.button->setFrame(QMSQRCodeScanner::numberButtonFrame(c.bounds, square));
        scanView_->addSubview(c.button);
        made.push_back(std::move(c));
    }
    candidates_ = std::move(made);
    // Runs after the buttons are in the view, so that their discs are kept out of the see-through
    // region.
    scanView_->updateTransparentRegion();
    if (awaitingSelection_) scanView_->hint()->setStringValue(QMSLocalizedString(kSelectHint));
}

// Hides the window and runs the handler with the code's content. A handler that returns true, or
// none at all, ends the scanner; false brings the window back and scans on.
void QMSQRCodeScannerController::selectCandidate(unsigned long number) {
    if (finished_ || showingResult_) return;
    auto it = std::find_if(candidates_.begin(), candidates_.end(), [&](const QMSQRCandidate &c) { return c.number == number; });
    if (it == candidates_.end()) return;
    // Copied because the handler may close the scanner, which clears candidates_.
    std::string content = it->content;
    auto self = shared_from_this();  // the handler may close the scanner
    showingResult_ = true;
    // A scan still under way belongs to the old generation now, so its result is ignored when it
    // arrives.
    ++generation_;
    window_->orderOut();
    // finish sets shareHandler_ to null. The copy keeps the function alive if that happens while
    // it is running.
    Handler handler = shareHandler_;
    bool done = handler ? handler(content) : true;
    if (finished_) return;
    showingResult_ = false;
    if (done) {
        // Closing calls finish again through windowWillClose, where finished_ makes it return at
        // once.
        finish();
        window_->close();
        return;
    }
    if (languageChangedWhileShowing_) languageDidChange();
    resumeScanning();
    bringForward(*window_);
}

// Returns to plain scanning from any state, and does no harm when scanning already.
void QMSQRCodeScannerController::resumeScanning() {
    if (finished_ || showingResult_) return;
    ++generation_;
    // Results of the old generation return before clearing busy_, so it has to be cleared here or
    // no further capture would start.
    busy_ = false;
    awaitingSelection_ = false;
    selectionFingerprint_.reset();
    clearCandidates();
    // Shown again before layout runs, because layout starts no sweep for a hidden line.
    scanView_->scanLine()->setHidden(false);
    scanView_->hint()->setStringValue(QMSLocalizedString(kScanHint));
    scanView_->setNeedsLayout(true);
    scanView_->layout();
}

void QMSQRCodeScannerController::clearCandidates() {
    for (auto &c : candidates_) c.button->removeFromSuperview();
    candidates_.clear();
    // Opens the places the discs had covered.
    scanView_->updateTransparentRegion();
}

// Applies the resize rule while the user drags, so extra width beyond the largest square is not
// granted. While a result is shown the size asked for passes unchanged.
appkit::Size QMSQRCodeScannerController::windowWillResize(appkit::Window &window, appkit::Size toSize) {
    if (showingResult_) return toSize;
    return QMSQRCodeScanner::resizedSize(toSize, window.minSize(), titlebarHeight());
}

// The square has changed, so numbers placed for the old one go. The size is noted here at each
// step and written to the defaults when the drag ends or the scanner finishes.
void QMSQRCodeScannerController::windowDidResize(appkit::Window &window) {
    if (!showingResult_) scanWindowSize_ = window.frame().size;
    resumeScanning();
    scanView_->layout();
}

void QMSQRCodeScannerController::windowDidEndLiveResize(appkit::Window &) {
    if (!showingResult_ && !finished_) rememberScanWindowSize();
}

// Another part of the screen now lies under the square, so shown numbers and captures under way no
// longer apply.
void QMSQRCodeScannerController::windowDidMove(appkit::Window &) { resumeScanning(); }

void QMSQRCodeScannerController::windowWillClose(appkit::Window &) { finish(); }

// Saves the top-left corner because it stays put when the height differs next time; y is the upper
// edge, as frameRestoringTopLeft expects. An unchanged value is not written again.
void QMSQRCodeScannerController::rememberWindowPosition() {
    if (!window_) return;
    appkit::Rect f = window_->frame();
    foundation::Dictionary d;
    d.set("x", f.minX());
    d.set("y", f.minY() + f.height());
    auto &defaults = foundation::UserDefaults::standard();
    if (defaults.dictionary(kTopLeftKey) != d) defaults.set(kTopLeftKey, foundation::Value(d));
}

void QMSQRCodeScannerController::rememberScanWindowSize() {
    double w = scanWindowSize_.width, h = scanWindowSize_.height;
    // An unusable size leaves the earlier saved one in place.
    if (!std::isfinite(w) || !std::isfinite(h) || w <= 0 || h <= 0) return;
    foundation::Dictionary d;
    d.set("width", w);
    d.set("height", h);
    auto &defaults = foundation::UserDefaults::standard();
    if (defaults.dictionary(kSizeKey) != d) defaults.set(kSizeKey, foundation::Value(d));
}

// Ends the scanner once, whether it comes from a selection, the close button or the application
// quitting. Position and size are read first, while the window is still as the user left it.
void QMSQRCodeScannerController::finish() {
    if (finished_) return;
    // Resetting activeScanner below may drop the last other reference; this one keeps the object
    // alive to the end of the function.
    auto keep = shared_from_this();
    rememberWindowPosition();
    if (!showingResult_) scanWindowSize_ = window_->frame().size;
    rememberScanWindowSize();
    finished_ = true;
    observers_.clear();
    stopCapture();
    shareHandler_ = nullptr;
    if (activeScanner().get() == this) activeScanner().reset();
}

// Stops the timer and clears the numbers. A scan already queued still runs, and the checks in
// applyResult deal with what it brings.
void QMSQRCodeScannerController::stopCapture() {
    clearCandidates();
    selectionFingerprint_.reset();
    scanView_->removeScanAnimations();
    if (timer_) timer_->invalidate();
    timer_.reset();
}

// Ends capturing and explains why in a sheet. errorPresented_ keeps repeated refusals from
// stacking sheets and is cleared on dismissal; the scanner window itself stays open.
void QMSQRCodeScannerController::showError(const std::string &key) {
    if (finished_ || errorPresented_) return;
    stopCapture();
    errorPresented_ = true;
    auto alert = std::make_shared<appkit::Alert>();
    alert->setMessageText(QMSLocalizedString("QR Scanner Unavailable"));
    alert->setInformativeText(QMSLocalizedString(key));
    std::weak_ptr<QMSQRCodeScannerController> weak = weak_from_this();
    // Holding alert in its own completion block keeps it alive as long as the sheet needs the
    // block.
    alert->beginSheetModal(window_, [weak, alert](appkit::ModalResponse) {
        if (auto self = weak.lock()) self->errorPresented_ = false;
    });
}

// Sets again the texts that were translated when the window or buttons were made. The digits on
// the buttons need no translation, but their accessibility labels do.
void QMSQRCodeScannerController::languageDidChange() {
    if (finished_) return;
    if (showingResult_) {
        // The window is hidden while the handler runs; the texts follow once it returns.
        languageChangedWhileShowing_ = true;
        return;
    }
    languageChangedWhileShowing_ = false;
    window_->setTitle(QMSLocalizedString(kTitle));
    scanView_->hint()->setStringValue(
        QMSLocalizedString(awaitingSelection_ && !candidates_.empty() ? kSelectHint : kScanHint));
    for (auto &c : candidates_) c.button->setAccessibilityLabel(numberLabel(c.number));
}

// Called when the application loses focus: the window is put in front again without making the
// application active, unless it is closed or hidden.
void QMSQRCodeScannerController::keepOnTop() {
    if (finished_) return;
    if (window_->isVisible() && !appkit::Application::shared().isHidden()) window_->orderFrontRegardless();
}
