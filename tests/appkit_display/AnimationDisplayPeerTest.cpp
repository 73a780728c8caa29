// Motion and desktop facilities on a real X server (Xvfb): animations move on the display while
// the frame clock runs, and it stops when nothing moves or motion is reduced; the bell rings the
// server's XKB bell; windows carry the application icon for task bars and switchers.

#include <xcb/xcb.h>
// xkb.h names a field "explicit".
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <cstdlib>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "DisplayTestSupport.h"
#include "platform/appkit/Accessibility.h"
#include "platform/appkit/AnimationClock.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/CairoGraphicsContext.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/SeeThroughWindow.h"
#include "platform/appkit/ValueControls.h"
#include "platform/appkit/View.h"
#include "platform/appkit/WindowRenderer.h"
#include "platform/foundation/RunLoop.h"
#include "support/AppKitDriver.h"
#include "support/ScanSweep.h"

using namespace appkit;
using namespace displaytest;

namespace {

class AnimationDisplayTest : public LoggingDisplayFixture {
protected:
    void TearDown() override {
        Accessibility::setShouldReduceMotion(false);
        LoggingDisplayFixture::TearDown();
    }
    // The window's pixels as the server holds them now (0xRRGGBB), read by another client.
    std::vector<std::uint32_t> grab(XClient &client, std::uint32_t id, int width, int height) {
        auto *c = client.connection();
        auto *reply = xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, id, 0, 0, std::uint16_t(width),
                                                            std::uint16_t(height), ~0u),
                                          nullptr);
        std::vector<std::uint32_t> pixels;
        if (!reply) return pixels;
        auto *data = reinterpret_cast<const std::uint32_t *>(xcb_get_image_data(reply));
        pixels.assign(data, data + xcb_get_image_data_length(reply) / 4);
        for (auto &p : pixels) p &= 0xffffff;
        std::free(reply);
        return pixels;
    }
    void pumpFor(double seconds) {
        foundation::RunLoop::main().runInMode(foundation::RunLoopMode::Default, [] { return false; }, seconds);
    }
};

std::shared_ptr<Image> filledImage(Color color) {
    return Image::withSize({64, 64}, false, [color](const Rect &r) {
        GraphicsContext::current()->setFillColor(color);
        GraphicsContext::current()->fillRect(r);
        return true;
    });
}

// A titled window at origin whose blue 400x400 content has a see-through square (50, 50,
// 300 x 300) with a green line across it at y 200, drawn over the square; line is that view.
std::shared_ptr<SeeThroughWindow> holedWindowWithLine(Point origin, std::shared_ptr<View> &line) {
    auto holed = SeeThroughWindow::make({origin.x, origin.y, 400, 400}, WindowStyle::Titled);
    holed->setTitle("Holed");
    holed->setContentView(std::make_shared<FilledView>(Rect{0, 0, 400, 400}, Color::sRGB(0, 0, 1)));
    holed->setTransparentRegion({Rect{50, 50, 300, 300}});
    line = View::make({54, 200, 292, 2});
    line->setWantsLayer(true);
    line->layer().setBackgroundColor(Color::sRGB(0, 0.8, 0));
    holed->contentView()->addSubview(line);
    holed->setViewsOverTransparentRegion({line});
    return holed;
}

// Maps another client's red window over the whole screen, selecting eventMask on it, and waits
// until the server has mapped it: a window shown next lies above it. (The server takes its
// clients' requests in its own order, so a window the toolkit maps while this map still waits,
// on a busy machine, would end up beneath it.)
xcb_window_t mapRedWindowOverTheScreen(XClient &other, std::uint32_t eventMask) {
    auto *c = other.connection();
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t values[] = {0xff0000, eventMask};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, other.screen().root, 0, 0, other.screen().width_in_pixels,
                      other.screen().height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, other.screen().root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c, window);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    return window;
}

}  // namespace

