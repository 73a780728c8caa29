#pragma once
// What changed between two paints of a window: the window is drawn whole each time, and only
// the pixels that differ from what the server already shows are sent, so a figure ticking once
// a second costs its own few rows and not the whole window.

#include <cstdint>
#include <vector>

namespace appkit::display {

// A rectangle of pixels, top-left origin.
struct PixelArea {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const PixelArea &) const = default;
};

// The last frame sent to a window, kept to compare the next one with.
class SentFrame {
public:
    // The areas of frame (width x height 32-bit pixels, stride bytes from row to row) that
    // differ from the kept one: in bands of bandHeight rows, each band's changed columns, with
    // neighbouring bands merged while their columns overlap. With no kept frame, or one of
    // another size, the whole frame is one area.
    std::vector<PixelArea> changes(const unsigned char *frame, int stride, int width, int height, int bandHeight = 16) const;
    // Keeps frame as the one the server shows now.
    void keep(const unsigned char *frame, int stride, int width, int height);
    // Copies area of image (area.width x area.height pixels, stride bytes a row) into the kept
    // frame at area's place (nothing when no frame is kept or the area lies outside it).
    void keepArea(const unsigned char *image, int stride, PixelArea area);
    // Forgets the kept frame: the next paint sends everything.
    void forget();
    bool empty() const { return pixels_.empty(); }

private:
    std::vector<std::uint32_t> pixels_;
    int width_ = 0, height_ = 0;
};

}  // namespace appkit::display
