/*
 * Moves pixels between a Bitmap's own bytes and short-lived Cairo surfaces, which do the scaling,
 * painting and PNG coding. Each such operation builds a surface with toCairo, lets Cairo work on
 * it, reads any result back with fromCairo and destroys the surface before it returns. TIFF output
 * skips Cairo: libtiff takes the rows straight from the bytes and writes through callbacks into a
 * memory buffer. Failures come back as an empty optional, a null image or nothing painted.
 */
#include "platform/appkit/Bitmap.h"

#include <cairo.h>
#include <tiffio.h>

#include <algorithm>
#include <cstring>

#include "platform/appkit/BitmapSupport.h"
#include "platform/appkit/CairoGraphicsContext.h"

namespace appkit {

namespace {

// Cairo keeps premultiplied native-endian ARGB words; the bitmap keeps straight RGBA bytes.
void fromCairo(cairo_surface_t *surface, std::vector<std::uint8_t> &rgba, int width, int height) {
    // Cairo may hold drawing back; without the flush the pixels read directly below could be
    // stale.
    cairo_surface_flush(surface);
    const unsigned char *data = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint32_t p;
            // Rows are found by stride, which may be larger than width * 4.
            std::memcpy(&p, data + std::size_t(y) * stride + std::size_t(x) * 4, 4);
            std::uint32_t a = p >> 24;
            std::uint8_t *out = &rgba[(std::size_t(y) * width + x) * 4];
            auto un = [&](std::uint32_t c) {
                // Undoes the premultiplication, rounding to nearest: a stored 64 at alpha 128
                // gives (64 * 255 + 64) / 128 = 128. Alpha 0 would divide by zero and gives 0; the
                // cap holds results within a byte when a stored colour exceeds its alpha.
                return static_cast<std::uint8_t>(a ? std::min<std::uint32_t>(255, (c * 255 + a / 2) / a) : 0);
            };
            out[0] = un((p >> 16) & 0xff);
            out[1] = un((p >> 8) & 0xff);
            out[2] = un(p & 0xff);
            out[3] = static_cast<std::uint8_t>(a);
        }
    }
}

// The caller owns the returned surface and must destroy it; null means Cairo could not create it.
cairo_surface_t *toCairo(const std::vector<std::uint8_t> &rgba, int width, int height) {
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    cairo_surface_flush(surface);
    unsigned char *data = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::uint8_t *in = &rgba[(std::size_t(y) * width + x) * 4];
            std::uint32_t a = in[3];
            // Rounds c * a / 255, which is at most a, so no channel spills into its neighbour in
            // the packed word. The step loses precision: 200 at alpha 128 is stored as 100 and
            // comes back from fromCairo as 199.
            auto pre = [&](std::uint32_t c) { return (c * a + 127) / 255; };
            std::uint32_t p = (a << 24) | (pre(in[0]) << 16) | (pre(in[1]) << 8) | pre(in[2]);
            std::memcpy(data + std::size_t(y) * stride + std::size_t(x) * 4, &p, 4);
        }
    }
    // Tells Cairo that the pixels changed behind its back, so it does not rely on anything cached
    // before.
    cairo_surface_mark_dirty(surface);
    return surface;
}

cairo_filter_t filterFor(ImageInterpolation interpolation) {
    switch (interpolation) {
    case ImageInterpolation::None: return CAIRO_FILTER_NEAREST;
    case ImageInterpolation::Low: return CAIRO_FILTER_BILINEAR;
    case ImageInterpolation::High: return CAIRO_FILTER_BEST;
    }
    return CAIRO_FILTER_GOOD;
}

// Takes the target rectangle in device pixels and needs all four sizes above zero, since they form
// the scale: a source 100 wide drawn 250 wide is scaled by 2.5. The caller's clip and operator
// stay in force; only the transform is replaced.
void paintScaled(cairo_t *cr, cairo_surface_t *source, int sw, int sh, double x, double y, double w, double h,
                 ImageInterpolation interpolation, double alpha) {
    cairo_save(cr);
    cairo_identity_matrix(cr);
    cairo_translate(cr, x, y);
    cairo_scale(cr, w / sw, h / sh);
    cairo_set_source_surface(cr, source, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), filterFor(interpolation));
    // Pixels beyond the edge repeat the edge, so scaling does not fade the border.
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    // Now in source units, this rectangle covers exactly the target. The clip is needed because
    // the padded edge would otherwise paint on over everything around it.
    cairo_rectangle(cr, 0, 0, sw, sh);
    cairo_clip(cr);
    cairo_paint_with_alpha(cr, alpha);
    cairo_restore(cr);
}

