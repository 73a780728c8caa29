#pragma once
// The texts that go with a share: the validity stamp, the product line, the summary that quick
// share copies and the four-line share information of the share dialog.
//
// Pure functions of their arguments, the main bundle's information and the language tables;
// callable from any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"

// The bundle information key of the product's website address ("" when the build names none).
inline constexpr const char *kQMSProductWebsiteKey = "QMSProductWebsite";

// date as "yyyy-MM-dd HH:mm:ss" in timeZone ("" the local zone), one space, then "UTC" and the
// zone's offset from GMT at that date as +hh:mm or -hh:mm.
std::string QMSShareValidityStamp(const foundation::Date &date, const std::string &timeZone = "");

// The product's website address from the main bundle's information; empty when it has none.
std::string QMSShareProductWebsite();
// The website address, a space, and "Tallowgate <version>" ("Tallowgate" alone without a
// version); the name and version alone when there is no website address.
std::string QMSShareProductLine();

// The ICU locale of an interface language code ("pt-BR" -> "pt_BR").
std::string QMSShareLocaleForLanguage(const std::string &language);

// Three lines: the product line, "Valid for <hours>, until <stamp>" and "Share password: <code>".
// Nothing unless shareText is present, password is a valid share password (four or six digits),
// expiry is present and hours is at least 1. shareText is only tested, never written out. Times
// are written in timeZone ("" the local zone).
std::optional<std::string> QMSShareCopySummaryWithHours(const std::optional<std::string> &shareText,
                                                        const std::string &password, std::int64_t hours,
                                                        const std::optional<foundation::Date> &expiry,
                                                        const std::string &locale, const std::string &timeZone = "");

// The share information of the dialog from a summary: its product line, "Created: <time>" (the
// expiry minus the hours, short date and medium time in locale), then its password and validity
// lines. createdFormat is the looked-up "Created: %@".
std::string QMSShareInformationText(const std::string &summary, const std::string &createdFormat,
                                    const foundation::Date &expiry, std::int64_t hours, const std::string &locale,
                                    const std::string &timeZone = "");
