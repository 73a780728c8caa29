/*
 * Takes screenshots through the desktop portal and cuts the wanted rectangle out of the picture
 * file it names. A capture first checks access, then borrows the kept bus connection, sends the
 * request and blocks until the bus thread settles it or time runs out. Since answers arrive on the
 * bus thread, these blocking calls belong on another thread. One lock guards the remembered access
 * state and last picture size, while the connection has its own lock in a shared object that can
 * outlive the capture.
 */
#include "platform/system/PortalScreenCapture.h"

#include <cairo.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>

#include "platform/foundation/Clock.h"
#include "platform/system/DBusThread.h"
#include "platform/system/PortalFileChooser.h"
#include "platform/system/PortalRequest.h"

namespace sys {

namespace {

// What one screenshot request came to.
struct Shot {
    // Shared by the waiting caller and the bus-thread handlers, so a late answer still finds it
    // alive after the caller has given up. The mutex guards the fields below.
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    bool refused = false;
    std::string uri;
    std::string reason;
};

GVariant *screenshotParameters(const std::string &token) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&b, "{sv}", "interactive", g_variant_new_boolean(FALSE));
    g_variant_builder_add(&b, "{sv}", "modal", g_variant_new_boolean(FALSE));
    return g_variant_new("(s@a{sv})", "", g_variant_builder_end(&b));
}

// Fills in the outcome before setting done, all under the lock, so a waiter that sees done also
// sees the complete outcome.
void settle(const std::shared_ptr<Shot> &shot, const std::function<void(Shot &)> &fill) {
    std::lock_guard lock(shot->mutex);
    fill(*shot);
    shot->done = true;
    shot->changed.notify_all();
}

// How long an access check that got no answer stands before the portal is asked again.
constexpr double kUnansweredCheckSeconds = 30;

// Whether the portal on connection offers the Screenshot interface (5 s at most); nothing when
// that is not known: the bus or the portal did not answer in time.
std::optional<bool> offersScreenshots(GDBusConnection *connection) {
    GError *error = nullptr;
    GVariant *reply = g_dbus_connection_call_sync(
        connection, PortalRequest::kBusName, PortalRequest::kObjectPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", PortalScreenCapture::kInterface, "version"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
    // These errors leave the question open, so the caller may ask again later. Another error, such
    // as an unknown interface, counts as a plain no.
    const bool unanswered = error && (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                                      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED) ||
                                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
                                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT) ||
                                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED));
    if (error) g_error_free(error);
    if (reply) g_variant_unref(reply);
    if (unanswered) return std::nullopt;
    return reply != nullptr;
}

// The union of the displays' frames: the global display space's extent.
bool extentOf(const std::vector<ScreenDisplay> &displays, double &width, double &height) {
    // Measured from the origin: a display ending at x 1920 beside one ending at 3200 gives a width
    // of 3200. No displays gives zero extent and false.
    width = height = 0;
    for (auto &d : displays) {
        width = std::max(width, d.frame.maxX());
        height = std::max(height, d.frame.maxY());
    }
    return width > 0 && height > 0;
}

}  // namespace

PortalScreenCapture::PortalScreenCapture(std::string address, std::shared_ptr<ScreenCapture> geometry, double answerTimeout)
    : address_(std::move(address)), kept_(std::make_shared<KeptConnection>()), geometry_(std::move(geometry)),
      answerTimeout_(answerTimeout) {}

// The capture's connection: opened on the bus thread without holding it up, and handed over here;
// one that arrives after the capture ended is closed.
struct PortalScreenCapture::KeptConnection {
    std::mutex mutex;
    std::condition_variable changed;
    GDBusConnection *connection = nullptr;
    // True from the request to open until its callback has run; it keeps a second caller from
    // opening another connection.
    bool opening = false;
    bool ended = false;
};

PortalScreenCapture::~PortalScreenCapture() {
    GDBusConnection *closing;
    {
        std::lock_guard lock(kept_->mutex);
        // Set under the same lock that takes the pointer: an open finishing later sees ended and
        // closes its connection itself.
        kept_->ended = true;
        closing = kept_->connection;
        kept_->connection = nullptr;
    }
    DBusThread::shared().closeConnection(closing);
}

