#pragma once
// The app lock's images: the code button's "number.square" glyph (resources/images/
// ui_number_square.png, found by QMSSymbolImage) and the application icon the unlock panel shows
// ("AppIcon"), and the recommended authenticator's badge of the security section
// ("2fas_auth_logo", drawn), added to the image catalogue at launch.

#include <memory>
#include <string>

#include "platform/appkit/Image.h"

// Adds the glyph (18 x 18 point template), the badge (118 x 33 points) and the application icon
// (128 x 128 points) found in folder (the main bundle's "images" resources when empty); returns how many were added.
int QMSLoadAppLockImages(const std::string &folder = {});

// The application icon: the catalogue's "AppIcon", else the application's icon image, else the
// standard application icon.
std::shared_ptr<appkit::Image> QMSAppLockApplicationIcon();
