#pragma once
// The desktop's light or dark style and its "reduce animations" choice, followed live. The style
// comes from the desktop portal's Settings (org.freedesktop.appearance color-scheme: 1 prefer
// dark, 2 prefer light) on the session bus; where no portal answers, or it has no preference,
// from GSettings org.gnome.desktop.interface (color-scheme "prefer-dark", else a gtk-theme whose
// name ends in "-dark"). Reduced motion is enable-animations false (the portal's copy of that
// key, else GSettings). The first reading and every change reach the handler on the main queue.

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

    // Watches the settings and returns at once, with the default appearance (light, animations
    // on, source "none") as current() until the first reading is made: the bus is reached and
    // the portal asked on the bus thread, whose answers are awaited 1.5 s at most before GSettings
    // decides alone (a later answer is a change). sessionBusAddress empty: the session bus, when
    // there is one (none is started). handler is told of the first reading, also when it is the
    // default, then of every change.
    static std::unique_ptr<DesktopAppearanceMonitor> start(Handler handler, const std::string &sessionBusAddress = {});
    // Stops watching; the handler is not called any more.
    ~DesktopAppearanceMonitor();
    DesktopAppearanceMonitor(const DesktopAppearanceMonitor &) = delete;
    DesktopAppearanceMonitor &operator=(const DesktopAppearanceMonitor &) = delete;

    // The last reading (the default before the first one).
    DesktopAppearance current() const;
    // Where the style comes from: "portal", "gsettings" or "none".
    std::string source() const;

    struct Impl;

private:
    DesktopAppearanceMonitor();
    std::shared_ptr<Impl> impl_;
};

}  // namespace sys
