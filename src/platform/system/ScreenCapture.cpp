/*
 * Turns a rectangle of the screen into pixels, either by asking an X server over xcb or by
 * cropping an image that was put in. Each request goes through pixelBounds, which fixes the whole
 * pixels to read; the X11 reader then hands raw pixels to a callback that converts them to RGBA or
 * grey. One backend is chosen on the first call of shared() and kept for the process unless
 * setShared replaces it. The X11 reader and the injected backend each guard their state with their
 * own mutex.
 */
#include "platform/system/ScreenCapture.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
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
    // Written as a negated comparison so that a NaN size fails too. Infinite values are refused
    // because minus infinity plus infinity gives NaN, which has no defined conversion to int.
    if (!(rect.width > 0) || !(rect.height > 0) || !std::isfinite(rect.x) || !std::isfinite(rect.y) ||
        !std::isfinite(rect.width) || !std::isfinite(rect.height))
        return false;
    // Rounds outwards, so a partly covered pixel counts: x 10.4 and width 5.2 give left 10 and
    // right 16, six pixels. The clipping happens in double, before the conversion to int, so huge
    // coordinates cannot overflow.
    double left = std::max(0.0, std::floor(rect.x)), top = std::max(0.0, std::floor(rect.y));
    double right = std::min(double(limitW), std::ceil(rect.maxX())), bottom = std::min(double(limitH), std::ceil(rect.maxY()));
    // A rectangle wholly outside ends up reversed: x 2000 against a limit of 1920 gives left 2000
    // and right 1920. The outputs are left unset in that case, so callers must test the result
    // first.
    if (right <= left || bottom <= top) return false;
    x0 = int(left), y0 = int(top), x1 = int(right), y1 = int(bottom);
    return true;
}

// Owns the connection and at most one shared-memory segment. Reads of pixels and displays take
// turns on mutex_, since they share both.
class X11ScreenCapture : public ScreenCapture {
public:
    explicit X11ScreenCapture(xcb_connection_t *connection) : connection_(connection) {
        // screen_ points into the setup data that belongs to the connection, so it must not be
        // used after the disconnect.
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    }
    ~X11ScreenCapture() override {
        // Must come before the disconnect, because detaching sends a request over the connection.
        dropSegment();
        xcb_disconnect(connection_);
    }

    // Takes no lock: displays and readPixels call it while they hold mutex_, which is not
    // recursive.
    bool hasAccess() override { return screen_ && !xcb_connection_has_error(connection_); }

    std::vector<ScreenDisplay> displays() override {
        std::lock_guard lock(mutex_);
        std::vector<ScreenDisplay> out;
        if (!hasAccess()) return out;
        // The last request argument, 1, asks for active monitors only. A failed request gives a
        // null reply and leads to the fallback below.
        xcb_randr_get_monitors_reply_t *reply =
            xcb_randr_get_monitors_reply(connection_, xcb_randr_get_monitors(connection_, screen_->root, 1), nullptr);
        if (reply) {
            std::uint32_t index = 0;
            for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem; xcb_randr_monitor_info_next(&it)) {
                const xcb_randr_monitor_info_t *m = it.data;
                // Identifiers follow the server's order, not the order of the result: when the
                // second of two monitors is primary, the list holds 2 and then 1.
                ScreenDisplay d{++index, {double(m->x), double(m->y), double(m->width), double(m->height)}};
                // The primary monitor is the main display: it goes first.
                if (m->primary) out.insert(out.begin(), d);
                else out.push_back(d);
            }
            std::free(reply);
        }
        // Without a monitor list the whole root window counts as a single display, so a caller
        // with access gets at least one entry.
        if (out.empty())
            out.push_back({1, {0, 0, double(screen_->width_in_pixels), double(screen_->height_in_pixels)}});
        return out;
    }

    std::optional<ScreenFrame> capture(const ScreenRect &rect) override {
        std::optional<ScreenFrame> frame;
        // The result of readPixels can be ignored: the frame is created inside the callback, so it
        // stays empty when no pixels were delivered.
        readPixels(rect, [&](const std::uint8_t *data, int width, int height) {
            frame.emplace();
            frame->width = width;
            frame->height = height;
            frame->rgba.resize(std::size_t(width) * height * 4);
            for (std::size_t i = 0; i < std::size_t(width) * height; ++i) {
                // Swaps blue and red and replaces the unused fourth byte: 10 20 30 0 becomes 30 20
                // 10 255.
                frame->rgba[i * 4] = data[i * 4 + 2];
                frame->rgba[i * 4 + 1] = data[i * 4 + 1];
                frame->rgba[i * 4 + 2] = data[i * 4];
                frame->rgba[i * 4 + 3] = 255;
            }
        });
        return frame;
    }

    bool captureGrey(const ScreenRect &rect, GreyFrame &out) override {
        // Converts straight from the raw pixels and so skips the RGBA copy that the base class
        // version makes. When the read fails, out keeps its earlier contents.
        return readPixels(rect, [&](const std::uint8_t *data, int width, int height) {
            out.width = width;
            out.height = height;
            out.grey.resize(std::size_t(width) * height);
            std::uint8_t *grey = out.grey.data();
            // The weights add up to 1000, so white stays 255 and the sum always fits a byte; pure
            // red gives 255 * 299 / 1000 = 76. Blue comes first here, hence data[2] for red.
            for (std::size_t i = 0, n = std::size_t(width) * height; i < n; ++i, data += 4)
                grey[i] = std::uint8_t((data[2] * 299u + data[1] * 587u + data[0] * 114u) / 1000u);
        });
    }

