/*
 * Turns process signals into application termination through a pipe: the signal handler writes one
 * byte, and a read source on the main queue drains the pipe and makes one termination request per
 * byte. The pipe, the source and the replaced handlers form one installation, and a present source
 * marks it as installed. The pipe must exist before the handlers are set, and they are put back
 * before it is closed.
 */
#include "shell/QMSTerminationSignals.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

#include "model/QMSLog.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/PromptWindow.h"
#include "platform/foundation/Dispatch.h"

namespace {

// Index i here matches State::previous[i], and the loops below run to 3, so another signal needs a
// larger array and bounds too.
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Written by the signal handler (any thread), read on the main queue.
int signalPipe[2] = {-1, -1};

struct State {
    std::optional<foundation::ReadSource> source;
    struct sigaction previous[3];
    int requests = 0;
};

State &state() {
    static State s;
    return s;
}

extern "C" void onTerminationSignal(int number) {
    // The handler can interrupt code that is about to read errno, so the value write may change is
    // put back.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    ssize_t ignored = ::write(signalPipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

const char *signalName(int number) {
    switch (number) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "signal";
    }
}

void terminationRequested(int number) {
    ++state().requests;
    QMS_LOG_INFO("Tallowgate event=termination_signal signal=%@", std::string(signalName(number)));
    auto &app = appkit::Application::shared();
    if (auto menu = appkit::Menu::trackingMenu()) menu->cancelTracking();
    // Every open prompt is answered first (nested ones included), so none is left waiting;
    // termination starts once the last modal run has returned.
    app.stopAllModalRunsWithCode(appkit::Response::Abort);
    appkit::endAllPromptWindows(appkit::Response::Abort);
    app.performAfterModalRuns([] { appkit::Application::shared().terminate(); });
}

}  // namespace

bool QMSTerminationSignals::install() {
    State &s = state();
    if (s.source) return true;
    // Non-blocking ends let the drain loop stop once the pipe is empty, and keep a full pipe from
    // blocking the handler.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        QMS_LOG_ERROR("Tallowgate event=termination_signals_unavailable errno=%d", errno);
        return false;
    }
    const int readEnd = signalPipe[0];
    s.source.emplace(readEnd, foundation::DispatchQueue::main());
    s.source->setEventHandler([readEnd] {
        unsigned char byte;
        while (::read(readEnd, &byte, 1) == 1) terminationRequested(byte);
    });
    // The read end is closed by the cancel handler, so uninstall closes only the write end.
    s.source->setCancelHandler([readEnd] { ::close(readEnd); });
    s.source->resume();

    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &action, &s.previous[i]);
    return true;
}

void QMSTerminationSignals::uninstall() {
    State &s = state();
    if (!s.source) return;
    for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &s.previous[i], nullptr);
    s.source->cancel();
    s.source.reset();
    ::close(signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
}

int QMSTerminationSignals::requestCount() { return state().requests; }
