#include "model/QMSLocalization.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "model/QMSLog.h"
#include "model/QMSPluralStrings.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/PluralRules.h"
#include "platform/foundation/UserDefaults.h"
#include "support/TempHome.h"

namespace {

using foundation::Array;
using foundation::UserDefaults;
using foundation::Value;

// Sets or unsets environment variables for the scope.
class ScopedEnvironment {
public:
    void set(const char *name, const char *value) {
        if (!saved_.count(name)) {
            const char *old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnvironment() {
        for (const auto &[name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

class LocalizationTest : public testsupport::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        prefix_ = tempHome().root() + "/prefix";
        foundation::Bundle::setMainPrefix(prefix_);
        UserDefaults::resetForTesting();
        QMSResetLocalizationForTesting();
        for (const char *name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) env_.set(name, nullptr);
    }
    void TearDown() override {
        QMSResetLocalizationForTesting();
        UserDefaults::resetForTesting();
        foundation::Bundle::setMainPrefix("");
        TempHomeTest::TearDown();
    }
    void writeLanguage(const std::string &code, const std::string &json) {
        tempHome().writeFile("prefix/share/tallowgate/localization/" + code + ".json", json);
    }
    void writeFixtureTables() {
        writeLanguage("en", R"({"tables": {
            "Localizable": {"Quit": "Quit", "Only English": "Only English", "Version %@ is available.": "Version %@ is available."},
            "ConfirmationSheet": {"Cancel": "Cancel", "Delete": "Delete"}},
            "comment": "other root keys are ignored"})");
        writeLanguage("de", R"({"tables": {
            "Localizable": {"Quit": "Beenden", "Version %@ is available.": "Version %@ ist verfügbar."},
            "ConfirmationSheet": {"Cancel": "Abbrechen"}}})");
        writeLanguage("fr", R"({"tables": {"Localizable": {"Quit": "Quitter"}}})");
    }
    std::vector<std::string> debugMessages() const {
        std::vector<std::string> out;
        for (const auto &e : QMSRecentLogEntries())
            if (e.string("level") == "DEBUG") out.push_back(e.string("message"));
        return out;
    }
    bool logged(const std::string &fragment) const {
        for (const auto &m : debugMessages())
            if (m.find(fragment) != std::string::npos) return true;
        return false;
    }

    std::string prefix_;
    ScopedEnvironment env_;
};

TEST_F(LocalizationTest, ResolvesTheLanguageFromTheSettingTheGlobalDomainAndTheEnvironment) {
    struct Case {
        const char *setting;
        std::vector<std::string> global;  // global "AppleLanguages"; empty: not set
        const char *language;             // LANGUAGE; null: unset
        const char *lang;                 // LANG; null: unset
        const char *expected;
    };
    const std::vector<Case> cases = {
        {"de", {"fr"}, nullptr, nullptr, "de"},
        {"pt-BR", {}, nullptr, nullptr, "pt-BR"},
        {"auto", {"pt-PT", "fr-CA"}, nullptr, nullptr, "fr"},
        {"auto", {}, "pt_PT:fr_CA", nullptr, "fr"},
        {"auto", {}, nullptr, "zh_TW.UTF-8", "zh-Hant"},
        {"auto", {"zh-HK"}, nullptr, nullptr, "zh-Hant"},
        {"auto", {"zh-MO"}, nullptr, nullptr, "zh-Hant"},
        {"auto", {"zh"}, nullptr, nullptr, "zh-Hans"},
        {"auto", {"zh-SG"}, nullptr, nullptr, "zh-Hans"},
        {"auto", {"zh-Hans-CN"}, nullptr, nullptr, "zh-Hans"},
        {"auto", {"pt_BR"}, nullptr, nullptr, "pt-BR"},
        {"auto", {"nl", "pt-PT"}, nullptr, nullptr, "en"},
        {"xx", {"ja-JP"}, nullptr, nullptr, "ja"},
        // The global domain wins over the environment.
        {"auto", {"ko"}, "de", "ru_RU.UTF-8", "ko"},
        // LANGUAGE wins over LANG; C and POSIX entries are skipped, modifiers dropped.
        {"auto", {}, "C:POSIX:it_IT@euro", "ru_RU.UTF-8", "it"},
        {"auto", {}, nullptr, "ru_RU.UTF-8@latin", "ru"},
        {"auto", {}, nullptr, "C", "en"},
        {"auto", {}, nullptr, nullptr, "en"},
        // Prefixes are matched case-sensitively.
        {"auto", {"DE-de", "es-MX"}, nullptr, nullptr, "es"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.setting) + " " + (c.language ? c.language : "-") + " " + (c.lang ? c.lang : "-") +
                     " " + (c.global.empty() ? "-" : c.global[0]));
        UserDefaults::resetForTesting();
        if (!c.global.empty()) {
            Array list;
            for (const auto &g : c.global) list.push_back(Value(g));
            UserDefaults::global().set("AppleLanguages", Value(list));
        } else {
            UserDefaults::global().remove("AppleLanguages");
        }
        env_.set("LANGUAGE", c.language);
        env_.set("LANG", c.lang);
        EXPECT_EQ(QMSResolveLanguage(c.setting), c.expected);
    }
}

