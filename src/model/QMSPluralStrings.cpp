/*
 * Finds the format text for a count by trying the current language's form, then the English form,
 * then the two literals the caller passed in.
 */
#include "model/QMSPluralStrings.h"

#include "model/QMSLocalization.h"
#include "platform/foundation/PluralRules.h"

std::string QMSLocalizedPluralString(std::string_view one, std::string_view other, long long count) {
    const std::string language = QMSCurrentLanguage().value_or("en");
    // Both lookups build their key from the English plural, for example "%lu entries#one" for a
    // count of 1 in English.
    const std::string base(other);
    if (auto text = QMSLocalizedInterfaceValueForKey(base + "#" + foundation::text::pluralCategory(language, count),
                                                     QMSPluralsTable))
        return *text;
    // A language file that lacks the form: English, by English's category.
    const std::string english = foundation::text::pluralCategory("en", count);
    if (auto text = QMSLocalizedInterfaceValueForKey(base + "#" + english, QMSPluralsTable)) return *text;
    return std::string(english == "one" ? one : other);
}
