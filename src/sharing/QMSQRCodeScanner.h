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
    // The runs of rows in which two frames of the same size differ, when there are at most two
    // and neither is longer than maxRun rows; nothing when they differ in more (or in size).
    static std::optional<std::vector<RowRun>> differingRows(const sys::GreyFrame &a, const sys::GreyFrame &b, int maxRun);
};

// Which frames taken while scanning (no numbers shown) go to QR detection. The scan line lies over
// the square and shows in every capture: a few rows, elsewhere at every tick. A frame that differs
// from the last detected one only in such rows shows the same picture.
// - A new picture (the first frame, a changed picture, a new generation) is detected as it is.
// - Once the line has moved clear of where it lay in the last detected frame, the rows it covered
//   there show the picture: a copy of the frame with the line's rows taken from that frame shows
//   the picture without the line, and is detected. Which of the two runs of changed rows is the
//   line now is told by the line's rows (the same in both frames where it is drawn alike), else
//   by where the scan view draws it at the capture. The picture then rests: frames that differ
//   from that copy only in the line are not detected.
// - When the two lines cannot be told apart, the frame is detected as it is and the picture rests
//   (each of its rows has then been detected without the line over it once).
// - The same frame again, or one whose line overlaps where it lay, is not detected.
// - Codes found, or kMaxRestingFrames frames without a detection, start afresh.
class QMSQRDetectionGate {
public:
    // Rows the scan line covers in a frame (two lines side by side: one run of 4 rows).
    static constexpr int kLineRows = 4;
    static constexpr int kMaxRestingFrames = 25;

    // How far the expected line's centre must be nearer to one run than to the other, and at
    // most from it, in rows.
    static constexpr double kLineMargin = 8, kLineReach = 24;

    // The image to detect for this frame (the gate's own copy, valid until the next call), or
    // nothing when detection would find what the last detection found. lineRow: the row where
    // the scan line's centre was drawn at the capture (roughly), if it was.
    const sys::GreyFrame *frameToDetect(const sys::GreyFrame &frame, std::uint64_t generation,
                                        std::optional<double> lineRow = std::nullopt);
    // What the detection of the image just given found.
    void detectionFound(bool codes);
    // Forgets the last detected image: the next frame is detected.
    void reset();
    // Whether the last detected image was a frame with the scan line's rows replaced.
    bool lastWasWithoutLine() const { return withoutLine_; }

private:
    const sys::GreyFrame *remember(const sys::GreyFrame &frame, std::uint64_t generation);

    sys::GreyFrame last_;
    bool haveLast_ = false;
    std::uint64_t generation_ = 0;
    bool resting_ = false;
    bool withoutLine_ = false;
    int skipped_ = 0;
};
