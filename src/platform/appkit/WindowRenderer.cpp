#include "platform/appkit/WindowRenderer.h"
#include "platform/appkit/WindowTabs.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

#include "platform/appkit/AnimationClock.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/CairoGraphicsContext.h"
#include "platform/appkit/CaretBlink.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/ControlDrawing.h"
#include "platform/appkit/ControlMetrics.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/SegmentedControl.h"
#include "platform/appkit/OutlineView.h"
#include "platform/appkit/TableHeaderView.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextInput.h"
#include "platform/appkit/TextLayout.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/appkit/TextTruncation.h"
#include "platform/appkit/Toolbar.h"
#include "platform/appkit/ValueControls.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Text.h"

namespace appkit {

namespace {

using namespace ControlMetrics;
using namespace control_drawing;

// Runs body with y growing downwards from the visual top of bounds.
void topDown(GraphicsContext &ctx, const Rect &bounds, const std::function<void()> &body) {
    ctx.saveGState();
    if (!ctx.isFlipped()) {
        ctx.translate(0, bounds.minY() + bounds.maxY());
        ctx.scale(1, -1);
    }
    body();
    ctx.restoreGState();
}

bool inEmphasizedSelectedRow(const View &v) {
    // The row decides: a row view that keeps a normal interior style keeps its cells' colours.
    auto row = v.enclosing<TableRowView>();
    return row && row->interiorBackgroundStyle() == BackgroundStyle::Emphasized;
}

void drawCheckMark(GraphicsContext &ctx, const Rect &box) {
    BezierPath mark;
    mark.moveTo({box.minX() + box.width() * 0.25, box.minY() + box.height() * 0.52});
    mark.lineTo({box.minX() + box.width() * 0.43, box.minY() + box.height() * 0.72});
    mark.lineTo({box.minX() + box.width() * 0.76, box.minY() + box.height() * 0.3});
    ctx.setStrokeColor(Color::whiteColor());
    ctx.setLineWidth(2);
    ctx.setLineCap(LineCap::Round);
    ctx.setLineJoin(LineJoin::Round);
    ctx.strokePath(mark);
}

void drawButton(GraphicsContext &ctx, Button &b, const Rect &r, const Palette &pal) {
    Color text = b.isEnabled() ? Color::controlTextColor() : Color::disabledControlTextColor();
    // An attributed title draws in its own font and foreground colour (those of its first run).
    const Font font = buttonTitleFont(b);
    bool titleColored = false;
    if (b.hasAttributedTitle() && !b.title().empty()) {
        TextAttributes attributes = b.attributedTitle().attributesAt(0);
        if (attributes.foregroundColor && b.isEnabled()) {
            text = *attributes.foregroundColor;
            titleColored = true;
        }
    }
    if (b.isCheckbox() || b.isRadio()) {
        Rect box{r.minX(), std::round(r.minY() + (r.height() - CheckBoxSize) / 2), CheckBoxSize, CheckBoxSize};
        bool on = b.state() != ControlStateValue::Off;
        if (on) {
            ctx.setFillColor(b.isEnabled() ? Color::controlAccentColor() : Color::systemGrayColor());
            b.isRadio() ? ctx.fillOval(box) : ctx.fillRoundedRect(box, 3);
            if (b.isRadio()) {
                ctx.setFillColor(Color::whiteColor());
                ctx.fillOval(box.insetBy(4.5, 4.5));
            } else if (b.state() == ControlStateValue::Mixed) {
                ctx.setStrokeColor(Color::whiteColor());
                ctx.setLineWidth(2);
                ctx.strokeLine({box.minX() + 3.5, box.midY()}, {box.maxX() - 3.5, box.midY()});
            } else {
                drawCheckMark(ctx, box);
            }
        } else {
            ctx.setFillColor(pal.bezel());
            ctx.setStrokeColor(pal.fieldBorder());
            ctx.setLineWidth(1);
            Rect inner = box.insetBy(0.5, 0.5);
            if (b.isRadio()) {
                ctx.fillOval(inner);
                ctx.strokeOval(inner);
            } else {
                ctx.fillRoundedRect(inner, 3);
                ctx.strokeRoundedRect(inner, 3);
            }
        }
        double x = box.maxX() + CheckBoxGap;
        const double width = r.maxX() - x;
        // A wrapping title that does not fit one line takes the lines its height has room for.
        const bool wraps = b.lineBreakMode() == LineBreakMode::ByWordWrapping || b.lineBreakMode() == LineBreakMode::ByCharWrapping;
        if (wraps && width > 0 && TextMetrics::shared().lineWidth(b.title(), font) > width) {
            const double height = std::min(r.height(), std::ceil(TextMetrics::shared().wrappedHeight(b.title(), font, width)));
            ctx.drawText(b.title(), {x, std::round(r.minY() + (r.height() - height) / 2), width, height},
                         TextStyle{font, text, TextAlignment::Natural, b.lineBreakMode()});
            return;
        }
        drawLine(ctx, b.title(), {x, r.minY(), width, r.height()}, font, text);
        return;
    }
    if (b.bezelStyle() == BezelStyle::HelpButton) {
        // A round button with a question mark, centred in its frame.
        const Rect circle = helpButtonCircle(r);
        const double side = circle.width() + 1;
        ctx.setFillColor(b.showsPressedLook() ? pal.pressedBezel() : pal.bezel());
        ctx.fillOval(circle);
        ctx.setStrokeColor(pal.bezelBorder());
        ctx.setLineWidth(1);
        ctx.strokeOval(circle);
        drawLine(ctx, "?", circle, Font::boldSystemFont(std::max(9.0, std::round(side * 0.6))), text, TextAlignment::Center);
        return;
    }
    bool isDefault = b.keyEquivalent() == "\r" && b.isEnabled();
    if (b.isBordered()) {
        const Rect bezel = pushBezelRect(r);
        Color fill = b.bezelColor() ? *b.bezelColor() : pal.bezel();
        if (b.showsPressedLook()) fill = pal.pressedBezel();
        ctx.setFillColor(isDefault ? Color::controlAccentColor() : fill);
        ctx.fillRoundedRect(bezel, 5);
        if (!isDefault) {
            ctx.setStrokeColor(pal.bezelBorder());
            ctx.setLineWidth(1);
            ctx.strokeRoundedRect(bezel, 5);
        }
        if (isDefault && !titleColored) text = Color::whiteColor();
    }
    if (b.hasDestructiveAction() && b.isEnabled() && !titleColored) text = Color::systemRedColor();
    bool showsTitle = b.imagePosition() != ImagePosition::ImageOnly && !b.title().empty();
    double titleWidth = showsTitle ? std::ceil(TextMetrics::shared().lineWidth(b.title(), font)) : 0;
    double imageWidth = 0;
    if (auto image = b.image(); image && b.imagePosition() != ImagePosition::NoImage) {
        Size s = image->size();
        imageWidth = std::min(s.width, r.width());
        double contentWidth = imageWidth + (showsTitle ? 4 + titleWidth : 0);
        // Left-aligned buttons (section titles) start at their leading edge; others centre.
        double x = b.alignment() == TextAlignment::Left ? r.minX() : std::round(r.minX() + (r.width() - contentWidth) / 2);
        Rect ir{x, std::round(r.minY() + (r.height() - s.height) / 2), imageWidth, s.height};
        std::optional<Color> tint = b.contentTintColor();
        if (!tint && image->isTemplate()) tint = isDefault ? Color::whiteColor() : text;
        ctx.drawImage(*image, ir, tint);
        if (showsTitle) drawLine(ctx, b.title(), {ir.maxX() + 4, r.minY(), r.maxX() - ir.maxX() - 4, r.height()}, font, text);
        return;
    }
    // A borderless title (a link, a row's title) keeps its inset only where there is room for it:
    // sized to its text, as its intrinsic size asks, it is drawn whole.
    const double inset = b.isBordered() ? 4 : std::clamp((r.width() - titleWidth) / 2, 0.0, 4.0);
    if (showsTitle)
        drawLine(ctx, b.title(), r.insetBy(inset, 0), font, text, b.alignment() == TextAlignment::Left ? TextAlignment::Left : TextAlignment::Center);
}

void drawPopUp(GraphicsContext &ctx, PopUpButton &p, const Rect &r, const Palette &pal) {
    double h = std::min(r.height(), PushButtonHeight);
    Rect bezel{r.minX() + 0.5, std::round(r.minY() + (r.height() - h) / 2) + 0.5, r.width() - 1, h - 1};
    bool ownBezel = false;
    {
        GraphicsContext::CurrentScope scope(&ctx);
        ctx.saveGState();
        Appearance::performAsCurrent(p.effectiveAppearance(), [&] { ownBezel = p.drawBezelWithFrame(r); });
        ctx.restoreGState();
    }
    Color text = p.isEnabled() ? Color::controlTextColor() : Color::disabledControlTextColor();
    std::string title = p.pullsDown() ? p.title() : p.titleOfSelectedItem();
    if (!p.isBordered() && !ownBezel) {
        // A borderless pull-down shows its title item's image (an icon menu button) with a
        // small chevron beside it, without bezel or arrow cap.
        auto titleItem = p.pullsDown() && p.numberOfItems() > 0 ? p.itemAtIndex(0) : nullptr;
        auto image = titleItem ? titleItem->image() : nullptr;
        double chevronWidth = p.arrowPosition() == PopUpArrowPosition::NoArrow ? 0 : 10;
        if (image) {
            Size s = image->size();
            double scale = std::min({1.0, (r.width() - chevronWidth) / std::max(s.width, 1.0), r.height() / std::max(s.height, 1.0)});
            Rect ir{std::round(r.midX() - (s.width * scale + chevronWidth) / 2), std::round(r.midY() - s.height * scale / 2), s.width * scale,
                    s.height * scale};
            std::optional<Color> tint = p.contentTintColor();
            if (!tint && image->isTemplate()) tint = text;
            ctx.drawImage(*image, ir, tint);
            if (chevronWidth > 0) drawChevron(ctx, {ir.maxX() + chevronWidth / 2 + 1, r.midY()}, false, text);
        } else {
            drawLine(ctx, title, r.insetBy(4, 0), p.font(), text);
        }
        return;
    }
    if (!ownBezel) {
        ctx.setFillColor(p.showsPressedLook() ? pal.pressedBezel() : pal.bezel());
        ctx.fillRoundedRect(bezel, 5);
        ctx.setStrokeColor(pal.bezelBorder());
        ctx.setLineWidth(1);
        ctx.strokeRoundedRect(bezel, 5);
    }
    drawLine(ctx, title, {bezel.minX() + 8, bezel.minY(), bezel.width() - 8 - PopUpArrowWidth, bezel.height()}, p.font(), text);
    if (p.arrowPosition() == PopUpArrowPosition::NoArrow) return;
    // The arrows in an accent-coloured cap, as pop-ups show them.
    Rect cap{bezel.maxX() - 18, bezel.minY() + 2, 16, bezel.height() - 4};
    ctx.setFillColor(Color::controlAccentColor());
    ctx.fillRoundedRect(cap, 4);
    if (p.pullsDown()) {
        drawChevron(ctx, {cap.midX(), cap.midY()}, false, Color::whiteColor());
    } else {
        drawChevron(ctx, {cap.midX(), cap.midY() - 3}, true, Color::whiteColor());
        drawChevron(ctx, {cap.midX(), cap.midY() + 3}, false, Color::whiteColor());
    }
}

// Where a field shows its attributed value in r (its bounds, top-down), when it shows one: with
// its fonts, colours, paragraph styles and links. A field's single line is centred vertically, a
// label's text starts at the top. None while a field editor's line shows in its place, for a
// placeholder, and where the value is drawn plainly (a password, a disabled field, a label in a
// selected row).
std::optional<Rect> attributedValueRect(TextField &f, const Rect &r) {
    const bool bezeled = f.isBezeled() || f.isBordered(), fieldLike = bezeled || f.isEditable();
    if (!f.hasAttributedStringValue() || dynamic_cast<SecureTextField *>(&f) || !f.isEnabled() || inEmphasizedSelectedRow(f) ||
        f.stringValue().empty() || (fieldLike && f.currentEditor()))
        return std::nullopt;
    const Rect area = f.drawingRectForBounds(r).insetBy(fieldLike ? FieldInsetX : LabelPadding, 0);
    if (area.width() <= 0) return std::nullopt;
    if (!fieldLike) return Rect{area.minX(), area.minY(), area.width(), std::max(area.height(), lineHeight(f.font()))};
    const double h = std::ceil(attributedTextHeight(f.attributedStringValue(), f.font(), area.width()));
    return Rect{area.minX(), std::round(area.minY() + (area.height() - h) / 2), area.width(), h};
}

// The focus ring of a field being edited: an accent-coloured band just inside its straight or
// rounded edge.
void drawFieldFocusRing(GraphicsContext &ctx, const Rect &r, double radius) {
    ctx.setStrokeColor(Color::controlAccentColor().withAlphaComponent(0.6));
    ctx.setLineWidth(2);
    Rect ring = r.insetBy(1, 1);
    if (radius > 0)
        ctx.strokeRoundedRect(ring, std::min(radius, ring.height() / 2));
    else
        ctx.strokeRect(ring);
}

// Whether v takes the keys of its key window and shows it (a focus ring is wanted).
bool hasKeyboardFocus(const Control &v) {
    auto window = v.window();
    return window && window->isKeyWindow() && window->focusedView().get() == &v && v.focusRingType() != FocusRingType::None;
}

// The line of a field being edited as it is drawn: the editor's text (bullets for a password)
// with an input method's composition in place of the selection, scrolled so that the caret
// shows. Offsets are x positions from x0; the selection and the composition are empty when
// from == to.
struct EditedLine {
    std::string shown;
    Rect textRect;
    double x0 = 0, top = 0, height = 0, width = 0;
    double caret = 0, selectionFrom = 0, selectionTo = 0, markedFrom = 0, markedTo = 0;
    double kern = 0;  // letter spacing of the editor's typing attributes
    bool composing = false;
};

// text spaced by kern, laid out on one line as it is drawn and measured.
std::unique_ptr<TextLayout> spacedLine(const std::string &text, const Font &font, const Color &color, double kern) {
    TextAttributes spacing;
    spacing.kern = kern;
    auto layout = std::make_unique<TextLayout>();
    layout->setText(AttributedString(text, spacing), font, color, TextAlignment::Left);
    layout->setWidth(0);
    return layout;
}

bool echosBullets(TextField &f) {
    auto secure = dynamic_cast<SecureTextField *>(&f);
    return secure && secure->echosBullets();
}

// One bullet per character: a secure field never draws its text.
std::string bulletsFor(const std::string &text) {
    std::string shown;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) shown += "\u2022";
    return shown;
}

// r: the field's bounds, top-down.
EditedLine layOutEditedLine(TextField &f, FieldEditor &editor, const Rect &r) {
    EditedLine line;
    const bool bullets = echosBullets(f);
    double insetX = FieldInsetX + (f.bezelStyle() == TextFieldBezelStyle::Rounded ? r.height() / 4 : 0);
    Rect area = f.drawingRectForBounds(r);
    line.textRect = {area.minX() + insetX, area.minY(), std::max(0.0, area.width() - 2 * insetX), area.height()};
    std::string typed = editor.string();
    TextRange sel = editor.selectedRange();
    // A composition takes the selection's place; the caret is its own, nothing shows selected.
    size_t markedFrom = 0, markedTo = 0;
    if (const MarkedText *marked = bullets ? nullptr : markedText(editor)) {
        size_t from = foundation::text::utf8OffsetForUTF16(typed, sel.location);
        size_t to = foundation::text::utf8OffsetForUTF16(typed, sel.end());
        typed = typed.substr(0, from) + marked->text + typed.substr(to);
        markedFrom = from;
        markedTo = from + marked->text.size();
        sel = {sel.location + marked->caret, 0};
        line.composing = true;
    }
    line.shown = bullets ? bulletsFor(typed) : typed;
    // The editor's UTF-16 offsets as byte offsets of the text shown (3 bytes per bullet).
    auto bytesOf = [&](size_t byte) {
        if (!bullets) return byte;
        size_t points = 0;
        for (size_t i = 0; i < byte; ++i) points += (static_cast<unsigned char>(typed[i]) & 0xC0) != 0x80;
        return points * 3;
    };
    const Font font = f.font();
    TextMetrics &metrics = TextMetrics::shared();
    line.kern = editor.typingAttributes().kern.value_or(0);
    std::unique_ptr<TextLayout> spaced;
    if (line.kern != 0 && !line.shown.empty()) spaced = spacedLine(line.shown, font, Color::textColor(), line.kern);
    auto widthToByte = [&](size_t byte) {
        if (spaced) return spaced->caretRect(bytesOf(byte)).minX();
        return metrics.lineWidth(line.shown.substr(0, bytesOf(byte)), font);
    };
    auto widthTo = [&](size_t utf16) { return widthToByte(foundation::text::utf8OffsetForUTF16(typed, utf16)); };
    line.width = spaced ? spaced->caretRect(line.shown.size()).minX() : metrics.lineWidth(line.shown, font);
    line.caret = widthTo(sel.length ? sel.end() : sel.location);
    if (sel.length > 0) {
        line.selectionFrom = widthTo(sel.location);
        line.selectionTo = widthTo(sel.end());
    }
    if (markedTo > markedFrom) {
        line.markedFrom = widthToByte(markedFrom);
        line.markedTo = widthToByte(markedTo);
    }
    const Rect &textRect = line.textRect;
    line.x0 = textRect.minX();
    if (line.width + 1 > textRect.width()) {
        // Scrolled as little as keeps the caret in view: the line stays where it was drawn while
        // the caret moves within the part shown (a click measured on the drawn line puts the
        // caret there, and the text does not slide away from it), and shows no room after its end.
        double scroll = std::min(editor.lineScroll(), line.caret);
        scroll = std::max(scroll, line.caret + 1 - textRect.width());
        scroll = std::clamp(scroll, 0.0, line.width + 1 - textRect.width());
        editor.setLineScroll(scroll);
        line.x0 -= scroll;
    } else {
        editor.setLineScroll(0);
        if (f.alignment() == TextAlignment::Center)
            line.x0 += std::floor((textRect.width() - line.width) / 2);
        else if (f.alignment() == TextAlignment::Right)
            line.x0 += textRect.width() - line.width - 1;
    }
    line.height = lineHeight(font);
    line.top = std::round(textRect.minY() + (textRect.height() - line.height) / 2);
    return line;
}

// A field while its field editor edits it: the editor's text on one line, scrolled so that the
// caret shows, with the selection behind it in the accent colour, an input method's composition
// underlined, and the blinking caret (in the key window).
void drawEditedField(GraphicsContext &ctx, TextField &f, FieldEditor &editor, const Rect &r, const Color &color) {
    const EditedLine line = layOutEditedLine(f, editor, r);
    const Font font = f.font();
    const double x0 = line.x0, top = line.top, lh = line.height;
    auto window = f.window();
    const bool key = window && window->isKeyWindow();
    ctx.saveGState();
    ctx.clipToRect(line.textRect.insetBy(-1, 0));
    if (line.selectionTo > line.selectionFrom) {
        ctx.setFillColor(key ? Color::selectedContentBackgroundColor().withAlphaComponent(0.35)
                             : Color::unemphasizedSelectedContentBackgroundColor());
        ctx.fillRect({x0 + line.selectionFrom, top, line.selectionTo - line.selectionFrom, lh});
    }
    if (!line.shown.empty() && line.kern != 0) {
        TextAttributes spacing;
        spacing.kern = line.kern;
        ctx.drawAttributedText(AttributedString(line.shown, spacing), {x0, top, std::max(line.width + 2, line.textRect.width()), lh},
                               TextStyle{font, color, TextAlignment::Left, LineBreakMode::ByClipping});
    } else if (!line.shown.empty()) {
        ctx.drawText(line.shown, {x0, top, std::max(line.width + 2, line.textRect.width()), lh},
                     TextStyle{font, color, TextAlignment::Left, LineBreakMode::ByClipping});
    } else if (!f.placeholderString().empty()) {
        drawLine(ctx, f.placeholderString(), line.textRect, font, Color::placeholderTextColor(), f.alignment());
    }
    if (line.markedTo > line.markedFrom) {
        ctx.setFillColor(color);
        ctx.fillRect({std::floor(x0 + line.markedFrom), std::floor(top + lh - 2), std::ceil(line.markedTo - line.markedFrom), 1});
    }
    if (key && (line.selectionTo <= line.selectionFrom || line.composing) && editor.isEditable()) {
        if (isCaretBlinkShown()) {
            ctx.setFillColor(f.textColor().value_or(Color::textColor()));
            ctx.fillRect({std::floor(x0 + line.caret), top, 1, lh});
        }
        scheduleCaretBlink(f);
    }
    ctx.restoreGState();
}

// Whether a field's plain text wraps: when its mode says so, or when it was given more than one
// line (a truncating mode then applies to its last line only, as its intrinsic size assumes).
bool wrapsLines(TextField &f, bool bezeled) {
    const bool wrapMode = f.lineBreakMode() == LineBreakMode::ByWordWrapping || f.lineBreakMode() == LineBreakMode::ByCharWrapping;
    return f.maximumNumberOfLines() != 1 && !f.usesSingleLineMode() && (wrapMode || f.maximumNumberOfLines() > 1) && !bezeled;
}

// A label's text (not bezeled, not editable) laid out as drawTextField draws it, top-down in r:
// the layout and the rect whose top-left its text starts at.
struct LabelText {
    std::unique_ptr<TextLayout> layout;
    Rect rect;
};
std::optional<LabelText> labelText(TextField &f, const Rect &r) {
    if (f.isBezeled() || f.isBordered() || f.isEditable() || f.stringValue().empty() || dynamic_cast<SecureTextField *>(&f))
        return std::nullopt;
    LabelText label{std::make_unique<TextLayout>(), {}};
    if (auto rect = attributedValueRect(f, r)) {
        label.layout->setText(f.attributedStringValue(), f.font(), Color::labelColor(), f.alignment());
        label.layout->setWidth(rect->width());
        label.rect = *rect;
        return label;
    }
    const Rect area = f.drawingRectForBounds(r);
    const Rect textRect{area.minX() + LabelPadding, area.minY(), std::max(0.0, area.width() - 2 * LabelPadding), area.height()};
    if (textRect.width() <= 0) return std::nullopt;
    const bool wraps = wrapsLines(f, false);
    label.layout->setText(AttributedString(f.stringValue()), f.font(), Color::labelColor(), f.alignment());
    label.layout->setWidth(textRect.width());
    // A line that does not fit is drawn cut on one line: laid out unwrapped, from its left.
    if (!wraps && label.layout->height() > 1.5 * lineHeight(f.font())) label.layout->setWidth(0);
    label.rect = wraps ? textRect : Rect{textRect.minX(), r.minY(), textRect.width(), std::max(r.height(), lineHeight(f.font()))};
    return label;
}

// The selection in a selectable label that has the keyboard, behind its text.
void drawLabelSelection(GraphicsContext &ctx, TextField &f, FieldEditor &editor, const Rect &r) {
    const TextRange sel = editor.selectedRange();
    if (sel.length == 0) return;
    auto label = labelText(f, r);
    if (!label) return;
    const std::string &text = f.stringValue();
    const size_t from = foundation::text::utf8OffsetForUTF16(text, sel.location), to = foundation::text::utf8OffsetForUTF16(text, sel.end());
    auto window = f.window();
    ctx.saveGState();
    ctx.clipToRect(r);
    ctx.setFillColor(window && window->isKeyWindow() ? Color::selectedContentBackgroundColor().withAlphaComponent(0.35)
                                                     : Color::unemphasizedSelectedContentBackgroundColor());
    for (const Rect &band : label->layout->selectionRects(from, to, 0, label->layout->height()))
        ctx.fillRect({label->rect.minX() + band.minX(), label->rect.minY() + band.minY(), band.width(), band.height()});
    ctx.restoreGState();
}

void drawTextField(GraphicsContext &ctx, TextField &f, const Rect &r, const Palette &pal) {
    bool bezeled = f.isBezeled() || f.isBordered();
    // A disabled field that takes typing when enabled looks it: its ground greyed (white on a
    // white page would look as ready to type in as ever), its edge and text faded.
    const bool disabledField = !f.isEnabled() && (bezeled || f.isEditable());
    const double fade = disabledField ? 0.45 : 1;
    if (f.drawsBackground() && (bezeled || f.isEditable())) {
        auto fillGround = [&] {
            if (f.bezelStyle() == TextFieldBezelStyle::Rounded)
                ctx.fillRoundedRect(r, r.height() / 2);
            else
                ctx.fillRect(r);
        };
        ctx.setFillColor(f.backgroundColor());
        fillGround();
        if (disabledField) {
            ctx.setFillColor(Color::quaternaryLabelColor());
            fillGround();
        }
    } else if (f.drawsBackground() && !f.isEditable()) {
        ctx.setFillColor(f.backgroundColor());
        ctx.fillRect(r);
    }
    if (bezeled) {
        ctx.setStrokeColor(pal.fieldBorder().withAlphaComponent(pal.fieldBorder().alphaComponent() * fade));
        ctx.setLineWidth(1);
        Rect edge = r.insetBy(0.5, 0.5);
        if (f.bezelStyle() == TextFieldBezelStyle::Rounded)
            ctx.strokeRoundedRect(edge, edge.height() / 2);
        else
            ctx.strokeRect(edge);
    }
    std::string text = f.stringValue();
    if (echosBullets(f)) text = bulletsFor(text);
    Color color = f.textColor() ? *f.textColor() : Color::labelColor();
    if (!f.isEnabled()) color = Color::disabledControlTextColor();
    if (inEmphasizedSelectedRow(f)) color = Color::whiteColor();
    if (auto editor = f.currentEditor(); editor && (bezeled || f.isEditable())) {
        if (hasKeyboardFocus(f)) drawFieldFocusRing(ctx, r, f.bezelStyle() == TextFieldBezelStyle::Rounded ? r.height() / 2 : 0);
        return drawEditedField(ctx, f, *editor, r, color);
    }
    if (auto editor = f.currentEditor(); editor && !bezeled) drawLabelSelection(ctx, f, *editor, r);
    if (text.empty()) {
        text = f.placeholderString();
        color = Color::placeholderTextColor();
    }
    if (text.empty()) return;
    if (auto rect = attributedValueRect(f, r))
        return ctx.drawAttributedText(f.attributedStringValue(), *rect, TextStyle{f.font(), color, f.alignment(), LineBreakMode::ByWordWrapping});
    double insetX = bezeled || f.isEditable() ? FieldInsetX : LabelPadding;
    if (f.bezelStyle() == TextFieldBezelStyle::Rounded) insetX += r.height() / 4;
    Rect area = f.drawingRectForBounds(r);
    Rect textRect{area.minX() + insetX, area.minY(), std::max(0.0, area.width() - 2 * insetX), area.height()};
    if (textRect.width() <= 0) return;
    const bool wrapMode = f.lineBreakMode() == LineBreakMode::ByWordWrapping || f.lineBreakMode() == LineBreakMode::ByCharWrapping;
    if (wrapsLines(f, bezeled)) {
        ctx.drawText(text, textRect, TextStyle{f.font(), color, f.alignment(), wrapMode ? f.lineBreakMode() : LineBreakMode::ByWordWrapping});
        return;
    }
    LineBreakMode mode = f.lineBreakMode() == LineBreakMode::ByWordWrapping || f.lineBreakMode() == LineBreakMode::ByCharWrapping
                             ? LineBreakMode::ByTruncatingTail
                             : f.lineBreakMode();
    if (bezeled || f.isEditable())
        drawLine(ctx, text, textRect, f.font(), color, f.alignment(), mode);
    else
        ctx.drawText(text, {textRect.minX(), r.minY(), textRect.width(), std::max(r.height(), lineHeight(f.font()))},
                     TextStyle{f.font(), color, f.alignment(), mode});
}

void drawTable(GraphicsContext &ctx, TableView &t, const Rect &r, const Palette &pal) {
    ctx.setFillColor(t.backgroundColor() ? *t.backgroundColor() : Color::controlBackgroundColor());
    ctx.fillRect(r);
    for (int row = 0; row < t.numberOfRows(); ++row) {
        Rect rr = t.rectOfRow(row);
        if (!rr.intersects(r)) continue;
        if (t.usesAlternatingRowBackgroundColors() && row % 2 == 1) {
            ctx.setFillColor(pal.alternateRow());
            ctx.fillRect(rr);
        }
        if (t.gridStyleMask() & (GridStyle::SolidHorizontalLine | GridStyle::DashedHorizontalLine)) {
            ctx.setStrokeColor(Color::system(SystemColor::Grid));
            ctx.setLineWidth(1);
            if (t.gridStyleMask() & GridStyle::DashedHorizontalLine) ctx.setLineDash({2, 2});
            ctx.strokeLine({rr.minX(), rr.maxY() - 0.5}, {rr.maxX(), rr.maxY() - 0.5});
            ctx.setLineDash({});
        }
    }
    if (t.gridStyleMask() & GridStyle::SolidVerticalLine) {
        ctx.setStrokeColor(Color::system(SystemColor::Grid));
        ctx.setLineWidth(1);
        for (int c = 0; c + 1 < t.numberOfColumns(); ++c) {
            Rect cr = t.rectOfColumn(c);
            ctx.strokeLine({cr.maxX() - 0.5, r.minY()}, {cr.maxX() - 0.5, r.maxY()});
        }
    }
}

// The disclosure triangles of an outline's expandable rows in view: pointing right when closed,
// down when open, centred in the row's outline cell.
void drawDisclosureTriangles(GraphicsContext &ctx, OutlineView &o, const Rect &r) {
    const auto [first, count] = o.rowsInRect(r);
    for (int row = first; row < first + count; ++row) {
        const Rect cell = o.frameOfOutlineCellAtRow(row);
        if (cell.isEmpty() || !cell.intersects(r)) continue;
        const bool open = o.isItemExpanded(o.itemAtRow(row));
        const double cx = std::round(cell.midX()), cy = std::round(cell.midY()), half = 4;
        BezierPath triangle;
        if (open) {
            triangle.moveTo({cx - half, cy - half / 2});
            triangle.lineTo({cx + half, cy - half / 2});
            triangle.lineTo({cx, cy + half / 2 + 1});
        } else {
            triangle.moveTo({cx - half / 2, cy - half});
            triangle.lineTo({cx + half / 2 + 1, cy});
            triangle.lineTo({cx - half / 2, cy + half});
        }
        triangle.close();
        ctx.setFillColor(Color::secondaryLabelColor());
        ctx.fillPath(triangle);
    }
}

// Over a table's rows, while a drag is over it: the target row outlined on a light tint (its
// content shows through), or an insertion line between rows with a small circle at its start.
void drawDropFeedback(GraphicsContext &ctx, TableView &t, const Rect &r) {
    const auto &feedback = t.dropFeedback();
    const int rows = t.numberOfRows();
    if (!feedback || feedback->row < 0 || feedback->row > rows) return;
    const Color accent = Color::controlAccentColor();
    const Rect visible = t.visibleRect().isEmpty() ? r : t.visibleRect();
    if (feedback->operation == DropOperation::On) {
        if (feedback->row >= rows) return;
        Rect row = t.rectOfRow(feedback->row).intersection({visible.minX(), r.minY(), visible.width(), r.height()});
        if (row.isEmpty()) return;
        Rect target = row.insetBy(2, 1);
        ctx.setFillColor(accent.withAlphaComponent(0.12));
        ctx.fillRoundedRect(target, 4);
        ctx.setStrokeColor(accent);
        ctx.setLineWidth(2);
        ctx.strokeRoundedRect(target.insetBy(1, 1), 4);
        return;
    }
    // Between rows: on the boundary above the row (below the last row for rows == row), kept
    // inside the table so the line above the first row or below the last still shows.
    double y = feedback->row < rows ? t.rectOfRow(feedback->row).minY() : rows > 0 ? t.rectOfRow(rows - 1).maxY() : 0;
    const Rect b = t.bounds();
    y = std::clamp(y, b.minY() + 3.5, std::max(b.minY() + 3.5, b.maxY() - 3.5));
    const double radius = 3;
    const double start = std::max(visible.minX(), feedback->indentation) + 2;
    ctx.setStrokeColor(accent);
    ctx.setLineWidth(2);
    ctx.strokeOval({start, y - radius, radius * 2, radius * 2});
    ctx.strokeLine({start + radius * 2, y}, {std::max(start + radius * 2, visible.maxX() - 4), y});
}

void drawBox(GraphicsContext &ctx, Box &box, const Rect &r) {
    if (box.isTransparent()) return;
    if (box.boxType() == BoxType::Separator) {
        ctx.setStrokeColor(Color::separatorColor());
        ctx.setLineWidth(1);
        if (r.width() >= r.height())
            ctx.strokeLine({r.minX(), std::floor(r.midY()) + 0.5}, {r.maxX(), std::floor(r.midY()) + 0.5});
        else
            ctx.strokeLine({std::floor(r.midX()) + 0.5, r.minY()}, {std::floor(r.midX()) + 0.5, r.maxY()});
        return;
    }
    bool titled = box.titlePosition() != TitlePosition::NoTitle && !box.title().empty();
    Font titleFont = Font::systemFont(11);
    double top = titled ? lineHeight(titleFont) + 2 : 0;
    Rect body{r.minX() + 0.5, r.minY() + top + 0.5, r.width() - 1, r.height() - top - 1};
    if (box.boxType() == BoxType::Custom) {
        ctx.setFillColor(box.fillColor());
        ctx.fillRoundedRect(body, box.cornerRadius());
        if (box.borderWidth() > 0) {
            ctx.setStrokeColor(box.borderColor());
            ctx.setLineWidth(box.borderWidth());
            ctx.strokeRoundedRect(body, box.cornerRadius());
        }
    } else {
        ctx.setFillColor(Color::white(0, 0.04));
        ctx.fillRoundedRect(body, 5);
        ctx.setStrokeColor(Color::separatorColor());
        ctx.setLineWidth(1);
        ctx.strokeRoundedRect(body, 5);
    }
    if (titled) ctx.drawText(box.title(), {r.minX() + 4, r.minY(), r.width() - 8, top}, TextStyle{titleFont, Color::secondaryLabelColor()});
}

void drawImageView(GraphicsContext &ctx, ImageView &v, const Rect &r) {
    auto image = v.image();
    if (!image) return;
    Size s = image->size();
    if (s.width <= 0 || s.height <= 0) s = r.size;
    double scale = 1;
    switch (v.imageScaling()) {
    case ImageScaling::ProportionallyDown: scale = std::min({1.0, r.width() / s.width, r.height() / s.height}); break;
    case ImageScaling::ProportionallyUpOrDown: scale = std::min(r.width() / s.width, r.height() / s.height); break;
    case ImageScaling::AxesIndependently: break;
    case ImageScaling::None: break;
    }
    Rect ir = v.imageScaling() == ImageScaling::AxesIndependently
                  ? r
                  : Rect{std::round(r.midX() - s.width * scale / 2), std::round(r.midY() - s.height * scale / 2), s.width * scale, s.height * scale};
    std::optional<Color> tint = v.contentTintColor();
    if (!tint && image->isTemplate()) tint = Color::labelColor();
    if (!tint && image->tintColor()) tint = image->tintColor();
    ctx.drawImage(*image, ir, tint);
}

void drawSlider(GraphicsContext &ctx, Slider &s, const Rect &r, const Palette &pal) {
    double range = s.maxValue() - s.minValue();
    double t = range > 0 ? std::clamp((s.doubleValue() - s.minValue()) / range, 0.0, 1.0) : 0;
    double knob = 16;
    double y = std::round(r.midY());
    Rect track{r.minX() + knob / 2, y - 2, r.width() - knob, 4};
    ctx.setFillColor(pal.track());
    ctx.fillRoundedRect(track, 2);
    double kx = track.minX() + track.width() * t;
    ctx.setFillColor(s.trackFillColor() ? *s.trackFillColor() : Color::controlAccentColor());
    ctx.fillRoundedRect({track.minX(), track.minY(), kx - track.minX(), 4}, 2);
    Rect k{kx - knob / 2 + 0.5, y - knob / 2 + 0.5, knob - 1, knob - 1};
    ctx.setFillColor(pal.dark ? Color::white(0.8) : Color::white(1));
    ctx.fillOval(k);
    ctx.setStrokeColor(pal.bezelBorder());
    ctx.setLineWidth(1);
    ctx.strokeOval(k);
}

void drawProgress(GraphicsContext &ctx, ProgressIndicator &p, const Rect &r, const Palette &pal) {
    if (!p.isDisplayed()) return;
    if (p.style() == ProgressIndicatorStyle::Spinning) {
        double size = std::min(r.width(), r.height());
        Point c{r.midX(), r.midY()};
        ctx.setLineWidth(std::max(1.5, size / 12));
        ctx.setLineCap(LineCap::Round);
        // The brightest spoke leads, a step further round with each phase.
        const int phase = spinnerPhase(p);
        for (int i = 0; i < 12; ++i) {
            double a = i * M_PI / 6;
            const int age = (i - phase + 12) % 12;
            ctx.setStrokeColor(Color::secondaryLabelColor().withAlphaComponent(0.25 + 0.75 * age / 11.0));
            ctx.strokeLine({c.x + std::cos(a) * size * 0.25, c.y + std::sin(a) * size * 0.25},
                           {c.x + std::cos(a) * size * 0.45, c.y + std::sin(a) * size * 0.45});
        }
        return;
    }
    double y = std::round(r.midY());
    Rect track{r.minX(), y - 3, r.width(), 6};
    ctx.setFillColor(pal.track());
    ctx.fillRoundedRect(track, 3);
    double range = p.maxValue() - p.minValue();
    double t = p.isIndeterminate() ? 0.3 : range > 0 ? std::clamp((p.doubleValue() - p.minValue()) / range, 0.0, 1.0) : 0;
    double x0 = p.isIndeterminate() ? track.minX() + track.width() * 0.35 : track.minX();
    if (auto phase = indeterminateBarPhase(p)) {
        // A running bar's band crosses the track, entering at the left and leaving at the right.
        const double band = track.width() * t, left = track.minX() - band + (track.width() + band) * *phase;
        x0 = std::max(left, track.minX());
        t = (std::min(left + band, track.maxX()) - x0) / track.width();
    }
    if (t > 0) {
        ctx.setFillColor(Color::controlAccentColor());
        ctx.fillRoundedRect({x0, track.minY(), track.width() * t, track.height()}, 3);
    }
}

void drawSegmented(GraphicsContext &ctx, SegmentedControl &s, const Rect &r, const Palette &pal) {
    int n = s.segmentCount();
    if (n == 0) return;
    double h = std::min(r.height(), PushButtonHeight);
    Rect bezel{r.minX() + 0.5, std::round(r.minY() + (r.height() - h) / 2) + 0.5, r.width() - 1, h - 1};
    ctx.setFillColor(pal.bezel());
    ctx.fillRoundedRect(bezel, 5);
    ctx.setStrokeColor(pal.bezelBorder());
    ctx.setLineWidth(1);
    ctx.strokeRoundedRect(bezel, 5);
    const auto offsets = s.segmentOffsets(bezel.width(), SegmentedControl::kSegmentLabelInset);
    for (int i = 0; i < n; ++i) {
        Rect seg{bezel.minX() + offsets[size_t(i)], bezel.minY(), offsets[size_t(i) + 1] - offsets[size_t(i)], bezel.height()};
        bool selected = s.isSelectedForSegment(i);
        if (selected) {
            ctx.setFillColor(Color::controlAccentColor());
            ctx.fillRoundedRect(seg.insetBy(1, 1), 4);
        }
        if (i > 0 && !selected && !s.isSelectedForSegment(i - 1)) {
            ctx.setStrokeColor(pal.bezelBorder());
            ctx.strokeLine({seg.minX(), seg.minY() + 4}, {seg.minX(), seg.maxY() - 4});
        }
        drawLine(ctx, s.labelForSegment(i), seg.insetBy(SegmentedControl::kSegmentLabelInset, 0), s.font(), selected ? Color::whiteColor() : Color::controlTextColor(),
                 TextAlignment::Center);
    }
    // With the keyboard: the ring round the control, and round the segment Space would click
    // where that is not simply the selected one.
    if (hasKeyboardFocus(s)) {
        drawFocusRing(ctx, BezierPath::roundedRect(bezel.insetBy(-0.5, -0.5), 5.5, 5.5));
        if (const int k = s.keyboardSegment(); s.trackingMode() != SegmentSwitchTracking::SelectOne && k >= 0 && k < n)
            drawFocusRing(ctx, BezierPath::roundedRect({bezel.minX() + offsets[size_t(k)], bezel.minY(), offsets[size_t(k) + 1] - offsets[size_t(k)], bezel.height()}, 4, 4));
    }
}

// Over a button that has the keyboard in the key window: the focus ring along its shape.
void drawButtonFocusRing(GraphicsContext &ctx, Button &b) {
    auto window = b.window();
    if (!window || !window->isKeyWindow() || window->focusedView().get() != &b || b.focusRingType() == FocusRingType::None) return;
    drawFocusRing(ctx, b.focusRingMask());
}

// The standard look of view in its bounds (top-down space).
void drawStandard(GraphicsContext &ctx, View &v, const Rect &r, const Palette &pal) {
    if (auto p = dynamic_cast<PopUpButton *>(&v)) return drawPopUp(ctx, *p, r, pal);
    if (auto b = dynamic_cast<Button *>(&v)) return drawButton(ctx, *b, r, pal);
    if (auto f = dynamic_cast<TextField *>(&v)) return drawTextField(ctx, *f, r, pal);
    if (auto t = dynamic_cast<TableView *>(&v)) return drawTable(ctx, *t, r, pal);
    if (auto s = dynamic_cast<ScrollView *>(&v)) {
        if (s->drawsBackground()) {
            ctx.setFillColor(s->backgroundColor());
            ctx.fillRect(r);
        }
        return;
    }
    if (auto c = dynamic_cast<ClipView *>(&v)) {
        if (c->drawsBackground()) {
            ctx.setFillColor(c->backgroundColor());
            ctx.fillRect(r);
        }
        return;
    }
    if (auto box = dynamic_cast<Box *>(&v)) return drawBox(ctx, *box, r);
    if (auto iv = dynamic_cast<ImageView *>(&v)) return drawImageView(ctx, *iv, r);
    if (auto sl = dynamic_cast<Slider *>(&v)) return drawSlider(ctx, *sl, r, pal);
    if (auto pi = dynamic_cast<ProgressIndicator *>(&v)) return drawProgress(ctx, *pi, r, pal);
    if (auto seg = dynamic_cast<SegmentedControl *>(&v)) return drawSegmented(ctx, *seg, r, pal);
}

// While only an area of a window is drawn (drawWindowArea): that area in device space. Every view
// draws within its bounds, so one whose bounds lie outside it draws nothing there.
std::optional<Rect> &drawnArea() {
    static std::optional<Rect> area;
    return area;
}

void drawTree(View &v, GraphicsContext &ctx) {
    if (v.isHidden()) return;
    // A table's header shows as soon as the table has columns.
    if (auto scroll = dynamic_cast<ScrollView *>(&v)) scroll->tile();
    // Where the view's animations have brought it now.
    Rect f = presentationFrame(v), b = v.bounds();
    if (f.size != v.frame().size) b.size = f.size;
    Appearance appearance = v.effectiveAppearance();
    Palette pal{appearance.isDark()};
    ctx.saveGState();
    ctx.setAppearance(appearance);
    ctx.setAlpha(ctx.state().alpha * presentationAlpha(v));
    ctx.translate(f.minX(), f.minY());
    if (v.isFlipped() != ctx.isFlipped()) {
        ctx.translate(0, f.height());
        ctx.scale(1, -1);
    }
    ctx.translate(-b.minX(), -b.minY());
    ctx.clipToRect(b);
    if (const auto &area = drawnArea(); area && !ctx.state().transform.apply(b).intersects(*area)) {
        ctx.restoreGState();
        return;
    }
    // A layer-backed view draws on its own layer: clearing in it leaves what lies below.
    bool ownLayer = v.wantsLayer();
    if (ownLayer) ctx.beginTransparencyLayer();
    const Layer &layer = v.layer();
    if (layer.backgroundColor()) {
        ctx.setFillColor(*layer.backgroundColor());
        ctx.fillRoundedRect(b, layer.cornerRadius());
    }
    if (auto button = dynamic_cast<Button *>(&v)) {
        GraphicsContext::CurrentScope scope(&ctx);
        ctx.saveGState();
        Appearance::performAsCurrent(appearance, [&] { button->drawBeneathStandardLook(b); });
        ctx.restoreGState();
    }
    TextTruncationRecorder::DrawingView drawing(&v);
    topDown(ctx, b, [&] { drawStandard(ctx, v, b, pal); });
    {
        GraphicsContext::CurrentScope scope(&ctx);
        ctx.saveGState();
        Appearance::performAsCurrent(appearance, [&] { v.drawRect(b); });
        ctx.restoreGState();
    }
    if (auto button = dynamic_cast<Button *>(&v)) drawButtonFocusRing(ctx, *button);
    for (auto &sub : v.subviews()) drawTree(*sub, ctx);
    if (auto table = dynamic_cast<TableView *>(&v)) {
        // Over the rows: an outline's triangles, and where a drag over the table would drop.
        Appearance::performAsCurrent(appearance, [&] {
            topDown(ctx, b, [&] {
                if (auto outline = dynamic_cast<OutlineView *>(table)) drawDisclosureTriangles(ctx, *outline, b);
                if (table->dropFeedback()) drawDropFeedback(ctx, *table, b);
                // A table outside a scroll view rings itself; one inside, its scroll view (below).
                if (!table->enclosingScrollView() && hasKeyboardFocus(*table)) drawFieldFocusRing(ctx, b, 0);
            });
        });
    }
    if (auto scroll = dynamic_cast<ScrollView *>(&v); scroll && scroll->borderType() != BorderType::NoBorder) {
        ctx.setStrokeColor(pal.fieldBorder());
        ctx.setLineWidth(1);
        ctx.strokeRect(b.insetBy(0.5, 0.5));
    }
    // A focused table's ring goes round its scroll view: the header, the rows and the scrollers.
    if (auto scroll = dynamic_cast<ScrollView *>(&v))
        if (auto table = dynamic_cast<TableView *>(scroll->documentView().get()); table && hasKeyboardFocus(*table)) drawFieldFocusRing(ctx, b, 0);
    if (layer.borderWidth() > 0 && layer.borderColor()) {
        ctx.setStrokeColor(*layer.borderColor());
        ctx.setLineWidth(layer.borderWidth());
        double inset = layer.borderWidth() / 2;
        ctx.strokeRoundedRect(b.insetBy(inset, inset), layer.cornerRadius());
    }
    if (ownLayer) ctx.endTransparencyLayer();
    ctx.restoreGState();
}

void tileTables(View &v) {
    if (auto t = dynamic_cast<TableView *>(&v)) t->tile();
    for (auto &sub : v.subviews()) tileTables(*sub);
}

}  // namespace