TEST_F(LocalizationTest, TheArgumentDomainCarriesAChosenLanguageOnly) {
    UserDefaults::standard().set("AppleLanguages", Value(Array{Value("fr")}));
    UserDefaults::setArgumentValue("Other", Value("kept"));

    QMSApplyProcessLanguagePreference("de");
    auto arguments = UserDefaults::argumentDomain();
    ASSERT_NE(arguments.array("AppleLanguages"), nullptr);
    EXPECT_EQ(*arguments.array("AppleLanguages"), (Array{Value("de")}));
    EXPECT_EQ(arguments.string("Other"), "kept");
    EXPECT_FALSE(UserDefaults::standard().persistentObject("AppleLanguages"));

    QMSApplyProcessLanguagePreference("auto");
    EXPECT_FALSE(UserDefaults::argumentDomain().contains("AppleLanguages"));
    QMSApplyProcessLanguagePreference("de");
    QMSApplyProcessLanguagePreference("xx");
    EXPECT_FALSE(UserDefaults::argumentDomain().contains("AppleLanguages"));
    EXPECT_EQ(UserDefaults::argumentDomain().string("Other"), "kept");
}

TEST_F(LocalizationTest, LookupsFallBackToEnglishThenToTheKey) {
    writeFixtureTables();
    // Before any language is set, lookups are the platform's: the key.
    EXPECT_EQ(QMSLocalizedString("Quit"), "Quit");
    EXPECT_FALSE(QMSCurrentLanguage());

    QMSSetCurrentLanguage("de");
    EXPECT_EQ(QMSCurrentLanguage(), "de");
    EXPECT_EQ(QMSLocalizedString("Quit"), "Beenden");
    EXPECT_EQ(QMSLocalizedString("Only English"), "Only English");
    EXPECT_EQ(QMSLocalizedString("Nowhere at all"), "Nowhere at all");
    EXPECT_EQ(QMSLocalizedStringFromTable("Quit", ""), "Beenden");
    EXPECT_EQ(QMSLocalizedStringFromTable("Cancel", "ConfirmationSheet"), "Abbrechen");
    EXPECT_EQ(QMSLocalizedStringFromTable("Delete", "ConfirmationSheet"), "Delete");
    EXPECT_EQ(QMSBundleLocalizedString(QMSMainStringsBundle(), "Nowhere", "Fallback value", ""), "Fallback value");

    // Interface values never fall back to the key.
    EXPECT_EQ(QMSLocalizedInterfaceValueForKey("Cancel", "ConfirmationSheet"), "Abbrechen");
    EXPECT_EQ(QMSLocalizedInterfaceValueForKey("Delete", "ConfirmationSheet"), "Delete");
    EXPECT_FALSE(QMSLocalizedInterfaceValueForKey("Nowhere", "ConfirmationSheet"));
    EXPECT_FALSE(QMSLocalizedInterfaceValueForKey("Cancel", ""));
    EXPECT_FALSE(QMSLocalizedInterfaceValueForKey("", "ConfirmationSheet"));

    // An unsupported code becomes English; the English tables are the selected ones.
    QMSSetCurrentLanguage("tlh");
    EXPECT_EQ(QMSCurrentLanguage(), "en");
    EXPECT_EQ(QMSLocalizedString("Quit"), "Quit");

    // Another bundle is not affected.
    EXPECT_EQ(QMSBundleLocalizedString({"org.example.framework", "/nowhere", false}, "Quit", "", ""), "Quit");
}

