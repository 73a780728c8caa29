#pragma once
// Texts that count something ("%lu entries"), in the plural form the current language uses for
// the count. The forms live in the "Plurals" table of each language document under
// "<English other form>#<category>", with the CLDR categories that language's rules distinguish
// ("one", "few", "many", "other" ...; foundation/PluralRules.h). tools/localization_keys.py
// collects the calls and checks that every language has exactly its categories.

#include <string>
#include <string_view>

inline constexpr const char *QMSPluralsTable = "Plurals";

// The format text for count in the current language: from the "Plurals" table (current
// language, then English), else one or other as English chooses. one and other are the English
// forms ("%lu entry", "%lu entries"), given as literals; the caller formats the text with count.
std::string QMSLocalizedPluralString(std::string_view one, std::string_view other, long long count);