TEST_F(AnimationDisplayTest, ASpinnerAndAScanLineMoveOnTheDisplayAndTheFrameClockRestsWhenNothingMoves) {
    ASSERT_TRUE(connect());
    auto window = flippedContentWindow("Moving", {100, 100, 240, 140});
    auto content = window->contentView();
    auto spinner = ProgressIndicator::make({20, 20, 48, 48});
    spinner->setStyle(ProgressIndicatorStyle::Spinning);
    content->addSubview(spinner);
    auto line = View::make({100, 20, 120, 2});
    line->setWantsLayer(true);
    line->layer().setBackgroundColor(Color::sRGB(0, 0.8, 0));
    content->addSubview(line);
    const std::uint32_t id = show(window);
    ASSERT_NE(id, 0u);
    XClient client(xvfb.name());
    ASSERT_TRUE(client.isConnected());

    spinner->startAnimation();
    const auto sweep = appkit_test::scanSweep(25, 115);
    line->layer().addAnimation(sweep, "scan");

    // Frames a fifth of a second apart all differ, and the clock runs no faster than 60 a second.
    const std::uint64_t framesBefore = animationFrameCount();
    std::vector<std::vector<std::uint32_t>> frames;
    for (int i = 0; i < 4; ++i) {
        pumpFor(0.2);
        frames.push_back(grab(client, id, 240, 140));
        ASSERT_FALSE(frames.back().empty());
    }
    const double frameRate = double(animationFrameCount() - framesBefore) / 0.8;
    for (size_t i = 1; i < frames.size(); ++i) EXPECT_NE(frames[i], frames[i - 1]) << "frame " << i << " stood still";
    EXPECT_GT(frameRate, 10);
    EXPECT_LE(frameRate, 66);

    // Reduced motion: everything stands still at once, and no frame is made.
    Accessibility::setShouldReduceMotion(true);
    pumpFor(0.2);
    const std::uint64_t still = animationFrameCount();
    const auto held = grab(client, id, 240, 140);
    pumpFor(0.4);
    EXPECT_EQ(animationFrameCount(), still);
    EXPECT_EQ(grab(client, id, 240, 140), held);
    Accessibility::setShouldReduceMotion(false);
    pumpFor(0.3);
    EXPECT_GT(animationFrameCount(), still) << "the motion comes back";

    // A sweep that ends by itself: its frames (drawn area by area) leave nothing behind where
    // the line passed; the window shows what a whole drawing of it shows.
    spinner->stopAnimation();
    line->layer().removeAllAnimations();
    auto once = sweep;
    once.repeatCount = 0;
    once.autoreverses = false;
    once.duration = 0.5;
    line->layer().addAnimation(once, "once");
    pumpFor(1.0);
    CairoGraphicsContext whole(240, int(window->frame().height()));
    drawWindow(*window, whole);
    const int clientTop = int(window->frame().height() - window->clientRectForFrameRect(window->frame()).height());
    const auto shown = grab(client, id, 240, 140);
    ASSERT_EQ(shown.size(), size_t(240 * 140));
    int differing = 0;
    for (int y = 0; y < 140; ++y)
        for (int x = 0; x < 240; ++x) {
            const std::uint32_t a = shown[size_t(y) * 240 + x], b = whole.pixel(x, y + clientTop) & 0xffffff;
            for (int shift : {0, 8, 16}) differing += std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > 2;
        }
    EXPECT_EQ(differing, 0);

    // Nothing animating: the clock rests.
    const std::uint64_t resting = animationFrameCount();
    pumpFor(0.5);
    EXPECT_EQ(animationFrameCount(), resting);
}

// A line sweeping over a see-through square changes the window's shape by the rows the line
// left and took only: the window beneath is given back those rows to draw (an expose of them),
// not the whole square on every frame.
TEST_F(AnimationDisplayTest, ALineSweepingOverASeeThroughAreaUncoversOnlyTheRowsItLeaves) {
    ASSERT_TRUE(connect());
    XClient other(xvfb.name());
    ASSERT_TRUE(other.isConnected());
    // Beneath: another client's red window over the whole screen, counting what it is exposed.
    auto *c = other.connection();
    const xcb_window_t beneath = mapRedWindowOverTheScreen(other, XCB_EVENT_MASK_EXPOSURE);
    std::shared_ptr<View> line;
    auto holed = holedWindowWithLine({100, 100}, line);
    holed->setLevel(WindowLevel::Floating);
    const Rect square{50, 50, 300, 300};
    const std::uint32_t id = show(holed);
    ASSERT_NE(id, 0u);
    const int left = windowInfo(id, "Absolute upper-left X"), top = windowInfo(id, "Absolute upper-left Y");
    // The window shows over the one beneath: its own colour around the square, the line at rest
    // in it, the window beneath in the rest of it.
    ASSERT_TRUE(pumpUntil([&] {
        return other.rootPixel(left + 20, top + 200) == 0x0000ff && other.rootPixel(left + 200, top + 198) == 0x00cc00 &&
               other.rootPixel(left + 200, top + 100) == 0xff0000;
    })) << std::hex << other.rootPixel(left + 20, top + 200) << " " << other.rootPixel(left + 200, top + 198) << " "
        << other.rootPixel(left + 200, top + 100);

    line->layer().addAnimation(appkit_test::scanSweep(55, 345), "scan");
    pumpFor(0.3);
    std::uint64_t exposed = 0;
    auto countExposes = [&] {
        other.takeEvents([&](xcb_generic_event_t &e) {
            if ((e.response_type & 0x7f) != XCB_EXPOSE) return;
            auto &x = reinterpret_cast<xcb_expose_event_t &>(e);
            if (x.window == beneath) exposed += std::uint64_t(x.width) * x.height;
        });
    };
    countExposes();
    exposed = 0;
    const std::uint64_t framesBefore = animationFrameCount();
    pumpFor(1.0);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // every expose sent is in
    countExposes();
    const double frames = double(animationFrameCount() - framesBefore);
    ASSERT_GT(frames, 5);
    // The line moves a few rows a frame: far less than a tenth of the square (90000 pixels).
    EXPECT_LT(double(exposed) / frames, 0.1 * square.width() * square.height())
        << "the window beneath was exposed " << exposed << " pixels in " << frames << " frames";
    EXPECT_GT(exposed, 0u) << "the rows the line left are drawn again";

    // Where the line stops, the square shows the window beneath all over but for the line.
    line->layer().removeAllAnimations();
    ASSERT_TRUE(pumpUntil([&] { return other.rootPixel(left + 200, top + 198) == 0x00cc00; }))
        << std::hex << other.rootPixel(left + 200, top + 198);
    for (int y = 60; y < 340; y += 7) {
        if (y >= 197 && y <= 200) continue;
        EXPECT_EQ(other.rootPixel(left + 200, top + y), 0xff0000u) << "row " << y;
    }
    EXPECT_EQ(other.rootPixel(left + 20, top + 200), 0x0000ffu) << "outside the square";
}

