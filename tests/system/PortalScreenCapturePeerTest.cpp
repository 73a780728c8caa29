// Screen capture through the desktop portal against a Screenshot portal of the test's own on a
// private session bus: the picture it writes comes back cropped (and scaled for a desktop drawn at
// twice the scale) and is removed; a refusal ends access; without a portal there is none; and the
// capture backend of a Wayland session is the portal's.

#include "platform/system/PortalScreenCapture.h"

#include <cairo.h>
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/foundation/Clock.h"
#include "platform/system/PortalRequest.h"
#include "support/FakeBusService.h"
#include "support/PrivateBusFixture.h"
#include "support/TempHome.h"
#include "support/UnansweringSocket.h"
#include "support/WaitFor.h"

using testsupport::FakeBusService;

namespace {

const char *kScreenshotIntrospection = R"(<node><interface name="org.freedesktop.portal.Screenshot">
  <method name="Screenshot"><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <property name="version" type="u" access="read"/>
</interface></node>)";

// Geometry as XWayland's RandR would give it.
class FixedDisplays : public sys::ScreenCapture {
public:
    explicit FixedDisplays(std::vector<sys::ScreenDisplay> d) : displays_(std::move(d)) {}
    bool hasAccess() override { return true; }
    std::vector<sys::ScreenDisplay> displays() override { return displays_; }
    std::optional<sys::ScreenFrame> capture(const sys::ScreenRect &) override { return std::nullopt; }

private:
    std::vector<sys::ScreenDisplay> displays_;
};

class PortalScreenCapturePeerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(bus.start()); }
    void TearDown() override {
        for (GDBusMethodInvocation *inv : unanswered) g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", g_variant_new_uint32(1)));
    }

    void startPortal() {
        portal = FakeBusService::portal(bus.address(), kScreenshotIntrospection,
                                        [this](const std::string &method, GVariant *params, GDBusMethodInvocation *inv) {
                                            handle(method, params, inv);
                                        });
    }

    // Answers a Screenshot call: a picture of width x height whose pixel at (x, y) is (x % 256,
    // y % 256, 7), written where a portal would, or the response code alone.
    void handle(const std::string &method, GVariant *params, GDBusMethodInvocation *inv) {
        senders.insert(g_dbus_method_invocation_get_sender(inv));
        if (method == "Get") {  // the interface's version, asked through org.freedesktop.DBus.Properties
            ++versionAsked;
            if (!answerVersion) return unanswered.push_back(inv);  // answered when the test ends
            return g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", g_variant_new_uint32(1)));
        }
        const gchar *parent = nullptr;
        GVariant *options = nullptr;
        g_variant_get(params, "(&s@a{sv})", &parent, &options);
        gchar *printed = g_variant_print(options, FALSE);
        calls.push_back(method + " " + printed);
        g_free(printed);
        const gchar *token = nullptr;
        g_variant_lookup(options, "handle_token", "&s", &token);
        std::string path = FakeBusService::portalRequestPath(inv, token);
        g_variant_unref(options);
        g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", path.c_str()));
        if (!answerScreenshots) return;  // taken, and never answered
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
        if (response == 0) {
            picture = home.root() + "/Pictures/Screenshot-" + std::to_string(calls.size()) + ".png";
            std::filesystem::create_directories(home.root() + "/Pictures");
            writePicture(picture);
            std::string uri = "file://" + picture;
            g_variant_builder_add(&results, "{sv}", "uri", g_variant_new_string(uri.c_str()));
        }
        portal->emit(path.c_str(), "org.freedesktop.portal.Request", "Response", g_variant_new("(ua{sv})", response, &results));
    }

    void writePicture(const std::string &path) const {
        cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
        cairo_surface_flush(s);
        unsigned char *data = cairo_image_surface_get_data(s);
        int stride = cairo_image_surface_get_stride(s);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                std::uint32_t pixel = (std::uint32_t(x % 256) << 16) | (std::uint32_t(y % 256) << 8) | 7u;
                std::memcpy(data + y * stride + x * 4, &pixel, 4);
            }
        cairo_surface_mark_dirty(s);
        EXPECT_EQ(cairo_surface_write_to_png(s, path.c_str()), CAIRO_STATUS_SUCCESS);
        cairo_surface_destroy(s);
    }

    testsupport::TempHome home;
    testsupport::PrivateBusFixture bus;
    std::unique_ptr<FakeBusService> portal;
    std::vector<std::string> calls;
    std::set<std::string> senders;  // the connections the calls came from
    unsigned response = 0;
    std::atomic<bool> answerVersion{true}, answerScreenshots{true};
    std::atomic<int> versionAsked{0};
    std::vector<GDBusMethodInvocation *> unanswered;
    int width = 300, height = 200;
    std::string picture;
};

}  // namespace

TEST_F(PortalScreenCapturePeerTest, APictureComesBackCroppedAndIsRemoved) {
    startPortal();
    sys::PortalScreenCapture capture(bus.address(), nullptr, 10);
    ASSERT_TRUE(capture.hasAccess());
    auto frame = capture.capture({10, 20, 30, 40});
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 30);
    EXPECT_EQ(frame->height, 40);
    EXPECT_EQ(frame->rgba[0], 10);
    EXPECT_EQ(frame->rgba[1], 20);
    EXPECT_EQ(frame->rgba[2], 7);
    EXPECT_EQ(frame->rgba[3], 255);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].find("'interactive': <false>"), std::string::npos) << calls[0];
    EXPECT_FALSE(std::filesystem::exists(picture)) << "the portal's picture is removed once read";
    EXPECT_EQ(capture.displays(), (std::vector<sys::ScreenDisplay>{{1, {0, 0, 300, 200}}}));

    // A desktop drawn at twice the scale: the picture is twice the displays' extent.
    width = 600, height = 400;
    sys::PortalScreenCapture scaled(bus.address(), std::make_shared<FixedDisplays>(std::vector<sys::ScreenDisplay>{{1, {0, 0, 300, 200}}}), 10);
    frame = scaled.capture({10, 20, 30, 40});
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 60);
    EXPECT_EQ(frame->height, 80);
    EXPECT_EQ(frame->rgba[0], 20);
    EXPECT_EQ(frame->rgba[1], 40);
    EXPECT_EQ(scaled.displays(), (std::vector<sys::ScreenDisplay>{{1, {0, 0, 300, 200}}}));
}