std::optional<Rect> editedFieldCaretRect(TextField &field) {
    auto editor = field.currentEditor();
    if (!editor) return std::nullopt;
    // Drawn top-down in the bounds, as drawStandard draws it.
    const Rect b = field.bounds();
    const EditedLine line = layOutEditedLine(field, *editor, b);
    Rect caret{std::floor(line.x0 + line.caret), line.top, 1, line.height};
    if (!field.isFlipped()) caret.origin.y = b.minY() + b.maxY() - caret.maxY();
    return caret;
}

std::optional<size_t> editedFieldIndexAt(TextField &field, Point point) {
    auto editor = field.currentEditor();
    if (!editor) return std::nullopt;
    // Measured on the line as drawEditedField draws it (scrolled, bullets for a password): the
    // code point boundary nearest to point's x.
    const EditedLine line = layOutEditedLine(field, *editor, field.bounds());
    const std::string &typed = editor->string();
    const bool bullets = echosBullets(field);
    const Font font = field.font();
    std::unique_ptr<TextLayout> spaced;
    if (line.kern != 0 && !line.shown.empty()) spaced = spacedLine(line.shown, font, Color::textColor(), line.kern);
    const double x = point.x - line.x0;
    size_t best = 0, points = 0;
    double bestDistance = std::abs(x);
    for (size_t i = 0; i < typed.size();) {
        size_t next = i + 1;
        while (next < typed.size() && (static_cast<unsigned char>(typed[next]) & 0xC0) == 0x80) ++next;
        ++points;
        const size_t shownBytes = bullets ? points * 3 : next;
        const double at = spaced ? spaced->caretRect(shownBytes).minX()
                                 : TextMetrics::shared().lineWidth(line.shown.substr(0, shownBytes), font);
        if (std::abs(x - at) < bestDistance) {
            bestDistance = std::abs(x - at);
            best = next;
        }
        if (at > x) break;
        i = next;
    }
    return foundation::text::utf16OffsetForUTF8(typed, best);
}

