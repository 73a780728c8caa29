#pragma once
// The desktop's icon theme: which freedesktop icon stands for a symbol or standard image name,
// where the theme keeps it (the freedesktop icon theme lookup: the user's theme, its parents,
// hicolor, Adwaita), and its pixels rendered at a size (SVG through librsvg, PNG through Cairo).

#include <string>

namespace appkit::icon_theme {

// The freedesktop icon name (mostly a "-symbolic" one) a symbol or standard image name stands
// for; empty when the table has none.
std::string iconNameFor(const std::string &symbolOrImageName);

// The file of iconName for a size in pixels, by the theme lookup rules; empty when no theme has it.
std::string lookupIcon(const std::string &iconName, int size);

// Whether iconName resolves to a file at the common 16-pixel size (cached).
bool hasIcon(const std::string &iconName);

// The icon file rendered to a new ARGB32 Cairo surface of width x height pixels (as void* so the
// header stays free of Cairo); nullptr when the file cannot be read. The caller destroys it.
void *renderIcon(const std::string &file, int width, int height);

// The icon theme the user chose (GTK settings), "Adwaita" when none is set.
std::string userThemeName();

// Forgets what the lookups cached (tests that change the folders or the theme).
void resetCaches();

}  // namespace appkit::icon_theme
