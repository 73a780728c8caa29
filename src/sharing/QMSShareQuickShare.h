#pragma once
// The rich forms of quick share's clipboard item. On Linux the rich text is RTF with the code as
// an embedded PNG picture (there is no RTFD); the HTML carries the code as a data URL.

#include <string>

#include "platform/foundation/Value.h"

// The summary with "&", "<", ">" and the double quote escaped and line feeds as "<br>", under the
// code shown 320 points wide and shownHeight high.
std::string QMSShareQuickShareHTML(const std::string &summary, const foundation::Data &png, double shownHeight);
// The code as a \pngblip picture shown 320 points wide, two paragraph breaks, then the summary in
// Helvetica at 14 points (non-ASCII characters as \u escapes).
std::string QMSShareQuickShareRTF(const std::string &summary, const foundation::Data &png, int pixelsWide, int pixelsHigh);
