#pragma once
// Default texts of code-built windows that stand for interface files: each such window takes its
// texts from the table named after its interface file, so that reverse lookups find their keys.

#include <string>
#include <string_view>

#include "model/QMSLocalization.h"

// The text of key in table (current language, then English), else key itself.
inline std::string QMSInterfaceString(std::string_view key, std::string_view table) {
    return QMSLocalizedInterfaceValueForKey(key, table).value_or(std::string(key));
}
