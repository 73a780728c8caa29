#pragma once
// Inside the toolkit: painting a Bitmap with a Cairo context (cairo_t *).

#include "platform/appkit/Bitmap.h"

namespace appkit::bitmap_support {

// Paints the bitmap scaled into the device rect (x, y, width, height) through cr's current
// clip, operator and target.
void paint(const Bitmap &bitmap, void *cr, double x, double y, double width, double height,
           ImageInterpolation interpolation, double alpha);

}  // namespace appkit::bitmap_support
