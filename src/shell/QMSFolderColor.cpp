#include "shell/QMSFolderColor.h"

#include <cmath>
#include <cstdint>

#include "platform/crypto/Crypto.h"

std::optional<appkit::Color> QMSFolderColorFromString(const foundation::Value &value) {
    const std::string *text = value.asString();
    if (!text || text->size() != 7 || (*text)[0] != '#') return std::nullopt;
    auto rgb = crypto::hexDecode(std::string_view(*text).substr(1));
    if (!rgb) return std::nullopt;
    return appkit::Color::sRGB((*rgb)[0] / 255.0, (*rgb)[1] / 255.0, (*rgb)[2] / 255.0, 1.0);
}

namespace {
std::uint8_t byteOf(double component) {
    if (std::isnan(component) || component < 0) component = 0;
    if (component > 1) component = 1;
    return std::uint8_t(component * 255 + 0.5);
}
}  // namespace

std::optional<std::string> QMSFolderColorString(const appkit::Color &color) {
    // Every colour of the toolkit resolves to sRGB components (dynamic colours by the current
    // appearance), so the conversion cannot fail here.
    appkit::ColorComponents c = color.resolved();
    const std::uint8_t rgb[] = {byteOf(c.red), byteOf(c.green), byteOf(c.blue)};
    return "#" + crypto::hexEncode(rgb, true);
}