private:
    // Reads the root's pixels under the rectangle and hands them to use as packed 32-bit pixels,
    // blue in the low byte (true-colour roots of depth 24 or 32); false when there are none.
    // Through a shared-memory segment kept from call to call when the server offers one (no
    // copy through the socket), else through the connection.
    template <typename Use>
    bool readPixels(const ScreenRect &rect, Use &&use) {
        // Held until use has returned, since another read could overwrite or replace the segment
        // meanwhile. The callback must therefore not call displays or a capture on this object.
        std::lock_guard lock(mutex_);
        if (!hasAccess()) return false;
        int x0, y0, x1, y1;
        if (!pixelBounds(rect, screen_->width_in_pixels, screen_->height_in_pixels, x0, y0, x1, y1)) return false;
        const int width = x1 - x0, height = y1 - y0;
        // Four bytes a pixel without padding: 1920 x 1080 needs 7680 * 1080 = 8294400 bytes. The
        // sizes are computed in size_t to keep the product out of int.
        const std::size_t stride = std::size_t(width) * 4, needed = stride * std::size_t(height);
        if (sharedSegment(needed)) {
            xcb_generic_error_t *error = nullptr;
            // The server writes the pixels into the segment from offset 0; the reply carries only
            // the format and the size. Waiting for it is what tells that the segment is filled.
            xcb_shm_get_image_reply_t *reply = xcb_shm_get_image_reply(
                connection_,
                xcb_shm_get_image(connection_, screen_->root, std::int16_t(x0), std::int16_t(y0), std::uint16_t(width),
                                  std::uint16_t(height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0),
                &error);
            std::free(error);
            if (reply) {
                // The size test also refuses formats that pack a pixel into fewer than four bytes,
                // which the callbacks would read past.
                const bool ok = isBGRX(reply->depth, reply->visual) && reply->size >= needed;
                std::free(reply);
                if (!ok) return false;
                use(static_cast<const std::uint8_t *>(segmentAddress_), width, height);
                return true;
            }
            // The server would not fill the segment: the connection from now on.
            dropSegment();
            shmUnusable_ = true;
        }
        // Reached when there is no usable segment, also right after a failed segment read, so that
        // the same call can still deliver a picture.
        xcb_get_image_cookie_t cookie = xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, std::int16_t(x0),
                                                      std::int16_t(y0), std::uint16_t(width), std::uint16_t(height), ~0u);
        xcb_get_image_reply_t *reply = xcb_get_image_reply(connection_, cookie, nullptr);
        if (!reply) return false;
        const bool ok = isBGRX(reply->depth, reply->visual) && std::size_t(xcb_get_image_data_length(reply)) >= needed;
        // The pixels lie inside the reply here, so it may be freed only after use has run; on the
        // segment path the reply can go first.
        if (ok) use(xcb_get_image_data(reply), width, height);
        std::free(reply);
        return ok;
    }

    // The masks describe the pixel as a number and the byte order how it lies in memory: with the
    // low byte first, 0x112233 is stored as 33 22 11 00, blue first. An unknown visual counts as
    // unsuitable.
    bool isBGRX(std::uint8_t depth, xcb_visualid_t visualID) const {
        const xcb_visualtype_t *visual = visualOf(visualID);
        return (depth == 24 || depth == 32) && visual && visual->red_mask == 0xff0000 && visual->green_mask == 0x00ff00 &&
               visual->blue_mask == 0x0000ff && xcb_get_setup(connection_)->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    }

    // A segment of at least size bytes attached to the server (grown when too small); false when
    // the server has no shared memory for this client (a remote display).
    bool sharedSegment(std::size_t size) {
        if (shmUnusable_) return false;
        // The segment grows but never shrinks: after a full 1920 x 1080 read, a 100 x 100 one
        // needs 40000 bytes and reuses the 8294400 there.
        if (segmentAddress_ && segmentSize_ >= size) return true;
        dropSegment();
        // The extension is queried once per connection. Any failure from here on sets
        // shmUnusable_, and later reads go through the connection without trying again.
        if (!shmChecked_) {
            shmChecked_ = true;
            xcb_shm_query_version_reply_t *version =
                xcb_shm_query_version_reply(connection_, xcb_shm_query_version(connection_), nullptr);
            if (!version) {
                shmUnusable_ = true;
                return false;
            }
            std::free(version);
        }
        const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id < 0) {
            shmUnusable_ = true;
            return false;
        }
        void *address = shmat(id, nullptr, 0);
        // shmat reports failure with -1, not null. The id has to be removed here, as a System V
        // segment otherwise outlives the process.
        if (address == reinterpret_cast<void *>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            shmUnusable_ = true;
            return false;
        }
        const xcb_shm_seg_t segment = xcb_generate_id(connection_);
        // Waits for the server's answer, so the attach is settled before the id is marked for
        // removal.
        xcb_generic_error_t *error = xcb_request_check(connection_, xcb_shm_attach_checked(connection_, segment, std::uint32_t(id), 0));
        // Attached (or refused): the segment goes once both sides let it go.
        shmctl(id, IPC_RMID, nullptr);
        if (error) {
            std::free(error);
            shmdt(address);
            shmUnusable_ = true;
            return false;
        }
        // Set only after both sides are attached, so a non-null segmentAddress_ means a segment
        // that the server can fill.
        segment_ = segment;
        segmentAddress_ = address;
        segmentSize_ = size;
        return true;
    }

    void dropSegment() {
        if (!segmentAddress_) return;
        xcb_shm_detach(connection_, segment_);
        // Sends the detach now instead of leaving it in the output buffer until the next request;
        // the memory is released only when the server has let go as well.
        xcb_flush(connection_);
        shmdt(segmentAddress_);
        segmentAddress_ = nullptr;
        segmentSize_ = 0;
    }

    // Walks the visuals of each depth the screen allows. The result points into the connection's
    // setup data and must not be freed.
    const xcb_visualtype_t *visualOf(xcb_visualid_t id) const {
        for (auto depths = xcb_screen_allowed_depths_iterator(screen_); depths.rem; xcb_depth_next(&depths))
            for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem; xcb_visualtype_next(&visuals))
                if (visuals.data->visual_id == id) return visuals.data;
        return nullptr;
    }

    std::mutex mutex_;
    xcb_connection_t *connection_;
    xcb_screen_t *screen_ = nullptr;
    // Both only ever go from false to true: the first says that the extension was queried, the
    // second that segments are given up for this connection.
    bool shmChecked_ = false, shmUnusable_ = false;
    xcb_shm_seg_t segment_ = 0;
    void *segmentAddress_ = nullptr;
    std::size_t segmentSize_ = 0;
};

