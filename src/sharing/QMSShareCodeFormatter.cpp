#include "sharing/QMSShareCodeFormatter.h"

#include "sharing/QMSSharePassword.h"

std::string QMSShareCodeFormatter::stringForObjectValue(const foundation::Value &value) const {
    if (const std::string *s = value.asString()) return *s;
    if (value.isNull()) return {};
    return value.description();
}

std::optional<foundation::Value> QMSShareCodeFormatter::objectValueForString(const std::string &text,
                                                                             std::string *) const {
    bool valid = allowsLegacyCodes_ ? QMSShareValidCode(text) : QMSShareValidNewCode(text);
    if (!valid) return std::nullopt;
    return foundation::Value(text);
}

bool QMSShareCodeFormatter::isPartialStringValid(const std::string &partial, std::string *, std::string *) const {
    return partial.size() <= 6 && QMSShareASCIIDigits(partial);
}
