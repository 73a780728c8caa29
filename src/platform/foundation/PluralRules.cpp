/*
 * Picks plural categories with ICU rule sets, which are built once per language and kept in a map
 * behind a mutex. Both public functions get their rules from that cache and fall back to "other"
 * when it holds none for the language.
 */
#include "platform/foundation/PluralRules.h"

#include <unicode/locid.h>
#include <unicode/plurrule.h>
#include <unicode/strenum.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

namespace foundation::text {

namespace {

// One rule set per language for the whole process: select() is const and thread-safe in ICU.
const icu::PluralRules *rulesFor(const std::string &language) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<icu::PluralRules>> rules;
    std::lock_guard lock(mutex);
    // A failed lookup is cached as null too, so it is not repeated. Entries are never erased,
    // which keeps the returned pointers valid after the lock is released.
    auto it = rules.find(language);
    if (it != rules.end()) return it->second.get();
    std::string tag = language;
    // ICU locale names use underscores: "pt-BR" is looked up as "pt_BR".
    std::replace(tag.begin(), tag.end(), '-', '_');
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::PluralRules> made(icu::PluralRules::forLocale(icu::Locale::createFromName(tag.c_str()), status));
    if (U_FAILURE(status)) made.reset();
    return rules.emplace(language, std::move(made)).first->second.get();
}

}  // namespace

std::string pluralCategory(const std::string &language, long long count) {
    const icu::PluralRules *rules = rulesFor(language);
    if (!rules) return "other";
    std::string out;
    // Counts are whole numbers: as an integer the rules see no fraction digits.
    rules->select(static_cast<int32_t>(std::clamp<long long>(count, INT32_MIN, INT32_MAX))).toUTF8String(out);
    // A count such as 3000000000 was clamped to 2147483647 above, whose category may differ, so it
    // is selected again as a double. The clear is needed because toUTF8String appends.
    if (count > INT32_MAX || count < INT32_MIN) {
        out.clear();
        rules->select(static_cast<double>(count)).toUTF8String(out);
    }
    return out.empty() ? std::string("other") : out;
}

std::vector<std::string> pluralCategories(const std::string &language) {
    static const char *const kOrder[] = {"zero", "one", "two", "few", "many", "other"};
    const icu::PluralRules *rules = rulesFor(language);
    std::vector<std::string> found;
    if (rules) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::StringEnumeration> keywords(rules->getKeywords(status));
        while (keywords && U_SUCCESS(status)) {
            const char *keyword = keywords->next(nullptr, status);
            if (!keyword || U_FAILURE(status)) break;
            found.emplace_back(keyword);
        }
    }
    std::vector<std::string> ordered;
    // Walking kOrder fixes the order whatever ICU's enumeration gives. "other" is added even when
    // no rules were found, so the result is never empty.
    for (const char *category : kOrder)
        if (std::find(found.begin(), found.end(), category) != found.end() || std::string(category) == "other")
            ordered.emplace_back(category);
    return ordered;
}

}  // namespace foundation::text
