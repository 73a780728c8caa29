/*
 * Draws and drives the small controls of the connections pane: hover and press ovals, the
 * capsule's two fading selection indicators, and the rail and backdrop surfaces. For the two
 * button classes, a tracking area reports the pointer, the enter and exit handlers store a
 * hovering flag and ask for a redraw, and the draw method turns the flags into an alpha. The
 * capsule content instead holds real subviews whose alpha is animated, with selectedIndex_ as the
 * record of which one should show. Build that view through make, then align it with its buttons.
 */
#include "connections/QMSConnectionPaneViews.h"

#include <algorithm>

#include "connections/QMSConnectionListViews.h"
#include "platform/appkit/AnimationContext.h"
#include "platform/appkit/AttributedString.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Window.h"

using namespace appkit;

namespace {

// With InVisibleRect the area follows the view's visible part by itself, which is why an empty
// Rect can be passed when it is added.
constexpr unsigned kHoverTrackingOptions =
    TrackingOption::MouseEnteredAndExited | TrackingOption::ActiveInKeyWindow | TrackingOption::InVisibleRect;

// The selection indicators sit 76 points apart before they are aligned on their buttons.
constexpr double kIndicatorSize = 26, kIndicatorStep = 76;

}  // namespace

// The template flag goes on a copy, so the image that other users get under the same name keeps
// its own setting. Callers must be ready for nullptr.
std::shared_ptr<Image> QMSToolbarIcon(const std::string &name) {
    auto image = Image::named(name);
    if (!image) return nullptr;
    auto copy = image->copy();
    copy->setTemplate(true);
    return copy;
}

void QMSApplyCreateMenuItemTypography(const std::shared_ptr<MenuItem> &item) {
    if (!item || item->isSeparatorItem() || item->title().empty()) return;
    TextAttributes attributes;
    attributes.font = Font::menuFont(13);
    ParagraphStyle paragraph;
    // Equal minimum and maximum pin each line to 26 points whatever the font's natural height; the
    // baseline offset then lifts the 13-point text within that taller line.
    paragraph.minimumLineHeight = 26;
    paragraph.maximumLineHeight = 26;
    attributes.paragraphStyle = paragraph;
    attributes.baselineOffset = 6;
    item->setAttributedTitle(AttributedString(item->title(), attributes));
}

// --- Icon button

void QMSConnectionIconButton::updateTrackingAreas() {
    Button::updateTrackingAreas();
    // This runs again whenever the tracking areas need renewal, so the old area goes first;
    // otherwise areas would pile up and one pointer move would be reported several times.
    removeTrackingAreas(this);
    addTrackingArea({Rect{}, kHoverTrackingOptions, sharedAs<Responder>(), {}});
}

void QMSConnectionIconButton::mouseEntered(const Event &) {
    setHovering(true);
    setNeedsDisplay();
}

void QMSConnectionIconButton::mouseExited(const Event &) {
    setHovering(false);
    setNeedsDisplay();
}

// Rail and toolbar buttons treat selection in opposite ways. A selected rail button gets 0.12 even
// without the pointer, while a selected toolbar button gets 0 even when hovered or pressed. An
// unselected button of either kind gets 0.06 on hover and 0.12 while pressed, and a disabled one
// gets 0.
double QMSConnectionIconButton::backdropAlpha() const {
    if (!isEnabled()) return 0;
    bool shows = navigationRailButton() ? (selectedForToolbar() || hovering() || isHighlighted())
                                        : (!selectedForToolbar() && (hovering() || isHighlighted()));
    if (!shows) return 0;
    bool strong = isHighlighted() || (navigationRailButton() && selectedForToolbar());
    return strong ? 0.12 : 0.06;
}

void QMSConnectionIconButton::drawBeneathStandardLook(const Rect &) {
    double alpha = backdropAlpha();
    auto *ctx = GraphicsContext::current();
    if (alpha <= 0 || !ctx) return;
    ctx->setFillColor(Color::labelColor().withAlphaComponent(alpha));
    ctx->fillOval(bounds().insetBy(2, 2));
}

// --- Add button

void QMSConnectionAddButton::updateTrackingAreas() {
    PopUpButton::updateTrackingAreas();
    removeTrackingAreas(this);
    addTrackingArea({Rect{}, kHoverTrackingOptions, sharedAs<Responder>(), {}});
}

void QMSConnectionAddButton::mouseEntered(const Event &) {
    setHovering(true);
    setNeedsDisplay();
}

void QMSConnectionAddButton::mouseExited(const Event &) {
    setHovering(false);
    setNeedsDisplay();
}

