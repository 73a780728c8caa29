#pragma once
// The display options of the accessibility settings that drawing code asks about. Linux desktops
// keep these in their own settings stores; the process holds the value (off until set) and
// reports changes on the default notification centre.

namespace appkit {

inline constexpr const char *kAccessibilityDisplayOptionsDidChangeNotification =
    "NSWorkspaceAccessibilityDisplayOptionsDidChangeNotification";

class Accessibility {
public:
    // Whether animations should be left out (the "reduce motion" setting).
    static bool shouldReduceMotion();
    // Changes the setting; posts the change notification when it differs.
    static void setShouldReduceMotion(bool reduce);
};

}  // namespace appkit
