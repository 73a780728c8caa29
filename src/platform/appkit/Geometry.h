#pragma once
// Points, sizes and rectangles in points. The origin is bottom-left unless a view is flipped.

#include <optional>
#include <string>

namespace appkit {

struct Point {
    double x = 0, y = 0;
    bool operator==(const Point &) const = default;
};

struct Size {
    double width = 0, height = 0;
    bool operator==(const Size &) const = default;
};

struct Rect {
    Point origin;
    Size size;

    Rect() = default;
    Rect(Point o, Size s) : origin(o), size(s) {}
    Rect(double x, double y, double w, double h) : origin{x, y}, size{w, h} {}

    double minX() const { return origin.x; }
    double minY() const { return origin.y; }
    double maxX() const { return origin.x + size.width; }
    double maxY() const { return origin.y + size.height; }
    double midX() const { return origin.x + size.width / 2; }
    double midY() const { return origin.y + size.height / 2; }
    double width() const { return size.width; }
    double height() const { return size.height; }
    // True when width or height is zero or negative.
    bool isEmpty() const { return size.width <= 0 || size.height <= 0; }
    // Half-open containment, as for hit testing: min edges inside, max edges outside.
    bool contains(Point p) const { return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY(); }
    bool contains(const Rect &r) const;
    bool intersects(const Rect &r) const;
    // The common part; an empty rect at the origin when they do not intersect.
    Rect intersection(const Rect &r) const;
    // The smallest rect containing both (an empty operand is ignored).
    Rect unionWith(const Rect &r) const;
    // Shrinks by dx on the left and right and dy at the top and bottom (negative grows).
    Rect insetBy(double dx, double dy) const { return {origin.x + dx, origin.y + dy, size.width - 2 * dx, size.height - 2 * dy}; }
    Rect offsetBy(double dx, double dy) const { return {origin.x + dx, origin.y + dy, size.width, size.height}; }
    // Rounds the edges outwards to whole points.
    Rect integral() const;
    bool operator==(const Rect &) const = default;
};

// A side of a rectangle (popover and pop-up edges).
enum class RectEdge { MinX, MinY, MaxX, MaxY };

struct EdgeInsets {
    double top = 0, left = 0, bottom = 0, right = 0;
    bool operator==(const EdgeInsets &) const = default;
};

// Applies insets to a rect whose origin is bottom-left (top shrinks from maxY).
Rect insetRect(const Rect &r, const EdgeInsets &insets, bool flipped = false);

// "{x, y}", "{w, h}" and "{{x, y}, {w, h}}", numbers in shortest form ("{{0, 0}, {10.5, 20}}").
std::string toString(Point p);
std::string toString(Size s);
std::string toString(const Rect &r);
// Parses the forms above; nullopt when the text is not one of them.
std::optional<Point> pointFromString(const std::string &text);
std::optional<Size> sizeFromString(const std::string &text);
std::optional<Rect> rectFromString(const std::string &text);

}  // namespace appkit