// Returns a new reference that the caller must release, or null when there is no bus, opening
// failed or it took over 5 seconds.
GDBusConnection *PortalScreenCapture::connection() {
    std::unique_lock lock(kept_->mutex);
    // A connection the bus has dropped is let go here, so that the open below can replace it.
    if (kept_->connection && g_dbus_connection_is_closed(kept_->connection)) {
        DBusThread::shared().closeConnection(kept_->connection);
        kept_->connection = nullptr;
    }
    const std::string bus = address_.empty() ? DBusThread::sessionBusAddress() : address_;
    if (!kept_->connection && !kept_->opening && !bus.empty()) {
        kept_->opening = true;
        // The callback holds the shared state and not this, because the capture may be destroyed
        // before it runs.
        DBusThread::shared().openConnectionLater(bus, [kept = kept_](GDBusConnection *opened, const std::string &) {
            std::lock_guard lock(kept->mutex);
            kept->opening = false;
            if (kept->ended) {
                DBusThread::shared().closeConnection(opened);
            } else {
                kept->connection = opened;
            }
            kept->changed.notify_all();
        });
    }
    // Returns at once when nothing is being opened. After a timeout the open carries on, and a
    // later call can pick up its connection.
    kept_->changed.wait_for(lock, std::chrono::seconds(5), [&] { return !kept_->opening; });
    // The reference is taken under the lock, so the connection object outlives a destructor
    // running meanwhile.
    return kept_->connection ? G_DBUS_CONNECTION(g_object_ref(kept_->connection)) : nullptr;
}

// Uses a connection of its own, closed before returning. A portal that does not answer in time is
// reported as not offering screenshots.
bool PortalScreenCapture::portalOffersScreenshots(const std::string &address) {
    std::string bus = address.empty() ? DBusThread::sessionBusAddress() : address;
    if (bus.empty()) return false;
    GDBusConnection *connection = DBusThread::shared().openConnection(bus);
    if (!connection) return false;
    const bool offered = offersScreenshots(connection).value_or(false);
    DBusThread::shared().closeConnection(connection);
    return offered;
}

// A refusal outranks everything, then comes a remembered yes or no, and only then is the portal
// asked. The lock is dropped around the bus calls, which can take seconds, so other threads can
// still read the state.
bool PortalScreenCapture::hasAccess() {
    {
        std::lock_guard lock(mutex_);
        if (refused_) return false;
        if (offered_) return *offered_;
        // A check that got no answer stands for a while, then the portal is asked again.
        if (unansweredUntil_ && foundation::uptime() < *unansweredUntil_) return false;
    }
    GDBusConnection *bus = connection();
    const std::optional<bool> offered = bus ? offersScreenshots(bus) : std::nullopt;
    if (bus) g_object_unref(bus);
    std::lock_guard lock(mutex_);
    if (offered) {
        // A definite answer, yes or no, is kept for the life of this object.
        offered_ = offered;
        unansweredUntil_.reset();
    } else {
        // A check left unanswered at uptime 100 makes calls return false without asking until 130.
        unansweredUntil_ = foundation::uptime() + kUnansweredCheckSeconds;
    }
    // refused_ is read again because a capture on another thread may have been refused during the
    // check.
    return offered.value_or(false) && !refused_;
}

bool PortalScreenCapture::accessWasRefused() const {
    std::lock_guard lock(mutex_);
    return refused_;
}

std::vector<ScreenDisplay> PortalScreenCapture::displays() {
    if (!hasAccess()) return {};
    if (geometry_) {
        auto d = geometry_->displays();
        if (!d.empty()) return d;
    }
    // Without display geometry, the last picture stands in as one display covering its whole size.
    // Nothing is known before the first successful capture, so the list is then empty.
    std::lock_guard lock(mutex_);
    if (lastWidth_ <= 0 || lastHeight_ <= 0) return {};
    return {{1, {0, 0, double(lastWidth_), double(lastHeight_)}}};
}

