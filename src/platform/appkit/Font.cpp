/*
 * Builds font descriptions as plain values: the factories fill in a new Font, mostly by way of
 * systemFont, and the with... methods change a copy and leave the font they are called on as it
 * was.
 */
#include "platform/appkit/Font.h"

#include <cstdio>

namespace appkit {

namespace {
// Zero, negative and NaN sizes all fail the comparison and take the fallback.
double orDefault(double size, double fallback) { return size > 0 ? size : fallback; }
}

Font Font::systemFont(double size, double weight) {
    Font f;
    f.size_ = orDefault(size, systemFontSize());
    f.weight_ = weight;
    return f;
}

Font Font::boldSystemFont(double size) { return systemFont(size, FontWeight::Bold); }

Font Font::monospacedSystemFont(double size, double weight) {
    Font f = systemFont(size, weight);
    f.family_ = kMonospacedFamily;
    f.monospaced_ = true;
    return f;
}

Font Font::monospacedDigitSystemFont(double size, double weight) {
    Font f = systemFont(size, weight);
    f.monospacedDigits_ = true;
    return f;
}

// The size is settled before systemFont sees it, which would turn 0 into 13: menuFont(0) is 14
// points, labelFont(0) is 10.
Font Font::menuFont(double size) { return systemFont(orDefault(size, 14)); }
Font Font::labelFont(double size) { return systemFont(orDefault(size, labelFontSize())); }
Font Font::messageFont(double size) { return systemFont(orDefault(size, 13)); }
Font Font::titleBarFont(double size) { return systemFont(orDefault(size, 13), FontWeight::Bold); }

Font Font::named(std::string name, double size) {
    Font f;
    f.family_ = std::move(name);
    f.size_ = orDefault(size, systemFontSize());
    // Fixed pitch is decided by an exact, case-sensitive match with these names.
    f.monospaced_ = f.family_ == "Menlo" || f.family_ == "Monaco" || f.family_ == "Courier" ||
                    f.family_ == "SF Mono" || f.family_ == "DejaVu Sans Mono";
    return f;
}

Font Font::withSize(double size) const {
    Font f = *this;
    f.size_ = orDefault(size, systemFontSize());
    return f;
}

Font Font::withBold(bool bold) const {
    Font f = *this;
    // Sets the weight outright: a Heavy font made bold goes from 0.56 to 0.4, and a Medium one
    // with bold off from 0.23 to 0.
    f.weight_ = bold ? FontWeight::Bold : FontWeight::Regular;
    return f;
}

Font Font::withItalic(bool italic) const {
    Font f = *this;
    f.italic_ = italic;
    return f;
}

std::string Font::description() const {
    char buf[160];
    std::string fam = family_ == kSystemFamily ? "system" : family_ == kMonospacedFamily ? "monospaced" : family_;
    // A long family name is cut to fit buf. monospacedDigitSystemFont(11) gives "system 11
    // monodigits".
    std::snprintf(buf, sizeof buf, "%s %g%s%s%s", fam.c_str(), size_, isBold() ? " bold" : "",
                  italic_ ? " italic" : "", monospacedDigits_ ? " monodigits" : "");
    return buf;
}

}  // namespace appkit
