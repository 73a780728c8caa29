/*
 * Shows short messages in popovers opened from two kinds of button. The marker inside a text field
 * gets its message through QMSPopoverTextField and switches its own click action between
 * showPopover and dismissPopover as the popover opens and closes. QMSPopoverButton instead toggles
 * within showPopover and runs its handler in dismissPopover. Both build a new popover with
 * buildPopover at each opening and keep it in parts_. The actions hold weak pointers, so the views
 * a button owns do not keep that button alive.
 */
#include "shell/QMSPopoverMessages.h"

#include <algorithm>
#include <cmath>

#include "model/QMSLocalization.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/TextMetrics.h"
#include "shell/QMSBundledSymbolIcon.h"

using namespace appkit;

namespace {

const char *symbolFor(PopoverMessageType type) {
    switch (type) {
    case 0: return "exclamationmark.triangle";
    case 1: return "xmark.octagon";
    case 2: return "ellipsis.circle";
    default: return "info.circle";
    }
}

const char *standardImageFor(PopoverMessageType type) {
    switch (type) {
    case 0: return kImageNameCaution;
    case 1: return kImageNameInvalidDataFreestandingTemplate;
    case 2: return kImageNameActionTemplate;
    default: return kImageNameInfo;
    }
}

// Builds the popover's content: the wrapped message over the dismiss button, 270 points wide.
QMSPopoverParts buildPopover(const std::string &message, const std::string &dismissTitle, Action dismissAction,
                             const std::weak_ptr<Responder> &target) {
    QMSPopoverParts parts;
    const Font font = Font::messageFont(11);
    // Rounded up so the last line is not clipped. The 50 points added below are 10 under the
    // button, 30 from there to the text and 10 above it: a height of 27.2 becomes 28, the content
    // 78, and the text spans 40 to 68.
    const double textHeight = std::ceil(TextMetrics::shared().wrappedHeight(message, font, 250));
    parts.content = View::make({0, 0, 270, textHeight + 50});
    parts.text = TextField::wrappingLabelWithString(message);
    parts.text->setEditable(false);
    parts.text->setSelectable(false);
    parts.text->setBordered(false);
    parts.text->setBezeled(false);
    parts.text->setDrawsBackground(false);
    parts.text->setFont(font);
    parts.text->setTextColor(Color::labelColor());
    parts.text->setLineBreakMode(LineBreakMode::ByWordWrapping);
    parts.text->setFrame({10, 40, 250, textHeight});
    parts.content->addSubview(parts.text);

    parts.dismiss = Button::withTitle(dismissTitle, std::move(dismissAction));
    parts.dismiss->setButtonType(ButtonType::MomentaryPushIn);
    parts.dismiss->setBezelStyle(BezelStyle::Inline);
    parts.dismiss->setFont(font);
    parts.dismiss->setTarget(target);
    const Size fit = parts.dismiss->intrinsicContentSize();
    // Right-aligned with the text, whose right edge is 10 + 250 = 260: a fitting width of 51.3
    // becomes 52 and puts the button at x 208.
    parts.dismiss->setFrame({260 - std::ceil(fit.width), 10, std::ceil(fit.width), std::ceil(fit.height)});
    parts.content->addSubview(parts.dismiss);

    auto controller = std::make_shared<ViewController>();
    controller->setView(parts.content);
    parts.popover = Popover::make();
    parts.popover->setContentViewController(controller);
    parts.popover->setContentSize(parts.content->frame().size);
    parts.popover->setAnimates(true);
    parts.popover->setBehavior(PopoverBehavior::ApplicationDefined);
    return parts;
}

}  // namespace

std::shared_ptr<Image> QMSPopoverMessageImage(PopoverMessageType type) {
    const std::string symbol = symbolFor(type);
    std::string flat = symbol;
    // Asset names use underscores for the symbol's dots: type 1 looks for
    // "ui_compact_xmark_octagon" first.
    std::replace(flat.begin(), flat.end(), '.', '_');
    if (auto compact = Image::named("ui_compact_" + flat)) {
        // The template flag is set on a copy, so other users of the same named image are not
        // changed.
        auto copy = compact->copy();
        copy->setTemplate(true);
        return copy;
    }
    return QMSSymbolImage(symbol, standardImageFor(type));
}

// ---- QMSPopoverTextFieldButton ------------------------------------------------------------------

std::shared_ptr<QMSPopoverTextFieldButton> QMSPopoverTextFieldButton::make(Rect frame) {
    auto button = std::make_shared<QMSPopoverTextFieldButton>(frame);
    // A button can only be its own target once a shared_ptr owns it, so this is done here and not
    // in the constructor.
    button->setTarget(button);
    return button;
}

QMSPopoverTextFieldButton::QMSPopoverTextFieldButton(Rect frame) : Button(frame) {
    setTitle("");
    setButtonType(ButtonType::MomentaryPushIn);
    setBordered(false);
    setHidden(true);
    setAutoresizingMask(Autoresizing::MinXMargin | Autoresizing::MinYMargin | Autoresizing::MaxYMargin);
}

