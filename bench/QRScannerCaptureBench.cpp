// The screen QR scanner's work for one tick on an X display (a private 1920 x 1080 Xvfb showing
// a desktop-like picture, no code under the square): capture of the square, fingerprint and QR
// detection, as the scanner's queue runs them every 0.4 s.
//
//   CaptureAndDetect/side   a tick whose picture is new: capture, fingerprint, detection
//   IdleTicks/side          ticks over a still picture with a scan line sweeping across it (the
//                           picture drawn again under it between ticks): the mean cost of a tick
//                           and detected_share, the share of ticks that ran detection
//   CaptureOnly/side        capture and fingerprint alone
//
// side is the square's side in pixels (320: the scanner's default window; 1000: a large one).

#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <vector>

#include "platform/system/QRCodeDetector.h"
#include "platform/system/ScreenCapture.h"
#include "sharing/QMSQRCodeScanner.h"
#include "sharing/QMSQRCodeScannerWindow.h"
#include "support/XvfbDisplay.h"

namespace {

constexpr int kScreenWidth = 1920, kScreenHeight = 1080;

// A window over the whole screen with a picture: a soft gradient with dark text-like strokes.
struct Desktop {
    testsupport::XvfbDisplay xvfb;
    xcb_connection_t *connection = nullptr;
    xcb_window_t window = 0;
    xcb_gcontext_t gc = 0;
    bool start() {
        if (!xvfb.start(kScreenWidth, kScreenHeight)) return false;
        connection = xcb_connect(xvfb.name().c_str(), nullptr);
        if (!connection || xcb_connection_has_error(connection)) return false;
        xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        window = xcb_generate_id(connection);
        const std::uint32_t values[] = {1};
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, kScreenWidth, kScreenHeight, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(connection, window);
        gc = xcb_generate_id(connection);
        xcb_create_gc(connection, gc, window, 0, nullptr);
        paint(0, kScreenHeight);
        return true;
    }
    // Draws the picture's rows from top to bottom (exclusive).
    void paint(int top, int height) {
        const int rows = 60;
        std::vector<std::uint32_t> pixels(std::size_t(kScreenWidth) * rows);
        for (int y0 = top; y0 < top + height; y0 += rows) {
            for (int y = 0; y < rows; ++y)
                for (int x = 0; x < kScreenWidth; ++x) {
                    const int gy = y0 + y;
                    std::uint32_t r = 40 + x * 120 / kScreenWidth, g = 60 + gy * 100 / kScreenHeight, b = 150;
                    // Lines of "text": short dark strokes in bands.
                    if (gy % 24 >= 6 && gy % 24 < 16 && (x / 7) % 5 != 0 && ((x / 90 + gy / 24) % 4) != 0) r = g = b = 20;
                    pixels[std::size_t(y) * kScreenWidth + x] = (r << 16) | (g << 8) | b;
                }
            xcb_put_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window, gc, kScreenWidth, rows, 0, std::int16_t(y0), 0,
                          24, std::uint32_t(pixels.size() * 4), reinterpret_cast<const std::uint8_t *>(pixels.data()));
        }
        sync();
    }
    void sync() { free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr)); }
    ~Desktop() {
        sys::ScreenCapture::setShared(nullptr);
        if (connection) xcb_disconnect(connection);
    }
};

sys::ScreenRect squareOf(int side) { return {double(kScreenWidth - side) / 2, double(kScreenHeight - side) / 2, double(side), double(side)}; }

// The scan line: two green rows across the square, drawn where the sweep has got to.
struct ScanLine {
    xcb_connection_t *connection;
    xcb_window_t window;
    xcb_gcontext_t gc;
    sys::ScreenRect square;
    int step = 0;
    double row = 0;  // where the line's centre now is, from the square's top
    void move() {
        // The rows of the sweep every 0.4 s of a 2.4 s pass: six places, there and back.
        const int places = 6, at = step < places ? step : 2 * places - 1 - step;
        step = (step + 1) % (2 * places);
        const int y = int(square.y) + 5 + at * (int(square.height) - 10) / places;
        const std::uint32_t green = 0x34c759;
        xcb_change_gc(connection, gc, XCB_GC_FOREGROUND, &green);
        xcb_rectangle_t line{std::int16_t(square.x + 4), std::int16_t(y), std::uint16_t(square.width - 8), 2};
        xcb_poly_fill_rectangle(connection, window, gc, 1, &line);
        row = y + 1 - square.y;
        free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    }
};

// A tick whose picture is new: capture, fingerprint, detection (what every tick cost before the
// detection gate, and what it costs while the picture under the square keeps changing).
void BM_CaptureAndDetect(benchmark::State &state) {
    Desktop desktop;
    if (!desktop.start()) return state.SkipWithError("no Xvfb");
    sys::ScreenCapture::setShared(nullptr);
    const sys::ScreenRect rect = squareOf(int(state.range(0)));
    QMSQRFrameScanner scanner;
    std::uint64_t generation = 0;
    std::size_t found = 0;
    for (auto _ : state) {
        // Each tick of a new generation: its frame is detected.
        auto result = scanner.scan(rect, ++generation, std::nullopt);
        if (!result.detected) return state.SkipWithError("not detected");
        found += result.observations.size();
    }
    state.counters["codes"] = double(found);
}
BENCHMARK(BM_CaptureAndDetect)->Arg(320)->Arg(1000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// Ticks over a still picture with the scan line sweeping: the mean cost of a tick, and the share
// of ticks that ran detection.
void BM_IdleTicks(benchmark::State &state) {
    Desktop desktop;
    if (!desktop.start()) return state.SkipWithError("no Xvfb");
    sys::ScreenCapture::setShared(nullptr);
    const sys::ScreenRect rect = squareOf(int(state.range(0)));
    QMSQRFrameScanner scanner;
    ScanLine line{desktop.connection, desktop.window, desktop.gc, rect};
    std::size_t ticks = 0, detected = 0;
    for (auto _ : state) {
        state.PauseTiming();
        desktop.paint(int(rect.y), int(rect.height));
        line.move();
        state.ResumeTiming();
        detected += scanner.scan(rect, 1, std::nullopt, line.row / rect.height).detected ? 1 : 0;
        ++ticks;
    }
    state.counters["detected_share"] = double(detected) / double(ticks);
}
BENCHMARK(BM_IdleTicks)->Arg(320)->Arg(1000)->Iterations(100)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// Capture and fingerprint alone.
void BM_CaptureOnly(benchmark::State &state) {
    Desktop desktop;
    if (!desktop.start()) return state.SkipWithError("no Xvfb");
    sys::ScreenCapture::setShared(nullptr);
    auto capture = sys::ScreenCapture::shared();
    const sys::ScreenRect rect = squareOf(int(state.range(0)));
    sys::GreyFrame frame;
    for (auto _ : state) {
        if (!capture->captureGrey(rect, frame)) return state.SkipWithError("no frame");
        auto fingerprint = QMSQRCodeScanner::fingerprintForImage(frame);
        benchmark::DoNotOptimize(fingerprint);
    }
}
BENCHMARK(BM_CaptureOnly)->Arg(320)->Arg(1000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
