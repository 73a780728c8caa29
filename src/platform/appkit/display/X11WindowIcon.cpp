/*
 * Draws an icon at the sizes in kWindowIconSizes and flattens the results into one vector of
 * 32-bit values, width and height ahead of the pixels; the 16-pixel image thus takes 2 + 256
 * values.
 */
#include "platform/appkit/display/X11WindowIcon.h"

#include "platform/appkit/CairoGraphicsContext.h"
#include "platform/appkit/Image.h"

namespace appkit::display {

std::vector<std::uint32_t> windowIconProperty(const Image &icon) {
    std::vector<std::uint32_t> values;
    for (int size : kWindowIconSizes) {
        CairoGraphicsContext ctx(size, size);
        ctx.drawImage(icon, {0, 0, double(size), double(size)});
        values.push_back(std::uint32_t(size));
        values.push_back(std::uint32_t(size));
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) values.push_back(ctx.pixel(x, y));
    }
    return values;
}

}  // namespace appkit::display
