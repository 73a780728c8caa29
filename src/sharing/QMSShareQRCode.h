#pragma once
// The stylised share QR code: a ShareToken drawn as glossy pipes in its share type's colour,
// with rounded finder patterns, a type letter, flow chevrons and the application icon in a
// cleared centre. Every rendering is read back with the QR detector before it is given out.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/appkit/Bitmap.h"
#include "platform/appkit/GraphicsContext.h"

using QMSShareQRStyle = int;

// The look of a share type's code: 1 and 7 give 1, 2 and 8 give 2, 3 and 9 give 3, 1001 gives 5,
// every other type 0.
QMSShareQRStyle QMSShareQRStyleForType(long long shareType);

// The colour with red, green and blue multiplied by 1 - 0.16 t (t clamped to 0..1), alpha 1.
appkit::ColorComponents QMSShareQRGradientColor(const appkit::ColorComponents &color, double t);

// The centre coordinates of the alignment patterns of a generator image of width w (module
// count + 2), each counted from the image's border; empty for version 1.
std::vector<int> QMSShareQRAlignmentSet(int w);

// Side in pixels of the small copy that a verified rendering must also read back from, for a
// generator image of width w (w + 8 modules across the canvas): 320 while that gives at least
// 2 pixels a module, else 3 pixels a module (at most 561 pixels, for version 40).
int QMSShareQRSmallCopySide(int w);

// Module size of a generator image of width w: the larger of 4 and ceil(640 / (w + 8)).
int QMSShareQRModuleSize(int w);

// YES when the finder patterns of a generator image of width w are drawn with square corners:
// where the module size is at its 4-pixel floor (w + 8 of at least 160 modules, versions 34 to
// 40), rounded finders are misread.
bool QMSShareQRUsesSquareFinders(int w);

// What one rendering drew besides modules, for tests of the styling.
struct QMSShareQRRenderInfo {
    int w = 0, m = 0;
    double iconSide = 0, clearedRadius = 0;
    std::vector<std::pair<appkit::Point, appkit::Point>> chevrons;  // centre, direction (drawing space)
    std::vector<appkit::Point> junctions;                            // centres (drawing space)
};

// One rendering at an attempt (14..23); nothing for an empty text, a text without a message or
// a message no symbol holds.
std::optional<appkit::Bitmap> QMSShareQRCodeBitmapRenderedForStyle(std::string_view text, const appkit::Bitmap *icon,
                                                                  int attempt, QMSShareQRStyle style,
                                                                  QMSShareQRRenderInfo *info = nullptr);

// The first rendering of attempts 14..23 that reads back at full size and at 320 x 320 pixels
// (QMSShareQRSmallCopySide), preferring one whose small copy reads plainly
// (QMSShareQRCodeMatchesPlainly), as the dialog shows it on a screen.
std::optional<appkit::Bitmap> QMSShareQRCodePremiumWithIconCancellable(std::string_view text, const appkit::Bitmap *icon,
                                                                      QMSShareQRStyle style,
                                                                      const std::function<bool()> &cancelled = {});

// The application icon drawn in the centre of share codes: images/AppIcon.png of the resources
// folder (the main bundle's when empty); nothing when it is missing or unreadable.
std::optional<appkit::Bitmap> QMSShareQRApplicationIcon(const std::string &resourceFolder = {});

// YES when the bitmap shows exactly one QR code and it reads back as the expected text.
bool QMSShareQRCodeMatches(const appkit::Bitmap *bitmap, std::string_view expected);
// YES when a plain reader (sys::QRCodeReadPlainly) finds exactly one QR code in the bitmap and
// it holds the expected text's QR message (a share's with any attempt digit).
bool QMSShareQRCodeMatchesPlainly(const appkit::Bitmap *bitmap, std::string_view expected);

// The code with caption lines above and below; the same bitmap when both texts are empty.
std::optional<appkit::Bitmap> QMSShareQRCodeAddCaptions(const appkit::Bitmap &bitmap, const std::string &top,
                                                       const std::string &bottom);

// The glass effect over a stroked path, the clip to the path's stroked outline at 0.84 width and
// the faint icon over the pipes, in the current graphics context.
void QMSShareQRGlassPipe(const appkit::BezierPath &path, const appkit::ColorComponents &color, double width);
void QMSShareQRClipPipe(const appkit::BezierPath &path, double width);
void QMSShareQRArtworkLighting(const appkit::BezierPath &path, const appkit::Bitmap *image, const appkit::Rect &rect,
                               double width);
