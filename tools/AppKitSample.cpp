// appkit-sample: builds the toolkit's sample window and writes its snapshot, so a reviewer can
// look at the toolkit at work.
//   appkit-sample [--dark] [output.png]      (default: appkit-sample.png)

#include <cstdio>
#include <string>

#include "SampleWindow.h"
#include "platform/appkit/WindowRenderer.h"

int main(int argc, char **argv) {
    bool dark = false;
    std::string path = "appkit-sample.png";
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--dark")
            dark = true;
        else if (arg == "-h" || arg == "--help") {
            std::printf("usage: appkit-sample [--dark] [output.png]\n");
            return 0;
        } else
            path = arg;
    }
    auto sample = sample::makeSampleWindow(dark ? appkit::Appearance::darkAqua() : appkit::Appearance::aqua());
    std::string error;
    if (!appkit::snapshot(*sample.window, path, &error)) {
        std::fprintf(stderr, "appkit-sample: %s\n", error.c_str());
        return 1;
    }
    auto frame = sample.window->frame();
    std::printf("%s (%gx%g)\n", path.c_str(), frame.width(), frame.height());
    return 0;
}
