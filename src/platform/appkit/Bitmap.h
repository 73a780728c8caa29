#pragma once
// A bitmap image in memory: RGBA, 8 bits per sample, alpha not premultiplied, rows from the top.
// Made from what a CairoGraphicsContext painted or from PNG data; scaled, read as grey, and
// written as PNG or TIFF to memory.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/appkit/Image.h"

namespace appkit {

class CairoGraphicsContext;

// How pixels are sampled when a bitmap is drawn at another size.
enum class ImageInterpolation { None, Low, High };

class Bitmap {
public:
    // The largest side a bitmap may have.
    static constexpr int kMaxSide = 16384;

    // A transparent bitmap; nothing for a side below 1 or above kMaxSide.
    static std::optional<Bitmap> create(int width, int height);
    // The pixels the context has painted so far.
    static Bitmap fromContext(const CairoGraphicsContext &context);
    // The decoded PNG; nothing for data that is not a readable PNG.
    static std::optional<Bitmap> fromPNG(const std::vector<std::uint8_t> &data);

    int width() const { return width_; }
    int height() const { return height_; }
    int bytesPerRow() const { return width_ * 4; }
    const std::vector<std::uint8_t> &rgba() const { return rgba_; }
    // The pixel at (x, y) from the top-left as 0xAARRGGBB; 0 outside.
    std::uint32_t pixel(int x, int y) const;

    // The bitmap drawn scaled to fill width x height; nothing for a size create() refuses.
    std::optional<Bitmap> scaled(int width, int height, ImageInterpolation interpolation) const;
    // One byte of luminance per pixel, laid over white (0 black, 255 white).
    std::vector<std::uint8_t> grey8() const;
    // PNG (RGBA) and TIFF (RGBA, LZW, associated alpha not used) files in memory; nothing when
    // the encoder fails.
    std::optional<std::vector<std::uint8_t>> pngData() const;
    std::optional<std::vector<std::uint8_t>> tiffData() const;
    // An image of the bitmap's PNG, for drawing through GraphicsContext::drawImage.
    std::shared_ptr<Image> image() const;

    // Paints the bitmap into rect (device pixels from the top-left of the context) of the context.
    void drawInto(CairoGraphicsContext &context, double x, double y, double width, double height,
                  ImageInterpolation interpolation, double alpha = 1) const;

private:
    Bitmap(int width, int height) : width_(width), height_(height), rgba_(std::size_t(width) * height * 4, 0) {}

    int width_ = 0, height_ = 0;
    std::vector<std::uint8_t> rgba_;
};

}  // namespace appkit
