/*
 * Shows the picture of a running drag in a window of its own, cut to the picture's opaque pixels.
 * update() drives everything: the first call for an active drag creates, shapes, maps and paints
 * the window, and later calls only move it until hide() destroys it. id_ tells the two cases
 * apart, 0 meaning that no window exists. Size and picture are taken at creation, so a different
 * one shows only after a hide().
 */
#include "platform/appkit/display/X11Drag.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/appkit/CairoGraphicsContext.h"
#include "platform/appkit/DraggingSession.h"

#include <xcb/xfixes.h>

namespace appkit::display {

void X11DragImage::update(const DraggingSession &session) {
    auto image = session.image();
    if (!session.isActive() || !image) {
        hide();
        return;
    }
    Rect f = session.draggedImageFrame();
    // X refuses a window with a zero side, hence the lower bound; the upper one also keeps the
    // sides within 16 bits.
    const int width = std::clamp(int(std::lround(f.width())), 1, 2000), height = std::clamp(int(std::lround(f.height())), 1, 2000);
    // The session's frame counts y upwards and X counts it downwards, so the top edge is measured
    // from the screen's height: with 1080 pixels and maxY 300, y is 780.
    const int x = int(std::lround(f.minX())), y = int(std::lround(screen_.height_in_pixels - f.maxY()));
    if (!id_) {
        id_ = xcb_generate_id(connection_);
        // Override-redirect: no decoration, no focus. The pointer's events stay with the window
        // the drag started in (its implicit grab), wherever the image is.
        std::uint32_t values[] = {screen_.white_pixel, 1};
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, id_, screen_.root, std::int16_t(x), std::int16_t(y),
                          std::uint16_t(width), std::uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_.root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        CairoGraphicsContext ctx(width, height);
        ctx.drawImage(*image, {0, 0, double(width), double(height)});
        // Shaped before it is mapped, so the full rectangle never appears first.
        shapeToImage(ctx);
        xcb_map_window(connection_, id_);
        surface_ = surfaceFor_(id_, width, height);
        cairo_t *cr = cairo_create(surface_);
        cairo_set_source_surface(cr, static_cast<cairo_surface_t *>(ctx.surface()), 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_flush(surface_);
    } else if (x != x_ || y != y_) {
        // The values travel as 32-bit words; going through int32 keeps the sign of a position left
        // of or above the screen.
        std::uint32_t where[] = {std::uint32_t(std::int32_t(x)), std::uint32_t(std::int32_t(y))};
        xcb_configure_window(connection_, id_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, where);
    }
    x_ = x;
    y_ = y;
    xcb_flush(connection_);
}

void X11DragImage::shapeToImage(CairoGraphicsContext &ctx) {
    // Without a compositor the window hides what lies under it: it keeps only the image's
    // (mostly) opaque pixels, as runs of each line, so the rows under a dragged row show.
    auto *surface = static_cast<cairo_surface_t *>(ctx.surface());
    // Cairo may hold back drawing, so it must be flushed before the pixels are read directly.
    cairo_surface_flush(surface);
    const unsigned char *data = cairo_image_surface_get_data(surface);
    if (!data || cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32) return;
    const int width = cairo_image_surface_get_width(surface), height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    std::vector<xcb_rectangle_t> runs;
    for (int y = 0; y < height; ++y) {
        const auto *line = reinterpret_cast<const std::uint32_t *>(data + std::ptrdiff_t(y) * stride);
        for (int x = 0; x < width;) {
            if ((line[x] >> 24) < kOpaqueAlpha) {
                ++x;
                continue;
            }
            int end = x;
            while (end < width && (line[end] >> 24) >= kOpaqueAlpha) ++end;
            // Alphas 0, 255, 255, 10 in row y give the single run {1, y, 2, 1}.
            runs.push_back({std::int16_t(x), std::int16_t(y), std::uint16_t(end - x), 1});
            x = end;
        }
    }
    const xcb_query_extension_reply_t *xfixes = xcb_get_extension_data(connection_, &xcb_xfixes_id);
    // Without the extension the window stays a plain rectangle.
    if (!xfixes || !xfixes->present) return;
    xcb_xfixes_region_t region = xcb_generate_id(connection_);
    xcb_xfixes_create_region(connection_, region, std::uint32_t(runs.size()), runs.data());
    constexpr xcb_shape_kind_t kBounding = 0;  // the window's outline (SHAPE's bounding kind)
    xcb_xfixes_set_window_shape_region(connection_, id_, kBounding, 0, 0, region);
    xcb_xfixes_destroy_region(connection_, region);
}

void X11DragImage::hide() {
    // The surface draws on the window, so it goes first. Both fields are reset, which lets the
    // destructor call this again after an earlier hide.
    if (surface_) cairo_surface_destroy(surface_);
    surface_ = nullptr;
    if (id_) {
        xcb_destroy_window(connection_, id_);
        xcb_flush(connection_);
    }
    id_ = 0;
}

}  // namespace appkit::display