// Sets what the next click does: with open true it closes the popover, with false it opens it.
// Each state change of the popover must come through here, or the marker would need an extra
// click.
void QMSPopoverTextFieldButton::setOwnAction(bool open) {
    std::weak_ptr<QMSPopoverTextFieldButton> weak = sharedAs<QMSPopoverTextFieldButton>();
    if (open)
        setAction("dismissPopover:", [weak](Object *) {
            if (auto self = weak.lock()) self->dismissPopover();
        });
    else
        setAction("showPopover:", [weak](Object *) {
            if (auto self = weak.lock()) self->showPopover();
        });
}

void QMSPopoverTextFieldButton::setButtonPopoverMessage(const std::optional<std::string> &message,
                                                        PopoverMessageType type) {
    if (parts_.popover && parts_.popover->isShown()) return;
    pmsg_ = message.value_or("");
    // The key is looked up now but translated in showPopover, so the text follows the localization
    // in force at opening. Without a key the message itself is passed to the lookup.
    pmsgLocalizationKey_ = QMSLocalizationKeyForInterfaceValue(pmsg_, QMSDefaultLocalizationTable);
    ptype_ = type;
    setImage(QMSPopoverMessageImage(type));
    setImagePosition(ImagePosition::ImageOnly);
    setImageScaling(ImageScaling::ProportionallyDown);
    setOwnAction(false);
    setHidden(false);
}

void QMSPopoverTextFieldButton::showPopover() {
    if (parts_.popover && parts_.popover->isShown()) return;
    const std::string message = QMSLocalizedString(pmsgLocalizationKey_.value_or(pmsg_));
    std::weak_ptr<QMSPopoverTextFieldButton> weak = sharedAs<QMSPopoverTextFieldButton>();
    parts_ = buildPopover(message, QMSLocalizedString("Dismiss"), Action("dismissPopover:", [weak](Object *) {
                              if (auto self = weak.lock()) self->dismissPopover();
                          }),
                          weak);
    setOwnAction(true);
    // Set before the popover is shown, so that popoverDidClose hears of its closing.
    parts_.popover->setDelegate(sharedAs<QMSPopoverTextFieldButton>());
    parts_.popover->showRelativeTo(bounds(), sharedAs<View>(), RectEdge::MaxX);
}

void QMSPopoverTextFieldButton::popoverDidClose(Popover &popover) {
    // parts_ holds only the latest popover; a report from an earlier one must not reset the action
    // while a newer one is open.
    if (&popover == parts_.popover.get()) setOwnAction(false);
}

void QMSPopoverTextFieldButton::dismissPopover() {
    // The action is reset even when there is no popover to close. If close reports back through
    // popoverDidClose, the same action is just set again.
    setOwnAction(false);
    if (parts_.popover) parts_.popover->close();
}

void QMSPopoverTextFieldButton::setFrame(const Rect &frame) {
    Button::setFrame(frame);
    // Makes the button its own target again after a frame change; without an owning shared_ptr the
    // target is left as it is.
    if (auto self = sharedAs<QMSPopoverTextFieldButton>()) setTarget(self);
}

void QMSPopoverTextFieldButton::mouseDown(const Event &e) {
    // The window stays where it is in the ordering (no activation headless); then the usual click.
    Button::mouseDown(e);
}

// ---- QMSPopoverTextField ------------------------------------------------------------------------

std::shared_ptr<QMSPopoverTextField> QMSPopoverTextField::make(Rect frame) {
    auto field = std::make_shared<QMSPopoverTextField>(frame);
    field->setupTextFieldCompletion();
    return field;
}

QMSPopoverTextField &QMSPopoverTextField::setupTextFieldCompletion() {
    // A second call returns here, so a field never gets two markers. The member is assigned before
    // addSubview because didAddSubview compares the new subview with it.
    if (popoverButton_) return *this;
    const Size size = QMSPopoverTextFieldButton::browserImageSize();
    popoverButton_ = QMSPopoverTextFieldButton::make({0, 0, size.width, size.height});
    addSubview(popoverButton_);
    setAutoresizesSubviews(true);
    // Placed once for the current bounds; afterwards the marker's autoresizing mask, with its
    // flexible left, lower and upper margins, moves it as the field resizes.
    popoverButton_->setFrame(rectForBrowserFrame(bounds()));
    return *this;
}

// This and the next four forwarders use popoverButton_ unchecked, so setupTextFieldCompletion must
// have run first; make sees to that.
void QMSPopoverTextField::setButtonEnabled(bool enabled) { popoverButton_->setEnabled(enabled); }
void QMSPopoverTextField::setButtonHidden(bool hidden) { popoverButton_->setHidden(hidden); }
bool QMSPopoverTextField::isButtonHidden() const { return popoverButton_->isHidden(); }
PopoverMessageType QMSPopoverTextField::popoverType() const { return popoverButton_->type(); }

