#pragma once
// The application icon as window managers and task bars read it from a window: the
// _NET_WM_ICON property, one image after the other, each its width, its height and its pixels
// row by row as 0xAARRGGBB (not premultiplied).

#include <cstdint>
#include <vector>

namespace appkit {
class Image;
}

namespace appkit::display {

// The sizes a window's icon carries (task bars, Alt-Tab, title bars).
inline constexpr int kWindowIconSizes[] = {16, 24, 32, 48, 64, 128};

// icon drawn at each of kWindowIconSizes, as the property's values.
std::vector<std::uint32_t> windowIconProperty(const Image &icon);

}  // namespace appkit::display
