// A window is drawn whole at each paint, and only the pixels that differ from the frame the
// server already shows are sent: the changed areas found by comparing frames, and on Xvfb a
// window whose one view changed shows the change and keeps the rest.

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "DisplayTestSupport.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Window.h"
#include "platform/appkit/display/X11FrameChanges.h"

using namespace appkit;
using appkit::display::PixelArea;
using appkit::display::SentFrame;

namespace {

// A frame of width x height pixels of one value, with stride padding after each row.
struct TestFrame {
    int width, height, stride;
    std::vector<unsigned char> bytes;
    TestFrame(int w, int h, std::uint32_t value = 0xff202020) : width(w), height(h), stride(w * 4 + 8), bytes(size_t(stride) * h, 0xee) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) set(x, y, value);
    }
    void set(int x, int y, std::uint32_t value) { std::memcpy(bytes.data() + size_t(y) * stride + size_t(x) * 4, &value, 4); }
};

}  // namespace

TEST(FrameChangesTest, OnlyTheChangedColumnsOfEachBandAreSent) {
    TestFrame first(100, 64);
    SentFrame sent;
    EXPECT_EQ(sent.changes(first.bytes.data(), first.stride, 100, 64), (std::vector<PixelArea>{{0, 0, 100, 64}}))
        << "nothing kept: everything";
    sent.keep(first.bytes.data(), first.stride, 100, 64);
    EXPECT_TRUE(sent.changes(first.bytes.data(), first.stride, 100, 64).empty()) << "the same frame: nothing";

    struct Case {
        const char *what;
        std::vector<std::pair<int, int>> changed;
        std::vector<PixelArea> areas;
    };
    const Case cases[] = {
        {"one pixel: its band's rows, its column", {{10, 3}}, {{10, 0, 1, 16}}},
        {"two columns in one band", {{10, 3}, {40, 12}}, {{10, 0, 31, 16}}},
        {"bands on top of each other with overlapping columns merge", {{10, 15}, {9, 16}, {11, 16}}, {{9, 0, 3, 32}}},
        {"bands whose columns do not overlap stay apart", {{10, 15}, {60, 16}}, {{10, 0, 1, 16}, {60, 16, 1, 16}}},
        {"a band between unchanged ones", {{5, 40}, {5, 63}}, {{5, 32, 1, 32}}},
        {"the last and first column", {{0, 20}, {99, 20}}, {{0, 16, 100, 16}}},
    };
    for (const auto &c : cases) {
        TestFrame next(100, 64);
        for (auto [x, y] : c.changed) next.set(x, y, 0xff00ff00);
        EXPECT_EQ(sent.changes(next.bytes.data(), next.stride, 100, 64), c.areas) << c.what;
    }

    // Another size: everything again.
    TestFrame wider(120, 64);
    EXPECT_EQ(sent.changes(wider.bytes.data(), wider.stride, 120, 64), (std::vector<PixelArea>{{0, 0, 120, 64}}));

    // An area painted alone (an animation frame) is kept too, so the next paint does not send it again.
    TestFrame piece(4, 2, 0xff0000ff);
    sent.keepArea(piece.bytes.data(), piece.stride, {30, 30, 4, 2});
    TestFrame painted(100, 64);
    for (int y = 30; y < 32; ++y)
        for (int x = 30; x < 34; ++x) painted.set(x, y, 0xff0000ff);
    EXPECT_TRUE(sent.changes(painted.bytes.data(), painted.stride, 100, 64).empty());
    sent.forget();
    EXPECT_EQ(sent.changes(painted.bytes.data(), painted.stride, 100, 64).size(), 1u);
}

namespace {

// A view filled with a colour that can change.
class ChangingSwatchView : public View {
public:
    ChangingSwatchView(Rect frame, Color color) : View(frame), color(color) {}
    void drawRect(const Rect &) override {
        if (auto *ctx = GraphicsContext::current()) {
            ctx->setFillColor(color);
            ctx->fillRect(bounds());
        }
    }
    Color color;
};

class FrameChangesDisplayTest : public displaytest::DisplayFixture {};

}  // namespace

TEST_F(FrameChangesDisplayTest, AViewThatChangedShowsItsChangeAndTheRestStays) {
    ASSERT_TRUE(connect());
    auto window = displaytest::flippedContentWindow("Swatches", {0, 0, 240, 120});
    auto left = std::make_shared<ChangingSwatchView>(Rect{10, 10, 100, 100}, Color::sRGB(1, 0, 0));
    auto right = std::make_shared<ChangingSwatchView>(Rect{130, 10, 100, 100}, Color::sRGB(0, 0, 1));
    window->contentView()->addSubview(left);
    window->contentView()->addSubview(right);
    const std::uint32_t id = show(window);
    ASSERT_NE(id, 0u);
    // A capture of this process's own (test programs run side by side share the temp folder).
    const std::string scratch =
        (std::filesystem::temp_directory_path() / ("frame-changes-" + std::to_string(::getpid()) + ".png")).string();
    auto shows = [&](std::uint32_t leftColour, std::uint32_t rightColour) {
        const displaytest::Pixels shot = displaytest::captureWindow(id, scratch);
        if (shot.width < 240 || shot.height < 120) return false;
        auto near = [](std::uint32_t a, std::uint32_t b) {
            for (int shift : {0, 8, 16})
                if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > 8) return false;
            return true;
        };
        return near(shot.at(60, 60), leftColour) && near(shot.at(180, 60), rightColour);
    };
    EXPECT_TRUE(shows(0xffff0000, 0xff0000ff));
    for (auto [colour, expected] : {std::pair{Color::sRGB(0, 1, 0), 0xff00ff00u}, std::pair{Color::sRGB(1, 1, 0), 0xffffff00u}}) {
        left->color = colour;
        left->setNeedsDisplay();
        EXPECT_TRUE(pumpUntil([&] { return shows(expected, 0xff0000ff); })) << "the change shows, the other swatch stays";
    }
    std::filesystem::remove(scratch);
}
