#pragma once
// The colour panel a colour well opens: a palette of the system colours and hue, saturation and
// brightness fields. Picking a swatch, or entering the fields and pressing Return, sets the
// active well's colour and sends its action. One panel serves the process.

#include <memory>
#include <vector>

#include "platform/appkit/Window.h"

namespace appkit {

class ColorWell;
class TextField;

// Hue in degrees (0...360), saturation and brightness 0...1.
struct HSB {
    double hue = 0, saturation = 0, brightness = 0;
};
HSB hsbOf(const Color &color);
Color colorWithHSB(const HSB &hsb, double alpha = 1);

class ColorPanel : public Panel {
public:
    ColorPanel();
    static std::shared_ptr<ColorPanel> shared();
    // The palette: the system colours, then black, grey and white.
    static std::vector<Color> paletteColors();
    static constexpr double kSwatch = 22, kGap = 4, kMargin = 12;

    // The well that receives choices (nullptr: none; choices then only show in the panel).
    std::shared_ptr<ColorWell> target() const { return target_.lock(); }
    void setTarget(const std::shared_ptr<ColorWell> &well);
    // Shows color in the fields (no action).
    void showColor(const Color &color);
    // A choice in the panel: shown, then given to the target.
    void choose(const Color &color);
    // The rect of palette swatch index in the content view (flipped: y down).
    Rect swatchRect(size_t index) const;
    std::shared_ptr<TextField> hueField() const { return fields_[0]; }
    std::shared_ptr<TextField> saturationField() const { return fields_[1]; }
    std::shared_ptr<TextField> brightnessField() const { return fields_[2]; }
    // Takes the fields' values (Return in a field does this).
    void applyFields();

private:
    void build();
    std::weak_ptr<ColorWell> target_;
    std::shared_ptr<TextField> fields_[3];
    std::shared_ptr<View> preview_;
    Color current_ = Color::whiteColor();
};

}  // namespace appkit
