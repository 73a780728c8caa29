#pragma once
// Open and save panels ask the desktop's file chooser (the XDG desktop portal on the session
// bus) before the toolkit's own panel. The toolkit cannot reach the bus itself, so the portal
// client of src/platform/system is installed into it here, at launch.

// Installs the portal file chooser into the toolkit (for the session bus of the environment).
void QMSInstallPortalFileChooser();
