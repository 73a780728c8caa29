#pragma once
// The app lock's images: the code button's "number.square" glyph (resources/images/
// ui_number_square.png, found by QMSSymbolImage) and the application icon the unlock panel shows
// ("AppIcon"), and the recommended authenticator's badge of the security section
// ("2fas_auth_logo", drawn), added to the image catalogue at launch.

#include <memory>
#include <string>

#include "platform/appkit/Button.h"
#include "platform/appkit/Image.h"

// Adds the glyph (18 x 18 point template), the badge (118 x 33 points) and the application icon
// (128 x 128 points) found in folder (the main bundle's "images" resources when empty); returns how many were added.
int QMSLoadAppLockImages(const std::string &folder = {});

// The application icon: the catalogue's "AppIcon", else the application's icon image, else the
// standard application icon.
std::shared_ptr<appkit::Image> QMSAppLockApplicationIcon();

// The unlock panel's and the identity prompt's glyph buttons, Touch ID and the code switch: a
// borderless, image-only button in the accent colour, and the template glyph symbol (side
// points square) it shows. The Touch ID glyph is 60 points beside the code button, 68 alone.
std::shared_ptr<appkit::Button> QMSAppLockGlyphButton(const appkit::Rect &frame);
std::shared_ptr<appkit::Image> QMSAppLockGlyph(const char *symbol, double side);
inline double QMSAppLockTouchIDGlyphSide(bool codes) { return codes ? 60 : 68; }
// Where the two sit: side by side when both show, else the one alone in the middle.
inline appkit::Rect QMSAppLockTouchIDButtonFrame(bool codes) { return codes ? appkit::Rect{114, 95, 88, 100} : appkit::Rect{160, 95, 100, 100}; }
inline appkit::Rect QMSAppLockCodeButtonFrame(bool touchID) { return touchID ? appkit::Rect{218, 95, 88, 100} : appkit::Rect{166, 95, 88, 100}; }
