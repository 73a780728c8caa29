/*
 * Answers string lookups from tables read out of resource files, falling back from the chosen
 * language to English and then to the caller's own text. QMSResolveLanguage turns a setting or the
 * system's preferences into a supported code, and QMSSetCurrentLanguage loads the tables of that
 * code into one shared state. Main-bundle lookups copy the table pointers under the lock and
 * search after releasing it, whereas the updater's strings are loaded and searched while it is
 * held. Since mainBundleLookup reads no file itself, translations appear only once a language has
 * been set.
 */
#include "model/QMSLocalization.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>

#include "model/QMSLog.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileWriting.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/UserDefaults.h"

namespace {

using foundation::Value;

constexpr const char *kAppleLanguagesKey = "AppleLanguages";

// The process-wide state; created on first use and never freed.
struct LocalizationState {
    std::mutex lock;
    std::optional<std::string> currentLanguage;
    std::shared_ptr<const QMSLanguageTables> englishTables;
    // Null until a language is set; the same object as englishTables while English is current.
    std::shared_ptr<const QMSLanguageTables> selectedTables;
    // Keyed by bundle path and language, so tables of an earlier language can stay when the
    // language changes.
    std::unique_ptr<std::map<std::string, std::shared_ptr<const QMSLocalizationTable>>> updaterTables;
    std::string updaterIdentifier, updaterTable;
    QMSUpdaterStringsLoader updaterLoader;
};

LocalizationState &localizationState() {
    static auto *s = new LocalizationState;
    return *s;
}

const std::shared_ptr<const QMSLanguageTables> &emptyTables() {
    static const auto *empty = new std::shared_ptr<const QMSLanguageTables>(std::make_shared<QMSLanguageTables>());
    return *empty;
}

// Under the lock.
void loadEnglishIfNeeded(LocalizationState &s) {
    // A failed load stores the shared empty tables, which are not null, so a missing English file
    // is not read again on every lookup.
    if (!s.englishTables) s.englishTables = QMSLoadLanguageTables("en");
}

std::string_view tableOrDefault(std::string_view table) { return table.empty() ? QMSDefaultLocalizationTable : table; }

// substr clamps to the length of text, so a text shorter than the prefix compares unequal instead
// of throwing.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Maps one preference entry to a supported code, or nullopt so that the caller tries the next
// entry. For example "zh_TW" becomes "zh-TW" and gives "zh-Hant", "de_AT" gives "de", and "pt-PT"
// gives nothing because only "pt-BR" is listed.
std::optional<std::string> decide(std::string entry) {
    for (char &c : entry)
        if (c == '_') c = '-';
    for (const char *p : {"zh-Hant", "zh-TW", "zh-HK", "zh-MO"})
        if (startsWith(entry, p)) return "zh-Hant";
    for (const char *p : {"zh-Hans", "zh-CN", "zh-SG"})
        if (startsWith(entry, p)) return "zh-Hans";
    // Only the bare "zh" is taken as simplified; a prefix test here would also claim Chinese
    // entries with a region that neither list names.
    if (entry == "zh") return "zh-Hans";
    for (const char *p : {"ja", "ko", "de", "fr", "es", "pt-BR", "it", "ru", "en"})
        if (startsWith(entry, p)) return std::string(p);
    return std::nullopt;
}

}  // namespace

const std::vector<std::string> &QMSSupportedLanguages() {
    static const auto *languages = new std::vector<std::string>{"en", "zh-Hans", "zh-Hant", "ja", "ko", "de",
                                                                "fr", "es",      "pt-BR",   "it", "ru"};
    return *languages;
}

bool QMSIsSupportedLanguage(std::string_view code) {
    for (const auto &l : QMSSupportedLanguages())
        if (l == code) return true;
    return false;
}

// With LANGUAGE set to "de_AT.UTF-8:C:fr" the result is "de_AT" and "fr". Underscores stay, since
// decide converts them later. An empty variable counts as unset.
std::vector<std::string> QMSPlatformPreferredLanguages() {
    std::string list;
    if (const char *language = std::getenv("LANGUAGE"); language && *language) {
        list = language;
    } else {
        // The first non-empty variable wins even if its value is dropped below: LC_ALL=C with
        // LANG=de_DE gives an empty list, not "de_DE".
        for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"})
            if (const char *v = std::getenv(name); v && *v) {
                list = v;
                break;
            }
    }
    std::vector<std::string> result;
    std::stringstream items(list);
    for (std::string item; std::getline(items, item, ':');) {
        if (auto at = item.find('@'); at != std::string::npos) item.erase(at);
        if (auto dot = item.find('.'); dot != std::string::npos) item.erase(dot);
        if (item.empty() || item == "C" || item == "POSIX") continue;
        result.push_back(item);
    }
    return result;
}

