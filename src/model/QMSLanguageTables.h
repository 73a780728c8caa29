#pragma once
// The language documents: one JSON file per language whose root object holds, under "tables",
// an object that maps a table name to a table, each table an object mapping an English key to
// its text. Parsed tables are immutable and shared; lookups take string views and allocate
// nothing.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

struct QMSTextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// Key to text.
using QMSLocalizationTable = std::unordered_map<std::string, std::string, QMSTextHash, std::equal_to<>>;
// Table name to table.
using QMSLanguageTables = std::unordered_map<std::string, QMSLocalizationTable, QMSTextHash, std::equal_to<>>;

// The "tables" object of a language document. A document that does not parse, whose root is no
// object or whose "tables" is no object gives nullopt and, in error, the parser's description or
// "invalid localization document". Inside "tables", a table that is no object and a text that is
// no string are left out; the rest of the document still counts.
std::optional<QMSLanguageTables> QMSParseLanguageDocument(std::string_view text, std::string *error = nullptr);

// The text of key in table of tables, or nullptr.
const std::string *QMSLookupInTables(const QMSLanguageTables &tables, std::string_view table, std::string_view key);
