#pragma once
// Web views on an X11 display: each one that loads gets a child X window over its frame (the
// XEmbed socket) and an engine program, libexec/tallowgate/tallowgate-webview, that plugs a
// WebKitGTK view into it and talks to the view over a socket pair. An engine that exits, crashes
// or sends a bad frame is killed and reported as the web content process ending.

#include <cstdint>
#include <functional>
#include <string>

namespace appkit {
class Window;
}

namespace appkit::display {

// The toplevel X window that shows window (0 when none), with the requests that made it sent to
// the server.
using NativeWindowLookup = std::function<std::uint32_t(const Window &)>;

// Web views load through engines on displayName from now on. False when the display cannot be
// reached (web views stay headless).
bool installWebViewHost(const std::string &displayName, NativeWindowLookup nativeWindow);
// Ends every engine (their views are told that the content process ended); web views are
// headless again.
void uninstallWebViewHost();

// The engine program's path: $TALLOWGATE_WEBVIEW_ENGINE when set (tests), else the bundle's
// libexec/tallowgate/tallowgate-webview.
std::string webViewEnginePath();

}  // namespace appkit::display
