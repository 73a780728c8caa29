#pragma once
// The pieces the unlock panel and the identity prompt share, in the same places: a 420 x 390
// titled panel named "Tallowgate" with its content view, the application icon, the bold title,
// the centred password field, the six code slots and the red two-line error label. Each caller
// adds the views to the content in its own order and sets their texts and actions.

#include <memory>

#include "applock/QMSOTPCodeSlotsView.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/ValueControls.h"
#include "platform/appkit/Window.h"

struct QMSAppLockPromptViews {
    std::shared_ptr<appkit::Panel> panel;
    std::shared_ptr<appkit::ImageView> icon;
    std::shared_ptr<appkit::TextField> title;
    std::shared_ptr<appkit::SecureTextField> passwordField;
    std::shared_ptr<QMSOTPCodeSlotsView> codeSlots;
    std::shared_ptr<appkit::TextField> errorLabel;
};

QMSAppLockPromptViews QMSMakeAppLockPromptViews();
