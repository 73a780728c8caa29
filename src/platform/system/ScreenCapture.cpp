#include "platform/system/ScreenCapture.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/system/DBusThread.h"
#include "platform/system/PortalScreenCapture.h"

namespace sys {

namespace {

// No display to read: every question answers "no access".
class NoScreenCapture : public ScreenCapture {
public:
    bool hasAccess() override { return false; }
    std::vector<ScreenDisplay> displays() override { return {}; }
    std::optional<ScreenFrame> capture(const ScreenRect &) override { return std::nullopt; }
};

// Whole pixels covered by a rectangle clipped to 0..limitW x 0..limitH: x0, y0, x1, y1.
bool pixelBounds(const ScreenRect &rect, int limitW, int limitH, int &x0, int &y0, int &x1, int &y1) {
    if (!(rect.width > 0) || !(rect.height > 0) || !std::isfinite(rect.x) || !std::isfinite(rect.y) ||
        !std::isfinite(rect.width) || !std::isfinite(rect.height))
        return false;
    double left = std::max(0.0, std::floor(rect.x)), top = std::max(0.0, std::floor(rect.y));
    double right = std::min(double(limitW), std::ceil(rect.maxX())), bottom = std::min(double(limitH), std::ceil(rect.maxY()));
    if (right <= left || bottom <= top) return false;
    x0 = int(left), y0 = int(top), x1 = int(right), y1 = int(bottom);
    return true;
}

class X11ScreenCapture : public ScreenCapture {
public:
    explicit X11ScreenCapture(xcb_connection_t *connection) : connection_(connection) {
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    }
    ~X11ScreenCapture() override { xcb_disconnect(connection_); }

    bool hasAccess() override { return screen_ && !xcb_connection_has_error(connection_); }

    std::vector<ScreenDisplay> displays() override {
        std::lock_guard lock(mutex_);
        std::vector<ScreenDisplay> out;
        if (!hasAccess()) return out;
        xcb_randr_get_monitors_reply_t *reply =
            xcb_randr_get_monitors_reply(connection_, xcb_randr_get_monitors(connection_, screen_->root, 1), nullptr);
        if (reply) {
            std::uint32_t index = 0;
            for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem; xcb_randr_monitor_info_next(&it)) {
                const xcb_randr_monitor_info_t *m = it.data;
                ScreenDisplay d{++index, {double(m->x), double(m->y), double(m->width), double(m->height)}};
                // The primary monitor is the main display: it goes first.
                if (m->primary) out.insert(out.begin(), d);
                else out.push_back(d);
            }
            std::free(reply);
        }
        if (out.empty())
            out.push_back({1, {0, 0, double(screen_->width_in_pixels), double(screen_->height_in_pixels)}});
        return out;
    }

    std::optional<ScreenFrame> capture(const ScreenRect &rect) override {
        std::lock_guard lock(mutex_);
        if (!hasAccess()) return std::nullopt;
        int x0, y0, x1, y1;
        if (!pixelBounds(rect, screen_->width_in_pixels, screen_->height_in_pixels, x0, y0, x1, y1)) return std::nullopt;
        const int width = x1 - x0, height = y1 - y0;
        xcb_get_image_cookie_t cookie = xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, std::int16_t(x0),
                                                      std::int16_t(y0), std::uint16_t(width), std::uint16_t(height), ~0u);
        xcb_get_image_reply_t *reply = xcb_get_image_reply(connection_, cookie, nullptr);
        if (!reply) return std::nullopt;
        std::optional<ScreenFrame> frame;
        const std::uint8_t *data = xcb_get_image_data(reply);
        const std::size_t length = std::size_t(xcb_get_image_data_length(reply));
        // True-colour roots of depth 24 or 32 carry 32-bit pixels, blue in the low byte.
        const xcb_visualtype_t *visual = visualOf(reply->visual);
        const bool bgrx = (reply->depth == 24 || reply->depth == 32) && visual && visual->red_mask == 0xff0000 &&
                          visual->green_mask == 0x00ff00 && visual->blue_mask == 0x0000ff &&
                          xcb_get_setup(connection_)->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
        const std::size_t stride = std::size_t(width) * 4;
        if (bgrx && length >= stride * std::size_t(height)) {
            frame.emplace();
            frame->width = width;
            frame->height = height;
            frame->rgba.resize(stride * std::size_t(height));
            for (std::size_t i = 0; i < std::size_t(width) * height; ++i) {
                frame->rgba[i * 4] = data[i * 4 + 2];
                frame->rgba[i * 4 + 1] = data[i * 4 + 1];
                frame->rgba[i * 4 + 2] = data[i * 4];
                frame->rgba[i * 4 + 3] = 255;
            }
        }
        std::free(reply);
        return frame;
    }

private:
    const xcb_visualtype_t *visualOf(xcb_visualid_t id) const {
        for (auto depths = xcb_screen_allowed_depths_iterator(screen_); depths.rem; xcb_depth_next(&depths))
            for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem; xcb_visualtype_next(&visuals))
                if (visuals.data->visual_id == id) return visuals.data;
        return nullptr;
    }

    std::mutex mutex_;
    xcb_connection_t *connection_;
    xcb_screen_t *screen_ = nullptr;
};

