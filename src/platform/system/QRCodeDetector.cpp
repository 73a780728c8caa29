#define ZX_USE_UTF8 1
#include "platform/system/QRCodeDetector.h"

// zbar first: ZXing defines macros named as zbar's exception classes.
#include <zbar.h>
#include <ZXing/ReadBarcode.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <string>

namespace sys {

namespace {

// Data codewords per version at the levels L, M, Q and H (ISO/IEC 18004, table 7).
constexpr int kDataCodewords[40][4] = {
    {19, 16, 13, 9},         {34, 28, 22, 16},        {55, 44, 34, 26},        {80, 64, 48, 36},
    {108, 86, 62, 46},       {136, 108, 76, 60},      {156, 124, 88, 66},      {194, 154, 110, 86},
    {232, 182, 132, 100},    {274, 216, 154, 122},    {324, 254, 180, 140},    {370, 290, 206, 158},
    {428, 334, 244, 180},    {461, 365, 261, 197},    {523, 415, 295, 223},    {589, 453, 325, 253},
    {647, 507, 367, 283},    {721, 563, 397, 313},    {795, 627, 445, 341},    {861, 669, 485, 385},
    {932, 714, 512, 406},    {1006, 782, 568, 442},   {1094, 860, 614, 464},   {1174, 914, 664, 514},
    {1276, 1000, 718, 538},  {1370, 1062, 754, 596},  {1468, 1128, 808, 628},  {1531, 1193, 871, 661},
    {1631, 1267, 911, 701},  {1735, 1373, 985, 745},  {1843, 1455, 1033, 793}, {1955, 1541, 1115, 845},
    {2071, 1631, 1171, 901}, {2191, 1725, 1231, 961}, {2306, 1812, 1286, 986}, {2434, 1914, 1354, 1054},
    {2566, 1992, 1426, 1096}, {2702, 2102, 1502, 1142}, {2812, 2216, 1582, 1222}, {2956, 2334, 1666, 1276},
};

int levelIndex(char level) {
    switch (level) {
    case 'L': return 0;
    case 'M': return 1;
    case 'Q': return 2;
    case 'H': return 3;
    default: return -1;
    }
}

bool anyValid(const ZXing::Results &results) {
    return std::any_of(results.begin(), results.end(), [](const ZXing::Result &r) { return r.isValid(); });
}

// The image as packed 8-bit luminance, colour pixels laid over white as they would show.
std::vector<std::uint8_t> packedLuminance(const QRDetectorImage &image, int stride) {
    const bool rgba = image.format == QRDetectorImage::Format::RGBA8;
    std::vector<std::uint8_t> grey(static_cast<std::size_t>(image.width) * image.height);
    for (int y = 0; y < image.height; ++y) {
        const std::uint8_t *row = image.pixels + static_cast<std::size_t>(y) * stride;
        for (int x = 0; x < image.width; ++x) {
            std::uint8_t &out = grey[static_cast<std::size_t>(y) * image.width + x];
            if (!rgba) {
                out = row[x];
                continue;
            }
            const std::uint8_t *p = row + x * 4;
            int l = (p[0] * 299 + p[1] * 587 + p[2] * 114) / 1000;
            int a = p[3];
            out = static_cast<std::uint8_t>((l * a + 255 * (255 - a)) / 255);
        }
    }
    return grey;
}

// The image's stride when it can be read (pixels, a size, rows as long as the width); 0 otherwise.
int readableStride(const QRDetectorImage &image) {
    if (!image.pixels || image.width < 1 || image.height < 1) return 0;
    int pixelSize = image.format == QRDetectorImage::Format::RGBA8 ? 4 : 1;
    if (image.width > INT_MAX / pixelSize) return 0;
    int stride = image.bytesPerRow ? image.bytesPerRow : image.width * pixelSize;
    return stride < image.width * pixelSize ? 0 : stride;
}

// Images are enlarged for a last try only while the enlarged side stays within this bound.
constexpr int kMaxEnlargedSide = 2400;

// Luminance rows enlarged by an integer factor with bilinear interpolation (sample centres kept),
// rounded to the nearest value (halves up). Output pixel x samples source position
// (2x + 1 - factor) / (2 factor): whole units and a remainder in steps of 1 / (2 factor), so
// integer weights give the exact result.
std::vector<std::uint8_t> enlargedLuminance(const std::uint8_t *lum, int width, int height, int stride, int factor) {
    const int w2 = width * factor, h2 = height * factor, unit = 2 * factor;
    const std::uint32_t denominator = std::uint32_t(unit) * std::uint32_t(unit);
    // Per output column: the two source columns (clamped) and the right one's weight.
    struct Tap {
        int left, right;
        std::uint32_t weight;
    };
    auto taps = [&](int count, int limit) {
        std::vector<Tap> out(static_cast<std::size_t>(count) * factor);
        for (int i = 0; i < count * factor; ++i) {
            const int numerator = 2 * i + 1 - factor;
            // Floor division of numerator by unit (numerator may be negative).
            const int whole = numerator >= 0 ? numerator / unit : -((-numerator + unit - 1) / unit);
            out[std::size_t(i)] = {std::clamp(whole, 0, limit - 1), std::clamp(whole + 1, 0, limit - 1),
                                   std::uint32_t(numerator - whole * unit)};
        }
        return out;
    };
    const std::vector<Tap> columns = taps(width, width), rows = taps(height, height);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(w2) * h2);
    for (int y = 0; y < h2; ++y) {
        const Tap &r = rows[std::size_t(y)];
        const std::uint8_t *top = lum + static_cast<std::size_t>(r.left) * stride;
        const std::uint8_t *bottom = lum + static_cast<std::size_t>(r.right) * stride;
        const std::uint32_t wy1 = r.weight, wy0 = std::uint32_t(unit) - wy1;
        std::uint8_t *line = &out[static_cast<std::size_t>(y) * w2];
        for (int x = 0; x < w2; ++x) {
            const Tap &c = columns[std::size_t(x)];
            const std::uint32_t wx1 = c.weight, wx0 = std::uint32_t(unit) - wx1;
            const std::uint32_t sum = (top[c.left] * wx0 + top[c.right] * wx1) * wy0 + (bottom[c.left] * wx0 + bottom[c.right] * wx1) * wy1;
            line[x] = static_cast<std::uint8_t>((sum + denominator / 2) / denominator);
        }
    }
    return out;
}

}  // namespace

