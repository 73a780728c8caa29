/*
 * Parsing copies names, keys and texts out of the JSON tree into nested hash maps, so the result
 * does not depend on the parsed document. The lookup then searches those maps in two steps, table
 * first and key second.
 */
#include "model/QMSLanguageTables.h"

#include "platform/foundation/JSON.h"

std::optional<QMSLanguageTables> QMSParseLanguageDocument(std::string_view text, std::string *error) {
    auto parsed = foundation::parseJSON(text);
    if (!parsed) {
        if (error) {
            std::string description = parsed.error().localizedDescription();
            *error = description.empty() ? "invalid localization document" : description;
        }
        return std::nullopt;
    }
    const foundation::Dictionary *root = parsed->asDictionary();
    const foundation::Value *tablesValue = root ? root->find("tables") : nullptr;
    const foundation::Dictionary *tables = tablesValue ? tablesValue->asDictionary() : nullptr;
    if (!tables) {
        if (error) *error = "invalid localization document";
        return std::nullopt;
    }
    QMSLanguageTables result;
    for (const auto &[name, tableValue] : *tables) {
        const foundation::Dictionary *table = tableValue.asDictionary();
        if (!table) continue;
        // The table is created before its texts are checked, so an object without a single string
        // still yields an empty table.
        QMSLocalizationTable &entries = result[name];
        for (const auto &[key, textValue] : *table)
            if (const std::string *s = textValue.asString()) entries.emplace(key, *s);
    }
    return result;
}

// The returned pointer refers into tables, so the caller must keep them alive and unchanged while
// using it.
const std::string *QMSLookupInTables(const QMSLanguageTables &tables, std::string_view table, std::string_view key) {
    auto t = tables.find(table);
    if (t == tables.end()) return nullptr;
    auto entry = t->second.find(key);
    return entry == t->second.end() ? nullptr : &entry->second;
}