std::optional<size_t> labelTextIndexAt(TextField &field, Point point) {
    // Laid out as drawTextField draws it: top-down in the bounds.
    const Rect b = field.bounds();
    auto label = labelText(field, b);
    if (!label) return std::nullopt;
    const double y = field.isFlipped() ? point.y : b.minY() + b.maxY() - point.y;
    return label->layout->indexAt({point.x - label->rect.minX(), y - label->rect.minY()});
}

std::optional<std::string> attributedFieldLinkAt(TextField &field, Point point) {
    // Laid out as drawTextField draws it: top-down in the bounds.
    const Rect b = field.bounds();
    const auto rect = attributedValueRect(field, b);
    if (!rect) return std::nullopt;
    const double y = field.isFlipped() ? point.y : b.minY() + b.maxY() - point.y;
    TextLayout layout;
    layout.setText(field.attributedStringValue(), field.font(), Color::labelColor(), field.alignment());
    layout.setWidth(rect->width());
    return layout.linkAt({point.x - rect->minX(), y - rect->minY()});
}

void drawViewHierarchy(View &view, GraphicsContext &context) { drawTree(view, context); }

std::optional<Bitmap> renderViewToBitmap(View &view, double scale) {
    const Rect frame = view.frame();
    const int width = int(std::lround(frame.width() * scale)), height = int(std::lround(frame.height() * scale));
    if (width <= 0 || height <= 0) return std::nullopt;
    CairoGraphicsContext ctx(width, height);
    ctx.scale(scale, scale);
    // drawTree places the view at its frame's origin in its superview's space.
    ctx.translate(-frame.minX(), -frame.minY());
    drawTree(view, ctx);
    return Bitmap::fromContext(ctx);
}

