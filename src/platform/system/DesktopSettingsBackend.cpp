/*
 * Opens GSettings objects for the desktop's schemas, reading the environment again on each call.
 * Callers take a backend from newDesktopSettingsBackend(), null for GLib's default, and pass it to
 * newDesktopSettings(). The define has to precede the GLib headers, which otherwise refuse
 * gsettingsbackend.h.
 */
#define G_SETTINGS_ENABLE_BACKEND
#include "platform/system/DesktopSettingsBackend.h"

#include <gio/gsettingsbackend.h>

#include <cstdlib>
#include <string>

#include "platform/foundation/Paths.h"
#include "platform/system/DBusThread.h"

namespace sys {

bool desktopSettingsReachable() {
    const char *name = std::getenv("GSETTINGS_BACKEND");
    return (name && *name) || !DBusThread::sessionBusAddress().empty();
}

std::string desktopConfigHome() {
    const char *config = std::getenv("XDG_CONFIG_HOME");
    return config && *config ? config : foundation::paths::home() + "/.config";
}

GSettingsBackend *newDesktopSettingsBackend() {
    const char *name = std::getenv("GSETTINGS_BACKEND");
    if (!name || std::string(name) != "keyfile") return nullptr;
    const std::string file = desktopConfigHome() + "/glib-2.0/settings/keyfile";
    // With "/" as root path, a schema's path becomes the group name in the file.
    return g_keyfile_settings_backend_new(file.c_str(), "/", nullptr);
}

GSettings *newDesktopSettings(const char *schema, GSettingsBackend *backend) {
    if (!desktopSettingsReachable()) return nullptr;
    GSettingsSchemaSource *source = g_settings_schema_source_get_default();
    // Looked up first because g_settings_new() aborts the process when a schema is not installed.
    GSettingsSchema *found = source ? g_settings_schema_source_lookup(source, schema, TRUE) : nullptr;
    if (!found) return nullptr;
    GSettings *settings = g_settings_new_full(found, backend, nullptr);
    g_settings_schema_unref(found);
    return settings;
}

}  // namespace sys
