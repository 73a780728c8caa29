#pragma once
// The connections pane's toolbar glyphs ("toolbar_add", "toolbar_host", "toolbar_local_forward",
// "toolbar_remote_forward", "toolbar_proxy", "toolbar_tag", "toolbar_terminal",
// "toolbar_right_console"), shipped as PNG template glyphs in the resources' images folder and
// added to the image catalogue at launch.

#include <string>
#include <vector>

// The names of the toolbar glyphs.
std::vector<std::string> QMSToolbarImageNames();

// Adds each toolbar glyph found in folder (the main bundle's "images" resources when empty) to
// the image catalogue as an 18 x 18 point template image; returns how many were added.
int QMSLoadToolbarImages(const std::string &folder = {});
