/*
 * Connects the toolkit's display backend to a private X server and looks at that server from
 * outside as well, through a second xcb connection and through command-line tools. A test connects
 * the fixture, shows a window and gets back its native id, and that id is the key for the
 * property, geometry and pixel helpers here. Waiting goes through the fixture's pump, which hands
 * pending display events to the backend before it tests the condition. Pixel readers return opaque
 * 0xffRRGGBB values, so captures made in different ways can be compared. Teardown disconnects the
 * backend before the server is stopped.
 */
#include "DisplayTestSupport.h"

#include <cairo.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/appkit/Application.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/foundation/RunLoop.h"

namespace displaytest {

using testsupport::runCommandPumping;

xcb_atom_t internAtom(xcb_connection_t *connection, const char *name) {
    // Asking for the reply at once makes this a blocking round trip. The 0 argument lets the
    // server create an atom that does not exist yet, so an unknown name still gets a real atom.
    auto *reply = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, std::uint16_t(std::strlen(name)), name), nullptr);
    xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

XClient::XClient(const std::string &display) : connection_(xcb_connect(display.c_str(), nullptr)) {
    // xcb_connect returns an object even when it fails, so the error state is checked rather than
    // null. On failure screen_ stays null, which isConnected() reports. The screen data belongs to
    // the connection and ends with it.
    if (!xcb_connection_has_error(connection_)) screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
}

XClient::~XClient() { xcb_disconnect(connection_); }

bool XClient::isConnected() const { return screen_ && !xcb_connection_has_error(connection_); }

// Reads screen_ without a check, so isConnected() must have been true.
xcb_window_t XClient::makeWindow(int x, int y, int width, int height, bool inputOnly, bool map) {
    xcb_window_t id = xcb_generate_id(connection_);
    // XCB_COPY_FROM_PARENT is 0 as a depth, which suits both classes: an input-only window must
    // have depth 0 and border width 0, or the server rejects it.
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, id, screen_->root, std::int16_t(x), std::int16_t(y), std::uint16_t(width),
                      std::uint16_t(height), 0, inputOnly ? XCB_WINDOW_CLASS_INPUT_ONLY : XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      inputOnly ? XCB_COPY_FROM_PARENT : screen_->root_visual, 0, nullptr);
    if (map) xcb_map_window(connection_, id);
    xcb_flush(connection_);
    return id;
}

void XClient::sendMessage(xcb_window_t target, std::uint32_t eventMask, xcb_window_t window, xcb_atom_t type,
                          std::initializer_list<std::uint32_t> data) {
    // Zeroing the event means that data words the caller leaves out are sent as 0.
    xcb_client_message_event_t m = {};
    m.response_type = XCB_CLIENT_MESSAGE;
    m.format = 32;
    m.window = window;
    m.type = type;
    std::size_t i = 0;
    // A client message of format 32 holds five words. With seven values the first five are sent
    // and the last two dropped.
    for (std::uint32_t d : data)
        if (i < 5) m.data.data32[i++] = d;
    xcb_send_event(connection_, 0, target, eventMask, reinterpret_cast<const char *>(&m));
    xcb_flush(connection_);
}

void XClient::takeEvents(const std::function<void(xcb_generic_event_t &)> &handle) {
    // Polling does not block, so the loop ends once no event is waiting. Each event is freed right
    // after handle returns, so handle must copy whatever it wants to keep.
    while (xcb_generic_event_t *e = xcb_poll_for_event(connection_)) {
        handle(*e);
        std::free(e);
    }
}

std::uint32_t XClient::rootPixel(int x, int y) {
    auto *reply = xcb_get_image_reply(
        connection_, xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, std::int16_t(x), std::int16_t(y), 1, 1, ~0u),
        nullptr);
    if (!reply) return 0xdeadbeef;
    std::uint32_t pixel = 0;
    // The copy is limited to the bytes received, in case the reply holds fewer than four.
    std::memcpy(&pixel, xcb_get_image_data(reply), std::min<int>(4, xcb_get_image_data_length(reply)));
    std::free(reply);
    // Dropping the top byte keeps every real colour at or below 0xffffff, so it cannot be mistaken
    // for the failure value 0xdeadbeef.
    return pixel & 0xffffff;
}