// A view over a see-through area that moves or hides without an animation (a whole paint of the
// window, no animation frame) takes its pixels with it as well: it shows where it is now, and
// where it was the window beneath shows again.
TEST_F(AnimationDisplayTest, AViewMovedOrHiddenOverASeeThroughAreaShowsWhereItIsNow) {
    ASSERT_TRUE(connect());
    XClient other(xvfb.name());
    ASSERT_TRUE(other.isConnected());
    mapRedWindowOverTheScreen(other, 0);
    std::shared_ptr<View> line;
    auto holed = holedWindowWithLine({100, 100}, line);
    const std::uint32_t id = show(holed);
    ASSERT_NE(id, 0u);
    const int left = windowInfo(id, "Absolute upper-left X"), top = windowInfo(id, "Absolute upper-left Y");
    // Client rows: the line at y 200 (bottom-up) is on rows 198 and 199; moved to y 100, on 298 and 299.
    auto pixels = [&] {
        std::ostringstream s;
        s << std::hex << "row 198: " << other.rootPixel(left + 200, top + 198) << ", row 298: " << other.rootPixel(left + 200, top + 298);
        return s.str();
    };
    ASSERT_TRUE(pumpUntil([&] {
        return other.rootPixel(left + 200, top + 198) == 0x00cc00 && other.rootPixel(left + 200, top + 298) == 0xff0000;
    })) << pixels();

    line->setFrame({54, 100, 292, 2});
    EXPECT_TRUE(pumpUntil([&] {
        return other.rootPixel(left + 200, top + 298) == 0x00cc00 && other.rootPixel(left + 200, top + 198) == 0xff0000;
    })) << "moved: " << pixels();

    line->setHidden(true);
    EXPECT_TRUE(pumpUntil([&] { return other.rootPixel(left + 200, top + 298) == 0xff0000; })) << "hidden: " << pixels();
    EXPECT_EQ(other.rootPixel(left + 200, top + 198), 0xff0000u);
    EXPECT_EQ(other.rootPixel(left + 20, top + 298), 0x0000ffu) << "outside the square";
}

TEST_F(AnimationDisplayTest, TheBellRingsTheServersXkbBellAndIsCounted) {
    ASSERT_TRUE(connect());
    XClient listener(xvfb.name());
    ASSERT_TRUE(listener.isConnected());
    auto *c = listener.connection();
    std::free(xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, 1, 0), nullptr));
    const xcb_query_extension_reply_t *xkb = xcb_get_extension_data(c, &xcb_xkb_id);
    ASSERT_TRUE(xkb && xkb->present);
    xcb_xkb_select_events(c, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_EVENT_TYPE_BELL_NOTIFY, 0, XCB_XKB_EVENT_TYPE_BELL_NOTIFY, 0, 0,
                          nullptr);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

    const int before = Application::shared().beepCount();
    Application::shared().beep();
    EXPECT_EQ(Application::shared().beepCount(), before + 1);
    int bells = 0;
    EXPECT_TRUE(pumpUntil([&] {
        listener.takeEvents([&](xcb_generic_event_t &e) {
            if (e.response_type == xkb->first_event && reinterpret_cast<xcb_xkb_bell_notify_event_t &>(e).xkbType == XCB_XKB_BELL_NOTIFY)
                ++bells;
        });
        return bells > 0;
    }, 5));
    EXPECT_EQ(bells, 1);
}

