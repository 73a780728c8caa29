#pragma once
// The Linux homes of the system's folders. Each honours HOME and the XDG variables at the time
// of the call, so tests point them at a temp folder.

#include <string>

#include "platform/foundation/Error.h"

namespace foundation::paths {

std::string home();                  // $HOME, else the passwd entry
// path with a leading "~" (alone or before "/") standing for home(); anything else, "~user/..."
// included, as written.
std::string expandTilde(const std::string &path);
std::string applicationSupport();    // $XDG_DATA_HOME or ~/.local/share, + "/tallowgate"
std::string preferences();           // $XDG_CONFIG_HOME or ~/.config, + "/tallowgate"
std::string caches();                // $XDG_CACHE_HOME or ~/.cache, + "/tallowgate"
// $XDG_RUNTIME_DIR + "/tallowgate", else a per-user folder in the temp folder. Only named: the
// folder may not exist yet, and whoever puts something there creates it (0700).
std::string runtime();
std::string temporary();             // $TMPDIR or /tmp
// The shared container of an application group (e.g. "group.net.quillmoor.tallowgate"),
// under the data folder; created 0700 on first use.
std::string groupContainer(const std::string &groupIdentifier);

// Creates path and its parents with mode for the folders it creates.
Expected<void> createDirectories(const std::string &path, int mode = 0700);
std::string join(const std::string &a, const std::string &b);
// path relative to folder when it lies inside it ("keychain/login.keychain.plist"), otherwise
// its last component: how log lines name a file without the user's own folder names.
std::string relativeName(const std::string &path, const std::string &folder);

}  // namespace foundation::paths
