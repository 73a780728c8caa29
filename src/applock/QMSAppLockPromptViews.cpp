#include "applock/QMSAppLockPromptViews.h"

#include "applock/QMSAppLockImages.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/Font.h"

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
    views.title->setFrame({120, 313, 276, 30});
    views.title->setFont(appkit::Font::boldSystemFont(18));
    views.passwordField = appkit::SecureTextField::make({24, 223, 372, 27});
    views.passwordField->setAlignment(appkit::TextAlignment::Center);
    views.passwordField->setFont(appkit::Font::monospacedSystemFont(16));
    views.codeSlots = std::make_shared<QMSOTPCodeSlotsView>(appkit::Rect{24, 218, 372, 40});
    views.codeSlots->setAccessibilityLabel(QMSLocalizedString("OTP Code"));
    views.errorLabel = appkit::TextField::wrappingLabelWithString("");
    views.errorLabel->setFrame({24, 53, 372, 36});
    views.errorLabel->setTextColor(appkit::Color::systemRedColor());
    views.errorLabel->setMaximumNumberOfLines(2);
    return views;
}
