/*
 * Turns a double into text through ICU formatters cached per thread, so no lock is needed around
 * them.
 */
#include "platform/foundation/NumberFormatting.h"

#include <algorithm>
#include <map>
#include <memory>

#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/unistr.h>

namespace foundation::text {

std::string formatDecimal(double value, int maxFractionDigits, const std::string &locale) {
    // One formatter per thread and locale name, made on first use.
    thread_local std::map<std::string, std::unique_ptr<icu::NumberFormat>> formatters;
    // A failed creation leaves a null entry in the map, so the next call with this locale tries
    // again.
    auto &format = formatters[locale];
    if (!format) {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Locale where = locale.empty() ? icu::Locale::getDefault() : icu::Locale(locale.c_str());
        format.reset(icu::NumberFormat::createInstance(where, UNUM_DECIMAL, status));
        if (U_FAILURE(status) || !format) {
            format.reset();
            return {};
        }
        format->setGroupingUsed(false);
        format->setMinimumFractionDigits(0);
    }
    // Set on each call, because the cached formatter keeps the digits of the previous one; -2
    // counts as 0.
    format->setMaximumFractionDigits(std::max(0, maxFractionDigits));
    icu::UnicodeString out;
    format->format(value, out);
    std::string text;
    out.toUTF8String(text);
    return text;
}

}  // namespace foundation::text
