/*
 * Decides which captured frames are worth QR detection and does the scanner window's arithmetic.
 * Frames become 96 x 96 fingerprints that are compared with a tolerance, while QMSQRDetectionGate
 * compares grey frames byte for byte through differingRows. The gate keeps a copy of the last
 * image it gave out, so it must see frames in capture order and be told by detectionFound what
 * each detection yielded. The geometry functions hold no state and work with y pointing up.
 */
#include "sharing/QMSQRCodeScanner.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

using appkit::Point;
using appkit::Rect;
using appkit::Size;

namespace {
constexpr int kFingerprintSide = 96;

// Infinite and not-a-number values count as missing, so they cannot get past the size and position
// limits below.
std::optional<double> finiteNumber(const foundation::Dictionary &d, const char *key) {
    const foundation::Value *value = d.find(key);
    if (!value || !value->isNumber()) return std::nullopt;
    double v = value->doubleValue();
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}
}  // namespace

std::optional<foundation::Data> QMSQRCodeScanner::fingerprintForImage(const sys::ScreenFrame &frame) {
    if (frame.width < 1 || frame.height < 1 || frame.rgba.size() < std::size_t(frame.width) * frame.height * 4)
        return std::nullopt;
    foundation::Data out(kFingerprintSide * kFingerprintSide);
    for (int gy = 0; gy < kFingerprintSide; ++gy) {
        // The source rows and columns this fingerprint cell covers (at least one each).
        int y0 = gy * frame.height / kFingerprintSide, y1 = std::max(y0 + 1, (gy + 1) * frame.height / kFingerprintSide);
        for (int gx = 0; gx < kFingerprintSide; ++gx) {
            // A frame 1000 wide gives cell 1 the columns 10 to 19; one 50 wide gives cells 0 and 1
            // both column 0. As x0 is at most width - 1, the forced end x0 + 1 stays inside the
            // row.
            int x0 = gx * frame.width / kFingerprintSide, x1 = std::max(x0 + 1, (gx + 1) * frame.width / kFingerprintSide);
            std::uint64_t sum = 0;
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x) {
                    const std::uint8_t *p = &frame.rgba[(std::size_t(y) * frame.width + x) * 4];
                    // The weights add up to 1000, so white stays 255; pure red gives 255 * 299 /
                    // 1000 = 76.
                    sum += (p[0] * 299u + p[1] * 587u + p[2] * 114u) / 1000u;
                }
            out[std::size_t(gy) * kFingerprintSide + gx] = std::uint8_t(sum / std::uint64_t((y1 - y0) * (x1 - x0)));
        }
    }
    return out;
}

// Reads the frame row by row in memory order and adds to 96 running totals, with the same cell
// borders as the colour form.
std::optional<foundation::Data> QMSQRCodeScanner::fingerprintForImage(const sys::GreyFrame &frame) {
    if (frame.width < 1 || frame.height < 1 || frame.grey.size() < std::size_t(frame.width) * frame.height) return std::nullopt;
    foundation::Data out(kFingerprintSide * kFingerprintSide);
    // The columns each cell covers, found once for all rows.
    int columns[kFingerprintSide + 1];
    for (int gx = 0; gx < kFingerprintSide; ++gx) columns[gx] = gx * frame.width / kFingerprintSide;
    std::vector<std::uint32_t> sums(kFingerprintSide);
    for (int gy = 0; gy < kFingerprintSide; ++gy) {
        int y0 = gy * frame.height / kFingerprintSide, y1 = std::max(y0 + 1, (gy + 1) * frame.height / kFingerprintSide);
        std::fill(sums.begin(), sums.end(), 0);
        for (int y = y0; y < y1; ++y) {
            const std::uint8_t *row = &frame.grey[std::size_t(y) * frame.width];
            for (int gx = 0; gx < kFingerprintSide; ++gx) {
                int x0 = columns[gx], x1 = std::max(x0 + 1, (gx + 1) * frame.width / kFingerprintSide);
                std::uint32_t sum = 0;
                for (int x = x0; x < x1; ++x) sum += row[x];
                sums[gx] += sum;
            }
        }
        for (int gx = 0; gx < kFingerprintSide; ++gx) {
            int x0 = columns[gx], x1 = std::max(x0 + 1, (gx + 1) * frame.width / kFingerprintSide);
            out[std::size_t(gy) * kFingerprintSide + gx] = std::uint8_t(sums[gx] / std::uint32_t((y1 - y0) * (x1 - x0)));
        }
    }
    return out;
}

