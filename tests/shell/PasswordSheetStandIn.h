// A stand-in for the master password sheet, built as the app lock builds it: an alert titled
// "Set Master Password" (or "Change Master Password") with Save and Cancel, and an accessory of
// labelled password fields stacked from the top, the new password first (the current one first
// when changing). The toast tests show a refusal over it.
#pragma once

#include <memory>
#include <vector>

#include "platform/appkit/Alert.h"
#include "platform/appkit/TextField.h"

namespace shelltest {

struct PasswordSheetStandIn {
    std::shared_ptr<appkit::Alert> alert;
    std::vector<std::shared_ptr<appkit::SecureTextField>> fields;  // from the accessory's top down
};

inline PasswordSheetStandIn passwordSheetStandIn(bool change) {
    PasswordSheetStandIn sheet;
    sheet.alert = appkit::Alert::make();
    sheet.alert->setMessageText(change ? "Change Master Password" : "Set Master Password");
    sheet.alert->addButtonWithTitle("Save");
    sheet.alert->addButtonWithTitle("Cancel");
    auto accessory = appkit::View::make({0, 0, 340, change ? 165.0 : 110.0});
    const std::vector<const char *> titles = change ? std::vector<const char *>{"Current Master Password", "New Master Password", "Confirm Master Password"}
                                                    : std::vector<const char *>{"New Master Password", "Confirm Master Password"};
    double y = accessory->frame().height() - 55;
    for (const char *title : titles) {
        auto label = appkit::TextField::labelWithString(title);
        label->setFrame({0, y + 27, 340, 18});
        auto field = appkit::SecureTextField::make(appkit::Rect{0, y, 340, 24});
        accessory->addSubview(label);
        accessory->addSubview(field);
        sheet.fields.push_back(field);
        y -= 55;
    }
    sheet.alert->setAccessoryView(accessory);
    return sheet;
}

}  // namespace shelltest