std::mutex gSharedMutex;
std::shared_ptr<ScreenCapture> gShared;

}  // namespace

std::shared_ptr<ScreenCapture> MakeX11ScreenCapture(const std::string &displayName) {
    xcb_connection_t *connection = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), nullptr);
    if (!connection || xcb_connection_has_error(connection)) {
        if (connection) xcb_disconnect(connection);
        return nullptr;
    }
    return std::make_shared<X11ScreenCapture>(connection);
}

std::shared_ptr<ScreenCapture> ScreenCapture::shared() {
    std::lock_guard lock(gSharedMutex);
    if (!gShared) {
        const char *display = std::getenv("DISPLAY");
        const char *wayland = std::getenv("WAYLAND_DISPLAY");
        const char *session = std::getenv("XDG_SESSION_TYPE");
        bool isWayland = (wayland && *wayland) || (session && std::strcmp(session, "wayland") == 0);
        // Under Wayland an X11 root window shows only the compositor's X clients, not the screen:
        // the portal takes the pictures, XWayland's monitors say where the displays lie.
        if (display && *display && !isWayland) gShared = MakeX11ScreenCapture(display);
        else if (isWayland && !DBusThread::sessionBusAddress().empty())
            gShared = std::make_shared<PortalScreenCapture>(std::string(), display && *display ? MakeX11ScreenCapture(display) : nullptr);
        if (!gShared) gShared = std::make_shared<NoScreenCapture>();
    }
    return gShared;
}

void ScreenCapture::setShared(std::shared_ptr<ScreenCapture> capture) {
    std::lock_guard lock(gSharedMutex);
    gShared = std::move(capture);
}

std::optional<ScreenFrame> ScreenFrameCrop(const ScreenFrame &frame, const ScreenRect &rect) {
    int x0, y0, x1, y1;
    if (frame.rgba.size() < std::size_t(frame.width) * frame.height * 4) return std::nullopt;
    if (!pixelBounds(rect, frame.width, frame.height, x0, y0, x1, y1)) return std::nullopt;
    ScreenFrame out;
    out.width = x1 - x0;
    out.height = y1 - y0;
    out.rgba.resize(std::size_t(out.width) * out.height * 4);
    for (int y = 0; y < out.height; ++y)
        std::memcpy(&out.rgba[std::size_t(y) * out.width * 4], &frame.rgba[(std::size_t(y + y0) * frame.width + x0) * 4],
                    std::size_t(out.width) * 4);
    return out;
}

bool InjectedScreenCapture::hasAccess() {
    std::lock_guard lock(mutex_);
    return access_;
}

std::vector<ScreenDisplay> InjectedScreenCapture::displays() {
    std::lock_guard lock(mutex_);
    return access_ ? displays_ : std::vector<ScreenDisplay>{};
}

std::optional<ScreenFrame> InjectedScreenCapture::capture(const ScreenRect &rect) {
    std::lock_guard lock(mutex_);
    ++captures_;
    last_ = rect;
    if (!access_ || !screen_) return std::nullopt;
    return ScreenFrameCrop(*screen_, rect);
}

void InjectedScreenCapture::setAccess(bool access) {
    std::lock_guard lock(mutex_);
    access_ = access;
}

void InjectedScreenCapture::setRefused(bool refused) {
    std::lock_guard lock(mutex_);
    refused_ = refused;
    if (refused) access_ = false;
}

bool InjectedScreenCapture::accessWasRefused() const {
    std::lock_guard lock(mutex_);
    return refused_;
}

void InjectedScreenCapture::setDisplays(std::vector<ScreenDisplay> displays) {
    std::lock_guard lock(mutex_);
    displays_ = std::move(displays);
}

void InjectedScreenCapture::setScreen(std::optional<ScreenFrame> screen) {
    std::lock_guard lock(mutex_);
    screen_ = std::move(screen);
}

int InjectedScreenCapture::captureCount() const {
    std::lock_guard lock(mutex_);
    return captures_;
}

ScreenRect InjectedScreenCapture::lastRect() const {
    std::lock_guard lock(mutex_);
    return last_;
}

}  // namespace sys
