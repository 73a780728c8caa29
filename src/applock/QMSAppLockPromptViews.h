#pragma once
// The pieces the unlock panel and the identity prompt share, in the same places: a 420 x 390
// titled panel named "Tallowgate" with its content view, the application icon, the bold title,
// the centred password field, the six code slots and the red two-line error label. Each caller
// adds the views to the content in its own order and sets their texts and actions.

#include <memory>
#include <utility>
#include <vector>

#include "applock/QMSOTPCodeSlotsView.h"
#include "platform/appkit/Button.h"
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

// The frame for a view above the Touch ID and code buttons given at frame in the full 390-point
// content, in content as it is now (lower where the panel left those buttons' row out).
appkit::Rect QMSAppLockPromptUpperFrame(const appkit::View &content, const appkit::Rect &frame);

// Sizes panel to what it shows: the Touch ID and code buttons among glyphs that are shown sit just
// over errorLabel and the entry 28 points over them, as in the full 390-point content; without
// any, their row is left out and the entry keeps a small gap over errorLabel. Every view above
// that row keeps its distance to the top edge.
void QMSFitAppLockPromptHeight(appkit::Panel &panel, const std::vector<appkit::Button *> &glyphs, const appkit::TextField &errorLabel);

// Shows title on one line beside the icon while it fits, else wraps it onto two lines growing
// upwards from the same baseline row (a longer translation of the title).
void QMSFitAppLockPromptTitle(appkit::TextField &title);

// The bottom row: buttons (left to right, each with its least width) end at the right margin, each
// as wide as its title needs; link starts at the left margin. A link that does not fit before them
// narrows them to their titles, and if it still does not fit it takes a row of its own above them
// (the buttons back at their least widths), moving errorLabel up as far.
void QMSArrangeAppLockPromptButtons(const std::vector<std::pair<appkit::Button *, double>> &buttons, appkit::Button *link,
                                    appkit::TextField *errorLabel);
