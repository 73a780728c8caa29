#pragma once
// The formatter of the share dialog's validity field: whole hours from 1 to 99, typed as one or
// two ASCII digits. An empty field may stand while typing but does not commit; the committed
// value is an integer. A refusal sets no error description.

#include "platform/appkit/TextField.h"

class QMSShareHoursFormatter : public appkit::NumberFormatter {
public:
    // The integer of a text of one or two ASCII digits with value 1 to 99; nothing otherwise.
    std::optional<foundation::Value> objectValueForString(const std::string &text, std::string *error) const override;
    // Allows the empty text and every text that would commit; never offers a replacement.
    bool isPartialStringValid(const std::string &partial, std::string *newString, std::string *error) const override;
};
