/*
 * Draws a one-time code as a row of digit boxes and turns keys and pastes into proposals for a new
 * code. Input does not alter the shown code: keyDown and paste hand the proposed text to the
 * codeChanged_ callback, and the boxes change only when setCode is called in answer. Typed input
 * is already limited to digits, whereas pasted text is passed on raw, so the receiver has to
 * filter it, for which digitsOfCode serves.
 */
#include "applock/QMSOTPCodeSlotsView.h"

#include <algorithm>

#include "platform/appkit/Font.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Text.h"

using namespace appkit;

namespace {

constexpr unsigned short kForwardDeleteKeyCode = 117;
constexpr std::size_t kMaximumDigits = 6;

}  // namespace

// Drops everything but ASCII digits and stops at six, so "123 456-7" gives "123456".
std::string QMSOTPCodeSlotsView::digitsOfCode(const std::string &proposed) {
    std::string digits;
    for (char c : proposed)
        if (c >= '0' && c <= '9' && digits.size() < kMaximumDigits) digits += c;
    return digits;
}

void QMSOTPCodeSlotsView::setCode(const std::string &code) {
    code_ = code;
    setNeedsDisplay(true);
}

void QMSOTPCodeSlotsView::setInputFocused(bool focused) {
    inputFocused_ = focused;
    setNeedsDisplay(true);
}

void QMSOTPCodeSlotsView::viewDidChangeEffectiveAppearance() {
    View::viewDidChangeEffectiveAppearance();
    setNeedsDisplay(true);
}

bool QMSOTPCodeSlotsView::becomeFirstResponder() {
    setInputFocused(true);
    return View::becomeFirstResponder();
}

bool QMSOTPCodeSlotsView::resignFirstResponder() {
    setInputFocused(false);
    return View::resignFirstResponder();
}

void QMSOTPCodeSlotsView::mouseDown(const Event &) {
    if (!inputEnabled_) return;
    // shared_from_this requires that the view is owned by a shared_ptr.
    if (auto w = window()) w->makeFirstResponder(std::static_pointer_cast<QMSOTPCodeSlotsView>(shared_from_this()));
}

bool QMSOTPCodeSlotsView::isPasteKey(const Event &e) const {
    return (e.modifiers() & Modifier::Command) && foundation::text::lowercase(e.charactersIgnoringModifiers) == "v";
}

void QMSOTPCodeSlotsView::keyDown(const Event &e) {
    if (!inputEnabled_) return;
    if (isPasteKey(e)) {
        paste();
        return;
    }
    // Shortcuts other than paste go to the base class, so a digit pressed with Command is not
    // typed into the code.
    if (e.modifiers() & (Modifier::Command | Modifier::Option | Modifier::Control)) {
        View::keyDown(e);
        return;
    }
    // There is no caret inside the code, so both delete keys remove the last digit.
    if (e.keyCode == KeyCode::Delete || e.keyCode == kForwardDeleteKeyCode) {
        if (!code_.empty()) propose(code_.substr(0, code_.size() - 1));
        return;
    }
    std::string next = code_;
    for (char c : e.charactersIgnoringModifiers) {
        if (next.size() >= kMaximumDigits) break;
        if (c >= '0' && c <= '9') next.push_back(c);
    }
    // A full code or a key without digits leaves next unchanged, and the callback is not called.
    if (next != code_) propose(next);
}

bool QMSOTPCodeSlotsView::performKeyEquivalent(const Event &e) {
    auto w = window();
    // Key equivalents are offered to views without focus too, so paste is taken only while this
    // view is the first responder.
    if (inputEnabled_ && w && w->firstResponder().get() == this && isPasteKey(e)) {
        paste();
        return true;
    }
    return View::performKeyEquivalent(e);
}

void QMSOTPCodeSlotsView::paste() {
    if (!inputEnabled_) return;
    auto text = Pasteboard::general()->stringForType(kPasteboardTypeString);
    if (text && !text->empty()) propose(*text);
}

void QMSOTPCodeSlotsView::propose(const std::string &code) {
    if (codeChanged_) codeChanged_(code);
}

void QMSOTPCodeSlotsView::drawRect(const Rect &dirtyRect) {
    View::drawRect(dirtyRect);
    GraphicsContext *gc = GraphicsContext::current();
    if (!gc) return;
    Font font = Font::monospacedDigitSystemFont(21, FontWeight::Medium);
    double textHeight = TextMetrics::shared().lineHeight(font);
    double originX = (bounds().size.width - kTotalWidth) / 2;
    // The highlighted box is the one the next digit will fill; with a full code it stays on the
    // last box.
    std::size_t active = std::min<std::size_t>(code_.size(), kSlotCount - 1);
    for (int i = 0; i < kSlotCount; ++i) {
        Rect box{{originX + (kBoxWidth + kBoxSpacing) * i, 0}, {kBoxWidth, kBoxHeight}};
        // The inset of 1 leaves room for the 2-wide accent stroke, half of which falls outside its
        // path.
        Rect inset{{box.origin.x + 1, box.origin.y + 1}, {box.size.width - 2, box.size.height - 2}};
        gc->saveGState();
        gc->setFillColor(Color::controlBackgroundColor());
        gc->fillRoundedRect(inset, 6);
        bool accent = inputFocused_ && std::size_t(i) == active;
        gc->setStrokeColor(accent ? Color::controlAccentColor() : Color::separatorColor());
        gc->setLineWidth(accent ? 2 : 1);
        gc->strokeRoundedRect(inset, 6);
        if (std::size_t(i) < code_.size()) {
            TextStyle style;
            style.font = font;
            style.color = Color::labelColor();
            style.alignment = TextAlignment::Center;
            style.lineBreakMode = LineBreakMode::ByClipping;
            Rect textRect{{box.origin.x, box.origin.y + kBoxHeight / 2 - textHeight / 2}, {kBoxWidth, textHeight}};
            gc->drawText(code_.substr(std::size_t(i), 1), textRect, style);
        }
        gc->restoreGState();
    }
}
