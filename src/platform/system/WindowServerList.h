#pragma once
// The window server's list of on-screen windows (owner process, layer, bounds). Linux has no
// such list for a toolkit that draws its own menus: the default source answers an empty list;
// a desktop presenter that draws menus in windows may install one that fills it.

#include <memory>
#include <vector>

namespace sys {

struct WindowServerEntry {
    int ownerPID = 0;
    int layer = 0;
    // Bounds with a top-left origin on the primary screen.
    double x = 0, y = 0, width = 0, height = 0;
};

class WindowServerList {
public:
    virtual ~WindowServerList() = default;
    // Windows on screen, front to back; desktop elements left out when asked.
    virtual std::vector<WindowServerEntry> onScreenWindows(bool excludeDesktopElements) const;

    // The source in use (the empty one unless replaced); nullptr restores it.
    static std::shared_ptr<WindowServerList> shared();
    static void setShared(std::shared_ptr<WindowServerList> list);
};

}  // namespace sys
