#pragma once
// The status item as a StatusNotifierItem on the session bus: icon pixmaps drawn from the
// button's image in the current appearance, title and tool tip; Activate runs the item's action
// (or opens its menu), ContextMenu opens its menu. The bus is served on a thread of its own;
// calls reach the item on the main queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace appkit {
class StatusItem;
}

namespace appkit::display {

class StatusNotifierItem {
public:
    // Exports item on the bus at busAddress (empty: the session bus). nullptr when there is no
    // bus, or it does not answer within 3 s (error says why). Its bus name and the registration with the StatusNotifierWatcher are
    // asked for without waiting; it registers again whenever a watcher takes the watcher's name
    // (a panel that restarts). onHostChange tells how that went.
    static std::unique_ptr<StatusNotifierItem> create(const std::shared_ptr<StatusItem> &item,
                                                      const std::string &busAddress = {}, std::string *error = nullptr);
    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem &) = delete;
    StatusNotifierItem &operator=(const StatusNotifierItem &) = delete;

    // The unique and well-known bus names the item is reachable at, and its object path.
    const std::string &uniqueName() const;
    const std::string &serviceName() const;
    static constexpr const char *kObjectPath = "/StatusNotifierItem";
    // Reads the icon, title and tool tip again and tells the host (main thread).
    void refresh();
    // Called on the main thread with the screen point (pixels) of a context-menu request before
    // the item's menu opens; the display puts the pop-up there.
    std::function<void(int x, int y)> onMenuPosition;
    // Called on the main thread with true once a watcher took the item, and with false when
    // there is no watcher (first answer) or the item could not be registered.
    std::function<void(bool registered)> onHostChange;
    // The last answer given to onHostChange (main thread).
    bool isRegistered() const;

    // ARGB32 pixels in network byte order, as the IconPixmap property carries them.
    struct Pixmap {
        int width = 0, height = 0;
        std::vector<std::uint8_t> argb;
    };
    // The item's icon at size x size pixels: template images are tinted for the desktop's style
    // (Application::systemAppearance) with a halo of the other colour.
    static Pixmap iconPixmap(const StatusItem &item, int size);

    struct Impl;

private:
    StatusNotifierItem();
    std::shared_ptr<Impl> impl_;
};

}  // namespace appkit::display