void QMSPopoverTextField::setButtonPopoverMessage(const std::optional<std::string> &message, PopoverMessageType type) {
    popoverButton_->setButtonPopoverMessage(message, type);
}

void QMSPopoverTextField::setEditable(bool editable) {
    TextField::setEditable(editable);
    if (popoverButton_) popoverButton_->setEnabled(editable);
}

Rect QMSPopoverTextField::rectForBrowserFrame(const Rect &frame) {
    const Size size = QMSPopoverTextFieldButton::browserImageSize();
    // The vertical offset is floored to whole points: a 200 × 25 field at the origin gives x 200 -
    // 20 - 2 = 178 and y floor(2.5) = 2.
    return {frame.maxX() - size.width - 2, frame.minY() + std::floor((frame.height() - size.height) / 2), size.width,
            size.height};
}

Rect QMSPopoverTextField::titleRectForBounds(const Rect &bounds) const {
    const double marker = rectForBrowserFrame(bounds).width();
    // The marker's width is kept free even while it is hidden, so text does not shift when it
    // appears. A width of 200 leaves 180; a width of 15 leaves 0, not -5.
    return {bounds.minX(), bounds.minY(), std::max(0.0, bounds.width() - marker), bounds.height()};
}

void QMSPopoverTextField::resetCursorRects() {
    addCursorRect(bounds(), Cursor::IBeam);
    if (popoverButton_ && !popoverButton_->isHidden()) addCursorRect(popoverButton_->frame(), Cursor::Arrow);
}

void QMSPopoverTextField::didAddSubview(View &subview) {
    // Adding the marker again below calls this method once more; the comparison ends that
    // recursion. The first test covers subviews added before the marker exists.
    if (!popoverButton_ || &subview == popoverButton_.get()) return;
    auto marker = popoverButton_;
    marker->removeFromSuperview();
    addSubview(marker);
}

// ---- QMSPopoverButton ---------------------------------------------------------------------------

std::shared_ptr<QMSPopoverButton> QMSPopoverButton::make(Rect frame) { return std::make_shared<QMSPopoverButton>(frame); }

void QMSPopoverButton::setBadgeFillColor(std::optional<Color> color) {
    badgeFillColor_ = std::move(color);
    // The badge replaces the bezel, so the border goes with a colour and comes back when the
    // colour is removed.
    setBordered(!badgeFillColor_.has_value());
    setNeedsDisplay(true);
}

void QMSPopoverButton::drawRect(const Rect &dirtyRect) {
    Button::drawRect(dirtyRect);
    auto *ctx = GraphicsContext::current();
    if (!badgeFillColor_ || !ctx) return;
    const Rect b = bounds();
    // The circle fits the shorter side with 1 point to spare at each end: 24 × 20 gives a diameter
    // of 18 at x 3, y 1.
    const double d = std::min(b.width(), b.height()) - 2;
    ctx->setFillColor(*badgeFillColor_);
    ctx->fillOval({(b.width() - d) / 2, (b.height() - d) / 2, d, d});
    if (title().empty()) return;
    const Font f = hasFont() ? font() : Font::boldSystemFont(Font::smallSystemFontSize());
    const double w = TextMetrics::shared().lineWidth(title(), f), h = TextMetrics::shared().lineHeight(f);
    ctx->drawText(title(), {b.minX() + b.width() / 2 - w / 2, b.minY() + b.height() / 2 - h / 2, w, h},
                  TextStyle{f, Color::whiteColor(), TextAlignment::Left});
}

void QMSPopoverButton::dismissPopover() {
    if (completionHandler_) {
        // The handler is taken out and the member cleared before the call, so a handler that calls
        // dismissPopover again does not run twice, and one that sets a successor does not have it
        // wiped. It runs before the popover closes.
        auto handler = std::move(completionHandler_);
        completionHandler_ = nullptr;
        handler();
    }
    if (parts_.popover) parts_.popover->close();
}

void QMSPopoverButton::showPopover() {
    // Closing by a second click leaves the completion handler in place, so it still runs at a
    // later dismissal.
    if (parts_.popover && parts_.popover->isShown()) {
        parts_.popover->close();
        return;
    }
    std::weak_ptr<QMSPopoverButton> weak = sharedAs<QMSPopoverButton>();
    // The message is shown as it was set, without a localization lookup; only the default button
    // title is translated.
    parts_ = buildPopover(popoverMessage_, popoverDismissText_ ? *popoverDismissText_ : QMSLocalizedString("Clear"),
                          Action("dismissPopover:", [weak](Object *) {
                              if (auto self = weak.lock()) self->dismissPopover();
                          }),
                          weak);
    parts_.popover->showRelativeTo(bounds(), sharedAs<View>(), RectEdge::MaxX);
}
