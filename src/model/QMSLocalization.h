#pragma once
// The one door through which user-visible texts of the model pass. Every text is looked up by its
// English form, which is also the fallback; until the language tables are wired in, the English
// key itself is the answer.

#include <string>
#include <string_view>

// The text for key in the current language (English: key itself).
std::string QMSLocalizedString(std::string_view key);
