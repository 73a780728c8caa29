#pragma once
// The New Category / Edit Category prompt of connection folders and proxy categories: an alert
// whose accessory (300 x 72) holds the name field, the "Custom Color" box and its colour well
// (tag 94274, enabled while the box is on), with the buttons "Save" and "Cancel".

#include <memory>
#include <optional>
#include <string>

#include "platform/appkit/Alert.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/ValueControls.h"

inline constexpr long QMSCategoryColorWellTag = 94274;

struct QMSCategoryPrompt {
    std::shared_ptr<appkit::Alert> alert;
    std::shared_ptr<appkit::TextField> field;
    std::shared_ptr<appkit::Button> customColorBox;
    std::shared_ptr<appkit::ColorWell> well;

    // The colour text to store: the well's "#RRGGBB" while the box is on, else nullopt.
    std::optional<std::string> chosenColor() const;
};

// A prompt titled "Edit Category" when editing, else "New Category", showing name and color (the
// system blue with the box off when nullopt); boxAction is the box's action. The name field is
// the sheet's first responder.
QMSCategoryPrompt QMSMakeCategoryPrompt(bool editing, const std::string &name, const std::optional<appkit::Color> &color,
                                        appkit::Action boxAction);