// The scanner captures every 0.4 s: all of one capture's requests go over one connection.
TEST_F(PortalScreenCapturePeerTest, ACaptureKeepsOneBusConnection) {
    startPortal();
    sys::PortalScreenCapture capture(bus.address(), nullptr, 10);
    ASSERT_TRUE(capture.hasAccess());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(capture.capture({0, 0, 10, 10})) << i;
    EXPECT_EQ(calls.size(), 3u);
    EXPECT_EQ(senders.size(), 1u) << "one connection for the access check and every screenshot";
}

// A session bus that takes the connection and never answers: access is refused after a bounded
// wait, and the bus thread, which every other bus user shares, is not held up meanwhile.
TEST_F(PortalScreenCapturePeerTest, ASessionBusThatDoesNotAnswerMeansNoAccessSoon) {
    testsupport::UnansweringSocket hung(home.root() + "/hung-bus", 20);
    ASSERT_TRUE(hung.isListening());
    sys::PortalScreenCapture capture(hung.address(), nullptr, 10);
    std::thread asking([&] { EXPECT_FALSE(capture.hasAccess()); });
    ASSERT_TRUE(testsupport::waitFor([&] { return hung.hasWaitingConnection(); }));
    sys::DBusThread::shared().run([] {});
    asking.join();
    EXPECT_FALSE(hung.releasedByDeadline()) << "the capture waited for the bus";
}

// A portal that did not answer the access check in time is asked again a while later, not taken
// as absent for the life of the process.
TEST_F(PortalScreenCapturePeerTest, AnUnansweredAccessCheckIsAskedAgainLater) {
    foundation::ManualClockScope clock;
    startPortal();
    answerVersion = false;
    sys::PortalScreenCapture capture(bus.address(), nullptr, 10);
    EXPECT_FALSE(capture.hasAccess());
    EXPECT_EQ(versionAsked, 1);
    EXPECT_FALSE(capture.hasAccess()) << "the portal is not asked again at once";
    EXPECT_EQ(versionAsked, 1);

    answerVersion = true;
    clock->advance(31);
    EXPECT_TRUE(capture.hasAccess()) << "the unanswered check was kept";
    EXPECT_EQ(versionAsked, 2);
    EXPECT_TRUE(capture.hasAccess());
    EXPECT_EQ(versionAsked, 2) << "an answer is kept";
}

// A screenshot the portal takes and never answers is given up after the capture's time-out: the
// request does not stay subscribed on the kept connection.
TEST_F(PortalScreenCapturePeerTest, AnUnansweredScreenshotIsLetGo) {
    startPortal();
    answerScreenshots = false;
    sys::PortalScreenCapture capture(bus.address(), nullptr, 1);
    ASSERT_TRUE(capture.hasAccess());
    ASSERT_EQ(sys::PortalRequest::pendingForTesting(), 0);
    EXPECT_FALSE(capture.capture({0, 0, 10, 10}));
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_TRUE(testsupport::waitFor([] { return sys::PortalRequest::pendingForTesting() == 0; }))
        << "the unanswered request is still waiting";
    // The connection still serves the next one.
    answerScreenshots = true;
    EXPECT_TRUE(capture.capture({0, 0, 10, 10}));
}

TEST_F(PortalScreenCapturePeerTest, ARefusalEndsAccessAndNoPortalMeansNone) {
    sys::PortalScreenCapture none(bus.address(), nullptr, 10);
    EXPECT_FALSE(none.hasAccess()) << "nothing offers screenshots on the bus";
    EXPECT_FALSE(none.accessWasRefused());
    EXPECT_FALSE(none.capture({0, 0, 10, 10}));

    startPortal();
    response = 1;
    sys::PortalScreenCapture capture(bus.address(), nullptr, 10);
    ASSERT_TRUE(capture.hasAccess());
    EXPECT_FALSE(capture.capture({0, 0, 10, 10}));
    EXPECT_TRUE(capture.accessWasRefused());
    EXPECT_FALSE(capture.hasAccess());
    EXPECT_FALSE(capture.capture({0, 0, 10, 10}));
    EXPECT_EQ(calls.size(), 1u) << "nothing more is asked after a refusal";
}

TEST_F(PortalScreenCapturePeerTest, AWaylandSessionCapturesThroughThePortal) {
    startPortal();
    const char *display = std::getenv("DISPLAY");
    std::optional<std::string> savedDisplay = display ? std::optional<std::string>(display) : std::nullopt;
    ::setenv("WAYLAND_DISPLAY", "wayland-test", 1);
    ::unsetenv("DISPLAY");
    sys::ScreenCapture::setShared(nullptr);
    auto shared = sys::ScreenCapture::shared();
    EXPECT_NE(dynamic_cast<sys::PortalScreenCapture *>(shared.get()), nullptr);
    EXPECT_TRUE(shared->hasAccess());
    EXPECT_TRUE(shared->capture({0, 0, 5, 5}));
    sys::ScreenCapture::setShared(nullptr);
    ::unsetenv("WAYLAND_DISPLAY");
    if (savedDisplay) ::setenv("DISPLAY", savedDisplay->c_str(), 1);
}
