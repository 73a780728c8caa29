// The frame clock on an X display (a private Xvfb): what animations cost while they run, and
// that the clock costs nothing while nothing moves.
//
//   SpinnerAndScanner  a window with a running spinner and the QR scanner open (its scan line
//                      sweeping, its screen captures every 0.4 s): frames per second, the main
//                      thread's and the process's CPU (per cent of one core) and the main thread's
//                      wake-ups per second
//   MotionReduced      the same with the desktop's animations off: no frames, so the difference
//                      to SpinnerAndScanner is what the frame clock costs
//   NothingAnimating   the same window with the spinner stopped and no scanner: the same figures,
//                      which should show no frames and no wake-ups of the clock's
//   ScannerAlone       the QR scanner open beside the still window, its scan line sweeping across
//                      the see-through square: the same figures and stat_cpu_pct, the process's
//                      CPU from /proc/self/stat (user and system time); main_cpu_pct is what the
//                      sweep costs to draw (under 5 % of a core), the rest of the process's share
//                      is the capture and QR detection every 0.4 s on the scanner's queue
//   ScannerOverWindow  the QR scanner open over a window of the application full of labels (the
//                      rows its scan line leaves are that window's to draw again): the same figures
//   ScannerOverWindowUnderOpenbox
//                      the same under a reparenting window manager (openbox), which puts each
//                      window in a frame of its own: the same figures
//
// Every case also gives written_mb_per_s, what the process wrote (/proc/self/io), nearly all of
// it requests to the X server.
//
// Each samples BENCH_SECONDS (8 s by default) once, after a second to settle.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/appkit/Accessibility.h"
#include "platform/appkit/AnimationClock.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/ValueControls.h"
#include "platform/appkit/View.h"
#include "platform/appkit/Window.h"
#include "platform/appkit/display/DisplayBackend.h"
#include "platform/foundation/RunLoop.h"
#include "sharing/QMSQRCodeScannerWindow.h"
#include "support/PeerProcess.h"
#include "support/XvfbDisplay.h"

using namespace appkit;

