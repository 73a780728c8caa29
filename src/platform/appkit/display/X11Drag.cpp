#include "platform/appkit/display/X11Drag.h"

#include <algorithm>
#include <cmath>

#include "platform/appkit/CairoGraphicsContext.h"
#include "platform/appkit/DraggingSession.h"

namespace appkit::display {

void X11DragImage::update(const DraggingSession &session) {
    auto image = session.image();
    if (!session.isActive() || !image) {
        hide();
        return;
    }
    Rect f = session.draggedImageFrame();
    const int width = std::clamp(int(std::lround(f.width())), 1, 2000), height = std::clamp(int(std::lround(f.height())), 1, 2000);
    const int x = int(std::lround(f.minX())), y = int(std::lround(screen_.height_in_pixels - f.maxY()));
    if (!id_) {
        id_ = xcb_generate_id(connection_);
        // Override-redirect: no decoration, no focus. The pointer's events stay with the window
        // the drag started in (its implicit grab), wherever the image is.
        std::uint32_t values[] = {screen_.white_pixel, 1};
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, id_, screen_.root, std::int16_t(x), std::int16_t(y),
                          std::uint16_t(width), std::uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_.root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(connection_, id_);
        surface_ = surfaceFor_(id_, width, height);
        CairoGraphicsContext ctx(width, height);
        ctx.drawImage(*image, {0, 0, double(width), double(height)});
        cairo_t *cr = cairo_create(surface_);
        cairo_set_source_surface(cr, static_cast<cairo_surface_t *>(ctx.surface()), 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_flush(surface_);
    } else if (x != x_ || y != y_) {
        std::uint32_t where[] = {std::uint32_t(std::int32_t(x)), std::uint32_t(std::int32_t(y))};
        xcb_configure_window(connection_, id_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, where);
    }
    x_ = x;
    y_ = y;
    xcb_flush(connection_);
}

void X11DragImage::hide() {
    if (surface_) cairo_surface_destroy(surface_);
    surface_ = nullptr;
    if (id_) {
        xcb_destroy_window(connection_, id_);
        xcb_flush(connection_);
    }
    id_ = 0;
}

}  // namespace appkit::display