TEST_F(AnimationDisplayTest, WindowsCarryTheApplicationIconAndFollowItsChange) {
    Application::shared().setApplicationIconImage(filledImage(Color::sRGB(1, 0, 0)));
    ASSERT_TRUE(connect());
    auto window = flippedContentWindow("Iconic", {100, 100, 200, 100});
    const std::uint32_t id = show(window);
    ASSERT_NE(id, 0u);
    XClient client(xvfb.name());
    auto icon = [&] {
        auto *c = client.connection();
        auto *reply = xcb_get_property_reply(
            c, xcb_get_property(c, 0, id, client.atom("_NET_WM_ICON"), XCB_ATOM_CARDINAL, 0, 1 << 20), nullptr);
        std::vector<std::uint32_t> values;
        if (reply && reply->format == 32) {
            auto *data = static_cast<const std::uint32_t *>(xcb_get_property_value(reply));
            values.assign(data, data + xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
        return values;
    };
    auto values = icon();
    // Each size in turn: width, height, then its pixels.
    std::vector<int> sizes;
    for (size_t at = 0; at + 2 <= values.size();) {
        const std::uint32_t w = values[at], h = values[at + 1];
        sizes.push_back(int(w));
        ASSERT_EQ(w, h);
        ASSERT_LE(at + 2 + size_t(w) * h, values.size());
        EXPECT_EQ(values[at + 2 + size_t(w) * h / 2 + w / 2], 0xffff0000u) << "an opaque red middle at " << w;
        at += 2 + size_t(w) * h;
    }
    EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128}));

    Application::shared().setApplicationIconImage(filledImage(Color::sRGB(0, 0, 1)));
    EXPECT_TRUE(pumpUntil([&] {
        auto now = icon();
        return now.size() > 2 + 8 * 16 + 8 && now[2 + 8 * 16 + 8] == 0xff0000ffu;
    }, 5));
}

namespace {
// A view that adds up the area it is asked to draw.
class DrawCountingView : public View {
public:
    using View::View;
    double drawn = 0;
    void drawRect(const Rect &dirty) override {
        drawn += dirty.width() * dirty.height();
        GraphicsContext::current()->setFillColor(Color::sRGB(1, 0, 0));
        GraphicsContext::current()->fillRect(bounds());
    }
};

class AnimationUnderOpenboxTest : public OpenboxDisplayFixture {
protected:
    void pumpFor(double seconds) {
        foundation::RunLoop::main().runInMode(foundation::RunLoopMode::Default, [] { return false; }, seconds);
    }
};
}  // namespace

// Under a window manager that frames each window (openbox shapes the frame of a see-through
// window anew whenever the window's shape changes), a line sweeping over the see-through square
// does not have the application's window beneath draw that square again on every frame.
TEST_F(AnimationUnderOpenboxTest, ALineSweepingOverASeeThroughAreaDoesNotRedrawTheWindowBeneath) {
    ASSERT_TRUE(connect());
    ASSERT_TRUE(startOpenbox());
    auto beneath = Window::make({60, 60, 700, 600});
    beneath->setTitle("Beneath");
    auto counting = std::make_shared<DrawCountingView>(Rect{0, 0, 700, 600});
    beneath->setContentView(counting);
    beneath->makeKeyAndOrderFront();
    ASSERT_NE(mappedAndShown(beneath), 0u);

    std::shared_ptr<View> line;
    auto holed = holedWindowWithLine({160, 120}, line);
    holed->setLevel(WindowLevel::Floating);
    const Rect square{50, 50, 300, 300};
    holed->makeKeyAndOrderFront();
    ASSERT_NE(mappedAndShown(holed), 0u);

    line->layer().addAnimation(appkit_test::scanSweep(55, 345), "scan");
    pumpFor(0.5);
    counting->drawn = 0;
    const std::uint64_t framesBefore = animationFrameCount();
    pumpFor(1.5);
    const double frames = double(animationFrameCount() - framesBefore);
    ASSERT_GT(frames, 5);
    EXPECT_LT(counting->drawn / frames, 0.1 * square.width() * square.height())
        << "the window beneath drew " << counting->drawn << " pixels in " << frames << " frames";
}
