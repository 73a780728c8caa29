#pragma once
// Colours: fixed sRGB or grey components, semantic system colours that resolve per appearance,
// and dynamic colours computed by a provider.

#include <functional>
#include <memory>
#include <string>

#include "platform/appkit/Appearance.h"

namespace appkit {

enum class SystemColor {
    Label, SecondaryLabel, TertiaryLabel, QuaternaryLabel, Separator, ControlBackground, WindowBackground,
    UnderPageBackground, Control, ControlText, Text, TextBackground, Accent, SelectedContentBackground,
    UnemphasizedSelectedContentBackground, SelectedText, SelectedTextBackground, DisabledControlText,
    PlaceholderText, Grid, HeaderText, Link, Red, Orange, Yellow, Green, Blue, Gray, Purple, Pink, Teal, Brown,
};

enum class ColorSpace { SRGB, GenericGray, DeviceRGB };

struct ColorComponents {
    double red = 0, green = 0, blue = 0, alpha = 1;
    bool operator==(const ColorComponents &) const = default;
};

class Color {
public:
    // Transparent black.
    Color() : space_(ColorSpace::SRGB), c_{0, 0, 0, 0} {}
    static Color sRGB(double red, double green, double blue, double alpha = 1);
    static Color deviceRGB(double red, double green, double blue, double alpha = 1);
    // A grey (calibrated white) with alpha.
    static Color white(double white, double alpha = 1);
    static Color system(SystemColor which);
    // A colour computed from the appearance each time it is resolved.
    static Color dynamic(std::string name, std::function<Color(const Appearance &)> provider);

    static Color clear() { return white(0, 0); }
    static Color black() { return white(0, 1); }
    static Color whiteColor() { return white(1, 1); }
    static Color labelColor() { return system(SystemColor::Label); }
    static Color secondaryLabelColor() { return system(SystemColor::SecondaryLabel); }
    static Color tertiaryLabelColor() { return system(SystemColor::TertiaryLabel); }
    static Color quaternaryLabelColor() { return system(SystemColor::QuaternaryLabel); }
    static Color separatorColor() { return system(SystemColor::Separator); }
    static Color controlBackgroundColor() { return system(SystemColor::ControlBackground); }
    static Color windowBackgroundColor() { return system(SystemColor::WindowBackground); }
    static Color controlColor() { return system(SystemColor::Control); }
    static Color controlTextColor() { return system(SystemColor::ControlText); }
    static Color textColor() { return system(SystemColor::Text); }
    static Color textBackgroundColor() { return system(SystemColor::TextBackground); }
    static Color controlAccentColor() { return system(SystemColor::Accent); }
    static Color selectedContentBackgroundColor() { return system(SystemColor::SelectedContentBackground); }
    static Color unemphasizedSelectedContentBackgroundColor() { return system(SystemColor::UnemphasizedSelectedContentBackground); }
    static Color disabledControlTextColor() { return system(SystemColor::DisabledControlText); }
    static Color placeholderTextColor() { return system(SystemColor::PlaceholderText); }
    static Color linkColor() { return system(SystemColor::Link); }
    static Color systemRedColor() { return system(SystemColor::Red); }
    static Color systemOrangeColor() { return system(SystemColor::Orange); }
    static Color systemYellowColor() { return system(SystemColor::Yellow); }
    static Color systemGreenColor() { return system(SystemColor::Green); }
    static Color systemBlueColor() { return system(SystemColor::Blue); }
    static Color systemGrayColor() { return system(SystemColor::Gray); }

    // True for system and dynamic colours (they change with the appearance).
    bool isDynamic() const { return kind_ != Kind::Fixed; }
    bool isSystem(SystemColor which) const { return kind_ == Kind::System && system_ == which; }
    ColorSpace colorSpace() const { return space_; }
    // The same colour with its alpha multiplied into the resolved alpha (fixed colours: replaced).
    Color withAlphaComponent(double alpha) const;
    // The sRGB components for appearance.
    ColorComponents resolved(const Appearance &appearance) const;
    // The sRGB components for Appearance::current().
    ColorComponents resolved() const { return resolved(Appearance::current()); }
    // A fixed sRGB colour resolved for the current appearance.
    Color usingSRGB() const;
    double redComponent() const { return resolved().red; }
    double greenComponent() const { return resolved().green; }
    double blueComponent() const { return resolved().blue; }
    double alphaComponent() const { return resolved().alpha; }
    // The grey level of a grey colour (for RGB colours: the mean of the components).
    double whiteComponent() const;
    // A short readable form for dumps and test failures.
    std::string description() const;

    bool operator==(const Color &o) const;

private:
    enum class Kind { Fixed, System, Dynamic };
    Kind kind_ = Kind::Fixed;
    ColorSpace space_;
    ColorComponents c_;
    SystemColor system_ = SystemColor::Label;
    double alphaFactor_ = 1;  // for system and dynamic colours
    std::string name_;
    std::shared_ptr<std::function<Color(const Appearance &)>> provider_;
};

}  // namespace appkit
