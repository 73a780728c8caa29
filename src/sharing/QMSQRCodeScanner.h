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

    // Rows first .. first + count - 1 of a frame.
    struct RowRun {
        int first = 0, count = 0;
        bool operator==(const RowRun &) const = default;
    };
    // The runs of rows in which two frames of the same size differ; nothing when their sizes differ.
    static std::optional<std::vector<RowRun>> differingRows(const sys::GreyFrame &a, const sys::GreyFrame &b);
};

// Which frames taken while scanning (no numbers shown) go to QR detection. The scan line lies over
// the square and shows in every capture, elsewhere at every tick; where it was drawn as the
// capture started is known roughly (the display may draw a frame more or less by the time the
// pixels are read, and what it uncovered may not be drawn again yet), so the rows around it, its
// band, may show anything. A frame that differs from the last detected one only in its band and
// in that frame's band shows the same picture.
// - A new picture (the first frame, a changed picture, a new generation) is detected as it is.
// - Once the line's band lies clear of the last detected frame's, that frame shows the picture in
//   the line's band: the frame with those rows taken from it is the picture without the line, and
//   is detected. The picture then rests: frames that differ from it only in their line's band are
//   not detected.
// - Until then frames showing the same picture are not detected either (the line stands still
//   while the desktop reduces motion: every frame shows the same).
// - Codes found, or kMaxRestingFrames frames without a detection, start afresh.
class QMSQRDetectionGate {
public:
    // The band: the rows within kLineReachRows + kLineReachShare * frame height of the line's centre.
    static constexpr double kLineReachRows = 6, kLineReachShare = 0.06;
    static constexpr int kMaxRestingFrames = 25;

    // The image to detect for this frame (the gate's own copy, valid until the next call), or
    // nothing when detection would find what the last detection found. lineRow: the row where
    // the scan line's centre was drawn as the capture started, if it was shown.
    const sys::GreyFrame *frameToDetect(const sys::GreyFrame &frame, std::uint64_t generation,
                                        std::optional<double> lineRow = std::nullopt);
    // What the detection of the image just given found.
    void detectionFound(bool codes);
    // Forgets the last detected image: the next frame is detected.
    void reset();
    // Whether the last detected image was a frame with its line's band taken from an earlier one.
    bool lastWasWithoutLine() const { return withoutLine_; }

private:
    struct Band {
        int first = 0, last = 0;  // rows, inclusive
        bool contains(int row) const { return row >= first && row <= last; }
    };
    static std::optional<Band> bandAround(std::optional<double> lineRow, int height);

    sys::GreyFrame last_;
    bool haveLast_ = false;
    std::uint64_t generation_ = 0;
    std::optional<Band> lastBand_;  // the line's band in last_, none once last_ is without it
    bool resting_ = false;
    bool withoutLine_ = false;
    int skipped_ = 0;
};