// Pressing wins over hovering: 0.12 while highlighted, 0.06 for hover alone, 0 when disabled or
// idle.
double QMSConnectionAddButton::bezelAlpha() const {
    if (!isEnabled() || !(isHighlighted() || hovering())) return 0;
    return isHighlighted() ? 0.12 : 0.06;
}

bool QMSConnectionAddButton::drawBezelWithFrame(const Rect &frame) {
    double alpha = bezelAlpha();
    if (auto *ctx = GraphicsContext::current(); ctx && alpha > 0) {
        ctx->setFillColor(Color::labelColor().withAlphaComponent(alpha));
        ctx->fillOval(frame.insetBy(1, 1));
    }
    // The result is true whether or not an oval was painted.
    return true;
}

// --- Capsule

QMSConnectionCapsuleContentView::QMSConnectionCapsuleContentView(Rect frame) : View(frame) {}

// The indicators are installed once the shared object exists. A view made through the constructor
// alone has none, and setSelectedIndex on it merely records the index.
std::shared_ptr<QMSConnectionCapsuleContentView> QMSConnectionCapsuleContentView::make(Rect frame) {
    auto view = std::make_shared<QMSConnectionCapsuleContentView>(frame);
    view->installSelectionViews();
    return view;
}

void QMSConnectionCapsuleContentView::installSelectionViews() {
    for (int i = 0; i < 2; ++i) {
        // The starting x positions are 8 and 84. A corner radius of 13 on a 26-point square gives
        // a circle, and alpha 0 matches the initial selectedIndex_ of -1.
        auto indicator = View::make({8 + kIndicatorStep * i, 4, kIndicatorSize, kIndicatorSize});
        indicator->setWantsLayer(true);
        indicator->layer().setCornerRadius(kIndicatorSize / 2);
        indicator->layer().setMasksToBounds(true);
        indicator->setAlphaValue(0);
        addSubview(indicator);
        selectionViews_.push_back(indicator);
    }
    updateSelectionColor();
}

void QMSConnectionCapsuleContentView::updateSelectionColor() {
    // The label colour depends on the appearance current when it is resolved, so the fill is set
    // under this view's own appearance and set again whenever that changes.
    Appearance::performAsCurrent(effectiveAppearance(), [&] {
        for (auto &indicator : selectionViews_) indicator->layer().setBackgroundColor(Color::labelColor().withAlphaComponent(0.14));
    });
}

void QMSConnectionCapsuleContentView::viewDidChangeEffectiveAppearance() {
    updateSelectionColor();
    setNeedsDisplay();
}

// The buttons must already share an ancestor view with the indicators, or the constraints cannot
// be activated. Earlier constraints are not removed here, so call this once for a given capsule.
void QMSConnectionCapsuleContentView::alignSelectionWithGroupButton(View &groupButton, View &rightConsoleButton) {
    std::vector<std::shared_ptr<LayoutConstraint>> constraints;
    View *buttons[2] = {&groupButton, &rightConsoleButton};
    for (size_t i = 0; i < selectionViews_.size() && i < 2; ++i) {
        auto &indicator = selectionViews_[i];
        // Otherwise the starting frame would itself become constraints that conflict with the ones
        // below.
        indicator->setTranslatesAutoresizingMaskIntoConstraints(false);
        constraints.push_back(indicator->centerXAnchor().constraintEqualTo(buttons[i]->centerXAnchor()));
        constraints.push_back(indicator->centerYAnchor().constraintEqualTo(buttons[i]->centerYAnchor()));
        constraints.push_back(indicator->widthAnchor().constraintEqualToConstant(kIndicatorSize));
        constraints.push_back(indicator->heightAnchor().constraintEqualToConstant(kIndicatorSize));
    }
    LayoutConstraint::activate(constraints);
}

