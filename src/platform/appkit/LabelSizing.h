#pragma once

// How big a label's text is when it wraps at a given width. The layout engine measures wrapping
// labels this way at the width their constraints give them, so that a label narrower than its line
// takes the height of all its lines instead of being cut at its foot.

#include "platform/appkit/Geometry.h"

namespace appkit {

class TextField;

// The size of a non-editable label's text wrapped at wrapAt points (frame width, padding
// included); wrapAt <= 0, or a label limited to one line, measures its natural single-line size.
Size labelSizeWrappedAt(const TextField &label, double wrapAt);

// A label that wraps at whatever width layout gives it: more than one line allowed and no
// explicit preferredMaxLayoutWidth.
bool wrapsAtLayoutWidth(const TextField &label);

}  // namespace appkit
