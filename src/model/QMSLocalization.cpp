#include "model/QMSLocalization.h"

std::string QMSLocalizedString(std::string_view key) { return std::string(key); }
