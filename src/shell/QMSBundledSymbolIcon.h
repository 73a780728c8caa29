#pragma once
// The icon lookup the shared widgets and later windows use: the application's own image assets
// standing for system symbols, with the fallbacks every caller applies.

#include <memory>
#include <string>

#include "platform/appkit/Image.h"

// The application's asset for a symbol: "ui_" or "sftp_" followed by the name with "." replaced
// by "_", else the toolbar asset a few symbols map to; a template copy, or nullptr.
std::shared_ptr<appkit::Image> QMSBundledSymbolIcon(const std::string &symbolName);

// What every caller does with a missing bundled icon: the bundled icon, else the system symbol
// of that name, else the named standard image; always a copy (nullptr only when even the
// standard image is unknown).
std::shared_ptr<appkit::Image> QMSSymbolImage(const std::string &symbolName, const std::string &standardImageName);

// The toolbar form of the lookup: the bundled icon, else the system symbol, else the named
// fallback image (the same chain as QMSSymbolImage).
std::shared_ptr<appkit::Image> QMSBundledSymbolIcon(const std::string &symbolName, const std::string &fallbackImageName);