// Feeds PNG bytes to Cairo from a vector it only borrows, which must outlive the decoding.
struct PngReader {
    const std::vector<std::uint8_t> *data;
    std::size_t offset = 0;
    static cairo_status_t read(void *closure, unsigned char *out, unsigned int length) {
        auto *r = static_cast<PngReader *>(closure);
        // A request past the end fails as a whole: with 10 bytes, offset 8 and length 4, nothing
        // is copied and the offset stays.
        if (r->offset + length > r->data->size()) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(out, r->data->data() + r->offset, length);
        r->offset += length;
        return CAIRO_STATUS_SUCCESS;
    }
};

cairo_status_t appendTo(void *closure, const unsigned char *data, unsigned int length) {
    auto *out = static_cast<std::vector<std::uint8_t> *>(closure);
    out->insert(out->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
}

// libtiff writes through these callbacks into a growing buffer.
struct TiffBuffer {
    std::vector<std::uint8_t> bytes;
    // Where the next write lands; it may lie before or beyond the end of bytes.
    toff_t position = 0;
};

tmsize_t tiffRead(thandle_t, void *, tmsize_t) { return 0; }
tmsize_t tiffWrite(thandle_t handle, void *data, tmsize_t size) {
    auto *b = static_cast<TiffBuffer *>(handle);
    if (size < 0) return -1;
    // Grows only when the write passes the end. With 100 bytes, writing 4 at position 4 overwrites
    // in place, while writing 4 at position 98 makes it 102.
    if (b->position + size > b->bytes.size()) b->bytes.resize(b->position + size);
    std::memcpy(b->bytes.data() + b->position, data, size_t(size));
    b->position += size;
    return size;
}
toff_t tiffSeek(thandle_t handle, toff_t offset, int whence) {
    auto *b = static_cast<TiffBuffer *>(handle);
    // toff_t is unsigned, so a backward offset arrives wrapped, and the addition below wraps it
    // back. Seeking past the end does not grow the buffer; the next write does, filling the gap
    // with zeros.
    toff_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? b->position : b->bytes.size();
    b->position = base + offset;
    return b->position;
}
// Nothing to release: the buffer belongs to tiffData and outlives the TIFF handle.
int tiffClose(thandle_t) { return 0; }
toff_t tiffSize(thandle_t handle) { return static_cast<TiffBuffer *>(handle)->bytes.size(); }
// Returning 0 declines memory mapping.
int tiffMap(thandle_t, void **, toff_t *) { return 0; }
void tiffUnmap(thandle_t, void *, toff_t) {}

}  // namespace

std::optional<Bitmap> Bitmap::create(int width, int height) {
    // The limit bounds the allocation: 16384 x 16384 pixels of 4 bytes make 1 GiB.
    if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) return std::nullopt;
    return Bitmap(width, height);
}

// Copies the pixels, so later painting in the context does not change the bitmap.
Bitmap Bitmap::fromContext(const CairoGraphicsContext &context) {
    Bitmap b(context.width(), context.height());
    fromCairo(static_cast<cairo_surface_t *>(context.surface()), b.rgba_, b.width_, b.height_);
    return b;
}

std::optional<Bitmap> Bitmap::fromPNG(const std::vector<std::uint8_t> &data) {
    PngReader reader{&data};
    cairo_surface_t *surface = cairo_image_surface_create_from_png_stream(&PngReader::read, &reader);
    std::optional<Bitmap> result;
    if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
        int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
        // A PNG that decodes but has a side over kMaxSide also ends as an empty result.
        result = create(w, h);
        if (result) {
            // Grey and RGB PNGs come back in other formats: paint them into ARGB first.
            cairo_surface_t *argb = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
            cairo_t *cr = cairo_create(argb);
            cairo_set_source_surface(cr, surface, 0, 0);
            cairo_paint(cr);
            cairo_destroy(cr);
            fromCairo(argb, result->rgba_, w, h);
            cairo_surface_destroy(argb);
        }
    }
    // Cairo reports a failed decode through an error surface rather than null, so it is destroyed
    // on both paths.
    cairo_surface_destroy(surface);
    return result;
}

std::uint32_t Bitmap::pixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
    const std::uint8_t *p = &rgba_[(std::size_t(y) * width_ + x) * 4];
    // Straight colour, not premultiplied: bytes 255, 128, 0, 64 give 0x40FF8000.
    return (std::uint32_t(p[3]) << 24) | (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
}

std::optional<Bitmap> Bitmap::scaled(int width, int height, ImageInterpolation interpolation) const {
    auto out = create(width, height);
    if (!out || width_ < 1) return std::nullopt;
    cairo_surface_t *source = toCairo(rgba_, width_, height_);
    if (!source) return std::nullopt;
    cairo_surface_t *target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t *cr = cairo_create(target);
    // Each axis has its own scale, so proportions are not kept: 200 x 100 into 50 x 50 scales by
    // 0.25 and 0.5.
    paintScaled(cr, source, width_, height_, 0, 0, width, height, interpolation, 1);
    cairo_destroy(cr);
    fromCairo(target, out->rgba_, width, height);
    cairo_surface_destroy(target);
    cairo_surface_destroy(source);
    return out;
}