void QMSConnectionCapsuleContentView::setSelectedIndex(long index, bool animated) {
    if (index != selectedIndex_) {
        // Stored before the fade begins, so a pulse still running for the old index can see that
        // it is outdated.
        selectedIndex_ = index;
        auto apply = [this, index] {
            for (size_t i = 0; i < selectionViews_.size(); ++i) selectionViews_[i]->animator().setAlphaValue(long(i) == index ? 1 : 0);
        };
        if (animated && window()) {
            AnimationContext::runAnimationGroup([&](AnimationContext &context) {
                context.setDuration(0.18);
                apply();
            });
        } else {
            apply();
        }
        return;
    }
    // Reached when the index is unchanged. Without animation, or with no indicator at that index,
    // such as -1, there is nothing to pulse.
    if (!animated || index < 0 || size_t(index) >= selectionViews_.size()) return;
    auto indicator = selectionViews_[size_t(index)];
    // The completion holds the view weakly, so a running pulse does not prolong its life.
    std::weak_ptr<QMSConnectionCapsuleContentView> weakSelf = sharedAs<QMSConnectionCapsuleContentView>();
    AnimationContext::runAnimationGroup(
        [&](AnimationContext &context) {
            context.setDuration(0.09);
            indicator->animator().setAlphaValue(0.72);
        },
        [weakSelf, indicator, index] {
            auto self = weakSelf.lock();
            // If the selection moved during the first 0.09 s, this indicator is already fading
            // out; raising it to 1 again would leave two lit.
            if (!self || self->selectedIndex_ != index) return;
            AnimationContext::runAnimationGroup([&](AnimationContext &context) {
                context.setDuration(0.14);
                indicator->animator().setAlphaValue(1);
            });
        });
}

void QMSConnectionToolbarCapsuleView::drawRect(const Rect &) {
    auto *ctx = GraphicsContext::current();
    if (!ctx) return;
    double h = QMSHairlineWidth(*this);
    // A stroke is centred on its path, so insetting by half the line width keeps the whole border
    // inside the bounds.
    Rect r = bounds().insetBy(h / 2, h / 2);
    double radius = r.height() / 2;
    ctx->setFillColor(Color::controlBackgroundColor());
    ctx->fillRoundedRect(r, radius);
    ctx->setStrokeColor(Color::separatorColor().withAlphaComponent(0.35));
    ctx->setLineWidth(h);
    ctx->strokeRoundedRect(r, radius);
}

void QMSGroupNavigationButton::mouseDown(const Event &e) {
    // The first press of a double click arrives with count 1 and just takes the focus; the second,
    // with count 2, goes to the normal button handling.
    if (e.clickCount == 2) {
        QMSGroupButton::mouseDown(e);
        return;
    }
    if (auto w = window()) w->makeFirstResponder(sharedAs<Responder>());
}

void QMSNavigationSurfaceView::drawRect(const Rect &) {
    auto *ctx = GraphicsContext::current();
    if (!ctx) return;
    Rect b = bounds();
    // Backdrop is tested first and so wins when both flags are set.
    if (backdrop()) {
        ctx->setFillColor(Color::windowBackgroundColor());
        ctx->fillRect(b);
        return;
    }
    if (rail()) {
        Rect r = b.insetBy(0.5, 0.5);
        ctx->setFillColor(Color::windowBackgroundColor());
        ctx->fillRoundedRect(r, 21);
        ctx->setStrokeColor(Color::separatorColor().withAlphaComponent(0.35));
        ctx->setLineWidth(1);
        ctx->strokeRoundedRect(r, 21);
        return;
    }
    ctx->setFillColor(Color::windowBackgroundColor());
    ctx->fillRect(b);
    ctx->setFillColor(Color::separatorColor().withAlphaComponent(0.18));
    // A one-point line inside the right edge: at a width of 200 it covers x 199 to 200.
    ctx->fillRect({b.maxX() - 1, b.minY(), 1, b.height()});
}

std::shared_ptr<QMSConnectionIconButton> QMSSectionButton(const std::string &iconName, long tag, Action action,
                                                          std::weak_ptr<Responder> target) {
    // The empty frame and the disabled autoresizing translation leave size and position to the
    // caller's constraints.
    auto button = std::make_shared<QMSConnectionIconButton>(Rect{});
    button->setButtonType(ButtonType::MomentaryChange);
    // Setting the button type also sets these two masks, so they are cleared after it. The pressed
    // and selected looks then come from the button's own backdrop.
    button->setShowsStateBy(CellStyleMask::None);
    button->setHighlightsBy(CellStyleMask::None);
    button->setTranslatesAutoresizingMaskIntoConstraints(false);
    button->setBezelStyle(BezelStyle::ShadowlessSquare);
    button->setBordered(false);
    button->setFocusRingType(FocusRingType::None);
    button->setImage(QMSToolbarIcon(iconName));
    button->setImagePosition(ImagePosition::ImageOnly);
    button->setImageScaling(ImageScaling::ProportionallyDown);
    button->setAlignment(TextAlignment::Center);
    button->setTitle("");
    // The target is held weakly here, so the caller has to keep it alive.
    button->setTarget(std::move(target));
    button->setAction(std::move(action));
    button->setTag(tag);
    return button;
}
