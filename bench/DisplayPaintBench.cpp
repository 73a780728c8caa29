// The toolkit on an X display (a private Xvfb): expose-to-painted for the sample window, and
// layout plus paint after a keystroke in a text field.

#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

#include "SampleWindow.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/View.h"
#include "platform/appkit/display/DisplayBackend.h"
#include "platform/foundation/RunLoop.h"
#include "support/XvfbDisplay.h"

using namespace appkit;

namespace {

// Ties one toolkit connection to one X server for the length of a benchmark. start() has to
// succeed before settle() or any use of backend, which stays null otherwise; the destructor copes
// with either outcome and disconnects the backend while the server is still running, then stops
// the server.
struct Session {
    testsupport::XvfbDisplay xvfb;
    std::shared_ptr<display::DisplayBackend> backend;
    bool start() {
        if (!xvfb.start()) return false;
        backend = display::connectDisplay(xvfb.name());
        return backend != nullptr;
    }
    ~Session() {
        if (backend) backend->disconnect();
        xvfb.stop();
    }
    void settle() {
        // The predicate is never true, so only the 0.3 timeout ends this wait. Whatever is still
        // queued is then handled and painted here, which keeps first-show work out of the timed
        // loops.
        foundation::RunLoop::main().runUntil([] { return false; }, 0.3);
        backend->processEvents();
        backend->paintPending();
    }
};

void BM_ExposeToPainted(benchmark::State &state) {
    Session s;
    if (!s.start()) {
        state.SkipWithError("no Xvfb");
        return;
    }
    auto sample = sample::makeSampleWindow();
    sample.window->setTitle("Sample");
    sample.window->makeKeyAndOrderFront();
    s.settle();
    std::uint32_t id = s.backend->nativeWindow(*sample.window);
    // A second connection, so that the expose reaches the toolkit from the server like any other
    // client's.
    xcb_connection_t *other = xcb_connect(s.xvfb.name().c_str(), nullptr);
    for (auto _ : state) {
        // Another client exposes the window; the toolkit reads the event and paints it.
        xcb_expose_event_t expose = {};
        expose.response_type = XCB_EXPOSE;
        expose.window = id;
        expose.width = 700;
        expose.height = 500;
        xcb_send_event(other, 0, id, XCB_EVENT_MASK_EXPOSURE, reinterpret_cast<const char *>(&expose));
        // The reply is a barrier: the server handles one client's requests in order, so once it
        // arrives the expose has already been sent on to the toolkit's connection. Without it
        // processEvents() could run too early and find nothing. The round trip counts in the
        // measured time, and the caller must free the reply.
        std::free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));
        s.backend->processEvents();
    }
    xcb_disconnect(other);
}
BENCHMARK(BM_ExposeToPainted)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_KeystrokeLayoutAndPaint(benchmark::State &state) {
    Session s;
    if (!s.start()) {
        state.SkipWithError("no Xvfb");
        return;
    }
    auto window = Window::make({100, 300, 420, 120});
    window->setTitle("Typing");
    auto field = TextField::make({20, 40, 380, 24});
    auto content = View::make({0, 0, 420, 120});
    content->addSubview(field);
    window->setContentView(content);
    window->makeKeyAndOrderFront();
    window->makeFirstResponder(field);
    s.settle();
    int n = 0;
    for (auto _ : state) {
        // Every 40 keys the text is selected and deleted, so the field stays one line long.
        bool clear = ++n % 40 == 0;
        // Keys 1 to 39 type a letter and key 40 deletes all 39, then the cycle repeats. Selecting
        // first makes the single Delete clear the whole text.
        if (clear) field->currentEditor()->selectAll();
        Application::shared().sendEvent(Event::key(EventType::KeyDown, clear ? Key::Delete : "a", 0, 0, window));
        // No run loop turns inside this loop, so the pending paint is asked for explicitly after
        // the key.
        s.backend->paintPending();
    }
}
BENCHMARK(BM_KeystrokeLayoutAndPaint)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
