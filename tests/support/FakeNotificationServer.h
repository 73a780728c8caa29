#pragma once
// What a desktop notification server exports on the session bus, for the fakes that stand in
// for one (a FakeBusService with this introspection at this path).

namespace testsupport::notifications {

inline constexpr const char *kIntrospection = R"xml(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
  </interface>
</node>)xml";
inline constexpr const char *kBusName = "org.freedesktop.Notifications";
inline constexpr const char *kPath = "/org/freedesktop/Notifications";
inline constexpr const char *kInterface = "org.freedesktop.Notifications";

}  // namespace testsupport::notifications