// If rows 3, 4 and 9 differ, the runs are {3, 2} and {9, 1}. An empty list means equal pictures;
// nothing means they could not be compared, which the gate takes as a new picture.
std::optional<std::vector<QMSQRCodeScanner::RowRun>> QMSQRCodeScanner::differingRows(const sys::GreyFrame &a,
                                                                                      const sys::GreyFrame &b) {
    if (a.width != b.width || a.height != b.height || a.width < 1 || a.height < 1) return std::nullopt;
    const std::size_t stride = std::size_t(a.width);
    if (a.grey.size() < stride * a.height || b.grey.size() < stride * b.height) return std::nullopt;
    std::vector<RowRun> runs;
    bool inRun = false;
    for (int y = 0; y < a.height; ++y) {
        if (std::memcmp(&a.grey[y * stride], &b.grey[y * stride], stride) == 0) {
            inRun = false;
            continue;
        }
        if (!inRun) runs.push_back({y, 0});
        inRun = true;
        ++runs.back().count;
    }
    return runs;
}

// With 1000 rows the reach is 6 + 60 = 66, so a line at row 500 gives 434 to 566. A line at row 10
// gives -56 to 76: the band is not cut to the frame, since it just answers whether it contains a
// row.
std::optional<QMSQRDetectionGate::Band> QMSQRDetectionGate::bandAround(std::optional<double> lineRow, int height) {
    if (!lineRow || !std::isfinite(*lineRow)) return std::nullopt;
    const double reach = kLineReachRows + kLineReachShare * height;
    return Band{int(std::floor(*lineRow - reach)), int(std::ceil(*lineRow + reach))};
}

const sys::GreyFrame *QMSQRDetectionGate::frameToDetect(const sys::GreyFrame &frame, std::uint64_t generation,
                                                        std::optional<double> lineRow) {
    const std::optional<Band> band = bandAround(lineRow, frame.height);
    std::optional<std::vector<QMSQRCodeScanner::RowRun>> runs;
    if (haveLast_ && generation == generation_) runs = QMSQRCodeScanner::differingRows(frame, last_);
    // The same picture: every changed row lies in this frame's band or the last detected one's.
    bool same = runs.has_value();
    for (std::size_t i = 0; same && i < runs->size(); ++i)
        for (int y = (*runs)[i].first; same && y < (*runs)[i].first + (*runs)[i].count; ++y)
            same = (band && band->contains(y)) || (lastBand_ && lastBand_->contains(y));
    if (same) {
        // A last band of 434 to 566 is cleared by a line at row 633 (567 to 699) or at row 367
        // (301 to 433).
        const bool clear = !resting_ && band && lastBand_ && (band->last < lastBand_->first || band->first > lastBand_->last);
        if (clear) {
            // The last detected frame shows the picture in this frame's band; this frame shows it
            // everywhere else.
            const std::size_t stride = std::size_t(frame.width);
            for (int y = 0; y < frame.height; ++y)
                if (!band->contains(y)) std::memcpy(&last_.grey[y * stride], &frame.grey[y * stride], stride);
            lastBand_.reset();
            resting_ = true;
            withoutLine_ = true;
            skipped_ = 0;
            return &last_;
        }
        // The 24 frames after a detection can be skipped this way; the 25th falls through and is
        // detected although nothing changed.
        if (++skipped_ < kMaxRestingFrames) return nullptr;
    }
    // A new picture (or one that rested long enough): detected as it is.
    last_.width = frame.width;
    last_.height = frame.height;
    // frame.grey must hold at least width * height bytes. The copy lets the caller reuse its own
    // buffer for the next capture.
    last_.grey.assign(frame.grey.begin(), frame.grey.begin() + std::ptrdiff_t(std::size_t(frame.width) * frame.height));
    haveLast_ = true;
    generation_ = generation;
    lastBand_ = band;
    resting_ = false;
    withoutLine_ = false;
    skipped_ = 0;
    return &last_;
}

// Forgetting the image makes sure the next frame is detected too: while scanning, a fingerprint is
// taken from detected frames alone, and the controller needs one that shows the numbers.
void QMSQRDetectionGate::detectionFound(bool codes) {
    if (codes) reset();
}

