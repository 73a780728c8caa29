#pragma once
// The desktop's light or dark style and its "reduce animations" choice, followed live. The style
// comes from the desktop portal's Settings (org.freedesktop.appearance color-scheme: 1 prefer
// dark, 2 prefer light) on the session bus; where no portal answers, or it has no preference,
// from GSettings org.gnome.desktop.interface (color-scheme "prefer-dark", else a gtk-theme whose
// name ends in "-dark"). Reduced motion is enable-animations false (the portal's copy of that
// key, else GSettings). Changes reach the handler on the main queue.

#include <functional>
#include <memory>
#include <string>

namespace sys {

struct DesktopAppearance {
    bool dark = false;
    bool reduceMotion = false;
    bool operator==(const DesktopAppearance &) const = default;
};

class DesktopAppearanceMonitor {
public:
    using Handler = std::function<void(const DesktopAppearance &appearance)>;

    // Reads the settings now and watches them. sessionBusAddress empty: the session bus, when
    // there is one (none is started). handler is told of every change, not of the first reading.
    static std::unique_ptr<DesktopAppearanceMonitor> start(Handler handler, const std::string &sessionBusAddress = {});
    // Stops watching; the handler is not called any more.
    ~DesktopAppearanceMonitor();
    DesktopAppearanceMonitor(const DesktopAppearanceMonitor &) = delete;
    DesktopAppearanceMonitor &operator=(const DesktopAppearanceMonitor &) = delete;

    // The last reading.
    DesktopAppearance current() const;
    // Where the style comes from: "portal", "gsettings" or "none".
    std::string source() const;

    struct Impl;

private:
    DesktopAppearanceMonitor();
    std::shared_ptr<Impl> impl_;
};

}  // namespace sys
