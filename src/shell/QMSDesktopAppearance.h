#pragma once
// The desktop's light/dark style and its reduced-motion choice, applied to the application:
// "Automatic" appearance follows the desktop, the status item is drawn for its panel, and
// animations stand still while the desktop asks for reduced motion. Followed live from launch to
// quit. Main thread.

#include <string>

class QMSDesktopAppearance {
public:
    QMSDesktopAppearance() = delete;

    // Reads the desktop's settings (portal on the session bus at sessionBusAddress, empty: the
    // session bus; else GSettings), applies them and follows their changes.
    static void install(const std::string &sessionBusAddress = {});
    // Stops following (the last values stay).
    static void uninstall();
};
