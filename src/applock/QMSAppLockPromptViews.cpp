#include "applock/QMSAppLockPromptViews.h"

#include <algorithm>
#include <cmath>

#include "applock/QMSAppLockImages.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/ControlMetrics.h"
#include "platform/appkit/Font.h"
#include "platform/appkit/TextMetrics.h"

namespace {

// The title's one-line frame, the panel's margins, the bottom row and the error label above it.
const appkit::Rect kTitleFrame{120, 313, 276, 30};
constexpr double kLeft = 24, kRight = 396, kRowY = 16, kRowHeight = 30, kButtonGap = 8, kErrorY = 53;
// The full content's height and the password field's bottom edge in it; the Touch ID and code
// buttons' row over the error label and the entry over them; the gap the entry keeps over the
// error label without those buttons.
constexpr double kFullHeight = 390, kEntryBottom = 223, kGlyphsOverError = 6, kGlyphRowHeight = 100, kEntryOverGlyphs = 28, kEntryOverError = 12;

}  // namespace

QMSAppLockPromptViews QMSMakeAppLockPromptViews() {
    QMSAppLockPromptViews views;
    views.panel = appkit::Panel::make({0, 0, 420, 390}, appkit::WindowStyle::Titled);
    views.panel->setTitle("Tallowgate");
    views.panel->setReleasedWhenClosed(false);
    views.panel->setContentView(std::make_shared<appkit::View>(views.panel->contentRectForFrameRect(views.panel->frame())));

    views.icon = appkit::ImageView::withImage(QMSAppLockApplicationIcon());
    views.icon->setFrame({24, 290, 80, 80});
    views.icon->setImageScaling(appkit::ImageScaling::ProportionallyUpOrDown);
    views.title = appkit::TextField::labelWithString("");
    views.title->setFrame(kTitleFrame);
    views.title->setFont(appkit::Font::boldSystemFont(18));
    views.title->setAccessibilityRole("AXHeading");
    views.passwordField = appkit::SecureTextField::make({24, 223, 372, 27});
    views.passwordField->setAlignment(appkit::TextAlignment::Center);
    views.passwordField->setFont(appkit::Font::monospacedSystemFont(16));
    views.codeSlots = std::make_shared<QMSOTPCodeSlotsView>(appkit::Rect{24, 218, 372, 40});
    views.codeSlots->setAccessibilityLabel(QMSLocalizedString("OTP Code"));
    views.errorLabel = appkit::TextField::wrappingLabelWithString("");
    views.errorLabel->setFrame({24, 53, 372, 36});
    views.errorLabel->setTextColor(appkit::Color::systemRedColor());
    views.errorLabel->setMaximumNumberOfLines(2);
    // What lies above the Touch ID and code buttons follows the top edge when the panel leaves
    // their row out; the rest keeps its distance to the bottom.
    for (const std::shared_ptr<appkit::View> &view : std::initializer_list<std::shared_ptr<appkit::View>>{
             views.icon, views.title, views.passwordField, views.codeSlots})
        view->setAutoresizingMask(appkit::Autoresizing::MinYMargin);
    return views;
}

appkit::Rect QMSAppLockPromptUpperFrame(const appkit::View &content, const appkit::Rect &frame) {
    return frame.offsetBy(0, content.frame().height() - kFullHeight);
}

void QMSFitAppLockPromptHeight(appkit::Panel &panel, const std::vector<appkit::Button *> &glyphs, const appkit::TextField &errorLabel) {
    auto content = panel.contentView();
    if (!content) return;
    const double errorTop = errorLabel.frame().maxY();
    bool glyphRow = false;
    for (auto *glyph : glyphs) {
        if (glyph->isHidden()) continue;
        glyphRow = true;
        const appkit::Rect frame = glyph->frame();
        glyph->setFrame({frame.minX(), errorTop + kGlyphsOverError, frame.width(), frame.height()});
    }
    const double entryBottom = errorTop + (glyphRow ? kGlyphsOverError + kGlyphRowHeight + kEntryOverGlyphs : kEntryOverError);
    const double height = kFullHeight + entryBottom - kEntryBottom;
    if (content->frame().height() == height) return;
    panel.setContentSize({content->frame().width(), height});
}

void QMSFitAppLockPromptTitle(appkit::TextField &title) {
    auto &metrics = appkit::TextMetrics::shared();
    const double padding = 2 * appkit::ControlMetrics::LabelPadding;
    const std::string &text = title.stringValue();
    auto content = title.superview();
    const auto upper = [&](const appkit::Rect &frame) { return content ? QMSAppLockPromptUpperFrame(*content, frame) : frame; };
    if (metrics.lineWidth(text, title.font()) + padding <= kTitleFrame.width()) {
        title.setLineBreakMode(appkit::LineBreakMode::ByTruncatingTail);
        title.setMaximumNumberOfLines(1);
        title.setFrame(upper(kTitleFrame));
        return;
    }
    title.setLineBreakMode(appkit::LineBreakMode::ByWordWrapping);
    title.setMaximumNumberOfLines(2);
    const double height = std::ceil(metrics.wrappedHeight(text, title.font(), kTitleFrame.width() - padding)) + 2;
    title.setFrame(upper({kTitleFrame.minX(), kTitleFrame.minY(), kTitleFrame.width(), std::max(kTitleFrame.height(), height)}));
}

void QMSArrangeAppLockPromptButtons(const std::vector<std::pair<appkit::Button *, double>> &buttons, appkit::Button *link,
                                    appkit::TextField *errorLabel) {
    // Where the buttons start when each is as wide as its title or, with atLeast, its least width.
    auto place = [&](bool atLeast) {
        double right = kRight;
        for (auto it = buttons.rbegin(); it != buttons.rend(); ++it) {
            auto &[button, least] = *it;
            const double needed = std::ceil(button->intrinsicContentSize().width);
            const double width = atLeast ? std::max(least, needed) : needed;
            button->setFrame({right - width, kRowY, width, kRowHeight});
            right -= width + kButtonGap;
        }
        return right;
    };
    double right = place(true);
    if (!link) return;
    const double width = std::ceil(link->intrinsicContentSize().width);
    // A link that does not fit before the buttons narrows them to their titles first.
    if (kLeft + width > right + kButtonGap / 2) right = place(false);
    const bool ownRow = kLeft + width > right + kButtonGap / 2;
    if (ownRow) right = place(true);
    link->setFrame({kLeft, ownRow ? kRowY + kRowHeight : kRowY, ownRow ? kRight - kLeft : std::max(width, right + kButtonGap / 2 - kLeft),
                    kRowHeight});
    if (errorLabel) {
        const appkit::Rect error = errorLabel->frame();
        errorLabel->setFrame({error.minX(), ownRow ? kErrorY + kRowHeight : kErrorY, error.width(), error.height()});
    }
}
