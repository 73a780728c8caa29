/*
 * Turns the typed validity text into an integer value and checks partial input with the same
 * parser, so a partial text passes only when it is empty or would already commit.
 */
#include "sharing/QMSShareHoursFormatter.h"

#include "sharing/QMSSharePassword.h"

namespace {

// The hours of a text of one or two ASCII digits with value 1 to 99.
std::optional<int> hoursOfText(const std::string &text) {
    // These checks come first so that stoi can neither throw nor overflow. "07" gives 7, while "0"
    // and "00" fail the range test.
    if (text.empty() || text.size() > 2 || !QMSShareASCIIDigits(text)) return std::nullopt;
    int hours = std::stoi(text);
    if (hours < 1 || hours > 99) return std::nullopt;
    return hours;
}

}  // namespace

std::optional<foundation::Value> QMSShareHoursFormatter::objectValueForString(const std::string &text,
                                                                              std::string *) const {
    auto hours = hoursOfText(text);
    if (!hours) return std::nullopt;
    return foundation::Value(*hours);
}

bool QMSShareHoursFormatter::isPartialStringValid(const std::string &partial, std::string *, std::string *) const {
    return partial.empty() || hoursOfText(partial).has_value();
}
