#pragma once
// Toasts: a short, non-interactive message near the top centre of a window's content that stays
// a few seconds (4.0 s for errors, 2.6 s otherwise) and fades away. A window shows at most one; a
// new toast replaces the current one at once. Clicks pass through it; accessibility sees a group
// labelled with its text.

#include <memory>
#include <optional>
#include <string>

#include "platform/appkit/Color.h"
#include "platform/appkit/View.h"
#include "platform/appkit/Window.h"

// 0 information, 1 warning, 2 error, 3 success; other values look like the nearest of these.
using ToastKind = long;
inline constexpr ToastKind QMSToastKindInformation = 0, QMSToastKindWarning = 1, QMSToastKindError = 2, QMSToastKindSuccess = 3;

// The toast itself: flipped, never hit, layer-backed with a rounded shadow.
class QMSToastView : public appkit::View {
public:
    using appkit::View::View;
    bool isFlipped() const override { return true; }
    std::shared_ptr<appkit::View> hitTest(appkit::Point) override { return nullptr; }
    // Sets the shadow outline to the rounded bounds (corner radius 8).
    void layout() override;
    void viewDidChangeEffectiveAppearance() override;
    // Colours for the effective appearance: background, one-pixel border, shadow, icon backdrop.
    void updateAppearance();

    ToastKind kind() const { return kind_; }
    void setKind(ToastKind kind) { kind_ = kind; }
    std::shared_ptr<appkit::View> iconBackgroundView() const { return iconBackgroundView_; }
    void setIconBackgroundView(std::shared_ptr<appkit::View> view) { iconBackgroundView_ = std::move(view); }

private:
    ToastKind kind_ = 0;
    std::shared_ptr<appkit::View> iconBackgroundView_;
};

// Shows text as a toast of kind over window's content. Nothing happens for an absent window, a
// window without content view, or an absent or empty text (a toast already shown stays). Callable
// from any thread: off the main thread the call is queued on the main queue in call order.
void QMSToastShow(const std::shared_ptr<appkit::Window> &window, ToastKind kind, const std::optional<std::string> &text);

// The toast a content view shows now, or nullptr.
std::shared_ptr<QMSToastView> QMSCurrentToast(const appkit::View &contentView);

// The look of a kind (clamped to 0..3): symbol name and tint colour; and how long it stays.
std::string QMSToastSymbolName(ToastKind kind);
appkit::Color QMSToastColor(ToastKind kind);
double QMSToastDisplayTime(ToastKind kind);
