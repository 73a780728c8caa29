#pragma once
// The plural category (CLDR: "zero", "one", "two", "few", "many", "other") of a count in a
// language, as ICU's plural rules give it.

#include <string>
#include <vector>

namespace foundation::text {

// The category of count in language (a code such as "de", "pt-BR", "zh-Hant"); "other" when ICU
// has no rules for it. Safe on any thread.
std::string pluralCategory(const std::string &language, long long count);

// Every category the language distinguishes, in the order zero, one, two, few, many, other.
std::vector<std::string> pluralCategories(const std::string &language);

}  // namespace foundation::text
