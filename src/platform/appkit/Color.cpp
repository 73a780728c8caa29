/*
 * Represents a colour as fixed components, as a system colour looked up in a light/dark table, or
 * as a provider function run on demand. The static constructors only record which kind it is, so
 * system and dynamic colours take on numbers when resolved() is given an appearance. Conversion to
 * sRGB and the brightness average go through resolved(), while description() and equality work on
 * the stored form. An alpha set on an unresolved colour is kept beside it and applied after the
 * lookup.
 */
#include "platform/appkit/Color.h"

#include <cstdio>

namespace appkit {

namespace {
struct Pair {
    ColorComponents light, dark;
};

// Equal red, green and blue with an optional alpha: grey(0, 0.85) is black at 85% opacity, grey(1,
// 0.25) is white at 25%.
ColorComponents grey(double w, double a = 1) { return {w, w, w, a}; }

Pair systemPair(SystemColor c) {
    switch (c) {
    case SystemColor::Label: return {grey(0, 0.85), grey(1, 0.85)};
    case SystemColor::SecondaryLabel: return {grey(0, 0.5), grey(1, 0.55)};
    case SystemColor::TertiaryLabel: return {grey(0, 0.26), grey(1, 0.25)};
    case SystemColor::QuaternaryLabel: return {grey(0, 0.1), grey(1, 0.1)};
    case SystemColor::Separator: return {grey(0, 0.1), grey(1, 0.1)};
    case SystemColor::ControlBackground: return {grey(1), grey(0.118)};
    case SystemColor::WindowBackground: return {grey(0.925), grey(0.196)};
    case SystemColor::UnderPageBackground: return {grey(0.588), grey(0.157)};
    case SystemColor::Control: return {grey(1), grey(1, 0.25)};
    case SystemColor::ControlText: return {grey(0, 0.85), grey(1, 0.85)};
    case SystemColor::Text: return {grey(0), grey(1)};
    case SystemColor::TextBackground: return {grey(1), grey(0.118)};
    case SystemColor::Accent: return {{0, 0.478, 1, 1}, {0.039, 0.518, 1, 1}};
    case SystemColor::SelectedContentBackground: return {{0, 0.388, 0.882, 1}, {0, 0.345, 0.816, 1}};
    case SystemColor::UnemphasizedSelectedContentBackground: return {grey(0.863), grey(0.275)};
    case SystemColor::SelectedText: return {grey(0), grey(1)};
    case SystemColor::SelectedTextBackground: return {{0.702, 0.843, 1, 1}, {0.247, 0.388, 0.545, 1}};
    case SystemColor::DisabledControlText: return {grey(0, 0.25), grey(1, 0.25)};
    case SystemColor::PlaceholderText: return {grey(0, 0.25), grey(1, 0.25)};
    case SystemColor::Grid: return {grey(0.902), grey(0.102)};
    case SystemColor::HeaderText: return {grey(0, 0.85), grey(1, 0.85)};
    case SystemColor::Link: return {{0, 0.408, 0.855, 1}, {0.255, 0.612, 1, 1}};
    case SystemColor::Red: return {{1, 0.231, 0.188, 1}, {1, 0.271, 0.227, 1}};
    case SystemColor::Orange: return {{1, 0.584, 0, 1}, {1, 0.624, 0.039, 1}};
    case SystemColor::Yellow: return {{1, 0.8, 0, 1}, {1, 0.839, 0.039, 1}};
    case SystemColor::Green: return {{0.157, 0.804, 0.255, 1}, {0.196, 0.843, 0.294, 1}};
    case SystemColor::Blue: return {{0, 0.478, 1, 1}, {0.039, 0.518, 1, 1}};
    case SystemColor::Gray: return {{0.557, 0.557, 0.576, 1}, {0.557, 0.557, 0.576, 1}};
    case SystemColor::Purple: return {{0.686, 0.322, 0.871, 1}, {0.749, 0.353, 0.949, 1}};
    case SystemColor::Pink: return {{1, 0.176, 0.333, 1}, {1, 0.216, 0.373, 1}};
    case SystemColor::Teal: return {{0.349, 0.678, 0.769, 1}, {0.416, 0.769, 0.863, 1}};
    case SystemColor::Brown: return {{0.635, 0.518, 0.369, 1}, {0.675, 0.557, 0.408, 1}};
    }
    // Reached only for a value that matches no case; it gives black in light and white in dark,
    // the same as Text.
    return {grey(0), grey(1)};
}

const char *systemName(SystemColor c) {
    // Indexed by the enumerator's numeric value, so the order here must follow the declaration of
    // SystemColor. A new enumerator needs an entry at the same position as well as a case in
    // systemPair.
    static const char *names[] = {"labelColor", "secondaryLabelColor", "tertiaryLabelColor", "quaternaryLabelColor",
                                  "separatorColor", "controlBackgroundColor", "windowBackgroundColor",
                                  "underPageBackgroundColor", "controlColor", "controlTextColor", "textColor",
                                  "textBackgroundColor", "controlAccentColor", "selectedContentBackgroundColor",
                                  "unemphasizedSelectedContentBackgroundColor", "selectedTextColor",
                                  "selectedTextBackgroundColor", "disabledControlTextColor", "placeholderTextColor",
                                  "gridColor", "headerTextColor", "linkColor", "systemRedColor", "systemOrangeColor",
                                  "systemYellowColor", "systemGreenColor", "systemBlueColor", "systemGrayColor",
                                  "systemPurpleColor", "systemPinkColor", "systemTealColor", "systemBrownColor"};
    return names[static_cast<int>(c)];
}
}  // namespace

Color Color::sRGB(double r, double g, double b, double a) {
    Color c;
    c.space_ = ColorSpace::SRGB;
    c.c_ = {r, g, b, a};
    return c;
}

Color Color::deviceRGB(double r, double g, double b, double a) {
    Color c = sRGB(r, g, b, a);
    c.space_ = ColorSpace::DeviceRGB;
    return c;
}

Color Color::white(double w, double a) {
    Color c;
    c.space_ = ColorSpace::GenericGray;
    // The grey level goes into all three channels, so resolved() needs no special case for this
    // space and description() can print red alone.
    c.c_ = {w, w, w, a};
    return c;
}

Color Color::system(SystemColor which) {
    Color c;
    c.kind_ = Kind::System;
    c.system_ = which;
    return c;
}

Color Color::dynamic(std::string name, std::function<Color(const Appearance &)> provider) {
    Color c;
    c.kind_ = Kind::Dynamic;
    c.name_ = std::move(name);
    // Held through a shared pointer, which equality compares by address: copies of this colour
    // stay equal, but two calls with the same function give unequal colours.
    c.provider_ = std::make_shared<std::function<Color(const Appearance &)>>(std::move(provider));
    return c;
}

// Sets the alpha instead of multiplying it: a fixed colour with alpha 0.5 given 0.5 again stays at
// 0.5. Other kinds have no components yet, so the value waits in alphaFactor_ for resolved().
Color Color::withAlphaComponent(double alpha) const {
    Color c = *this;
    if (kind_ == Kind::Fixed)
        c.c_.alpha = alpha;
    else
        c.alphaFactor_ = alpha;
    return c;
}

ColorComponents Color::resolved(const Appearance &appearance) const {
    switch (kind_) {
    case Kind::Fixed: return c_;
    case Kind::System: {
        auto pair = systemPair(system_);
        // With a light appearance, Label starts as black at 0.85; an alphaFactor_ of 0.5 then
        // makes it 0.5, not 0.425.
        auto r = appearance.isDark() ? pair.dark : pair.light;
        // A system colour with an alpha component takes that alpha, as the frameworks do.
        if (alphaFactor_ != 1) r.alpha = alphaFactor_;
        return r;
    }
    case Kind::Dynamic: {
        // The provider may return a system or another dynamic colour, so its result is resolved
        // again with the same appearance. A provider that keeps returning its own colour would
        // never finish. The alpha set on the outer colour is applied last and wins over the inner
        // one.
        auto r = (*provider_)(appearance).resolved(appearance);
        if (alphaFactor_ != 1) r.alpha = alphaFactor_;
        return r;
    }
    }
    return c_;
}

// The result is a fixed colour that no longer follows the appearance. Component numbers are
// carried over as they are, whatever space they were stored in.
Color Color::usingSRGB() const {
    auto r = resolved();
    return sRGB(r.red, r.green, r.blue, r.alpha);
}

double Color::whiteComponent() const {
    auto r = resolved();
    // A plain mean without luminance weights, ignoring alpha: (0, 0.478, 1) gives about 0.493.
    return (r.red + r.green + r.blue) / 3;
}

std::string Color::description() const {
    // Large enough for the longest system name plus a number, and for four numbers in %g form.
    char buf[128];
    if (kind_ == Kind::System) {
        if (alphaFactor_ == 1) return systemName(system_);
        std::snprintf(buf, sizeof buf, "%s alpha %g", systemName(system_), alphaFactor_);
        return buf;
    }
    if (kind_ == Kind::Dynamic) return "dynamic " + name_;
    if (space_ == ColorSpace::GenericGray)
        std::snprintf(buf, sizeof buf, "white %g alpha %g", c_.red, c_.alpha);
    else
        std::snprintf(buf, sizeof buf, "rgba(%g, %g, %g, %g)", c_.red, c_.green, c_.blue, c_.alpha);
    return buf;
}

// Compares how colours are defined, not how they look: white(1, 1) and sRGB(1, 1, 1, 1) hold the
// same components but differ in space, so they are unequal.
bool Color::operator==(const Color &o) const {
    if (kind_ != o.kind_) return false;
    switch (kind_) {
    case Kind::Fixed: return space_ == o.space_ && c_ == o.c_;
    case Kind::System: return system_ == o.system_ && alphaFactor_ == o.alphaFactor_;
    case Kind::Dynamic: return provider_ == o.provider_ && alphaFactor_ == o.alphaFactor_;
    }
    return false;
}

}  // namespace appkit
