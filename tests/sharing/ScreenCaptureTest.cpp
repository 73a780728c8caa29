// Screen capture: the injected backend's crops, the no-access answers, and one real capture of a
// share code put on the root window of a virtual X server, read back as its ShareToken.

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cmath>
#include <cstdlib>

#include "platform/system/QRCodeDetector.h"
#include "platform/system/ScreenCapture.h"
#include "sharing/QMSShareQRCode.h"
#include "sharing/QMSShareQRContent.h"
#include "sharing/QMSShareQRToken.h"
#include "support/XvfbFixture.h"

namespace {

sys::ScreenFrame gradientFrame(int width, int height) {
    sys::ScreenFrame frame{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t *p = &frame.rgba[(std::size_t(y) * width + x) * 4];
            p[0] = std::uint8_t(x), p[1] = std::uint8_t(y), p[2] = 7, p[3] = 255;
        }
    return frame;
}

std::string shareToken() {
    foundation::Data packet(120);
    for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i * 31 + 5);
    return *QMSShareQRToken(packet);
}

}  // namespace

TEST(ScreenCaptureTest, InjectedFramesAreCroppedAndClipped) {
    sys::InjectedScreenCapture capture;
    capture.setDisplays({{1, {0, 0, 200, 100}}});
    EXPECT_FALSE(capture.capture({0, 0, 10, 10})) << "no screen image yet";
    capture.setScreen(gradientFrame(200, 100));

    auto inside = capture.capture({10.5, 20, 30, 40});
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->width, 31);  // partly covered pixels are taken whole
    EXPECT_EQ(inside->height, 40);
    EXPECT_EQ(inside->rgba[0], 10);
    EXPECT_EQ(inside->rgba[1], 20);

    auto edge = capture.capture({180, 90, 50, 50});  // clipped to the screen
    ASSERT_TRUE(edge);
    EXPECT_EQ(edge->width, 20);
    EXPECT_EQ(edge->height, 10);
    for (sys::ScreenRect bad : {sys::ScreenRect{300, 0, 10, 10}, sys::ScreenRect{0, 0, 0, 10}, sys::ScreenRect{0, 0, -5, 10},
                                sys::ScreenRect{std::nan(""), 0, 10, 10}})
        EXPECT_FALSE(capture.capture(bad));
    EXPECT_EQ(capture.captureCount(), 7);

    capture.setAccess(false);
    EXPECT_FALSE(capture.hasAccess());
    EXPECT_TRUE(capture.displays().empty());
    EXPECT_FALSE(capture.capture({0, 0, 10, 10}));
}

TEST(ScreenCaptureTest, NoDisplayMeansNoAccess) {
    EXPECT_FALSE(sys::MakeX11ScreenCapture(":65000"));
    // The shared backend chooses by the environment once; a Wayland session gets no access.
    const char *display = std::getenv("DISPLAY"), *wayland = std::getenv("WAYLAND_DISPLAY");
    std::string savedDisplay = display ? display : "", savedWayland = wayland ? wayland : "";
    sys::ScreenCapture::setShared(nullptr);
    ::setenv("DISPLAY", ":0", 1);
    ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    auto shared = sys::ScreenCapture::shared();
    EXPECT_FALSE(shared->hasAccess());
    EXPECT_FALSE(shared->capture({0, 0, 10, 10}));
    sys::ScreenCapture::setShared(nullptr);
    display ? ::setenv("DISPLAY", savedDisplay.c_str(), 1) : ::unsetenv("DISPLAY");
    wayland ? ::setenv("WAYLAND_DISPLAY", savedWayland.c_str(), 1) : ::unsetenv("WAYLAND_DISPLAY");
}

TEST(ScreenCapturePeerTest, ShareCodeOnTheX11RootWindowIsFound) {
    testsupport::XvfbFixture xvfb({.width = 1280, .height = 900});
    ASSERT_TRUE(xvfb.start());
    auto capture = sys::MakeX11ScreenCapture(xvfb.displayName());
    ASSERT_TRUE(capture);
    ASSERT_TRUE(capture->hasAccess());
    auto displays = capture->displays();
    ASSERT_FALSE(displays.empty());
    EXPECT_EQ(displays[0].frame, (sys::ScreenRect{0, 0, 1280, 900}));

    const std::string token = shareToken();
    auto code = QMSShareQRCodePremiumWithIconCancellable(token, nullptr, 2);
    ASSERT_TRUE(code);
    code = code->scaled(300, 300, appkit::ImageInterpolation::High);
    ASSERT_TRUE(code);

    // Put the code on the root window at (500, 200), a few rows a request.
    xcb_connection_t *connection = xcb_connect(xvfb.displayName().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(connection));
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    xcb_gcontext_t gc = xcb_generate_id(connection);
    xcb_create_gc(connection, gc, screen->root, 0, nullptr);
    const int rowsPerRequest = 32;
    for (int top = 0; top < code->height(); top += rowsPerRequest) {
        int rows = std::min(rowsPerRequest, code->height() - top);
        std::vector<std::uint8_t> bgrx(std::size_t(code->width()) * rows * 4);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < code->width(); ++x) {
                const std::uint8_t *p = &code->rgba()[(std::size_t(top + y) * code->width() + x) * 4];
                std::uint8_t *q = &bgrx[(std::size_t(y) * code->width() + x) * 4];
                q[0] = p[2], q[1] = p[1], q[2] = p[0], q[3] = 0;
            }
        xcb_put_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, gc, std::uint16_t(code->width()),
                      std::uint16_t(rows), 500, std::int16_t(200 + top), 0, 24, std::uint32_t(bgrx.size()), bgrx.data());
    }
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));  // round trip
    xcb_free_gc(connection, gc);
    xcb_disconnect(connection);

    // A square around the code, partly off the right of the code and with other screen around.
    auto frame = capture->capture({450, 150, 420, 400});
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->width, 420);
    ASSERT_EQ(frame->height, 400);
    // The grey capture reads the same pixels, also when a larger one follows a smaller one and the
    // other way round.
    for (sys::ScreenRect rect : {sys::ScreenRect{450, 150, 420, 400}, sys::ScreenRect{0, 0, 1280, 900},
                                 sys::ScreenRect{500, 200, 30, 20}, sys::ScreenRect{1200, 850, 200, 200}}) {
        auto colour = capture->capture(rect);
        ASSERT_TRUE(colour);
        sys::GreyFrame grey, expected;
        ASSERT_TRUE(capture->captureGrey(rect, grey));
        ASSERT_TRUE(sys::ScreenFrameToGrey(*colour, expected));
        EXPECT_EQ(grey.width, expected.width);
        EXPECT_EQ(grey.height, expected.height);
        EXPECT_TRUE(grey.grey == expected.grey) << rect.x << "," << rect.y;
    }
    auto found = sys::QRCodeDetect({frame->rgba.data(), frame->width, frame->height, 0, sys::QRDetectorImage::Format::RGBA8});
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(QMSShareQRContent((*found)[0]), token);
    // Its box is centred where the code was put: (200, 200) of the frame, from the top left.
    const auto &box = (*found)[0].boundingBox;
    EXPECT_NEAR((box.x + box.width / 2) * 420, 200, 8);
    EXPECT_NEAR((1 - box.y - box.height / 2) * 400, 200, 8);
}
