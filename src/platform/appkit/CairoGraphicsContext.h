#pragma once
// A graphics context that paints into an ARGB image with Cairo (text with Pango on the pinned
// fonts), for window snapshots. One unit of user space is one pixel at the start.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/appkit/GraphicsContext.h"

namespace appkit {

class CairoGraphicsContext : public GraphicsContext {
public:
    // An image of width x height pixels, transparent.
    CairoGraphicsContext(int width, int height);
    ~CairoGraphicsContext() override;
    CairoGraphicsContext(const CairoGraphicsContext &) = delete;
    CairoGraphicsContext &operator=(const CairoGraphicsContext &) = delete;

    int width() const;
    int height() const;
    // The pixel at (x, y) from the top-left as 0xAARRGGBB, not premultiplied; 0 outside.
    uint32_t pixel(int x, int y) const;
    // Writes the image as PNG; false (and error) when it cannot be written.
    bool writePNG(const std::string &path, std::string *error = nullptr) const;
    // The Cairo surface (cairo_surface_t*), for the toolkit's own drawing of images into images.
    void *surface() const;

    void fillPath(const BezierPath &path) override;
    void strokePath(const BezierPath &path) override;
    void drawText(const std::string &text, const Rect &rect, const TextStyle &style) override;
    void drawTextLayout(TextLayout &layout, Point origin, double top, double bottom) override;
    void drawImage(const Image &image, const Rect &rect, const std::optional<Color> &tint = std::nullopt) override;
    void beginTransparencyLayer() override;
    void endTransparencyLayer() override;
    void fillPathWithLinearGradient(const BezierPath &path, Point start, Point end,
                                    const std::vector<GradientStop> &stops) override;
    void drawBitmap(const Bitmap &bitmap, const Rect &rect) override;

protected:
    void didSave() override;
    void didRestore() override;
    void didTransform(double sx, double sy, double dx, double dy) override;
    void didClip(const std::vector<Rect> &rects) override;
    void didClipToPath(const BezierPath &path, FillRule rule, bool stroked) override;

private:
    // Composites the groups opened by stroked clips at the current save depth through their masks.
    void finishStrokedClips();

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace appkit