int windowInfo(std::uint32_t id, const std::string &field) {
    auto out = runCommandPumping("timeout 10 xwininfo -id " + std::to_string(id));
    if (!out) return -1;
    // Takes the first place where the field name is followed by a colon. atoi skips the blanks
    // after it, so "Width: 300" gives 300.
    auto at = out->find(field + ":");
    return at == std::string::npos ? -1 : std::atoi(out->c_str() + at + field.size() + 1);
}

std::string windowProperty(std::uint32_t id, const std::string &property) {
    // A command without a result and an empty report both come back as an empty string, so callers
    // can search the text without a separate check.
    return runCommandPumping("timeout 10 xprop -id " + std::to_string(id) + " " + property).value_or("");
}

Pixels readPNG(const std::string &path) {
    Pixels p;
    // Cairo returns a surface object even when reading fails, so its status decides, and it is
    // destroyed on both paths.
    cairo_surface_t *s = cairo_image_surface_create_from_png(path.c_str());
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
        // Painting into an ARGB32 surface gives one known 32-bit layout whatever format the PNG
        // was loaded in.
        cairo_surface_t *argb = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cairo_image_surface_get_width(s),
                                                           cairo_image_surface_get_height(s));
        cairo_t *cr = cairo_create(argb);
        cairo_set_source_surface(cr, s, 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
        // Cairo requires a flush before the pixel memory is read directly.
        cairo_surface_flush(argb);
        p.width = cairo_image_surface_get_width(argb);
        p.height = cairo_image_surface_get_height(argb);
        int stride = cairo_image_surface_get_stride(argb);
        unsigned char *bytes = cairo_image_surface_get_data(argb);
        // The stride counts bytes, so the row is found in bytes before the cast to 32-bit pixels.
        // Colours are premultiplied: half-transparent white, 0x80808080, becomes 0xff808080.
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x) p.data.push_back(reinterpret_cast<std::uint32_t *>(bytes + y * stride)[x] | 0xff000000u);
        cairo_surface_destroy(argb);
    }
    cairo_surface_destroy(s);
    return p;
}

Pixels captureWindow(std::uint32_t id, const std::string &scratchPath) {
    if (!runCommandPumping("timeout 20 import -window " + std::to_string(id) + " png:" + scratchPath)) return {};
    Pixels p = readPNG(scratchPath);
    std::filesystem::remove(scratchPath);
    return p;
}

Pixels windowPixels(XClient &client, std::uint32_t id) {
    Pixels p;
    auto *c = client.connection();
    // The image request needs the exact size, since the server refuses an area that reaches
    // outside the window.
    auto *geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr);
    if (!geometry) return p;
    const int width = geometry->width, height = geometry->height;
    std::free(geometry);
    auto *image = xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, id, 0, 0, std::uint16_t(width), std::uint16_t(height), ~0u), nullptr);
    if (!image) return p;
    // Depth 24 in 32-bit pixels, rows without padding.
    if (xcb_get_image_data_length(image) == width * height * 4) {
        const auto *data = reinterpret_cast<const std::uint32_t *>(xcb_get_image_data(image));
        p.width = width;
        p.height = height;
        p.data.assign(data, data + size_t(width) * height);
        // The fourth byte carries no colour at depth 24, so it is set to match what readPNG()
        // returns.
        for (auto &pixel : p.data) pixel |= 0xff000000u;
    }
    std::free(image);
    return p;
}

void FilledView::drawRect(const appkit::Rect &) {
    appkit::GraphicsContext::current()->setFillColor(color_);
    appkit::GraphicsContext::current()->fillRect(bounds());
}

void DisplayFixture::TearDown() {
    // The backend is null when connect() was not called or failed.
    if (backend) backend->disconnect();
    backend.reset();
    xvfb.stop();
}

bool DisplayFixture::connect() {
    backend = appkit::display::connectDisplay(xvfb.name());
    return backend != nullptr;
}

bool DisplayFixture::pumpUntil(const std::function<bool()> &pred, double seconds) {
    // Events are processed before pred on each check, so pred sees the state they lead to.
    return foundation::RunLoop::main().runUntil([&] {
        if (backend) backend->processEvents();
        return pred();
    }, seconds);
}

