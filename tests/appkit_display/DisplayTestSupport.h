#pragma once
// What the display tests share: a fixture with a private X server and the toolkit's display on
// it, another X client on that server (a window manager, a tray, another application), the
// window reports of xwininfo and xprop, and captures of a window's pixels.

#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/appkit/View.h"
#include "platform/appkit/Window.h"
#include "platform/appkit/display/DisplayBackend.h"
#include "support/AppKitDriver.h"
#include "support/XvfbDisplay.h"

namespace displaytest {

// The atom of name on connection (XCB_ATOM_NONE when the server does not answer).
xcb_atom_t internAtom(xcb_connection_t *connection, const char *name);

// Another client of the test's X server, with a connection of its own that goes with it.
class XClient {
public:
    explicit XClient(const std::string &display);
    ~XClient();
    XClient(const XClient &) = delete;
    XClient &operator=(const XClient &) = delete;

    bool isConnected() const;
    xcb_connection_t *connection() const { return connection_; }
    const xcb_screen_t &screen() const { return *screen_; }
    xcb_atom_t atom(const char *name) { return internAtom(connection_, name); }
    // A window of this client on the root: input-only (for owning selections) or drawable, mapped
    // when map. The requests are flushed.
    xcb_window_t makeWindow(int x, int y, int width, int height, bool inputOnly, bool map = false);
    // Sends a 32-bit client message of type about window to target (with the event mask that
    // reaches its listeners), flushed.
    void sendMessage(xcb_window_t target, std::uint32_t eventMask, xcb_window_t window, xcb_atom_t type,
                     std::initializer_list<std::uint32_t> data);
    // Hands each event that has arrived to handle.
    void takeEvents(const std::function<void(xcb_generic_event_t &)> &handle);
    // The colour (0xRRGGBB) the server shows at (x, y) of the root, as this client reads it;
    // 0xdeadbeef when the server does not answer.
    std::uint32_t rootPixel(int x, int y);

private:
    xcb_connection_t *connection_ = nullptr;
    const xcb_screen_t *screen_ = nullptr;
};

// A field of xwininfo's report on id ("Absolute upper-left X", "Width" ...); -1 when missing.
int windowInfo(std::uint32_t id, const std::string &field);
// xprop's report of one property of window id.
std::string windowProperty(std::uint32_t id, const std::string &property);

// Opaque RGB pixels (0xffRRGGBB) of an image.
struct Pixels {
    int width = 0, height = 0;
    std::vector<std::uint32_t> data;
    std::uint32_t at(int x, int y) const { return data[size_t(y) * width + x]; }
};
// The pixels of a PNG file; empty when it cannot be read.
Pixels readPNG(const std::string &path);
// What the server shows of window id (ImageMagick's import, through a PNG file at scratchPath);
// empty when the capture failed.
Pixels captureWindow(std::uint32_t id, const std::string &scratchPath);
// The same read by client itself, without starting a program (tests that look many times): the
// window's pixels as the server holds them once it has handled the requests sent before; empty
// when the server does not answer.
Pixels windowPixels(XClient &client, std::uint32_t id);

// A private X server and the toolkit's display on it (connected by connect()).
class DisplayFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(xvfb.start()); }
    void TearDown() override;
    bool connect();
    // Pumps until pred holds (the display's events are read as the loop turns).
    bool pumpUntil(const std::function<bool()> &pred, double seconds = 10);
    // Waits until the display shows window's final frame: the key window has the input focus
    // (the application turns active, which changes how the window is drawn) and the server has
    // the frame painted after that. Its native window, 0 when it never showed.
    std::uint32_t shown(const std::shared_ptr<appkit::Window> &window);
    // Makes window key and front, and waits until it is shown.
    std::uint32_t show(const std::shared_ptr<appkit::Window> &window);
    // Runs xdotool with arguments (the caller quotes them); its output.
    std::string xdotool(const std::string &arguments);

    testsupport::XvfbDisplay xvfb;
    appkit_test::AppKitScope scope;
    std::shared_ptr<appkit::display::DisplayBackend> backend;
};

// A display fixture that keeps what the toolkit logs while the test runs.
class LoggingDisplayFixture : public DisplayFixture {
protected:
    void SetUp() override {
        DisplayFixture::SetUp();
        appkit::setLogHandler([this](const std::string &line) { logged.push_back(line); });
    }
    void TearDown() override {
        DisplayFixture::TearDown();
        appkit::setLogHandler(nullptr);
    }
    std::vector<std::string> logged;
};

// A display fixture with a window manager (openbox) on the test's display: startOpenbox()
// starts it and waits until it manages the screen; it ends with the test.
class OpenboxDisplayFixture : public LoggingDisplayFixture {
protected:
    void TearDown() override;
    bool startOpenbox();
    // Waits until window is mapped by the window manager and its latest frame shows; its native
    // window (0 when it never did).
    std::uint32_t mappedAndShown(const std::shared_ptr<appkit::Window> &window);
    int openboxPid = -1;
};

// A view filled with one colour.
class FilledView : public appkit::View {
public:
    FilledView(appkit::Rect frame, appkit::Color color) : View(frame), color_(color) {}
    void drawRect(const appkit::Rect &) override;

private:
    appkit::Color color_;
};

// A titled, closable window titled title whose content (of content's size) is a flipped view.
std::shared_ptr<appkit::Window> flippedContentWindow(const std::string &title, appkit::Rect content);

}  // namespace displaytest