// Guards gShared, also while the backend is being built, so that two first callers get the same
// one.
std::mutex gSharedMutex;
std::shared_ptr<ScreenCapture> gShared;

}  // namespace

std::shared_ptr<ScreenCapture> MakeX11ScreenCapture(const std::string &displayName) {
    // An empty name becomes null, which makes xcb read DISPLAY itself.
    xcb_connection_t *connection = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), nullptr);
    // xcb_connect hands back an object even when it fails, so the error state has to be asked for,
    // and the failed connection still has to be released.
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
        // Either variable is enough, so a session with both DISPLAY and WAYLAND_DISPLAY set goes
        // to the portal and not to the root window.
        bool isWayland = (wayland && *wayland) || (session && std::strcmp(session, "wayland") == 0);
        // Under Wayland an X11 root window shows only the compositor's X clients, not the screen:
        // the portal takes the pictures, XWayland's monitors say where the displays lie.
        if (display && *display && !isWayland) gShared = MakeX11ScreenCapture(display);
        else if (isWayland && !DBusThread::sessionBusAddress().empty())
            gShared = std::make_shared<PortalScreenCapture>(std::string(), display && *display ? MakeX11ScreenCapture(display) : nullptr);
        // The lack of access is remembered too: later changes of the environment have no effect
        // until setShared is called.
        if (!gShared) gShared = std::make_shared<NoScreenCapture>();
    }
    return gShared;
}