TEST_F(LocalizationTest, ReverseLookupSearchesTheSelectedLanguageThenEnglish) {
    writeFixtureTables();
    QMSSetCurrentLanguage("de");
    EXPECT_EQ(QMSLocalizationKeyForInterfaceValue("Abbrechen", "ConfirmationSheet"), "Cancel");
    EXPECT_EQ(QMSLocalizationKeyForInterfaceValue("Version %@ ist verfügbar.", "Localizable"),
              "Version %@ is available.");
    QMSSetCurrentLanguage("fr");
    EXPECT_EQ(QMSLocalizationKeyForInterfaceValue("Only English", "Localizable"), "Only English");
    EXPECT_EQ(QMSLocalizationKeyForInterfaceValue("Quitter", "Localizable"), "Quit");
    EXPECT_FALSE(QMSLocalizationKeyForInterfaceValue("Beenden", "Localizable"));
    EXPECT_FALSE(QMSLocalizationKeyForInterfaceValue("Quit", ""));
    EXPECT_FALSE(QMSLocalizationKeyForInterfaceValue("", "Localizable"));
    EXPECT_FALSE(QMSLocalizationKeyForInterfaceValue("Quit", "NoSuchTable"));
}

TEST_F(LocalizationTest, ALanguageFileIsReadAgainAtEverySet) {
    writeFixtureTables();
    QMSSetCurrentLanguage("de");
    EXPECT_EQ(QMSLocalizedString("Quit"), "Beenden");
    writeLanguage("de", R"({"tables": {"Localizable": {"Quit": "Schließen"}}})");
    EXPECT_EQ(QMSLocalizedString("Quit"), "Beenden");
    QMSSetCurrentLanguage("de");
    EXPECT_EQ(QMSLocalizedString("Quit"), "Schließen");
}

TEST_F(LocalizationTest, BadLanguageFilesGiveEmptyTablesAndADebugLine) {
    writeFixtureTables();
    struct Case {
        const char *code;
        std::optional<std::string> contents;  // nullopt: no file
        const char *logFragment;
    };
    const std::vector<Case> cases = {
        {"ja", std::nullopt, "localization resource ja.json is missing"},
        {"ko", "{\"tables\": {\"Localizable\": ", "cannot load ko.json"},
        {"it", "[1, 2]", "cannot load it.json: invalid localization document"},
        {"es", R"({"tables": ["Localizable"]})", "cannot load es.json: invalid localization document"},
        {"ru", "\xff\xfe not json", "cannot load ru.json"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        if (c.contents) writeLanguage(c.code, *c.contents);
        auto tables = QMSLoadLanguageTables(c.code);
        ASSERT_TRUE(tables);
        EXPECT_TRUE(tables->empty());
        EXPECT_TRUE(logged(c.logFragment)) << ::testing::PrintToString(debugMessages());
        QMSSetCurrentLanguage(c.code);
        EXPECT_EQ(QMSLocalizedString("Quit"), "Quit");
    }

    // A table that is no object and texts that are no strings are left out; the rest counts.
    writeLanguage("pt-BR", R"({"tables": {"Localizable": {"Quit": "Sair", "Help": 3, "Open": null, "Edit": ["x"]},
                                          "Broken": "not a table"}})");
    auto tables = QMSLoadLanguageTables("pt-BR");
    ASSERT_EQ(tables->size(), 1u);
    EXPECT_EQ(tables->at("Localizable").size(), 1u);
    QMSSetCurrentLanguage("pt-BR");
    EXPECT_EQ(QMSLocalizedString("Quit"), "Sair");
    EXPECT_EQ(QMSLocalizedString("Help"), "Help");
}

