#pragma once
// The GSettings backend the desktop's settings are read from, as the environment names it now.
// GLib keeps its default backend for the life of the process; GSETTINGS_BACKEND "keyfile" is made
// here instead, where its file ($XDG_CONFIG_HOME/glib-2.0/settings/keyfile) follows the
// environment of the moment (tests point it at their own home). Internal to src/platform/system.

#include <gio/gio.h>

#include <string>

namespace sys {

// The desktop's configuration folder: $XDG_CONFIG_HOME, else ~/.config.
std::string desktopConfigHome();

// True when the desktop's settings can be reached: a backend named by GSETTINGS_BACKEND, or a
// session bus for GLib's default one (dconf writes through it; without one GLib might start a
// bus of its own).
bool desktopSettingsReachable();
// A new reference to the backend to use, or nullptr for GLib's default one.
GSettingsBackend *newDesktopSettingsBackend();
// The settings of schema on backend (nullptr: the default), or nullptr when the schema is not
// installed or the settings cannot be reached. The caller owns the reference.
GSettings *newDesktopSettings(const char *schema, GSettingsBackend *backend);

}  // namespace sys
