#include "platform/system/QRCodeGenerator.h"

#include <qrencode.h>

#include <algorithm>
#include <memory>
#include <string>

namespace sys {

namespace {

QRecLevel toLevel(QRCorrectionLevel level) {
    switch (level) {
    case QRCorrectionLevel::L: return QR_ECLEVEL_L;
    case QRCorrectionLevel::M: return QR_ECLEVEL_M;
    case QRCorrectionLevel::Q: return QR_ECLEVEL_Q;
    case QRCorrectionLevel::H: return QR_ECLEVEL_H;
    }
    return QR_ECLEVEL_H;
}

}  // namespace

std::optional<QRCodeImage> QRCodeGenerate(const foundation::Data &message, QRCorrectionLevel level) {
    if (message.empty()) return std::nullopt;
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(nullptr, &QRcode_free);
    if (std::find(message.begin(), message.end(), 0) == message.end()) {
        // The string form splits the message into the cheapest segments; the 8-bit hint keeps
        // bytes that could pass for Kanji in 8-bit segments.
        std::string text(message.begin(), message.end());
        code.reset(QRcode_encodeString(text.c_str(), 0, toLevel(level), QR_MODE_8, 1));
    } else {
        // A NUL byte ends the string form early: such messages go whole into one 8-bit segment.
        code.reset(QRcode_encodeData(static_cast<int>(message.size()), message.data(), 0, toLevel(level)));
    }
    if (!code || code->width <= 0) return std::nullopt;

    QRCodeImage image;
    image.version = code->version;
    image.width = code->width + 2;
    image.modules.assign(static_cast<std::size_t>(image.width) * image.width, 0);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            // Bit 0 of each of libqrencode's module bytes is the colour: 1 is dark.
            if (code->data[y * code->width + x] & 1)
                image.modules[static_cast<std::size_t>(y + 1) * image.width + x + 1] = 1;
        }
    }
    return image;
}

}  // namespace sys
