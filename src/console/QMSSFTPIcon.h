#pragma once
// The SFTP browser's icons: the application's own "sftp_" glyphs first, then the shared lookup
// of the application's images, the system symbols and the named standard image.

#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/Image.h"

// The browser's image for a symbol name: "sftp_" + the name with "." replaced by "_", else
// QMSBundledSymbolIcon(symbol, fallback). Always a template copy; nullptr only when every step
// failed.
std::shared_ptr<appkit::Image> QMSSFTPIcon(const std::string &symbolName, const std::string &fallbackImageName);

// The names of the browser's own glyphs ("sftp_chevron_left" ...).
std::vector<std::string> QMSSFTPImageNames();

// Adds each of the browser's glyphs found in folder (the main bundle's "images" resources when
// empty) to the image catalogue as a 16 x 16 point template image; returns how many were added.
int QMSLoadSFTPImages(const std::string &folder = {});
