#pragma once
// The main window's six tabs in toolbar order, their toolbar identifiers, label keys and icons,
// and the Proxy tab's four sub-tabs.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "model/QMSLocalization.h"

enum class PrefsTab { Rules, Connections, Automation, General, Logs, Info };

struct QMSPrefsTabInfo {
    PrefsTab tab;
    const char *identifier;
    // The localized text's key, which is the English label.
    const char *labelKey;
    // Symbols tried in order (the second may be empty), then the named standard image.
    const char *symbol;
    const char *secondSymbol;
    const char *standardImage;
};

inline constexpr std::array<QMSPrefsTabInfo, 6> QMSPrefsTabs{{
    {PrefsTab::Rules, "TOOLBAR_RULES", QMS_LOCALIZABLE("Proxy"), "network.badge.shield.half.filled", "network", "NSNetwork"},
    {PrefsTab::Connections, "TOOLBAR_CONNECTIONS", QMS_LOCALIZABLE("Connections"), "arrow.left.arrow.right", "arrow.left.arrow.right", "NSNetwork"},
    {PrefsTab::Automation, "TOOLBAR_AUTOMATION", QMS_LOCALIZABLE("Automation"), "terminal", "chevron.left.forwardslash.chevron.right",
     "NSActionTemplate"},
    {PrefsTab::General, "TOOLBAR_GENERAL", QMS_LOCALIZABLE("General"), "gearshape", "", "NSPreferencesGeneral"},
    {PrefsTab::Logs, "TOOLBAR_LOGS", QMS_LOCALIZABLE("Logs"), "doc.text.magnifyingglass", "", "NSAdvanced"},
    {PrefsTab::Info, "TOOLBAR_INFO", QMS_LOCALIZABLE("Info"), "info.circle", "", "NSInfo"},
}};

inline const QMSPrefsTabInfo &QMSPrefsTabInfoFor(PrefsTab tab) { return QMSPrefsTabs[size_t(tab)]; }

// The tab of a toolbar identifier; none for any other identifier.
inline std::optional<PrefsTab> QMSPrefsTabForIdentifier(std::string_view identifier) {
    for (const auto &info : QMSPrefsTabs)
        if (identifier == info.identifier) return info.tab;
    return std::nullopt;
}

// The Proxy tab's sub-tabs by segment index.
enum class PrefsRoutingSubtab { Servers = 0, DNS = 1, Rules = 2, Logs = 3 };
inline constexpr std::array<const char *, 4> QMSPrefsRoutingSubtabLabels{QMS_LOCALIZABLE("Servers"), QMS_LOCALIZABLE("DNS"),
                                                                       QMS_LOCALIZABLE("Rules"), QMS_LOCALIZABLE("Logs")};
