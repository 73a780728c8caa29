#pragma once
// Implementation detail of the toolkit's text: the Pango font map pinned to the DejaVu files,
// font descriptions for toolkit fonts, and contexts with fixed rendering options (no hinting,
// unrounded glyph positions) so metrics and pixels do not depend on the machine.

#include <cairo.h>
#include <pango/pangocairo.h>

#include "platform/appkit/AttributedString.h"
#include "platform/appkit/Font.h"

namespace appkit::pango_support {

// The process-wide font map that only knows the pinned DejaVu files (created on first use).
PangoFontMap *pinnedFontMap();
// A description of font on the pinned families; free with pango_font_description_free.
PangoFontDescription *describe(const Font &font);
// Applies the fixed font options to a Pango context.
void configure(PangoContext *context);
// Aligns layout's lines (natural and left: from the left edge; justified lines fill the width).
void setAlignment(PangoLayout *layout, TextAlignment alignment);
// Adds to list the attribute that keeps Pango from inserting hyphens where it breaks a word
// (a fingerprint or a path broken at a letter must not show a '-' it does not have).
void addNoHyphens(PangoAttrList *list);
// Gives layout an attribute list with only that attribute.
void setNoHyphens(PangoLayout *layout);
// Serialises the Pango work of the toolkit (Pango font maps are not thread-safe).
void lock();
void unlock();

}  // namespace appkit::pango_support
