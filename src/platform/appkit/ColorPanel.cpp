/*
 * Ties colour wells to one shared panel and converts between colours and hue, saturation and
 * brightness. A swatch click or an edited field ends in choose, which shows the colour and then
 * hands it to the target well. A well becomes the target in activate and lets go in deactivate;
 * both call setTarget on the panel, which may call deactivate on a well in turn, so the order of
 * their state changes matters. The panel's views are made by build, which needs a shared pointer
 * to the panel, so shared() constructs first and builds second.
 */
#include "platform/appkit/ColorPanel.h"

#include <algorithm>
#include <cmath>

#include "platform/appkit/ControlDrawing.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/ValueControls.h"

namespace appkit {

namespace {

// The 14 palette colours fill two rows of 7. The second row ends at y = 12 + 26 + 22 = 60, above
// the first field at 74.
constexpr int kPerRow = 7;
constexpr double kFieldTop = 74, kFieldRow = 28;

// The swatches; a click picks one.
class PaletteView : public View {
public:
    PaletteView(Rect frame, std::weak_ptr<ColorPanel> panel) : View(frame), panel_(std::move(panel)) {}
    bool isFlipped() const override { return true; }
    void drawRect(const Rect &) override {
        auto *ctx = GraphicsContext::current();
        auto panel = panel_.lock();
        if (!ctx || !panel) return;
        auto colors = ColorPanel::paletteColors();
        for (size_t i = 0; i < colors.size(); ++i) {
            // swatchRect answers in the content view's coordinates, so the view's own origin is
            // taken off here and added back in mouseDown. Both must change together or clicks miss
            // the drawn swatches.
            Rect r = panel->swatchRect(i).offsetBy(-frame().minX(), -frame().minY());
            ctx->setFillColor(colors[i]);
            ctx->fillRoundedRect(r, 3);
            ctx->setStrokeColor(Color::white(0, 0.25));
            ctx->setLineWidth(1);
            ctx->strokeRoundedRect(r.insetBy(0.5, 0.5), 3);
        }
    }
    void mouseDown(const Event &e) override {
        auto panel = panel_.lock();
        if (!panel) return;
        Point p = convertPointFrom(e.locationInWindow, nullptr);
        p = {p.x + frame().minX(), p.y + frame().minY()};
        auto colors = ColorPanel::paletteColors();
        // A click in a gap between swatches matches no rect and changes nothing.
        for (size_t i = 0; i < colors.size(); ++i)
            if (panel->swatchRect(i).contains(p)) return panel->choose(colors[i]);
    }

private:
    std::weak_ptr<ColorPanel> panel_;
};

std::string roundedNumber(double v) { return std::to_string(long(std::lround(v))); }

}  // namespace

HSB hsbOf(const Color &color) {
    // System and dynamic colours are turned into numbers for the current appearance, so the same
    // colour can give another HSB after the appearance changes.
    ColorComponents c = color.resolved();
    double mx = std::max({c.red, c.green, c.blue}), mn = std::min({c.red, c.green, c.blue}), d = mx - mn;
    HSB h;
    h.brightness = mx;
    // Black has a maximum of 0; the test avoids dividing by it.
    h.saturation = mx > 0 ? d / mx : 0;
    // Greys have no spread between components, so hue stays 0 and nothing is divided by d.
    if (d > 0) {
        if (mx == c.red)
            h.hue = 60 * std::fmod((c.green - c.blue) / d, 6.0);
        else if (mx == c.green)
            h.hue = 60 * ((c.blue - c.red) / d + 2);
        else
            h.hue = 60 * ((c.red - c.green) / d + 4);
        // When red is largest and blue exceeds green the angle is negative: 1, 0, 0.5 gives -30,
        // which becomes 330.
        if (h.hue < 0) h.hue += 360;
    }
    return h;
}

Color colorWithHSB(const HSB &hsb, double alpha) {
    // Hue 360 wraps to 0, which keeps int(h) within 0 to 5 in the switch below.
    double h = std::fmod(std::clamp(hsb.hue, 0.0, 360.0), 360.0) / 60, s = std::clamp(hsb.saturation, 0.0, 1.0),
           v = std::clamp(hsb.brightness, 0.0, 1.0);
    // For hue 30, saturation 0.5 and brightness 0.8: c = 0.4, x = 0.2 and m = 0.4, so the result
    // is 0.8, 0.6, 0.4.
    double c = v * s, x = c * (1 - std::abs(std::fmod(h, 2.0) - 1)), m = v - c;
    double r = 0, g = 0, b = 0;
    switch (int(h)) {
    case 0: r = c, g = x; break;
    case 1: r = x, g = c; break;
    case 2: g = c, b = x; break;
    case 3: g = x, b = c; break;
    case 4: r = x, b = c; break;
    default: r = c, b = x; break;
    }
    return Color::sRGB(r + m, g + m, b + m, alpha);
}

// The position in this list is the index swatchRect takes. System colours stay dynamic here, so a
// well that gets one receives the dynamic colour and not fixed numbers.
std::vector<Color> ColorPanel::paletteColors() {
    return {Color::systemRedColor(),        Color::systemOrangeColor(),   Color::systemYellowColor(),
            Color::systemGreenColor(),      Color::system(SystemColor::Teal), Color::systemBlueColor(),
            Color::system(SystemColor::Purple), Color::system(SystemColor::Pink), Color::system(SystemColor::Brown),
            Color::systemGrayColor(),       Color::black(),               Color::white(0.33),
            Color::white(0.67),             Color::whiteColor()};
}

// The width follows from the swatch grid: 24 + 154 + 24 = 202. The height of 172 is repeated in
// build and has to match.
ColorPanel::ColorPanel() : Panel(Rect{0, 0, 2 * kMargin + kPerRow * kSwatch + (kPerRow - 1) * kGap, 172}, WindowStyle::Titled | WindowStyle::Closable) {
    setTitle("Colors");
    setFloatingPanel(true);
    setReleasedWhenClosed(false);
}

std::shared_ptr<ColorPanel> ColorPanel::shared() {
    // The static pointer is initialised once and keeps the panel alive after it is closed.
    static std::shared_ptr<ColorPanel> panel = [] {
        auto p = std::make_shared<ColorPanel>();
        p->build();
        return p;
    }();
    return panel;
}

// Index 8 is row 1, column 1, which gives x = y = 12 + 26 = 38.
Rect ColorPanel::swatchRect(size_t index) const {
    size_t row = index / kPerRow, col = index % kPerRow;
    return {kMargin + double(col) * (kSwatch + kGap), kMargin + double(row) * (kSwatch + kGap), kSwatch, kSwatch};
}

void ColorPanel::build() {
    double width = contentRectForFrameRect(frame()).width();
    auto content = View::make({0, 0, width, 172});
    content->setFlipped(true);
    // The panel owns these views and fields, so they refer back to it weakly; a strong pointer
    // would form a cycle.
    std::weak_ptr<ColorPanel> weak = sharedAs<ColorPanel>();
    content->addSubview(std::make_shared<PaletteView>(Rect{0, 0, width, kFieldTop - 8}, weak));
    const char *labels[] = {"Hue", "Saturation", "Brightness"};
    for (int i = 0; i < 3; ++i) {
        double y = kFieldTop + i * kFieldRow;
        auto label = TextField::labelWithString(labels[i]);
        label->setFrame({kMargin, y + 3, 76, 17});
        content->addSubview(label);
        auto field = TextField::make({kMargin + 80, y, 56, 22});
        auto formatter = std::make_shared<NumberFormatter>();
        formatter->minimum = 0;
        formatter->maximum = i == 0 ? 360 : 100;
        field->setFormatter(formatter);
        field->setAction({"applyColorFields:", [weak](Object *) {
                              if (auto p = weak.lock()) p->applyFields();
                          }});
        content->addSubview(field);
        fields_[i] = field;
    }
    preview_ = View::make({kMargin + 148, kFieldTop, width - kMargin * 2 - 148, kFieldRow * 2 + 22});
    preview_->setWantsLayer(true);
    preview_->layer().setCornerRadius(4);
    content->addSubview(preview_);
    setContentView(content);
    // Runs last, because showColor fills only fields and a preview that already exist.
    showColor(current_);
}

void ColorPanel::showColor(const Color &color) {
    current_ = color;
    HSB h = hsbOf(color);
    // build sets the three fields together, so testing the first is enough. Before that only
    // current_ is recorded.
    if (fields_[0]) {
        fields_[0]->setStringValue(roundedNumber(h.hue));
        fields_[1]->setStringValue(roundedNumber(h.saturation * 100));
        fields_[2]->setStringValue(roundedNumber(h.brightness * 100));
    }
    if (preview_) preview_->layer().setBackgroundColor(color);
}

void ColorPanel::choose(const Color &color) {
    showColor(color);
    if (auto well = target()) well->chooseColor(color);
}

void ColorPanel::applyFields() {
    // Saturation and brightness are shown as percentages, so 50 becomes 0.5. The new colour takes
    // the default alpha of 1.
    HSB h{fields_[0]->doubleValue(), fields_[1]->doubleValue() / 100, fields_[2]->doubleValue() / 100};
    choose(colorWithHSB(h));
}

void ColorPanel::setTarget(const std::shared_ptr<ColorWell> &well) {
    // The new target is stored before the old well is deactivated. The old well then sees that it
    // is no longer the target and does not clear the new one.
    auto old = target_.lock();
    target_ = well;
    if (old && old != well) old->deactivate();
    if (well) showColor(well->color());
}

// --- The well

namespace {
// The panel is an auxiliary of the window of the well it edits: when that window is ordered out
// or closed (a sheet ends), the well lets go and the panel closes with it.
class ColorPanelOwnerWatch : public ChangeObserver {
public:
    void objectDidChange(Object &object, std::string_view property) override {
        auto *w = property == "visible" ? dynamic_cast<Window *>(&object) : nullptr;
        // Only a window that has just become hidden matters; other objects and properties are
        // ignored.
        if (!w || w->isVisible()) return;
        auto panel = ColorPanel::shared();
        auto well = panel->target();
        if (!well || well->window().get() != w) return;
        well->deactivate();
        panel->orderOut();
    }
};
}  // namespace

void ColorWell::activate(bool) {
    static ColorPanelOwnerWatch watch;
    // The comma expression registers the observer on the first activation only. The observer is
    // static too, so the registered pointer stays valid between calls.
    static const bool watching = (addChangeObserver(&watch), true);
    (void)watching;
    active_ = true;
    auto panel = ColorPanel::shared();
    // Takes the panel from the well that had it, deactivating that one, and loads this well's
    // colour into the fields.
    panel->setTarget(sharedAs<ColorWell>());
    panel->orderFront();
    propertyDidChange("active");
}

void ColorWell::deactivate() {
    if (!active_) return;
    // Cleared before setTarget(nullptr), which calls deactivate on this same well again; the early
    // return above ends that recursion.
    active_ = false;
    auto panel = ColorPanel::shared();
    if (panel->target().get() == this) panel->setTarget(nullptr);
    propertyDidChange("active");
}

void ColorWell::drawRect(const Rect &) {
    auto *ctx = GraphicsContext::current();
    if (!ctx) return;
    Rect b = bounds().insetBy(0.5, 0.5);
    const control_drawing::Palette pal = control_drawing::Palette::current();
    ctx->setFillColor(pal.bezel());
    ctx->fillRoundedRect(b, 5);
    ctx->setStrokeColor(isActive() ? Color::controlAccentColor() : pal.bezelBorder());
    ctx->setLineWidth(isActive() ? 2 : 1);
    ctx->strokeRoundedRect(b, 5);
    Rect swatch = bounds().insetBy(4, 4);
    ctx->setFillColor(color());
    ctx->fillRoundedRect(swatch, 3);
    ctx->setStrokeColor(Color::white(0, 0.2));
    ctx->setLineWidth(1);
    ctx->strokeRoundedRect(swatch.insetBy(0.5, 0.5), 3);
}

void ColorWell::mouseDown(const Event &) {
    if (!isEnabled()) return;
    if (isActive())
        deactivate();
    else
        activate(true);
}

}  // namespace appkit
