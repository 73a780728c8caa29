#pragma once
// The formatter of share password fields: while typing it lets through at most six ASCII digits
// (an empty field too); a commit takes six digits, or four as well when allowsLegacyCodes is on
// (the restore dialogs, which also open shares of older versions). The value is the text itself.
// A refusal sets no error description: the field's standard handling of a refusal applies.

#include "platform/appkit/TextField.h"

class QMSShareCodeFormatter : public appkit::Formatter {
public:
    // A string is shown unchanged; any other value as its description (nothing as "").
    std::string stringForObjectValue(const foundation::Value &value) const override;
    // The text as a string value when it is a password this field takes; nothing otherwise.
    std::optional<foundation::Value> objectValueForString(const std::string &text, std::string *error) const override;
    // Allows a text of at most six ASCII digits; never offers a replacement.
    bool isPartialStringValid(const std::string &partial, std::string *newString, std::string *error) const override;

    // Four-digit passwords commit as well (NO after creation).
    bool allowsLegacyCodes() const { return allowsLegacyCodes_; }
    void setAllowsLegacyCodes(bool allows) { allowsLegacyCodes_ = allows; }

private:
    bool allowsLegacyCodes_ = false;
};
