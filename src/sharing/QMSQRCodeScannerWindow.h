#pragma once
// The screen QR scanner's window and controller: a floating window with a see-through square;
// every 0.4 s the screen under the square is captured on the scanner queue, the QR codes in it
// get green numbered buttons, and a clicked number hands its text to the handler.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/Button.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/View.h"
#include "platform/appkit/SeeThroughWindow.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "sharing/QMSQRCodeScanner.h"

// The scanner's window: it can always become key, and Escape (the cancel operation) closes it
// as the close button does.
class QMSQRWindow : public appkit::SeeThroughWindow {
public:
    static std::shared_ptr<QMSQRWindow> make(appkit::Rect contentRect, unsigned styleMask);
    QMSQRWindow(appkit::Rect contentRect, unsigned styleMask);
    bool canBecomeKeyWindow() const override { return true; }
};

// The opaque band under the title bar (the scanner window itself is clear): the window
// background colour of the effective appearance.
class QMSQRTitlebarBackground : public appkit::View {
public:
    bool isOpaque() const override { return true; }
    void drawRect(const appkit::Rect &dirtyRect) override;
    void viewDidChangeEffectiveAppearance() override { setNeedsDisplay(true); }
};

class QMSQRScanView : public appkit::View {
public:
    // The key of the scan line's running animation.
    static constexpr const char *kScanAnimationKey = "scan";

    QMSQRScanView();
    // The view with its scan line and hint as subviews (added once the view is owned, so they
    // know it as their superview: where the line is drawn is found through it).
    static std::shared_ptr<QMSQRScanView> make();
    appkit::Rect scanRect() const { return QMSQRCodeScanner::scanRect(bounds().size); }
    void layout() override;
    void drawRect(const appkit::Rect &dirtyRect) override;

    const std::shared_ptr<appkit::View> &scanLine() const { return scanLine_; }
    const std::shared_ptr<appkit::TextField> &hint() const { return hint_; }
    // The scan square for which the running scan-line animation was made.
    const appkit::Rect &animatedRect() const { return animatedRect_; }
    void removeScanAnimations() { scanLine_->layer().removeAllAnimations(); }
    // Makes the square see-through in the window, but for the number buttons shown in it: the
    // screen beneath shows there and is what a capture of the square reads.
    void updateTransparentRegion();

private:
    std::shared_ptr<appkit::View> scanLine_;
    std::shared_ptr<appkit::TextField> hint_;
    appkit::Rect animatedRect_;
    // A change of the desktop's reduce-motion setting lays the view out again, which stops or
    // restarts the scan line.
    foundation::ObserverToken reduceMotionObserver_;
};

// A candidate's number: a green disc beneath its number, in white 14-point system font, centred;
// a focus ring while it is the first responder.
class QMSQRNumberButton : public appkit::Button {
public:
    // The number as the title (an attributed one: white, 14 points, centred).
    void setNumber(unsigned long number);
    void drawBeneathStandardLook(const appkit::Rect &dirtyRect) override;
    // The focus ring runs just inside the disc: the rest of the frame is see-through.
    appkit::BezierPath focusRingMask() const override;
    // A candidate can hold the keyboard focus, with its focus ring.
    bool acceptsFirstResponder() const override { return isEnabled(); }
};

struct QMSQRCandidate {
    std::string content;
    appkit::Rect bounds;
    unsigned long number = 0;
    std::shared_ptr<QMSQRNumberButton> button;
};

// One tick's work on the scanner queue: the square captured as grey, its fingerprint, and QR
// detection when the frame asks for it. It keeps its buffers and the detection gate from tick
// to tick; one tick at a time.
class QMSQRFrameScanner {
public:
    struct Result {
        bool differed = true;  // from the held fingerprint (always, without one)
        bool detected = false;
        // What was detected was the frame with its scan line's band taken from an earlier one.
        bool withoutLine = false;
        std::vector<sys::QRCodeObservation> observations;  // codes with text
        std::optional<foundation::Data> fingerprint;        // of a detected frame, or while one is held
    };
    // held: the fingerprint of the frame whose numbers are shown, if any; lineFraction: where the
    // scan line's centre is drawn as the capture starts, as a fraction of the square's height from
    // its top, if it is shown. Without a capture the frame yields nothing.
    Result scan(const sys::ScreenRect &rect, std::uint64_t generation, const std::optional<foundation::Data> &held,
                std::optional<double> lineFraction = std::nullopt);

private:
    sys::GreyFrame frame_, scaled_;
    QMSQRDetectionGate gate_;
};

