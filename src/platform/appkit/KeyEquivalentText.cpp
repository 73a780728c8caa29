/*
 * Builds a shortcut's text by putting modifier prefixes, in a fixed order, before the key.
 */
#include "platform/appkit/KeyEquivalentText.h"

#include <cctype>

#include "platform/appkit/Event.h"

namespace appkit {

std::string keyEquivalentDisplayText(const std::string &key, unsigned modifierMask) {
    if (key.empty()) return {};
    std::string text;
    // One test covers both bits, so Command and Control together still give a single "Ctrl+".
    if (modifierMask & (Modifier::Command | Modifier::Control)) text += "Ctrl+";
    if (modifierMask & Modifier::Option) text += "Alt+";
    if (modifierMask & Modifier::Shift) text += "Shift+";
    std::string shown = key;
    if (shown.size() == 1 && std::isalpha(static_cast<unsigned char>(shown[0])))
        shown[0] = char(std::toupper(static_cast<unsigned char>(shown[0])));
    return text + shown;
}

}  // namespace appkit
