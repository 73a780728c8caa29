/*
 * Does rectangle arithmetic and converts points, sizes and rects to and from text. Intersection,
 * union and rounding work on the min and max edges and derive the size from them at the end.
 * Parsing reduces the text to its layout and compares that with the expected one before a value is
 * built.
 */
#include "platform/appkit/Geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace appkit {

// Edges may coincide, unlike in the half-open test for a point, so a rect contains itself.
bool Rect::contains(const Rect &r) const {
    return r.minX() >= minX() && r.maxX() <= maxX() && r.minY() >= minY() && r.maxY() <= maxY();
}

bool Rect::intersects(const Rect &r) const { return !intersection(r).isEmpty(); }

Rect Rect::intersection(const Rect &r) const {
    double x0 = std::max(minX(), r.minX()), x1 = std::min(maxX(), r.maxX());
    double y0 = std::max(minY(), r.minY()), y1 = std::min(maxY(), r.maxY());
    // Rects that only touch do not intersect: 0 to 10 against 10 to 15 gives x0 = x1 = 10.
    if (x1 <= x0 || y1 <= y0) return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

Rect Rect::unionWith(const Rect &r) const {
    if (isEmpty()) return r;
    if (r.isEmpty()) return *this;
    double x0 = std::min(minX(), r.minX()), x1 = std::max(maxX(), r.maxX());
    double y0 = std::min(minY(), r.minY()), y1 = std::max(maxY(), r.maxY());
    return {x0, y0, x1 - x0, y1 - y0};
}

Rect Rect::integral() const {
    if (isEmpty()) return {};
    double x0 = std::floor(minX()), y0 = std::floor(minY());
    // The size comes from the rounded edges, not the rounded width: x 0.5 with width 10 ends at
    // 10.5, so the result must span 0 to 11.
    return {x0, y0, std::ceil(maxX()) - x0, std::ceil(maxY()) - y0};
}

Rect insetRect(const Rect &r, const EdgeInsets &in, bool flipped) {
    // When flipped, origin.y is the top edge. With height 50, top 10 and bottom 4, y moves by 4
    // unflipped or 10 flipped; the height becomes 36 either way.
    double bottomInset = flipped ? in.top : in.bottom;
    return {r.origin.x + in.left, r.origin.y + bottomInset, r.size.width - in.left - in.right,
            r.size.height - in.top - in.bottom};
}

namespace {
std::string num(double v) {
    if (v == 0) v = 0;  // no "-0"
    char buf[64];
    // Fifteen digits hide binary noise (0.1 + 0.2 prints as 0.3), so parsing the text may not
    // restore the last bits.
    std::snprintf(buf, sizeof buf, "%.15g", v);
    return buf;
}

// Collects the numbers of a brace form, checking that braces balance and that the text holds
// only braces, commas, spaces and numbers.
std::optional<std::vector<double>> numbers(const std::string &text, const std::string &shape) {
    std::vector<double> out;
    std::string skeleton;
    const char *p = text.c_str();
    while (*p) {
        char c = *p;
        if (c == '{' || c == '}' || c == ',') {
            skeleton += c;
            ++p;
        } else if (c == ' ' || c == '\t' || c == '\n') {
            ++p;
        } else {
            char *end = nullptr;
            double v = std::strtod(p, &end);
            // strtod also accepts "inf" and "nan", and overflows to infinity; isfinite turns these
            // away.
            if (end == p || !std::isfinite(v)) return std::nullopt;
            out.push_back(v);
            skeleton += 'n';
            p = end;
        }
    }
    // "{1, 2}" leaves "{n,n}". A match also fixes how many numbers out holds, so the callers index
    // it without checking.
    if (skeleton != shape) return std::nullopt;
    return out;
}
}  // namespace

std::string toString(Point p) { return "{" + num(p.x) + ", " + num(p.y) + "}"; }
std::string toString(Size s) { return "{" + num(s.width) + ", " + num(s.height) + "}"; }
std::string toString(const Rect &r) { return "{" + toString(r.origin) + ", " + toString(r.size) + "}"; }

std::optional<Point> pointFromString(const std::string &text) {
    auto n = numbers(text, "{n,n}");
    if (!n) return std::nullopt;
    return Point{(*n)[0], (*n)[1]};
}

std::optional<Size> sizeFromString(const std::string &text) {
    auto n = numbers(text, "{n,n}");
    if (!n) return std::nullopt;
    return Size{(*n)[0], (*n)[1]};
}

std::optional<Rect> rectFromString(const std::string &text) {
    auto n = numbers(text, "{{n,n},{n,n}}");
    if (!n) return std::nullopt;
    return Rect{(*n)[0], (*n)[1], (*n)[2], (*n)[3]};
}

}  // namespace appkit
