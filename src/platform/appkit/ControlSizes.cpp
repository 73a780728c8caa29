// Intrinsic content sizes and baselines of the standard controls, measured with TextMetrics.

#include <algorithm>
#include <cmath>

#include "platform/appkit/Button.h"
#include "platform/appkit/ControlMetrics.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/SegmentedControl.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextLayout.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/appkit/ValueControls.h"

namespace appkit {

namespace {
bool isBoxButton(const Button &b) { return b.isCheckbox() || b.isRadio(); }
double lineHeightOf(const Font &f) { return std::ceil(TextMetrics::shared().lineHeight(f)); }
}  // namespace

// --- Buttons

Size Button::intrinsicContentSize() const {
    using namespace ControlMetrics;
    auto &m = TextMetrics::shared();
    const std::string &text = title();
    double titleWidth = text.empty() ? 0 : std::ceil(m.lineWidth(text, font()));
    bool showsTitle = imagePosition() != ImagePosition::ImageOnly && !text.empty();
    double imageWidth = image() && imagePosition() != ImagePosition::NoImage ? image()->size().width : 0;
    double imageHeight = image() && imagePosition() != ImagePosition::NoImage ? image()->size().height : 0;
    if (isBoxButton(*this)) {
        // Two points of slack so the title never meets the truncation edge.
        double w = CheckBoxSize + (showsTitle ? CheckBoxGap + titleWidth + 2 : 0);
        return {w, std::max(CheckBoxHeight, lineHeightOf(font()))};
    }
    double content = (showsTitle ? titleWidth : 0) + imageWidth + (showsTitle && imageWidth > 0 ? 4 : 0);
    if (!isBordered()) return {content, std::max(imageHeight, showsTitle ? lineHeightOf(font()) : 0.0)};
    double w = content + 2 * PushButtonPadding;
    if (showsTitle) w = std::max(w, PushButtonMinWidth);
    return {w, std::max(PushButtonHeight, imageHeight + 4)};
}

double Button::firstBaselineOffsetFromTop() const {
    auto &m = TextMetrics::shared();
    double h = intrinsicContentSize().height;
    return std::round((h - lineHeightOf(font())) / 2) + m.baseline(font());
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
    auto &m = TextMetrics::shared();
    double line = lineHeightOf(font());
    if (isEditable() || isBezeled()) return {-1, line + 2 * FieldInsetY};
    if (attributed_ && hasParagraphStyle(*attributed_)) {
        // Styled paragraphs measure through the text layout: indents, spacing and tab stops count.
        TextLayout layout;
        layout.setText(*attributed_, font(), Color::labelColor(), alignment());
        double wrapAt = preferredMaxLayoutWidth() > 0 && maximumNumberOfLines() != 1 ? preferredMaxLayoutWidth() - 2 * LabelPadding : 0;
        layout.setWidth(wrapAt);
        layout.layOut(0, 1e18);
        double width = wrapAt > 0 ? preferredMaxLayoutWidth() : std::ceil(layout.usedWidth()) + 2 * LabelPadding;
        return {width, std::ceil(layout.height())};
    }
    std::string text = text_.empty() ? placeholderString() : text_;
    double width = std::ceil(m.lineWidth(text, font())) + 2 * LabelPadding;
    double wrapAt = preferredMaxLayoutWidth();
    // A wrapping label also takes the height of its own line breaks when its longest line fits.
    if (wrapAt > 0 && maximumNumberOfLines() != 1 && (width > wrapAt || text.find('\n') != std::string::npos)) {
        double height = std::ceil(m.wrappedHeight(text, font(), wrapAt - 2 * LabelPadding));
        if (maximumNumberOfLines() > 0) height = std::min(height, line * double(maximumNumberOfLines()));
        return {wrapAt, height};
    }
    return {width, line};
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