class QMSQRCodeScannerController : public appkit::WindowDelegate,
                                   public std::enable_shared_from_this<QMSQRCodeScannerController> {
public:
    using Handler = std::function<bool(const std::string &content)>;

    // Opens the scanner with the handler, or brings the live one forward (it keeps its handler).
    static void scanShareWithHandler(Handler handler);
    // The live scanner, if any.
    static std::shared_ptr<QMSQRCodeScannerController> active();

    ~QMSQRCodeScannerController() override;

    const std::shared_ptr<appkit::Window> &window() const { return window_; }
    const std::shared_ptr<QMSQRScanView> &scanView() const { return scanView_; }
    const std::vector<QMSQRCandidate> &candidates() const { return candidates_; }
    bool isFinished() const { return finished_; }
    bool isAwaitingSelection() const { return awaitingSelection_; }
    bool isCapturing() const { return timer_ != nullptr; }
    std::uint64_t generation() const { return generation_; }
    // The scanner queue (tests wait on it with sync).
    const foundation::DispatchQueue &queue() const { return queue_; }

    // Timer tick and number-button action (public for the timer and the buttons).
    void captureScreen();
    void selectCandidate(unsigned long number);

    // WindowDelegate
    appkit::Size windowWillResize(appkit::Window &window, appkit::Size toSize) override;
    void windowDidResize(appkit::Window &window) override;
    void windowDidEndLiveResize(appkit::Window &window) override;
    void windowDidMove(appkit::Window &window) override;
    void windowWillClose(appkit::Window &window) override;

private:
    QMSQRCodeScannerController();
    void build();
    void restoreSizeAndPosition();
    void startScreen();
    // Capture, fingerprint and detection of one tick, on the scanner queue.
    void processFrame(const sys::ScreenRect &rect, std::uint64_t generation, std::optional<foundation::Data> held,
                      std::optional<double> lineFraction);
    void applyResult(std::uint64_t generation, bool differed, bool detected,
                     std::vector<sys::QRCodeObservation> observations, std::optional<foundation::Data> fingerprint);
    void updateCandidates(const std::vector<sys::QRCodeObservation> &observations, const appkit::Rect &reference);
    void resumeScanning();
    void clearCandidates();
    void stopCapture();
    void finish();
    void showError(const std::string &key);
    void languageDidChange();
    void keepOnTop();
    void rememberWindowPosition();
    void rememberScanWindowSize();
    double titlebarHeight() const;

    foundation::DispatchQueue queue_;
    // Used on the scanner queue only.
    std::unique_ptr<QMSQRFrameScanner> frameScanner_;
    std::shared_ptr<foundation::Timer> timer_;
    Handler shareHandler_;
    std::shared_ptr<appkit::Window> window_;
    std::shared_ptr<QMSQRScanView> scanView_;
    bool finished_ = false, showingResult_ = false, busy_ = false, errorPresented_ = false, awaitingSelection_ = false;
    bool languageChangedWhileShowing_ = false;
    std::uint64_t generation_ = 0;
    std::optional<foundation::Data> selectionFingerprint_;
    std::vector<QMSQRCandidate> candidates_;
    appkit::Rect captureWindowFrame_, captureArea_;
    appkit::Size scanWindowSize_;
    std::vector<foundation::ObserverToken> observers_;
};

// A frame whose longer side exceeds 1600 pixels scaled down (area-averaged) to that bound, into
// scaled (its buffer reused); any other frame is returned as it is.
const sys::GreyFrame &QMSQRScannerBoundedFrame(const sys::GreyFrame &frame, sys::GreyFrame &scaled);