void QMSQRDetectionGate::reset() {
    haveLast_ = false;
    lastBand_.reset();
    resting_ = false;
    withoutLine_ = false;
    skipped_ = 0;
}

bool QMSQRCodeScanner::fingerprintDiffersFrom(const std::optional<foundation::Data> &a, const std::optional<foundation::Data> &b) {
    if (!a || !b || a->size() != b->size() || a->empty()) return true;
    std::size_t changed = 0, total = 0;
    for (std::size_t i = 0; i < a->size(); ++i) {
        int d = std::abs(int((*a)[i]) - int((*b)[i]));
        if (d >= 12) ++changed;
        total += std::size_t(d);
    }
    // A strong change in a few places counts, and so does a faint one all over. For 9216 cells
    // that is 47 changed cells (46 * 200 = 9200 is too few) or a sum above 18432, an average of
    // more than 2 grey levels a cell.
    return changed * 200 >= a->size() || total > 2 * a->size();
}

// A 420 x 480 view gives side 348 at x 36, y 90. The strip left below the square is where the scan
// view puts its hint.
Rect QMSQRCodeScanner::scanRect(Size view) {
    double side = std::max(std::min(view.width - 72, view.height - 132), 80.0);
    return Rect{(view.width - side) / 2, view.height - side - 42, side, side};
}

// At the widest width allowed, scanRect's two limits meet: 600 x 500 asked with a 28-point title
// bar gives width 412, and both 412 - 72 and 472 - 132 are 340. The minimum width is applied last
// and wins.
Size QMSQRCodeScanner::resizedSize(Size asked, Size minimum, double titlebarHeight) {
    double height = std::max(asked.height, minimum.height);
    double width = std::max(minimum.width, std::min(asked.width, height - titlebarHeight - 60));
    return {width, height};
}

Size QMSQRCodeScanner::scanWindowSizeForSavedValue(const foundation::Value &saved, Size current, const Rect &visible,
                                                   Size minimum, double titlebarHeight) {
    Size size = current;
    if (saved.isDictionary()) {
        auto w = finiteNumber(*saved.asDictionary(), "width"), h = finiteNumber(*saved.asDictionary(), "height");
        if (w && h && *w > 0 && *h > 0) size = {*w, *h};
    }
    // On a screen smaller than the minimum, the minimum wins. The limits come before resizedSize
    // because a reduced height also narrows the width it allows.
    size.width = std::min(size.width, std::max(minimum.width, visible.width()));
    size.height = std::min(size.height, std::max(minimum.height, visible.height()));
    return resizedSize(size, minimum, titlebarHeight);
}

// A Rect starts at its lower left, hence p.y - height. In a visible frame of 1000 x 800 at the
// origin, a 400 x 500 window asked for at (900, 300) lands at (600, 0).
Rect QMSQRCodeScanner::frameRestoringTopLeft(Point p, Size size, const Rect &visible) {
    double x = std::min(std::max(p.x, visible.minX()), std::max(visible.minX(), visible.maxX() - size.width));
    // A window too tall for the screen is aligned with its top, so the title bar stays in view and
    // the bottom hangs out.
    double y = size.height > visible.height() ? visible.maxY() - size.height
                                              : std::min(std::max(p.y - size.height, visible.minY()), visible.maxY() - size.height);
    return Rect{x, y, size.width, size.height};
}

std::optional<Point> QMSQRCodeScanner::savedTopLeft(const foundation::Value &saved) {
    if (!saved.isDictionary()) return std::nullopt;
    auto x = finiteNumber(*saved.asDictionary(), "x"), y = finiteNumber(*saved.asDictionary(), "y");
    if (!x || !y) return std::nullopt;
    return Point{*x, *y};
}

// An empty list also gives 0, so the caller must check that there is a frame before using the
// index.
std::size_t QMSQRCodeScanner::nearestFrameIndex(Point p, const std::vector<Rect> &frames) {
    std::size_t best = 0;
    double bestDistance = INFINITY;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Rect &f = frames[i];
        double dx = std::max({f.minX() - p.x, 0.0, p.x - f.maxX()}), dy = std::max({f.minY() - p.y, 0.0, p.y - f.maxY()});
        double d = std::hypot(dx, dy);
        if (d < bestDistance) bestDistance = d, best = i;
    }
    return best;
}

