#include "shell/QMSToast.h"

#include <algorithm>
#include <map>

#include "platform/appkit/AnimationContext.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/appkit/ValueControls.h"
#include "platform/foundation/Dispatch.h"
#include "shell/QMSBundledSymbolIcon.h"

using namespace appkit;

namespace {

constexpr double kCornerRadius = 8, kMaxWidth = 420, kSideMargin = 40, kTopOffset = 18;
// Room kept between a heading and a toast moved below it.
constexpr double kHeadingGap = 8;
constexpr double kFadeIn = 0.16, kFadeOut = 0.18;

long clampKind(ToastKind kind) { return std::clamp<long>(kind, 0, 3); }

// The current toast of each content view (held strongly, as the view's associated object).
struct Registration {
    std::weak_ptr<View> contentView;
    std::shared_ptr<QMSToastView> toast;
};
std::map<const View *, Registration> &registrations() {
    static auto *map = new std::map<const View *, Registration>;
    return *map;
}

void dropStaleRegistrations() {
    auto &map = registrations();
    for (auto it = map.begin(); it != map.end();) it = it->second.contentView.expired() ? map.erase(it) : std::next(it);
}

void setCurrentToast(const std::shared_ptr<View> &contentView, std::shared_ptr<QMSToastView> toast) {
    dropStaleRegistrations();
    if (toast) registrations()[contentView.get()] = {contentView, std::move(toast)};
    else registrations().erase(contentView.get());
}

// Where view lies in content, as distances from content's top-left: x across, y down.
Rect fromContentTop(const View &content, const View &view) {
    const Rect bounds = content.bounds();
    const Rect r = content.convertRectFrom(view.bounds(), &view);
    const double top = content.isFlipped() ? r.minY() - bounds.minY() : bounds.maxY() - r.maxY();
    return {r.minX() - bounds.minX(), top, r.width(), r.height()};
}

// What a toast may hide in content, from content's top: the visible headings (views that call
// themselves headings to accessibility: a window's, dialog's or pane's title), each with the
// caption right under it (its subtitle), and the controls a user works with there (fields that
// take typing, buttons, also those in a list's rows).
struct Covered {
    std::vector<Rect> headings, controls;
};

Covered coveredIn(const View &content, const View &toast) {
    Covered found;
    std::vector<Rect> labels;
    std::vector<const View *> pending{&content};
    while (!pending.empty()) {
        const View *view = pending.back();
        pending.pop_back();
        if (view == &toast || view->isHidden()) continue;
        if (view != &content && view->accessibilityRole() == "AXHeading") {
            found.headings.push_back(fromContentTop(content, *view));
            continue;
        }
        if (auto field = dynamic_cast<const TextField *>(view))
            (field->isEditable() ? found.controls : labels).push_back(fromContentTop(content, *view));
        else if (dynamic_cast<const Button *>(view))
            found.controls.push_back(fromContentTop(content, *view));
        for (const auto &sub : view->subviews()) pending.push_back(sub.get());
    }
    constexpr double kSubtitleGap = 6;
    for (Rect &h : found.headings) {
        Rect block = h;
        for (const Rect &l : labels)
            if (l.minY() >= h.maxY() - 1 && l.minY() <= h.maxY() + kSubtitleGap && l.minX() < h.maxX() && h.minX() < l.maxX())
                block = block.unionWith(l);
        h = block;
    }
    return found;
}

bool overlaps(const Rect &a, const Rect &b) {
    return a.minX() < b.maxX() && b.minX() < a.maxX() && a.minY() < b.maxY() && b.minY() < a.maxY();
}

// Lowers toast (held at content's top by top) until it covers none of content's headings: a
// toast at the top of a pane or dialog would hide the title that says what it is. A title gives
// way to what the user works with, though: where the lowered toast would lie over a field or a
// button that the toast at its own place leaves in sight (a dialog's first field right under its
// title, the rows under a pane's title), the toast stays at its place.
void keepClearOfHeadings(View &content, QMSToastView &toast, LayoutConstraint &top) {
    content.layoutSubtreeIfNeeded();
    const auto covered = coveredIn(content, toast);
    const double own = top.constant();
    // A toast moved below one heading may meet another under it: each pass clears one more.
    for (size_t pass = 0; pass < covered.headings.size(); ++pass) {
        if (pass > 0) content.layoutSubtreeIfNeeded();
        const Rect t = fromContentTop(content, toast);
        double clear = top.constant();
        for (const Rect &h : covered.headings)
            if (h.minX() < t.maxX() && t.minX() < h.maxX() && h.minY() < t.maxY() + kHeadingGap && t.minY() < h.maxY() + kHeadingGap)
                clear = std::max(clear, h.maxY() + kHeadingGap);
        if (clear <= top.constant()) break;
        top.setConstant(clear);
    }
    if (top.constant() == own) return;
    content.layoutSubtreeIfNeeded();
    const Rect lowered = fromContentTop(content, toast);
    const Rect atOwn{lowered.minX(), own, lowered.width(), lowered.height()};
    auto hidesControl = [&](const Rect &t) {
        return std::any_of(covered.controls.begin(), covered.controls.end(), [&](const Rect &c) { return overlaps(t, c); });
    };
    if (hidesControl(lowered) && !hidesControl(atOwn)) top.setConstant(own);
}

void showOnMain(const std::shared_ptr<Window> &window, ToastKind kind, const std::optional<std::string> &text) {
    auto content = window ? window->contentView() : nullptr;
    if (!content || !text || text->empty()) return;

    if (auto old = QMSCurrentToast(*content)) old->removeFromSuperview();

    auto toast = std::make_shared<QMSToastView>(Rect{});
    toast->setTranslatesAutoresizingMaskIntoConstraints(false);
    toast->setWantsLayer(true);
    toast->layer().setCornerRadius(kCornerRadius);
    toast->layer().setShadowOffset({0, -4});
    toast->layer().setShadowRadius(12);
    toast->setKind(kind);
    // A notification: screen readers announce it when it appears.
    toast->setAccessibilityRole("AXNotification");
    toast->setAccessibilityLabel(*text);
    toast->setAccessibilityElement(true);

    auto backdrop = std::make_shared<View>(Rect{});
    backdrop->setTranslatesAutoresizingMaskIntoConstraints(false);
    backdrop->setWantsLayer(true);
    backdrop->layer().setCornerRadius(6);
    toast->setIconBackgroundView(backdrop);

    auto icon = std::make_shared<ImageView>(Rect{});
    icon->setTranslatesAutoresizingMaskIntoConstraints(false);
    icon->setImageScaling(ImageScaling::ProportionallyUpOrDown);
    icon->setContentTintColor(QMSToastColor(kind));
    icon->setImage(QMSSymbolImage(QMSToastSymbolName(kind), kImageNameInfo));

    auto label = TextField::wrappingLabelWithString(*text);
    label->setTranslatesAutoresizingMaskIntoConstraints(false);
    label->setFont(Font::systemFont(13, FontWeight::Medium));
    label->setTextColor(Color::labelColor());
    label->setMaximumNumberOfLines(3);
    label->setContentCompressionResistancePriority(250, LayoutOrientation::Horizontal);

    const double available = std::min(content->frame().width() - kSideMargin, kMaxWidth) - 64;
    const bool oneLine = text->find('\n') == std::string::npos && available > 0 &&
                         TextMetrics::shared().lineWidth(*text, label->font()) <= available;
    // A wrapped text takes the height of its lines at the widest the toast may grow.
    if (!oneLine && available > 0) label->setPreferredMaxLayoutWidth(available);

    backdrop->addSubview(icon);
    toast->addSubview(backdrop);
    toast->addSubview(label);
    setCurrentToast(content, toast);
    content->addSubview(toast);

    auto top = toast->topAnchor().constraintEqualTo(content->topAnchor(), kTopOffset);
    std::vector<std::shared_ptr<LayoutConstraint>> constraints = {
        toast->centerXAnchor().constraintEqualTo(content->centerXAnchor()),
        top,
        toast->widthAnchor().constraintLessThanOrEqualToConstant(kMaxWidth),
        toast->widthAnchor().constraintLessThanOrEqualTo(content->widthAnchor(), -kSideMargin),
        backdrop->leadingAnchor().constraintEqualTo(toast->leadingAnchor(), 12),
        backdrop->centerYAnchor().constraintEqualTo(toast->centerYAnchor()),
        backdrop->widthAnchor().constraintEqualToConstant(26),
        backdrop->heightAnchor().constraintEqualToConstant(26),
        backdrop->topAnchor().constraintGreaterThanOrEqualTo(toast->topAnchor(), 10),
        backdrop->bottomAnchor().constraintLessThanOrEqualTo(toast->bottomAnchor(), -10),
        icon->leadingAnchor().constraintEqualTo(backdrop->leadingAnchor(), 2),
        icon->trailingAnchor().constraintEqualTo(backdrop->trailingAnchor(), -2),
        icon->topAnchor().constraintEqualTo(backdrop->topAnchor(), 2),
        icon->bottomAnchor().constraintEqualTo(backdrop->bottomAnchor(), -2),
        label->leadingAnchor().constraintEqualTo(backdrop->trailingAnchor(), 10),
        label->trailingAnchor().constraintEqualTo(toast->trailingAnchor(), -16),
    };
    if (oneLine) {
        constraints.push_back(label->centerYAnchor().constraintEqualTo(backdrop->centerYAnchor()));
        constraints.push_back(label->topAnchor().constraintGreaterThanOrEqualTo(toast->topAnchor(), 12));
        constraints.push_back(label->bottomAnchor().constraintLessThanOrEqualTo(toast->bottomAnchor(), -12));
    } else {
        constraints.push_back(label->topAnchor().constraintEqualTo(toast->topAnchor(), 12));
        constraints.push_back(label->bottomAnchor().constraintEqualTo(toast->bottomAnchor(), -12));
    }
    LayoutConstraint::activate(constraints);
    keepClearOfHeadings(*content, *toast, *top);

    toast->updateAppearance();
    toast->layer().setOpacity(0);
    AnimationContext::runAnimationGroup([&](AnimationContext &context) {
        context.setDuration(kFadeIn);
        toast->layer().setOpacity(1);
    });

    // The check keeps the content view and the toast alive until it has run.
    foundation::DispatchQueue::main().asyncAfter(QMSToastDisplayTime(kind), [content, toast] {
        if (QMSCurrentToast(*content) != toast) return;
        AnimationContext::runAnimationGroup([&](AnimationContext &context) {
            context.setDuration(kFadeOut);
            toast->layer().setOpacity(0);
        });
        // The fade ends kFadeOut later; only then does the toast leave, if it is still current.
        foundation::DispatchQueue::main().asyncAfter(kFadeOut, [content, toast] {
            if (QMSCurrentToast(*content) != toast) return;
            toast->removeFromSuperview();
            setCurrentToast(content, nullptr);
        });
    });
}

}  // namespace

