#pragma once
// The desktop's own proxy settings, the Linux counterpart of the network preferences' proxies:
// GSettings "org.gnome.system.proxy" (GNOME, Cinnamon, MATE, Budgie and the browsers that follow
// them) and KDE's kioslaverc. A snapshot of what they hold can be taken, a manual SOCKS proxy
// set, and a snapshot put back. Each call reads the environment anew (GSETTINGS_BACKEND
// "keyfile" keeps the values in $XDG_CONFIG_HOME/glib-2.0/settings/keyfile, as GLib does), so
// tests point it at their own home. One thread at a time; a write waits until GSettings has
// stored it, which on dconf means the session bus answered: callers keep writes off the main thread.

#include <optional>
#include <string>

#include "platform/foundation/Value.h"

namespace sys {

class DesktopProxySettings {
public:
    DesktopProxySettings() = delete;

    // True when the GSettings schema of the proxy settings is installed and its store reachable
    // (a session bus, or GSETTINGS_BACKEND).
    static bool hasGSettings();
    // True in a KDE session (XDG_CURRENT_DESKTOP) or when the user has a kioslaverc.
    static bool usesKDE();
    // True when there is any proxy setting to change.
    static bool isAvailable();

    // What the stores hold now: {"gsettings": {"mode", "socksHost", "socksPort"}, "kde":
    // {"ProxyType", "socksProxy"} (a key absent from the file is absent here)}; a store that is
    // not used is left out.
    static foundation::Dictionary snapshot();
    // Sets the stores to a manual proxy whose SOCKS server is host:port; false when none took it.
    static bool setSOCKSProxy(const std::string &host, int port);
    // Puts back what snapshot() returned (stores it does not name are left alone); false when a
    // store it names could not be written (GSettings not reachable, kioslaverc not writable).
    static bool restore(const foundation::Dictionary &snapshot);

    // The path of the user's kioslaverc.
    static std::string kioslavercPath();

    // Tests: fixes isAvailable()'s answer (nullopt: ask the system).
    static void setAvailableForTesting(std::optional<bool> available);
};

}  // namespace sys
