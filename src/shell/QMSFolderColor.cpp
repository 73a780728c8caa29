#include "shell/QMSFolderColor.h"

#include <cmath>
#include <cstdio>

std::optional<appkit::Color> QMSFolderColorFromString(const foundation::Value &value) {
    const std::string *text = value.asString();
    if (!text || text->size() != 7 || (*text)[0] != '#') return std::nullopt;
    unsigned rgb = 0;
    for (size_t i = 1; i < 7; ++i) {
        char c = (*text)[i];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = unsigned(c - 'A' + 10);
        else
            return std::nullopt;
        rgb = rgb * 16 + digit;
    }
    return appkit::Color::sRGB(((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0, 1.0);
}

namespace {
unsigned byteOf(double component) {
    if (std::isnan(component) || component < 0) component = 0;
    if (component > 1) component = 1;
    return unsigned(component * 255 + 0.5);
}
}  // namespace

std::optional<std::string> QMSFolderColorString(const appkit::Color &color) {
    // Every colour of the toolkit resolves to sRGB components (dynamic colours by the current
    // appearance), so the conversion cannot fail here.
    appkit::ColorComponents c = color.resolved();
    char text[8];
    std::snprintf(text, sizeof text, "#%02X%02X%02X", byteOf(c.red), byteOf(c.green), byteOf(c.blue));
    return std::string(text);
}