std::string QMSToastSymbolName(ToastKind kind) {
    static const char *const names[] = {"info.circle.fill", "exclamationmark.triangle.fill", "xmark.circle.fill",
                                        "checkmark.circle.fill"};
    return names[clampKind(kind)];
}

Color QMSToastColor(ToastKind kind) {
    switch (clampKind(kind)) {
    case 0: return Color::systemBlueColor();
    case 1: return Color::systemOrangeColor();
    case 2: return Color::systemRedColor();
    default: return Color::systemGreenColor();
    }
}

double QMSToastDisplayTime(ToastKind kind) { return kind == 2 ? 4.0 : 2.6; }

std::shared_ptr<QMSToastView> QMSCurrentToast(const View &contentView) {
    auto it = registrations().find(&contentView);
    if (it == registrations().end() || it->second.contentView.expired()) return nullptr;
    return it->second.toast;
}

void QMSToastShow(const std::shared_ptr<Window> &window, ToastKind kind, const std::optional<std::string> &text) {
    if (!foundation::isMainThread()) {
        foundation::DispatchQueue::main().async([window, kind, text] { showOnMain(window, kind, text); });
        return;
    }
    showOnMain(window, kind, text);
}

void QMSToastView::layout() {
    View::layout();
    layer().setShadowPath(Layer::ShadowPath{bounds(), kCornerRadius, kCornerRadius});
}

void QMSToastView::viewDidChangeEffectiveAppearance() {
    View::viewDidChangeEffectiveAppearance();
    updateAppearance();
}

void QMSToastView::updateAppearance() {
    const Appearance appearance = effectiveAppearance();
    Appearance::performAsCurrent(appearance, [&] {
        const bool dark = appearance.bestMatch({Appearance::kAqua, Appearance::kDarkAqua}) == Appearance::kDarkAqua;
        layer().setBackgroundColor(Color::windowBackgroundColor());
        layer().setBorderColor(Color::separatorColor().withAlphaComponent(dark ? 0.65 : 0.45));
        double scale = 1;
        if (auto w = window()) scale = w->backingScaleFactor();
        layer().setBorderWidth(1.0 / std::max(1.0, scale));
        layer().setShadowColor(Color::black());
        layer().setShadowOpacity(dark ? 0.38 : 0.16);
        if (iconBackgroundView_)
            iconBackgroundView_->layer().setBackgroundColor(QMSToastColor(kind_).withAlphaComponent(dark ? 0.20 : 0.11));
    });
}
