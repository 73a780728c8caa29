#pragma once
// The screen QR scanner's rules that do not need its window: the frame fingerprint and its
// comparison, the scan square, the resize rule, the restored size and position, reading order
// and where a code's number button goes.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/appkit/Geometry.h"
#include "platform/foundation/Value.h"
#include "platform/system/QRCodeObservation.h"
#include "platform/system/ScreenCapture.h"

class QMSQRCodeScanner {
public:
    // 96 x 96 grey bytes of the frame drawn over the whole square (area-averaged); nothing for
    // an empty frame.
    static std::optional<foundation::Data> fingerprintForImage(const sys::ScreenFrame &frame);
    // The same for a grey frame (each cell the mean of the grey values it covers).
    static std::optional<foundation::Data> fingerprintForImage(const sys::GreyFrame &frame);
    // YES when either is missing, the lengths differ or are 0, when (bytes that differ by 12 or
    // more) * 200 >= length, or when the summed difference exceeds twice the length.
    static bool fingerprintDiffersFrom(const std::optional<foundation::Data> &a, const std::optional<foundation::Data> &b);

    // The scan square of a scan view of the given size (y up): side max(min(w - 72, h - 132), 80),
    // centred horizontally, its top 42 points below the view's top.
    static appkit::Rect scanRect(appkit::Size viewSize);
    // The resize rule: height at least the minimum; width between the minimum and the largest
    // square the height allows (height - title bar - 60).
    static appkit::Size resizedSize(appkit::Size asked, appkit::Size minimum, double titlebarHeight);
    // The saved size when it is a dictionary of positive finite "width" and "height" (else the
    // current size), limited to the visible frame (never below the minimum), then the resize rule.
    static appkit::Size scanWindowSizeForSavedValue(const foundation::Value &saved, appkit::Size current,
                                                    const appkit::Rect &visibleFrame, appkit::Size minimum,
                                                    double titlebarHeight);
    // The frame with its top-left corner at the point, kept inside the visible frame.
    static appkit::Rect frameRestoringTopLeft(appkit::Point topLeft, appkit::Size size, const appkit::Rect &visibleFrame);
    // The saved top-left corner when it is a dictionary of finite numbers "x" and "y".
    static std::optional<appkit::Point> savedTopLeft(const foundation::Value &saved);
    // Index of the visible frame nearest to the point (distance 0 inside; the first of equals).
    static std::size_t nearestFrameIndex(appkit::Point point, const std::vector<appkit::Rect> &visibleFrames);

    // The observations' indices in reading order: highest vertical centre first (boxes have their
    // origin at the lower left), equal centres left first.
    static std::vector<std::size_t> readingOrder(const std::vector<sys::QRCodeObservation> &observations);
    // A code's box in scan-view coordinates: the capture area's origin plus the normalised box
    // scaled by the area's size.
    static appkit::Rect candidateBounds(const sys::QRCodeObservation::Box &box, const appkit::Rect &captureArea);
    // The 36-point number button over a code: centred on it, the centre kept at least 18 points
    // inside every edge of the scan square.
    static appkit::Rect numberButtonFrame(const appkit::Rect &codeBounds, const appkit::Rect &square);
    // The disc a number button draws in frame (its frame inset by 2): it alone is opaque, and its
    // focus ring runs just inside it.
    static appkit::Rect numberDisc(const appkit::Rect &frame) { return frame.insetBy(2, 2); }
    // The see-through part of the square: the square without the discs of the number buttons
    // given (each disc fills its frame inset by 2, kept as one-point rows), as rectangles.
    static std::vector<appkit::Rect> seeThroughRects(const appkit::Rect &square, const std::vector<appkit::Rect> &buttons);

    // Frames of the same size that differ only in at most two runs of at most maxRun rows each:
    // the number of runs (0 for equal frames); -1 when they differ in more (or in size).
    static int differingRowRuns(const sys::GreyFrame &a, const sys::GreyFrame &b, int maxRun);
};

// Whether a frame taken while scanning (no numbers shown) needs QR detection. The scan line lies
// over the square and shows in every capture, a few rows that move from tick to tick; a frame
// that differs from the last detected one only in those rows holds the same picture. A new
// picture is detected until two of its frames with the line in different rows have been (each
// row of it then seen without the line once), the same frame again is not detected, and the
// picture then rests until it changes, the generation moves on, a detection finds codes, or
// kMaxRestingFrames frames have passed.
class QMSQRDetectionGate {
public:
    // Rows the scan line covers in a frame, with a row of antialiasing either side.
    static constexpr int kLineRows = 4;
    static constexpr int kMaxRestingFrames = 25;

    // True when frame must be detected; it is then remembered as the last detected frame.
    bool shouldDetect(const sys::GreyFrame &frame, std::uint64_t generation);
    // What the detection of the frame just let through found.
    void detectionFound(bool codes);
    // Forgets the last detected frame: the next one is detected.
    void reset();

private:
    sys::GreyFrame last_;
    bool haveLast_ = false;
    std::uint64_t generation_ = 0;
    bool resting_ = false;
    int skipped_ = 0;
};
