/*
 * Finds which rectangles of a newly drawn frame differ from the one last sent, by comparing it
 * with a packed copy of that frame. changes() only reads the copy; keep() replaces it, keepArea()
 * patches part of it and forget() drops it. The caller must therefore record what it sent, or the
 * next comparison is made against stale pixels.
 */
#include "platform/appkit/display/X11FrameChanges.h"

#include <algorithm>
#include <cstring>

namespace appkit::display {

std::vector<PixelArea> SentFrame::changes(const unsigned char *frame, int stride, int width, int height, int bandHeight) const {
    if (width <= 0 || height <= 0) return {};
    if (pixels_.empty() || width_ != width || height_ != height) return {{0, 0, width, height}};
    // A band of zero rows would never advance the loop.
    bandHeight = std::max(1, bandHeight);
    std::vector<PixelArea> areas;
    for (int top = 0; top < height; top += bandHeight) {
        const int bottom = std::min(height, top + bandHeight);
        // An empty span: to stays below from unless some row differs.
        int from = width, to = -1;
        for (int y = top; y < bottom; ++y) {
            const auto *now = reinterpret_cast<const std::uint32_t *>(frame + std::size_t(y) * std::size_t(stride));
            const std::uint32_t *before = pixels_.data() + std::size_t(y) * std::size_t(width);
            if (std::memcmp(now, before, std::size_t(width) * sizeof(std::uint32_t)) == 0) continue;
            // The row is known to differ, so both scans stop at a differing pixel and need no
            // bounds check.
            int left = 0, right = width - 1;
            while (now[left] == before[left]) ++left;
            while (now[right] == before[right]) --right;
            from = std::min(from, left);
            to = std::max(to, right);
        }
        if (to < from) continue;
        PixelArea band{from, top, to - from + 1, bottom - top};
        if (!areas.empty()) {
            PixelArea &last = areas.back();
            // Bands merge only when no unchanged band lies between them. {0, 0, 10, 16} followed
            // by {8, 16, 12, 16} becomes {0, 0, 20, 32}.
            if (last.y + last.height == top && from <= last.x + last.width && last.x <= to) {
                const int left = std::min(last.x, band.x), right = std::max(last.x + last.width, band.x + band.width);
                last = {left, last.y, right - left, last.height + band.height};
                continue;
            }
        }
        areas.push_back(band);
    }
    return areas;
}

void SentFrame::keep(const unsigned char *frame, int stride, int width, int height) {
    if (width <= 0 || height <= 0) return forget();
    width_ = width;
    height_ = height;
    // Rows are stored without padding, so row y starts at y * width whatever the source's stride
    // is.
    pixels_.resize(std::size_t(width) * std::size_t(height));
    for (int y = 0; y < height; ++y)
        std::memcpy(pixels_.data() + std::size_t(y) * std::size_t(width), frame + std::size_t(y) * std::size_t(stride),
                    std::size_t(width) * sizeof(std::uint32_t));
}

void SentFrame::keepArea(const unsigned char *image, int stride, PixelArea area) {
    if (pixels_.empty() || area.x < 0 || area.y < 0 || area.width <= 0 || area.height <= 0 || area.x + area.width > width_ ||
        area.y + area.height > height_)
        return;
    for (int y = 0; y < area.height; ++y)
        std::memcpy(pixels_.data() + std::size_t(area.y + y) * std::size_t(width_) + std::size_t(area.x),
                    image + std::size_t(y) * std::size_t(stride), std::size_t(area.width) * sizeof(std::uint32_t));
}

void SentFrame::forget() {
    pixels_.clear();
    // clear() alone would keep the memory of a whole frame reserved.
    pixels_.shrink_to_fit();
    width_ = height_ = 0;
}

}  // namespace appkit::display
