#pragma once
// The application's string lookup. Every user-visible text is looked up by its English form in
// the language tables shipped as resources ("localization/<code>.json" in the main bundle's
// resources, see QMSLanguageTables.h), in the language chosen by the setting appLanguage rather
// than by the system. English is the fallback for every key, then the key itself.
//
// Process-wide state (current language, English tables, selected tables, the self-update
// framework's strings cache) lives behind one lock. Loaded tables are immutable and replaced as a
// whole; lookups hold the lock only to take references. Every function is callable from any
// thread.
//
// Language change: the caller saves appLanguage, then calls QMSResolveLanguage on the new value,
// QMSApplyProcessLanguagePreference with the raw value and QMSSetCurrentLanguage with the
// resolved code, and only then posts QMSLanguageDidChangeNotification (object: the poster, no
// user info); observers re-read their texts.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/QMSLanguageTables.h"

inline constexpr const char *QMSLanguageDidChangeNotification = "QMSLanguageDidChangeNotification";
// The console theme setting changed. A notification's object is only an address here, so the new
// value ("auto", "light" or "dark") travels as text under QMSConsoleAppearanceKey in the user
// information; object: the poster.
inline constexpr const char *QMSConsoleAppearanceDidChange = "QMSConsoleAppearanceDidChange";
inline constexpr const char *QMSConsoleAppearanceKey = "consoleAppearance";
// The table of lookups that name none.
inline constexpr const char *QMSDefaultLocalizationTable = "Localizable";

// Marks a literal as a localisation key where the text is looked up later through a variable;
// the key sweep (tools/localization_keys.py) collects it. Expands to the literal.
#define QMS_LOCALIZABLE(text) text

// "en", "zh-Hans", "zh-Hant", "ja", "ko", "de", "fr", "es", "pt-BR", "it", "ru" in this order.
const std::vector<std::string> &QMSSupportedLanguages();
bool QMSIsSupportedLanguage(std::string_view code);

// The platform's preferred languages: LANGUAGE (a colon list), else the first set of LC_ALL,
// LC_MESSAGES and LANG; codeset (".UTF-8") and modifier ("@euro") dropped; "C" and "POSIX" left out.
std::vector<std::string> QMSPlatformPreferredLanguages();

// A supported code: the setting value itself when it is one, else ("auto" or anything else) the
// first decisive entry of the global domain's "AppleLanguages" (or, when that is no non-empty
// list, of the platform's preferred languages); "en" when none decides.
std::string QMSResolveLanguage(std::string_view settingValue);

// Removes "AppleLanguages" from the application's own stored defaults and from the argument
// domain, then, for a supported code, sets it in the argument domain to a list of that code.
void QMSApplyProcessLanguagePreference(std::string_view settingValue);

// Makes code current ("en" for an unsupported one) and loads its tables from disk (every call).
void QMSSetCurrentLanguage(std::string_view code);
// The current language, nullopt before the first QMSSetCurrentLanguage.
std::optional<std::string> QMSCurrentLanguage();

// The tables of that language's resource file; empty tables (and a DEBUG log line) when the file
// is missing, unreadable or malformed.
std::shared_ptr<const QMSLanguageTables> QMSLoadLanguageTables(std::string_view code);

// The text of key in table, current language first, then English; nullopt when missing or when an
// argument is empty. Never falls back to the key.
std::optional<std::string> QMSLocalizedInterfaceValueForKey(std::string_view key, std::string_view table);
// A key whose text in table equals shown exactly, current language first, then English; nullopt
// when none or when an argument is empty.
std::optional<std::string> QMSLocalizationKeyForInterfaceValue(std::string_view shown, std::string_view table);

// The text for key in the "Localizable" table: selected language, then English, then key itself.
std::string QMSLocalizedString(std::string_view key);
// The same in a named table (an empty name means "Localizable").
std::string QMSLocalizedStringFromTable(std::string_view key, std::string_view table);

// --- The lookup of any bundle
// A bundle as the string lookup sees it.
struct QMSStringsBundle {
    std::string identifier;
    std::string path;
    bool isMain = false;
};
// The main bundle (its identifier and resource folder).
QMSStringsBundle QMSMainStringsBundle();

// The lookup every bundle's strings go through: the main bundle answers from the language tables;
// the self-update framework's own strings table answers from its strings in the current language
// (see QMSRegisterUpdaterStrings); everything else gets the platform's answer (value when not
// empty, else the key).
std::string QMSBundleLocalizedString(const QMSStringsBundle &bundle, std::string_view key, std::string_view value,
                                     std::string_view table);

// --- Self-update framework strings
// Reads the framework's strings table (tableName, type "strings") for one localisation folder of
// the bundle at bundlePath; nullopt when missing or unreadable.
using QMSUpdaterStringsLoader = std::function<std::optional<QMSLocalizationTable>(
    const std::string &bundlePath, const std::string &tableName, const std::string &localization)>;
// Called by the self-update framework's integration once: its bundle identifier, its own strings
// table and how its strings files are read. Replaces an earlier registration.
void QMSRegisterUpdaterStrings(std::string bundleIdentifier, std::string tableName, QMSUpdaterStringsLoader loader);
// The framework's localisation folder for a language: "zh-Hans" "zh_CN", "zh-Hant" "zh_TW",
// "pt-BR" "pt_BR", "ja" "ko" "de" "fr" "es" "it" "ru" unchanged, anything else "Base".
std::string QMSUpdaterLocalizationFolder(std::string_view language);

// Tests: forgets the current language, the loaded tables, the updater cache and registration.
void QMSResetLocalizationForTesting();
