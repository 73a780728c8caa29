#pragma once
// The application as a login item: an XDG autostart entry, "<autostart>/<identifier>.desktop"
// in $XDG_CONFIG_HOME/autostart, which desktop sessions start at login.
//
// Status: 1 (enabled) when our entry exists and is not disabled (Hidden=true or
// X-GNOME-Autostart-enabled=false, as a settings tool or the user may leave it), else 0
// (not registered). Legacy items are other entries of the same folder that run the application
// (earlier versions, hand-made entries): their program is one of the application's own paths or
// lies inside one of its own folders. They are read freely and only removed on request; entries
// running anything else are never changed.

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"

namespace sys {

class LoginItems {
public:
    static constexpr long kStatusNotRegistered = 0;
    static constexpr long kStatusEnabled = 1;

    // The entry named after identifier in autostartFolder (empty: $XDG_CONFIG_HOME/autostart at
    // each call).
    explicit LoginItems(std::string identifier, std::string autostartFolder = {});

    // $XDG_CONFIG_HOME/autostart (~/.config/autostart).
    static std::string defaultAutostartFolder();
    std::string autostartFolder() const;
    // <folder>/<identifier>.desktop
    std::string entryPath() const;

    // kStatusEnabled or kStatusNotRegistered.
    long status() const;
    // Writes our entry (atomically) so that the session starts executable, named name, shown with
    // the icon theme's icon of that name (none when empty).
    foundation::Expected<void> registerExecutable(const std::string &executable, const std::string &name,
                                                  const std::string &icon = {});
    // Removes our entry; success when it is gone.
    foundation::Expected<void> unregister();

    // Other entries whose program's resolved path is one of ownPaths or lies inside one of them
    // (the application's executable and its private folders, never a shared one such as /usr).
    std::vector<std::string> legacyItems(const std::vector<std::string> &ownPaths) const;
    // Those of the legacy items that the session starts: not disabled (Hidden=true or
    // X-GNOME-Autostart-enabled=false).
    std::vector<std::string> startingLegacyItems(const std::vector<std::string> &ownPaths) const;
    // Removes those entries; failures are skipped.
    void removeLegacyItems(const std::vector<std::string> &ownPaths) const;

private:
    std::string identifier_;
    std::string folder_;
};

// ---- Desktop entry text (exposed for tests and other entry writers)

// One argument of an Exec value as the Desktop Entry rules want it: in double quotes with '"',
// '`', '$' and '\\' escaped when it holds a reserved character, and '%' doubled.
std::string desktopEntryExecArgument(const std::string &argument);
// The arguments of an Exec value (quoting undone, "%%" back to '%'); empty when the quoting is
// broken. Field codes ("%f", ...) stay as written.
std::vector<std::string> desktopEntryExecArguments(const std::string &value);
// A string value with the escapes of the format applied (backslash, newline, tab, return).
std::string desktopEntryEscapeString(const std::string &value);
// The value of key in the [Desktop Entry] group of text (no locale variants), escapes undone.
std::optional<std::string> desktopEntryValue(const std::string &text, const std::string &key);

}  // namespace sys