TEST_F(LocalizationTest, UpdaterStringsFollowTheLanguageAndAreReadOncePerBundleAndLanguage) {
    writeFixtureTables();
    struct Read {
        std::string path, table, folder;
    };
    std::vector<Read> reads;
    QMSRegisterUpdaterStrings("org.example.Updater", "Updater",
                              [&](const std::string &path, const std::string &table, const std::string &folder)
                                  -> std::optional<QMSLocalizationTable> {
                                  reads.push_back({path, table, folder});
                                  if (folder == "Base") return QMSLocalizationTable{{"Install", "Install now"}};
                                  if (folder == "pt_BR") return QMSLocalizationTable{{"Install", "Instalar"}};
                                  return std::nullopt;
                              });
    const QMSStringsBundle updater{"org.example.Updater", "/opt/updater", false};

    QMSSetCurrentLanguage("en");
    EXPECT_EQ(QMSBundleLocalizedString(updater, "Install", "", "Updater"), "Install now");
    EXPECT_EQ(QMSBundleLocalizedString(updater, "Install", "", "Updater"), "Install now");
    // Another table of the framework goes to the platform.
    EXPECT_EQ(QMSBundleLocalizedString(updater, "Install", "", "Other"), "Install");
    QMSSetCurrentLanguage("pt-BR");
    EXPECT_EQ(QMSBundleLocalizedString(updater, "Install", "", "Updater"), "Instalar");
    QMSSetCurrentLanguage("de");
    EXPECT_EQ(QMSBundleLocalizedString(updater, "Install", "", "Updater"), "Install");
    EXPECT_EQ(QMSBundleLocalizedString(updater, "Install", "", "Updater"), "Install");

    ASSERT_EQ(reads.size(), 3u);  // a missing table is cached as empty
    EXPECT_EQ(reads[0].folder, "Base");
    EXPECT_EQ(reads[0].path, "/opt/updater");
    EXPECT_EQ(reads[0].table, "Updater");
    EXPECT_EQ(reads[1].folder, "pt_BR");
    EXPECT_EQ(reads[2].folder, "de");

    const std::vector<std::pair<const char *, const char *>> folders = {
        {"zh-Hans", "zh_CN"}, {"zh-Hant", "zh_TW"}, {"pt-BR", "pt_BR"}, {"ja", "ja"}, {"ru", "ru"},
        {"en", "Base"},       {"xx", "Base"},       {"", "Base"}};
    for (const auto &[language, folder] : folders) EXPECT_EQ(QMSUpdaterLocalizationFolder(language), folder);
}

