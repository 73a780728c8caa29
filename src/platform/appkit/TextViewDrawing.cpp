// The text view's layout, drawing and pointer: the text is laid out lazily (only what is shown
// plus a margin), the view grows with its text inside a scroll view, and the caret and selection
// follow the pointer.

#include <algorithm>
#include <cmath>

#include "platform/appkit/CaretBlink.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/TextInput.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/appkit/TextView.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Text.h"

namespace appkit {

namespace {
// The longest text (bytes) whose height is measured from a whole layout when the view is sized.
constexpr size_t kWholeLayoutFitLimit = 64 * 1024;
// Space between the text container's edge and the text, as the framework's line fragments keep.
constexpr double kLinePadding = 5;
// Laid out beyond the visible part, so scrolling a little needs no new layout.
constexpr double kLayoutMargin = 400;

Font defaultTextViewFont() { return Font::systemFont(12); }

// The text of view as shown while an input method composes: the composition in place of the
// selection, underlined, laid out as the view's own text; caret: the composition's caret (bytes
// of the shown text).
struct ComposedLayout {
    TextLayout layout;
    size_t caret = 0;
};

std::unique_ptr<ComposedLayout> layOutComposition(TextView &view, const MarkedText &marked) {
    auto composed = std::make_unique<ComposedLayout>();
    const AttributedString &storage = view.textStorage();
    const std::string &s = storage.string();
    TextRange sel = view.selectedRange();
    size_t from = foundation::text::utf8OffsetForUTF16(s, sel.location);
    size_t to = foundation::text::utf8OffsetForUTF16(s, sel.end());
    TextAttributes attributes = from < s.size() ? storage.attributesAt(from) : from > 0 ? storage.attributesAt(from - 1) : TextAttributes{};
    attributes.underlineStyle = 1;
    AttributedString shown;
    if (from > 0) {
        shown = storage;
        shown.replaceCharacters({from, s.size() - from}, "");
    }
    shown.append(AttributedString(marked.text, attributes));
    if (to < s.size()) {
        AttributedString rest = storage;
        rest.replaceCharacters({0, to}, "");
        shown.append(rest);
    }
    composed->caret = from + foundation::text::utf8OffsetForUTF16(marked.text, marked.caret);
    TextLayout &own = view.textLayout();
    composed->layout.setText(shown, view.font().value_or(defaultTextViewFont()), view.textColor().value_or(Color::textColor()),
                             view.alignment());
    composed->layout.setWidth(own.width());
    return composed;
}
}  // namespace

Rect shownCaretRect(TextView &view) {
    Point o = view.textOrigin();
    if (const MarkedText *marked = markedText(view)) {
        auto composed = layOutComposition(view, *marked);
        return composed->layout.caretRect(composed->caret).offsetBy(o.x, o.y);
    }
    return view.caretRectForCharacter(view.selectedRange().location);
}

Point TextView::textOrigin() const { return {textContainerInset().width + kLinePadding, textContainerInset().height}; }

TextLayout &TextView::textLayout() {
    if (!layout_) layout_ = std::make_unique<TextLayout>();
    double width = layoutWidth();
    if (laidOutFont_ != font() || laidOutColor_ != textColor() || laidOutAlignment_ != alignment()) layoutStale_ = true;
    if (layoutStale_) {
        laidOutFont_ = font();
        laidOutColor_ = textColor();
        laidOutAlignment_ = alignment();
        layout_->setText(storage_, font().value_or(defaultTextViewFont()), textColor().value_or(Color::textColor()), alignment());
        layout_->setWidth(width);
        layoutStale_ = false;
    } else if (std::abs(layout_->width() - width) > 0.01) {
        layout_->setWidth(width);
    }
    return *layout_;
}

double TextView::layoutWidth() const {
    if (widthTracksTextView_) return horizontallyResizable_ ? 0 : std::max(1.0, bounds().width() - 2 * textOrigin().x);
    if (containerSize_.width >= kUnlimitedContainerSize) return 0;
    return std::max(1.0, containerSize_.width - 2 * kLinePadding);
}

Size TextView::containerSize() const {
    if (!widthTracksTextView_) return containerSize_;
    return {std::max(0.0, bounds().width() - 2 * textContainerInset().width), containerSize_.height};
}

void TextView::setContainerSize(Size size) {
    containerSize_ = size;
    setNeedsDisplay();
    sizeToFitText();
}

void TextView::setWidthTracksTextView(bool tracks) {
    if (tracks == widthTracksTextView_) return;
    widthTracksTextView_ = tracks;
    setNeedsDisplay();
    sizeToFitText();
}

Rect TextView::usedRect() {
    const Font f = font().value_or(defaultTextViewFont());
    const double width = layoutWidth();
    TextMetrics &metrics = TextMetrics::shared();
    double used = 0;
    // The text as it is laid out: each run in its own font, with its paragraphs' spacing.
    const std::string &text = string();
    const double height = text.empty() ? metrics.lineHeight(f)
                                       : metrics.attributedHeight(storage_, f, width > 0 ? width : kUnlimitedContainerSize);
    for (size_t start = 0;;) {
        size_t end = text.find('\n', start);
        used = std::max(used, metrics.lineWidth(text.substr(start, end == std::string::npos ? std::string::npos : end - start), f));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (width > 0) used = std::min(used, width);
    return {0, 0, used + 2 * kLinePadding, height};
}

void TextView::textChanged() {
    layoutStale_ = true;
    setNeedsDisplay();
    sizeToFitText();
}

void TextView::setFrame(const Rect &frame) {
    bool widthChanged = std::abs(frame.width() - this->frame().width()) > 0.01;
    View::setFrame(frame);
    if (widthChanged) {
        setNeedsDisplay();
        sizeToFitText();
    }
}

void TextView::sizeToFitText() {
    if (!isVerticallyResizable()) return;
    auto scroll = enclosingScrollView();
    if (!scroll) return;
    double minimum = minSize().height;
    if (auto clip = scroll->contentView()) minimum = std::max(minimum, clip->bounds().height());
    // A text of modest length is laid out whole first, so the view is as tall as what it draws
    // (an estimate left the end of a replaced list cut off or followed by empty room); a long one
    // (a log) keeps the estimate for the blocks not shown yet.
    TextLayout &layout = textLayout();
    if (storage_.string().size() <= kWholeLayoutFitLimit) layout.layOut(0, 1e12);
    double h = std::ceil(layout.height() + 2 * textContainerInset().height);
    h = std::clamp(std::max(h, minimum), 0.0, maxSize().height);
    if (std::abs(h - frame().height()) > 0.5) View::setFrame({frame().origin, {frame().width(), h}});
}

size_t TextView::characterIndexForPoint(Point point) {
    Point o = textOrigin();
    size_t byteIndex = textLayout().indexAt({point.x - o.x, point.y - o.y});
    return foundation::text::utf16OffsetForUTF8(storage_.string(), byteIndex);
}

Rect TextView::caretRectForCharacter(size_t index) {
    Rect r = textLayout().caretRect(bytes(std::min(index, length())));
    Point o = textOrigin();
    return r.offsetBy(o.x, o.y);
}

bool TextView::moveVertically(int direction, bool extend, double distance) {
    Rect r = caretRectForCharacter(caretIndex());
    double y = direction < 0 ? r.minY() - std::max(distance, 1.0) : r.maxY() + std::max(distance - r.height(), 0.0) + 1;
    Point o = textOrigin();
    size_t target;
    if (y < o.y)
        target = 0;
    else if (y >= o.y + textLayout().height())
        target = length();
    else
        target = characterIndexForPoint({r.minX(), y});
    selectTo(target, extend);
    return true;
}

void TextView::drawRect(const Rect &dirty) {
    auto *ctx = GraphicsContext::current();
    if (!ctx) return;
    Rect visible = visibleRect();
    if (visible.isEmpty()) visible = bounds();
    if (drawsBackground()) {
        ctx->setFillColor(backgroundColor());
        ctx->fillRect(visible);
    }
    Point o = textOrigin();
    double top = visible.minY() - o.y - kLayoutMargin, bottom = visible.maxY() - o.y + kLayoutMargin;
    auto window = this->window();
    bool focused = window && window->firstResponder().get() == this;
    // An input method's composition shows in place of the selection while the view has focus.
    const MarkedText *marked = focused ? markedText(*this) : nullptr;
    std::unique_ptr<ComposedLayout> composed = marked ? layOutComposition(*this, *marked) : nullptr;
    TextLayout &layout = composed ? composed->layout : textLayout();
    layout.layOut(std::max(0.0, top), bottom);
    if (selected_.length > 0 && !composed) {
        ctx->setFillColor(focused ? Color::selectedContentBackgroundColor().withAlphaComponent(0.35)
                                  : Color::unemphasizedSelectedContentBackgroundColor());
        for (const Rect &r : layout.selectionRects(bytes(selected_.location), bytes(selected_.end()), visible.minY() - o.y,
                                                   visible.maxY() - o.y))
            ctx->fillRect(r.offsetBy(o.x, o.y));
    }
    ctx->saveGState();
    ctx->clipToRect(visible);
    ctx->drawTextLayout(layout, o, visible.minY() - o.y, visible.maxY() - o.y);
    ctx->restoreGState();
    const bool key = focused && window->isKeyWindow();
    if (key && (selected_.length == 0 || composed) && isEditable()) {
        if (isCaretBlinkShown()) {
            Rect caret = composed ? layout.caretRect(composed->caret).offsetBy(o.x, o.y) : caretRectForCharacter(selected_.location);
            ctx->setFillColor(textColor().value_or(Color::textColor()));
            ctx->fillRect({std::floor(caret.minX()), caret.minY(), 1, caret.height()});
        }
        scheduleCaretBlink(*this);
    }
    // The focus ring of an editable text view (a field editor's field draws its own), along the
    // edges of what shows of it.
    if (key && isEditable() && !isFieldEditor()) {
        ctx->setStrokeColor(Color::controlAccentColor().withAlphaComponent(0.6));
        ctx->setLineWidth(2);
        ctx->strokeRect(visible.insetBy(1, 1));
    }
}

std::optional<std::string> TextView::linkAtPoint(Point point) {
    const Point o = textOrigin();
    return textLayout().linkAt({point.x - o.x, point.y - o.y});
}

namespace {
std::function<void(const std::string &)> &linkOpener() {
    static std::function<void(const std::string &)> opener;
    return opener;
}
}  // namespace

void TextView::setLinkOpener(std::function<void(const std::string &)> opener) { linkOpener() = std::move(opener); }

void TextView::openLink(const std::string &link) {
    if (auto &opener = linkOpener())
        opener(link);
    else
        log("no link opener: " + link + " was not opened");
}

void TextView::mouseDown(const Event &event) {
    if (!isSelectable()) return View::mouseDown(event);
    Point p = convertPointFrom(event.locationInWindow, nullptr);
    if (!isEditable() && event.clickCount == 1 && !(event.modifiers() & Modifier::Shift))
        if (auto link = linkAtPoint(p)) {
            if (auto d = delegate(); !d || !d->clickedOnLink(*this, *link)) openLink(*link);
            return;
        }
    size_t index = characterIndexForEvent(event);
    if (event.clickCount >= 2) {
        // A double click selects the word, a triple click the paragraph.
        const std::string &s = storage_.string();
        size_t at = bytes(index), from = at, to = at;
        if (event.clickCount == 2 && !hidesWords()) {
            while (from > 0 && isWordCharacterByte(static_cast<unsigned char>(s[from - 1]))) --from;
            while (to < s.size() && isWordCharacterByte(static_cast<unsigned char>(s[to]))) ++to;
        } else {
            size_t nl = from > 0 ? s.rfind('\n', from - 1) : std::string::npos;
            from = nl == std::string::npos ? 0 : nl + 1;
            size_t next = s.find('\n', to);
            to = next == std::string::npos ? s.size() : next + 1;
        }
        setSelectedRange({utf16(from), utf16(to) - utf16(from)});
        setNeedsDisplay();
        return;
    }
    selectTo(index, (event.modifiers() & Modifier::Shift) != 0);
    setNeedsDisplay();
}

void TextView::mouseDragged(const Event &event) {
    if (!isSelectable()) return View::mouseDragged(event);
    selectTo(characterIndexForEvent(event), true);
    setNeedsDisplay();
}

size_t TextView::characterIndexForEvent(const Event &event) {
    return characterIndexForPoint(convertPointFrom(event.locationInWindow, nullptr));
}

}  // namespace appkit