std::string QMSResolveLanguage(std::string_view settingValue) {
    if (QMSIsSupportedLanguage(settingValue)) return std::string(settingValue);
    std::vector<std::string> entries;
    if (auto stored = foundation::UserDefaults::global().persistentObject(kAppleLanguagesKey))
        if (const auto *array = stored->asArray())
            for (const auto &v : *array)
                if (const auto *s = v.asString()) entries.push_back(*s);
    // The platform is asked only when the stored list yields no strings. A stored list holding
    // just "nl" is not empty, so it ends in "en" without looking at the environment.
    if (entries.empty()) entries = QMSPlatformPreferredLanguages();
    for (const auto &entry : entries)
        if (auto code = decide(entry)) return *code;
    return "en";
}

void QMSApplyProcessLanguagePreference(std::string_view settingValue) {
    foundation::UserDefaults::standard().remove(kAppleLanguagesKey);
    // The argument domain is replaced as a whole, so it is copied, changed in this one key and
    // written back to keep the other arguments.
    foundation::Dictionary arguments = foundation::UserDefaults::argumentDomain();
    arguments.erase(kAppleLanguagesKey);
    // For a value such as "auto" the key stays erased, which also undoes a language forced by an
    // earlier call.
    if (QMSIsSupportedLanguage(settingValue))
        arguments.set(kAppleLanguagesKey, foundation::Array{Value(std::string(settingValue))});
    foundation::UserDefaults::setArgumentDomain(std::move(arguments));
}

// The result is never null, because both failures return the shared empty tables; callers
// dereference it unchecked.
std::shared_ptr<const QMSLanguageTables> QMSLoadLanguageTables(std::string_view code) {
    const std::string name(code);
    const std::string path = foundation::Bundle::main().pathForResource(name, "json", "localization");
    auto text = foundation::readFile(path);  // an empty path fails like a missing file
    if (!text) {
        QMS_LOG_DEBUG("Tallowgate: localization resource %@.json is missing", name);
        return emptyTables();
    }
    std::string error;
    auto tables = QMSParseLanguageDocument(*text, &error);
    if (!tables) {
        QMS_LOG_DEBUG("Tallowgate: cannot load %@.json: %@", name, error);
        return emptyTables();
    }
    return std::make_shared<const QMSLanguageTables>(std::move(*tables));
}

void QMSSetCurrentLanguage(std::string_view code) {
    const std::string language = QMSIsSupportedLanguage(code) ? std::string(code) : std::string("en");
    auto &s = localizationState();
    // The lock is held while files are read, so concurrent lookups wait and never see the new
    // language paired with old tables. The mutex is not recursive: nothing called from here,
    // logging included, may look up a string through this state.
    std::lock_guard guard(s.lock);
    s.currentLanguage = language;
    loadEnglishIfNeeded(s);
    if (!s.updaterTables) s.updaterTables = std::make_unique<std::map<std::string, std::shared_ptr<const QMSLocalizationTable>>>();
    s.selectedTables = language == "en" ? s.englishTables : QMSLoadLanguageTables(language);
}

std::optional<std::string> QMSCurrentLanguage() {
    auto &s = localizationState();
    std::lock_guard guard(s.lock);
    return s.currentLanguage;
}

// The selected and the English tables as they stand now (English loaded on first use).
static std::pair<std::shared_ptr<const QMSLanguageTables>, std::shared_ptr<const QMSLanguageTables>> currentTables() {
    auto &s = localizationState();
    std::lock_guard guard(s.lock);
    loadEnglishIfNeeded(s);
    // The copied pointers keep both sets alive after the lock is released, even if another thread
    // changes the language meanwhile. The first may be null, the second is not.
    return {s.selectedTables, s.englishTables};
}

std::optional<std::string> QMSLocalizedInterfaceValueForKey(std::string_view key, std::string_view table) {
    if (key.empty() || table.empty()) return std::nullopt;
    auto [selected, english] = currentTables();
    if (selected)
        if (const std::string *text = QMSLookupInTables(*selected, table, key)) return *text;
    if (const std::string *text = QMSLookupInTables(*english, table, key)) return *text;
    return std::nullopt;
}

std::optional<std::string> QMSLocalizationKeyForInterfaceValue(std::string_view shown, std::string_view table) {
    if (shown.empty() || table.empty()) return std::nullopt;
    auto [selected, english] = currentTables();
    // A linear scan over the texts, since the tables are indexed by key only. If several keys
    // share the text, the map's unspecified order decides which one is returned.
    for (const auto *tables : {selected.get(), english.get()}) {
        if (!tables) continue;
        auto t = tables->find(table);
        if (t == tables->end()) continue;
        for (const auto &[key, text] : t->second)
            if (text == shown) return key;
    }
    return std::nullopt;
}