TEST_F(LocalizationTest, LookupsFromManyThreadsWhileTheLanguageFlips) {
    writeFixtureTables();
    QMSSetCurrentLanguage("en");
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 8; ++i)
        readers.emplace_back([&] {
            while (!stop.load()) {
                const std::string quit = QMSLocalizedString("Quit");
                if (quit != "Quit" && quit != "Beenden" && quit != "Quitter") ++wrong;
                const auto cancel = QMSLocalizedInterfaceValueForKey("Cancel", "ConfirmationSheet");
                if (!cancel || (*cancel != "Cancel" && *cancel != "Abbrechen")) ++wrong;
                const auto key = QMSLocalizationKeyForInterfaceValue(quit, "Localizable");
                if (key && *key != "Quit") ++wrong;
            }
        });
    const char *languages[] = {"de", "fr", "en"};
    for (int i = 0; i < 60; ++i) QMSSetCurrentLanguage(languages[i % 3]);
    stop = true;
    for (auto &t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Counted texts take the form of the count's plural category in each shipped language: the
// categories are CLDR's (as ICU gives them), and every language file holds exactly the forms its
// categories need (which the key sweep also checks).
TEST(LanguageDocumentTest, CountedTextsTakeEachLanguagesPluralForms) {
    const struct {
        const char *language;
        std::vector<std::string> categories;
        std::vector<std::pair<long long, const char *>> counts;  // count -> "%lu entries" text
    } cases[] = {
        {"en", {"one", "other"}, {{0, "0 entries"}, {1, "1 entry"}, {2, "2 entries"}}},
        {"de", {"one", "other"}, {{1, "1 Eintrag"}, {21, "21 Einträge"}}},
        {"fr", {"one", "many", "other"}, {{0, "0 entrée"}, {1, "1 entrée"}, {2, "2 entrées"}, {1000000, "1000000 d’entrées"}}},
        {"ru",
         {"one", "few", "many", "other"},
         {{1, "1 запись"}, {21, "21 запись"}, {3, "3 записи"}, {11, "11 записей"}, {14, "14 записей"}, {25, "25 записей"}, {0, "0 записей"}}},
        {"ja", {"other"}, {{1, "1 件"}, {5, "5 件"}}},
        {"pt-BR", {"one", "many", "other"}, {{0, "0 entrada"}, {1, "1 entrada"}, {7, "7 entradas"}}},
    };
    foundation::Bundle::setMainPrefix("");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.language);
        EXPECT_EQ(foundation::text::pluralCategories(c.language), c.categories);
        QMSResetLocalizationForTesting();
        QMSSetCurrentLanguage(c.language);
        for (const auto &[count, shown] : c.counts)
            EXPECT_EQ(foundation::QMSFormat(QMSLocalizedPluralString("%lu entry", "%lu entries", count),
                                            static_cast<unsigned long>(count)),
                      shown)
                << count;
        // Every form of the language is there, and no other.
        auto tables = QMSLoadLanguageTables(c.language);
        ASSERT_TRUE(tables->count(QMSPluralsTable));
        std::vector<std::string> forms;
        for (const auto &[key, text] : tables->at(QMSPluralsTable))
            if (key.rfind("%lu entries#", 0) == 0) forms.push_back(key.substr(12));
        std::sort(forms.begin(), forms.end());
        std::vector<std::string> wanted = c.categories;
        std::sort(wanted.begin(), wanted.end());
        EXPECT_EQ(forms, wanted);
    }
    for (const auto &code : QMSSupportedLanguages()) EXPECT_FALSE(foundation::text::pluralCategories(code).empty()) << code;
    // A text no table has: English's choice of the two forms given.
    QMSSetCurrentLanguage("ru");
    EXPECT_EQ(QMSLocalizedPluralString("%lu thing", "%lu things", 1), "%lu thing");
    EXPECT_EQ(QMSLocalizedPluralString("%lu thing", "%lu things", 3), "%lu things");
    QMSResetLocalizationForTesting();
}

TEST(LanguageDocumentTest, ShippedEnglishTablesHoldEveryKeyAsItsOwnText) {
    // The staged en.json of the build (the key sweep keeps it whole; see tools/localization_keys.py).
    foundation::Bundle::setMainPrefix("");
    QMSResetLocalizationForTesting();
    auto english = QMSLoadLanguageTables("en");
    ASSERT_TRUE(english->count("Localizable"));
    for (const auto &[table, entries] : *english)
        if (table != QMSPluralsTable) {
            for (const auto &[key, text] : entries) EXPECT_EQ(key, text) << table;
        }
    for (const auto &code : QMSSupportedLanguages()) {
        SCOPED_TRACE(code);
        EXPECT_FALSE(foundation::Bundle::main().pathForResource(code, "json", "localization").empty());
    }
    QMSResetLocalizationForTesting();
}

}  // namespace
