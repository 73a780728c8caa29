/*
 * Builds the category alert and hands its controls back in a struct, so that the caller can show
 * the alert and afterwards read the name from the field and the colour through chosenColor.
 */
#include "shell/QMSCategoryPrompt.h"

#include "model/QMSLocalization.h"
#include "shell/QMSFolderColor.h"

using namespace appkit;

std::optional<std::string> QMSCategoryPrompt::chosenColor() const {
    // The box decides, not the well: the well holds a colour even while the box is off, and that
    // one must not be stored.
    if (customColorBox->state() != ControlStateValue::On) return std::nullopt;
    return QMSFolderColorString(well->color());
}

QMSCategoryPrompt QMSMakeCategoryPrompt(bool editing, const std::string &name, const std::optional<Color> &color, Action boxAction) {
    QMSCategoryPrompt prompt;
    prompt.alert = Alert::make();
    prompt.alert->setMessageText(QMSLocalizedString(editing ? "Edit Category" : "New Category"));
    auto accessory = View::make({0, 0, 300, 72});
    prompt.field = TextField::make({0, 42, 300, 28});
    prompt.field->setPlaceholderString(QMSLocalizedString("Name"));
    prompt.field->setStringValue(name);
    prompt.customColorBox = Button::checkbox(QMSLocalizedString("Custom Color"), std::move(boxAction));
    prompt.customColorBox->setFrame({0, 5, 210, 26});
    prompt.customColorBox->setOn(color.has_value());
    prompt.well = ColorWell::make({222, 5, 78, 26});
    prompt.well->setTag(QMSCategoryColorWellTag);
    prompt.well->setColor(color ? *color : Color::system(SystemColor::Blue));
    // Sets the starting state only. Nothing here ties the well to later clicks on the box, so
    // boxAction has to enable or disable it.
    prompt.well->setEnabled(color.has_value());
    prompt.well->setAccessibilityLabel(prompt.customColorBox->title());
    accessory->addSubview(prompt.field);
    accessory->addSubview(prompt.customColorBox);
    accessory->addSubview(prompt.well);
    prompt.alert->setAccessoryView(accessory);
    prompt.alert->addButtonWithTitle(QMSLocalizedString("Save"));
    prompt.alert->addButtonWithTitle(QMSLocalizedString("Cancel"));
    // Typing goes straight into the name.
    if (auto panel = prompt.alert->window()) panel->setInitialFirstResponder(prompt.field);
    return prompt;
}