int QRDataCodewordCount(int version, char level) {
    int index = levelIndex(level);
    if (index < 0 || version < 1 || version > 40) return 0;
    return kDataCodewords[version - 1][index];
}

int QRVersionForDataCodewords(int count, char level) {
    // At each level the count grows strictly with the version, so at most one version matches.
    int index = levelIndex(level);
    if (index < 0) return 0;
    for (int v = 1; v <= 40; ++v)
        if (kDataCodewords[v - 1][index] == count) return v;
    return 0;
}

std::optional<std::vector<QRCodeObservation>> QRCodeDetect(const QRDetectorImage &image) {
    const int stride = readableStride(image);
    if (!stride) return std::nullopt;
    const int pixelSize = image.format == QRDetectorImage::Format::RGBA8 ? 4 : 1;

    // The detector sees luminance; colour pixels are laid over white first, as they would show.
    std::vector<std::uint8_t> grey;
    const std::uint8_t *lum = image.pixels;
    int lumStride = stride;
    if (pixelSize == 4) {
        grey = packedLuminance(image, stride);
        lum = grey.data();
        lumStride = image.width;
    }

    ZXing::ImageView view(lum, image.width, image.height, ZXing::ImageFormat::Lum, lumStride);
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    hints.setTryHarder(true);
    hints.setTryRotate(true);
    hints.setMaxNumberOfSymbols(255);
    ZXing::Results results = ZXing::ReadBarcodes(view, hints);
    if (results.empty()) {
        // The local-average threshold breaks up modules drawn with highlights and shading; one
        // threshold for the whole image reads those.
        hints.setBinarizer(ZXing::Binarizer::GlobalHistogram);
        results = ZXing::ReadBarcodes(view, hints);
    }
    if (results.empty()) {
        // Last, the image read as one upright symbol on a light ground (a rendered code): the
        // module grid is sampled from the symbol's outer corners, not found through its finders.
        hints.setBinarizer(ZXing::Binarizer::LocalAverage);
        hints.setIsPure(true);
        results = ZXing::ReadBarcodes(view, hints);
    }

    // Codes of fewer than about 3 pixels a module (a large symbol shown small) are read at two
    // and at three times the size, smoothly enlarged: the finders and the sampling grid are found
    // there as they are not at the original size.
    int scale = 1;
    std::vector<std::uint8_t> enlarged;
    for (int factor : {2, 3}) {
        if (anyValid(results) || std::max(image.width, image.height) > kMaxEnlargedSide / factor) break;
        enlarged = enlargedLuminance(lum, image.width, image.height, lumStride, factor);
        ZXing::ImageView big(enlarged.data(), image.width * factor, image.height * factor, ZXing::ImageFormat::Lum);
        hints.setIsPure(false);
        for (auto binarizer : {ZXing::Binarizer::LocalAverage, ZXing::Binarizer::GlobalHistogram}) {
            hints.setBinarizer(binarizer);
            results = ZXing::ReadBarcodes(big, hints);
            if (anyValid(results)) break;
        }
        scale = factor;
    }

    std::vector<QRCodeObservation> observations;
    for (const ZXing::Result &result : results) {
        if (!result.isValid()) continue;
        QRCodeObservation o;
        std::string level = result.ecLevel();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        // For QR codes the raw bytes are the data codewords after error correction.
        const ZXing::ByteArray &raw = result.rawBytes();
#pragma GCC diagnostic pop
        o.errorCorrectedPayload.assign(raw.begin(), raw.end());
        o.symbolVersion = level.size() == 1 ? QRVersionForDataCodewords(static_cast<int>(raw.size()), level[0]) : 0;
        // Without a version the codewords cannot be read as a symbol: only the text is given.
        o.isQRCode = o.symbolVersion != 0;
        o.payloadStringValue = result.text();

        const ZXing::Position &position = result.position();
        int minX = INT_MAX, minY = INT_MAX, maxX = INT_MIN, maxY = INT_MIN;
        for (const auto &p : position) {
            minX = std::min(minX, p.x / scale);
            maxX = std::max(maxX, p.x / scale);
            minY = std::min(minY, p.y / scale);
            maxY = std::max(maxY, p.y / scale);
        }
        double w = image.width, h = image.height;
        o.boundingBox.x = std::clamp(minX / w, 0.0, 1.0);
        o.boundingBox.width = std::clamp((maxX + 1 - minX) / w, 0.0, 1.0 - o.boundingBox.x);
        // Origin at the bottom left: the box's lower edge is the largest image row.
        o.boundingBox.y = std::clamp(1.0 - (maxY + 1) / h, 0.0, 1.0);
        o.boundingBox.height = std::clamp((maxY + 1 - minY) / h, 0.0, 1.0 - o.boundingBox.y);
        observations.push_back(std::move(o));
    }
    return observations;
}