QMSStringsBundle QMSMainStringsBundle() {
    const auto bundle = foundation::Bundle::main();
    return {foundation::kMainBundleIdentifier, bundle.resourcePath(), true};
}

namespace {

// The main bundle's lookup: selected tables, English tables, then the platform's answer.
std::string mainBundleLookup(std::string_view key, std::string_view value, std::string_view table) {
    auto &s = localizationState();
    std::shared_ptr<const QMSLanguageTables> selected, english;
    {
        // Unlike currentTables, this does not load English on demand, so both pointers can still
        // be null and the lookup then ends in value or key.
        std::lock_guard guard(s.lock);
        selected = s.selectedTables;
        english = s.englishTables;
    }
    const std::string_view name = tableOrDefault(table);
    if (selected)
        if (const std::string *text = QMSLookupInTables(*selected, name, key)) return *text;
    if (english)
        if (const std::string *text = QMSLookupInTables(*english, name, key)) return *text;
    return std::string(value.empty() ? key : value);
}

}  // namespace

std::string QMSBundleLocalizedString(const QMSStringsBundle &bundle, std::string_view key, std::string_view value,
                                     std::string_view table) {
    auto &s = localizationState();
    if (bundle.isMain) {
        return mainBundleLookup(key, value, table);
    } else {
        // The lock stays held through the loader call and the search, so two threads cannot load
        // the same table twice. The loader must therefore not call back into functions that take
        // this lock.
        std::unique_lock guard(s.lock);
        // The table name is compared as given; an empty one is not replaced by the default table
        // here.
        if (s.updaterLoader && bundle.identifier == s.updaterIdentifier && table == s.updaterTable) {
            if (!s.updaterTables)
                s.updaterTables = std::make_unique<std::map<std::string, std::shared_ptr<const QMSLocalizationTable>>>();
            // Before a language is set this is empty, which selects the "Base" folder and a cache
            // key ending in "|".
            const std::string language = s.currentLanguage.value_or("");
            const std::string cacheKey = foundation::QMSFormat("%@|%@", bundle.path, language);
            auto it = s.updaterTables->find(cacheKey);
            if (it == s.updaterTables->end()) {
                // A failed load is cached as an empty table, so the loader is not run again for
                // that path and language; lookups then fall through to value or key.
                auto loaded = s.updaterLoader(bundle.path, s.updaterTable, QMSUpdaterLocalizationFolder(language));
                it = s.updaterTables
                         ->emplace(cacheKey, std::make_shared<const QMSLocalizationTable>(
                                                 loaded ? std::move(*loaded) : QMSLocalizationTable{}))
                         .first;
            }
            if (auto entry = it->second->find(key); entry != it->second->end()) return entry->second;
        }
    }
    // The platform's own lookup: no strings files of its own here, so the value or the key.
    return std::string(value.empty() ? key : value);
}

std::string QMSLocalizedString(std::string_view key) { return mainBundleLookup(key, {}, {}); }

std::string QMSLocalizedStringFromTable(std::string_view key, std::string_view table) {
    return mainBundleLookup(key, {}, table);
}

void QMSRegisterUpdaterStrings(std::string bundleIdentifier, std::string tableName, QMSUpdaterStringsLoader loader) {
    auto &s = localizationState();
    std::lock_guard guard(s.lock);
    // The three fields change under one lock, so a lookup cannot pair the new identifier with the
    // old loader.
    s.updaterIdentifier = std::move(bundleIdentifier);
    s.updaterTable = std::move(tableName);
    s.updaterLoader = std::move(loader);
}

std::string QMSUpdaterLocalizationFolder(std::string_view language) {
    if (language == "zh-Hans") return "zh_CN";
    if (language == "zh-Hant") return "zh_TW";
    if (language == "pt-BR") return "pt_BR";
    for (const char *same : {"ja", "ko", "de", "fr", "es", "it", "ru"})
        if (language == same) return same;
    // Reached for "en" as well as for the empty language used before one is set.
    return "Base";
}

void QMSResetLocalizationForTesting() {
    auto &s = localizationState();
    std::lock_guard guard(s.lock);
    s.currentLanguage.reset();
    // With this pointer null, the next call to loadEnglishIfNeeded reads the English file again.
    s.englishTables.reset();
    s.selectedTables.reset();
    s.updaterTables.reset();
    s.updaterIdentifier.clear();
    s.updaterTable.clear();
    s.updaterLoader = nullptr;
}