std::vector<std::size_t> QMSQRCodeScanner::readingOrder(const std::vector<sys::QRCodeObservation> &observations) {
    std::vector<std::size_t> order(observations.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const auto &ba = observations[a].boundingBox, &bb = observations[b].boundingBox;
        double ya = ba.y + ba.height / 2, yb = bb.y + bb.height / 2;
        // Centres are compared exactly: a tolerance would not be transitive and would break the
        // ordering std::stable_sort requires.
        if (ya != yb) return ya > yb;
        return ba.x + ba.width / 2 < bb.x + bb.width / 2;
    });
    return order;
}

Rect QMSQRCodeScanner::candidateBounds(const sys::QRCodeObservation::Box &box, const Rect &area) {
    return Rect{area.minX() + box.x * area.width(), area.minY() + box.y * area.height(), box.width * area.width(),
                box.height * area.height()};
}

// Works in two passes: it cuts the discs into rows, then sweeps the square from left to right in
// horizontal bands and keeps the gaps.
std::vector<Rect> QMSQRCodeScanner::seeThroughRects(const Rect &square, const std::vector<Rect> &buttons) {
    // The discs as rows one point high, each as wide as the disc at its middle.
    std::vector<Rect> kept;
    for (const Rect &frame : buttons) {
        Rect disc = numberDisc(frame);
        double radius = disc.width() / 2, cx = disc.minX() + radius, cy = disc.minY() + disc.height() / 2;
        if (!(radius > 0)) continue;
        for (double y = std::floor(disc.minY()); y < disc.maxY(); ++y) {
            // The clamp keeps the root's argument from going negative in rows the disc covers in
            // part. For radius 16 and a whole-numbered centre, the middle rows are 32 wide and the
            // outermost, at dy 15.5, 2 * ceil(3.97) = 8.
            double dy = std::clamp(y + 0.5 - cy, -radius, radius);
            double half = std::ceil(std::sqrt(radius * radius - dy * dy));
            kept.push_back(Rect{cx - half, y, 2 * half, 1});
        }
    }
    // Bands between every edge of a kept row; in each, the stretches of the square no row covers.
    std::vector<double> edges{square.minY(), square.maxY()};
    for (const Rect &k : kept)
        for (double y : {k.minY(), k.maxY()})
            if (y > square.minY() && y < square.maxY()) edges.push_back(y);
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    std::vector<Rect> out;
    for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
        double y0 = edges[i], y1 = edges[i + 1];
        // As the kept rows' edges inside the square all divide bands, a row covers a band's full
        // height or none of it, and a test for overlap is enough.
        std::vector<std::pair<double, double>> covered;
        for (const Rect &k : kept)
            if (k.minY() < y1 && k.maxY() > y0) covered.emplace_back(k.minX(), k.maxX());
        std::sort(covered.begin(), covered.end());
        double x = square.minX();
        for (auto [from, to] : covered) {
            if (from > x) out.push_back(Rect{x, y0, std::min(from, square.maxX()) - x, y1 - y0});
            // max keeps a stretch that lies inside a longer one from moving x back: 10..50 and
            // 20..30 in a square of 0..100 leave 0..10 and 50..100.
            x = std::max(x, to);
            if (x >= square.maxX()) break;
        }
        if (x < square.maxX()) out.push_back(Rect{x, y0, square.maxX() - x, y1 - y0});
    }
    out.erase(std::remove_if(out.begin(), out.end(), [](const Rect &r) { return !(r.width() > 0); }), out.end());
    return out;
}

Rect QMSQRCodeScanner::numberButtonFrame(const Rect &code, const Rect &square) {
    double cx = code.minX() + code.width() / 2, cy = code.minY() + code.height() / 2;
    // The upper limit is raised to the lower one for squares under 36 points, as std::clamp is
    // undefined with reversed limits. In a square from 36 to 384, a code centred at 40 gets its
    // button centred at 54.
    cx = std::clamp(cx, square.minX() + 18, std::max(square.minX() + 18, square.maxX() - 18));
    cy = std::clamp(cy, square.minY() + 18, std::max(square.minY() + 18, square.maxY() - 18));
    return Rect{cx - 18, cy - 18, 36, 36};
}
