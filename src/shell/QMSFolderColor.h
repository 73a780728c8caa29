#pragma once
// The stored text of a folder or category colour: "#" and six hexadecimal digits (RRGGBB) for an
// opaque sRGB colour. Connection folders, proxy categories, their row views and shared packets
// all read and write colours through these two functions.

#include <optional>
#include <string>

#include "platform/appkit/Color.h"
#include "platform/foundation/Value.h"

// The colour a stored value stands for: a string of exactly seven characters, "#" first, the other
// six one complete hexadecimal number (either case). Anything else, of any type, gives nullopt.
std::optional<appkit::Color> QMSFolderColorFromString(const foundation::Value &value);
// The "#RRGGBB" text of a colour in sRGB, each component clamped to 0..1 (NaN as 0) and rounded
// half up; nullopt when the colour has no sRGB form.
std::optional<std::string> QMSFolderColorString(const appkit::Color &color);
