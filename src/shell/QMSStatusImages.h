#pragma once
// The status item's images ("menu_disconnected", "menu_connected", "menu_connected_multiple",
// "menu_connecting1".."menu_connecting5" and each with "_inverse"), shipped as PNG template
// glyphs in the resources' images folder and added to the image catalogue at launch.

#include <string>
#include <vector>

// The names of every status image, plain and "_inverse".
std::vector<std::string> QMSStatusImageNames();

// Adds each status image found in folder (the main bundle's "images" resources when empty) to
// the image catalogue as a 20 x 19 point template image; returns how many were added.
int QMSLoadStatusImages(const std::string &folder = {});

// Adds each of names found as "<name>.png" in folder (the main bundle's "images" resources when
// empty) to the image catalogue as a template image of width x height points; returns how many
// were added. The status and toolbar images load through it.
int QMSLoadTemplateImages(const std::vector<std::string> &names, double width, double height,
                          const std::string &folder);