void prepareWindowForDrawing(Window &window) {
    window.layoutIfNeeded();
    const std::uint64_t added = window.viewsAddedCount();
    if (auto root = window.contentView()) tileTables(*root);
    // Rows the tables realised just now are placed before they are drawn.
    if (window.viewsAddedCount() != added) window.layoutIfNeeded();
}

void drawWindow(Window &window, GraphicsContext &ctx) {
    Rect frame = window.frame();
    Rect content = window.contentRectForFrameRect(frame);
    double titlebar = frame.height() - content.height();
    Appearance appearance = window.effectiveAppearance();
    Palette pal{appearance.isDark()};
    ctx.saveGState();
    ctx.setAppearance(appearance);
    ctx.setFillColor(window.backgroundColor());
    ctx.fillRect({0, titlebar, frame.width(), content.height()});
    auto drawTitlebarControls = [&](double height) {
        Color lights[] = {Color::sRGB(1, 0.373, 0.341), Color::sRGB(0.996, 0.737, 0.18), Color::sRGB(0.157, 0.784, 0.251)};
        for (int i = 0; i < 3; ++i) {
            if (i == 0 && !(window.styleMask() & WindowStyle::Closable)) continue;
            if (i == 1 && !(window.styleMask() & WindowStyle::Miniaturizable)) continue;
            if (i == 2 && !(window.styleMask() & WindowStyle::Resizable)) continue;
            ctx.setFillColor(lights[i]);
            ctx.fillOval({12.0 + 20 * i, height / 2 - 6, 12, 12});
        }
        if (window.titleVisibility() == TitleVisibility::Visible)
            drawLine(ctx, window.title(), {80, 0, frame.width() - 160, height}, Font::boldSystemFont(13), Color::labelColor(),
                     TextAlignment::Center);
    };
    // The toolbar's band lies under the title bar, in the title bar's colour.
    const double band = window.toolbarHeight();
    // The tab strip of a window with tabs lies under the toolbar's band, above the content.
    const double tabStrip = window.tabBarHeight();
    auto drawBand = [&](double top) {
        if (band <= 0) return;
        auto toolbar = window.toolbar();
        ctx.setFillColor(pal.titlebar());
        ctx.fillRect({0, top, frame.width(), band});
        if (toolbar->showsBaselineSeparator()) {
            ctx.setStrokeColor(Color::separatorColor());
            ctx.setLineWidth(1);
            ctx.strokeLine({0, top + band - 0.5}, {frame.width(), top + band - 0.5});
        }
        drawToolbar(*toolbar, ctx, {0, top, frame.width(), band});
    };
    if (titlebar > 0) {
        const double title = titlebar - band - tabStrip;
        ctx.setFillColor(pal.titlebar());
        ctx.fillRect({0, 0, frame.width(), title});
        if (band <= 0 && tabStrip <= 0) {
            ctx.setStrokeColor(Color::separatorColor());
            ctx.setLineWidth(1);
            ctx.strokeLine({0, title - 0.5}, {frame.width(), title - 0.5});
        }
        drawTitlebarControls(title);
        drawBand(title);
        drawTabStrip(window, ctx, {0, title + band, frame.width(), tabStrip});
    }
    if (auto root = window.contentView()) {
        // The content view's superview space: device space below the title bar (y down).
        ctx.saveGState();
        ctx.translate(0, titlebar);
        drawTree(*root, ctx);
        ctx.restoreGState();
    }
    // A content view that extends under the title bar is drawn first; the title bar's material
    // shows what lies below it (the window's own colour where nothing does), with its separator
    // unless it appears transparent, and the buttons and title on top.
    if (const double overlay = window.titlebarHeight(); titlebar == 0 && overlay > 0) {
        if (!window.titlebarAppearsTransparent()) {
            ctx.setStrokeColor(Color::separatorColor());
            ctx.setLineWidth(1);
            ctx.strokeLine({0, overlay - 0.5}, {frame.width(), overlay - 0.5});
        }
        drawTitlebarControls(overlay);
        drawBand(overlay);
    }
    ctx.restoreGState();
}

void drawWindowArea(Window &window, GraphicsContext &ctx, const Rect &area) {
    ctx.saveGState();
    ctx.clipToRect(area);
    drawnArea() = ctx.state().transform.apply(area);
    drawWindow(window, ctx);
    drawnArea().reset();
    ctx.restoreGState();
}

bool snapshot(Window &window, const std::string &path, std::string *error) { return snapshotAtScale(window, 1, path, error); }

bool snapshotAtScale(Window &window, double scale, const std::string &path, std::string *error) {
    if (!(scale > 0)) scale = 1;
    prepareWindowForDrawing(window);
    Rect frame = window.frame();
    CairoGraphicsContext ctx(int(std::lround(frame.width() * scale)), int(std::lround(frame.height() * scale)));
    if (scale != 1) ctx.scale(scale, scale);
    drawWindow(window, ctx);
    return ctx.writePNG(path, error);
}

}  // namespace appkit
