/*
 * Builds the display texts that accompany a share, from the validity stamp up to the four-line
 * information text. QMSShareCopySummaryWithHours joins the product line, the validity and the
 * password, one per line, and QMSShareInformationText later splits that same summary by position
 * and reorders it. The two therefore depend on one line order and must change together.
 */
#include "sharing/QMSShareSummary.h"

#include <cstdlib>
#include <vector>

#include "model/QMSLocalization.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Text.h"
#include "sharing/QMSSharePassword.h"

namespace text = foundation::text;
using foundation::QMSFormat;

namespace {

// Empty pieces are kept: "a\n" gives "a" and "", and an empty text gives one empty line, so the
// result is never empty.
std::vector<std::string> linesOf(const std::string &textValue) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        std::size_t end = textValue.find('\n', start);
        lines.push_back(textValue.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return lines;
        start = end + 1;
    }
}

}  // namespace

std::string QMSShareValidityStamp(const foundation::Date &date, const std::string &timeZone) {
    // The offset is taken at the date itself, so a zone with summer time can give different
    // offsets for different dates.
    const long offset = text::gmtOffsetSeconds(date, timeZone);
    // The sign is printed on its own, so the division must work on the magnitude: -12600 seconds
    // gives "-", 12600 / 3600 = 3 and 1800 / 60 = 30, hence "UTC-03:30".
    const long magnitude = std::labs(offset);
    return QMSFormat("%@ UTC%c%02ld:%02ld", text::formatDate(date, "yyyy-MM-dd HH:mm:ss", "en_US_POSIX", timeZone),
                     static_cast<long long>(offset >= 0 ? '+' : '-'), magnitude / 3600, magnitude % 3600 / 60);
}

std::string QMSShareProductWebsite() {
    return foundation::Bundle::main().infoDictionary().string(kQMSProductWebsiteKey);
}

std::string QMSShareProductLine() {
    const std::string version = foundation::Bundle::main().shortVersion();
    std::string product = version.empty() ? std::string("Tallowgate") : QMSFormat("Tallowgate %@", version);
    const std::string website = QMSShareProductWebsite();
    return website.empty() ? product : website + " " + product;
}

std::string QMSShareLocaleForLanguage(const std::string &language) {
    std::string locale = language;
    for (char &c : locale)
        if (c == '-') c = '_';
    return locale;
}

std::optional<std::string> QMSShareCopySummaryWithHours(const std::optional<std::string> &shareText,
                                                        const std::string &password, std::int64_t hours,
                                                        const std::optional<foundation::Date> &expiry,
                                                        const std::string &locale, const std::string &timeZone) {
    // Any unmet condition yields nothing at all, so a partial summary is never returned.
    if (!shareText || !QMSShareValidCode(password) || !expiry || hours < 1) return std::nullopt;
    const std::string validity = QMSFormat(QMSLocalizedString("Valid for %@, until %@"), text::formatHours(hours, locale),
                                           QMSShareValidityStamp(*expiry, timeZone));
    return QMSShareProductLine() + "\n" + validity + "\n" + QMSFormat(QMSLocalizedString("Share password: %@"), password);
}

std::string QMSShareInformationText(const std::string &summary, const std::string &createdFormat,
                                    const foundation::Date &expiry, std::int64_t hours, const std::string &locale,
                                    const std::string &timeZone) {
    std::vector<std::string> lines = linesOf(summary);
    // The creation time is recovered from the expiry: with 24 hours, 86400 seconds are taken off.
    const foundation::Date created{expiry.secondsSince1970 - double(hours) * 3600};
    const std::string createdLine =
        QMSFormat(createdFormat, text::formatDate(created, text::DateStyle::Short, text::DateStyle::Medium, locale, timeZone));
    // Summary order: product, validity, password; information order: product, created, password, validity.
    if (lines.size() < 3) return summary;
    // Lines are picked by index, not by their localised wording; anything after the third line is
    // dropped.
    return lines[0] + "\n" + createdLine + "\n" + lines[2] + "\n" + lines[1];
}