namespace {

double sampleSeconds() {
    const char *text = std::getenv("BENCH_SECONDS");
    const double seconds = text && *text ? std::atof(text) : 8;
    return seconds > 0 ? seconds : 8;
}

double cpuSeconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

long mainThreadWakeups() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

// The process's user and system time from /proc/self/stat, in seconds.
double statCPUSeconds() {
    std::FILE *file = std::fopen("/proc/self/stat", "r");
    if (!file) return 0;
    char buffer[1024] = {};
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
    std::fclose(file);
    buffer[n] = 0;
    // The fields after the command name (which may hold spaces) start after its ')'.
    const char *rest = std::strrchr(buffer, ')');
    unsigned long utime = 0, stime = 0;
    if (!rest || std::sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return 0;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Bytes the process has written (to the X server, mostly), from /proc/self/io.
double writtenBytes() {
    std::FILE *file = std::fopen("/proc/self/io", "r");
    if (!file) return 0;
    char line[128];
    double bytes = 0;
    while (std::fgets(line, sizeof line, file))
        if (std::strncmp(line, "wchar:", 6) == 0) bytes = std::atof(line + 6);
    std::fclose(file);
    return bytes;
}

// Starts openbox on the display and waits until it manages the screen.
bool startOpenbox(testsupport::PeerProcess &openbox, const std::string &display) {
    ::setenv("DISPLAY", display.c_str(), 1);
    if (!openbox.launch("/usr/bin/openbox", {"--sm-disable"})) return false;
    for (int i = 0; i < 100; ++i) {
        std::FILE *pipe = ::popen(("xprop -display " + display + " -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").c_str(), "r");
        char out[256] = {};
        const bool ready = pipe && std::fgets(out, sizeof out, pipe) && std::strstr(out, "window id");
        if (pipe) ::pclose(pipe);
        if (ready) return true;
        ::usleep(100 * 1000);
    }
    return false;
}

// The loop as a program runs it: asleep until something is due (runUntil would poll).
void runFor(double seconds) { foundation::RunLoop::main().runInMode(foundation::RunLoopMode::Default, [] { return false; }, seconds); }

void measure(benchmark::State &state, bool animating, bool reduceMotion = false, bool spinning = true, bool beneath = false,
             bool windowManager = false) {
    Accessibility::setShouldReduceMotion(reduceMotion);
    testsupport::XvfbDisplay xvfb;
    if (!xvfb.start(1400, 900)) {
        state.SkipWithError("no Xvfb");
        return;
    }
    testsupport::PeerProcess openbox;
    if (windowManager && !startOpenbox(openbox, xvfb.name())) {
        state.SkipWithError("openbox did not start (Debian package openbox)");
        return;
    }
    auto backend = display::connectDisplay(xvfb.name());
    if (!backend) {
        state.SkipWithError("no display");
        return;
    }
    // Beneath the scanner: a window over most of the screen, where the scanner opens (centred).
    const Rect frame = beneath ? Rect{100, 60, 1200, 780} : Rect{200, 200, 640, 420};
    auto window = Window::make(frame);
    window->setTitle("Busy");
    auto content = View::make({0, 0, frame.width(), frame.height()});
    window->setContentView(content);
    if (beneath)
        for (int row = 0; row < 36; ++row)
            for (int column = 0; column < 5; ++column) {
                auto label = TextField::labelWithString("Row " + std::to_string(row) + " column " + std::to_string(column));
                label->setFrame({10.0 + column * 235, 10.0 + row * 21, 225, 18});
                content->addSubview(label);
            }
    auto spinner = ProgressIndicator::make({300, 190, 32, 32});
    spinner->setStyle(ProgressIndicatorStyle::Spinning);
    content->addSubview(spinner);
    window->makeKeyAndOrderFront();
    // Without a window manager the window mapped last is on top: the window first, then the scanner.
    if (beneath) runFor(0.5);
    if (animating) {
        if (spinning) spinner->startAnimation();
        QMSQRCodeScannerController::scanShareWithHandler([](const std::string &) { return false; });
    }
    runFor(1);
    const double seconds = sampleSeconds();
    for (auto _ : state) {
        const std::uint64_t frames = animationFrameCount();
        const long wakeups = mainThreadWakeups();
        const double thread = cpuSeconds(CLOCK_THREAD_CPUTIME_ID), process = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        const double stat = statCPUSeconds();
        const double written = writtenBytes();
        runFor(seconds);
        state.counters["written_mb_per_s"] = (writtenBytes() - written) / seconds / 1e6;
        state.counters["stat_cpu_pct"] = (statCPUSeconds() - stat) / seconds * 100;
        state.counters["frames_per_s"] = double(animationFrameCount() - frames) / seconds;
        state.counters["main_cpu_pct"] = (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - thread) / seconds * 100;
        state.counters["process_cpu_pct"] = (cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process) / seconds * 100;
        state.counters["main_wakeups_per_s"] = double(mainThreadWakeups() - wakeups) / seconds;
        auto scanner = QMSQRCodeScannerController::active();
        state.counters["scanner_capturing"] = scanner && scanner->isCapturing() ? 1 : 0;
        state.counters["scanner_over_window"] = scanner && window->frame().contains(scanner->window()->frame()) ? 1 : 0;
    }
    if (auto scanner = QMSQRCodeScannerController::active()) scanner->window()->close();
    spinner->stopAnimation();
    window->close();
    runFor(0.5);
    backend->disconnect();
    Accessibility::setShouldReduceMotion(false);
}

void BM_SpinnerAndScanner(benchmark::State &state) { measure(state, true); }
BENCHMARK(BM_SpinnerAndScanner)->Iterations(1)->Unit(benchmark::kSecond);

void BM_MotionReduced(benchmark::State &state) { measure(state, true, true); }
BENCHMARK(BM_MotionReduced)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ScannerAlone(benchmark::State &state) { measure(state, true, false, false); }
BENCHMARK(BM_ScannerAlone)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ScannerOverWindow(benchmark::State &state) { measure(state, true, false, false, true); }
BENCHMARK(BM_ScannerOverWindow)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ScannerOverWindowUnderOpenbox(benchmark::State &state) { measure(state, true, false, false, true, true); }
BENCHMARK(BM_ScannerOverWindowUnderOpenbox)->Iterations(1)->Unit(benchmark::kSecond);

void BM_NothingAnimating(benchmark::State &state) { measure(state, false); }
BENCHMARK(BM_NothingAnimating)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