std::vector<std::uint8_t> Bitmap::grey8() const {
    std::vector<std::uint8_t> grey(std::size_t(width_) * height_);
    for (std::size_t i = 0; i < grey.size(); ++i) {
        const std::uint8_t *p = &rgba_[i * 4];
        // The weights add up to 1000 and 500 rounds: pure green gives (149685 + 500) / 1000 = 150.
        int l = (p[0] * 299 + p[1] * 587 + p[2] * 114 + 500) / 1000;
        // Mixes with white by alpha: that green at alpha 128 gives (19200 + 32385 + 127) / 255 =
        // 202, and a fully transparent pixel gives 255.
        grey[i] = static_cast<std::uint8_t>((l * p[3] + 255 * (255 - p[3]) + 127) / 255);
    }
    return grey;
}

// The detour through premultiplied pixels can shift colours of partly transparent pixels slightly
// and turns those of fully transparent ones to 0.
std::optional<std::vector<std::uint8_t>> Bitmap::pngData() const {
    if (width_ < 1) return std::nullopt;
    cairo_surface_t *surface = toCairo(rgba_, width_, height_);
    if (!surface) return std::nullopt;
    std::vector<std::uint8_t> out;
    cairo_status_t status = cairo_surface_write_to_png_stream(surface, &appendTo, &out);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) return std::nullopt;
    return out;
}

std::optional<std::vector<std::uint8_t>> Bitmap::tiffData() const {
    if (width_ < 1) return std::nullopt;
    TiffBuffer buffer;
    // The buffer's address is the handle that libtiff passes to each callback; the name is just a
    // label.
    TIFF *tiff = TIFFClientOpen("bitmap", "w", &buffer, tiffRead, tiffWrite, tiffSeek, tiffClose, tiffSize,
                                tiffMap, tiffUnmap);
    if (!tiff) return std::nullopt;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, std::uint32_t(width_));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, std::uint32_t(height_));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 4);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    // RGB accounts for three of the four samples; this declares the fourth as alpha that is not
    // multiplied into the colours, matching the bytes of rgba_.
    std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
    // Asked for after the size and sample tags, because libtiff derives the default from the bytes
    // in a row.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0));
    bool ok = true;
    std::vector<std::uint8_t> row(std::size_t(width_) * 4);
    for (int y = 0; y < height_ && ok; ++y) {
        // libtiff takes a non-const row and may alter it while encoding, so it gets a copy.
        std::memcpy(row.data(), &rgba_[std::size_t(y) * width_ * 4], row.size());
        ok = TIFFWriteScanline(tiff, row.data(), std::uint32_t(y), 0) >= 0;
    }
    // Closing writes out the last strip and the directory through the callbacks, so the buffer is
    // complete only after this. It also frees the handle when a row failed.
    TIFFClose(tiff);
    if (!ok) return std::nullopt;
    return std::move(buffer.bytes);
}

std::shared_ptr<Image> Bitmap::image() const {
    auto png = pngData();
    if (!png) return nullptr;
    // One unit of image size per pixel.
    return Image::withData(std::move(*png), Size{double(width_), double(height_)});
}

void Bitmap::drawInto(CairoGraphicsContext &context, double x, double y, double width, double height,
                      ImageInterpolation interpolation, double alpha) const {
    if (width_ < 1 || width <= 0 || height <= 0) return;
    cairo_surface_t *source = toCairo(rgba_, width_, height_);
    if (!source) return;
    cairo_surface_t *target = static_cast<cairo_surface_t *>(context.surface());
    // A fresh cairo_t on the surface: the clip, transform and operator set in the context do not
    // apply here, unlike in bitmap_support::paint.
    cairo_t *cr = cairo_create(target);
    paintScaled(cr, source, width_, height_, x, y, width, height, interpolation, alpha);
    cairo_destroy(cr);
    cairo_surface_destroy(source);
}

namespace bitmap_support {

// Borrows the caller's cairo_t and leaves its state as it was, through the save and restore in
// paintScaled.
void paint(const Bitmap &bitmap, void *context, double x, double y, double width, double height,
           ImageInterpolation interpolation, double alpha) {
    if (bitmap.width() < 1 || width <= 0 || height <= 0) return;
    cairo_surface_t *source = toCairo(bitmap.rgba(), bitmap.width(), bitmap.height());
    if (!source) return;
    paintScaled(static_cast<cairo_t *>(context), source, bitmap.width(), bitmap.height(), x, y, width, height,
                interpolation, alpha);
    cairo_surface_destroy(source);
}

}  // namespace bitmap_support

}  // namespace appkit