std::optional<ScreenFrame> PortalScreenCapture::readPNG(const std::string &path) {
    cairo_surface_t *surface = cairo_image_surface_create_from_png(path.c_str());
    // Cairo reports a missing or unreadable file through the surface's status, not a null pointer,
    // and even a failed surface is destroyed.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return std::nullopt;
    }
    const int width = cairo_image_surface_get_width(surface), height = cairo_image_surface_get_height(surface);
    cairo_format_t format = cairo_image_surface_get_format(surface);
    // Both accepted formats use 4 bytes a pixel, which the copy loop below relies on.
    if (format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24) {
        // Grey and other pictures: painted into 32-bit pixels first.
        cairo_surface_t *converted = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
        cairo_t *cr = cairo_create(converted);
        cairo_set_source_surface(cr, surface, 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
        surface = converted;
        format = CAIRO_FORMAT_ARGB32;
    }
    // Pending drawing must reach memory before the pixels are read directly.
    cairo_surface_flush(surface);
    const unsigned char *data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    ScreenFrame frame{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint32_t pixel;
            // Cairo keeps a pixel as a native-endian 32-bit number, so shifting works on either
            // byte order: 0xFF336699 gives 51, 102, 153. Rows are found by stride, which may
            // exceed width times 4, while the output is packed.
            std::memcpy(&pixel, data + std::size_t(y) * stride + std::size_t(x) * 4, 4);
            std::uint8_t *out = &frame.rgba[(std::size_t(y) * width + x) * 4];
            // A screenshot is opaque; a translucent pixel is taken as it is drawn over black.
            out[0] = std::uint8_t(pixel >> 16), out[1] = std::uint8_t(pixel >> 8), out[2] = std::uint8_t(pixel);
            out[3] = 255;
        }
    cairo_surface_destroy(surface);
    return frame;
}

std::optional<ScreenFrame> PortalScreenCapture::capture(const ScreenRect &rect) {
    if (!hasAccess()) return std::nullopt;
    auto shot = std::make_shared<Shot>();
    // Wall-clock time, taken before the request, so that it can be compared with the picture's
    // modification time below.
    const std::time_t asked = std::time(nullptr);
    // May be null; the request then ends through its unavailable handler, so the wait below still
    // finishes.
    GDBusConnection *bus = connection();
    const PortalRequest::Cancel cancel = PortalRequest::start(
        bus, kInterface, "Screenshot", screenshotParameters, 10,
        [shot](unsigned response, GVariant *results) {
            const gchar *uri = nullptr;
            if (response == 0) g_variant_lookup(results, "uri", "&s", &uri);
            // The string belongs to results, which is valid only during this handler, so it is
            // copied.
            std::string text = uri ? uri : "";
            settle(shot, [&](Shot &s) {
                // Any code but 0 counts as a refusal, including 2, where the request ended without
                // the user cancelling it.
                s.refused = response != 0;
                s.uri = text;
                if (response == 0 && text.empty()) s.reason = "the portal answered without a picture";
            });
        },
        [shot](const std::string &reason) { settle(shot, [&](Shot &s) { s.reason = reason; }); });
    // The request holds its own reference while it runs.
    if (bus) g_object_unref(bus);
    std::unique_lock wait(shot->mutex);
    // Testing done also covers an answer that came before the wait began.
    if (!shot->changed.wait_for(wait, std::chrono::duration<double>(answerTimeout_), [&] { return shot->done; })) {
        // No answer in time: the request is not left waiting on the kept connection.
        wait.unlock();
        cancel();
        return std::nullopt;
    }
    if (shot->refused) {
        std::lock_guard lock(mutex_);
        // From here on hasAccess says no, so later captures stop before asking the portal. An
        // unavailable portal or a timeout does not set this.
        refused_ = true;
        return std::nullopt;
    }
    std::vector<std::string> paths;
    if (shot->uri.empty() || !PortalFileChooser::pathsFromURIs({shot->uri}, &paths) || paths.size() != 1) return std::nullopt;
    const std::string &path = paths.front();
    std::optional<ScreenFrame> frame = readPNG(path);
    // The picture was written for this request: it goes, so that scanning leaves no files behind.
    // Only a file made since the request is removed, whatever the answer named.
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link is not a regular file and stays. With the
    // 2 seconds of slack, a request at 1000 removes a file dated 998 but leaves one dated 997.
    // This comes after reading the picture, and also runs when decoding failed.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime + 2 >= asked) ::unlink(path.c_str());
    if (!frame) return std::nullopt;
    {
        std::lock_guard lock(mutex_);
        lastWidth_ = frame->width, lastHeight_ = frame->height;
    }
    // A desktop drawn at twice the scale gives a picture twice the displays' extent.
    double extentWidth = 0, extentHeight = 0, scale = 1;
    // A 3840-pixel picture of a 1920-wide desktop gives scale 2, so a rect at 100, 50 sized 200 by
    // 100 is cut at 200, 100 sized 400 by 200. The width alone sets the factor for both axes.
    // Without geometry, or when the picture is no wider than the desktop, the scale stays 1.
    if (geometry_ && extentOf(geometry_->displays(), extentWidth, extentHeight) && frame->width > extentWidth)
        scale = frame->width / extentWidth;
    return ScreenFrameCrop(*frame, {rect.x * scale, rect.y * scale, rect.width * scale, rect.height * scale});
}

}  // namespace sys
