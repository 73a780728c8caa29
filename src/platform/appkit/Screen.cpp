/*
 * Keeps one process-wide list of screens, created with the default display on first use, and
 * answers which of them belongs to the key window or overlaps a rectangle most.
 */
#include "platform/appkit/Screen.h"

#include <algorithm>

#include "platform/appkit/Application.h"
#include "platform/appkit/Window.h"

namespace appkit {

namespace {
std::vector<std::shared_ptr<Screen>> defaultScreens() {
    return {std::make_shared<Screen>(Rect{0, 0, 1440, 900}, Rect{0, 0, 1440, 875}, 2.0, 1, "Built-in Display")};
}
std::vector<std::shared_ptr<Screen>> &list() {
    static std::vector<std::shared_ptr<Screen>> l = defaultScreens();
    return l;
}
}  // namespace

// Returns a copy, so a caller can add or remove screens while going through it; the Screen objects
// themselves are shared.
std::vector<std::shared_ptr<Screen>> Screen::screens() { return list(); }

std::shared_ptr<Screen> Screen::mainScreen() {
    if (auto key = Application::shared().keyWindow())
        if (auto s = key->screen()) return s;
    return list().empty() ? nullptr : list().front();
}

std::shared_ptr<Screen> Screen::forRect(const Rect &rect) {
    std::shared_ptr<Screen> best;
    double bestArea = 0;
    for (auto &s : list()) {
        Rect i = s->frame().intersection(rect);
        double area = i.width() * i.height();
        // The comparison is strict, so of two equal overlaps the earlier screen wins, and no
        // overlap leaves the choice to the fallback below.
        if (area > bestArea) {
            bestArea = area;
            best = s;
        }
    }
    if (!best && !list().empty()) best = list().front();
    return best;
}

void Screen::addScreen(std::shared_ptr<Screen> screen) {
    if (screen) list().push_back(std::move(screen));
}

void Screen::removeScreen(std::uint32_t displayID) {
    std::erase_if(list(), [&](auto &s) { return s->displayID() == displayID; });
}

void Screen::resetScreens() { list() = defaultScreens(); }

}  // namespace appkit
