#pragma once
// The image of a drag inside the application on the display: a small override-redirect window
// that follows the pointer while the drag runs and goes when it ends.

#include <cairo.h>
#include <xcb/xcb.h>

#include <functional>

namespace appkit {
class CairoGraphicsContext;
class DraggingSession;
}

namespace appkit::display {

class X11DragImage {
public:
    // surfaceFor makes the cairo surface of a window of ours (the display keeps cairo's device).
    using SurfaceFactory = std::function<cairo_surface_t *(xcb_window_t, int, int)>;
    X11DragImage(xcb_connection_t *connection, const xcb_screen_t &screen, SurfaceFactory surfaceFor)
        : connection_(connection), screen_(screen), surfaceFor_(std::move(surfaceFor)) {}
    ~X11DragImage() { hide(); }
    X11DragImage(const X11DragImage &) = delete;
    X11DragImage &operator=(const X11DragImage &) = delete;

    // Shows, moves or hides the image as session now stands.
    void update(const DraggingSession &session);
    void hide();
    xcb_window_t window() const { return id_; }

private:
    // Pixels at least this opaque belong to the image's window.
    static constexpr unsigned kOpaqueAlpha = 40;
    void shapeToImage(CairoGraphicsContext &ctx);

    xcb_connection_t *connection_;
    const xcb_screen_t &screen_;
    SurfaceFactory surfaceFor_;
    xcb_window_t id_ = 0;
    cairo_surface_t *surface_ = nullptr;
    int x_ = 0, y_ = 0;  // where the image window is
};

}  // namespace appkit::display