std::uint32_t DisplayFixture::shown(const std::shared_ptr<appkit::Window> &window) {
    std::uint32_t id = 0;
    // The predicate stores the id as it tests it, so id keeps the last answer after the wait, 0 if
    // there was none.
    pumpUntil([&] { return (id = backend->nativeWindow(*window)) != 0; });
    // A window that is not key needs just its latest frame, while a key window also needs the
    // application active. A timeout is recorded as a test failure, but the id is still returned.
    EXPECT_TRUE(pumpUntil([&] {
        return (!window->isKeyWindow() || appkit::Application::shared().isActive()) && backend->isShowingLatestFrame(*window);
    }, 30)) << "the display did not show the latest frame of \"" << window->title() << "\" (key " << window->isKeyWindow() << ", active "
            << appkit::Application::shared().isActive() << ", latest frame " << backend->isShowingLatestFrame(*window) << ")";
    return id;
}

std::uint32_t DisplayFixture::show(const std::shared_ptr<appkit::Window> &window) {
    window->makeKeyAndOrderFront();
    return shown(window);
}

std::string DisplayFixture::xdotool(const std::string &arguments) {
    auto out = runCommandPumping("timeout 15 xdotool " + arguments);
    EXPECT_TRUE(out) << "xdotool " << arguments;
    return out.value_or("");
}

void OpenboxDisplayFixture::TearDown() {
    LoggingDisplayFixture::TearDown();
    // The check matters because kill() with -1, the value before a start and after a failed fork,
    // would signal every process the user may signal. waitpid then reaps the child.
    if (openboxPid > 0) {
        kill(openboxPid, SIGTERM);
        waitpid(openboxPid, nullptr, 0);
    }
}

std::uint32_t OpenboxDisplayFixture::mappedAndShown(const std::shared_ptr<appkit::Window> &window) {
    std::uint32_t id = 0;
    pumpUntil([&] {
        // The tests run in order, so xprop is started only once the window exists and its frame
        // shows. The window manager sets WM_STATE, so "Normal" shows that it manages the window.
        return (id = backend->nativeWindow(*window)) != 0 && backend->isShowingLatestFrame(*window) &&
               windowProperty(id, "WM_STATE").find("Normal") != std::string::npos;
    });
    return id;
}

bool OpenboxDisplayFixture::startOpenbox() {
    openboxPid = fork();
    if (openboxPid == 0) {
        // execlp returns only on failure. _exit then ends the child without running the exit
        // handlers and buffers copied from the test process.
        execlp("openbox", "openbox", "--sm-disable", static_cast<char *>(nullptr));
        _exit(127);
    }
    if (openboxPid < 0) return false;
    // It announces itself before it handles requests, and a window mapped meanwhile may never
    // be managed. It is ready once it has managed a window of another client (mapped again
    // every second until it is).
    XClient probe(xvfb.name());
    if (!probe.isConnected()) return false;
    xcb_window_t window = 0;
    // The pause sits in the loop's step, so continue waits too. 150 rounds of 100 ms make at least
    // 15 seconds, plus the time the commands take.
    for (int i = 0; i < 150; ++i, usleep(100 * 1000)) {
        if (!window) {
            auto out = runCommandPumping("xprop -root _NET_SUPPORTING_WM_CHECK", 5);
            if (out && out->find("window id") != std::string::npos) window = probe.makeWindow(0, 0, 20, 20, false, true);
            continue;
        }
        if (windowProperty(window, "WM_STATE").find("Normal") != std::string::npos) {
            xcb_destroy_window(probe.connection(), window);
            xcb_flush(probe.connection());
            return true;
        }
        // Mapping a window that is already mapped does nothing, so it is unmapped first to make
        // the server send a new map request.
        if (i % 10 == 0) {
            xcb_unmap_window(probe.connection(), window);
            xcb_map_window(probe.connection(), window);
            xcb_flush(probe.connection());
        }
    }
    return false;
}

std::shared_ptr<appkit::Window> flippedContentWindow(const std::string &title, appkit::Rect content) {
    auto w = appkit::Window::make(content, appkit::WindowStyle::Titled | appkit::WindowStyle::Closable);
    w->setTitle(title);
    // The root view starts at 0, 0 whatever the window's position: content {100, 300, 300, 160}
    // gives a root of {0, 0, 300, 160}. Being flipped, it counts y downwards, as the pointer
    // positions sent to the window do.
    auto root = appkit::View::make({0, 0, content.width(), content.height()});
    root->setFlipped(true);
    w->setContentView(root);
    return w;
}

}  // namespace displaytest