std::optional<std::vector<std::string>> QRCodeReadPlainly(const QRDetectorImage &image) {
    const int stride = readableStride(image);
    if (!stride) return std::nullopt;
    std::vector<std::uint8_t> grey = packedLuminance(image, stride);
    std::unique_ptr<zbar::zbar_image_scanner_t, void (*)(zbar::zbar_image_scanner_t *)> scanner(
        zbar::zbar_image_scanner_create(), zbar::zbar_image_scanner_destroy);
    std::unique_ptr<zbar::zbar_image_t, void (*)(zbar::zbar_image_t *)> frame(zbar::zbar_image_create(),
                                                                              zbar::zbar_image_destroy);
    if (!scanner || !frame) return std::nullopt;
    zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
    zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
    // The bytes as the symbol holds them, not converted to text.
    zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_BINARY, 1);
    zbar::zbar_image_set_format(frame.get(), zbar_fourcc('Y', '8', '0', '0'));
    zbar::zbar_image_set_size(frame.get(), static_cast<unsigned>(image.width), static_cast<unsigned>(image.height));
    zbar::zbar_image_set_data(frame.get(), grey.data(), grey.size(), nullptr);
    std::vector<std::string> texts;
    if (zbar::zbar_scan_image(scanner.get(), frame.get()) > 0)
        for (const zbar::zbar_symbol_t *symbol = zbar::zbar_image_first_symbol(frame.get()); symbol;
             symbol = zbar::zbar_symbol_next(symbol))
            texts.emplace_back(zbar::zbar_symbol_get_data(symbol), zbar::zbar_symbol_get_data_length(symbol));
    return texts;
}

}  // namespace sys
