// appkit-sample: builds the toolkit's sample window and writes its snapshot, so a reviewer can
// look at the toolkit at work.
//   appkit-sample [--dark] [--connections | --proxy-panes] [--scale N] [--show] [output.png]
//   (default: appkit-sample.png)
// --show shows the window on the X display named by DISPLAY until it is closed.
// --connections draws the sampler of the connections pane's views instead, --proxy-panes the
// proxy servers pane with a fixture document (kept in a temp home, never the user's settings);
// --scale 2 draws as on a Retina screen.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <string>

#include "ConnectionsSampleWindow.h"
#include "ProxyPanesSampleWindow.h"
#include "SampleWindow.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/WindowRenderer.h"
#include "platform/appkit/display/DisplayBackend.h"
#include "platform/foundation/RunLoop.h"

int main(int argc, char **argv) {
    bool dark = false, connections = false, proxyPanes = false, show = false;
    double scale = 1;
    std::string path = "appkit-sample.png";
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--dark")
            dark = true;
        else if (arg == "--show")
            show = true;
        else if (arg == "--connections")
            connections = true;
        else if (arg == "--proxy-panes")
            proxyPanes = true;
        else if (arg == "--scale" && i + 1 < argc)
            scale = std::atof(argv[++i]);
        else if (arg == "-h" || arg == "--help") {
            std::printf("usage: appkit-sample [--dark] [--connections | --proxy-panes] [--scale N] [--show] [output.png]\n");
            return 0;
        } else
            path = arg;
    }
    auto appearance = dark ? appkit::Appearance::darkAqua() : appkit::Appearance::aqua();
    // The proxy pane's fixture document goes into a home of its own.
    std::string home;
    if (proxyPanes) {
        char pattern[] = "/tmp/appkit-sample-XXXXXX";
        if (!::mkdtemp(pattern)) {
            std::perror("appkit-sample: mkdtemp");
            return 1;
        }
        home = pattern;
        ::setenv("HOME", home.c_str(), 1);
        for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
            ::setenv(name, (home + "/" + name).c_str(), 1);
    }
    const bool toolkit = !connections && !proxyPanes;
    auto sample = toolkit ? sample::makeSampleWindow(appearance) : sample::SampleWindow{};
    auto connectionsSample = connections ? sample::makeConnectionsSampleWindow(appearance) : sample::ConnectionsSampleWindow{};
    auto proxySample = proxyPanes ? sample::makeProxyPanesSampleWindow(appearance) : sample::ProxyPanesSampleWindow{};
    auto window = connections ? connectionsSample.window : proxyPanes ? proxySample.window : sample.window;
    if (show) {
        auto display = appkit::display::connectDisplay();
        if (!display) {
            std::fprintf(stderr, "appkit-sample: no X display (set DISPLAY)\n");
            return 1;
        }
        window->setTitle(connections ? "Connections sample" : proxyPanes ? "Proxy servers sample" : "Toolkit sample");
        window->makeKeyAndOrderFront();
        foundation::RunLoop::main().runInMode(foundation::RunLoopMode::Default,
                                              [&] { return !window->isVisible() || !display->isConnected(); });
        return 0;
    }
    std::string error;
    bool written = appkit::snapshotAtScale(*window, scale, path, &error);
    if (!home.empty()) {
        proxySample = {};
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }
    if (!written) {
        std::fprintf(stderr, "appkit-sample: %s\n", error.c_str());
        return 1;
    }
    auto frame = window->frame();
    std::printf("%s (%gx%g)\n", path.c_str(), frame.width(), frame.height());
    return 0;
}
