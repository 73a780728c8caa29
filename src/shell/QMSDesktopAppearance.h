#pragma once
// The desktop's light/dark style and its reduced-motion choice, applied to the application:
// "Automatic" appearance follows the desktop, the status item is drawn for its panel, and
// animations stand still while the desktop asks for reduced motion. Followed live from launch to
// quit. Main thread.

#include <string>

class QMSDesktopAppearance {
public:
    QMSDesktopAppearance() = delete;

    // Follows the desktop's settings (portal on the session bus at sessionBusAddress, empty: the
    // session bus; else GSettings): returns at once with the default style applied, and applies
    // the desktop's on the main queue once read, then each change.
    static void install(const std::string &sessionBusAddress = {});
    // Stops following (the last values stay).
    static void uninstall();
};