void ScreenCapture::setShared(std::shared_ptr<ScreenCapture> capture) {
    std::lock_guard lock(gSharedMutex);
    // Setting null makes the next shared() choose a backend from the environment again. Callers
    // that hold the old pointer keep using the old backend.
    gShared = std::move(capture);
}

bool ScreenFrameToGrey(const ScreenFrame &frame, GreyFrame &out) {
    // Checked before out is touched, so a refused frame leaves it unchanged; a buffer longer than
    // needed is accepted.
    if (frame.width < 1 || frame.height < 1 || frame.rgba.size() < std::size_t(frame.width) * frame.height * 4) return false;
    out.width = frame.width;
    out.height = frame.height;
    out.grey.resize(std::size_t(frame.width) * frame.height);
    const std::uint8_t *p = frame.rgba.data();
    for (std::size_t i = 0; i < out.grey.size(); ++i, p += 4)
        out.grey[i] = std::uint8_t((p[0] * 299u + p[1] * 587u + p[2] * 114u) / 1000u);
    return true;
}

bool ScreenCapture::captureGrey(const ScreenRect &rect, GreyFrame &out) {
    // The way for backends without their own conversion. It goes through the virtual capture, so a
    // grey request to the injected backend is counted there as well.
    std::optional<ScreenFrame> frame = capture(rect);
    return frame && ScreenFrameToGrey(*frame, out);
}

std::optional<ScreenFrame> ScreenFrameCrop(const ScreenFrame &frame, const ScreenRect &rect) {
    int x0, y0, x1, y1;
    // Makes sure the buffer really holds the stated size, since the row copies below read from it
    // without further checks.
    if (frame.rgba.size() < std::size_t(frame.width) * frame.height * 4) return std::nullopt;
    if (!pixelBounds(rect, frame.width, frame.height, x0, y0, x1, y1)) return std::nullopt;
    ScreenFrame out;
    out.width = x1 - x0;
    out.height = y1 - y0;
    out.rgba.resize(std::size_t(out.width) * out.height * 4);
    // Copies row by row, as the source rows are longer than the cropped ones. For a 100 x 50 frame
    // and a 20 x 20 rectangle at (90, 40), the crop is 10 x 10 and its first row starts at byte
    // (40 * 100 + 90) * 4 = 16360.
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
    // Recorded before the access test, so tests also see requests that fail; the rectangle is kept
    // as asked for, not clipped.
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
    // Works one way: setRefused(false) clears the mark but does not bring access back, which takes
    // setAccess(true).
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
