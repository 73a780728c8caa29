#pragma once
// How a menu shows a key equivalent on Linux: "Ctrl+Shift+D" for "d" with Command and Shift. The
// Command modifier is the Control key here; letters show in upper case, as desktop menus show them.

#include <string>

namespace appkit {

// The shortcut text of key with modifierMask (Modifier bits); "" for an empty key.
std::string keyEquivalentDisplayText(const std::string &key, unsigned modifierMask);

}  // namespace appkit
