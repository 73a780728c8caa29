// Intrinsic content sizes and baselines of the standard controls, measured with TextMetrics.

#include <algorithm>
#include <cmath>

#include "platform/appkit/Button.h"
#include "platform/appkit/ControlDrawing.h"
#include "platform/appkit/ControlMetrics.h"
#include "platform/appkit/LabelSizing.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/SegmentedControl.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextLayout.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/appkit/ValueControls.h"

namespace appkit {

namespace {
bool isBoxButton(const Button &b) { return b.isCheckbox() || b.isRadio(); }
// Whether text takes the room of its string in font: no run sets another font, paragraph style,
// spacing, raised or lowered text or an attachment (colours, lines and links change nothing).
bool measuresAsPlainText(const AttributedString &text, const Font &font) {
    for (const auto &run : text.runs()) {
        const TextAttributes &a = run.attributes;
        if ((a.font && !(*a.font == font)) || a.paragraphStyle || a.kern || a.superscript || a.baselineOffset || a.attachment)
            return false;
    }
    return true;
}
double lineHeightOf(const Font &f) { return std::ceil(TextMetrics::shared().lineHeight(f)); }

// The bottom of the lines-th line of text wrapped at width in font, as it is laid out and drawn:
// a line holding glyphs of a taller fallback font (Chinese, Japanese, Korean) is taller than the
// font's own line, and the last line shown keeps its descent. 0 when text has no such line.
double bottomOfLine(const std::string &text, const Font &font, double width, long lines) {
    if (lines <= 0 || text.empty()) return 0;
    TextLayout layout;
    layout.setText(AttributedString(text), font, Color::labelColor(), TextAlignment::Left);
    layout.setWidth(width);
    layout.layOut(0, 1e18);
    std::vector<std::pair<double, double>> bands;  // each line's top and bottom, once
    for (const Rect &r : layout.selectionRects(0, text.size(), 0, 1e18)) {
        const bool known = std::any_of(bands.begin(), bands.end(), [&](const auto &b) { return std::abs(b.first - r.minY()) < 0.01; });
        if (!known) bands.emplace_back(r.minY(), r.maxY());
    }
    std::sort(bands.begin(), bands.end());
    return size_t(lines) <= bands.size() ? bands[size_t(lines) - 1].second : 0;
}
}  // namespace

// --- Buttons

Size Button::intrinsicContentSize() const {
    using namespace ControlMetrics;
    auto &m = TextMetrics::shared();
    const std::string &text = title();
    const Font font = control_drawing::buttonTitleFont(*this);
    double titleWidth = text.empty() ? 0 : std::ceil(m.lineWidth(text, font));
    bool showsTitle = imagePosition() != ImagePosition::ImageOnly && !text.empty();
    double imageWidth = image() && imagePosition() != ImagePosition::NoImage ? image()->size().width : 0;
    double imageHeight = image() && imagePosition() != ImagePosition::NoImage ? image()->size().height : 0;
    if (isBoxButton(*this)) {
        // Two points of slack so the title never meets the truncation edge.
        double w = CheckBoxSize + (showsTitle ? CheckBoxGap + titleWidth + 2 : 0);
        return {w, std::max(CheckBoxHeight, lineHeightOf(font))};
    }
    double content = (showsTitle ? titleWidth : 0) + imageWidth + (showsTitle && imageWidth > 0 ? 4 : 0);
    if (!isBordered()) return {content, std::max(imageHeight, showsTitle ? lineHeightOf(font) : 0.0)};
    double w = content + 2 * PushButtonPadding;
    if (showsTitle) w = std::max(w, PushButtonMinWidth);
    return {w, std::max(PushButtonHeight, imageHeight + 4)};
}

double Button::firstBaselineOffsetFromTop() const {
    auto &m = TextMetrics::shared();
    double h = intrinsicContentSize().height;
    const Font font = control_drawing::buttonTitleFont(*this);
    return std::round((h - lineHeightOf(font)) / 2) + m.baseline(font);
}

double Button::lastBaselineOffsetFromBottom() const {
    return intrinsicContentSize().height - firstBaselineOffsetFromTop();
}

Size PopUpButton::intrinsicContentSize() const {
    using namespace ControlMetrics;
    auto &m = TextMetrics::shared();
    double widest = 0;
    for (auto &t : itemTitles()) widest = std::max(widest, std::ceil(m.lineWidth(t, font())));
    if (widest == 0 && !title().empty()) widest = std::ceil(m.lineWidth(title(), font()));
    return {widest + 2 * 8 + PopUpArrowWidth, PushButtonHeight};
}

double SegmentedControl::firstBaselineOffsetFromTop() const {
    double h = frame().height() > 0 ? frame().height() : ControlMetrics::PushButtonHeight;
    return std::round((h - lineHeightOf(font())) / 2) + TextMetrics::shared().baseline(font());
}

Size SegmentedControl::intrinsicContentSize() const {
    auto &m = TextMetrics::shared();
    double widest = 0;
    for (int i = 0; i < segmentCount(); ++i)
        widest = std::max({widest, widthForSegment(i), std::ceil(m.lineWidth(labelForSegment(i), font())) + 24});
    return {widest * segmentCount(), ControlMetrics::PushButtonHeight};
}

// --- Text fields


Size TextField::intrinsicContentSize() const {
    using namespace ControlMetrics;
    if (isEditable() || isBezeled()) return {-1, lineHeightOf(font()) + 2 * FieldInsetY};
    return labelSizeWrappedAt(*this, preferredMaxLayoutWidth());
}

Size labelSizeWrappedAt(const TextField &label, double wrapAt) {
    using namespace ControlMetrics;
    auto &m = TextMetrics::shared();
    const Font font = label.font();
    double line = lineHeightOf(font);
    const bool wraps = wrapAt > 0 && label.maximumNumberOfLines() != 1;
    if (label.hasAttributedStringValue() && !measuresAsPlainText(label.attributedStringValue(), font)) {
        const AttributedString attributed = label.attributedStringValue();
        // Styled text measures through the text layout, as it is drawn: its runs' fonts, indents,
        // spacing and tab stops count.
        TextLayout layout;
        layout.setText(attributed, font, Color::labelColor(), label.alignment());
        double width = wraps ? wrapAt - 2 * LabelPadding : 0;
        layout.setWidth(width);
        layout.layOut(0, 1e18);
        return {wraps ? wrapAt : std::ceil(layout.usedWidth()) + 2 * LabelPadding, std::ceil(layout.height())};
    }
    std::string text = label.stringValue().empty() ? label.placeholderString() : label.stringValue();
    double width = std::ceil(m.lineWidth(text, font)) + 2 * LabelPadding;
    // A wrapping label also takes the height of its own line breaks when its longest line fits.
    if (wraps && (width > wrapAt || text.find('\n') != std::string::npos)) {
        double height = std::ceil(m.wrappedHeight(text, font, wrapAt - 2 * LabelPadding));
        // Limited to a number of lines: as tall as those lines are laid out, the last one whole.
        if (label.maximumNumberOfLines() > 0 && height > line * double(label.maximumNumberOfLines())) {
            const long lines = label.maximumNumberOfLines();
            const double bottom = bottomOfLine(text, font, wrapAt - 2 * LabelPadding, lines);
            height = std::min(height, bottom > 0 ? std::max(std::ceil(bottom), line * double(lines)) : line * double(lines));
        }
        return {wrapAt, height};
    }
    return {width, line};
}

bool wrapsAtLayoutWidth(const TextField &label) {
    return !label.isEditable() && !label.isBezeled() && label.maximumNumberOfLines() != 1 && label.preferredMaxLayoutWidth() <= 0;
}

double TextField::firstBaselineOffsetFromTop() const {
    double inset = isEditable() || isBezeled() ? ControlMetrics::FieldInsetY : 0;
    return inset + TextMetrics::shared().baseline(font());
}

double TextField::lastBaselineOffsetFromBottom() const {
    double inset = isEditable() || isBezeled() ? ControlMetrics::FieldInsetY : 0;
    return inset + lineHeightOf(font()) - TextMetrics::shared().baseline(font());
}

// --- Value controls

Size Slider::intrinsicContentSize() const {
    return isVertical() ? Size{ControlMetrics::SliderHeight, -1} : Size{-1, ControlMetrics::SliderHeight};
}

Size ProgressIndicator::intrinsicContentSize() const {
    if (style() == ProgressIndicatorStyle::Spinning) return {ControlMetrics::SpinnerSize, ControlMetrics::SpinnerSize};
    return {-1, ControlMetrics::ProgressBarHeight};
}

}  // namespace appkit
